// The asynchronous device client against a device's server in this process:
// framing through the ring, replies matched to their calls, what the
// receiver stores and counts, how it ends, and the connection's teardown.
#include "AsyncReply.h"
#include "DevicePeer.h"
#include "LinkWire.h"
#include "LogCapture.h"
#include "RemoteSyncIF.h"
#include "ReplyIntake.h"
#include "ReplyMatcher.h"
#include "TransferFixtures.h"

#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

using namespace devlink;
using namespace testutil;
using namespace std::chrono_literals;

namespace {

// Builds a chunk read's answer: ok flag, 32-byte id, data count, data. With the 12-byte header in
// front, ok sits at offset 12, the id at 16 and the count at 48, which is the offset the spoiling
// cases below write to.
Bytes chunkReply(const StoreDescID &id, const Bytes &data, uint32_t ok = 1)
{
    return frameOf(RPC_RSP_AREADCHUNKREQ, BodyOf().u32(ok).raw(id.id, 32).u32(uint32_t(data.size())).raw(data));
}

// ---- Framing, matching and parsing without a socket ----

TEST(ReplyIntakeTest, FramesComeOutWholeHoweverTheBytesArrive)
{
    // The four frames cover the sizes that matter: 16 bytes, 70012 bytes (longer than the largest
    // piece below), and a bare 12-byte header with no body. The first is repeated at the end to
    // show that framing is still in step after the others.
    Bytes a = frameOf(41, BodyOf().u32(7));
    Bytes b = frameOf(RPC_RSP_AREADCHUNKREQ, Bytes(70000, 0x5A));
    Bytes c = frameOf(0);
    Bytes stream;
    for (const Bytes *f : {&a, &b, &c, &a})
        stream.insert(stream.end(), f->begin(), f->end());
    struct Case {
        const char *name;
        // Bytes offered per push; 0 stands for the whole stream in one go.
        size_t piece;
    } cases[] = {{"one byte at a time", 1}, {"odd pieces", 7}, {"large pieces", 65536}, {"all at once", 0}};
    for (const Case &tc : cases) {
        ReplyIntake intake;
        std::vector<Bytes> got;
        size_t piece = tc.piece ? tc.piece : stream.size();
        for (size_t at = 0; at < stream.size();) {
            // push() returns how many bytes it took, which may be fewer than offered, so the
            // position moves by that count and the rest is offered again.
            at += intake.push(stream.data() + at, uint32_t(std::min(piece, stream.size() - at)));
            // Frames are drained after each push, so the intake has room for the next piece. The
            // bytes are copied out at once because the frame lies in the intake's own storage.
            while (intake.next() == ReplyIntake::Step::Frame)
                got.emplace_back(intake.frame(), intake.frame() + intake.frameLength());
        }
        ASSERT_EQ(got.size(), 4u) << tc.name;
        EXPECT_EQ(got[0], a) << tc.name;
        EXPECT_EQ(got[1], b) << tc.name;
        EXPECT_EQ(got[2], c) << tc.name;
        EXPECT_EQ(got[3], a) << tc.name;
        // Nothing may be left over: a byte still held would mean that a frame boundary was
        // misjudged.
        EXPECT_EQ(intake.held(), 0u) << tc.name;
    }
}

TEST(ReplyIntakeTest, AnythingButAReplyFrameShutsTheIntake)
{
    // Starts from a valid 16-byte frame and overwrites just the magic at offset 0 and the length
    // at offset 4, so a row fails for its header alone.
    auto withHeader = [](uint32_t magic, uint32_t length) {
        Bytes f = frameOf(41, BodyOf().u32(1));
        storeBE32(f.data(), magic);
        storeBE32(f.data() + 4, length);
        return f;
    };
    struct Case {
        const char *name;
        Bytes bytes;
    } cases[] = {
        {"error frame", withHeader(kErrorMagic, 16)},
        {"other family", withHeader(0x12345678, 16)},
        {"other version", withHeader(0x02E5FF01, 16)},
        {"length below a code", withHeader(kMagic, 11)},
        {"length above a largest frame", withHeader(kMagic, kMaxFrame + 1)},
    };
    for (const Case &tc : cases) {
        ReplyIntake intake;
        intake.push(tc.bytes.data(), uint32_t(tc.bytes.size()));
        EXPECT_EQ(intake.next(), ReplyIntake::Step::Unrecognised) << tc.name;
        Bytes good = frameOf(41, BodyOf().u32(1));
        // The refusal is final. Once the stream is out of step no later boundary can be relied on,
        // so even a valid frame is not taken (push returns 0) and next() repeats its answer.
        EXPECT_EQ(intake.push(good.data(), uint32_t(good.size())), 0u) << tc.name;
        EXPECT_EQ(intake.next(), ReplyIntake::Step::Unrecognised) << tc.name;
    }
}

TEST(ReplyMatcherTest, EachReplyReachesOnlyTheCallItAnswers)
{
    ReplyMatcher m(10s);
    Bytes late = frameOf(41, BodyOf().u32(1));
    Bytes own = frameOf(41, BodyOf().u32(2));
    Bytes other = frameOf(42, BodyOf().u32(3));
    ReplyMatcher::Reply reply;

    // A reply nobody waits for is dropped.
    EXPECT_EQ(m.deliver(other.data(), uint32_t(other.size())), ReplyMatcher::Delivery::Unexpected);

    // A call gives up; its late reply must not answer the next call of the same code.
    uint64_t first = m.expect(41);
    // Giving up leaves the ticket behind as a reply still owed. That is what lets the matcher tell
    // the late 41 from the answer to the second call, as both carry the same code.
    EXPECT_EQ(m.wait(first, 10ms, reply), ReplyMatcher::Outcome::TimedOut);
    uint64_t second = m.expect(41);
    // Code 42 matches neither the owed reply nor the waiting call, so it must not use up either of
    // them.
    EXPECT_EQ(m.deliver(other.data(), uint32_t(other.size())), ReplyMatcher::Delivery::Unexpected);
    EXPECT_EQ(m.deliver(late.data(), uint32_t(late.size())), ReplyMatcher::Delivery::Stale);
    // The stale frame went to the abandoned ticket, and the second call is still open with nothing
    // to take.
    EXPECT_FALSE(m.take(second, reply));
    EXPECT_EQ(m.deliver(own.data(), uint32_t(own.size())), ReplyMatcher::Delivery::Taken);
    ASSERT_EQ(m.wait(second, 1s, reply), ReplyMatcher::Outcome::Reply);
    EXPECT_EQ(reply.frame, own);
    // No ticket remains, neither the abandoned one nor the answered one; a leftover would swallow
    // a later reply of its code.
    EXPECT_EQ(m.listed(), 0u);

    // A call whose request never left forgets its ticket at once.
    uint64_t unsent = m.expect(41);
    // The false says that no request went out, so no reply is owed. Had the ticket been kept as
    // after a timeout, the next 41 would come back as Stale instead of Unexpected.
    m.abandon(unsent, false);
    EXPECT_EQ(m.deliver(own.data(), uint32_t(own.size())), ReplyMatcher::Delivery::Unexpected);

    // close() wakes a waiting call.
    uint64_t waiting = m.expect(43);
    std::thread closer([&] {
        // The pause lets the main thread get into wait() first. The wait's own limit is 10 s, so
        // an outcome of Closed can come only from close().
        std::this_thread::sleep_for(50ms);
        m.close();
    });
    EXPECT_EQ(m.wait(waiting, 10s, reply), ReplyMatcher::Outcome::Closed);
    closer.join();
}

TEST(ReplyMatcherTest, AnAbandonedCallThatIsNeverAnsweredIsForgottenInTime)
{
    // The 30 ms is how long an abandoned ticket is remembered. The call gives up after 1 ms and
    // the test sleeps 60 ms, so the ticket has run out when the next call is listed.
    ReplyMatcher m(30ms);
    ReplyMatcher::Reply reply;
    uint64_t lost = m.expect(41);
    EXPECT_EQ(m.wait(lost, 1ms, reply), ReplyMatcher::Outcome::TimedOut);
    std::this_thread::sleep_for(60ms);
    uint64_t next = m.expect(41);
    Bytes own = frameOf(41, BodyOf().u32(2));
    // Were the lost call still remembered, this frame would be taken for its late reply and the
    // new call would go unanswered.
    EXPECT_EQ(m.deliver(own.data(), uint32_t(own.size())), ReplyMatcher::Delivery::Taken);
    EXPECT_TRUE(m.take(next, reply));
}

TEST(ReplyMatcherTest, AListIsCollectedAcrossFramesAndALateOneDroppedWhole)
{
    std::list<ExtHandleDesc> handles;
    // Enough handles to overflow one frame: the test needs a list of exactly two frames, so that a
    // call can give up between them.
    for (uint64_t h = 0; h < 20000; h++)
        handles.emplace_back(h, 3, 100, h % 5 == 0);
    ListReply list(true, handles);
    std::vector<Bytes> frames;
    Bytes packet(kMaxFrame);
    // nextFrame() writes the next part of the list into the packet and returns its length, or 0
    // when the list is finished.
    while (uint32_t n = list.nextFrame(packet.data(), kMaxFrame))
        frames.emplace_back(packet.begin(), packet.begin() + n);
    ASSERT_EQ(frames.size(), 2u);

    ReplyMatcher m(10s);
    ReplyMatcher::Reply reply;
    uint64_t gaveUp = m.expect(61);
    // The first half is accepted for the call, but the list is not complete, so the wait that
    // follows still times out.
    EXPECT_EQ(m.deliver(frames[0].data(), uint32_t(frames[0].size())), ReplyMatcher::Delivery::Taken);
    EXPECT_EQ(m.wait(gaveUp, 1ms, reply), ReplyMatcher::Outcome::TimedOut);
    uint64_t next = m.expect(61);
    // The rest of the abandoned list goes nowhere, the next list is whole.
    EXPECT_EQ(m.deliver(frames[1].data(), uint32_t(frames[1].size())), ReplyMatcher::Delivery::Stale);
    // The same two frames now serve as the second call's answer. Had the stale half been added to
    // this list, the count of 20000 checked below would be off.
    for (const Bytes &f : frames)
        EXPECT_EQ(m.deliver(f.data(), uint32_t(f.size())), ReplyMatcher::Delivery::Taken);
    ASSERT_TRUE(m.take(next, reply));
    ASSERT_TRUE(reply.list);
    EXPECT_EQ(reply.list->state(), ListReceiver::State::Done);
    EXPECT_EQ(reply.list->handles.size(), handles.size());
    EXPECT_EQ(reply.list->handles.back().handleID, 19999u);
}

TEST(AsyncReplyTest, LengthsAreCheckedAgainstTheFrame)
{
    StoreDescID id;
    id.id[0] = 9;
    Bytes data(100, 0x33);
    Bytes good = chunkReply(id, data);
    Bytes longCount = good;
    // The good frame is 12 + 4 + 32 + 4 + 100 = 152 bytes long. A count of 101 would need byte
    // 153.
    storeBE32(longCount.data() + 12 + 4 + 32, 101); // one byte beyond the frame
    Bytes huge = frameOf(RPC_RSP_AREADCHUNKREQ, BodyOf().u32(1).raw(id.id, 32).u32(kMaxChunkData + 1));
    // A handle read's answer is ok, 8-byte handle, 4-byte revision, data count, 8-byte timestamp,
    // data. The short form below stops after the count, although that count promises 3 bytes.
    Bytes handle = frameOf(RPC_RSP_AREADHANDLEREQ, BodyOf().u32(1).u64(5).u32(2).u32(3).u64(77).raw(Bytes{1, 2, 3}));
    Bytes handleShort = frameOf(RPC_RSP_AREADHANDLEREQ, BodyOf().u32(1).u64(5).u32(2).u32(3));
    Bytes write = frameOf(RPC_RSP_AWRITEHANDLEREQ, BodyOf().u32(1).u64(5).u32(2));
    Bytes writeShort = frameOf(RPC_RSP_AWRITECHUNKREQ, BodyOf().u32(1).raw(id.id, 31));
    struct Case {
        const char *name;
        const Bytes &frame;
        uint32_t length; // 0: the whole frame
        bool ok;
        uint32_t dataLength;
    } cases[] = {
        {"chunk read", good, 0, true, 100},
        {"data count beyond the frame", longCount, 0, false, 0},
        {"frame length cut inside the data", good, uint32_t(good.size() - 1), false, 0},
        {"data count above the largest", huge, 0, false, 0},
        {"handle read", handle, 0, true, 3},
        {"handle read without its timestamp", handleShort, 0, false, 0},
        {"handle write", write, 0, true, 0},
        {"chunk write with a short id", writeShort, 0, false, 0},
    };
    for (const Case &tc : cases) {
        AsyncReply r;
        // parseAsyncReply() returns nullptr on success and otherwise a text saying what failed,
        // which is printed with the row's name.
        const char *failed = parseAsyncReply(tc.frame.data(), tc.length ? tc.length : uint32_t(tc.frame.size()), r);
        EXPECT_EQ(failed == nullptr, tc.ok) << tc.name << ": " << (failed ? failed : "");
        if (tc.ok && tc.dataLength) {
            EXPECT_EQ(r.dataLength, tc.dataLength) << tc.name;
            // The data is not copied: the pointer leads into the frame, here to its last
            // dataLength bytes. A caller must keep the frame alive for as long as it uses the
            // reply.
            EXPECT_EQ(r.data, tc.frame.data() + tc.frame.size() - tc.dataLength) << tc.name;
        }
    }
}

// ---- The client against a device in this process ----

class RemoteSyncIFTest : public ::testing::Test {
protected:
    // Also called by the tests that run a table, once per row, so it first takes down whatever an
    // earlier run left. The client goes first, as it uses the local store, then the peer, which
    // uses the device's store. The device's repository itself is kept; the local one starts in a
    // new directory.
    void SetUp() override
    {
        // Rows of a table expect a count of exactly 1 after each run, so the host's error and the
        // global counters have to start over here.
        countingHost(host);
        client.reset();
        peer.reset();
        deviceStore.reset();
        local.reset();
        deviceStore = std::make_unique<LocalSyncIF>(&deviceFs);
        ASSERT_TRUE(deviceStore->isUsable());
        localDir = std::make_unique<TempDir>();
        localFs = std::make_unique<LocalClientFS>(localDir->path().c_str());
        local = std::make_unique<CountingStore>(localFs.get());
        ASSERT_TRUE(local->isUsable());
        ASSERT_TRUE(local->openNewDBCheckpoint());
        peer = std::make_unique<DevicePeer>(deviceStore.get());
        settings.address = "127.0.0.1";
        settings.computerID = "computer-1";
        settings.deviceGUID = "0f8fad5b-d9cb-469f-a165-70867728950e";
    }
    // Copes with members that are already gone, because the table tests call it themselves and the
    // framework calls it once more afterwards.
    void TearDown() override
    {
        if (client)
            client->disconnect();
        client.reset();
        peer.reset();
        local.reset();
        deviceStore.reset();
    }

