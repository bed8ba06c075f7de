// A transfer as the device sees it on the wire: the link server in this
// process serves a real repository on disk over a loopback socket, and the
// test reads the raw bytes of its replies. List replies at the bounds of a
// frame (every byte checked against the records' typed layout), and the
// progress reported while the device fetches, with calls sent whole and a
// byte at a time.
#include "BigEndian.h"
#include "EncryptionDomain.h"
#include "HostAccessUtils.h"
#include "LinkPeer.h"
#include "LinkServer.h"
#include "LocalClientFS.h"
#include "LocalSyncIF.h"
#include "PackedData.h"
#include "ServedStore.h"
#include "SessionStatus.h"
#include "TestUtil.h"

#include <chrono>
#include <iterator>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace devlink;
using namespace linktest;

namespace {

constexpr uint32_t kCur = SyncIF::kCurrentRev;

std::mutex gMutex;
std::vector<float> gProgress; // every progress report, in order

void noteProgress(float f)
{
    std::lock_guard<std::mutex> lock(gMutex);
    gProgress.push_back(f);
}

std::vector<float> progressReports()
{
    std::lock_guard<std::mutex> lock(gMutex);
    return gProgress;
}

bool guidFor(const char *account, char *out, int size)
{
    if (std::string(account) != "alice" || size <= int(kGuid.size()))
        return false;
    std::strcpy(out, kGuid.c_str());
    return true;
}

// Big-endian bytes as the device reads them.
struct Bytes {
    std::vector<uint8_t> b;
    Bytes &u8(uint8_t v)
    {
        b.push_back(v);
        return *this;
    }
    Bytes &u32(uint32_t v)
    {
        for (int shift = 24; shift >= 0; shift -= 8)
            b.push_back(uint8_t(v >> shift));
        return *this;
    }
    Bytes &u64(uint64_t v) { return u32(uint32_t(v >> 32)).u32(uint32_t(v)); }
    Bytes &raw(const uint8_t *p, size_t n)
    {
        b.insert(b.end(), p, p + n);
        return *this;
    }
};

// A chunk record: id, revision, reference count, the size's low 24 bits.
void putRecord(Bytes &out, const ExtStoreDescID &c)
{
    out.raw(c.id.id, 32).u32(c.revID).u32(c.refCount);
    out.u8(uint8_t(c.size >> 16)).u8(uint8_t(c.size >> 8)).u8(uint8_t(c.size));
}

// A handle record: handle, revision, timestamp, deleted flag.
void putRecord(Bytes &out, const ExtHandleDesc &h) { out.u64(h.handleID).u32(h.revID).u32(h.timestamp).u8(h.deleted); }

// The frames of a list reply from the records, `perFrame` records to a frame.
template <class Record>
std::vector<uint8_t> expectedList(uint32_t code, uint32_t resultWord, const std::list<Record> &records,
                                  size_t perFrame)
{
    std::vector<uint8_t> all;
    auto it = records.begin();
    bool first = true;
    while (first || it != records.end()) {
        Bytes f;
        f.u32(0x02E5FF02).u32(0).u32(code);
        if (first)
            f.u32(resultWord).u32(uint32_t(records.size()));
        for (size_t i = 0; i < perFrame && it != records.end(); i++, ++it)
            putRecord(f, *it);
        storeBE32(f.b.data() + 4, uint32_t(f.b.size()));
        all.insert(all.end(), f.b.begin(), f.b.end());
        first = false;
    }
    return all;
}

// Where two byte strings first differ, or "equal".
std::string firstDifference(const std::vector<uint8_t> &got, const std::vector<uint8_t> &want)
{
    size_t n = std::min(got.size(), want.size());
    for (size_t i = 0; i < n; i++)
        if (got[i] != want[i])
            return "byte " + std::to_string(i) + " differs";
    if (got.size() != want.size())
        return "got " + std::to_string(got.size()) + " bytes, want " + std::to_string(want.size());
    return "equal";
}

// Bytes as hex, a space between 4-byte words.
std::string hexWords(const uint8_t *p, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; i += 4) {
        if (i > 0)
            out += ' ';
        out += testutil::toHex(p + i, std::min<size_t>(4, n - i));
    }
    return out;
}

// The lengths of the frames in a byte stream.
std::vector<uint32_t> frameLengths(const std::vector<uint8_t> &bytes)
{
    std::vector<uint32_t> lengths;
    for (size_t at = 0; at + 8 <= bytes.size();) {
        uint32_t n = loadBE32(bytes.data() + at + 4);
        lengths.push_back(n);
        if (n < 8)
            break;
        at += n;
    }
    return lengths;
}

class LinkTransferTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> lock(gMutex);
            gProgress.clear();
        }
        host_.deviceType = HostAccessUtils::kComputer;
        host_.getGuidForUsrFnPtr = guidFor;
        host_.progressFnPtr = noteProgress;
        store_ = std::make_unique<LocalSyncIF>(&fs_);
        ASSERT_TRUE(store_->isUsable());
        served_.set(store_.get());
        port_ = server_.bind("127.0.0.1", 0);
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { server_.run(); });
    }
    void TearDown() override
    {
        server_.stop();
        if (thread_.joinable())
            thread_.join();
        served_.set(nullptr);
    }

    // Chunks and handles until the store lists `chunks` and `handles`.
    void grow(size_t chunks, size_t handles)
    {
        std::list<ExtStoreDescID> c;
        std::list<ExtHandleDesc> h;
        ASSERT_TRUE(store_->getChunkInfo(0, &c));
        ASSERT_TRUE(store_->getHandleInfo(0, &h));
        ASSERT_TRUE(store_->openNewDBCheckpoint());
        EncryptionDomain domain;
        for (size_t i = c.size(); i < chunks; i++) {
            auto data = testutil::randomBytes(100 + i % 50, uint32_t(i + 1));
            PackedData packed;
            ASSERT_TRUE(packed.pack(data.data(), data.size(), domain, 0x82, false));
            ASSERT_TRUE(store_->awriteChunkReq(packed.id, packed.block, packed.blockLength, kCur));
            ASSERT_TRUE(store_->awriteChunkRsp(packed.id, kCur));
        }
        std::vector<uint8_t> record(128);
        for (size_t i = h.size(); i < handles; i++) {
            const uint64_t handle = 1 + i;
            for (size_t k = 0; k < record.size(); k++)
                record[k] = uint8_t(handle * 31 + k);
            ASSERT_TRUE(store_->awriteHandleReq(handle, record.data(), uint32_t(record.size()), kCur, 0));
            ASSERT_TRUE(store_->awriteHandleRsp(handle, kCur));
        }
        ASSERT_TRUE(store_->closeDBCheckpoint());
    }

    // A restore record from 127.0.0.2 whose password was checked.
    void openRestore(Peer &device, size_t piece)
    {
        device.sendSession(RPC_RESTORE_ACC, "alice", piece);
        ASSERT_EQ(0u, device.reply().at(1));
        ASSERT_TRUE(server_.passwordChecked(kGuid));
        device.sendCall(RPC_SRV_READY, {}, piece);
        ASSERT_EQ((std::vector<uint32_t>{64, 0}), device.reply());
    }

    HostAccessUtils host_{};
    testutil::TempDir dir_;
    LocalClientFS fs_{dir_.path().c_str()};
    std::unique_ptr<LocalSyncIF> store_;
    ServedStore served_;
    LinkServer server_{&host_, &served_};
    int port_ = 0;
    std::thread thread_;
};

TEST_F(LinkTransferTest, ListFramesAtTheBoundsOfAFrame)
{
    struct Case {
        const char *name;
        size_t chunks, handles; // what the store holds
        uint32_t call;
        const char *head; // the first frame's header, result word and count
        std::vector<uint32_t> frames;
    };
    const Case cases[] = {
        {"empty chunk list", 0, 0, 14, "02e5ff02 00000014 00000036 00000001 00000000", {20}},
        {"6,119 chunks", 6119, 0, 14, "02e5ff02 000403e1 00000036 00000001 000017e7", {263137}},
        {"6,120 chunks", 6120, 0, 14, "02e5ff02 000403e1 00000036 00010001 000017e8", {263137, 55}},
        {"15,479 handles", 6120, 15479, 21, "02e5ff02 000403fb 0000003d 00000001 00003c77", {263163}},
        {"15,480 handles", 6120, 15480, 21, "02e5ff02 000403fb 0000003d 00010001 00003c78", {263163, 29}},
    };
    for (const Case &c : cases) {
        grow(c.chunks, c.handles);
        std::vector<uint8_t> want;
        if (c.call == 14) {
            std::list<ExtStoreDescID> list;
            ASSERT_TRUE(store_->getChunkInfo(0, &list)) << c.name;
            ASSERT_EQ(c.chunks, list.size()) << c.name;
            want = expectedList(54, c.frames.size() > 1 ? 0x10001 : 1, list, 6119);
        } else {
            std::list<ExtHandleDesc> list;
            ASSERT_TRUE(store_->getHandleInfo(0, &list)) << c.name;
            ASSERT_EQ(c.handles, list.size()) << c.name;
            want = expectedList(61, c.frames.size() > 1 ? 0x10001 : 1, list, 15479);
        }
        for (size_t piece : {size_t(0), size_t(1)}) {
            const std::string name = std::string(c.name) + (piece ? ", a byte at a time" : ", whole frames");
            Peer device("127.0.0.2", port_);
            openRestore(device, piece);
            device.sendCall(c.call, {0}, piece);
            std::vector<uint8_t> got = device.read(want.size());
            EXPECT_EQ(c.frames, frameLengths(got)) << name;
            EXPECT_EQ(c.head, hexWords(got.data(), std::min<size_t>(got.size(), 20))) << name;
            EXPECT_EQ("equal", firstDifference(got, want)) << name;
            // Nothing trails the list, and the connection goes on.
            device.sendCall(RPC_GETOLDESTREVID, {}, piece);
            EXPECT_EQ(43u, device.reply().at(0)) << name;
            device.close();
            server_.removeRecord();
        }
    }
}

