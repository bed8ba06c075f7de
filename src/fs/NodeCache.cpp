#include "NodeCache.h"

#include "AbstractNode.h"
#include "ChunkTree.h"
#include "GenericNode.h"
#include "Log.h"
#include "PackJob.h"
#include "PackPool.h"
#include "PackedData.h"
#include "RawNode.h"
#include "SyncIF.h"
#include "UnpackedData.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>

namespace {

// unloadEntry result for a node that still has loaded children.
constexpr int kHasLoadedChildren = -100;

} // namespace

NodeCache::NodeCache(SyncIF *store) : store_(store)
{
    readBuffer_ = static_cast<uint8_t *>(malloc(kReadBufferSize));
}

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
    if (node->node->getLoadedChildren(nullptr) > 0) {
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
    if (loadedBytes_ > kMaxLoadedBytes || list_.size() > kMaxNodes)
        prepackOldest();
    while ((loadedBytes_ > kMaxLoadedBytes || list_.size() > kMaxNodes) && !list_.empty()) {
        GenericNode *node = oldest();
        int result = 0;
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
    // Leaves with a background job are taken too: a job no worker has
    // started yet runs in this batch instead of on the caller later.
    std::vector<GenericNode *> leaves;
    for (GenericNode *n : nodes) {
        if (n->isPlaceholder() || n->nodeType != AbstractNode::kRawNode || !n->node->dirty || !n->tree ||
            !n->tree->domain())
            continue;
        const RawNode *raw = static_cast<RawNode *>(n->node);
        if (!raw->hasPrepacked() || raw->hasJob())
            leaves.push_back(n);
    }
    if (leaves.size() < 2)
        return;
    pool.parallelFor(leaves.size(), [&](size_t i) {
        GenericNode *n = leaves[i];
        static_cast<RawNode *>(n->node)->prepackOrRunJob(*n->tree->domain());
    });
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
        if (n->isPlaceholder() || n->nodeType != AbstractNode::kRawNode || !n->node->dirty)
            continue;
        if (static_cast<RawNode *>(n->node)->hasPrepacked()) {
            // Packed ahead by an earlier trim: the batch after it is due
            // only once this one has left.
            if (scanned == 0)
                return;
            continue;
        }
        leaves.push_back(n);
    }
    prepackLeaves(leaves);
}

int NodeCache::readNodeChunk(const StoreDescID &hash, const StoreDescID &key, UnpackedData *out,
                             const EncryptionDomain &domain)
{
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
    // The block is hashed beside the unpack; nothing made of it is used
    // before the hash matched (a flipped bit on disk fails the read).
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
