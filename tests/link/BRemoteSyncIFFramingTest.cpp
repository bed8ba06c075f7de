// The blocking device client against a scripted device on loopback that
// answers each call with bytes of the test's choosing: replies in pieces,
// replies that run short of what they announce, replies to another call and
// frames that cannot be read. Nothing read is taken beyond its frame.
#include "BRemoteSyncIF.h"
#include "BigEndian.h"
#include "LinkWire.h"
#include "SocketUtils.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <list>
#include <netinet/tcp.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace devlink;

namespace {

// Wire layout: three big-endian words (magic, length, code), then the body. The length counts the
// 12 header bytes too, so a 4-byte body announces 16.
std::vector<uint8_t> frame(uint32_t code, const std::vector<uint8_t> &body, uint32_t magic = kMagic)
{
    std::vector<uint8_t> f(12 + body.size());
    storeBE32(f.data(), magic);
    storeBE32(f.data() + 4, uint32_t(f.size()));
    storeBE32(f.data() + 8, code);
    std::copy(body.begin(), body.end(), f.begin() + 12);
    return f;
}

void word(std::vector<uint8_t> &b, uint32_t w)
{
    uint8_t x[4];
    storeBE32(x, w);
    b.insert(b.end(), x, x + 4);
}

// The 32 bytes count up from the seed and wrap at 256, so different seeds give ids that differ in
// every byte.
StoreDescID chunkId(uint8_t seed)
{
    StoreDescID id;
    for (int i = 0; i < 32; i++)
        id.id[i] = uint8_t(seed + i);
    return id;
}

// A list reply of chunk records seed 0..n-1 whose first frame announces `count`.
std::vector<uint8_t> chunkList(uint32_t count, uint32_t n)
{
    std::vector<uint8_t> body;
    word(body, 1);
    word(body, count);
    // Each record takes 43 bytes: a 32-byte id, two words and 3 more bytes. chunkList(5, 2)
    // therefore announces 215 bytes of records and carries 86, in a frame of 106 bytes whose own
    // length is right.
    for (uint32_t i = 0; i < n; i++) {
        StoreDescID id = chunkId(uint8_t(i));
        body.insert(body.end(), id.id, id.id + 32);
        word(body, 1);
        word(body, 2);
        body.insert(body.end(), {0, 1, uint8_t(i)});
    }
    return frame(54, body);
}

// `announced` is only the data length written into the body, while the frame length follows from
// `carried`. With 1000 and 10 the frame is 62 bytes long and correct as a frame, and only the
// inner length points past its end.
std::vector<uint8_t> chunkReply(const StoreDescID &id, uint32_t announced, uint32_t carried)
{
    std::vector<uint8_t> body;
    word(body, 1);
    body.insert(body.end(), id.id, id.id + 32);
    word(body, announced);
    body.insert(body.end(), carried, 0x5C);
    return frame(50, body);
}

// The device: answers the n-th call with replies[n], written in pieces.
class ScriptedDevice {
public:
    struct Reply {
        std::vector<uint8_t> bytes;
        size_t piece = 0; // 0: all at once
    };

