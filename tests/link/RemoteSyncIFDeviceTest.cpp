// The asynchronous device client against devicesim serving a real device
// repository: many reads in flight, and a device that fails reads, corrupts
// chunks, cuts the connection or falls silent; each again with replies in
// one-byte pieces and with replies held back 5 ms.
#include "DeviceSimServer.h"
#include "LogCapture.h"
#include "RemoteSyncIF.h"
#include "TestUtil.h"
#include "TransferFixtures.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using namespace devlink;
using namespace testutil;
using namespace std::chrono_literals;

namespace {

// The simulated device and the client are given the same ID.
constexpr const char *kComputerID = "6b1d5c70-3f0e-4a9c-9a57-0c2f4d1e8b21";

// 2,000 chunks and 250 handles in two revisions (500 handle revisions).
DeviceRepo &repo()
{
    // Built on first use and then shared by all tests in the process, since creating it for each
    // case would be slow. Tests may only read it: a change would alter what later cases expect.
    static DeviceRepo device(2000, 250, 2, 11, 1000);
    return device;
}

// One way of carrying replies. The name becomes part of the test's name, so it may hold only
// letters, digits and underscores; the args go to the simulator's command line ahead of a case's
// own options.
struct Transport {
    const char *name;
    std::vector<std::string> args;
};

const Transport kTransports[] = {
    {"WholeReplies", {}},
    // Many seconds of one-byte sends: left out of the sanitizer runs.
    {"RepliesInOneBytePiecesHeavy", {"--split", "1"}},
    {"RepliesHeldBack5ms", {"--delay", "5"}},
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const Transport &t, std::ostream *os) { *os << t.name; }

// Each test runs once per way the device's replies travel.
class RemoteSyncIFDeviceTest : public ::testing::TestWithParam<Transport> {
protected:
    // The tests also call this by hand for each of their cases, on top of the call GoogleTest
    // makes, so it must cope with what is left from before. The client goes first because it holds
    // a pointer to the store, then the store, which was built on the old file system object. Only
    // then are the directory and file system replaced.
    void SetUp() override
    {
        countingHost(host);
        client.reset();
        local.reset();
        localDir = std::make_unique<TempDir>();
        localFs = std::make_unique<LocalClientFS>(localDir->path().c_str());
        local = std::make_unique<CountingStore>(localFs.get());
        ASSERT_TRUE(local->isUsable());
        ASSERT_TRUE(local->openNewDBCheckpoint());
    }
    // Runs at the end of each case and once more from GoogleTest, when the client is already gone;
    // hence the check for null. The client is disconnected and released before the store it writes
    // to and before the simulator it talks to.
    void TearDown() override
    {
        if (client)
            client->disconnect();
        client.reset();
        local.reset();
        sim.reset();
    }

    // Connects to the device, says the computer accepted it, starts the receiver.
    void start(const std::vector<std::string> &options,
               std::chrono::milliseconds silence = RemoteSyncIF::kSilenceLimit)
    {
        // The order matters: the simulator has to be running before its port can be asked for, and
        // the outcome of the authentication is sent before the receiver starts.
        sim = std::make_unique<DeviceSimServer>();
        ASSERT_TRUE(sim->start(repo().path(), kComputerID, options, simDir.path())) << sim->output();
        settings.address = "127.0.0.1";
        settings.port = sim->port();
        settings.computerID = kComputerID;
        settings.deviceGUID = "0f8fad5b-d9cb-469f-a165-70867728950e";
        client = std::make_unique<RemoteSyncIF>(kComputerID, &host, local.get(), localLock, silence);
        ASSERT_EQ(client->connectToServer(&settings), 0);
        ASSERT_TRUE(client->sendAuthOutcome(0));
        ASSERT_TRUE(client->startDataReceiver());
    }

