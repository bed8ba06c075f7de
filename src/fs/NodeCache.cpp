#include "NodeCache.h"

#include "AbstractNode.h"
#include "ChunkNode.h"
#include "ChunkTree.h"
#include "EmptyNode.h"
#include "EncryptionDomain.h"
#include "GenericNode.h"
#include "Log.h"
#include "NodeChunk.h"
#include "PackJob.h"
#include "PackPool.h"
#include "PackedData.h"
#include "RawNode.h"
#include "SyncIF.h"
#include "UnpackedData.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <iterator>
#include <map>
#include <mutex>

namespace {

// unloadEntry result for a node that still has loaded children.
constexpr int kHasLoadedChildren = -100;

// The entry that `child` will have in its parent's child list once the
// flush has packed it: its own ids while clean, else those of the block made
// ahead for it. A dirty leaf without one is packed ahead here (its pack
// takes that block). False when the ids cannot be known before the walk.
bool entryAhead(GenericNode *child, const EncryptionDomain &domain, NodeChunk::ChildEntry *e)
{
    const AbstractNode *n = child->node;
    e->regionSize = n->regionSize;
    if (child->isPlaceholder() || !n->dirty) {
        e->hash = n->hash;
        e->key = n->key;
        return true;
    }
    if (child->nodeType == AbstractNode::kRawNode) {
        RawNode *leaf = static_cast<RawNode *>(child->node);
        if (leaf->packedAheadIds(domain, &e->hash, &e->key))
            return true;
        leaf->prepack(domain);
        return leaf->packedAheadIds(domain, &e->hash, &e->key);
    }
    if (child->nodeType == AbstractNode::kChunkNode) {
        const ChunkNode *chunk = static_cast<const ChunkNode *>(n);
        if (chunk->numChildren == 1 && chunk->firstChild != nullptr) {
            // Packed, it adopts its single leaf's ids.
            NodeChunk::ChildEntry leaf;
            if (!entryAhead(chunk->firstChild, domain, &leaf))
                return false;
            e->hash = leaf.hash;
            e->key = leaf.key;
            return true;
        }
    }
    return n->packedAheadIds(&e->hash, &e->key);
}

// A dirty loaded leaf whose block a pool batch should make: one not packed
// ahead yet, or one whose background job no worker may have started (the
// batch runs it instead of the caller later).
bool leafForBatch(const GenericNode *n)
{
    if (n->isPlaceholder() || n->nodeType != AbstractNode::kRawNode || !n->node->dirty || n->tree == nullptr ||
        n->tree->domain() == nullptr)
        return false;
    const RawNode *raw = static_cast<const RawNode *>(n->node);
    return !raw->hasPrepacked() || raw->hasJob();
}

// Adds the dirty loaded inner nodes at and below `node` to `levels` by
// height (index 0: nodes whose children are leaves or clean) and returns
// the node's height, 0 for a leaf or a clean node.
size_t collectDirtyInner(GenericNode *node, std::vector<std::vector<GenericNode *>> *levels)
{
    if (node->isPlaceholder() || !node->node->dirty || node->nodeType == AbstractNode::kRawNode)
        return 0;
    size_t height = 1;
    if (node->nodeType >= AbstractNode::kHybridNode) {
        std::list<GenericNode *> children;
        node->node->getLoadedChildren(&children);
        for (GenericNode *child : children)
            height = std::max(height, collectDirtyInner(child, levels) + 1);
    }
    if (levels->size() < height)
        levels->resize(height);
    (*levels)[height - 1].push_back(node);
    return height;
}

} // namespace

NodeCache::NodeCache(SyncIF *store) : store_(store)
{
    readBuffer_ = static_cast<uint8_t *>(malloc(kReadBufferSize));
}

struct NodeCache::ReadAhead {
    StoreDescID hash;
    StoreDescID key;
    EncryptionDomain domain;
    std::vector<uint8_t> block;
    bool check = false; // the block still has to be hashed against `hash`
    UnpackedData data;
    int flags = -1;
    enum State : int { kQueued, kRunning, kDone };
    std::atomic<int> state{kQueued};
    // kDone is set under the mutex, so a reader waiting for a worker that
    // took the job cannot miss its end.
    std::mutex mutex;
    std::condition_variable done;

    void finishOnWorker()
    {
        run();
        {
            std::lock_guard<std::mutex> lock(mutex);
            state.store(kDone, std::memory_order_release);
        }
        done.notify_all();
    }

