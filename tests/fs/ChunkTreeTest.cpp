// Chunk trees over a real store: shape, growth, truncation, content-defined
// leaves, loading failures, and the chunk references of one-leaf chunk nodes.
#include "TreeFixture.h"

#include "ChunkingFixture.h"
#include "LogCapture.h"
#include "SequentialChunker.h"
#include "UnpackedData.h"

using namespace treetest;

namespace {

// Exercises a chunk tree through writes, truncation, flushing, unloading and reopening, over a
// store whose chunks and reference counts can be inspected. Content goes into leaves under chunk
// nodes, with a hybrid root above them once it passes 4 MiB; a flush stores them, and hash, key
// and size then suffice to open the content again. The tests compare leaf sizes, content read
// back, and the store's counts with what the trees list. Members are built in declaration order,
// so the cache finds its store ready and the tree is destroyed before both.
class ChunkTreeTest : public ::testing::Test {
protected:
    // No hash, no key and size 0 give an empty tree. If the assertion fails, gtest skips the test
    // body, so no test runs on a tree that was not set up.
    void SetUp() override { ASSERT_TRUE(tree.init(&cache, nullptr, nullptr, 0, &domain)); }

    // A tree written sequentially with `data` (in `piece`-byte writes).
    void fill(ChunkTree &t, const std::vector<uint8_t> &data, size_t piece = kMiB)
    {
        // Appends at the current end, so a tree truncated to 0 can be filled again; on a tree with
        // content this adds and does not replace.
        ASSERT_TRUE(writeAll(t, t.getSize(), data.data(), data.size(), piece));
    }
    StoreDescID leafHash(ChunkTree &t, size_t i)
    {
        auto l = leaves(t);
        return i < l.size() ? l[i]->node->hash : StoreDescID();
    }
    std::string content(ChunkTree &t) { return readAll(t); }

    EncryptionDomain domain = dataDomain();
    Repo repo;
    NodeCache cache{&repo.store()};
    ChunkTree tree;
};

std::string str(const std::vector<uint8_t> &v, size_t from = 0, size_t n = std::string::npos)
{
    // Clamps n to what is left, so the default npos means up to the end. from must not exceed
    // v.size(), or the unsigned subtraction wraps.
    n = std::min(n, v.size() - from);
    return std::string(v.begin() + from, v.begin() + from + n);
}

TEST_F(ChunkTreeTest, FreshTreeIsOneEmptyLeaf)
{
    uint8_t buf[16];
    int got = -1;
    ASSERT_TRUE(tree.read(0, buf, 16, &got));
    EXPECT_EQ(got, 0);
    ChunkNode *root = asChunk(tree.getRoot());
    ASSERT_NE(root, nullptr);
    // A fresh root has one leaf of size 0, unlike a root truncated to 0, which has none.
    ASSERT_EQ(root->numChildren, 1);
    EXPECT_EQ(root->firstChild->nodeType, AbstractNode::kRawNode);
    EXPECT_EQ(root->firstChild->node->regionSize, 0u);
    EXPECT_EQ(tree.getSize(), 0u);
    EXPECT_FALSE(tree.isDirty());
    uint8_t h[32];
    ASSERT_TRUE(tree.getHash(h));
    EXPECT_EQ(std::vector<uint8_t>(h, h + 32), std::vector<uint8_t>(32, 0));
    ASSERT_TRUE(tree.flush());
    EXPECT_TRUE(repo.chunkIds().empty()) << "an empty tree stores nothing";
}

TEST_F(ChunkTreeTest, WriteBeyondTheEndFailsAndChangesNothing)
{
    uint8_t b = 1;
    EXPECT_EQ(tree.write(1, &b, 1), -1);
    EXPECT_EQ(tree.getSize(), 0u);
    std::vector<uint8_t> data = testutil::textBytes(5000, 1);
    fill(tree, data);
    EXPECT_EQ(tree.write(5001, &b, 1), -1);
    EXPECT_EQ(tree.write(6 * kMiB, &b, 1), -1);
    EXPECT_EQ(tree.getSize(), 5000u);
    EXPECT_EQ(content(tree), str(data));
    EXPECT_EQ(tree.write(5000, &b, 1), 1) << "appending at the end is fine";
}

TEST_F(ChunkTreeTest, FiveMiBGrowsTheRootIntoAHybridOverTwoChunkNodes)
{
    std::vector<uint8_t> data = testutil::randomBytes(5 * kMiB, 2);
    // One write call crosses the 4 MiB bound. A chunk node takes no more than that, so the last 1
    // MiB goes into a second one and the root becomes the hybrid above both.
    ASSERT_EQ(tree.write(0, data.data(), data.size()), int64_t(data.size()));
    HybridNode *root = asHybrid(tree.getRoot());
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->level, 0);
    ASSERT_EQ(root->children.size(), 2u);
    EXPECT_EQ(root->children[0]->nodeType, AbstractNode::kChunkNode);
    EXPECT_EQ(root->children[1]->nodeType, AbstractNode::kChunkNode);
    EXPECT_EQ(root->children[0]->node->regionSize, 4 * kMiB);
    EXPECT_EQ(root->children[1]->node->regionSize, 1 * kMiB);
    EXPECT_EQ(content(tree), str(data));
    ASSERT_TRUE(tree.flush());
    EXPECT_TRUE(refsMatch(repo, {&tree}));

