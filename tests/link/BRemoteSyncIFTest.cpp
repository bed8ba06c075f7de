// The blocking device client against a real devicesim serve process on
// loopback, each time plain, with replies cut into 1-byte pieces and with
// read replies 5 ms late: what it reads equals what LocalSyncIF opened
// read-only on the same folder answers. The device's repositories are built
// here through a read-write LocalSyncIF: a small one read item by item and
// one with 6,200 chunks for the lists.
#include "BRemoteSyncIF.h"
#include "DeviceSimServer.h"
#include "EncryptionDomain.h"
#include "LinkWire.h"
#include "LocalClientFS.h"
#include "LocalSyncIF.h"
#include "PackedData.h"
#include "SyncRecords.h"
#include "TestUtil.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <malloc.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace devlink;

namespace {

// For writes this names the open revision, and for reads the newest one.
constexpr uint32_t kCur = SyncIF::kCurrentRev;
const std::string kComputer = "6a1f0c2e-9b4d-4e7a-8c3f-2d5e7a9b1c04";
const std::string kAccount = "0d9e3b57-2c41-4f8a-b6e0-93a1c5d7f208";

// A way of running devicesim: `options` go onto its command line, `name` into the failure trace.
// The modes change how replies arrive, not what they say, so a test expects the same results under
// each.
struct Mode {
    const char *name;
    std::vector<std::string> options;
};
const Mode kModes[] = {
    {"plain", {}},
    {"split 1", {"--split", "1"}},
    {"delay 5", {"--delay", "5"}},
};

using testutil::handleRecord;

// A device repository: `revisions` closed revisions; revision r writes
// chunksPerRev[r-1] chunks, handles 0..9 (rev 1) or new revisions of some
// (later), deletes handle 3 in revision 2, and sets the revision's checksum.
void buildRepository(const std::string &folder, const std::vector<uint32_t> &chunksPerRev)
{
    // mkdir fails on an existing folder, so a repository always starts empty. A failed ASSERT
    // leaves only this function; the caller goes on.
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
    LocalClientFS fs(folder.c_str());
    LocalSyncIF store(&fs);
    ASSERT_TRUE(store.isUsable());
    uint8_t salt[16];
    for (int i = 0; i < 16; i++)
        salt[i] = uint8_t(0xA0 + i);
    ASSERT_TRUE(store.setSalt(salt));
    EncryptionDomain domain;
    // The seed runs on across revisions, so no two chunks are made from the same one. Sizes cycle
    // through 40 to 239 bytes before packing.
    uint32_t seed = 0;
    PackedData packed; // one buffer for every chunk
    for (uint32_t rev = 1; rev <= chunksPerRev.size(); rev++) {
        // A revision has to be opened before anything is written to it and closed before its
        // checksum is set. Within it each write is a Req followed by its Rsp.
        ASSERT_TRUE(store.openNewDBCheckpoint());
        for (uint32_t i = 0; i < chunksPerRev[rev - 1]; i++) {
            auto data = testutil::randomBytes(40 + (seed % 200), seed);
            seed++;
            ASSERT_TRUE(packed.pack(data.data(), data.size(), domain, 0x82, false));
            ASSERT_TRUE(store.awriteChunkReq(packed.id, packed.block, packed.blockLength, kCur));
            ASSERT_TRUE(store.awriteChunkRsp(packed.id, kCur));
        }
        for (uint64_t h = 0; h < 10; h++) {
            // Revision 1 writes all ten handles, and a later revision r only the multiples of r:
            // 0, 2, 4, 6 and 8 in revision 2, then 0, 6 and 9 in revision 3.
            if (rev > 1 && h % rev != 0)
                continue;
            // 3 is a multiple of 3, so without this revision 3 would write the handle again that
            // revision 2 deleted.
            if (rev > 2 && h == 3)
                continue;
            auto rec = handleRecord(h, rev);
            ASSERT_TRUE(store.awriteHandleReq(h, rec.data(), 128, kCur, 1000 + rev));
            ASSERT_TRUE(store.awriteHandleRsp(h, kCur));
        }
        if (rev == 2)
            ASSERT_TRUE(store.deleteHandle(3, kCur));
        ASSERT_TRUE(store.closeDBCheckpoint());
        // The three values differ from each other and from one revision to the next, so a swapped
        // field or a wrong revision shows up in the comparison.
        ASSERT_TRUE(store.setRevChecksum(rev, 0x5A5A0000 + rev, 1700000000 + rev, 0xC0DE00 + rev));
    }
}

// Records the host keys written through the host table.
std::mutex keysMutex;
std::map<int, std::string> keys;
// Installed as the host's key writer. A null value is noted as "(erased)", which keeps it apart
// from a key that was never written. The lock lets the client call this from any thread.
void recordKey(int key, const char *value)
{
    std::lock_guard<std::mutex> lock(keysMutex);
    keys[key] = value ? value : "(erased)";
}

// Stands in for a running transfer. Only the two pending questions have real answers, taken from
// the sets a test fills; a handle counts only with its exact revision. The other methods do
// nothing.
class Hooks : public TransferHooks {
public:
    std::set<StoreDescID> chunks;
    std::set<std::pair<uint64_t, uint32_t>> handles;
    bool isChunkPending(const StoreDescID &id) override { return chunks.count(id) != 0; }
    bool isHandlePending(uint64_t h, uint32_t rev) override { return handles.count({h, rev}) != 0; }
    bool popChunk(const StoreDescID &) override { return false; }
    bool popHandleRev(const ExtHandleDesc &) override { return false; }
    uint32_t syncToRev() override { return 0; }
    void decOutstandingOps() override {}
};

// Compares position by position, so the order of the records counts as well as their contents. The
// size check comes first, as `j` would otherwise run past the end of a shorter `b`.
bool sameChunks(const std::list<ExtStoreDescID> &a, const std::list<ExtStoreDescID> &b)
{
    if (a.size() != b.size())
        return false;
    auto j = b.begin();
    for (auto i = a.begin(); i != a.end(); ++i, ++j)
        if (!(i->id == j->id) || i->revID != j->revID || i->refCount != j->refCount || i->size != j->size)
            return false;
    return true;
}

// Works like sameChunks, and includes the deletion flag, so a handle listed as deleted on one side
// only makes the lists unequal.
bool sameHandles(const std::list<ExtHandleDesc> &a, const std::list<ExtHandleDesc> &b)
{
    if (a.size() != b.size())
        return false;
    auto j = b.begin();
    for (auto i = a.begin(); i != a.end(); ++i, ++j)
        if (i->handleID != j->handleID || i->revID != j->revID || i->timestamp != j->timestamp ||
            i->deleted != j->deleted)
            return false;
    return true;
}

class BRemoteSyncIFTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Thousands of chunk writes each take and give back a large buffer:
        // keep the heap from shrinking after every one.
        mallopt(M_TRIM_THRESHOLD, 512 << 20);
        dir_ = new testutil::TempDir;
        // Both repositories are built once for the whole suite, since the big one takes 6,200
        // chunk writes. The tests share them and open them locally only read-only, so none changes
        // what the next one sees.
        buildRepository(dir_->file("small"), {12, 9, 6});
        buildRepository(dir_->file("big"), {100, 6100});
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }

    void SetUp() override
    {
        // Each test starts from a fresh host, because an error or a key left by the previous one
        // would be taken for its own. Clients hold a pointer to host_, which as a member outlives
        // those local to a test.
        host_ = HostAccessUtils{};
        host_.deviceType = HostAccessUtils::kComputer;
        host_.writeKeyValNVFnPtr = recordKey;
        std::lock_guard<std::mutex> lock(keysMutex);
        keys.clear();
    }

    // Starts devicesim over `repo` and connects a client to it; with
    // `authenticate`, the root record is fetched and outcome 0 sent.
    std::unique_ptr<BRemoteSyncIF> open(testutil::DeviceSimServer &server, const std::string &repo,
                                        const std::vector<std::string> &options, bool wait = true,
                                        bool authenticate = true)
    {
        // EXPECT and not ASSERT throughout, because ASSERT returns without a value and cannot be
        // used in a function that returns one.
        EXPECT_TRUE(server.start(dir_->file(repo), kComputer, options, dir_->path())) << server.output();
        settings_.computerID = kComputer;
        // This account is what the tests later expect to find under KEY_TRANSFER_GUID and
        // KEY_TOKEN. The settings are a member, so the pointer given to the client stays valid
        // after open() returns.
        settings_.deviceGUID = kAccount;
        settings_.address = "127.0.0.1";
        settings_.port = server.port();
        auto client = std::make_unique<BRemoteSyncIF>(kComputer, &host_);
        EXPECT_EQ(client->connectToServer(&settings_, wait), 0);
        if (authenticate) {
            std::vector<uint8_t> root(kMaxRootRecord);
            // In: the room in the buffer. Out: the length of the record.
            uint32_t length = uint32_t(root.size());
            EXPECT_TRUE(client->getAuthInfo(root.data(), &length));
            EXPECT_EQ(length, 128u); // the root handle's newest record
            EXPECT_TRUE(client->sendAuthOutcome(0));
        }
        return client;
    }

    static testutil::TempDir *dir_;
    HostAccessUtils host_{};
    ConnectionSettings settings_;
};

