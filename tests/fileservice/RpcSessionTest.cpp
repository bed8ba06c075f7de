// Record marking on a real connection: fragments in one segment, several
// calls in one segment, an empty last fragment, records far larger than one
// fragment, pipelined calls whose replies exceed the output ring, a half-closed
// peer, and headers that announce absurd records.
#include "LocalClientFS.h"
#include "NfsTestKit.h"
#include "TestUtil.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/socket.h>

using namespace nfstest;

namespace {

// Fixture that runs a real server over a temporary directory and gives each test one connected
// client. The tests build raw byte streams with fragment() or RpcClient::record(), send them in
// one go, then match replies to calls by xid. dir_ must stay declared before root_, whose
// initializer uses it.
class RecordMarking : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(root_);
        testutil::writeFile(root_ + "/data", std::string(20 << 20, 'r'));
        fs_ = std::make_unique<LocalClientFS>(root_.c_str());
        server_ = std::make_unique<ServerThread>(fs_.get());
        client_ = std::make_unique<RpcClient>(server_->port);
        ASSERT_TRUE(client_->connected());
    }
    // The client closes first, then the server's destructor stops and joins its thread; fs_, which
    // the server holds by raw pointer, goes only later with the fixture.
    void TearDown() override
    {
        client_.reset();
        server_.reset();
    }
    // Puts the record-marking word before the bytes: the low 31 bits are the length, the top bit
    // marks the last fragment. Ten bytes that are not last get 0x0000000A, an empty last fragment
    // is just 0x80000000.
    static std::vector<uint8_t> fragment(const uint8_t *data, size_t n, bool last)
    {
        Xdr x;
        x.u32(uint32_t(n) | (last ? 0x80000000u : 0));
        x.b.insert(x.b.end(), data, data + n);
        return x.b;
    }
    static uint32_t xidOf(const std::vector<uint8_t> &reply) { return loadBE32(reply.data()); }

    testutil::TempDir dir_;
    std::string root_ = dir_.file("srv");
    std::unique_ptr<LocalClientFS> fs_;
    std::unique_ptr<ServerThread> server_;
    std::unique_ptr<RpcClient> client_;
};

} // namespace

TEST_F(RecordMarking, FragmentsAndRecordsArrivingTogetherAreAllTaken)
{
    struct Case {
        const char *name;
        std::vector<size_t> cuts; // fragment sizes of the call (the rest is the last fragment)
        bool emptyLast;           // the call ends with an empty last fragment
        int calls;                // copies of the call in one segment
    };
    // A call without arguments is 40 bytes, so cuts {10, 7} give fragments of 10, 7 and 23, and
    // {4, 4, 4} with an empty end gives 4, 4, 4, 28 and 0. Cuts must not add up to more than 40,
    // or the size of the rest underflows.
    const Case cases[] = {
        {"one fragment", {}, false, 1},
        {"three fragments at once", {10, 7}, false, 1},
        {"empty last fragment", {}, true, 1},
        {"two calls in one segment", {}, false, 2},
        {"five fragmented calls in one segment", {4, 4, 4}, true, 5},
        {"one-byte fragments", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, false, 1},
    };
    // Runs on across the cases, so a late reply to one case cannot pass for a reply to the next.
    uint32_t xid = 1000;
    for (const Case &c : cases) {
        std::vector<uint8_t> segment;
        std::vector<uint32_t> xids;
        for (int k = 0; k < c.calls; k++) {
            xids.push_back(++xid);
            auto body = RpcClient::callBody(xid, kNfs, 3, 0, Xdr());
            size_t at = 0;
            for (size_t cut : c.cuts) {
                auto f = fragment(body.data() + at, cut, false);
                segment.insert(segment.end(), f.begin(), f.end());
                at += cut;
            }
            auto f = fragment(body.data() + at, body.size() - at, !c.emptyLast);
            segment.insert(segment.end(), f.begin(), f.end());
            if (c.emptyLast) {
                auto e = fragment(nullptr, 0, true);
                segment.insert(segment.end(), e.begin(), e.end());
            }
        }
        ASSERT_TRUE(client_->sendRaw(segment)) << c.name;
        for (uint32_t want : xids) {
            auto reply = client_->receive(3000);
            ASSERT_TRUE(reply) << c.name << ": no reply to xid " << want;
            EXPECT_EQ(xidOf(*reply), want) << c.name;
            // A NULL reply has no results, just six words: xid, message type, reply status,
            // verifier flavor and length, accept status.
            EXPECT_EQ(reply->size(), 24u) << c.name;
        }
    }
}