    // The background transfer's loop: every item asked, at most 64 in flight,
    // until all are answered or the receiver stopped. The reads sent.
    // batched: as the sync engine asks, every free place filled by one
    // fetchChunks / fetchHandles; else one areadChunkReq / areadHandleReq each.
    int transfer(SimpleHooks &hooks, const std::vector<StoreDescID> &chunks, const std::vector<HandleRevKey> &handles,
                 bool batched = false)
    {
        // Both ways return the number of reads that were sent, which the tests compare with the
        // answers counted by the hooks.
        if (batched)
            return fetchAll(hooks, chunks, handles);
        int sent = 0;
        // Waits for a free place in slices of 50 ms, so that a receiver which stopped while all 64
        // places are taken is noticed. Its missing answers would never free a place, and an
        // unlimited wait would hang the test.
        auto ask = [&](auto send) {
            while (!hooks.waitBelow(64, 50ms))
                if (client->receiverStopped())
                    return false;
            // The read is counted before it goes out, because its answer can arrive on the
            // receiver's side before send returns. Counting afterwards would let the number in
            // flight drop below the truth. A send that fails takes its count back.
            hooks.sent();
            if (!send()) {
                hooks.unsent();
                return false;
            }
            sent++;
            return true;
        };
        // Once one send fails this stays false, and the rest of both loops passes without asking
        // for anything.
        bool going = true;
        for (const StoreDescID &id : chunks)
            if (going)
                going = ask([&] { return client->areadChunkReq(id); });
        for (const HandleRevKey &key : handles)
            if (going)
                going = ask([&] { return client->areadHandleReq(key.first, key.second, 0); });
        // The last answers get 60 seconds. A stopped receiver ends the wait at once, since
        // whatever is still in flight then will not be answered.
        auto end = std::chrono::steady_clock::now() + 60s;
        while (hooks.inFlight() > 0 && !client->receiverStopped() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(2ms);
        return sent;
    }

    int fetchAll(SimpleHooks &hooks, const std::vector<StoreDescID> &chunks, const std::vector<HandleRevKey> &handles)
    {
        int sent = 0;
        auto fill = [&](size_t total, auto fetch) {
            for (size_t next = 0; next < total;) {
                while (!hooks.waitBelow(64, 50ms))
                    if (client->receiverStopped())
                        return false;
                // Takes as many items as there are free places, but no more than are left. With
                // 2,000 chunks and nothing in flight the first batch is 64; if 10 of them are
                // answered by the next turn, the next batch is 10. Only this thread adds reads, so
                // answers arriving meanwhile can only free more places, never push the number
                // above 64.
                size_t n = std::min<size_t>(total - next, size_t(64 - hooks.inFlight()));
                // The whole batch is counted before the fetch, for the same reason as a single
                // read: answers may come in while the call is still sending.
                for (size_t i = 0; i < n; i++)
                    hooks.sent();
                // Anything less than the full batch ends the filling. The batch's places are given
                // back and none of it is added to the number sent.
                if (fetch(next, n) != n) {
                    for (size_t i = 0; i < n; i++)
                        hooks.unsent();
                    return false;
                }
                sent += int(n);
                next += n;
            }
            return true;
        };
        // fetchHandles takes list records rather than keys, so each key is wrapped in one with
        // timestamp 0 and not deleted.
        std::vector<ExtHandleDesc> revs;
        for (const HandleRevKey &key : handles)
            revs.emplace_back(key.first, key.second, 0, false);
        // The handles are asked for only after every chunk was sent; a failed chunk batch skips
        // them altogether.
        if (fill(chunks.size(), [&](size_t at, size_t n) { return client->fetchChunks(chunks.data() + at, n); }))
            fill(revs.size(), [&](size_t at, size_t n) { return client->fetchHandles(revs.data() + at, n); });
        auto end = std::chrono::steady_clock::now() + 60s;
        while (hooks.inFlight() > 0 && !client->receiverStopped() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(2ms);
        return sent;
    }

    // Whatever the local store holds must be the device's bytes.
    void expectNothingWrongStored()
    {
        std::lock_guard<std::recursive_mutex> lock(localLock);
        // A missing chunk is no error here, since a fault may have ended the transfer early or the
        // chunk may not have been wanted. Only what is present is checked.
        for (auto &[id, data] : repo().chunks) {
            if (!local->isChunkPresent(id))
                continue;
            // The room beyond the expected length lets a chunk that was stored a little too long
            // be read as well. Cutting the buffer to the length read makes the comparison cover
            // the length as well as the bytes.
            std::vector<uint8_t> back(data.size() + 16);
            uint32_t len = 0;
            ASSERT_TRUE(local->readChunk(id, back.data(), uint32_t(back.size()), &len, false));
            back.resize(len);
            EXPECT_EQ(back, data) << id.getFilename();
        }
        // Counted by the store wrapper: an item written twice would leave the right bytes behind
        // and pass the check above.
        for (auto &[id, count] : local->chunkWrites)
            EXPECT_LE(count, 1) << id.getFilename();
        for (auto &[key, count] : local->handleWrites)
            EXPECT_LE(count, 1) << key.first << "@" << key.second;
    }
    // The error field is a plain int that can be set while the test runs on another thread, so it
    // is read atomically.
    int hostError() { return std::atomic_ref<int>(host.error).load(); }

    // Members are destroyed from the last to the first. That releases the simulator before its
    // directory, and the client before the settings, host, lock and store that it was given by
    // address or pointer.
    LogCapture log;
    std::unique_ptr<TempDir> localDir;
    std::unique_ptr<LocalClientFS> localFs;
    std::unique_ptr<CountingStore> local;
    MasterMutex localLock;
    HostAccessUtils host{};
    ConnectionSettings settings;
    std::unique_ptr<RemoteSyncIF> client;
    TempDir simDir;
    std::unique_ptr<DeviceSimServer> sim;
};

std::vector<StoreDescID> allChunks()
{
    std::vector<StoreDescID> out;
    for (auto &[id, data] : repo().chunks)
        out.push_back(id);
    return out;
}

std::vector<HandleRevKey> allHandles()
{
    std::vector<HandleRevKey> out;
    for (auto &[key, data] : repo().handles)
        out.push_back(key);
    return out;
}

// All 2,500 items are asked for, wanted or not, and the hooks decide which answers are stored. An
// unwanted answer still counts as answered and frees its place, but must not reach the store.
TEST_P(RemoteSyncIFDeviceTest, SixtyFourReadsInFlightStoreEachWantedAnswerOnce)
{
    // Wanted: three chunks in four and the newer revision of each handle.
    std::set<StoreDescID> wantedChunks;
    int i = 0;
    // Leaves out indexes 0, 4, 8 and so on, which makes 500 unwanted and 1,500 wanted chunks.
    for (auto &[id, data] : repo().chunks)
        if (i++ % 4 != 0)
            wantedChunks.insert(id);
    uint32_t newest = 0;
    for (auto &[key, data] : repo().handles)
        newest = std::max(newest, key.second);
    std::set<HandleRevKey> wantedHandles;
    for (auto &[key, data] : repo().handles)
        if (key.second == newest)
            wantedHandles.insert(key);

    struct Way {
        const char *name;
        bool batched;
    } ways[] = {
        // Each outcome is kept until readChunk / readHandle collects it.
        {"one areadChunkReq / areadHandleReq per item", false},
        // As the sync engine asks: nothing is kept, since nobody collects it.
        {"fetchChunks / fetchHandles filling every free place", true},
    };
    for (const Way &way : ways) {
        SCOPED_TRACE(way.name);
        // Each way starts with an empty store and new write counts; otherwise the second would
        // find the chunks of the first already present.
        SetUp();
        start(GetParam().args);
        SimpleHooks hooks(wantedChunks, wantedHandles, SyncIF::kCurrentRev);
        client->setTransferHooks(&hooks);
        int sent = transfer(hooks, allChunks(), allHandles(), way.batched);
        // 2,000 chunks and 500 handle revisions.
        EXPECT_EQ(sent, 2500);
        EXPECT_EQ(client->keptReadOutcomes(), way.batched ? 0u : size_t(sent));
        EXPECT_EQ(hooks.answered(), sent);
        EXPECT_EQ(hooks.inFlight(), 0);
        EXPECT_EQ(hooks.chunksLeft(), 0u);
        EXPECT_EQ(hooks.handlesLeft(), 0u);
        EXPECT_TRUE(client->receiverRunning());
        EXPECT_EQ(hostError(), 0);
        EXPECT_TRUE(client->signalTransferComplete(0));
        // The hooks are local to this pass, so the client must let go of them before they are
        // destroyed.
        client->setTransferHooks(nullptr);
        client->disconnect();

        EXPECT_TRUE(sim->waitForLine("complete 0")) << sim->output();
        // The simulator is stopped before its highest number in flight is read, so the figure is
        // final.
        EXPECT_EQ(sim->stop(), 0);
        // The device saw reads in flight together, never more than 64.
        EXPECT_GT(sim->maxInFlight(), 1) << sim->output();
        EXPECT_LE(sim->maxInFlight(), 64) << sim->output();

        std::lock_guard<std::recursive_mutex> lock(localLock);
        for (auto &[id, data] : repo().chunks) {
            bool wanted = wantedChunks.count(id) != 0;
            // Looking up an ID that was never written adds a zero count, so unwanted chunks can be
            // compared in the same way as wanted ones.
            EXPECT_EQ(local->chunkWrites[id], wanted ? 1 : 0) << id.getFilename();
            EXPECT_EQ(local->isChunkPresent(id), wanted) << id.getFilename();
        }
        for (auto &[key, data] : repo().handles) {
            bool wanted = wantedHandles.count(key) != 0;
            ASSERT_EQ(local->handleWrites[key], wanted ? 1 : 0) << key.first << "@" << key.second;
            if (wanted) {
                std::vector<uint8_t> back(256);
                uint32_t len = 0;
                uint64_t ts = 0;
                ASSERT_TRUE(local->readHandle(key.first, back.data(), 256, &len, key.second, &ts, 0));
                back.resize(len);
                EXPECT_EQ(back, data);
            }
        }
        // This takes the lock that is already held here, which works because the mutex is
        // recursive.
        expectNothingWrongStored();
        TearDown();
    }
}

// Each fault is tried on its own with either chunks or handles. A failed chunk read leaves the
// receiver running, but a failed handle read stops it. When it stops, the error must be reported
// once, and the chunks and handles stored until then must still be right.
TEST_P(RemoteSyncIFDeviceTest, FaultsEndTheReceiverAsTheyShould)
{
    std::vector<StoreDescID> chunkList = allChunks();
    // Everything is wanted here, so what the hooks have left at the end is exactly what failed or
    // was never answered.
    std::set<StoreDescID> everyChunk(chunkList.begin(), chunkList.end());
    std::set<HandleRevKey> everyHandle;
    for (auto &k : allHandles())
        everyHandle.insert(k);
    struct Case {
        const char *name;
        std::vector<std::string> faults;
        bool handles;     // read handle revisions (else chunks)
        int error;        // host error state at the end (0: the receiver runs on)
        std::chrono::milliseconds silence;
    } cases[] = {
        {"a failed chunk read is recorded and the receiver goes on", {"--fail-every", "7"}, false, 0, 61s},
        {"a failed handle read ends it with error 2", {"--fail-every", "7"}, true, 2, 61s},
        {"a corrupt chunk ends it with error 2", {"--corrupt-every", "50"}, false, 2, 61s},
        {"a cut connection ends it with error 1", {"--cut-after", "100"}, false, 1, 61s},
        {"a silent device ends it with error 1 after the limit", {"--stall-after", "100"}, false, 1, 2s},
    };
    for (const Case &tc : cases) {
        {
            SCOPED_TRACE(tc.name);
            SetUp();
            std::vector<std::string> args = GetParam().args;
            // The fault is added to the options of the transport, so it also happens with replies
            // cut into single bytes or held back.
            args.insert(args.end(), tc.faults.begin(), tc.faults.end());
            start(args, tc.silence);
            SimpleHooks hooks(everyChunk, everyHandle, SyncIF::kCurrentRev);
            client->setTransferHooks(&hooks);
            auto began = std::chrono::steady_clock::now();
            int sent = tc.handles ? transfer(hooks, {}, allHandles()) : transfer(hooks, allChunks(), {});
            if (tc.error == 0) {
                EXPECT_EQ(sent, 2000);
                EXPECT_EQ(hooks.answered(), sent);
                EXPECT_TRUE(client->receiverRunning());
                // Every seventh read failed: those chunks are still pending.
                EXPECT_EQ(hooks.chunksLeft(), size_t(sent / 7));
                EXPECT_EQ(gSyncErrors.load(), 0);
            } else {
                ASSERT_TRUE(client->receiverStopped());
                // The fault ended the transfer before the end of the list. A
                // slow asker may have had every read it sent answered before
                // the fault, so answered can equal sent.
                EXPECT_LE(hooks.answered(), sent);
                EXPECT_LT(hooks.answered(), int(tc.handles ? everyHandle.size() : everyChunk.size()));
                // Gives a second report time to turn up; without the pause the exact counts below
                // could be checked too early to catch one.
                std::this_thread::sleep_for(20ms);
                EXPECT_EQ(gSyncErrors.load(), 1);
                EXPECT_EQ(gCompletes.load(), 1);
                EXPECT_EQ(gReported.load(), tc.error);
                // Only the silent device has a short limit. Its receiver must not give up sooner
                // than that limit, and the clock was started before the first read was sent.
                if (tc.silence < 61s)
                    EXPECT_GE(std::chrono::steady_clock::now() - began, tc.silence);
            }
            EXPECT_EQ(hostError(), tc.error);
            client->setTransferHooks(nullptr);
            client->disconnect();
            // Run after the disconnect, and most telling for the corrupt chunk: the bad bytes must
            // have stopped the receiver without being stored.
            expectNothingWrongStored();
            TearDown();
        }
    }
}

// A server that keeps answering "pending" makes waitForServer return 5, whether or not there was
// time to ask. No store is needed, because the data receiver is never started.
TEST(RemoteSyncIFReadyTest, AServerThatStaysPendingGivesFiveAfterTheWait)
{
    TempDir dir;
    DeviceSimServer sim;
    ASSERT_TRUE(sim.start(repo().path(), kComputerID, {"--ready-pending"}, dir.path())) << sim.output();
    HostAccessUtils host{};
    host.deviceType = HostAccessUtils::kComputer;
    MasterMutex lock;
    RemoteSyncIF client(kComputerID, &host, nullptr, lock);
    ASSERT_TRUE(client.connect("127.0.0.1", sim.port()));
    // With a wait of 0 the result comes back without a question being sent, which the frame count
    // at the end confirms.
    EXPECT_EQ(client.waitForServer(0), 5);
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(client.waitForServer(1), 5);
    // The lower bound is a little under the full second, so that the test does not depend on exact
    // timing.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 900ms);
    client.disconnect();
    EXPECT_EQ(sim.stop(), 0);
    // Ten questions, none from waitForServer(0).
    EXPECT_EQ(sim.receivedFrames(), 10) << sim.output();
}

// The transport's name replaces the index GoogleTest would use, so a run can be filtered by name,
// for example to leave out the heavy one.
INSTANTIATE_TEST_SUITE_P(Device, RemoteSyncIFDeviceTest, ::testing::ValuesIn(kTransports),
                         [](const ::testing::TestParamInfo<Transport> &info) { return info.param.name; });

} // namespace