testutil::TempDir *BRemoteSyncIFTest::dir_ = nullptr;

// The local store on the same folder is the yardstick: nearly every answer is compared with its
// own and not with constants, so a change to buildRepository needs few changes here. Local reads
// are mostly ASSERTed, as there is nothing to compare with once they fail.
TEST_F(BRemoteSyncIFTest, ReadsAnswerAsTheLocalStoreDoes)
{
    LocalClientFS fs(dir_->file("small").c_str());
    LocalSyncIF local(&fs, LocalSyncIF::Mode::ReadOnly);
    ASSERT_TRUE(local.isUsable());
    for (const Mode &mode : kModes) {
        SCOPED_TRACE(mode.name);
        testutil::DeviceSimServer server;
        auto remote = open(server, "small", mode.options);

        EXPECT_EQ(remote->getCurRevID(), local.getCurRevID());
        EXPECT_EQ(remote->getClosedRevID(), local.getClosedRevID());
        EXPECT_EQ(remote->getOldestRevID(), local.getOldestRevID());
        EXPECT_EQ(remote->isDBCheckpointOpen(), local.isDBCheckpointOpen());
        // The two start out different, so a getSalt that returned true without writing would not
        // pass the comparison.
        uint8_t saltR[16] = {}, saltL[16] = {1};
        EXPECT_TRUE(remote->getSalt(saltR));
        ASSERT_TRUE(local.getSalt(saltL));
        EXPECT_EQ(0, memcmp(saltR, saltL, 16));
        RepositoryStruct pr, pl;
        pr.referencedBytes = 77; // not carried: left as it was
        remote->getRepositoryProperties(&pr);
        local.getRepositoryProperties(&pl);
        EXPECT_EQ(pr.versionID, pl.versionID);
        EXPECT_EQ(pr.logicalSize, pl.logicalSize);
        // Free space can change between two calls, so it is only checked to be there, not compared
        // with the local figure.
        EXPECT_GT(pr.capacity, 0u); // the device's free space of the moment
        EXPECT_EQ(pr.reserved, pl.reserved);
        EXPECT_EQ(pr.dataFlags, pl.dataFlags);
        EXPECT_EQ(pr.usedFlags, pl.usedFlags);
        EXPECT_EQ(pr.referencedBytes, 77u);
        // Runs from 0 to one past the current revision, here 0 to 4, so that revisions without a
        // checksum are asked for too. Both sides must agree on success, and the values are
        // compared only then.
        for (uint32_t rev = 0; rev <= local.getCurRevID() + 1; rev++) {
            uint32_t mr = 0, tr = 0, cr = 0, ml = 0, tl = 0, cl = 0;
            bool okR = remote->getRevChecksum(rev, &mr, &tr, &cr);
            EXPECT_EQ(okR, local.getRevChecksum(rev, &ml, &tl, &cl)) << "revision " << rev;
            if (okR)
                EXPECT_TRUE(mr == ml && tr == tl && cr == cl) << "revision " << rev;
        }

        // Both lists from 0 and from a middle revision; the handle list names
        // the transfer's account through the host.
        std::list<ExtStoreDescID> allChunks;
        for (uint32_t from : {0u, 2u}) {
            std::list<ExtStoreDescID> cr, cl;
            std::list<ExtHandleDesc> hr, hl;
            EXPECT_TRUE(remote->getChunkInfo(from, &cr)) << "from " << from;
            ASSERT_TRUE(local.getChunkInfo(from, &cl));
            EXPECT_TRUE(sameChunks(cr, cl)) << "from " << from << ": " << cr.size() << " vs " << cl.size();
            EXPECT_TRUE(remote->getHandleInfo(from, &hr)) << "from " << from;
            ASSERT_TRUE(local.getHandleInfo(from, &hl));
            EXPECT_TRUE(sameHandles(hr, hl)) << "from " << from << ": " << hr.size() << " vs " << hl.size();
            // The full list is kept for reading every chunk below. The deletion of handle 3 must
            // be in the handle list, or the comparison of the flags would prove nothing.
            if (from == 0) {
                allChunks = cl;
                bool anyDeleted = false;
                for (const auto &h : hr)
                    anyDeleted |= h.deleted;
                EXPECT_TRUE(anyDeleted);
            }
        }
        {
            std::lock_guard<std::mutex> lock(keysMutex);
            // The client was given the account only in its connection settings, so finding it here
            // shows that it went on to the host.
            EXPECT_EQ(keys[KEY_TRANSFER_GUID], kAccount);
        }

        // Every chunk, and every handle revision there is.
        ASSERT_EQ(allChunks.size(), 27u);
        std::vector<uint8_t> br(kMaxChunkData), bl(kMaxChunkData);
        for (const ExtStoreDescID &c : allChunks) {
            uint32_t lr = 0, ll = 0;
            EXPECT_TRUE(remote->readChunk(c.id, br.data(), uint32_t(br.size()), &lr, false));
            ASSERT_TRUE(local.readChunk(c.id, bl.data(), uint32_t(bl.size()), &ll, false));
            EXPECT_TRUE(lr == ll && memcmp(br.data(), bl.data(), ll) == 0) << c.id.getFilename();
            // A buffer too small fails and leaves the length alone.
            uint32_t untouched = 12345;
            // One byte less than the chunk needs, the tightest size that must be refused. The
            // connection has to survive it, as the loop goes on with the next chunk.
            EXPECT_FALSE(remote->readChunk(c.id, br.data(), ll - 1, &untouched, false));
            EXPECT_EQ(untouched, 12345u);
        }
        std::list<ExtHandleDesc> handles;
        ASSERT_TRUE(local.getHandleInfo(0, &handles));
        // The list includes deleted handles, whose read may well fail; what counts is that both
        // sides give the same result.
        for (const ExtHandleDesc &h : handles) {
            uint32_t lr = 0, ll = 0;
            uint64_t tr = 0, tl = 0;
            bool okR = remote->readHandle(h.handleID, br.data(), 128, &lr, h.revID, &tr, 0);
            bool okL = local.readHandle(h.handleID, bl.data(), 128, &ll, h.revID, &tl, 0);
            EXPECT_EQ(okR, okL) << h.handleID << "/" << h.revID;
            if (okL)
                EXPECT_TRUE(lr == ll && tr == tl && memcmp(br.data(), bl.data(), ll) == 0)
                    << h.handleID << "/" << h.revID;
        }
        uint32_t lr = 0;
        EXPECT_TRUE(remote->readHandle(0, br.data(), 128, &lr, kCur, nullptr, 0));
        // Handle 0 is written in each revision, so the current one is the record of revision 3.
        EXPECT_EQ(std::vector<uint8_t>(br.begin(), br.begin() + lr), handleRecord(0, 3));

        EXPECT_TRUE(remote->notifyServerCounters(3, 4));
        // On a computer the account's key token comes here; nothing is awaited.
        EXPECT_TRUE(remote->signalHandleTransferComplete(0));
        {
            std::lock_guard<std::mutex> lock(keysMutex);
            EXPECT_EQ(keys[KEY_TOKEN], kAccount);
        }
        EXPECT_TRUE(remote->signalTransferComplete(0));
        // The device is another process and prints in its own time, so the line is waited for.
        EXPECT_TRUE(server.waitForLine("complete 0")) << server.output();
        EXPECT_TRUE(remote->disconnect());
        EXPECT_FALSE(remote->isConnected());
        EXPECT_EQ(0, server.stop());
        // The client sends a call only after the one before has been answered, so the device must
        // never have seen two open at once.
        EXPECT_EQ(server.maxInFlight(), 1) << server.output();
    }
}

