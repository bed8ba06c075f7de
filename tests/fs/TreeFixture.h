// Chunk trees over a real local store in a folder of their own: the store
// (with switches that refuse chunk reads or writes, at once or after a
// number of writes, and a count of write requests whose result was never
// taken), a node cache, and checks that the store's reference counts equal
// what the trees list.
#pragma once

#include "AbstractNode.h"
#include "ChunkNode.h"
#include "ChunkTree.h"
#include "EncryptionDomain.h"
#include "GenericNode.h"
#include "HybridNode.h"
#include "IndexFileManager.h"
#include "ClusterManager.h"
#include "LocalClientFS.h"
#include "LocalSyncIF.h"
#include "NodeCache.h"
#include "RawNode.h"
#include "TestUtil.h"

#include <cstring>
#include <gtest/gtest.h>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace treetest {

constexpr uint32_t kCur = SyncIF::kCurrentRev;
constexpr uint64_t kMiB = 1 << 20;

class TestStore : public LocalSyncIF {
public:
    using LocalSyncIF::LocalSyncIF;

    bool refuseReads = false;
    bool refuseWrites = false;
    int writesLeft = -1;     // once this many more were accepted, writes are refused (-1: no limit)
    int writeRequests = 0;   // accepted awriteChunkReq calls
    int pendingResults = 0;  // accepted requests whose result was not taken

    bool awriteChunkReq(const StoreDescID &id, const uint8_t *data, uint32_t size, uint32_t revID) override
    {
        if (refuseWrites || writesLeft == 0)
            return false;
        return counted(LocalSyncIF::awriteChunkReq(id, data, size, revID));
    }
    bool awriteHashedChunkReq(const StoreDescID &id, const uint8_t *data, uint32_t size, uint32_t revID) override
    {
        if (refuseWrites || writesLeft == 0)
            return false;
        return counted(LocalSyncIF::awriteHashedChunkReq(id, data, size, revID));
    }
    bool counted(bool ok)
    {
        if (ok) {
            if (writesLeft > 0)
                writesLeft--;
            writeRequests++;
            pendingResults++;
        }
        return ok;
    }
    bool awriteChunkRsp(const StoreDescID &id, uint32_t revID) override
    {
        pendingResults--;
        return LocalSyncIF::awriteChunkRsp(id, revID);
    }
    bool areadChunkReq(const StoreDescID &id) override { return !refuseReads && LocalSyncIF::areadChunkReq(id); }
};

// A repository folder (fresh temporary one, or `root`) with an open checkpoint.
class Repo {
public:
    explicit Repo(const std::string &root = "") : root_(root.empty() ? dir_.path() : root), fs_(root_.c_str())
    {
        store_ = std::make_unique<TestStore>(&fs_);
        EXPECT_TRUE(store_->isUsable());
        EXPECT_TRUE(store_->openNewDBCheckpoint());
    }
    TestStore &store() { return *store_; }

    std::vector<StoreDescID> chunkIds()
    {
        std::list<StoreDescID> ids;
        store_->clusterManager()->index()->listAllChunks(&ids);
        return {ids.begin(), ids.end()};
    }
    // Chunks with at least one reference.
    std::set<StoreDescID> liveChunks()
    {
        std::set<StoreDescID> out;
        for (const StoreDescID &id : chunkIds())
            if (refCount(id) > 0)
                out.insert(id);
        return out;
    }
    uint32_t refCount(const StoreDescID &id)
    {
        uint32_t n = 0;
        if (!store_->getChunkRefCount(id, &n, kCur))
            return 0;
        return n;
    }

private:
    testutil::TempDir dir_;
    std::string root_;
    LocalClientFS fs_;
    std::unique_ptr<TestStore> store_;
};

// The account's data domain: AES-256 with zlib.
inline EncryptionDomain dataDomain()
{
    EncryptionDomain d;
    for (int i = 0; i < 32; i++) {
        d.firstKey.id[i] = uint8_t(i + 1);
        d.secondKey.id[i] = uint8_t(0xA0 + i);
    }
    d.flags = 0x82;
    return d;
}

