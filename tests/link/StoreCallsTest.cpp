// The store calls answered from a real repository on disk: each call's reply
// frame, writes and reads that reach the store, the two lists, the transfer
// figures (progress, key 257, transfer rate) and the calls that answer
// without a store.
#include "BigEndian.h"
#include "EncryptionDomain.h"
#include "LinkWire.h"
#include "LocalClientFS.h"
#include "LocalSyncIF.h"
#include "LogCapture.h"
#include "PackedData.h"
#include "StoreCalls.h"
#include "SyncRecords.h"
#include "TestUtil.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace devlink;

namespace {

// Builds request bodies word by word, hands them to answerStoreCall in this process and compares
// the reply bytes as hex text, with no socket involved. The fixture opens a real store in a
// temporary folder and ties it, the transfer figures and a recording host together in one context.
// Single frames come back through call, lists through list, and both build into the same packet
// buffer, so a reply is turned into text or fed to a receiver before the next overwrites it. Tests
// alter the context between calls to change the clock, the connection type, the password state or
// the store.
constexpr uint32_t kCur = SyncIF::kCurrentRev;

using testutil::Chunk;
using testutil::handleRecord;
using testutil::makeChunk;

// Request bodies.
struct Body {
    std::vector<uint8_t> bytes;
    // Appends four bytes, high byte first, and returns the body itself so that fields can be
    // chained: Body().u32(3).u32(6) holds 00000003 00000006. The order of the calls is the order
    // on the wire.
    Body &u32(uint32_t v)
    {
        uint8_t b[4];
        storeBE32(b, v);
        bytes.insert(bytes.end(), b, b + 4);
        return *this;
    }
    Body &u64(uint64_t v)
    {
        uint8_t b[8];
        storeBE64(b, v);
        bytes.insert(bytes.end(), b, b + 8);
        return *this;
    }
    Body &id(const StoreDescID &d)
    {
        bytes.insert(bytes.end(), d.id, d.id + 32);
        return *this;
    }
    // Adds no length of its own; a call that expects one needs a u32 before this.
    Body &raw(const std::vector<uint8_t> &d)
    {
        bytes.insert(bytes.end(), d.begin(), d.end());
        return *this;
    }
};

std::string hexOf(const std::vector<uint8_t> &v) { return testutil::toHex(v.data(), v.size()); }
std::string hexOf(const StoreDescID &d) { return testutil::toHex(d.id, 32); }
// Eight lower-case digits with leading zeros, the same text toHex gives for a big-endian word:
// w(52) is 00000034.
std::string w(uint32_t v)
{
    char b[9];
    snprintf(b, sizeof(b), "%08x", v);
    return b;
}

// Gives each test its own folder, store, figures and recorded host calls. The context holds plain
// pointers to the members, so a test resets the figures by assigning to them, which leaves the
// pointer valid.
class StoreCallsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        store = std::make_unique<LocalSyncIF>(&fs);
        // A fatal failure here keeps the test body from running on a store that did not open.
        ASSERT_TRUE(store->isUsable());
        host.progress = [this](float p) { progressCalls.push_back(p); };
        host.transferRate = [this](float rate, int64_t seconds) { rates.push_back({rate, seconds}); };
        // A null value is recorded as a marker text, which keeps it apart from an empty string.
        host.writeKeyVal = [this](uint32_t key, const std::string *value) {
            keys.push_back({key, value ? *value : "<erase>"});
            return true;
        };
        context.store = store.get();
        context.authenticated = true;
        context.connectionType = 2;
        context.guid = kGuid;
        // The clock is a plain number that tests set by hand, so elapsed seconds are exact and no
        // test has to wait.
        context.now = 1000;
        context.figures = &figures;
        context.host = &host;
    }

    // A single-frame reply, or "none".
    std::string call(uint32_t code, const Body &body = {})
    {
        StoreReply r = answerStoreCall(code, body.bytes.data(), uint32_t(body.bytes.size()), context, packet.data(),
                                       uint32_t(packet.size()));
        // A list reply is only named, not read: its frames come from nextFrame, and list does
        // that.
        if (r.list)
            return "list";
        if (r.none())
            return "none";
        // The second word of a frame is its whole length, header included, and must agree with the
        // length returned to the caller.
        EXPECT_EQ(loadBE32(packet.data() + 4), r.length) << "code " << code;
        return testutil::toHex(packet.data(), r.length);
    }
    // A list reply read back as the device reads it.
    std::unique_ptr<ListReceiver> list(uint32_t code, const Body &body)
    {
        StoreReply r = answerStoreCall(code, body.bytes.data(), uint32_t(body.bytes.size()), context, packet.data(),
                                       uint32_t(packet.size()));
        EXPECT_TRUE(r.list) << "code " << code;
        if (!r.list)
            return nullptr;
        // The receiver is built for the code the reply itself reports, so the tests of list
        // contents need not name it.
        auto receiver = std::make_unique<ListReceiver>(r.list->code());
        while (uint32_t n = r.list->nextFrame(packet.data(), uint32_t(packet.size())))
            receiver->feed(packet.data(), n);
        return receiver;
    }

    // Goes straight to the store, past the calls, so preparing data leaves the transfer figures
    // and host records untouched. Both halves must succeed; the response is not asked for when the
    // request fails.
    bool writeChunk(const Chunk &c)
    {
        return store->awriteChunkReq(c.id, c.block.data(), uint32_t(c.block.size()), kCur) &&
               store->awriteChunkRsp(c.id, kCur);
    }
    bool writeHandle(uint64_t h, const std::vector<uint8_t> &rec)
    {
        return store->awriteHandleReq(h, rec.data(), uint32_t(rec.size()), kCur, 0) && store->awriteHandleRsp(h, kCur);
    }

    static constexpr const char *kGuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // The order of these three matters: members are destroyed in reverse, so the store goes before
    // the file system it uses, and that before the folder.
    testutil::TempDir dir;
    LocalClientFS fs{dir.path().c_str()};
    std::unique_ptr<LocalSyncIF> store;
    // Room for the largest frame, allocated once for each test and reused by its calls.
    std::vector<uint8_t> packet = std::vector<uint8_t>(kMaxFrame);
    StoreCallHost host;
    TransferFigures figures;
    StoreCallContext context;
    std::vector<float> progressCalls;
    std::vector<std::pair<float, int64_t>> rates;
    std::vector<std::pair<uint32_t, std::string>> keys;
};