// Modifying operations and presence questions send nothing: a client that
// connected without waiting leaves devicesim without a single frame.
TEST_F(BRemoteSyncIFTest, ModifyingOperationsAndPresenceQuestionsSendNothing)
{
    testutil::DeviceSimServer server;
    // Neither waits nor authenticates, since both would send frames and spoil the count of 0 at
    // the end.
    auto remote = open(server, "small", {}, false, false);
    ASSERT_TRUE(remote->isConnected());
    StoreDescID id;
    id.id[0] = 9;
    uint8_t data[8] = {};
    uint64_t handle = 0;
    struct Case {
        const char *name;
        std::function<bool()> call;
    };
    const Case cases[] = {
        {"openNewDBCheckpoint", [&] { return remote->openNewDBCheckpoint(); }},
        {"closeDBCheckpoint", [&] { return remote->closeDBCheckpoint(); }},
        {"awriteChunkReq", [&] { return remote->awriteChunkReq(id, data, 8, kCur); }},
        {"awriteChunkRsp", [&] { return remote->awriteChunkRsp(id, kCur); }},
        {"incChunkRef", [&] { return remote->incChunkRef(id, kCur); }},
        {"decChunkRef", [&] { return remote->decChunkRef(id, kCur); }},
        {"setChunkRefCount", [&] { return remote->setChunkRefCount(id, 1, kCur); }},
        {"allocNewHandle", [&] { return remote->allocNewHandle(&handle); }},
        {"awriteHandleReq", [&] { return remote->awriteHandleReq(1, data, 8, kCur, 0); }},
        {"awriteHandleRsp", [&] { return remote->awriteHandleRsp(1, kCur); }},
        {"deleteHandle", [&] { return remote->deleteHandle(1, kCur); }},
        {"openSyncInterval", [&] { return remote->openSyncInterval(1, 2); }},
        {"closeSyncInterval", [&] { return remote->closeSyncInterval(true); }},
        {"reconstruct", [&] { return remote->reconstruct(0); }},
        {"clearMarks", [&] { return remote->clearMarks(0); }},
        {"sweepUnmarked", [&] { return remote->sweepUnmarked(true, true); }},
        {"isChunkPresent without hooks", [&] { return remote->isChunkPresent(id); }},
        {"areadHandleReq without hooks", [&] { return remote->areadHandleReq(1, 2, 0); }},
    };
    // Each of these must report failure at once. The last two fail only because no hooks are set
    // yet; the same questions are asked again with hooks below.
    for (const Case &c : cases)
        EXPECT_FALSE(c.call()) << c.name;
    // Has no result to check, so the frame count at the end is its only test. flush succeeds,
    // there being nothing to write out.
    remote->setLogicalDelta(5);
    EXPECT_TRUE(remote->flush());

    // The presence questions go to the running transfer.
    Hooks hooks;
    hooks.chunks.insert(id);
    hooks.handles.insert({1, 2});
    remote->setTransferHooks(&hooks);
    EXPECT_TRUE(remote->isChunkPresent(id));
    EXPECT_TRUE(remote->areadChunkReq(id));
    EXPECT_TRUE(remote->areadHandleReq(1, 2, 0));
    // The same handle in a revision that is not pending: the revision takes part in the lookup.
    EXPECT_FALSE(remote->areadHandleReq(1, 3, 0));
    // `hooks` is destroyed before `remote`, being declared later, so the client must let go of the
    // pointer first. The next question then fails as it did at the start.
    remote->setTransferHooks(nullptr);
    EXPECT_FALSE(remote->isChunkPresent(id));

    EXPECT_TRUE(remote->disconnect());
    EXPECT_EQ(0, server.stop());
    EXPECT_EQ(server.receivedFrames(), 0) << server.output();
}

