// The inner nodes of a tree (chunk nodes, hybrid nodes) packed ahead on the
// pack pool at a flush: the store ends up with the blocks, ids and reference
// counts of a flush on one thread, every dirty inner node takes its block
// made ahead, and a flush whose chunk writes are refused part of the way
// loses nothing and is finished by the next one.
#include "TreeFixture.h"

#include "LogCapture.h"
#include "PackPool.h"

#include <algorithm>
#include <random>
#include <thread>

using namespace treetest;

namespace {

constexpr size_t kTreeBytes = 40 * kMiB; // ten chunk nodes and more under one hybrid root

// Restores the pool's thread count at the end of a test.
struct PoolThreads {
    size_t saved = PackPool::instance().threads();
    explicit PoolThreads(size_t n) { PackPool::instance().setThreads(n); }
    ~PoolThreads() { PackPool::instance().setThreads(saved); }
};

size_t manyThreads()
{
    return std::max(4u, std::thread::hardware_concurrency());
}

// What a flush left in the store: the root's ids and every live chunk with
// its reference count (equal ids are equal blocks: an id is its block's hash).
struct Stored {
    StoreDescID hash, key;
    std::map<StoreDescID, uint32_t> refs;
    bool operator==(const Stored &o) const { return hash == o.hash && key == o.key && refs == o.refs; }
};

Stored stored(Repo &repo, ChunkTree &tree)
{
    Stored s;
    tree.getHash(s.hash.id);
    tree.getKey(s.key.id);
    for (const StoreDescID &id : repo.liveChunks())
        s.refs[id] = repo.refCount(id);
    return s;
}

// Dirty loaded inner nodes that a flush packs into a chunk of their own (a
// chunk node with one leaf adopts the leaf's chunk instead).
size_t innerNodesToPack(GenericNode *g)
{
    if (g->isPlaceholder() || !g->node->dirty || g->nodeType == AbstractNode::kRawNode)
        return 0;
    ChunkNode *c = asChunk(g);
    size_t n = c != nullptr && c->numChildren == 1 ? 0 : 1;
    std::list<GenericNode *> kids;
    g->node->getLoadedChildren(&kids);
    for (GenericNode *k : kids)
        n += innerNodesToPack(k);
    return n;
}

void writeAt(ChunkTree &tree, std::vector<uint8_t> &data, uint64_t at, const std::vector<uint8_t> &piece)
{
    ASSERT_EQ(tree.write(at, piece.data(), piece.size()), int64_t(piece.size()));
    if (at + piece.size() > data.size())
        data.resize(at + piece.size());
    std::copy(piece.begin(), piece.end(), data.begin() + at);
}

// One tree over its own repository, changed in three rounds, each ended by a
// flush: filled; then small random writes into every chunk node and an
// append (a virtual machine's disk between two fsyncs); then cut so that the
// last chunk node keeps a single leaf, with writes into two other chunk nodes.
class Workload {
public:
    static constexpr int kRounds = 3;

    Workload() { domain.flags = 0x02; } // AES-256 without zlib: the tests move a lot of data

    // Applies round r's changes without flushing them.
    void change(int r)
    {
        if (r == 0) {
            if (!tree.init(&cache, nullptr, nullptr, 0, &domain))
                FAIL() << "init";
            data = testutil::randomBytes(kTreeBytes, 11);
            ASSERT_TRUE(writeAll(tree, 0, data.data(), data.size()));
            return;
        }
        if (r == 1) {
            std::mt19937 rng(5);
            for (int i = 0; i < 64; i++)
                writeAt(tree, data, rng() % (data.size() - 4096), testutil::randomBytes(4096, 100 + i));
            for (uint64_t at = 1000; at < data.size(); at += ChunkNode::kMaxSize)
                writeAt(tree, data, at, testutil::randomBytes(4096, uint32_t(at)));
            writeAt(tree, data, data.size(), testutil::randomBytes(300000, 7));
            return;
        }
        std::vector<GenericNode *> chunks = chunkNodes(tree);
        ASSERT_GT(chunks.size(), 3u);
        uint64_t lastStart = 0;
        for (size_t i = 0; i + 1 < chunks.size(); i++)
            lastStart += chunks[i]->node->regionSize;
        const uint64_t firstLeaf = asChunk(chunks.back())->firstChild->node->regionSize;
        ASSERT_GT(firstLeaf, 2u);
        data.resize(lastStart + firstLeaf / 2);
        ASSERT_TRUE(tree.truncate(data.size()));
        writeAt(tree, data, 5000, testutil::randomBytes(4096, 21));
        writeAt(tree, data, 2 * ChunkNode::kMaxSize + 5000, testutil::randomBytes(4096, 22));
    }