// The first four bytes of the expected frames. In the hex text a byte takes two characters, so the
// length is at 8, the reply code at 16 and the first value at 24; the substr offsets below rest on
// this. The adjacent literals that follow it in the tables are joined before the addition.
const std::string kHead = "02e5ff02";

// Sends one request per row and compares whole frames. The rows share one store and none of them
// opens a checkpoint, so the revisions fixed at the start hold for the table.
TEST_F(StoreCallsTest, WordRepliesAreTheLiteralFrames)
{
    ASSERT_TRUE(store->openNewDBCheckpoint());
    ASSERT_TRUE(store->closeDBCheckpoint());
    ASSERT_TRUE(store->openNewDBCheckpoint());
    ASSERT_TRUE(store->closeDBCheckpoint()); // current and closed 2
    const std::string revs = w(store->getCurRevID());
    // Pins the value the first two rows reuse, so a wrong revision cannot agree with itself.
    ASSERT_EQ(revs, "00000002");
    Chunk absent = makeChunk(99, 500);

    struct Case {
        const char *name;
        uint32_t code;
        Body body;
        std::string reply;
    };
    // A 16-byte reply is header, length, code and one value. Many reply codes are the request plus
    // 40, as 1 gives 0x29, which is 41, but not all: 30 gives 0x45, which is 69, and 22 gives
    // 0x5d, which is 93. Codes with nothing to answer get a bare 12-byte frame with code 0. The
    // last row sends 4 bytes where a chunk id needs 32, and gets no frame.
    const Case cases[] = {
        {"current revision", 1, {}, kHead + "00000010" "00000029" + revs},
        {"closed revision", 2, {}, kHead + "00000010" "0000002a" + revs},
        {"oldest revision", 3, {}, kHead + "00000010" "0000002b" "00000000"},
        {"checkpoint closed", 4, {}, kHead + "00000010" "0000002c" "00000000"},
        {"absent chunk", 7, Body().id(absent.id), kHead + "00000010" "0000002f" "00000000"},
        {"reference on an absent chunk", 12, Body().id(absent.id).u32(kCur), kHead + "00000010" "00000034" "00000000"},
        {"absent checksum", 28, Body().u32(1), "list-or-frame"},
        {"totals", 30, Body().u32(3).u32(6), kHead + "00000010" "00000045" "00000000"},
        {"outcome", 22, Body().u32(0), kHead + "00000010" "0000005d" "00000000"},
        {"write response", 9, {}, kHead + "0000000c" "00000000"},
        {"local read", 11, {}, kHead + "0000000c" "00000000"},
        {"handle write response", 17, {}, kHead + "0000000c" "00000000"},
        {"local handle read", 19, {}, kHead + "0000000c" "00000000"},
        {"reply 48 at a server", 48, {}, kHead + "0000000c" "00000000"},
        {"reply 50 at a server", 50, {}, kHead + "0000000c" "00000000"},
        {"reply 56 at a server", 56, {}, kHead + "0000000c" "00000000"},
        {"reply 58 at a server", 58, {}, kHead + "0000000c" "00000000"},
        {"unknown code", 31, {}, kHead + "0000000c" "00000000"},
        {"obsolete outcome", 23, Body().u32(0), "none"},
        {"unreadable body", 7, Body().u32(1), "none"},
    };
    for (const Case &c : cases) {
        std::string got = call(c.code, c.body);
        // The marker row compares only header, length and code, because the checksum itself is not
        // known here. Its length 0x1c is 28: 12 bytes up to the code and 16 of checksum.
        if (c.reply == "list-or-frame")
            EXPECT_EQ(got.substr(0, 24), kHead + "0000001c" "00000043") << c.name;
        else
            EXPECT_EQ(got, c.reply) << c.name;
    }
}