    // Connects (through the ring, before the receiver) and starts the receiver.
    void start(std::chrono::milliseconds silence = RemoteSyncIF::kSilenceLimit, bool receiver = true)
    {
        // The port is read here and not in SetUp, since a test may have replaced the peer in the
        // meantime.
        settings.port = peer->port();
        client = std::make_unique<RemoteSyncIF>("computer-1", &host, local.get(), localLock, silence);
        ASSERT_EQ(client->connectToServer(&settings), 0);
        // Without the receiver, calls read their replies on the caller's own thread. Once it runs,
        // it is the reader and hands replies over to the callers.
        if (receiver)
            ASSERT_TRUE(client->startDataReceiver());
    }
    // host.error is a plain int that the client's threads may set while a test polls it, hence the
    // atomic access.
    int hostError() { return std::atomic_ref<int>(host.error).load(); }

    LogCapture log;
    // Members are destroyed in reverse order, so the client goes before the host, the lock and the
    // stores it was given, and a file system goes after the store built on it.
    DeviceRepo device{60, 10, 2};
    LocalClientFS deviceFs{device.path().c_str()};
    std::unique_ptr<LocalSyncIF> deviceStore;
    std::unique_ptr<TempDir> localDir;
    std::unique_ptr<LocalClientFS> localFs;
    std::unique_ptr<CountingStore> local;
    MasterMutex localLock;
    HostAccessUtils host{};
    ConnectionSettings settings;
    std::unique_ptr<DevicePeer> peer;
    std::unique_ptr<RemoteSyncIF> client;
};

TEST_F(RemoteSyncIFTest, RepliesSplitAnyWayAreReadBeforeAndAfterTheReceiverStarts)
{
    Bytes root = randomBytes(kMaxRootRecord, 3);
    peer->setRootRecord(root);
    for (size_t split : {size_t(1), size_t(5), size_t(1000)}) {
        SCOPED_TRACE("split " + std::to_string(split));
        peer->setSplit(split);
        start(RemoteSyncIF::kSilenceLimit, false);

        // Before the receiver: the caller reads the connection itself.
        Bytes got(kMaxRootRecord + 10);
        // In and out: the buffer's capacity goes in, the record's length comes out. The buffer is
        // 10 bytes larger than the record so that a length left unset would show.
        uint32_t length = uint32_t(got.size());
        ASSERT_TRUE(client->getAuthInfo(got.data(), &length));
        got.resize(length);
        EXPECT_EQ(got, root);
        // This repository has no salt: a 12-byte reply 62, read as none.
        uint8_t salt[16];
        EXPECT_FALSE(client->getSalt(salt));
        RepositoryStruct props;
        client->getRepositoryProperties(&props);
        EXPECT_EQ(props.versionID, 256u);

        // With the receiver.
        ASSERT_TRUE(client->startDataReceiver());
        // The expected values come from the device's store directly, without the connection, so
        // any damage on the way shows up.
        EXPECT_EQ(client->getCurRevID(), deviceStore->getCurRevID());
        EXPECT_EQ(client->getClosedRevID(), deviceStore->getClosedRevID());
        std::list<ExtStoreDescID> chunks;
        ASSERT_TRUE(client->getChunkInfo(0, &chunks));
        EXPECT_EQ(chunks.size(), device.chunks.size());
        std::list<ExtHandleDesc> handles;
        ASSERT_TRUE(client->getHandleInfo(0, &handles));
        EXPECT_EQ(handles.size(), device.handles.size());
        EXPECT_EQ(hostError(), 0);

        client->disconnect();
        client.reset();
        // The next round gets a fresh peer and connection. The root record belongs to the peer and
        // must be set again; the split is set at the top of the loop.
        peer = std::make_unique<DevicePeer>(deviceStore.get());
        peer->setRootRecord(root);
    }
}

TEST_F(RemoteSyncIFTest, ARootRecordLongerThanTheCallersBufferOrTheFrameIsRefused)
{
    peer->setRootRecord(randomBytes(1000, 4));
    start(RemoteSyncIF::kSilenceLimit, false);
    // One byte less than the record. The call must fail and leave the length at 999 instead of
    // handing out a cut record.
    Bytes got(999);
    uint32_t length = uint32_t(got.size());
    EXPECT_FALSE(client->getAuthInfo(got.data(), &length));
    EXPECT_EQ(length, 999u);

    // A count beyond the frame.
    peer->setOnCall([](uint32_t code, const uint8_t *, uint32_t) -> std::optional<std::vector<Bytes>> {
        if (code != RPC_AUTH_CALL)
            return std::nullopt;
        // Claims 500 bytes but carries 100. The caller's buffer holds 4096, so it is the frame's
        // own length that must refuse this one.
        return std::vector<Bytes>{frameOf(AUTH_RSP, BodyOf().u32(500).raw(Bytes(100, 1)))};
    });
    Bytes big(4096);
    length = uint32_t(big.size());
    EXPECT_FALSE(client->getAuthInfo(big.data(), &length));
}

TEST_F(RemoteSyncIFTest, ReadAnswersAreStoredOnceCountedOnceAndStrayFramesDropped)
{
    // Wanted: two chunks in three and the newer revision of each handle.
    std::set<StoreDescID> wantedChunks;
    int i = 0;
    // Index 0, 3, 6 and so on are left out, 1, 2, 4, 5 are wanted. All are asked for, so the
    // unwanted ones show that an answer can be counted without being stored.
    for (auto &[id, data] : device.chunks)
        if (i++ % 3 != 0)
            wantedChunks.insert(id);
    uint32_t newest = deviceStore->getClosedRevID();
    std::set<HandleRevKey> wantedHandles;
    for (auto &[key, data] : device.handles)
        if (key.second == newest)
            wantedHandles.insert(key);
    SimpleHooks hooks(wantedChunks, wantedHandles, SyncIF::kCurrentRev);

    // The device adds a bare RPC_ERR before every fifth chunk reply, answers
    // every seventh twice, and once answers a chunk nobody asked for.
    std::atomic<int> reads{0};
    StoreDescID unasked;
    Bytes unaskedData = randomBytes(300, 99);
    // The id is the true hash of the data, so this chunk is dropped for not being asked for and
    // not for being damaged.
    unasked.calcHash(unaskedData.data(), unaskedData.size());
    peer->setOnCall([&](uint32_t code, const uint8_t *body, uint32_t len) -> std::optional<std::vector<Bytes>> {
        if (code != RPC_AREADCHUNKREQ)
            return std::nullopt;
        int n = ++reads;
        std::vector<Bytes> out;
        if (n == 1)
            out.push_back(chunkReply(unasked, unaskedData));
        if (n % 5 == 0)
            out.push_back(frameOf(RPC_ERR));
        // The device's normal answer, fetched by hand so that frames can be put around it. For n =
        // 35 the result is a bare RPC_ERR followed by the same answer twice.
        std::vector<Bytes> answer = peer->answer(code, body, len);
        out.insert(out.end(), answer.begin(), answer.end());
        if (n % 7 == 0)
            out.insert(out.end(), answer.begin(), answer.end());
        return out;
    });
    start();
    client->setTransferHooks(&hooks);

    int sent = 0;
    auto ask = [&](auto send) {
        // Keeps fewer than 64 requests in flight, and fails after 10 s if answers stop coming.
        ASSERT_TRUE(hooks.waitBelow(64, 10s));
        // Counted before sending: the answer may arrive before send() returns, and would then be
        // counted against a request not yet noted.
        hooks.sent();
        ASSERT_TRUE(send());
        sent++;
    };
    for (auto &[id, data] : device.chunks)
        ask([&, id = id] { return client->areadChunkReq(id); });
    // A wanted chunk asked twice: two answers, counted twice, stored once.
    ask([&] { return client->areadChunkReq(*wantedChunks.begin()); });
    for (auto &[key, data] : device.handles)
        ask([&, key = key] { return client->areadHandleReq(key.first, key.second, 0); });
    ASSERT_TRUE(eventually([&] { return hooks.inFlight() == 0; })) << hooks.inFlight() << " still in flight";

    // Equal although more frames arrived than requests were sent: the repeated answers, the
    // unasked chunk and the bare errors must not add to the count.
    EXPECT_EQ(hooks.answered(), sent);
    EXPECT_EQ(hooks.chunksLeft(), 0u);
    EXPECT_EQ(hooks.handlesLeft(), 0u);
    EXPECT_TRUE(client->receiverRunning());
    EXPECT_EQ(hostError(), 0);
    // The hooks live on this test's stack while the client lives until TearDown, so the client
    // must let go of them first.
    client->setTransferHooks(nullptr);
    client->disconnect(); // the receiver is joined: its writes are done

    std::lock_guard<std::recursive_mutex> lock(localLock);
    for (auto &[id, data] : device.chunks) {
        bool wanted = wantedChunks.count(id) != 0;
        // Presence alone would not reveal a second write of the same chunk, so the writes are
        // counted too. A chunk never written reads as 0 here.
        EXPECT_EQ(local->chunkWrites[id], wanted ? 1 : 0) << id.getFilename();
        EXPECT_EQ(local->isChunkPresent(id), wanted) << id.getFilename();
        if (wanted) {
            Bytes back(data.size() + 16);
            uint32_t len = 0;
            ASSERT_TRUE(local->readChunk(id, back.data(), uint32_t(back.size()), &len, false));
            back.resize(len);
            EXPECT_EQ(back, data);
        }
    }
    EXPECT_FALSE(local->isChunkPresent(unasked));
    for (auto &[key, data] : device.handles) {
        bool wanted = wantedHandles.count(key) != 0;
        EXPECT_EQ(local->handleWrites[key], wanted ? 1 : 0) << key.first << "@" << key.second;
        if (wanted) {
            Bytes back(256);
            uint32_t len = 0;
            uint64_t ts = 0;
            ASSERT_TRUE(local->readHandle(key.first, back.data(), 256, &len, key.second, &ts, 0));
            back.resize(len);
            EXPECT_EQ(back, data);
        }
    }
}

TEST_F(RemoteSyncIFTest, BrokenAnswersEndTheReceiverWithErrorTwoAndStoreNothingWrong)
{
    const StoreDescID goodId = device.chunks.begin()->first;
    const StoreDescID badId = std::next(device.chunks.begin())->first;
    struct Case {
        const char *name;
        std::function<Bytes(const Bytes &answer)> spoil; // the answer to badId
        bool ends;
    } cases[] = {
        {"a flipped data byte",
         [](const Bytes &a) {
             Bytes b = a;
             // The last byte belongs to the chunk's data, so the frame still parses and only the
             // hash no longer fits the id.
             b[b.size() - 1] ^= 0x40;
             return b;
         },
         true},
        {"a data count beyond the frame",
         [](const Bytes &a) {
             Bytes b = a;
             storeBE32(b.data() + 12 + 4 + 32, loadBE32(b.data() + 12 + 4 + 32) + 1);
             return b;
         },
         true},
        {"ok 0 for a chunk: recorded false, the receiver goes on",
         [&](const Bytes &) { return chunkReply(badId, {}, 0); }, false},
        {"an error frame", [](const Bytes &) { return Bytes{0x02, 0xE5, 0, 0, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0}; },
         true},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        // A row that ends the receiver leaves a dead client and a reported error behind, so each
        // row gets its own set.
        SetUp();
        std::set<StoreDescID> wanted = {goodId, badId};
        SimpleHooks hooks(wanted, {}, SyncIF::kCurrentRev);
        peer->setOnCall([&](uint32_t code, const uint8_t *body, uint32_t len) -> std::optional<std::vector<Bytes>> {
            // The request body begins with the 32-byte id. The good chunk falls through to the
            // device's own answer.
            if (code != RPC_AREADCHUNKREQ || memcmp(body, badId.id, 32) != 0)
                return std::nullopt;
            return std::vector<Bytes>{tc.spoil(peer->answer(code, body, len)[0])};
        });
        start();
        client->setTransferHooks(&hooks);
        // The good chunk is asked first, so its answer is in before the spoiled one can end the
        // receiver.
        for (const StoreDescID &id : {goodId, badId}) {
            hooks.sent();
            ASSERT_TRUE(client->areadChunkReq(id));
        }
        uint8_t buf[8192];
        uint32_t len = 0;
        EXPECT_TRUE(client->readChunk(goodId, buf, sizeof(buf), &len, true));
        // Whether the bad chunk was recorded as false or the receiver ended, the waiting read must
        // come back with false and not hang.
        EXPECT_FALSE(client->readChunk(badId, buf, sizeof(buf), &len, true));
        if (tc.ends) {
            ASSERT_TRUE(eventually([&] { return client->receiverStopped(); }));
            EXPECT_EQ(hostError(), 2);
            EXPECT_EQ(gSyncErrors.load(), 1);
            EXPECT_EQ(gCompletes.load(), 1);
            // The code told to the host: 2 for a broken answer, the same as left in host.error. A
            // lost connection gives 1 in a later test.
            EXPECT_EQ(gReported.load(), 2);
        } else {
            EXPECT_TRUE(client->receiverRunning());
            EXPECT_EQ(hostError(), 0);
            // A refused chunk is still an answer, so both requests leave the in-flight count.
            EXPECT_EQ(hooks.answered(), 2);
        }
        client->disconnect();
        {
            std::lock_guard<std::recursive_mutex> lock(localLock);
            EXPECT_TRUE(local->isChunkPresent(goodId));
            EXPECT_FALSE(local->isChunkPresent(badId));
            // No write was even tried: the answer is checked before it reaches the local store.
            EXPECT_EQ(local->chunkWrites[badId], 0);
        }
        // Destroys the client while this row's hooks still exist, as it was never told to let go
        // of them.
        TearDown();
    }
}

TEST_F(RemoteSyncIFTest, AFailedHandleReadEndsTheReceiverWithErrorTwo)
{
    auto [key, data] = *device.handles.begin();
    SimpleHooks hooks({}, {key}, SyncIF::kCurrentRev);
    peer->setOnCall([&](uint32_t code, const uint8_t *body, uint32_t) -> std::optional<std::vector<Bytes>> {
        if (code != RPC_AREADHANDLEREQ)
            return std::nullopt;
        return std::vector<Bytes>{
            frameOf(RPC_RSP_AREADHANDLEREQ, BodyOf().raw(Bytes{0, 0, 0, 0}).raw(body, 12).u32(0).u64(0))};
    });
    start();
    client->setTransferHooks(&hooks);
    hooks.sent();
    ASSERT_TRUE(client->areadHandleReq(key.first, key.second, 0));
    ASSERT_TRUE(eventually([&] { return client->receiverStopped(); }));
    // The failed answer is counted, yet the handle stays on the wanted list, as nothing was stored
    // for it.
    EXPECT_EQ(hooks.answered(), 1);
    EXPECT_EQ(hostError(), 2);
    EXPECT_EQ(gSyncErrors.load(), 1);
    EXPECT_EQ(hooks.handlesLeft(), 1u);
}

// The device answers a chunk read with RPC_ERR carrying an error code: the
// receiver ends at once with error 2 instead of waiting out its silence.
TEST_F(RemoteSyncIFTest, AnErrorCodeAnsweringAReadEndsTheReceiverAtOnce)
{
    auto [id, data] = *device.chunks.begin();
    SimpleHooks hooks({id}, {}, SyncIF::kCurrentRev);
    peer->setOnCall([&](uint32_t code, const uint8_t *, uint32_t) -> std::optional<std::vector<Bytes>> {
        if (code != RPC_AREADCHUNKREQ)
            return std::nullopt;
        // The 4-byte body makes the difference: an RPC_ERR without one, as in the test of stray
        // frames, is dropped and the receiver goes on.
        return std::vector<Bytes>{frameOf(RPC_ERR, BodyOf().u32(63))};
    });
    start();
    client->setTransferHooks(&hooks);
    hooks.sent();
    ASSERT_TRUE(client->areadChunkReq(id));
    // Well inside the receiver's silence limit (61 s), which is what it
    // waited before.
    ASSERT_TRUE(eventually([&] { return client->receiverStopped(); }, std::chrono::seconds(40)));
    EXPECT_EQ(hostError(), 2);
    EXPECT_EQ(gSyncErrors.load(), 1);
    EXPECT_EQ(hooks.chunksLeft(), 1u);
}

TEST_F(RemoteSyncIFTest, TheLateReplyOfAGivenUpCallDoesNotAnswerTheNext)
{
    std::atomic<int> asked{0};
    Bytes held;
    std::mutex heldMutex;
    peer->setOnCall([&](uint32_t code, const uint8_t *, uint32_t) -> std::optional<std::vector<Bytes>> {
        if (code != RPC_GETCURREVID)
            return std::nullopt;
        if (++asked == 1) {
            // Held back past the caller's wait: sent with the next answer.
            std::lock_guard<std::mutex> lock(heldMutex);
            held = frameOf(41, BodyOf().u32(1111));
            return std::vector<Bytes>{};
        }
        std::lock_guard<std::mutex> lock(heldMutex);
        // Three frames for one call: 1111 belongs to the call that gave up, 42 to none, and 2222
        // is the answer. Matching by code alone would return 1111.
        return std::vector<Bytes>{held, frameOf(42, BodyOf().u32(3333)), frameOf(41, BodyOf().u32(2222))};
    });
    start();
    client->setReplyWait(200ms);
    EXPECT_EQ(client->getCurRevID(), 0u); // no answer in time
    EXPECT_EQ(client->getCurRevID(), 2222u);
    EXPECT_TRUE(client->receiverRunning());
    EXPECT_EQ(hostError(), 0);
    // The log writes codes in hex: 0x29 is 41 and 0x2a is 42.
    EXPECT_TRUE(log.contains("dropped the late reply 0x29"));
    EXPECT_TRUE(log.contains("dropped reply 0x2a that no call waits for"));
}

TEST_F(RemoteSyncIFTest, ConnectionLostOrSilentEndsTheReceiverWithErrorOneReportedOnce)
{
    struct Case {
        const char *name;
        bool cut;
    } cases[] = {{"device closes the connection", true}, {"device stays silent", false}};
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        SetUp();
        // The short limit is for the silent row; an open connection with no traffic must end the
        // receiver after 300 ms.
        start(300ms);
        if (tc.cut)
            peer->closeConnection();
        ASSERT_TRUE(eventually([&] { return client->receiverStopped(); }));
        EXPECT_EQ(hostError(), 1);
        // Leaves time for a second report to turn up before the counters are checked.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(gSyncErrors.load(), 1);
        EXPECT_EQ(gCompletes.load(), 1);
        EXPECT_EQ(gReported.load(), 1);
        // Calls made now fail at once.
        EXPECT_FALSE(client->areadChunkReq(device.chunks.begin()->first));
        EXPECT_EQ(client->getCurRevID(), 0u);
        TearDown();
    }
}

