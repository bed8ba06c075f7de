// A connection's output: replies come out in the order queued whatever piece
// size the socket takes, a list is built one frame at a time behind what
// precedes it, and a peer that never reads stops being served after at most
// two largest frames of output.
#include "BigEndian.h"
#include "LinkWire.h"
#include "ListReply.h"
#include "ReplyQueue.h"

#include <gtest/gtest.h>
#include <list>
#include <vector>

using namespace devlink;

namespace {

std::vector<uint8_t> readyReply(uint32_t i)
{
    uint8_t f[16];
    const uint32_t word = i; // distinct per reply, to check the order
    buildWords(f, sizeof(f), 64, &word, 1);
    return std::vector<uint8_t>(f, f + 16);
}

// Takes everything pending in pieces of at most `piece` bytes.
std::vector<uint8_t> drain(ReplyQueue &q, size_t piece, size_t *maxHeld = nullptr)
{
    std::vector<uint8_t> out;
    size_t n;
    while (const uint8_t *p = q.pending(&n)) {
        if (maxHeld)
            *maxHeld = std::max(*maxHeld, q.held());
        size_t take = std::min(n, piece);
        out.insert(out.end(), p, p + take);
        q.consumed(take);
    }
    EXPECT_TRUE(q.empty());
    return out;
}

TEST(ReplyQueue, APeerThatDoesNotReadIsNoLongerServed)
{
    constexpr uint32_t kCalls = 200000;
    ReplyQueue q;
    uint32_t taken = 0;
    // The peer has sent every call and reads nothing: calls are taken in
    // only while the queue accepts them.
    while (taken < kCalls && q.acceptsCall()) {
        auto r = readyReply(taken++);
        q.queue(r.data(), 16);
    }
    EXPECT_EQ(taken, kMaxFrame / 16);
    EXPECT_LE(q.held(), kMaxFrame);

    // Now it reads, a byte at a time for the first burst, then in larger
    // pieces; calls are taken as room appears. Every reply arrives in order.
    std::vector<uint8_t> got = drain(q, 1);
    size_t maxHeld = 0;
    while (taken < kCalls) {
        while (taken < kCalls && q.acceptsCall()) {
            auto r = readyReply(taken++);
            q.queue(r.data(), 16);
            maxHeld = std::max(maxHeld, q.held());
        }
        size_t n;
        const uint8_t *p = q.pending(&n);
        size_t take = std::min<size_t>(n, 7777);
        got.insert(got.end(), p, p + take);
        q.consumed(take);
    }
    auto rest = drain(q, 4096);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_LE(maxHeld, size_t(kMaxFrame) + 16);
    ASSERT_EQ(got.size(), size_t(kCalls) * 16);
    for (uint32_t i = 0; i < kCalls; i++) {
        ASSERT_EQ(loadBE32(got.data() + 16 * i + 8), 64u) << i;
        ASSERT_EQ(loadBE32(got.data() + 16 * i + 12), i) << i;
    }
}

TEST(ReplyQueue, ListsAreBuiltFrameByFrameInTheirPlace)
{
    auto handles = [] {
        std::list<ExtHandleDesc> l;
        for (uint32_t i = 0; i < 2 * 15479 + 3; i++)
            l.emplace_back(i, 1, i, false);
        return l;
    };
    // The expected stream: frame A, the list's frames, frame B.
    std::vector<uint8_t> a = readyReply(1), b = readyReply(2), want(a);
    {
        ListReply reference(true, handles());
        std::vector<uint8_t> f(kMaxFrame);
        while (uint32_t n = reference.nextFrame(f.data(), kMaxFrame))
            want.insert(want.end(), f.begin(), f.begin() + n);
    }
    want.insert(want.end(), b.begin(), b.end());

    for (size_t piece : {size_t(1), size_t(1000), size_t(kMaxFrame)}) {
        ReplyQueue q;
        q.queue(a.data(), 16);
        q.queueList(std::make_unique<ListReply>(true, handles()));
        EXPECT_FALSE(q.acceptsCall()) << "no call is taken while a list waits";
        q.queue(b.data(), 16);
        size_t maxHeld = 0;
        std::vector<uint8_t> got = drain(q, piece, &maxHeld);
        EXPECT_TRUE(got == want) << "piece " << piece;
        EXPECT_LE(maxHeld, size_t(kMaxFrame)) << "piece " << piece;
        EXPECT_TRUE(q.acceptsCall());
    }
}

} // namespace