TEST_F(StoreCallsTest, ChunksWrittenAndReadThroughTheCalls)
{
    Chunk c = makeChunk(1, 5000);
    ASSERT_TRUE(store->openNewDBCheckpoint());
    const std::string data = hexOf(c.block);
    Body write;
    // Field order of a chunk write: id, revision, data length, data.
    write.id(c.id).u32(kCur).u32(uint32_t(c.block.size())).raw(c.block);
    // 0x34 is 52 bytes: 12 up to the code, 4 for ok, 32 for the id and 4 for the revision.
    EXPECT_EQ(call(8, write), kHead + "00000034" "00000030" "00000001" + hexOf(c.id) + "ffffffff");
    EXPECT_EQ(call(7, Body().id(c.id)), kHead + "00000010" "0000002f" "00000001");
    EXPECT_EQ(call(6, {}), kHead + "00000010" "0000002e" "00000001"); // close the checkpoint

    // Read back: ok, id, length, data.
    std::string reply = call(10, Body().id(c.id));
    // The fixed part is again 52 bytes, now with the data length as its last word, and the block
    // follows it; an absent chunk gets the fixed part alone.
    EXPECT_EQ(reply, kHead + w(52 + uint32_t(c.block.size())) + "00000032" "00000001" + hexOf(c.id) +
                         w(uint32_t(c.block.size())) + data);
    EXPECT_TRUE(store->isChunkPresent(c.id));

    // A chunk the store lacks: {50, 0, id, 0}.
    Chunk absent = makeChunk(2, 700);
    EXPECT_EQ(call(10, Body().id(absent.id)), kHead + "00000034" "00000032" "00000000" + hexOf(absent.id) + "00000000");

    // A block whose id is not its hash is refused by the store: ok 0, nothing stored.
    Chunk bad = makeChunk(3, 900);
    // Flips one bit and keeps the length, so the mismatch between content and id is the only thing
    // wrong with the request.
    bad.block[10] ^= 1;
    ASSERT_TRUE(store->openNewDBCheckpoint());
    Body badWrite;
    badWrite.id(bad.id).u32(kCur).u32(uint32_t(bad.block.size())).raw(bad.block);
    std::string r = call(8, badWrite);
    // Only the ok word is compared; the store is then asked directly, so a refusal that still
    // stored the block would show.
    EXPECT_EQ(r.substr(24, 8), "00000000") << r;
    EXPECT_FALSE(store->isChunkPresent(bad.id));
}