TEST_F(RemoteSyncIFTest, DisconnectStopsTheReceiverBeforeItsSocketNumberCanBeReused)
{
    start();
    ASSERT_TRUE(client->disconnect());
    EXPECT_TRUE(client->receiverStopped());
    EXPECT_FALSE(client->isConnected());
    // The lowest free numbers now are the client's old ones: bytes written
    // to a new file there must stay for their owner.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // A complete, valid reply: a receiver still reading the old number would take it out of the
    // pipe.
    Bytes frame = frameOf(41, BodyOf().u32(5));
    ASSERT_EQ(write(fds[1], frame.data(), frame.size()), ssize_t(frame.size()));
    // Time enough for a leftover receiver to wake and read, if there were one.
    std::this_thread::sleep_for(600ms);
    uint8_t back[64];
    EXPECT_EQ(read(fds[0], back, sizeof(back)), ssize_t(frame.size()));
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(hostError(), 0);
    EXPECT_EQ(gSyncErrors.load(), 0);
}

TEST_F(RemoteSyncIFTest, DisconnectReturnsWhileTheCallerHoldsTheLocalLock)
{
    std::set<StoreDescID> wanted;
    for (auto &[id, data] : device.chunks)
        wanted.insert(id);
    SimpleHooks hooks(wanted, {}, SyncIF::kCurrentRev);
    start();
    client->setTransferHooks(&hooks);
    {
        // The sync engine may tear the client down under its master lock
        // while answers wait to be stored.
        std::lock_guard<std::recursive_mutex> lock(localLock);
        // This thread holds the lock, so no other thread can store an answer. Were disconnect() to
        // wait for a pending store, neither side could move on.
        for (auto &[id, data] : device.chunks) {
            hooks.sent();
            ASSERT_TRUE(client->areadChunkReq(id));
        }
        // Lets answers arrive and pile up behind the lock, so that disconnect() really meets
        // unstored ones.
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(client->disconnect());
        EXPECT_TRUE(client->receiverStopped());
    }
    client->setTransferHooks(nullptr);
    EXPECT_EQ(hooks.chunksLeft(), wanted.size()); // nothing taken off the list unstored
    EXPECT_EQ(hostError(), 0);
}

