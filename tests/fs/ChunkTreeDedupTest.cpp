// Deduplication through content-defined leaves and convergent chunks: equal
// content stores nothing new, and a small change stores only the leaves
// around it (plus, for an insertion, the leaves at the 4 MiB windows of the
// hybrid node, whose bounds do not move with the content).
#include "TreeFixture.h"

#include <algorithm>

using namespace treetest;

namespace {

std::set<StoreDescID> leafIds(ChunkTree &t)
{
    std::set<StoreDescID> out;
    for (GenericNode *l : leaves(t))
        out.insert(l->node->hash);
    return out;
}

size_t countNew(const std::set<StoreDescID> &ids, const std::set<StoreDescID> &known)
{
    return size_t(std::count_if(ids.begin(), ids.end(), [&](const StoreDescID &id) { return !known.count(id); }));
}

class ChunkTreeDedupTest : public ::testing::Test {
protected:
    ChunkTreeDedupTest() { domain.flags = 0x02; } // random data: zlib would only cost time

    EncryptionDomain domain = dataDomain();
    Repo repo;
    NodeCache cache{&repo.store()};
    const std::vector<uint8_t> data = testutil::randomBytes(64 * kMiB, 64);
};

TEST_F(ChunkTreeDedupTest, SameContentTwiceAddsNoChunk)
{
    ChunkTree a, b;
    ASSERT_TRUE(a.init(&cache, nullptr, nullptr, 0, &domain));
    ASSERT_TRUE(b.init(&cache, nullptr, nullptr, 0, &domain));
    ASSERT_TRUE(writeAll(a, 0, data.data(), data.size()));
    ASSERT_TRUE(a.flush());
    const std::vector<StoreDescID> first = repo.chunkIds();
    EXPECT_GT(first.size(), 64u * 4 * 2) << "many leaves per 4 MiB";

    // A second tree with the same bytes (in other write sizes).
    ASSERT_TRUE(writeAll(b, 0, data.data(), data.size(), 3 * kMiB + 17));
    ASSERT_TRUE(b.flush());
    EXPECT_EQ(repo.chunkIds().size(), first.size());
    uint8_t ha[32], hb[32];
    a.getHash(ha);
    b.getHash(hb);
    EXPECT_EQ(memcmp(ha, hb, 32), 0) << "equal trees have equal roots";

    // The same bytes written again into the first tree.
    const int writes = repo.store().writeRequests;
    ASSERT_TRUE(writeAll(a, 0, data.data(), data.size(), 500000));
    ASSERT_TRUE(a.flush());
    EXPECT_EQ(repo.chunkIds().size(), first.size());
    EXPECT_EQ(repo.store().writeRequests, writes) << "unchanged content is not packed again";
    EXPECT_TRUE(refsMatch(repo, {&a, &b}));
    for (const StoreDescID &id : first)
        EXPECT_EQ(repo.refCount(id), 2u);
}

TEST_F(ChunkTreeDedupTest, SmallChangesStoreOnlyTheLeavesAroundThem)
{
    ChunkTree a;
    ASSERT_TRUE(a.init(&cache, nullptr, nullptr, 0, &domain));
    ASSERT_TRUE(writeAll(a, 0, data.data(), data.size()));
    ASSERT_TRUE(a.flush());
    const std::set<StoreDescID> known = leafIds(a);
    const size_t leafCount = leaves(a).size();

    // One byte changed in place near the start.
    std::vector<uint8_t> changed = data;
    changed[5000] ^= 0x01;
    ChunkTree c;
    ASSERT_TRUE(c.init(&cache, nullptr, nullptr, 0, &domain));
    ASSERT_TRUE(writeAll(c, 0, changed.data(), changed.size()));
    ASSERT_TRUE(c.flush());
    const size_t changedNew = countNew(leafIds(c), known);
    EXPECT_GE(changedNew, 1u);
    EXPECT_LE(changedNew, 3u);

    // One byte inserted near the start, written as a new file: the leaves
    // around the insertion and, in each 4 MiB window after it, the first and
    // the last leaf are new; everything else is shared.
    std::vector<uint8_t> inserted(data.begin(), data.begin() + 5000);
    inserted.push_back(0x5A);
    inserted.insert(inserted.end(), data.begin() + 5000, data.end());
    ChunkTree d;
    ASSERT_TRUE(d.init(&cache, nullptr, nullptr, 0, &domain));
    ASSERT_TRUE(writeAll(d, 0, inserted.data(), inserted.size()));
    ASSERT_TRUE(d.flush());
    std::vector<GenericNode *> windows = chunkNodes(d);
    ASSERT_EQ(windows.size(), 17u);
    size_t insertedNew = 0, aroundInsertion = 0;
    for (size_t w = 0; w < windows.size(); w++) {
        std::set<StoreDescID> ids;
        for (GenericNode *l = asChunk(windows[w])->firstChild; l; l = l->next)
            ids.insert(l->node->hash);
        size_t n = countNew(ids, known);
        insertedNew += n;
        if (w == 0)
            aroundInsertion = n;
        else
            EXPECT_LE(n, 3u) << "window " << w;
    }
    EXPECT_LE(aroundInsertion, 4u) << "around the insertion, plus the window's last leaf";
    EXPECT_LE(insertedNew, 4u + 3u * 16u);
    EXPECT_LT(insertedNew * 10, leafCount) << "far fewer new leaves than leaves";
    RecordProperty("leaves", int(leafCount));
    RecordProperty("newLeavesAfterOneByteChange", int(changedNew));
    RecordProperty("newLeavesAfterOneByteInsert", int(insertedNew));
    std::printf("leaves %zu, new after a changed byte %zu, after an inserted byte %zu (window 0: %zu)\n",
                leafCount, changedNew, insertedNew, aroundInsertion);
    EXPECT_TRUE(refsMatch(repo, {&a, &c, &d}));
}

} // namespace
