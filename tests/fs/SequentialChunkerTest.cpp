// Leaf ends of a sequential write: cut placement, minimum and maximum leaf
// sizes, chunk-node boundaries, and stability of cuts under an insertion.
#include "ChunkBoundaries.h"
#include "ChunkingFixture.h"
#include "SequentialChunker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>

namespace {

using chunking::bytesWithCuts;
using chunking::matchPositions;

// Seventeen leaves of the maximum size cover one node and sixteen do not, so a node without cuts
// ends in a seventeenth, shorter or just full leaf.
constexpr uint64_t kNode = ChunkBoundaries::kMaxChunkNodeSize;
constexpr uint64_t kLeafMax = ChunkBoundaries::kMaxLeafSize;

// The same ends stated directly: per chunk node, each leaf ends at the first
// matching window at least 2049 bytes after its start, or when it is full,
// or at the end of the node.
std::vector<uint64_t> expectedEnds(const std::vector<uint8_t> &data)
{
    std::vector<int> m = matchPositions(data);
    std::vector<uint64_t> ends;
    // Leaf starts are reset at each node start, so a match too near it is skipped even if the leaf
    // before was long: with matches at kNode + 2048 and kNode + 4000, only the second cuts.
    for (uint64_t nodeStart = 0; nodeStart < data.size(); nodeStart += kNode) {
        uint64_t nodeEnd = std::min<uint64_t>(nodeStart + kNode, data.size());
        uint64_t s = nodeStart;
        while (s < nodeEnd) {
            uint64_t limit = std::min(s + kLeafMax, nodeEnd);
            // The binary search needs the match positions in ascending order. After a cut at 3000
            // it looks from 5049 on, so a match at 5000 is passed over and one at 5049 is taken.
            auto it = std::lower_bound(m.begin(), m.end(), int(s + ChunkBoundaries::kMinCutLeaf));
            // A match at or beyond the limit gives way to the limit, which may leave a leaf under
            // the minimum: from 9000 in 10000 bytes the search starts at 11049, so the leaf ends
            // at 10000.
            uint64_t end = (it != m.end() && uint64_t(*it) < limit) ? uint64_t(*it) : limit;
            ends.push_back(end);
            s = end;
        }
    }
    return ends;
}

// Writes `data` in calls of the sizes `next` gives.
template <typename NextSize>
std::vector<uint64_t> endsWrittenInPieces(const std::vector<uint8_t> &data, NextSize next)
{
    SequentialChunker chunker;
    std::vector<uint64_t> ends;
    for (uint64_t done = 0; done < data.size();) {
        // The size is clamped to what is left, so `next` may overshoot. It must not return 0, or
        // the loop makes no progress.
        uint64_t n = std::min<uint64_t>(next(), data.size() - done);
        chunker.write(data.data() + done, n);
        done += n;
        // Ends are drained after each write and simply appended, so the result is right only if
        // takeEnds hands out each end once and in ascending order.
        for (uint64_t e : chunker.takeEnds())
            ends.push_back(e);
    }
    // The last end can't be known while more data may follow, so it is collected after finish.
    chunker.finish();
    for (uint64_t e : chunker.takeEnds())
        ends.push_back(e);
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value.
    EXPECT_EQ(chunker.size(), data.size());
    return ends;
}

// Ends of the 16 full leaves at the start of a chunk node without cuts,
// followed by `rest`.
std::vector<uint64_t> fullLeavesThen(std::vector<uint64_t> rest)
{
    std::vector<uint64_t> out;
    for (uint64_t i = 1; i <= 16; i++)
        out.push_back(i * kLeafMax);
    // The offsets in `rest` are absolute, not relative to the last full leaf.
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// The one-call result over the whole buffer, against which the tests compare both the direct
// statement and the piecewise writes.
std::vector<uint64_t> ends(const std::vector<uint8_t> &data)
{
    return SequentialChunker::leafEnds(data.data(), data.size());
}

TEST(SequentialChunkerTest, EdgeCases)
{
    struct Case {
        const char *name;
        size_t size;
        std::vector<int> windows;
        std::vector<uint64_t> ends;
    };
    const Case cases[] = {
        {"empty content has no leaf ends", 0, {}, {}},
        {"leaf shorter than 2049 bytes is never cut", 2048, {100, 2000, 2048}, {2048}},
        {"10000 bytes without a matching window give one leaf", 10000, {}, {10000}},
        {"match exactly at the end", 5000, {5000}, {5000}},
        {"short tail at the end of the node is a leaf of its own", 10000, {4000, 9000}, {4000, 9000, 10000}},
        {"matches closer than 2049 bytes to the previous cut", 20000, {3000, 5000, 5049, 9000},
         {3000, 5049, 9000, 20000}},
        {"full leaf starts a new leaf", size_t(kLeafMax) + 100, {}, {kLeafMax, kLeafMax + 100}},
        {"match at the full size of a leaf", size_t(kLeafMax) + 5000, {int(kLeafMax)}, {kLeafMax, kLeafMax + 5000}},
        {"chunk node ends at 4 MiB", size_t(kNode) + 10, {}, fullLeavesThen({kNode, kNode + 10})},
        {"cuts restart at a chunk node", size_t(kNode) + 5000, {int(kNode) + 2048, int(kNode) + 4000},
         fullLeavesThen({kNode, kNode + 4000, kNode + 5000})},
    };
    for (const Case &c : cases) {
        // The hand-written ends check expectedEnds as well as the chunker, since the random test
        // below uses expectedEnds as its reference.
        std::vector<uint8_t> data = bytesWithCuts(c.size, c.windows);
        EXPECT_EQ(ends(data), c.ends) << c.name;
        EXPECT_EQ(expectedEnds(data), c.ends) << c.name;
        EXPECT_EQ(endsWrittenInPieces(data, [] { return 4096; }), c.ends) << c.name << " (4 KiB writes)";
        // One-byte writes are kept to the small cases; the node-sized ones would need over four
        // million write and takeEnds calls each.
        if (c.size <= 20000)
            EXPECT_EQ(endsWrittenInPieces(data, [] { return 1; }), c.ends) << c.name << " (1-byte writes)";
    }
}

TEST(SequentialChunkerTest, ZeroContentIsCutOnlyByTheSizeLimits)
{
    // 9 MiB gives two whole nodes and a tail of 1 MiB, so both kinds of node end occur.
    std::vector<uint8_t> data(9 << 20, 0);
    std::vector<uint64_t> want;
    for (uint64_t node = 0; node < data.size(); node += kNode) {
        uint64_t nodeEnd = std::min<uint64_t>(node + kNode, data.size());
        // The strict comparison keeps a full leaf that ends with the node from being listed twice,
        // as the node end is added after the loop.
        for (uint64_t e = node + kLeafMax; e < nodeEnd; e += kLeafMax)
            want.push_back(e);
        want.push_back(nodeEnd);
    }
    EXPECT_EQ(ends(data), want);
}

TEST(SequentialChunkerTest, RandomContentMatchesTheDirectStatement)
{
    const std::vector<uint8_t> inputs[] = {testutil::randomBytes(9 << 20, 21), testutil::textBytes(5 << 20, 22)};
    for (const std::vector<uint8_t> &data : inputs) {
        std::vector<uint64_t> got = ends(data);
        EXPECT_EQ(got, expectedEnds(data));
        // A fatal check, since back() on an empty vector is undefined.
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), data.size());

        // Leaf sizes: at least 2049 bytes unless the leaf ends a chunk node
        // or the content, at most the leaf maximum; every other end follows
        // a matching window.
        std::set<int> m;
        for (int p : matchPositions(data))
            m.insert(p);
        uint64_t start = 0;
        for (uint64_t e : got) {
            // The subtraction is unsigned: a repeated end gives 0 and fails the last check, and an
            // end that goes backwards wraps to a huge size and fails the maximum.
            uint64_t size = e - start;
            bool nodeEnd = e % kNode == 0 || e == data.size();
            EXPECT_LE(size, kLeafMax) << e;
            if (!nodeEnd) {
                EXPECT_GE(size, uint64_t(ChunkBoundaries::kMinCutLeaf)) << e;
                EXPECT_TRUE(size == kLeafMax || m.count(int(e))) << e;
            }
            EXPECT_GT(size, 0u);
            start = e;
        }
    }
}