// Chunks are stored in the order their answers came, by a stage behind the
// receiver: a local write that fails ends the receiver with error 2, told
// once, after every chunk answered before it was stored and before any
// answered after it is.
TEST_F(RemoteSyncIFTest, AFailedLocalWriteEndsTheReceiverAfterWhatCameBefore)
{
    std::vector<StoreDescID> order;
    for (auto &[id, data] : device.chunks)
        order.push_back(id);
    // There must be more answers behind the failing one than the stage can hold, so that some are
    // queued and others still with the receiver when the write fails.
    ASSERT_GT(order.size(), 2 * RemoteSyncIF::kStageDepth);
    // In the first half of one stage's depth: were the depth 8, this would be index 4, with four
    // chunks to be stored before it.
    const size_t failing = RemoteSyncIF::kStageDepth / 2;
    local->failingWrites.insert(order[failing]);
    SimpleHooks hooks(std::set<StoreDescID>(order.begin(), order.end()), {}, SyncIF::kCurrentRev);
    start();
    client->setTransferHooks(&hooks);
    for (const StoreDescID &id : order) {
        hooks.sent();
        ASSERT_TRUE(client->areadChunkReq(id));
    }
    ASSERT_TRUE(eventually([&] { return client->receiverStopped(); }));
    EXPECT_EQ(hostError(), 2);
    EXPECT_EQ(gSyncErrors.load(), 1);
    EXPECT_EQ(gCompletes.load(), 1);
    EXPECT_EQ(gReported.load(), 2);
    client->disconnect();
    client->setTransferHooks(nullptr);
    std::lock_guard<std::recursive_mutex> lock(localLock);
    for (size_t i = 0; i < order.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(local->isChunkPresent(order[i]), i < failing);
        EXPECT_EQ(local->chunkWrites[order[i]], i <= failing ? 1 : 0);
        // For failing index f: f - 1 is stored, written once and off the list; f was tried once,
        // is absent, but is also off the list; f + 1 was not tried and is still pending.
        EXPECT_EQ(hooks.isChunkPending(order[i]), i > failing);
    }
}

