// The node cache over a real store: its two limits, unloading in load order,
// pinning, writing dirty nodes before they leave (also when the cache goes),
// and chunk writes that the store refuses.
#include "TreeFixture.h"

#include "LogCapture.h"

#include <algorithm>

using namespace treetest;

namespace {

// Leaves in memory, found without loading anything.
size_t loadedLeaves(GenericNode *g)
{
    if (g->isPlaceholder())
        return 0;
    if (g->nodeType == AbstractNode::kRawNode)
        return 1;
    size_t n = 0;
    std::list<GenericNode *> kids;
    g->node->getLoadedChildren(&kids);
    for (GenericNode *k : kids)
        n += loadedLeaves(k);
    return n;
}

// Leaf positions (placeholders included) found without loading anything.
void allLeaves(GenericNode *g, std::vector<GenericNode *> *out)
{
    if (g->isPlaceholder())
        return;
    if (ChunkNode *c = asChunk(g)) {
        for (GenericNode *l = c->firstChild; l; l = l->next)
            out->push_back(l);
        return;
    }
    std::list<GenericNode *> kids;
    g->node->getChildren(&kids);
    for (GenericNode *k : kids)
        allLeaves(k, out);
}

class NodeCacheTest : public ::testing::Test {
protected:
    NodeCacheTest() { domain.flags = 0x02; } // AES-256 without zlib: the tests move a lot of data

    void expectWithinLimits()
    {
        EXPECT_LE(cache.loadedBytes(), NodeCache::kMaxLoadedBytes);
        EXPECT_LE(cache.nodeCount(), NodeCache::kMaxNodes);
    }
    std::string str(const std::vector<uint8_t> &v) { return std::string(v.begin(), v.end()); }