TEST_F(StoreCallsTest, HandlesWrittenAndReadThroughTheCalls)
{
    ASSERT_TRUE(store->openNewDBCheckpoint());
    std::string alloc = call(15, {});
    // 0x18 is 24 bytes: 12 up to the code, 4 for ok and 8 for the new handle. The check is fatal
    // because the next line would throw on a shorter reply.
    ASSERT_EQ(alloc.substr(0, 32), kHead + "00000018" "00000037" "00000001") << alloc;
    uint64_t handle = std::stoull(alloc.substr(32, 16), nullptr, 16);
    std::vector<uint8_t> rec = handleRecord(handle, 1);
    Body write;
    // The length word 128 is the size of the record that handleRecord makes, and has to match the
    // bytes appended last.
    write.u64(handle).u32(kCur).u32(128).u64(0x5F000000).raw(rec);
    char h[17];
    snprintf(h, sizeof(h), "%016llx", (unsigned long long)handle);
    EXPECT_EQ(call(16, write), kHead + "0000001c" "00000038" "00000001" + h + "ffffffff");
    ASSERT_TRUE(store->closeDBCheckpoint());

    // ok, handle, revision, length, timestamp of the revision read, data.
    std::string reply = call(18, Body().u64(handle).u32(kCur).u64(0));
    // 80 characters are the 40 fixed bytes in front of the data; substr(80) would throw on less.
    ASSERT_GE(reply.size(), 80u);
    // 0xa8 is 168: 40 fixed bytes and the 128 of the record. The comparison stops after the
    // handle, and the revision at 48 and the timestamp at 64 are left out, since the test does not
    // fix their values.
    EXPECT_EQ(reply.substr(0, 48), kHead + "000000a8" "0000003a" "00000001" + h) << reply;
    EXPECT_EQ(reply.substr(56, 8), "00000080");
    EXPECT_EQ(reply.substr(80), hexOf(rec));

    // A handle never written: ok 0, length 0, timestamp 0, no data.
    EXPECT_EQ(call(18, Body().u64(0x777).u32(kCur).u64(0)),
              kHead + "00000028" "0000003a" "00000000" "0000000000000777" "ffffffff" "00000000" "0000000000000000");

    ASSERT_TRUE(store->openNewDBCheckpoint());
    EXPECT_EQ(call(20, Body().u64(handle).u32(kCur)), kHead + "00000010" "0000003c" "00000001");
}