    void cancelOrWait()
    {
        int expected = kQueued;
        if (state.compare_exchange_strong(expected, kDone))
            return; // the worker finds it taken and does nothing
        std::unique_lock<std::mutex> lock(mutex);
        done.wait(lock, [&] { return state.load(std::memory_order_acquire) == kDone; });
    }

    void run()
    {
        StoreDescID actual;
        if (check)
            actual.calcHash(block.data(), block.size());
        if (!check || actual == hash)
            flags = data.unpack(block.data(), block.size(), domain, key);
        if (flags < 0)
            data.clear();
    }
};

NodeCache::~NodeCache()
{
    // Not pinned: every dirty node still in memory is written before the cache goes.
    int noChange = 0;
    while (!list_.empty()) {
        const size_t before = list_.size();
        unloadEntry(oldest());
        if (list_.size() == before)
            noChange++;
        else
            noChange = 0;
        if (size_t(noChange) > 2 * list_.size() + 2) {
            VLOG("ERROR: ~NodeCache: Unable to unload nodes - curSize = %d, noChange = %d\n", int(list_.size()),
                 noChange);
            break;
        }
    }
    for (ChunkTree *tree : trees_)
        tree->detachCache();
    trees_.clear();
    for (const std::shared_ptr<PackJob> &job : jobs_)
        job->abandon();
    jobs_.clear();
    // Read-aheads still queued are cancelled; running ones are waited for, so
    // none runs after the cache (or the process's crypto state) is gone.
    for (const std::shared_ptr<ReadAhead> &job : readAhead_)
        job->cancelOrWait();
    readAhead_.clear();
    free(readBuffer_);
}

GenericNode *NodeCache::oldest() const
{
    return *std::prev(list_.end());
}

void NodeCache::notifyLoad(GenericNode *node)
{
    if (node != nullptr)
        list_.add(node);
}

bool NodeCache::notifyUnload(GenericNode *node)
{
    if (node == nullptr) {
        VLOG("ERROR: Notification deletion but of NULL\n");
        return false;
    }
    list_.remove(node);
    forget(&touched_, node);
    forget(&previous_, node);
    return true;
}

void NodeCache::forget(std::vector<GenericNode *> *list, GenericNode *node)
{
    list->erase(std::remove(list->begin(), list->end(), node), list->end());
}

void NodeCache::leafChanged(GenericNode *leaf)
{
    if (touched_.empty() || touched_.back() != leaf)
        touched_.push_back(leaf);
}

void NodeCache::writeEnded()
{
    for (GenericNode *leaf : previous_) {
        if (std::find(touched_.begin(), touched_.end(), leaf) == touched_.end())
            startBackgroundPack(leaf);
    }
    previous_.swap(touched_);
    touched_.clear();
}

void NodeCache::startBackgroundPack(GenericNode *leaf)
{
    if (leaf->isPlaceholder() || leaf->nodeType != AbstractNode::kRawNode || !leaf->node->dirty ||
        leaf->tree == nullptr || leaf->tree->domain() == nullptr)
        return;
    RawNode *raw = static_cast<RawNode *>(leaf->node);
    if (raw->hasPrepacked())
        return;
    PackPool &pool = PackPool::instance();
    if (pool.threads() < 2)
        return;
    // Jobs done (taken or not) no longer count; past the limit the oldest
    // is waited for, or packed here when no worker has started it.
    while (!jobs_.empty() && jobs_.front()->isDone())
        jobs_.pop_front();
    if (jobs_.size() >= kMaxBackgroundJobs * pool.threads()) {
        jobs_.front()->wait();
        jobs_.pop_front();
    }
    if (std::shared_ptr<PackJob> job = raw->startBackgroundPack(*leaf->tree->domain()))
        jobs_.push_back(std::move(job));
}

bool NodeCache::unloadEntry(GenericNode *node)
{
    int result = 0;
    return unloadEntry(node, &result);
}

bool NodeCache::unloadEntry(GenericNode *node, int *result)
{
    *result = AbstractNode::kPackNothing;
    if (node == nullptr)
        return false;
    if (node->isPlaceholder()) {
        list_.remove(node);
        return true;
    }
    // Children are unloaded before their parent.
    if (node->node->hasLoadedChildren()) {
        list_.touch(node);
        *result = kHasLoadedChildren;
        return false;
    }
    const EncryptionDomain *domain = node->tree ? node->tree->domain() : nullptr;
    PackedData block;
    *result = domain ? node->packAndRelease(&block, *domain) : AbstractNode::kPackFailed;
    switch (*result) {
    case AbstractNode::kPackNothing:
    case AbstractNode::kPackWritten:
        return true;
    case AbstractNode::kPackDirtyChildren:
    case GenericNode::kPackWriteFailed: // logged by the write
        list_.touch(node);
        return false;
    default:
        VLOG("ERROR: pack and release failed\n");
        list_.touch(node);
        return false;
    }
}