    // Reopened from its root chunk, the tree reads the same.
    uint8_t h[32], k[32];
    tree.getHash(h);
    tree.getKey(k);
    ChunkTree again;
    ASSERT_TRUE(again.init(&cache, h, k, tree.getSize(), &domain));
    EXPECT_EQ(content(again), str(data));
}

TEST_F(ChunkTreeTest, TruncateShortensALeafAndReleasesTheLeavesAfterIt)
{
    std::vector<uint8_t> data = testutil::randomBytes(6 * kMiB, 3);
    fill(tree, data);
    ASSERT_TRUE(tree.flush());
    std::vector<GenericNode *> before = leaves(tree);
    std::vector<StoreDescID> ids;
    std::vector<uint64_t> starts;
    uint64_t at = 0;
    for (GenericNode *l : before) {
        // Ids and start offsets are copied out now because the truncate below drops nodes they
        // come from.
        ids.push_back(l->node->hash);
        starts.push_back(at);
        at += l->node->regionSize;
    }
    ASSERT_GT(before.size(), 10u);
    // Into the middle of leaf 5.
    const size_t keep = 5;
    // For a leaf that starts at 50000 and has 12000 bytes, the cut would be at 56000 and 6000
    // bytes of the leaf would remain.
    const uint64_t cut = starts[keep] + before[keep]->node->regionSize / 2;
    EXPECT_FALSE(tree.truncate(data.size() + 1)) << "truncate never grows";
    ASSERT_TRUE(tree.truncate(cut));
    EXPECT_EQ(tree.getSize(), cut);
    std::vector<GenericNode *> after = leaves(tree);
    ASSERT_EQ(after.size(), keep + 1);
    EXPECT_EQ(after[keep]->node->regionSize, cut - starts[keep]);
    // Leaves after the cut lose their reference in the truncate itself, before any flush. Random
    // data keeps the leaves distinct, so no other leaf holds the same chunk and the count can
    // reach 0.
    for (size_t i = keep + 1; i < ids.size(); i++)
        EXPECT_EQ(repo.refCount(ids[i]), 0u) << "dropped leaf " << i;
    EXPECT_EQ(content(tree), str(data, 0, cut));
    ASSERT_TRUE(tree.flush());
    EXPECT_EQ(repo.refCount(ids[keep]), 0u) << "the shortened leaf's old chunk";
    EXPECT_TRUE(refsMatch(repo, {&tree}));

    // Truncating to 0 leaves a root without children.
    ASSERT_TRUE(tree.truncate(0));
    EXPECT_EQ(tree.getSize(), 0u);
    EXPECT_EQ(tree.getRoot()->node->getNumChildren(), 0);
    ASSERT_TRUE(tree.flush());
    EXPECT_TRUE(refsMatch(repo, {&tree}));
    EXPECT_EQ(repo.liveChunks().size(), 1u) << "only the empty root list";
    // And grows again.
    fill(tree, data);
    EXPECT_EQ(content(tree), str(data));
    ASSERT_TRUE(tree.flush());
    EXPECT_TRUE(refsMatch(repo, {&tree}));
}