TEST_F(StoreCallsTest, ListsCarryWhatTheStoreLists)
{
    ASSERT_TRUE(store->openNewDBCheckpoint());
    std::vector<Chunk> chunks;
    for (uint32_t i = 0; i < 5; i++) {
        // Five different sizes, so entries that swapped their sizes would be noticed.
        chunks.push_back(makeChunk(10 + i, 1000 + 100 * i));
        ASSERT_TRUE(writeChunk(chunks.back()));
    }
    for (uint64_t hnd = 1; hnd <= 4; hnd++)
        ASSERT_TRUE(writeHandle(hnd, handleRecord(hnd, 1)));
    ASSERT_TRUE(store->closeDBCheckpoint());

    std::list<ExtStoreDescID> wantChunks;
    // The store's own answer is the reference, and its order counts too, since both lists are
    // walked in step.
    ASSERT_TRUE(store->getChunkInfo(0, &wantChunks));
    ASSERT_EQ(wantChunks.size(), 5u);
    auto chunkReply = list(14, Body().u32(0));
    ASSERT_TRUE(chunkReply);
    // The states are cast to int so that a failure can print them.
    ASSERT_EQ(int(chunkReply->state()), int(ListReceiver::State::Done));
    // Fatal, because the loop advances the received list without testing for its end.
    ASSERT_EQ(chunkReply->chunks.size(), wantChunks.size());
    auto it = chunkReply->chunks.begin();
    for (const ExtStoreDescID &want : wantChunks) {
        EXPECT_TRUE(it->id == want.id);
        EXPECT_EQ(it->refCount, want.refCount);
        // The wire entry is compared with the low 24 bits of the store's size; a stored 0x01000400
        // would have to arrive as 0x400.
        EXPECT_EQ(it->size, want.size & 0xFFFFFF);
        ++it;
    }

    std::list<ExtHandleDesc> wantHandles;
    ASSERT_TRUE(store->getHandleInfo(0, &wantHandles));
    auto handleReply = list(21, Body().u32(0));
    ASSERT_TRUE(handleReply);
    ASSERT_EQ(int(handleReply->state()), int(ListReceiver::State::Done));
    ASSERT_EQ(handleReply->handles.size(), wantHandles.size());
    auto ht = handleReply->handles.begin();
    for (const ExtHandleDesc &want : wantHandles) {
        EXPECT_EQ(ht->handleID, want.handleID);
        EXPECT_EQ(ht->revID, want.revID);
        ++ht;
    }
}

// Announces 3 handles and 6 chunks, reads exactly those nine items, and counts the reports the
// host gets for each connection type.
TEST_F(StoreCallsTest, ProgressClimbsByTheAnnouncedStep)
{
    ASSERT_TRUE(store->openNewDBCheckpoint());
    std::vector<Chunk> chunks;
    for (uint32_t i = 0; i < 6; i++) {
        chunks.push_back(makeChunk(20 + i, 800));
        ASSERT_TRUE(writeChunk(chunks.back()));
    }
    for (uint64_t hnd = 1; hnd <= 3; hnd++)
        ASSERT_TRUE(writeHandle(hnd, handleRecord(hnd, 1)));
    ASSERT_TRUE(store->closeDBCheckpoint());

    struct Case {
        const char *name;
        int connectionType;
        size_t reports;
        double last, progress;
    };
    // Nine announced items give a step of 0.1, so nine reads end at 0.9, one step short of the
    // whole. A session of type 3 still stores the step and the totals, but reports nothing and
    // leaves the progress at its initial -1.
    const Case cases[] = {
        {"restore", 2, 9, 0.9, 0.9},
        {"connect", 0, 9, 0.9, 0.9},
        {"file-system session", 3, 0, 0, -1},
    };
    for (const Case &c : cases) {
        figures = TransferFigures();
        progressCalls.clear();
        context.connectionType = c.connectionType;
        EXPECT_EQ(call(30, Body().u32(3).u32(6)), kHead + "00000010" "00000045" "00000000") << c.name;
        EXPECT_DOUBLE_EQ(figures.progressStep, 0.1) << c.name;
        EXPECT_EQ(figures.handlesToFetch, 3u) << c.name;
        EXPECT_EQ(figures.chunksToFetch, 6u) << c.name;
        // The announcement and the list add no report of their own: the nine counted below match
        // the nine reads.
        ASSERT_TRUE(list(14, Body().u32(0))) << c.name;
        for (const Chunk &ch : chunks)
            call(10, Body().id(ch.id));
        for (uint64_t hnd = 1; hnd <= 3; hnd++)
            call(18, Body().u64(hnd).u32(kCur).u64(0));
        ASSERT_EQ(progressCalls.size(), c.reports) << c.name;
        // back() on an empty vector is undefined, so the row without reports skips it. The host
        // gets a float, hence the wider tolerance than for the double in the figures.
        if (c.reports)
            EXPECT_NEAR(progressCalls.back(), c.last, 1e-6) << c.name;
        EXPECT_NEAR(figures.progress, c.progress, 1e-9) << c.name;
    }
}