bool NodeCache::packEntry(GenericNode *node)
{
    if (node == nullptr)
        return false;
    if (node->isPlaceholder())
        return true;
    const EncryptionDomain *domain = node->tree ? node->tree->domain() : nullptr;
    PackedData block;
    const int result = domain ? node->packAndKeep(&block, *domain) : AbstractNode::kPackFailed;
    switch (result) {
    case AbstractNode::kPackNothing:
    case AbstractNode::kPackWritten:
        return true;
    case AbstractNode::kPackDirtyChildren:
    case GenericNode::kPackWriteFailed:
        list_.touch(node);
        return false;
    default:
        VLOG("ERROR: pack failed\n");
        return false;
    }
}

void NodeCache::trim()
{
    if (pins_ > 0)
        return;
    // Attempts in a row that unloaded nothing; when every node has had its
    // turn without success, nothing more can be done in this call.
    size_t idle = 0;
    // Once the store has refused a chunk, the other dirty nodes are passed
    // over in this call (they would be packed only to be refused); clean
    // nodes still leave.
    bool writesRefused = false;
    while ((loadedBytes_ > kMaxLoadedBytes || list_.size() > kMaxNodes) && !list_.empty()) {
        GenericNode *node = oldest();
        int result = 0;
        if (!writesRefused && needsPrepack(node))
            prepackOldest();
        if (writesRefused && !node->isPlaceholder() && node->node->dirty) {
            list_.touch(node);
        } else if (unloadEntry(node, &result)) {
            idle = 0;
            continue;
        } else if (result == AbstractNode::kPackFailed) {
            // A node that cannot be packed ends this trim (it moved to the newest end).
            break;
        } else if (result == GenericNode::kPackWriteFailed) {
            writesRefused = true;
        }
        if (++idle > list_.size() + 2)
            break;
    }
}

void NodeCache::prepackLeaves(const std::vector<GenericNode *> &nodes)
{
    PackPool &pool = PackPool::instance();
    if (pool.threads() < 2)
        return; // pack() packs each leaf in turn, as fast
    std::vector<GenericNode *> leaves;
    for (GenericNode *n : nodes)
        if (leafForBatch(n))
            leaves.push_back(n);
    if (leaves.size() < 2)
        return;
    pool.parallelFor(leaves.size(), [&](size_t i) {
        GenericNode *n = leaves[i];
        static_cast<RawNode *>(n->node)->prepackOrRunJob(*n->tree->domain());
    });
}

namespace {

// Packs one dirty inner node's child list ahead (see prepackTree); its
// children must be settled. Touches the node and its children only.
void packInnerAhead(GenericNode *g, const EncryptionDomain &domain)
{
    std::list<GenericNode *> children;
    g->node->getChildren(&children);
    std::vector<NodeChunk::ChildEntry> entries(children.size());
    size_t at = 0;
    for (GenericNode *child : children)
        if (!entryAhead(child, domain, &entries[at++]))
            return; // left to the walk, and so are the nodes above it
    // Packed as AbstractNode::packChildList packs it.
    std::vector<uint8_t> body;
    PackedData block;
    if (NodeChunk::encodeChildList(entries, NodeChunk::typeByte(g->nodeType), &body) &&
        block.pack(body.data(), body.size(), domain, NodeChunk::kMetadataFlags, false))
        g->node->setPackedAhead(std::move(body), std::move(block));
}

} // namespace