TEST_F(ChunkTreeTest, TruncatedChunkNodeRootHasNoLeaves)
{
    // More than the 262071 bytes a leaf can hold, so there are at least two leaves, yet too little
    // for a hybrid root. The truncate comes before any flush, so it drops leaves that were never
    // stored.
    std::vector<uint8_t> data = testutil::randomBytes(300000, 4);
    fill(tree, data);
    ASSERT_TRUE(tree.truncate(0));
    ChunkNode *root = asChunk(tree.getRoot());
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->numChildren, 0);
    EXPECT_EQ(tree.getSize(), 0u);
    ASSERT_TRUE(tree.flush());
    EXPECT_TRUE(refsMatch(repo, {&tree}));
    fill(tree, data);
    EXPECT_EQ(content(tree), str(data));
}

TEST_F(ChunkTreeTest, SingleLeafTreeListsAndReleasesItsChunkOnce)
{
    std::vector<uint8_t> data = testutil::textBytes(3000, 5);
    fill(tree, data);
    ASSERT_TRUE(tree.flush());
    std::list<StoreDescID> ids;
    ASSERT_TRUE(tree.listChunks(&ids));
    // The chunk node and its leaf share one id here, so listing or releasing both would count the
    // chunk twice.
    ASSERT_EQ(ids.size(), 1u);
    StoreDescID root;
    tree.getHash(root.id);
    EXPECT_EQ(ids.front(), root) << "the tree is stored as its leaf chunk";
    EXPECT_EQ(repo.refCount(root), 1u);
    EXPECT_EQ(repo.chunkIds().size(), 1u);
    ASSERT_TRUE(tree.reset());
    EXPECT_EQ(repo.refCount(root), 0u);
    EXPECT_EQ(tree.getSize(), 0u);
    ASSERT_TRUE(tree.flush());
    EXPECT_TRUE(refsMatch(repo, {&tree}));
}

TEST_F(ChunkTreeTest, ChunkTheStoreCannotReturnFailsTheReadUntilItCan)
{
    std::vector<uint8_t> data = testutil::randomBytes(600000, 6);
    fill(tree, data);
    ASSERT_TRUE(tree.flush());
    uint8_t h[32], k[32];
    tree.getHash(h);
    tree.getKey(k);
    // A cache of its own has none of this tree's nodes loaded, so the read below must go to the
    // store.
    NodeCache other(&repo.store());
    ChunkTree reopened;
    ASSERT_TRUE(reopened.init(&other, h, k, data.size(), &domain));

    repo.store().refuseReads = true;
    std::vector<uint8_t> buf(1000);
    int got = -1;
    {
        testutil::LogCapture log;
        EXPECT_FALSE(reopened.read(0, buf.data(), 1000, &got));
        EXPECT_TRUE(log.contains("ERROR: cannot load chunk corresponding to hash ")) << log.text();
        UnpackedData out;
        EXPECT_EQ(other.readNodeChunk(StoreDescID(), StoreDescID(), &out, domain), -1);
    }
    // The failed load leaves the placeholder in place, so the same read can succeed later without
    // reopening the tree.
    EXPECT_TRUE(reopened.getRoot()->isPlaceholder());
    repo.store().refuseReads = false;
    ASSERT_TRUE(reopened.read(0, buf.data(), 1000, &got));
    EXPECT_EQ(got, 1000);
    EXPECT_EQ(memcmp(buf.data(), data.data(), 1000), 0);
}