    EncryptionDomain domain = dataDomain();
    Repo repo;
    NodeCache cache{&repo.store()};
    ChunkTree tree;
    std::vector<uint8_t> data;
};

std::string str(const std::vector<uint8_t> &v)
{
    return std::string(v.begin(), v.end());
}

// Every round flushed with `threads` pool threads: what each flush stored,
// and for each the dirty inner nodes before it and the blocks made ahead
// that its packs took.
struct FlushRun {
    std::vector<Stored> rounds;
    std::vector<size_t> toPack, takenAhead;
};

FlushRun runWith(size_t threads)
{
    PoolThreads pool(threads);
    Workload w;
    FlushRun run;
    for (int r = 0; r < Workload::kRounds; r++) {
        w.change(r);
        run.toPack.push_back(innerNodesToPack(w.tree.getRoot()));
        const uint64_t before = w.cache.innerPacksAhead();
        EXPECT_TRUE(w.tree.flush()) << threads << " threads, round " << r;
        EXPECT_FALSE(w.tree.isDirty());
        run.takenAhead.push_back(size_t(w.cache.innerPacksAhead() - before));
        run.rounds.push_back(stored(w.repo, w.tree));
        EXPECT_TRUE(refsMatch(w.repo, {&w.tree})) << threads << " threads, round " << r;
        EXPECT_EQ(readAll(w.tree), str(w.data)) << threads << " threads, round " << r;
    }
    return run;
}

TEST(InnerNodePack, ManyDirtyChunkNodesPackToTheBlocksOfOneThread)
{
    const FlushRun one = runWith(1);
    const FlushRun many = runWith(manyThreads());
    ASSERT_EQ(one.rounds.size(), size_t(Workload::kRounds));
    ASSERT_EQ(many.rounds.size(), size_t(Workload::kRounds));
    EXPECT_GE(many.toPack[1], kTreeBytes / ChunkNode::kMaxSize) << "every chunk node and the root are dirty";
    for (int r = 0; r < Workload::kRounds; r++) {
        EXPECT_TRUE(one.rounds[r] == many.rounds[r]) << "round " << r << ": the same root, chunks and counts";
        EXPECT_EQ(one.takenAhead[r], 0u) << "round " << r << ": one thread packs on the walk";
        EXPECT_EQ(many.takenAhead[r], many.toPack[r]) << "round " << r << ": every inner block made ahead";
    }
}

// A flush whose chunk writes the store refuses from the k-th on (a full
// disk, a lost device): it fails, the nodes above a refused write stay dirty,
// the root still names the stored tree and the counts match what the tree
// holds; nothing is lost, and the next flush stores exactly what a flush
// without the failure stores.
TEST(InnerNodePack, WritesRefusedPartWayLoseNothingAndTheNextFlushFinishes)
{
    PoolThreads pool(manyThreads());
    Stored expected;
    int writes = 0;
    {
        Workload w;
        w.change(0);
        ASSERT_TRUE(w.tree.flush());
        w.change(1);
        const int before = w.repo.store().writeRequests;
        ASSERT_TRUE(w.tree.flush());
        writes = w.repo.store().writeRequests - before;
        expected = stored(w.repo, w.tree);
    }
    ASSERT_GT(writes, 20);
    struct Case {
        const char *name;
        int accepted; // writes accepted before the store refuses
    };
    const Case cases[] = {
        {"the first write", 0},
        {"after a few leaves", 3},
        {"half-way", writes / 2},
        {"only the root left", writes - 1},
    };
    for (const Case &c : cases) {
        Workload w;
        w.change(0);
        ASSERT_TRUE(w.tree.flush()) << c.name;
        const Stored old = stored(w.repo, w.tree);
        w.change(1);
        w.repo.store().writesLeft = c.accepted;
        {
            testutil::LogCapture log;
            EXPECT_FALSE(w.tree.flush()) << c.name;
            EXPECT_TRUE(log.contains("ERROR: unable to write chunk ")) << c.name << ": " << log.text();
        }
        EXPECT_TRUE(w.tree.isDirty()) << c.name;
        StoreDescID root;
        w.tree.getHash(root.id);
        EXPECT_EQ(root, old.hash) << c.name << ": the root still names the stored tree";
        EXPECT_TRUE(refsMatch(w.repo, {&w.tree})) << c.name;
        EXPECT_EQ(w.repo.store().pendingResults, 0) << c.name;
        EXPECT_EQ(readAll(w.tree), str(w.data)) << c.name;

        w.repo.store().writesLeft = -1;
        ASSERT_TRUE(w.tree.flush()) << c.name;
        EXPECT_FALSE(w.tree.isDirty()) << c.name;
        EXPECT_TRUE(stored(w.repo, w.tree) == expected) << c.name << ": the root, chunks and counts of one flush";
        EXPECT_TRUE(refsMatch(w.repo, {&w.tree})) << c.name;
        uint8_t h[32], k[32];
        w.tree.getHash(h);
        w.tree.getKey(k);
        NodeCache other(&w.repo.store());
        ChunkTree again;
        ASSERT_TRUE(again.init(&other, h, k, w.tree.getSize(), &w.domain)) << c.name;
        EXPECT_EQ(readAll(again), str(w.data)) << c.name << ": the stored tree reads back";
    }
}

} // namespace