void NodeCache::prepackTree(GenericNode *root, const EncryptionDomain &domain)
{
    PackPool &pool = PackPool::instance();
    if (root == nullptr || pool.threads() < 2)
        return;
    std::vector<std::vector<GenericNode *>> levels;
    collectDirtyInner(root, &levels);
    // Nodes to pack per level: a chunk node with one leaf adopts the leaf's
    // ids and has nothing to pack.
    for (std::vector<GenericNode *> &level : levels) {
        std::vector<GenericNode *> kept;
        for (GenericNode *g : level) {
            g->node->dropPackedAhead();
            const ChunkNode *chunk =
                g->nodeType == AbstractNode::kChunkNode ? static_cast<const ChunkNode *>(g->node) : nullptr;
            if (chunk == nullptr || chunk->numChildren != 1 || chunk->firstChild == nullptr)
                kept.push_back(g);
        }
        level.swap(kept);
    }
    // The leaves and the first level go in one batch: the leaves first
    // (those that prepackLeaves would take), then the nodes of the level
    // without such a leaf. A chunk node is packed by the job that finishes
    // its last leaf, so the nodes fill the gaps while other leaves are
    // still being packed. Every job touches its own leaf or node and that
    // node's children only (a child has one parent).
    std::vector<GenericNode *> leaves;
    collectDirtyLeaves(root, &leaves);
    if (levels.empty())
        levels.emplace_back();
    const std::vector<GenericNode *> &first = levels[0];
    std::map<GenericNode *, size_t> slot;
    for (size_t i = 0; i < first.size(); i++)
        slot[first[i]] = i;
    std::vector<GenericNode *> batch;   // leaves to pack
    std::vector<size_t> parentOf;       // their node's slot, or SIZE_MAX
    std::vector<int> pendingCount(first.size(), 0);
    for (GenericNode *n : leaves) {
        if (!leafForBatch(n))
            continue;
        auto it = n->parent != nullptr ? slot.find(n->parent) : slot.end();
        batch.push_back(n);
        parentOf.push_back(it != slot.end() ? it->second : SIZE_MAX);
        if (it != slot.end())
            pendingCount[it->second]++;
    }
    std::vector<GenericNode *> ready; // first-level nodes with no leaf in the batch
    for (size_t i = 0; i < first.size(); i++)
        if (pendingCount[i] == 0)
            ready.push_back(first[i]);
    std::unique_ptr<std::atomic<int>[]> pending(new std::atomic<int>[first.size() + 1]);
    for (size_t i = 0; i < first.size(); i++)
        pending[i].store(pendingCount[i], std::memory_order_relaxed);
    pool.parallelFor(batch.size() + ready.size(), [&](size_t i) {
        if (i >= batch.size()) {
            packInnerAhead(ready[i - batch.size()], domain);
            return;
        }
        GenericNode *n = batch[i];
        static_cast<RawNode *>(n->node)->prepackOrRunJob(*n->tree->domain());
        // The last leaf of a node packs the node (acq_rel: it sees every
        // other leaf's block).
        if (parentOf[i] != SIZE_MAX && pending[parentOf[i]].fetch_sub(1, std::memory_order_acq_rel) == 1)
            packInnerAhead(first[parentOf[i]], domain);
    });
    for (size_t l = 1; l < levels.size(); l++)
        pool.parallelFor(levels[l].size(), [&](size_t i) { packInnerAhead(levels[l][i], domain); });
}

void NodeCache::collectDirtyLeaves(GenericNode *node, std::vector<GenericNode *> *out)
{
    if (node == nullptr || node->isPlaceholder() || !node->node->dirty)
        return;
    if (node->nodeType == AbstractNode::kRawNode) {
        out->push_back(node);
        return;
    }
    std::list<GenericNode *> children;
    node->node->getLoadedChildren(&children);
    for (GenericNode *child : children)
        collectDirtyLeaves(child, out);
}

bool NodeCache::needsPrepack(const GenericNode *node)
{
    return !node->isPlaceholder() && node->nodeType == AbstractNode::kRawNode && node->node->dirty &&
           !static_cast<const RawNode *>(node->node)->hasPrepacked();
}

void NodeCache::prepackOldest()
{
    // The oldest dirty leaves leave first: a few per thread are packed
    // together, so this trim and the next ones find their blocks ready. A
    // leaf written again before it leaves is simply packed again.
    const size_t batch = 4 * PackPool::instance().threads();
    if (batch < 8)
        return;
    std::vector<GenericNode *> leaves;
    size_t scanned = 0;
    for (auto it = std::make_reverse_iterator(list_.end());
         it != std::make_reverse_iterator(list_.begin()) && leaves.size() < batch && scanned < 4 * batch;
         ++it, ++scanned) {
        GenericNode *n = *it;
        // Leaves packed ahead already (by an earlier trim or in the
        // background) are passed over.
        if (needsPrepack(n))
            leaves.push_back(n);
    }
    prepackLeaves(leaves);
}