// Where the leaves end does not depend on how the content was written.
TEST_F(ChunkTreeTest, SequentialWritesCutWhereTheSequentialChunkerDoes)
{
    struct Case {
        bool text;
        size_t piece;
    } cases[] = {{false, 1000}, {false, 65536}, {false, 3 * kMiB}, {true, 4096}, {true, 5 * kMiB}};
    // Spans three chunk nodes, two full ones and one of 1 MiB + 12345 bytes, so leaves that end at
    // a 4 MiB bound are compared too. The pieces of 3 and 5 MiB cross such a bound within one
    // write.
    const size_t size = 9 * kMiB + 12345;
    std::vector<uint8_t> randomData = testutil::randomBytes(size, 7);
    std::vector<uint8_t> textData = testutil::textBytes(size, 8);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.piece) + (c.text ? " text" : " random"));
        const std::vector<uint8_t> &data = c.text ? textData : randomData;
        ChunkTree t;
        ASSERT_TRUE(t.init(&cache, nullptr, nullptr, 0, &domain));
        fill(t, data, c.piece);
        std::vector<uint64_t> ends;
        uint64_t at = 0;
        for (uint64_t s : leafSizes(t))
            ends.push_back(at += s);
        EXPECT_EQ(ends, SequentialChunker::leafEnds(data.data(), data.size()));
        for (uint64_t s : leafSizes(t))
            EXPECT_LE(s, uint64_t(RawNode::kMaxLeafSize));
    }
}