// A device that announced fewer items than it reads (none at all, or two)
// sees the progress held at the whole, never past it.
TEST_F(StoreCallsTest, ProgressNeverPassesTheWhole)
{
    ASSERT_TRUE(store->openNewDBCheckpoint());
    std::vector<Chunk> chunks;
    for (uint32_t i = 0; i < 5; i++) {
        chunks.push_back(makeChunk(40 + i, 500));
        ASSERT_TRUE(writeChunk(chunks.back()));
    }
    ASSERT_TRUE(store->closeDBCheckpoint());
    struct Case {
        const char *name;
        uint32_t handles, chunks;
    } cases[] = {{"nothing announced", 0, 0}, {"two announced", 1, 1}};
    // Five reads against none and against two announced items. With none announced the step must
    // still be a finite number, as a NaN would fail both bounds below.
    for (const Case &c : cases) {
        figures = TransferFigures();
        progressCalls.clear();
        context.connectionType = 0;
        call(30, Body().u32(c.handles).u32(c.chunks));
        for (const Chunk &ch : chunks)
            call(10, Body().id(ch.id));
        // Reads beyond the announced total still report; they repeat the full value and do not
        // fall silent.
        ASSERT_EQ(progressCalls.size(), chunks.size()) << c.name;
        for (float p : progressCalls) {
            EXPECT_GE(p, 0.0f) << c.name;
            EXPECT_LE(p, 1.0f) << c.name;
        }
        EXPECT_FLOAT_EQ(progressCalls.back(), 1.0f) << c.name;
        EXPECT_LE(figures.progress, 1.0) << c.name;
    }
}