void NodeCache::startReadAhead(const StoreDescID &hash, const StoreDescID &key, const EncryptionDomain &domain)
{
    if (store_ == nullptr || readBuffer_ == nullptr || !store_->areadChunkReq(hash))
        return;
    uint32_t length = 0;
    bool check = false;
    if (!store_->readChunkForCheck(hash, readBuffer_, kReadBufferSize, &length, true, &check) ||
        length > kReadBufferSize)
        return;
    auto job = std::make_shared<ReadAhead>();
    job->hash = hash;
    job->key = key;
    job->domain = domain;
    job->block.assign(readBuffer_, readBuffer_ + length);
    job->check = check;
    const bool posted = PackPool::instance().post([job] {
        int expected = ReadAhead::kQueued;
        if (!job->state.compare_exchange_strong(expected, ReadAhead::kRunning))
            return; // taken by the reader
        job->finishOnWorker();
    });
    if (!posted)
        return;
    const size_t limit = kReadAheadLeaves * PackPool::instance().threads();
    while (readAhead_.size() >= limit)
        readAhead_.pop_front();
    readAhead_.push_back(std::move(job));
}

int NodeCache::takeReadAhead(ReadAhead &job, UnpackedData *out)
{
    int expected = ReadAhead::kQueued;
    if (job.state.compare_exchange_strong(expected, ReadAhead::kRunning)) {
        job.run();
    } else {
        std::unique_lock<std::mutex> lock(job.mutex);
        job.done.wait(lock, [&] { return job.state.load(std::memory_order_acquire) == ReadAhead::kDone; });
    }
    if (job.flags < 0)
        return -1;
    *out = std::move(job.data);
    return job.flags;
}

void NodeCache::leafLoadedByRead(GenericNode *leaf)
{
    if (!sequentialRead_ || leaf->tree == nullptr || leaf->tree->domain() == nullptr ||
        PackPool::instance().threads() < 2)
        return;
    const size_t limit = kReadAheadLeaves * PackPool::instance().threads();
    size_t started = 0;
    for (GenericNode *n = leaf->next; n != nullptr && started < limit; n = n->next) {
        if (!n->isPlaceholder())
            continue;
        const EmptyNode *p = static_cast<const EmptyNode *>(n->node);
        if (p->isFresh())
            continue;
        started++;
        bool known = false;
        for (const auto &job : readAhead_)
            known = known || (job->hash == p->hash && job->key == p->key);
        if (!known)
            startReadAhead(p->hash, p->key, *leaf->tree->domain());
    }
}

int NodeCache::readNodeChunk(const StoreDescID &hash, const StoreDescID &key, UnpackedData *out,
                             const EncryptionDomain &domain)
{
    for (auto it = readAhead_.begin(); it != readAhead_.end(); ++it) {
        if ((*it)->hash != hash || (*it)->key != key)
            continue;
        std::shared_ptr<ReadAhead> job = std::move(*it);
        readAhead_.erase(it);
        const int flags = takeReadAhead(*job, out);
        if (flags >= 0) {
            readAheadTaken_++;
            return flags;
        }
        break; // read again below: the failure is reported as any other
    }
    if (store_ == nullptr || readBuffer_ == nullptr || !store_->areadChunkReq(hash))
        return -1;
    uint32_t length = 0;
    bool check = false;
    if (!store_->readChunkForCheck(hash, readBuffer_, kReadBufferSize, &length, true, &check))
        return -1;
    if (length > kReadBufferSize)
        return -1;
    if (!check)
        return out->unpack(readBuffer_, length, domain, key);
    // Nothing made of the block is used before its hash matched (a flipped
    // bit on disk fails the read). A small block is hashed here: that takes
    // less than waking the checker. A larger one is hashed beside the unpack.
    if (length <= kInlineCheckBytes) {
        StoreDescID actual;
        actual.calcHash(readBuffer_, length);
        if (!(actual == hash)) {
            VLOG("ERROR: NodeCache::readNodeChunk - chunk %s does not match its id\n", hash.getFilename().c_str());
            errno = EIO;
            return -1;
        }
        return out->unpack(readBuffer_, length, domain, key);
    }
    checker_.start(hash, readBuffer_, length);
    const int flags = out->unpack(readBuffer_, length, domain, key);
    if (!checker_.finish()) {
        out->clear();
        VLOG("ERROR: NodeCache::readNodeChunk - chunk %s does not match its id\n", hash.getFilename().c_str());
        errno = EIO;
        return -1;
    }
    return flags;
}
