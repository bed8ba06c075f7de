// Random operations on three chunk trees checked against plain strings after
// every step: writes at random offsets (growing past 4 MiB into hybrid nodes),
// reads, truncations (to 0 too), resets, unloads and flushes. After every
// flush the store's reference count of each chunk equals the number of times
// the trees list it; the trees write from one shared source at equal offsets,
// so many of their chunks are shared.
#include "TreeFixture.h"

#include <random>

using namespace treetest;

namespace {

struct Subject {
    ChunkTree tree;
    std::string model;
};

class ChunkTreeModelTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(ChunkTreeModelTest, RandomOperationsMatchAString)
{
    const uint32_t seed = GetParam();
    std::mt19937_64 rng(seed);
    auto below = [&](uint64_t n) { return n == 0 ? 0 : uint64_t(rng() % n); };

    const size_t kCap = 10 * kMiB;
    // Half random, half text: the source of every write.
    std::vector<uint8_t> source = testutil::randomBytes(kCap + 2 * kMiB, seed);
    std::vector<uint8_t> text = testutil::textBytes(kCap / 2, seed + 1);
    std::copy(text.begin(), text.end(), source.begin() + kCap / 4);

    // Without zlib: packing speed is not what this test is about.
    EncryptionDomain domain = dataDomain();
    domain.flags = 0x02;
    Repo repo;
    NodeCache cache(&repo.store());
    Subject subjects[3];
    std::vector<ChunkTree *> trees;
    for (Subject &s : subjects) {
        ASSERT_TRUE(s.tree.init(&cache, nullptr, nullptr, 0, &domain));
        trees.push_back(&s.tree);
    }

    int flushes = 0, hybridSeen = 0, truncatesToZero = 0;
    std::vector<uint8_t> buf;
    const int kSteps = 4000;
    for (int step = 0; step < kSteps; step++) {
        Subject &s = subjects[below(3)];
        const uint64_t size = s.model.size();
        const int op = int(below(100));
        SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op) + " size " + std::to_string(size));
        if (op < 45) {
            // Write: append often, else anywhere up to the end.
            uint64_t off = below(3) == 0 ? size : below(size + 1);
            uint64_t len;
            switch (below(4)) {
            case 0: len = 1 + below(64); break;
            case 1:
            case 2: len = 1 + below(65536); break;
            default: len = 65536 + below(1536 * 1024); break;
            }
            if (off + len > kCap)
                len = off < kCap ? kCap - off : 0;
            if (len == 0)
                continue;
            // Mostly the source bytes at the same offset (shared with the other
            // trees), sometimes shifted.
            uint64_t from = below(4) == 0 ? below(source.size() - len) : off;
            const uint8_t *src = source.data() + from;
            ASSERT_EQ(s.tree.write(off, src, len), int64_t(len));
            if (off + len > s.model.size())
                s.model.resize(off + len);
            s.model.replace(off, len, reinterpret_cast<const char *>(src), len);
        } else if (op < 65) {
            uint64_t off = below(size + 1);
            int len = int(1 + below(below(2) ? 4096 : 400000));
            buf.assign(size_t(len), 0);
            int got = -1;
            if (size == 0)
                continue; // a chunk node without leaves refuses even offset 0
            ASSERT_TRUE(s.tree.read(off, buf.data(), len, &got));
            int want = int(std::min<uint64_t>(uint64_t(len), size - off));
            ASSERT_EQ(got, want);
            ASSERT_EQ(memcmp(buf.data(), s.model.data() + off, size_t(want)), 0);
        } else if (op < 72) {
            uint64_t to = below(6) == 0 ? 0 : size - below(size / 2 + 1);
            ASSERT_TRUE(s.tree.truncate(to));
            s.model.resize(to);
            truncatesToZero += to == 0;
        } else if (op < 73) {
            ASSERT_TRUE(s.tree.reset());
            s.model.clear();
        } else if (op < 80) {
            s.tree.unload(s.tree.getRoot());
        } else if (op < 92) {
            for (Subject &t : subjects) {
                ASSERT_TRUE(t.tree.flush());
                ASSERT_FALSE(t.tree.isDirty());
            }
            ASSERT_TRUE(refsMatch(repo, trees));
            ASSERT_EQ(repo.store().pendingResults, 0);
            flushes++;
        } else {
            // Copy another tree's content over this one: whole shared subtrees.
            Subject &from = subjects[below(3)];
            if (&from == &s)
                continue;
            std::string content = readAll(from.tree);
            ASSERT_EQ(content, from.model);
            ASSERT_TRUE(s.tree.truncate(0));
            ASSERT_TRUE(writeAll(s.tree, 0, reinterpret_cast<const uint8_t *>(content.data()), content.size()));
            s.model = content;
        }
        ASSERT_EQ(s.tree.getSize(), s.model.size());
        if (s.tree.getRoot()->nodeType >= AbstractNode::kHybridNode)
            hybridSeen++;
    }
    for (Subject &s : subjects) {
        ASSERT_TRUE(s.tree.flush());
        ASSERT_EQ(readAll(s.tree), s.model);
    }
    ASSERT_TRUE(refsMatch(repo, trees));
    EXPECT_GT(flushes, 100);
    EXPECT_GT(hybridSeen, 100) << "trees grew past 4 MiB";
    EXPECT_GT(truncatesToZero, 10);

    // The stored trees are complete: reopened in a cache of their own, they read the same.
    NodeCache other(&repo.store());
    for (Subject &s : subjects) {
        uint8_t h[32], k[32];
        s.tree.getHash(h);
        s.tree.getKey(k);
        ChunkTree again;
        ASSERT_TRUE(again.init(&other, h, k, s.tree.getSize(), &domain));
        EXPECT_EQ(readAll(again), s.model);
    }
    // Releasing every tree releases every chunk.
    for (Subject &s : subjects)
        ASSERT_TRUE(s.tree.reset());
    EXPECT_TRUE(repo.liveChunks().empty());
}

INSTANTIATE_TEST_SUITE_P(Seeds, ChunkTreeModelTest, ::testing::Values(1u, 2u));

} // namespace