TEST_F(ChunkTreeTest, LeavesAreCutOnlyWhereTheContentSays)
{
    using chunking::bytesWithCuts;
    using chunking::noCutBytes;
    // The sizes are the expected leaf lengths and add up to the length of the data: cuts at 9000
    // and 20000 in 30000 bytes give 9000, 11000 and 10000. A short last piece stays a leaf because
    // no leaf follows that could take it.
    struct Case {
        const char *name;
        std::vector<uint8_t> data;
        std::vector<uint64_t> sizes;
    } cases[] = {
        {"10,000 bytes without a cut window", noCutBytes(10000, 1), {10000}},
        {"a cut inside the first 2049 bytes is skipped", bytesWithCuts(5000, {2000}), {5000}},
        {"a cut exactly at the end is not recorded", bytesWithCuts(5000, {5000}), {5000}},
        {"a short tail at the end is a leaf of its own", bytesWithCuts(6000, {5000}), {5000, 1000}},
        {"two cuts", bytesWithCuts(30000, {9000, 20000}), {9000, 11000, 10000}},
        {"a full leaf starts the next", noCutBytes(300000, 2), {262071, 37929}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChunkTree t;
        ASSERT_TRUE(t.init(&cache, nullptr, nullptr, 0, &domain));
        fill(t, c.data);
        EXPECT_EQ(leafSizes(t), c.sizes);
        EXPECT_EQ(content(t), str(c.data));
    }
}

TEST_F(ChunkTreeTest, CutAtTheOldEndIsRecordedOnceMoreBytesFollow)
{
    std::vector<uint8_t> data = chunking::bytesWithCuts(8000, {5000});
    ASSERT_EQ(tree.write(0, data.data(), 5000), 5000);
    EXPECT_EQ(leafSizes(tree), (std::vector<uint64_t>{5000}));
    // While 5000 was the end of the content, the matching window there gave no cut. With bytes
    // after it the leaf ends there, and the new bytes start a leaf of their own.
    ASSERT_EQ(tree.write(5000, data.data() + 5000, 3000), 3000);
    EXPECT_EQ(leafSizes(tree), (std::vector<uint64_t>{5000, 3000}));
}

TEST_F(ChunkTreeTest, ShortTailMovesToTheFrontOfTheNextLeaf)
{
    std::vector<uint8_t> data = chunking::bytesWithCuts(20000, {10000});
    fill(tree, data);
    ASSERT_EQ(leafSizes(tree), (std::vector<uint64_t>{10000, 10000}));
    ASSERT_TRUE(tree.flush());
    // Plant a cut 500 bytes before the end of leaf 0 by rewriting its end.
    std::vector<uint8_t> changed = data;
    chunking::plantCut(changed, 9500, 77);
    // Guards the setup: planting the cut must neither create other matches nor destroy the one at
    // 10000.
    ASSERT_EQ(chunking::matchPositions(changed), (std::vector<int>{9500, 10000}));
    ASSERT_EQ(tree.write(9000, changed.data() + 9000, 1000), 1000);
    // Only 500 bytes follow the cut at 9500, fewer than 2048, so they go in front of leaf 1: 500 +
    // 10000 = 10500. The match at 10000 is then 500 bytes into that leaf, too early for a cut.
    EXPECT_EQ(leafSizes(tree), (std::vector<uint64_t>{9500, 10500}));
    EXPECT_EQ(content(tree), str(changed));
    ASSERT_TRUE(tree.flush());
    EXPECT_TRUE(refsMatch(repo, {&tree}));
}

TEST_F(ChunkTreeTest, TailThatDoesNotFitSplitsTheNextLeafFirst)
{
    // Leaf 0 ends at a cut at 10000, leaf 1 is full (no cut in it), leaf 2 follows.
    std::vector<uint8_t> data = chunking::bytesWithCuts(10000 + 262071 + 5000, {10000});
    fill(tree, data);
    ASSERT_EQ(leafSizes(tree), (std::vector<uint64_t>{10000, 262071, 5000}));
    std::vector<uint8_t> changed = data;
    chunking::plantCut(changed, 9500, 78);
    ASSERT_EQ(chunking::matchPositions(changed), (std::vector<int>{9500, 10000}));
    ASSERT_EQ(tree.write(9000, changed.data() + 9000, 1000), 1000);
    // With the 500 byte tail, leaf 1 would have 262571 bytes, above the limit of 262071. So its
    // last 2048 bytes first become a leaf, which leaves 260023, and the tail in front makes
    // 260523. The last leaf keeps its 5000.
    EXPECT_EQ(leafSizes(tree), (std::vector<uint64_t>{9500, 500 + 262071 - 2048, 2048, 5000}));
    EXPECT_EQ(content(tree), str(changed));
    ASSERT_TRUE(tree.flush());
    EXPECT_TRUE(refsMatch(repo, {&tree}));
}

TEST_F(ChunkTreeTest, MiddleLeafIsOverwrittenNeverGrown)
{
    std::vector<uint8_t> data = chunking::bytesWithCuts(20000, {10000});
    fill(tree, data);
    std::vector<uint8_t> patch = chunking::noCutBytes(3000, 9);
    // Covers 9000 to 12000, so 1000 bytes land in leaf 0 and 2000 in leaf 1. This overwrites the
    // window that made the cut at 10000, yet the bound stays: the write does not join the leaves.
    ASSERT_EQ(tree.write(9000, patch.data(), patch.size()), 3000);
    EXPECT_EQ(leafSizes(tree), (std::vector<uint64_t>{10000, 10000}));
    std::vector<uint8_t> want = data;
    std::copy(patch.begin(), patch.end(), want.begin() + 9000);
    EXPECT_EQ(content(tree), str(want));
}

TEST_F(ChunkTreeTest, ChunkNodeWritesOnlyUpToFourMiB)
{
    std::vector<uint8_t> data = testutil::randomBytes(4 * kMiB - 10, 10);
    fill(tree, data);
    ChunkNode *root = asChunk(tree.getRoot());
    ASSERT_NE(root, nullptr);
    std::vector<uint8_t> more(100, 0xAB);
    // Called directly, the node returns a short count: it takes the 10 bytes that fit below 4 MiB
    // out of 100. The caller has to place the other 90.
    EXPECT_EQ(root->writeLeaf(root->regionSize, more.data(), 100), 10);
    EXPECT_EQ(root->regionSize, 4 * kMiB);
    // Through the tree the rest goes into a second chunk node.
    EXPECT_EQ(tree.write(4 * kMiB, more.data() + 10, 90), 90);
    EXPECT_EQ(tree.getSize(), 4 * kMiB + 90);
    ASSERT_NE(asHybrid(tree.getRoot()), nullptr);
}

// The faults of one-leaf adoption: a chunk node that carried its single
// leaf's ids must not drop the leaf's reference when it gets more leaves, and
// one that had a child list must drop it when it comes down to one leaf. A
// second tree holds the same leaf, so a wrong drop shows in its count.
TEST_F(ChunkTreeTest, AdoptedLeafKeepsItsReferencesWhenTheNodeGrows)
{
    std::vector<uint8_t> data = chunking::bytesWithCuts(20000, {10000});
    ChunkTree other;
    ASSERT_TRUE(other.init(&cache, nullptr, nullptr, 0, &domain));
    ASSERT_EQ(tree.write(0, data.data(), 10000), 10000);
    ASSERT_EQ(other.write(0, data.data(), 10000), 10000);
    ASSERT_TRUE(tree.flush());
    ASSERT_TRUE(other.flush());
    const StoreDescID x = leafHash(tree, 0);
    // An adopted chunk node goes by the ids of its only leaf and has no child list chunk of its
    // own.
    EXPECT_TRUE(asChunk(tree.getRoot())->adopted);
    EXPECT_EQ(repo.refCount(x), 2u);

    // The leaf stays as it is (its end was a cut); the node gets a list.
    ASSERT_EQ(tree.write(10000, data.data() + 10000, 10000), 10000);
    ASSERT_EQ(leafSizes(tree), (std::vector<uint64_t>{10000, 10000}));
    ASSERT_TRUE(tree.flush());
    EXPECT_EQ(leafHash(tree, 0), x);
    EXPECT_FALSE(asChunk(tree.getRoot())->adopted);
    // The tree now holds the leaf through the child list, so its one reference has moved and the
    // count must not change.
    EXPECT_EQ(repo.refCount(x), 2u);
    EXPECT_TRUE(refsMatch(repo, {&tree, &other}));

    // Back to one leaf: the child list is dropped, the leaf kept.
    StoreDescID list;
    // Kept before the truncate, as the next flush gives the root another hash.
    tree.getHash(list.id);
    ASSERT_TRUE(tree.truncate(10000));
    ASSERT_TRUE(tree.flush());
    EXPECT_EQ(repo.refCount(list), 0u);
    EXPECT_EQ(repo.refCount(x), 2u);
    EXPECT_TRUE(refsMatch(repo, {&tree, &other}));

    // Grown again and released before any flush: the leaf is released once.
    ASSERT_EQ(tree.write(10000, data.data() + 10000, 10000), 10000);
    ASSERT_TRUE(tree.reset());
    EXPECT_EQ(repo.refCount(x), 1u);
    EXPECT_TRUE(refsMatch(repo, {&tree, &other}));
    EXPECT_EQ(content(other), str(data, 0, 10000));
    ASSERT_TRUE(other.reset());
    EXPECT_EQ(repo.refCount(x), 0u);
}

// Unloading and reloading a one-leaf chunk node: the placeholder holds the
// leaf's reference, the reloaded node adopts it again.
TEST_F(ChunkTreeTest, OneLeafNodeUnloadsAsItsLeafChunk)
{
    std::vector<uint8_t> data = testutil::randomBytes(5 * kMiB + 3000, 11);
    fill(tree, data);
    ASSERT_TRUE(tree.flush());
    HybridNode *root = asHybrid(tree.getRoot());
    ASSERT_NE(root, nullptr);
    GenericNode *second = root->children[1];
    // The nodes are clean after the flush, so unloading one must not write anything.
    const int writes = repo.store().writeRequests;
    ASSERT_TRUE(tree.unload(second));
    EXPECT_TRUE(second->isPlaceholder());
    EXPECT_EQ(repo.store().writeRequests, writes);
    EXPECT_TRUE(refsMatch(repo, {&tree}));
    // Unloading the root leaves a single placeholder for the whole tree, so the read below has to
    // load the nodes again.
    ASSERT_TRUE(tree.unload(tree.getRoot()));
    EXPECT_TRUE(tree.getRoot()->isPlaceholder());
    EXPECT_EQ(content(tree), str(data));
    EXPECT_TRUE(refsMatch(repo, {&tree}));
}

TEST_F(ChunkTreeTest, WritePastTheLargestTreeFailsAtOnce)
{
    uint8_t b = 0;
    testutil::LogCapture log;
    // The offset is also past the end of this empty tree, so -1 alone would not show which check
    // refused it; the log line names the size limit.
    EXPECT_EQ(tree.write(ChunkTree::kMaxTreeSize, &b, 1), -1);
    EXPECT_TRUE(log.contains("ERROR: write beyond the largest tree size"));
    EXPECT_EQ(tree.getSize(), 0u);
}

} // namespace