TEST_F(RemoteSyncIFTest, ConnectWithoutSettingsOrWithoutASendingSocketFails)
{
    client = std::make_unique<RemoteSyncIF>("computer-1", &host, local.get(), localLock);
    EXPECT_EQ(client->connectToServer(nullptr), -1);
    EXPECT_FALSE(client->isConnected());
    EXPECT_FALSE(client->isDBCheckpointOpen());

    settings.port = peer->port();
    // In a child: room for the socket but not for its duplicate.
    auto childConnects = [&] {
        // dup() returns the lowest free number, which is freed again at once. If that is 9, the
        // limit becomes 10 and number 9 is the last one that can be opened: one descriptor fits, a
        // second fails.
        int probe = dup(0);
        close(probe);
        rlimit limit{rlim_t(probe + 1), rlim_t(probe + 1)};
        setrlimit(RLIMIT_NOFILE, &limit);
        RemoteSyncIF c("computer-1", &host, local.get(), localLock);
        if (c.connect(settings.address, settings.port))
            _exit(1);
        int rc = c.connectToServer(&settings);
        // The exit code tells what went wrong: 1 if connect() returned nonzero, 2 if
        // connectToServer() gave something other than -1 or left the client connected. _exit skips
        // destructors and exit handlers inherited from the parent.
        _exit(rc == -1 && !c.isConnected() ? 0 : 2);
    };
    EXPECT_EXIT(childConnects(), ::testing::ExitedWithCode(0), "");
}