TEST_F(BRemoteSyncIFTest, ListsOf6200ChunkRecordsArriveWholeAndInOrder)
{
    LocalClientFS fs(dir_->file("big").c_str());
    LocalSyncIF local(&fs, LocalSyncIF::Mode::ReadOnly);
    ASSERT_TRUE(local.isUsable());
    for (const Mode &mode : kModes) {
        SCOPED_TRACE(mode.name);
        testutil::DeviceSimServer server;
        auto remote = open(server, "big", mode.options);
        for (uint32_t from : {0u, 1u, 2u}) {
            // The list goes in with one blank record. It must be gone afterwards, or the sizes
            // would differ by one: the call replaces the contents and does not append.
            std::list<ExtStoreDescID> cr = {ExtStoreDescID()}, cl;
            EXPECT_TRUE(remote->getChunkInfo(from, &cr)) << "from " << from;
            ASSERT_TRUE(local.getChunkInfo(from, &cl));
            if (from == 0)
                EXPECT_EQ(cl.size(), 6200u);
            EXPECT_TRUE(sameChunks(cr, cl)) << "from " << from << ": " << cr.size() << " vs " << cl.size();
        }
        // A short call right after the long lists: a list frame left unread would be in the way of
        // its answer.
        EXPECT_EQ(remote->getCurRevID(), 2u);
        EXPECT_EQ(0, server.stop());
    }
}