// Every chunk in the store has exactly as many references as the trees list
// it, and every listed chunk is in the store.
inline ::testing::AssertionResult refsMatch(Repo &repo, const std::vector<ChunkTree *> &trees)
{
    std::map<StoreDescID, uint32_t> listed;
    for (ChunkTree *t : trees) {
        std::list<StoreDescID> ids;
        if (!t->listChunks(&ids))
            return ::testing::AssertionFailure() << "listChunks failed";
        for (const StoreDescID &id : ids)
            if (!id.isZero())
                listed[id]++;
    }
    for (const StoreDescID &id : repo.chunkIds()) {
        uint32_t want = listed.count(id) ? listed[id] : 0;
        uint32_t have = repo.refCount(id);
        if (have != want)
            return ::testing::AssertionFailure()
                   << "chunk " << id.getFilename() << " has " << have << " references, trees list it " << want;
        listed.erase(id);
    }
    if (!listed.empty())
        return ::testing::AssertionFailure() << listed.size() << " listed chunks are not in the store, e.g. "
                                             << listed.begin()->first.getFilename();
    return ::testing::AssertionSuccess();
}

// The whole content, read in pieces.
inline std::string readAll(ChunkTree &tree, size_t piece = kMiB)
{
    std::string out(tree.getSize(), '\0');
    size_t at = 0;
    while (at < out.size()) {
        int got = 0;
        int want = int(std::min(piece, out.size() - at));
        if (!tree.read(at, reinterpret_cast<uint8_t *>(&out[at]), want, &got) || got <= 0) {
            ADD_FAILURE() << "read failed at " << at;
            return out.substr(0, at);
        }
        at += size_t(got);
    }
    return out;
}

inline bool writeAll(ChunkTree &tree, uint64_t offset, const uint8_t *data, size_t n, size_t piece = kMiB)
{
    for (size_t at = 0; at < n; at += piece) {
        size_t len = std::min(piece, n - at);
        if (tree.write(offset + at, data + at, len) != int64_t(len))
            return false;
    }
    return true;
}

inline ChunkNode *asChunk(GenericNode *g)
{
    return g->nodeType == AbstractNode::kChunkNode ? static_cast<ChunkNode *>(g->node) : nullptr;
}
inline HybridNode *asHybrid(GenericNode *g)
{
    return g->nodeType >= AbstractNode::kHybridNode ? static_cast<HybridNode *>(g->node) : nullptr;
}

// The chunk-node positions of a tree in content order (loading them).
inline std::vector<GenericNode *> chunkNodes(ChunkTree &tree)
{
    std::vector<GenericNode *> out;
    std::vector<GenericNode *> stack{tree.getRoot()};
    while (!stack.empty()) {
        GenericNode *g = stack.back();
        stack.pop_back();
        if (!g->ensureLoaded(true))
            continue;
        if (asChunk(g)) {
            out.push_back(g);
        } else if (HybridNode *h = asHybrid(g)) {
            for (auto it = h->children.rbegin(); it != h->children.rend(); ++it)
                stack.push_back(*it);
        }
    }
    return out;
}

// The leaf positions of a tree in content order.
inline std::vector<GenericNode *> leaves(ChunkTree &tree)
{
    std::vector<GenericNode *> out;
    for (GenericNode *c : chunkNodes(tree))
        for (GenericNode *l = asChunk(c)->firstChild; l != nullptr; l = l->next)
            out.push_back(l);
    return out;
}

inline std::vector<uint64_t> leafSizes(ChunkTree &tree)
{
    std::vector<uint64_t> out;
    for (GenericNode *l : leaves(tree))
        out.push_back(l->node->regionSize);
    return out;
}

inline std::vector<uint8_t> bytesOf(const std::string &s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

} // namespace treetest
