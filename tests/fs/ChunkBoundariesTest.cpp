// Search for cut points in a leaf after a write.
#include "ChunkBoundaries.h"
#include "ChunkingFixture.h"

#include <gtest/gtest.h>

namespace {

using chunking::bytesWithCuts;

// Checks the search that finds where a leaf may be cut after a write, using made-up leaves with
// matching windows at chosen positions. A table drives the first test; the others cover a list
// already in use, refused arguments and an oversized length. The search hands back cuts through
// the list and, as its return value, whether the piece after the last cut is too short to stay.
TEST(ChunkBoundariesTest, Cases)
{
    struct Case {
        const char *name;
        int leafSize;
        std::vector<int> windows; // positions whose window matches the cut value
        // Start of the written bytes within the leaf; with len it limits the search. For 10000 and
        // 1000, windows start from 9951 to 10999 and, being 48 bytes wide, can give cuts from 9999
        // to 11047.
        int relOffset;
        int len;
        std::vector<int> cuts;
        // Expected return value: true when fewer than 2048 bytes follow the last cut and the
        // search reaches the leaf's end. In 10000 bytes a cut at 7953 leaves 2047 (true), one at
        // 7952 leaves 2048 (false).
        bool tail;
    };
    // In the spacing row 4000 and 5000 are dropped as too close to the cut at 3000, while 5049 is
    // exactly 2049 bytes after it.
    const Case cases[] = {
        {"leaf shorter than 2049 bytes is never cut", 2048, {100, 2000, 2048}, 0, 2048, {}, false},
        {"leaf of 2049 bytes, match at its end", 2049, {2049}, 0, 2049, {}, false},
        {"10000 bytes without a matching window", 10000, {}, 0, 10000, {}, false},
        {"first possible cut is at 2049", 10000, {2000, 2049}, 0, 10000, {2049}, false},
        {"cut exactly at the end is not recorded", 5000, {5000}, 0, 5000, {}, false},
        {"cuts are 2049 or more apart", 20000, {3000, 4000, 5000, 5049, 9000}, 0, 20000, {3000, 5049, 9000}, false},
        {"short tail after the last cut", 10000, {4000, 9000}, 0, 10000, {4000, 9000}, true},
        {"tail of exactly 2048 bytes stays", 10000, {7952}, 0, 10000, {7952}, false},
        {"tail of 2047 bytes is merged", 10000, {7953}, 0, 10000, {7953}, true},
        {"window ending just before the search", 100000, {9998}, 10000, 1000, {}, false},
        {"first window the search sees", 100000, {9999}, 10000, 1000, {9999}, false},
        {"last window touching the written bytes", 100000, {11047}, 10000, 1000, {11047}, false},
        {"window past the written bytes", 100000, {11048}, 10000, 1000, {}, false},
        {"short tail but the search stops before the end", 12000, {10000}, 9000, 1000, {10000}, false},
        {"write in the middle that reaches the end", 9000, {3000, 8000}, 5000, 4000, {8000}, true},
        {"write at the start, search never below 2001", 50000, {2100, 2200}, 0, 10, {}, false},
        {"search start is max(relOffset - 49, 2001)", 50000, {2060, 30000}, 2010, 100, {2060}, false},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> leaf = bytesWithCuts(size_t(c.leafSize), c.windows);
        std::list<int> cuts;
        bool tail = ChunkBoundaries::findChunkBoundaries(leaf.data(), c.leafSize, c.relOffset, c.len, &cuts);
        EXPECT_EQ(std::vector<int>(cuts.begin(), cuts.end()), c.cuts) << c.name;
        EXPECT_EQ(tail, c.tail) << c.name;
    }
}

TEST(ChunkBoundariesTest, CutsAreAppendedToTheList)
{
    std::vector<uint8_t> leaf = bytesWithCuts(20000, {5000, 12000});
    // The 7 plays an entry from an earlier call and must survive in front of the new cuts.
    std::list<int> cuts = {7};
    EXPECT_FALSE(ChunkBoundaries::findChunkBoundaries(leaf.data(), 20000, 0, 20000, &cuts));
    EXPECT_EQ(std::vector<int>(cuts.begin(), cuts.end()), (std::vector<int>{7, 5000, 12000}));
}

TEST(ChunkBoundariesTest, BadArgumentsFindNothing)
{
    std::vector<uint8_t> leaf = bytesWithCuts(10000, {5000});
    std::list<int> cuts;
    EXPECT_FALSE(ChunkBoundaries::findChunkBoundaries(nullptr, 10000, 0, 10000, &cuts));
    EXPECT_FALSE(ChunkBoundaries::findChunkBoundaries(leaf.data(), 0, 0, 10000, &cuts));
    EXPECT_FALSE(ChunkBoundaries::findChunkBoundaries(leaf.data(), 10000, -1, 10, &cuts));
    EXPECT_FALSE(ChunkBoundaries::findChunkBoundaries(leaf.data(), 10000, 0, -1, &cuts));
    EXPECT_FALSE(ChunkBoundaries::findChunkBoundaries(leaf.data(), 10000, 0, 10000, nullptr));
    EXPECT_TRUE(cuts.empty());
    // A write offset past the leaf searches nothing.
    EXPECT_FALSE(ChunkBoundaries::findChunkBoundaries(leaf.data(), 10000, 20000, 10, &cuts));
    EXPECT_TRUE(cuts.empty());
}

// Large write offsets and lengths do not overflow the window arithmetic.
TEST(ChunkBoundariesTest, HugeLengthIsClippedToTheLeaf)
{
    std::vector<uint8_t> leaf = bytesWithCuts(10000, {4000});
    std::list<int> cuts;
    // This length is the largest int, so adding the window width to it would overflow; the range
    // has to end at the leaf's 10000 bytes instead.
    EXPECT_FALSE(ChunkBoundaries::findChunkBoundaries(leaf.data(), 10000, 0, 0x7FFFFFFF, &cuts));
    EXPECT_EQ(std::vector<int>(cuts.begin(), cuts.end()), std::vector<int>{4000});
}

} // namespace