    EncryptionDomain domain = dataDomain();
    Repo repo;
    NodeCache cache{&repo.store()};
};

TEST_F(NodeCacheTest, StaysWithinItsLimitsWhileTreesHoldMore)
{
    std::vector<uint8_t> data = testutil::randomBytes(48 * kMiB, 1);
    ChunkTree tree;
    ASSERT_TRUE(tree.init(&cache, nullptr, nullptr, 0, &domain));
    int64_t peak = 0;
    for (size_t at = 0; at < data.size(); at += kMiB) {
        ASSERT_EQ(tree.write(at, data.data() + at, kMiB), int64_t(kMiB));
        expectWithinLimits();
        peak = std::max(peak, cache.loadedBytes());
    }
    EXPECT_GT(peak, 30 * int64_t(kMiB)) << "the cache is used up to its limit";
    EXPECT_EQ(repo.store().pendingResults, 0);
    ASSERT_TRUE(tree.flush());
    EXPECT_TRUE(refsMatch(repo, {&tree}));
    // Reading everything back reloads what was unloaded, within the limits too.
    std::vector<uint8_t> buf(kMiB);
    for (size_t at = 0; at < data.size(); at += kMiB) {
        int got = 0;
        ASSERT_TRUE(tree.read(at, buf.data(), int(kMiB), &got));
        ASSERT_EQ(got, int(kMiB));
        ASSERT_EQ(memcmp(buf.data(), data.data() + at, kMiB), 0) << at;
        expectWithinLimits();
    }
}

TEST_F(NodeCacheTest, NodeLimitHoldsAcrossManySmallTrees)
{
    const int kTrees = 9000; // two nodes each: more than the cache keeps
    std::vector<std::unique_ptr<ChunkTree>> trees;
    for (int i = 0; i < kTrees; i++) {
        trees.push_back(std::make_unique<ChunkTree>());
        ASSERT_TRUE(trees.back()->init(&cache, nullptr, nullptr, 0, &domain));
        std::string text = "tree " + std::to_string(i);
        ASSERT_EQ(trees.back()->write(0, reinterpret_cast<const uint8_t *>(text.data()), text.size()),
                  int64_t(text.size()));
        ASSERT_LE(cache.nodeCount(), NodeCache::kMaxNodes);
    }
    EXPECT_GE(cache.nodeCount(), NodeCache::kMaxNodes - 2);
    // The oldest trees' leaves went first, written to the store; their roots
    // came up with a loaded leaf and moved to the newest end.
    GenericNode *firstLeaf = asChunk(trees.front()->getRoot())->firstChild;
    EXPECT_TRUE(firstLeaf->isPlaceholder());
    EXPECT_EQ(repo.refCount(firstLeaf->node->hash), 1u);
    EXPECT_FALSE(asChunk(trees.back()->getRoot())->firstChild->isPlaceholder());
    for (int i = 0; i < kTrees; i += 97) {
        std::string text = "tree " + std::to_string(i);
        std::string got(text.size(), '\0');
        int n = 0;
        ASSERT_TRUE(trees[size_t(i)]->read(0, reinterpret_cast<uint8_t *>(&got[0]), int(got.size()), &n));
        EXPECT_EQ(got, text);
        ASSERT_LE(cache.nodeCount(), NodeCache::kMaxNodes);
    }
}

// Three trees of 12 MiB: 36 MiB do not fit, so the first tree's leaves leave
// first; its chunk nodes, which still have loaded leaves when their turn
// comes, move to the newest end. Its dirty leaves are written as they leave.
TEST_F(NodeCacheTest, UnloadsInLoadOrderAndWritesDirtyNodesFirst)
{
    std::vector<uint8_t> data[3];
    ChunkTree trees[3];
    for (int i = 0; i < 3; i++) {
        data[i] = testutil::randomBytes(12 * kMiB, 10 + uint32_t(i));
        ASSERT_TRUE(trees[i].init(&cache, nullptr, nullptr, 0, &domain));
    }
    const int before = repo.store().writeRequests;
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(writeAll(trees[i], 0, data[i].data(), data[i].size()));
    expectWithinLimits();
    EXPECT_GT(repo.store().writeRequests, before) << "unloading wrote dirty leaves";

    std::vector<GenericNode *> all[3];
    for (int i = 0; i < 3; i++)
        allLeaves(trees[i].getRoot(), &all[i]);
    EXPECT_LT(loadedLeaves(trees[0].getRoot()), all[0].size());
    EXPECT_EQ(loadedLeaves(trees[1].getRoot()), all[1].size());
    EXPECT_EQ(loadedLeaves(trees[2].getRoot()), all[2].size());
    // The unloaded leaves are the first ones loaded, and each names a stored chunk.
    size_t firstLoaded = 0;
    while (firstLoaded < all[0].size() && all[0][firstLoaded]->isPlaceholder()) {
        EXPECT_GE(repo.refCount(all[0][firstLoaded]->node->hash), 1u);
        firstLoaded++;
    }
    EXPECT_GT(firstLoaded, 0u);
    for (size_t i = firstLoaded; i < all[0].size(); i++)
        EXPECT_FALSE(all[0][i]->isPlaceholder()) << i;

    // The first tree's root came up with loaded children and moved to the
    // newest end: it is now newer than every leaf of the second tree.
    std::vector<GenericNode *> order = cache.nodesOldestFirst();
    auto pos = [&](GenericNode *g) { return std::find(order.begin(), order.end(), g) - order.begin(); };
    EXPECT_GT(pos(trees[0].getRoot()), pos(all[1].back()));
    EXPECT_LT(pos(all[1].front()), pos(all[2].front()));

    for (int i = 0; i < 3; i++)
        EXPECT_EQ(readAll(trees[i]), str(data[i])) << i;
    for (ChunkTree &t : trees)
        ASSERT_TRUE(t.flush());
    EXPECT_TRUE(refsMatch(repo, {&trees[0], &trees[1], &trees[2]}));
}

TEST_F(NodeCacheTest, PinnedCacheUnloadsNothingUntilUnpinned)
{
    std::vector<uint8_t> data = testutil::randomBytes(40 * kMiB, 2);
    ChunkTree tree;
    ASSERT_TRUE(tree.init(&cache, nullptr, nullptr, 0, &domain));
    cache.pin();
    cache.pin(); // pins nest
    std::vector<GenericNode *> seen;
    for (size_t at = 0; at < data.size(); at += kMiB) {
        ASSERT_EQ(tree.write(at, data.data() + at, kMiB), int64_t(kMiB));
        for (GenericNode *g : seen)
            ASSERT_TRUE(cache.contains(g) && !g->isPlaceholder());
        seen = cache.nodesOldestFirst();
    }
    EXPECT_GT(cache.loadedBytes(), NodeCache::kMaxLoadedBytes);
    const size_t count = cache.nodeCount();
    cache.trim();
    EXPECT_EQ(cache.nodeCount(), count);
    cache.unpin();
    cache.trim();
    EXPECT_EQ(cache.nodeCount(), count) << "still pinned once";
    cache.unpin();
    cache.trim();
    expectWithinLimits();
    EXPECT_EQ(readAll(tree), str(data));
}

TEST_F(NodeCacheTest, DestroyingTheCacheWritesEveryDirtyNode)
{
    std::vector<uint8_t> data = testutil::randomBytes(5 * kMiB + 777, 3);
    ChunkTree tree;
    {
        NodeCache own(&repo.store());
        ASSERT_TRUE(tree.init(&own, nullptr, nullptr, 0, &domain));
        ASSERT_TRUE(writeAll(tree, 0, data.data(), data.size()));
        ASSERT_TRUE(tree.isDirty());
    }
    EXPECT_EQ(tree.nodeCache(), nullptr);
    EXPECT_TRUE(tree.getRoot()->isPlaceholder());
    EXPECT_FALSE(tree.isDirty());
    EXPECT_EQ(repo.store().pendingResults, 0);
    uint8_t h[32], k[32];
    ASSERT_TRUE(tree.getHash(h));
    ASSERT_TRUE(tree.getKey(k));
    uint8_t buf[4];
    int got = 0;
    EXPECT_FALSE(tree.read(0, buf, 4, &got)) << "a tree without its cache refuses work";

    ChunkTree again;
    ASSERT_TRUE(again.init(&cache, h, k, tree.getSize(), &domain));
    EXPECT_EQ(readAll(again), str(data));
    EXPECT_TRUE(refsMatch(repo, {&again}));
    tree.destroy();
}

TEST_F(NodeCacheTest, ReplacedChunkDropsExactlyOneReference)
{
    std::vector<uint8_t> data = testutil::randomBytes(2 * kMiB, 4);
    ChunkTree a, b;
    ASSERT_TRUE(a.init(&cache, nullptr, nullptr, 0, &domain));
    ASSERT_TRUE(b.init(&cache, nullptr, nullptr, 0, &domain));
    ASSERT_TRUE(writeAll(a, 0, data.data(), data.size()));
    ASSERT_TRUE(writeAll(b, 0, data.data(), data.size()));
    ASSERT_TRUE(a.flush());
    ASSERT_TRUE(b.flush());
    std::vector<GenericNode *> la = leaves(a);
    const StoreDescID shared = la[3]->node->hash;
    EXPECT_EQ(repo.refCount(shared), 2u);

    // A clean node packed again writes nothing and drops nothing.
    const int writes = repo.store().writeRequests;
    EXPECT_TRUE(cache.packEntry(la[3]));
    EXPECT_TRUE(cache.packEntry(a.getRoot()));
    EXPECT_EQ(repo.store().writeRequests, writes);
    EXPECT_EQ(repo.refCount(shared), 2u);

    // Leaf 3 of tree a changes: its old chunk loses exactly a's reference.
    uint64_t at = 0;
    for (int i = 0; i < 3; i++)
        at += la[size_t(i)]->node->regionSize;
    uint8_t x = uint8_t(data[at + 100] ^ 0xFF);
    ASSERT_EQ(a.write(at + 100, &x, 1), 1);
    ASSERT_TRUE(a.flush());
    EXPECT_EQ(repo.refCount(shared), 1u);
    EXPECT_TRUE(refsMatch(repo, {&a, &b}));
}

// A chunk write that the store refuses: flush says so, the nodes stay dirty
// and keep their old chunks, no result is left unclaimed, and the next flush
// writes everything.
TEST_F(NodeCacheTest, RefusedChunkWritesKeepNodesDirtyUntilARetrySucceeds)
{
    std::vector<uint8_t> data = testutil::randomBytes(3 * kMiB, 5);
    ChunkTree tree;
    ASSERT_TRUE(tree.init(&cache, nullptr, nullptr, 0, &domain));
    ASSERT_TRUE(writeAll(tree, 0, data.data(), data.size()));
    ASSERT_TRUE(tree.flush());
    std::vector<GenericNode *> before = leaves(tree);
    const StoreDescID oldLeaf = before[2]->node->hash;
    StoreDescID oldRoot;
    tree.getHash(oldRoot.id);

    std::vector<uint8_t> more = testutil::randomBytes(kMiB, 6);
    ASSERT_EQ(tree.write(200000, more.data(), more.size()), int64_t(more.size()));
    ASSERT_EQ(tree.write(tree.getSize(), more.data(), more.size()), int64_t(more.size()));
    std::copy(more.begin(), more.end(), data.begin() + 200000);
    data.insert(data.end(), more.begin(), more.end());

    repo.store().refuseWrites = true;
    {
        testutil::LogCapture log;
        EXPECT_FALSE(tree.flush());
        EXPECT_TRUE(log.contains("ERROR: unable to write chunk ")) << log.text();
    }
    EXPECT_TRUE(tree.isDirty());
    StoreDescID root;
    tree.getHash(root.id);
    EXPECT_EQ(root, oldRoot) << "the root still names the stored tree";
    EXPECT_EQ(repo.refCount(oldLeaf), 1u) << "the old chunk is still held";
    EXPECT_TRUE(refsMatch(repo, {&tree}));
    EXPECT_EQ(repo.store().pendingResults, 0);
    EXPECT_EQ(readAll(tree), str(data));

    repo.store().refuseWrites = false;
    ASSERT_TRUE(tree.flush());
    EXPECT_FALSE(tree.isDirty());
    EXPECT_EQ(repo.refCount(oldLeaf), 0u);
    EXPECT_TRUE(refsMatch(repo, {&tree}));
    uint8_t h[32], k[32];
    tree.getHash(h);
    tree.getKey(k);
    NodeCache other(&repo.store());
    ChunkTree again;
    ASSERT_TRUE(again.init(&other, h, k, tree.getSize(), &domain));
    EXPECT_EQ(readAll(again), str(data));
}

// When no dirty node can be written, trimming gives up for the call instead
// of looping or dropping data; once writes succeed it catches up.
TEST_F(NodeCacheTest, TrimKeepsUnwritableNodesLoaded)
{
    std::vector<uint8_t> data = testutil::randomBytes(40 * kMiB, 7);
    ChunkTree tree;
    ASSERT_TRUE(tree.init(&cache, nullptr, nullptr, 0, &domain));
    repo.store().refuseWrites = true;
    {
        testutil::LogCapture log;
        ASSERT_TRUE(writeAll(tree, 0, data.data(), data.size()));
    }
    EXPECT_GT(cache.loadedBytes(), NodeCache::kMaxLoadedBytes);
    EXPECT_EQ(readAll(tree), str(data));
    repo.store().refuseWrites = false;
    cache.trim();
    expectWithinLimits();
    EXPECT_EQ(readAll(tree), str(data));
    ASSERT_TRUE(tree.flush());
    EXPECT_TRUE(refsMatch(repo, {&tree}));
}

// A stored leaf whose block no longer hashes to its id fails the read that
// loads it with EIO, whether the block is small enough to be hashed by the
// reader or hashed on the checker's thread, and gives no bytes.
TEST(NodeCacheCheck, ADamagedLeafFailsItsLoadWithEIO)
{
    struct Case {
        const char *name;
        size_t size;
        bool inlineCheck;
    } cases[] = {{"small block", 3000, true}, {"large block", 200000, false}};
    for (const Case &c : cases) {
        testutil::TempDir dir;
        Repo repo{dir.path()};
        EncryptionDomain domain = dataDomain();
        NodeCache cache{&repo.store()};
        std::vector<uint8_t> data = testutil::randomBytes(c.size, 11);
        uint8_t hash[32]{}, key[32]{};
        StoreDescID victim;
        {
            ChunkTree tree;
            ASSERT_TRUE(tree.init(&cache, nullptr, nullptr, 0, &domain)) << c.name;
            ASSERT_TRUE(writeAll(tree, 0, data.data(), data.size())) << c.name;
            ASSERT_TRUE(tree.flush()) << c.name;
            tree.getHash(hash);
            tree.getKey(key);
            victim = leaves(tree).front()->node->hash;
        }
        std::vector<uint8_t> block(NodeCache::kReadBufferSize);
        uint32_t len = 0;
        ASSERT_TRUE(repo.store().readChunk(victim, block.data(), uint32_t(block.size()), &len, false)) << c.name;
        EXPECT_EQ(len <= NodeCache::kInlineCheckBytes, c.inlineCheck) << c.name << ": block of " << len;
        const std::string cluster = dir.path() + "/.chunks/.1";
        std::string bytes = testutil::readFile(cluster);
        const size_t at = bytes.find(std::string(block.begin(), block.begin() + len));
        ASSERT_NE(at, std::string::npos) << c.name;
        bytes[at + len / 2] = char(bytes[at + len / 2] ^ 0x10);
        testutil::writeFile(cluster, bytes);

        NodeCache fresh{&repo.store()};
        ChunkTree t;
        ASSERT_TRUE(t.init(&fresh, hash, key, data.size(), &domain)) << c.name;
        testutil::LogCapture log;
        uint8_t out[16] = {};
        int got = -1;
        errno = 0;
        EXPECT_FALSE(t.read(0, out, int(sizeof(out)), &got)) << c.name;
        EXPECT_EQ(got, 0) << c.name;
        EXPECT_TRUE(log.contains("does not match its id")) << c.name << ": " << log.text();
    }
}

} // namespace