TEST(SequentialChunkerTest, WriteSizesDoNotChangeTheEnds)
{
    std::vector<uint8_t> data = testutil::randomBytes(9 << 20, 31);
    std::vector<uint64_t> want = ends(data);
    // The fixed seed makes failures repeatable. The lambdas share this generator by reference, so
    // the order of the cases affects the sizes drawn.
    std::mt19937 rng(32);
    const struct {
        const char *name;
        // Sizes start at 1, as the writing loop requires. The largest exceed a leaf or, with 5
        // MiB, a whole node, so one call must be able to yield several ends.
        std::function<uint64_t()> next;
    } splits[] = {
        {"random sizes", [&] { return uint64_t(1 + rng() % 600000); }},
        {"small random sizes", [&] { return uint64_t(1 + rng() % 3000); }},
        {"32 KiB", [] { return uint64_t(32768); }},
        {"whole leaves plus one", [] { return kLeafMax + 1; }},
        {"5 MiB", [] { return uint64_t(5 << 20); }},
    };
    for (const auto &s : splits)
        EXPECT_EQ(endsWrittenInPieces(data, s.next), want) << s.name;
}

TEST(SequentialChunkerTest, InsertedByteMovesOnlyNearbyCuts)
{
    // Within one chunk node every cut after the insertion moves by exactly one.
    {
        // Shorter than a node even after the insertion, so the only fixed boundary is the end of
        // the content, which moves too.
        std::vector<uint8_t> data = testutil::randomBytes(3500000, 41);
        std::vector<uint64_t> before = ends(data);
        // The first leaf has at least 2049 bytes, so no cut lies before offset 100 and none is
        // exempt from moving.
        data.insert(data.begin() + 100, 0x77);
        std::vector<uint64_t> after = ends(data);
        // The size limits alone would give at most 15 leaves here, so more than 20 shows that
        // content decides the cuts.
        ASSERT_GT(before.size(), 20u);
        ASSERT_EQ(after.size(), before.size());
        for (size_t i = 0; i < before.size(); i++)
            EXPECT_EQ(after[i], before[i] + 1) << i;
    }
    // Across chunk nodes the node ends stay where they are; apart from the
    // first leaf of each later node, every cut moves by exactly one.
    {
        std::vector<uint8_t> data = testutil::randomBytes(10 << 20, 42);
        std::vector<uint64_t> before = ends(data);
        data.insert(data.begin() + 1000, 0x77);
        std::vector<uint64_t> after = ends(data);
        std::set<uint64_t> afterSet(after.begin(), after.end());
        EXPECT_TRUE(afterSet.count(kNode));
        EXPECT_TRUE(afterSet.count(2 * kNode));
        EXPECT_EQ(after.back(), data.size());
        uint64_t prev = 0;
        size_t moved = 0;
        for (uint64_t e : before) {
            // These ends come from before the insertion, while data.size() already includes the
            // new byte, hence the minus one.
            bool nodeEnd = e % kNode == 0 || e == data.size() - 1;
            // `prev` is where this leaf starts. A later node starts at the same offset but its
            // content has moved by one byte, so the minimum size is measured from other content
            // and its first cut may differ.
            bool firstLeafOfLaterNode = prev % kNode == 0 && prev != 0;
            if (!nodeEnd && !firstLeafOfLaterNode) {
                EXPECT_TRUE(afterSet.count(e + 1)) << e;
                moved++;
            }
            prev = e;
        }
        // Guards against a pass in which the two exemptions skipped nearly every cut.
        EXPECT_GT(moved, 100u);
    }
}

TEST(SequentialChunkerTest, NothingIsWrittenAfterFinish)
{
    std::vector<uint8_t> data = testutil::randomBytes(5000, 51);
    SequentialChunker chunker;
    chunker.write(data.data(), data.size());
    chunker.finish();
    chunker.write(data.data(), data.size());
    chunker.finish();
    // The content of this seed has no cut before its end. Had the second write counted, the size
    // would be 10000 and a further end would appear.
    EXPECT_EQ(chunker.takeEnds(), std::vector<uint64_t>{5000});
    EXPECT_EQ(chunker.size(), 5000u);
}

} // namespace