// Serves four chunks and one handle between a handle list and the outcome call, then compares the
// reported rate with bytes divided by seconds.
TEST_F(StoreCallsTest, TransferRateCountsTheBytesServed)
{
    ASSERT_TRUE(store->openNewDBCheckpoint());
    std::vector<Chunk> chunks;
    uint64_t total = 0;
    for (uint32_t i = 0; i < 4; i++) {
        chunks.push_back(makeChunk(40 + i, 3000));
        ASSERT_TRUE(writeChunk(chunks.back()));
        total += chunks.back().block.size();
    }
    ASSERT_TRUE(writeHandle(1, handleRecord(1, 1)));
    ASSERT_TRUE(store->closeDBCheckpoint());
    // The handle counts with its 128 bytes of data; frame headers are not counted. If each block
    // had 3000 bytes, the total would be 12128 and ten seconds would give 1212.8.
    total += 128;

    struct Case {
        const char *name;
        int64_t seconds;      // from the handle list to the transfer's end
        bool shrink;          // the store loses a reference meanwhile
        std::optional<float> rate;
    };
    // With no second elapsed there is nothing to divide by, so that row expects no report at all.
    const Case cases[] = {
        {"ten seconds", 10, false, float(double(total) / 10)},
        {"store shrinks meanwhile", 4, true, float(double(total) / 4)},
        {"same second", 0, false, std::nullopt},
    };
    for (const Case &c : cases) {
        figures = TransferFigures();
        rates.clear();
        keys.clear();
        // The handle list is asked for at 5000 and the outcome sent at 5000 plus the row's
        // seconds; the rate covers the time between the two.
        context.now = 5000;
        ASSERT_TRUE(list(21, Body().u32(0))) << c.name;
        for (const Chunk &ch : chunks)
            call(10, Body().id(ch.id));
        call(18, Body().u64(1).u32(kCur).u64(0));
        // Drops a reference after the reads. The expected rate stays the full total over the time,
        // which shows it comes from bytes served and not from the store's size. The store is not
        // reset between rows, so the loss carries over to later ones.
        if (c.shrink) {
            ASSERT_TRUE(store->openNewDBCheckpoint());
            EXPECT_EQ(call(13, Body().id(chunks[0].id).u32(kCur)).substr(24), "00000001") << c.name;
            ASSERT_TRUE(store->closeDBCheckpoint());
        }
        context.now = 5000 + c.seconds;
        EXPECT_EQ(call(22, Body().u32(0)), kHead + "00000010" "0000005d" "00000000") << c.name;
        EXPECT_TRUE(figures.complete) << c.name;
        EXPECT_EQ(figures.outcome, 0) << c.name;
        // This also skips the key check below for the row without a rate.
        if (!c.rate) {
            EXPECT_TRUE(rates.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(rates.size(), 1u) << c.name;
        EXPECT_FLOAT_EQ(rates[0].first, *c.rate) << c.name;
        EXPECT_EQ(rates[0].second, c.seconds) << c.name;
        // The handle list named the transfer's account.
        ASSERT_EQ(keys.size(), 1u) << c.name;
        EXPECT_EQ(keys[0].first, 257u);
        EXPECT_EQ(keys[0].second, kGuid);
    }
}

TEST_F(StoreCallsTest, HandleListSetsKey257BeforeItsBodyIsRead)
{
    testutil::LogCapture log;
    // The body is too short to answer, yet the key has been written, which proves the order of the
    // two steps.
    EXPECT_EQ(call(21, Body()), "none"); // no revision
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].first, 257u);
    EXPECT_EQ(keys[0].second, kGuid);
    EXPECT_TRUE(log.contains("ERROR: RPC_GETHANDLEINFO: Could not read revID"));

    // Without the slot nothing is answered.
    host.writeKeyVal = nullptr;
    // The body is readable this time, so the empty slot alone is what keeps the reply back.
    EXPECT_EQ(call(21, Body().u32(0)), "none");
    EXPECT_TRUE(log.contains("cannot call hostaccessutils"));
}

TEST_F(StoreCallsTest, NothingLeavesBeforeThePasswordWasChecked)
{
    uint8_t salt[16];
    memset(salt, 0x5A, 16);
    ASSERT_TRUE(store->setSalt(salt));
    Chunk c = makeChunk(7, 400);
    ASSERT_TRUE(store->openNewDBCheckpoint());
    ASSERT_TRUE(writeChunk(c));
    ASSERT_TRUE(store->closeDBCheckpoint());
    // Captures the local salt by reference, which holds because the host is called only while this
    // test runs.
    host.restoreSalt = [&](uint8_t *out) {
        memcpy(out, salt, 16);
        return true;
    };
    context.authenticated = false;
    // Both are 16-byte frames with code 0 and differ in the value: 0 for the salt call, 1 for the
    // other calls made before the password check.
    const std::string err0 = kHead + "00000010" "00000000" "00000000";
    const std::string err1 = kHead + "00000010" "00000000" "00000001";
    struct Case {
        const char *name;
        bool withStore;
        uint32_t code;
        Body body;
        std::string reply;
    };
    // The chunk exists and the bodies are well formed, so the refusals come from the missing
    // password check alone. Codes 9 and 23 show that it comes before the choice of call: once
    // authenticated they get a bare frame and no reply, here the same refusal as a read.
    const Case cases[] = {
        {"salt of the store", true, 24, {}, err0},
        {"salt of the account being restored", false, 24, {}, err0},
        {"chunk read", true, 10, Body().id(c.id), err1},
        {"chunk list", true, 14, Body().u32(0), err1},
        {"handle list", true, 21, Body().u32(0), err1},
        {"repository figures", true, 26, {}, err1},
        {"transfer end", true, 22, Body().u32(0), err1},
        {"obsolete outcome", true, 23, Body().u32(0), err1},
        {"unused code", true, 9, {}, err1},
        {"unknown code", true, 200, {}, err1},
    };
    for (const Case &k : cases) {
        context.store = k.withStore ? store.get() : nullptr;
        EXPECT_EQ(call(k.code, k.body), k.reply) << k.name;
    }
    // A handle list normally writes key 257 before it reads its body, so an empty record shows
    // that the refusal came earlier still. The figures likewise keep their initial values.
    EXPECT_TRUE(keys.empty());
    EXPECT_TRUE(progressCalls.empty());
    EXPECT_EQ(figures.progress, -1);
    EXPECT_FALSE(figures.complete);
}