TEST_F(RecordMarking, AOneMebibyteWriteInOneFragmentAndInManyIsTaken)
{
    uint32_t root = mountRoot(*client_);
    // CREATE; the seven zero words are the unchecked mode and six attributes left unset.
    Reader r = client_->call(kNfs, 3, 8, Xdr().fh3(root).str("big").u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0));
    // The NFS status follows the 24-byte accepted-reply header.
    r.pos = 24;
    ASSERT_EQ(r.u32(), 0u);
    r.u32();
    uint32_t file = r.fh3();
    std::vector<uint8_t> data = testutil::randomBytes(1 << 20, 3);
    // 0 stands for a single fragment. The body is 1048672 bytes, 96 of them before the data, so
    // 100000 gives eleven fragments, the last of 48672, and 65536 gives seventeen, the last of 96.
    for (size_t fragmentSize : {size_t(0), size_t(100000), size_t(65536)}) {
        auto body = RpcClient::callBody(77 + uint32_t(fragmentSize), kNfs, 3, 7,
                                        Xdr().fh3(file).u64(0).u32(1 << 20).u32(2).opaque(data.data(), data.size()));
        std::vector<uint8_t> segment;
        if (fragmentSize == 0) {
            segment = RpcClient::record(body);
        } else {
            for (size_t at = 0; at < body.size(); at += fragmentSize) {
                size_t n = std::min(fragmentSize, body.size() - at);
                auto f = fragment(body.data() + at, n, at + n == body.size());
                segment.insert(segment.end(), f.begin(), f.end());
            }
        }
        ASSERT_TRUE(client_->sendRaw(segment));
        auto reply = client_->receive();
        ASSERT_TRUE(reply) << "fragments of " << fragmentSize;
        Reader w{*reply};
        w.pos = 24;
        EXPECT_EQ(w.u32(), 0u) << "fragments of " << fragmentSize;
        // Skips just the flag of the attributes before the write; were they present, the reads
        // after it would be misplaced.
        w.u32();
        w.postOp();
        EXPECT_EQ(w.u32(), uint32_t(1 << 20)) << "fragments of " << fragmentSize;
    }
    // Every pass writes the same bytes at offset 0, so one comparison after the last pass covers
    // the final contents.
    std::string stored = testutil::readFile(root_ + "/big");
    EXPECT_TRUE(stored == std::string(data.begin(), data.end()));
}

TEST_F(RecordMarking, PipelinedReadsAreAllAnsweredInOrder)
{
    uint32_t root = mountRoot(*client_);
    uint32_t file = lookup3(*client_, root, "data");
    std::vector<uint8_t> segment;
    for (uint32_t i = 0; i < 48; i++) {
        auto call = RpcClient::record(
            RpcClient::callBody(5000 + i, kNfs, 3, 6, Xdr().fh3(file).u64(uint64_t(i) << 14).u32(1 << 20)));
        segment.insert(segment.end(), call.begin(), call.end());
    }
    // Sent whole before a single reply is read: the replies (768 KiB) do not
    // fit the output ring at once, and none may be lost.
    ASSERT_TRUE(client_->sendRaw(segment));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (uint32_t i = 0; i < 48; i++) {
        auto reply = client_->receive();
        ASSERT_TRUE(reply) << "reply " << i;
        EXPECT_EQ(xidOf(*reply), 5000 + i);
        Reader r{*reply};
        r.pos = 24;
        EXPECT_EQ(r.u32(), 0u);
        r.postOp();
        uint32_t count = r.u32();
        // Header, status, attributes, count, end flag and data length take 128 bytes, which leaves
        // at most 16256 of data in a 16384-byte reply.
        EXPECT_GT(count, 16000u);
        EXPECT_LE(reply->size(), 16384u);
    }
}

TEST_F(RecordMarking, APeerThatClosesItsSideStillGetsItsReplies)
{
    std::vector<uint8_t> segment;
    for (uint32_t i = 0; i < 3; i++) {
        auto call = RpcClient::record(RpcClient::callBody(900 + i, kNfs, 3, 0, Xdr()));
        segment.insert(segment.end(), call.begin(), call.end());
    }
    ASSERT_TRUE(client_->sendRaw(segment));
    // Ends the sending direction only; the socket can still receive the three replies, after which
    // the server is expected to close.
    shutdown(client_->fd(), SHUT_WR);
    for (uint32_t i = 0; i < 3; i++) {
        auto reply = client_->receive();
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(xidOf(*reply), 900 + i);
    }
    EXPECT_TRUE(client_->closedByPeer());
}

TEST_F(RecordMarking, AnAbsurdRecordClosesTheConnectionWithoutAllocating)
{
    struct Case {
        const char *name;
        std::vector<uint32_t> headers;
    };
    const Case cases[] = {
        {"2 GiB in one header", {0xFFFFFFFFu}},
        {"2 GiB not last", {0x7FFFFFFFu}},
        {"many fragments adding up past the limit", {0x00080000u, 0x00080000u, 0x00080000u}},
    };
    for (const Case &c : cases) {
        // Each case ends with its connection closed, so it gets its own and client_ stays usable
        // for the last check.
        RpcClient client(server_->port);
        ASSERT_TRUE(client.connected()) << c.name;
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i < c.headers.size(); i++) {
            Xdr x;
            x.u32(c.headers[i]);
            bytes.insert(bytes.end(), x.b.begin(), x.b.end());
            // Payload follows each header but the last, so the server has to act on an announced
            // length alone.
            if (i + 1 < c.headers.size())
                bytes.resize(bytes.size() + (c.headers[i] & 0x7FFFFFFF), 0);
        }
        // The result is ignored because the server may close while bytes are still being sent.
        client.sendRaw(bytes);
        EXPECT_TRUE(client.closedByPeer()) << c.name;
    }
    // The server is still there for everyone else.
    Reader r = client_->call(kNfs, 3, 0);
    EXPECT_EQ(r.b.size(), 24u);
}