// RPC_ERR 63 on every third read fails that read only.
TEST_F(BRemoteSyncIFTest, AnErrorReplyFailsOnlyItsCall)
{
    LocalClientFS fs(dir_->file("small").c_str());
    LocalSyncIF local(&fs, LocalSyncIF::Mode::ReadOnly);
    std::list<ExtStoreDescID> chunks;
    ASSERT_TRUE(local.getChunkInfo(0, &chunks));
    for (const Mode &mode : kModes) {
        SCOPED_TRACE(mode.name);
        testutil::DeviceSimServer server;
        auto options = mode.options;
        options.insert(options.end(), {"--err-every", "3"});
        auto remote = open(server, "small", options);
        std::vector<uint8_t> buffer(kMaxChunkData);
        // Counts from 1 as the device does, so reads 3, 6 and so on up to 27 fail, 9 in all. The
        // root record and the getCurRevID calls in between do not count as reads, or the pattern
        // would shift.
        int n = 0;
        for (const ExtStoreDescID &c : chunks) {
            n++;
            uint32_t length = 0;
            EXPECT_EQ(remote->readChunk(c.id, buffer.data(), uint32_t(buffer.size()), &length, false), n % 3 != 0)
                << "read " << n;
            EXPECT_EQ(remote->getCurRevID(), 3u) << "after read " << n;
        }
        EXPECT_TRUE(remote->isConnected());
        // A refused read is an answer like any other: it sets no host error and leaves the
        // connection up.
        EXPECT_EQ(std::atomic_ref<int>(host_.error).load(), 0);
        EXPECT_EQ(0, server.stop());
    }
}