    explicit ScriptedDevice(std::vector<Reply> replies) : replies_(std::move(replies))
    {
        // Listening starts here and not in the thread, so port() is valid and a client can connect
        // as soon as the constructor returns, even before serve() reaches accept().
        listener_ = listenTcp("127.0.0.1", 0, 4);
        port_ = localPort(listener_);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedDevice()
    {
        ::shutdown(listener_, SHUT_RDWR);
        // The shutdowns wake a thread blocked in accept() or recv(), without which join() could
        // wait forever. The descriptors are closed only after the join, so the thread never works
        // on a closed or reused number.
        if (peer_ >= 0)
            ::shutdown(peer_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
        if (peer_ >= 0)
            ::close(peer_);
    }
    int port() const { return port_; }
    std::vector<uint32_t> calls() const { return calls_; }

private:
    // recv() may return less than asked for, so this loops until n bytes are in. An end of stream
    // or an error gives false, which ends serve().
    bool readAll(uint8_t *p, size_t n)
    {
        while (n > 0) {
            ssize_t r = ::recv(peer_, p, n, 0);
            if (r <= 0)
                return false;
            p += r;
            n -= size_t(r);
        }
        return true;
    }

    // Serves a single connection and follows the script strictly: one whole call is read before
    // each reply goes out. When the script is over the thread ends but the peer stays open until
    // the destructor, so the client sees no disconnect of the device's making.
    void serve()
    {
        peer_ = ::accept(listener_, nullptr, nullptr);
        if (peer_ < 0)
            return;
        // Without this the kernel could hold back small writes and join them, and the client would
        // not meet the replies in pieces.
        int one = 1;
        ::setsockopt(peer_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        for (const Reply &r : replies_) {
            uint8_t header[8];
            if (!readAll(header, 8))
                return;
            // The length word counts the whole frame, so the 8 bytes already read come off. What
            // remains starts with the call's code.
            std::vector<uint8_t> rest(loadBE32(header + 4) - 8);
            if (!readAll(rest.data(), rest.size()))
                return;
            calls_.push_back(loadBE32(rest.data()));
            size_t piece = r.piece == 0 ? r.bytes.size() : r.piece;
            // The last piece may be shorter: a 4320-byte list in pieces of 7 takes 617 full ones
            // and a single byte. An empty reply sends nothing, because the loop is not entered.
            for (size_t at = 0; at < r.bytes.size(); at += piece) {
                ::send(peer_, r.bytes.data() + at, std::min(piece, r.bytes.size() - at), MSG_NOSIGNAL);
                if (r.piece != 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    }

    std::vector<Reply> replies_;
    int listener_ = -1, peer_ = -1, port_ = 0;
    std::thread thread_;
    std::vector<uint32_t> calls_;
};

TEST(BRemoteSyncIFFraming, RepliesAreReadWithinTheirFramesOnly)
{
    std::vector<uint8_t> root(kMaxRootRecord);
    for (size_t i = 0; i < root.size(); i++)
        root[i] = uint8_t(i * 7 + 1);
    std::vector<uint8_t> authBody;
    word(authBody, kMaxRootRecord);
    authBody.insert(authBody.end(), root.begin(), root.end());
    const StoreDescID a = chunkId(1), b = chunkId(2);
    // Two complete frames back to back, the answers to getCurRevID (7) and getClosedRevID (6). The
    // client must keep the second for its next call instead of dropping it with the first.
    std::vector<uint8_t> twoReplies = frame(41, {0, 0, 0, 7});
    auto closed = frame(42, {0, 0, 0, 6});
    twoReplies.insert(twoReplies.end(), closed.begin(), closed.end());
    std::vector<uint8_t> badLength = frame(41, {0, 0, 0, 7});
    // Only the announced length changes, to one above the limit; the bytes sent remain an ordinary
    // 16-byte frame.
    storeBE32(badLength.data() + 4, kMaxFrame + 1);

    HostAccessUtils host{};
    host.deviceType = HostAccessUtils::kComputer;
    std::vector<uint8_t> buffer(kMaxRootRecord);
    uint32_t length = 0;
    struct Case {
        const char *name;
        ScriptedDevice::Reply reply; // to the case's one call (none: the reply came before)
        std::function<bool(BRemoteSyncIF &)> call;
        bool expected;
        int error; // the host's error afterwards
        bool stillConnected;
    };
    std::list<ExtStoreDescID> list;
    // The order matters: all cases share one connection, `buffer`, `length` and `list`, and each
    // relies on the earlier ones having left the stream at a frame boundary. The case that ends
    // the connection has to be last.
    const Case cases[] = {
        {"the largest root record in 1000-byte pieces", {frame(AUTH_RSP, authBody), 1000},
         [&](BRemoteSyncIF &c) {
             length = kMaxRootRecord;
             return c.getAuthInfo(buffer.data(), &length) && length == kMaxRootRecord &&
                    std::equal(root.begin(), root.end(), buffer.begin());
         },
         true, 0, true},
        {"a whole list of 100 records", {chunkList(100, 100), 7},
         [&](BRemoteSyncIF &c) { return c.getChunkInfo(0, &list) && list.size() == 100; }, true, 0, true},
        // The buffer still holds the earlier list's records behind this
        // short frame: none of them may become records of this list.
        {"a list frame shorter than its count", {chunkList(5, 2), 0},
         [&](BRemoteSyncIF &c) { return c.getChunkInfo(0, &list); }, false, 0, true},
        {"a reply naming another chunk", {chunkReply(b, 10, 10), 0},
         [&](BRemoteSyncIF &c) { return c.readChunk(a, buffer.data(), 100, &length, false); }, false, 0, true},
        {"chunk data beyond the frame", {chunkReply(a, 1000, 10), 0},
         [&](BRemoteSyncIF &c) { return c.readChunk(a, buffer.data(), 2000, &length, false); }, false, 0, true},
        {"the chunk itself", {chunkReply(a, 10, 10), 3},
         [&](BRemoteSyncIF &c) { return c.readChunk(a, buffer.data(), 100, &length, false) && length == 10; },
         true, 0, true},
        {"two replies in one piece", {twoReplies, 0}, [&](BRemoteSyncIF &c) { return c.getCurRevID() == 7; }, true,
         0, true},
        {"the second of them", {{}, 0}, [&](BRemoteSyncIF &c) { return c.getClosedRevID() == 6; }, true, 0, true},
        {"a bare RPC_ERR", {frame(0, {}), 0}, [&](BRemoteSyncIF &c) { return c.getCurRevID() != 0; }, false, 0,
         true},
        {"a length above the largest frame", {badLength, 0}, [&](BRemoteSyncIF &c) { return c.getCurRevID() != 0; },
         false, 2, false},
    };
    std::vector<ScriptedDevice::Reply> script;
    for (const Case &c : cases)
        script.push_back(c.reply);
    // One reply per case, including the empty one, keeps the device's position in step with the
    // calls.
    ScriptedDevice device(script);
    ConnectionSettings settings{"6a1f0c2e-9b4d-4e7a-8c3f-2d5e7a9b1c04", "x", "127.0.0.1", device.port()};
    BRemoteSyncIF client(settings.computerID, &host);
    client.setReceiveTimeouts(100, 10);
    // Connecting without waiting sends no ready question, so the first scripted reply goes to the
    // first case's call.
    ASSERT_EQ(client.connectToServer(&settings, false), 0);
    for (const Case &c : cases) {
        EXPECT_EQ(c.call(client), c.expected) << c.name;
        // The error is not reset between cases. It must still be 0 after the replies that were
        // merely unusable and turns to 2 only at the unreadable frame.
        EXPECT_EQ(std::atomic_ref<int>(host.error).load(), c.error) << c.name;
        EXPECT_EQ(client.isConnected(), c.stillConnected) << c.name;
    }
    // The earlier case left 100 records here, so 2 also shows that the failed call had emptied the
    // list before filling it.
    EXPECT_EQ(list.size(), 2u) << "the records read before the short frame ended stay";
}

// An error frame (the device refusing our frame) ends the connection.
TEST(BRemoteSyncIFFraming, AnErrorFrameEndsTheConnection)
{
    // Built like any other frame with code 0; the magic alone sets it apart from the bare RPC_ERR
    // of the test above, which leaves the connection up.
    std::vector<uint8_t> errorFrame = frame(0, {0, 0, 0, 2}, kErrorMagic);
    ScriptedDevice device({{errorFrame, 0}});
    HostAccessUtils host{};
    ConnectionSettings settings{"6a1f0c2e-9b4d-4e7a-8c3f-2d5e7a9b1c04", "x", "127.0.0.1", device.port()};
    BRemoteSyncIF client(settings.computerID, &host);
    ASSERT_EQ(client.connectToServer(&settings, false), 0);
    uint8_t salt[16];
    EXPECT_FALSE(client.getSalt(salt));
    EXPECT_EQ(std::atomic_ref<int>(host.error).load(), 2);
    EXPECT_FALSE(client.isConnected());
    // With the connection gone a call returns its failure value, 0 for a revision, although the
    // script holds no further reply.
    EXPECT_EQ(client.getCurRevID(), 0u);
}

} // namespace