TEST_F(RemoteSyncIFTest, ReceiverBlockingCallerAndDisconnectTogether)
{
    std::set<StoreDescID> wanted;
    for (auto &[id, data] : device.chunks)
        wanted.insert(id);
    SimpleHooks hooks(wanted, {}, SyncIF::kCurrentRev);
    start();
    client->setTransferHooks(&hooks);
    std::atomic<bool> stop{false};
    std::thread transfer([&] {
        // Goes round the chunks without end, so requests are still being sent at the moment of the
        // disconnect.
        for (auto it = device.chunks.begin(); !stop; ++it) {
            if (it == device.chunks.end())
                it = device.chunks.begin();
            if (!client->areadChunkReq(it->first))
                break;
        }
    });
    std::thread caller([&] {
        while (!stop) {
            // 0 is also what a call returns when no answer came in time, so it ends the loop only
            // together with a lost connection.
            if (client->getCurRevID() == 0 && !client->isConnected())
                break;
        }
    });
    std::thread reader([&] {
        uint8_t buf[8192];
        uint32_t len;
        while (!stop && client->readChunk(device.chunks.begin()->first, buf, sizeof(buf), &len, true)) {
        }
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(client->disconnect());
    // These two are joined before stop is set, so the disconnect alone must make their calls fail;
    // a call left hanging would hang the test here.
    transfer.join();
    caller.join();
    stop = true;
    reader.join();
    client->setTransferHooks(nullptr);
    EXPECT_TRUE(client->receiverStopped());
    // A disconnect asked for by the caller is not an error and must not be reported as one, even
    // with calls under way.
    EXPECT_EQ(hostError(), 0);
    EXPECT_EQ(gSyncErrors.load(), 0);
}

} // namespace