// A reply that comes after its call gave up is dropped, never taken for the
// next call's answer: a lone chunk, and a list of two frames.
TEST_F(BRemoteSyncIFTest, ALateReplyIsDroppedNotTakenForTheNextCall)
{
    LocalClientFS fs(dir_->file("big").c_str());
    LocalSyncIF local(&fs, LocalSyncIF::Mode::ReadOnly);
    std::list<ExtStoreDescID> chunks;
    ASSERT_TRUE(local.getChunkInfo(0, &chunks));
    // Three different chunks: one read before the silence, one whose reply comes late, and one
    // asked for while that reply is still on its way.
    std::vector<ExtStoreDescID> some(chunks.begin(), std::next(chunks.begin(), 3));
    struct Case {
        const char *name;
        bool list; // the call that gives up is the chunk list, else a chunk read
    };
    const Case cases[] = {{"late chunk", false}, {"late list", true}};
    for (const Case &c : cases) {
        testutil::DeviceSimServer server;
        // Ready, the root record and one read go; then 3 s of silence. The
        // client gives up after 4 x 500 ms, so the next call is still waiting
        // when the held replies go.
        auto options = std::vector<std::string>{"--stall-after", "3,3"};
        EXPECT_TRUE(server.start(dir_->file("big"), kComputer, options, dir_->path()));
        settings_ = {kComputer, kAccount, "127.0.0.1", server.port()};
        BRemoteSyncIF remote(kComputer, &host_);
        // Waits of 500 ms, the first and three more, give 2 s. The failing call ends at about 2 s
        // of the silence, the held replies go at 3 s, and the next call would wait until about 4
        // s. Changing a timeout or the stall must keep that order.
        remote.setReceiveTimeouts(500, 3);
        ASSERT_EQ(remote.connectToServer(&settings_, true), 0) << c.name;
        std::vector<uint8_t> root(kMaxRootRecord);
        uint32_t rootLength = uint32_t(root.size());
        ASSERT_TRUE(remote.getAuthInfo(root.data(), &rootLength)) << c.name;
        // Gets no reply, so it uses up none of the three that go out before the stall. The next
        // read takes the third.
        remote.sendAuthOutcome(0);
        std::vector<uint8_t> buffer(kMaxChunkData), expected(kMaxChunkData);
        uint32_t length = 0, expectedLength = 0;
        EXPECT_TRUE(remote.readChunk(some[0].id, buffer.data(), kMaxChunkData, &length, false)) << c.name;
        if (c.list) {
            std::list<ExtStoreDescID> list;
            EXPECT_FALSE(remote.getChunkInfo(0, &list)) << c.name;
        } else {
            EXPECT_FALSE(remote.readChunk(some[1].id, buffer.data(), kMaxChunkData, &length, false)) << c.name;
        }
        EXPECT_EQ(std::atomic_ref<int>(host_.error).load(), 1) << c.name;
        // The 1 left by the timeout is cleared by hand, as the host is shared with the next case,
        // which expects to see its own.
        std::atomic_ref<int>(host_.error).store(0);
        // Here the late reply arrives ahead of the right one. Taken for the answer, it would make
        // this read fail or return the bytes of another chunk.
        ASSERT_TRUE(remote.readChunk(some[2].id, buffer.data(), kMaxChunkData, &length, false)) << c.name;
        ASSERT_TRUE(local.readChunk(some[2].id, expected.data(), kMaxChunkData, &expectedLength, false));
        EXPECT_TRUE(length == expectedLength && memcmp(buffer.data(), expected.data(), length) == 0) << c.name;
        EXPECT_EQ(remote.getCurRevID(), 2u) << c.name;
        std::list<ExtStoreDescID> list;
        EXPECT_TRUE(remote.getChunkInfo(0, &list)) << c.name;
        // Exactly 6200: neither of the two late list frames may have added to this list or cut it
        // short.
        EXPECT_EQ(list.size(), 6200u) << c.name;
        EXPECT_EQ(0, server.stop()) << c.name;
    }
}

