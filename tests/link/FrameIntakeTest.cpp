// Frame intake of one connection: streams cut into pieces of every size (one
// byte included) give back exactly the frames sent; bad headers and lengths
// are answered once and close the intake (ready() telling beforehand whether
// a frame or an answer waits); memory stays within one largest
// frame; the idle rule for peers without a record.
#include "BigEndian.h"
#include "FrameIntake.h"
#include "LinkWire.h"
#include "TestUtil.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace devlink;

namespace {

std::vector<uint8_t> frame(uint32_t code, uint32_t bodyLength, uint32_t magic = kMagic, uint32_t length = 0)
{
    std::vector<uint8_t> f(12 + bodyLength);
    storeBE32(f.data(), magic);
    storeBE32(f.data() + 4, length ? length : uint32_t(f.size()));
    storeBE32(f.data() + 8, code);
    for (uint32_t i = 0; i < bodyLength; i++)
        f[12 + i] = uint8_t(code * 7 + i);
    return f;
}

// A code-only frame whose length field says `length`.
std::vector<uint8_t> withLength(uint32_t length)
{
    auto f = frame(1, 0);
    storeBE32(f.data() + 4, length);
    return f;
}

struct Outcome {
    std::vector<std::vector<uint8_t>> frames;
    std::string answer; // hex of the answer, "" when none
    bool closed = false;
};

// Feeds the stream in pieces of `split` bytes, taking only what room()
// allows, and collects what comes out.
Outcome run(const std::vector<uint8_t> &stream, size_t split)
{
    FrameIntake in(0);
    Outcome out;
    size_t at = 0;
    int stalls = 0;
    // ready() must foretell, at every point of every split, whether next()
    // hands something out.
    auto next = [&] {
        const bool ready = in.ready();
        FrameIntake::Step step = in.next(0);
        EXPECT_EQ(ready, step == FrameIntake::Step::Frame || step == FrameIntake::Step::Answer)
            << "at byte " << at << ", split " << split;
        return step;
    };
    while (true) {
        FrameIntake::Step step;
        while ((step = next()) == FrameIntake::Step::Frame)
            out.frames.emplace_back(in.frame(), in.frame() + in.frameLength());
        if (step == FrameIntake::Step::Answer) {
            out.answer = testutil::toHex(in.answer(), in.answerLength());
            continue;
        }
        if (step == FrameIntake::Step::Closed) {
            out.closed = true;
            EXPECT_EQ(in.room(), 0u);
            EXPECT_EQ(in.push(stream.data(), 1), 0u) << "a closed intake takes nothing";
            return out;
        }
        if (at == stream.size())
            return out;
        uint32_t n = uint32_t(std::min(split, stream.size() - at));
        n = std::min(n, in.room());
        if (n == 0 && ++stalls > 2) {
            ADD_FAILURE() << "no room while no frame is whole";
            return out;
        }
        at += in.push(stream.data() + at, n);
    }
}

TEST(FrameIntake, AnySplitGivesBackTheFramesSent)
{
    std::vector<std::vector<uint8_t>> sent = {
        frame(25, 0),
        frame(80, 70),
        frame(7, 32),
        frame(8, kMaxFrame - 12), // a largest frame
        frame(1, 0, 0x02E5AB02),  // bits 15-8 do not matter
        frame(10, 32),
        frame(8, kMaxFrame - 13),
        frame(2, 5),
    };
    std::vector<uint8_t> stream;
    for (auto &f : sent)
        stream.insert(stream.end(), f.begin(), f.end());
    for (size_t split : {size_t(1), size_t(3), size_t(8), size_t(13), size_t(4096), size_t(kMaxFrame), stream.size()}) {
        Outcome o = run(stream, split);
        EXPECT_EQ(o.answer, "") << "split " << split;
        EXPECT_FALSE(o.closed) << "split " << split;
        ASSERT_EQ(o.frames.size(), sent.size()) << "split " << split;
        for (size_t i = 0; i < sent.size(); i++)
            EXPECT_TRUE(o.frames[i] == sent[i]) << "split " << split << " frame " << i;
    }
}

TEST(FrameIntake, BadHeadersAreAnsweredOnceThenClosed)
{
    const std::string err = "02e5ff02" "00000010" "00000000" "00000000";
    struct Case {
        const char *name;
        std::vector<uint8_t> bad;
        std::string answer;
    };
    const Case cases[] = {
        {"foreign family", frame(1, 4, 0x12345678), "02e50000" "00000010" "00000000" "00000000"},
        {"version byte 0", frame(1, 4, 0x02E5FF00), "02e50000" "00000010" "00000000" "00000002"},
        {"version byte 1", frame(1, 4, 0x02E5FF01), "02e50000" "00000010" "00000000" "00000003"},
        {"version byte 3", frame(1, 4, 0x02E5FF03), "02e50000" "00000010" "00000000" "00000002"},
        {"an error frame", frame(0, 4, kErrorMagic), "02e50000" "00000010" "00000000" "00000002"},
        {"length 11", withLength(11), err},
        {"length 8", withLength(8), err},
        {"length 0", withLength(0), err},
        {"length 7", withLength(7), err},
        {"length above the largest frame", frame(1, 0, kMagic, kMaxFrame + 1), err},
        {"length 4 GiB", frame(1, 0, kMagic, 0xFFFFFFFF), err},
    };
    for (const Case &c : cases) {
        for (size_t split : {size_t(1), size_t(5), size_t(100000)}) {
            // A good frame, the bad one, then a good one that must not come out.
            std::vector<uint8_t> stream = frame(25, 0);
            stream.insert(stream.end(), c.bad.begin(), c.bad.end());
            auto after = frame(25, 0);
            stream.insert(stream.end(), after.begin(), after.end());
            Outcome o = run(stream, split);
            EXPECT_EQ(o.frames.size(), 1u) << c.name << " split " << split;
            EXPECT_EQ(o.answer, c.answer) << c.name << " split " << split;
            EXPECT_TRUE(o.closed) << c.name << " split " << split;
        }
    }
}

TEST(FrameIntake, AnOversizeFrameIsRefusedFromItsHeader)
{
    // Only the 8 header bytes are needed: no waiting for bytes that never fit.
    FrameIntake in(0);
    auto f = frame(8, 0, kMagic, kMaxFrame + 100);
    ASSERT_EQ(in.push(f.data(), 8), 8u);
    EXPECT_EQ(int(in.next(0)), int(FrameIntake::Step::Answer));
    EXPECT_EQ(int(in.next(0)), int(FrameIntake::Step::Closed));
}

TEST(FrameIntake, RoomNeverExceedsOneLargestFrame)
{
    FrameIntake in(0);
    std::vector<uint8_t> junk(kMaxFrame + 500, 0);
    auto big = frame(8, kMaxFrame - 12);
    std::copy(big.begin(), big.end(), junk.begin());
    EXPECT_EQ(in.room(), kMaxFrame);
    EXPECT_EQ(in.push(junk.data(), uint32_t(junk.size())), kMaxFrame);
    EXPECT_EQ(in.room(), 0u);
    EXPECT_EQ(in.push(junk.data(), 10), 0u);
    ASSERT_EQ(int(in.next(0)), int(FrameIntake::Step::Frame));
    EXPECT_EQ(in.frameLength(), kMaxFrame);
    EXPECT_EQ(in.code(), 8u);
    EXPECT_EQ(in.bodyLength(), kMaxFrame - 12);
    EXPECT_EQ(int(in.next(0)), int(FrameIntake::Step::NeedMore));
    EXPECT_EQ(in.room(), kMaxFrame);
}

TEST(FrameIntake, IdleRuleForPeersWithoutARecord)
{
    struct Case {
        const char *name;
        int64_t frameAt;   // -1: no whole frame
        int64_t trickleTo; // a byte each second up to this time
        int64_t checkAt;
        bool hasRecord;
        bool expired;
    };
    const Case cases[] = {
        {"silent 60 s", -1, 0, 60, false, false},
        {"silent 61 s", -1, 0, 61, false, true},
        {"a byte a second, never a frame", -1, 61, 61, false, true},
        {"a frame at 30 s", 30, 0, 89, false, false},
        {"a frame at 30 s, then 61 s", 30, 0, 91, false, true},
        {"with a record", -1, 0, 500, true, false},
    };
    for (const Case &c : cases) {
        FrameIntake in(0);
        auto f = frame(25, 0);
        if (c.frameAt >= 0) {
            in.push(f.data(), uint32_t(f.size()));
            EXPECT_EQ(int(in.next(c.frameAt)), int(FrameIntake::Step::Frame)) << c.name;
        }
        auto big = frame(8, 1000);
        for (int64_t t = 1; t <= c.trickleTo; t++) {
            in.push(big.data() + (t - 1), 1);
            EXPECT_EQ(int(in.next(t)), int(FrameIntake::Step::NeedMore)) << c.name;
        }
        EXPECT_EQ(in.idleExpired(c.checkAt, c.hasRecord), c.expired) << c.name;
    }
}

} // namespace