TEST_F(StoreCallsTest, CallsThatAnswerWithoutAStore)
{
    uint8_t salt[16];
    // Sixteen different bytes, A0 to AF, so a reversed or shifted salt would not match.
    for (int i = 0; i < 16; i++)
        salt[i] = uint8_t(0xA0 + i);
    ASSERT_TRUE(store->setSalt(salt));
    const std::string saltHex = testutil::toHex(salt, 16);
    EXPECT_EQ(call(24), kHead + "0000001c" "0000003e" + saltHex);

    RepositoryStruct p;
    store->getRepositoryProperties(&p);
    char repo[128];
    // The digits stand for 4 + 8 + 8 + 8 + 4 + 4 = 36 bytes; with the 12 up to the code that makes
    // 48, the 0x30 in the expected length.
    snprintf(repo, sizeof(repo), "%08x%016llx%016llx%016llx%08x%08x", p.versionID, (unsigned long long)p.logicalSize,
             (unsigned long long)p.capacity, (unsigned long long)p.reserved, p.dataFlags, p.usedFlags);
    EXPECT_EQ(call(26), kHead + "00000030" "00000041" + repo);

    context.store = nullptr;
    const std::string err0 = kHead + "00000010" "00000000" "00000000";
    struct Case {
        const char *name;
        int connectionType;
        bool hostSalt;
        uint32_t code;
        std::string reply;
    };
    // Without a store only connection type 2 gets the host's salt; types 0 and -1 are refused
    // although the host could supply it. Salt, figures and checksum are refused with value 0, the
    // two ordinary store calls with 0x3f.
    const Case cases[] = {
        {"salt of the account being restored", 2, true, 24, kHead + "0000001c" "0000003e" + saltHex},
        {"restore without the host's salt", 2, false, 24, err0},
        {"salt without such a record", 0, true, 24, err0},
        {"salt without a record", -1, true, 24, err0},
        {"repository figures", 2, true, 26, err0},
        {"checksum", 2, true, 28, err0},
        {"current revision", 2, true, 1, kHead + "00000010" "00000000" "0000003f"},
        {"chunk read", 2, true, 10, kHead + "00000010" "00000000" "0000003f"},
    };
    for (const Case &c : cases) {
        context.connectionType = c.connectionType;
        // Cleared for each row, or the function set by an earlier row would answer in the row that
        // must do without it.
        host.restoreSalt = nullptr;
        if (c.hostSalt)
            host.restoreSalt = [&](uint8_t *out) {
                memcpy(out, salt, 16);
                return true;
            };
        // Codes 28 and 10 get a readable body, so their reply shows the absent store and not a
        // body cut short.
        Body body;
        if (c.code == 28)
            body.u32(1);
        if (c.code == 10)
            body.id(StoreDescID());
        EXPECT_EQ(call(c.code, body), c.reply) << c.name;
    }
}

} // namespace