TEST_F(LinkTransferTest, CallsSentTogetherAreAllAnsweredWithoutMoreInput)
{
    // A device may send its calls at once and then only read. The calls
    // behind list replies wait in the server until the lists went out; the
    // server must come back to them without the device sending anything.
    Peer device("127.0.0.2", port_);
    openRestore(device, 0);
    std::vector<uint8_t> calls;
    const uint32_t codes[] = {RPC_GETCHUNKINFO, RPC_GETHANDLEINFO, RPC_GETCHUNKINFO, RPC_GETHANDLEINFO,
                              RPC_GETCURREVID};
    for (uint32_t code : codes) {
        auto f = Peer::callFrame(code, code == RPC_GETCURREVID ? std::vector<uint32_t>{} : std::vector<uint32_t>{0});
        calls.insert(calls.end(), f.begin(), f.end());
    }
    device.send(calls);
    const uint32_t replies[] = {54, 61, 54, 61, 41};
    for (size_t i = 0; i < std::size(replies); i++) {
        auto reply = device.reply();
        ASSERT_FALSE(reply.empty()) << "reply " << i << " never came";
        EXPECT_EQ(replies[i], reply[0]) << "reply " << i;
    }
}

TEST_F(LinkTransferTest, ProgressClimbsFromATenthToNineTenths)
{
    grow(6, 3);
    std::list<ExtStoreDescID> chunks;
    std::list<ExtHandleDesc> handles;
    ASSERT_TRUE(store_->getChunkInfo(0, &chunks));
    ASSERT_TRUE(store_->getHandleInfo(0, &handles));
    ASSERT_EQ(6u, chunks.size());
    ASSERT_EQ(3u, handles.size());

    struct Case {
        const char *name;
        size_t piece;
        bool fileSystemSession;
        size_t reports;
    };
    const Case cases[] = {
        {"restore, whole frames", 0, false, 9},
        {"restore, a byte at a time", 1, false, 9},
        // The GUID and address were checked by the restores before.
        {"file-system session", 1, true, 0},
    };
    for (const Case &c : cases) {
        {
            std::lock_guard<std::mutex> lock(gMutex);
            gProgress.clear();
        }
        Peer device("127.0.0.2", port_);
        if (c.fileSystemSession) {
            device.sendSession(RPC_START_FS_SESSION, "alice", c.piece);
            ASSERT_EQ((std::vector<uint32_t>{101, 0}), device.reply()) << c.name;
        } else {
            openRestore(device, c.piece);
        }
        // Three handles and six chunks to fetch: a step of 1/(3 + 6 + 1).
        device.sendCall(RPC_NOTIFYSERVERTOTAL, {3, 6}, c.piece);
        ASSERT_EQ((std::vector<uint32_t>{69, 0}), device.reply()) << c.name;
        device.sendCall(RPC_GETCHUNKINFO, {0}, c.piece);
        ASSERT_EQ(54u, device.reply().at(0)) << c.name;
        for (const ExtStoreDescID &chunk : chunks) {
            Bytes body;
            body.u32(0x02E5FF02).u32(44).u32(RPC_AREADCHUNKREQ).raw(chunk.id.id, 32);
            device.send(body.b, c.piece);
            auto reply = device.reply();
            ASSERT_GE(reply.size(), 2u) << c.name;
            EXPECT_EQ((std::vector<uint32_t>{50, 1}), std::vector<uint32_t>(reply.begin(), reply.begin() + 2))
                << c.name;
        }
        for (const ExtHandleDesc &h : handles) {
            Bytes body;
            body.u32(0x02E5FF02).u32(32).u32(RPC_AREADHANDLEREQ).u64(h.handleID).u32(h.revID).u64(0);
            device.send(body.b, c.piece);
            auto reply = device.reply();
            ASSERT_GE(reply.size(), 2u) << c.name;
            EXPECT_EQ((std::vector<uint32_t>{58, 1}), std::vector<uint32_t>(reply.begin(), reply.begin() + 2))
                << c.name;
        }
        device.sendCall(RPC_SYNC_TRANSFER_COMPLETE, {0}, c.piece);
        ASSERT_EQ((std::vector<uint32_t>{93, 0}), device.reply()) << c.name;

        std::vector<float> got = progressReports();
        ASSERT_EQ(c.reports, got.size()) << c.name;
        for (size_t i = 0; i < got.size(); i++)
            EXPECT_NEAR(0.1 * double(i + 1), got[i], 1e-6) << c.name << ": report " << i;
        device.close();
        // The record goes with its last connection: the next case starts afresh.
        RecordInfo info;
        for (int i = 0; i < 500 && server_.recordInfo(info); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(server_.recordInfo(info)) << c.name;
        EXPECT_EQ(c.reports, progressReports().size()) << c.name << ": the end of a transfer is not reported";
    }
}

} // namespace