TEST_F(BRemoteSyncIFTest, WaitingForTheDevice)
{
    // Less than 0.1 s: 5 at once, without a frame.
    {
        testutil::DeviceSimServer server;
        auto remote = open(server, "small", {}, false, false);
        EXPECT_EQ(remote->waitForServer(0), 5);
        EXPECT_EQ(remote->waitForServer(1), 0);
        EXPECT_EQ(0, server.stop());
        // Only the second wait asked the device, and one question was enough because it was ready.
        EXPECT_EQ(server.receivedFrames(), 1) << server.output();
    }
    // A device that stays pending: 5 once the wait is over.
    for (const Mode &mode : kModes) {
        SCOPED_TRACE(mode.name);
        testutil::DeviceSimServer server;
        auto options = mode.options;
        options.push_back("--ready-pending");
        auto remote = open(server, "small", options, false, false);
        auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(remote->waitForServer(1), 5);
        // The wait is 1 s, and the bound is set slightly below it because the pause after the last
        // question need not be counted.
        EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(900));
        EXPECT_EQ(0, server.stop());
        // One question every 0.1 s for 1 s. The number is the same with split or delayed replies,
        // so slow answers cost no questions.
        EXPECT_EQ(server.receivedFrames(), 10) << server.output();
    }
}

TEST_F(BRemoteSyncIFTest, ConnectingWithoutSettingsOrDevice)
{
    BRemoteSyncIF remote(kComputer, &host_);
    EXPECT_EQ(remote.connectToServer(nullptr, false), -1);
    EXPECT_FALSE(remote.isConnected());
    // A port nobody listens on.
    int port = 0;
    {
        testutil::DeviceSimServer server;
        ASSERT_TRUE(server.start(dir_->file("small"), kComputer, {}, dir_->path()));
        port = server.port();
        EXPECT_EQ(0, server.stop());
    }
    ConnectionSettings nowhere{kComputer, kAccount, "127.0.0.1", port};
    EXPECT_EQ(remote.connectToServer(&nowhere, false), -1);
    EXPECT_FALSE(remote.isConnected());
    // Calls on a client that never connected return their failure values at once and need no check
    // by the caller beforehand.
    EXPECT_EQ(remote.getCurRevID(), 0u);
    uint8_t buffer[16];
    uint32_t length = 0;
    EXPECT_FALSE(remote.readChunk(StoreDescID(), buffer, 16, &length, false));
}

} // namespace

namespace {

// devicesim's faults as the blocking client meets them, on the first
// connection or (--conn 2) the second only. Each case reads the small
// repository's first six chunks and notes per read: ok, failed, or wrong
// bytes (one flipped).
TEST_F(BRemoteSyncIFTest, DeviceFaultsReachTheClientAsFailures)
{
    LocalClientFS fs(dir_->file("small").c_str());
    LocalSyncIF local(&fs, LocalSyncIF::Mode::ReadOnly);
    std::list<ExtStoreDescID> chunks;
    ASSERT_TRUE(local.getChunkInfo(0, &chunks));
    struct Case {
        const char *name;
        std::vector<std::string> options;
        int connection; // which connection reads (1 or 2)
        // The faults count reads, so ready and the root record do not shift them: every 2nd gives
        // "ofofof". The cut counts all replies: ready, the root record and three reads make 5,
        // hence "ooofff", with error 1 for the lost connection.
        std::string expected; // per read: o ok, f failed, w wrong bytes
        int error;
    };
    // Replies before the reads: ready and the root record.
    const Case cases[] = {
        {"fail every 2nd", {"--fail-every", "2"}, 1, "ofofof", 0},
        {"corrupt every 3rd", {"--corrupt-every", "3"}, 1, "oowoow", 0},
        {"cut after 5 replies", {"--cut-after", "5"}, 1, "ooofff", 1},
        {"faults of the second connection spare the first", {"--conn", "2", "--fail-every", "1"}, 1, "oooooo", 0},
        {"and reach the second", {"--conn", "2", "--fail-every", "1"}, 2, "ffffff", 0},
    };
    for (const Case &c : cases) {
        testutil::DeviceSimServer server;
        std::unique_ptr<BRemoteSyncIF> first = open(server, "small", c.options);
        std::unique_ptr<BRemoteSyncIF> remote;
        // `first` stays open while the second client connects with the settings open() filled in.
        // Otherwise the only client is moved over, so the loop below works on `remote` in both
        // cases.
        if (c.connection == 2) {
            remote = std::make_unique<BRemoteSyncIF>(kComputer, &host_);
            ASSERT_EQ(remote->connectToServer(&settings_, true), 0) << c.name;
        } else {
            remote = std::move(first);
        }
        std::string got;
        std::vector<uint8_t> br(kMaxChunkData), bl(kMaxChunkData);
        // Ends by the number of notes: each pass adds exactly one character, also on the failing
        // path, and the repository has more than six chunks.
        for (auto it = chunks.begin(); got.size() < 6; ++it) {
            uint32_t lr = 0, ll = 0;
            ASSERT_TRUE(local.readChunk(it->id, bl.data(), kMaxChunkData, &ll, false));
            if (!remote->readChunk(it->id, br.data(), kMaxChunkData, &lr, false)) {
                got += 'f';
                continue;
            }
            int differ = 0;
            for (uint32_t i = 0; i < ll && lr == ll; i++)
                differ += br[i] != bl[i];
            // 'w' needs equal lengths and exactly one differing byte. Another kind of damage
            // becomes '?', which no case expects, so it fails the comparison. With unequal lengths
            // the loop above compares nothing.
            got += lr == ll && differ == 0 ? 'o' : lr == ll && differ == 1 ? 'w' : '?';
        }
        EXPECT_EQ(got, c.expected) << c.name;
        EXPECT_EQ(std::atomic_ref<int>(host_.error).load(), c.error) << c.name;
        // All cases share host_, so the error of the cut connection would otherwise count against
        // the case after it.
        std::atomic_ref<int>(host_.error).store(0);
        EXPECT_EQ(0, server.stop()) << c.name;
    }
}

} // namespace
