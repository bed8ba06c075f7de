#include "ChunkTree.h"

#include "AbstractNode.h"
#include "GenericNode.h"
#include "Log.h"
#include "NodeCache.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Largest piece handed to one GenericNode::writeLeaf call (its length is an int).
constexpr uint64_t kMaxWritePiece = uint64_t(1) << 30;

StoreDescID idFrom(const uint8_t *bytes)
{
    StoreDescID id;
    if (bytes != nullptr)
        memcpy(id.id, bytes, sizeof(id.id));
    return id;
}

} // namespace

ChunkTree::~ChunkTree()
{
    destroy();
}

bool ChunkTree::init(NodeCache *cache, const uint8_t *hash, const uint8_t *key, uint64_t size,
                     const EncryptionDomain *domain)
{
    destroy();
    if (cache == nullptr || domain == nullptr)
        return false;
    cache_ = cache;
    domain_ = domain;
    cache_->attachTree(this);
    const StoreDescID h = idFrom(hash), k = idFrom(key);
    root_ = new GenericNode(this, nullptr, h, k, (h.isZero() && k.isZero()) ? 0 : size);
    cache_->notifyLoad(root_);
    return true;
}

void ChunkTree::destroy()
{
    if (root_ != nullptr) {
        NodeCache::Pin pin(cache_);
        delete root_;
        root_ = nullptr;
    }
    if (cache_ != nullptr)
        cache_->detachTree(this);
}

bool ChunkTree::getHash(uint8_t out[32]) const
{
    if (root_ == nullptr)
        return false;
    memcpy(out, root_->node->hash.id, 32);
    return true;
}

bool ChunkTree::getKey(uint8_t out[32]) const
{
    if (root_ == nullptr)
        return false;
    memcpy(out, root_->node->key.id, 32);
    return true;
}

uint64_t ChunkTree::getSize() const
{
    return root_ ? root_->node->regionSize : 0;
}

bool ChunkTree::isDirty() const
{
    return root_ != nullptr && root_->node->dirty;
}

bool ChunkTree::read(uint64_t offset, uint8_t *dst, int len, int *got)
{
    if (got)
        *got = 0;
    if (root_ == nullptr || cache_ == nullptr || len < 0)
        return false;
    // A reader that goes on where it left off, or starts at the beginning
    // with large pieces, reads in order: the leaves after the ones it loads
    // are read ahead. Reads elsewhere, large or small, are taken for random.
    cache_->readBegins(offset == readEnd_ || (offset == 0 && len >= NodeCache::kSequentialReadBytes));
    readEnd_ = offset + uint64_t(len);
    int n = 0;
    bool ok = root_->ensureLoaded(true) && root_->node->readLeaf(offset, dst, len, &n);
    if (got)
        *got = ok ? n : 0;
    cache_->trim();
    return ok;
}

int64_t ChunkTree::write(uint64_t offset, const uint8_t *src, uint64_t len)
{
    if (root_ == nullptr || cache_ == nullptr)
        return -1;
    if (offset > kMaxTreeSize || len > kMaxTreeSize - offset) {
        VLOG("ERROR: write beyond the largest tree size: offset = %llu, length = %llu\n",
             (unsigned long long)offset, (unsigned long long)len);
        return -1;
    }
    uint64_t done = 0;
    while (done < len) {
        const int piece = int(std::min(len - done, kMaxWritePiece));
        const int written = root_->writeLeaf(offset + done, src + done, piece);
        if (written <= 0)
            return -1;
        done += uint64_t(written);
    }
    cache_->writeEnded();
    cache_->trim();
    return int64_t(len);
}

bool ChunkTree::truncate(uint64_t size)
{
    if (root_ == nullptr || cache_ == nullptr)
        return false;
    return root_->ensureLoaded(true) && root_->node->shrinkRegionSize(size);
}

bool ChunkTree::reset()
{
    if (root_ == nullptr || cache_ == nullptr)
        return false;
    NodeCache::Pin pin(cache_);
    root_->decRefTree();
    delete root_;
    root_ = new GenericNode(this, nullptr);
    cache_->notifyLoad(root_);
    return true;
}

bool ChunkTree::flush()
{
    if (root_ == nullptr || cache_ == nullptr)
        return false;
    NodeCache::Pin pin(cache_);
    // Every dirty node is packed ahead on the pack pool: the leaves, then
    // the nodes above them level by level. The walk below then writes the
    // blocks, children before parents, in the order and with the reference
    // changes of a walk that packs as it goes. A node takes its block only
    // while its list is the one the block was made from; a node above a
    // failed write is not packed in this flush.
    NodeCache::prepackTree(root_, *domain_);
    return flushSubtree(root_);
}

bool ChunkTree::flushSubtree(GenericNode *node)
{
    if (node->isPlaceholder())
        return true;
    // A clean node has no dirty node below it.
    if (!node->node->dirty)
        return true;
    std::list<GenericNode *> children;
    node->node->getChildren(&children);
    bool ok = true;
    for (GenericNode *child : children) {
        // Go on with the other children: as much as possible gets written.
        if (!flushSubtree(child))
            ok = false;
    }
    if (!ok)
        return false;
    return cache_->packEntry(node);
}

bool ChunkTree::listChunks(std::list<StoreDescID> *out)
{
    if (root_ == nullptr || cache_ == nullptr || out == nullptr)
        return false;
    return listSubtree(root_, out);
}

bool ChunkTree::listSubtree(GenericNode *node, std::list<StoreDescID> *out)
{
    if (!node->ensureLoaded(true))
        return false;
    std::list<GenericNode *> children;
    node->node->getChildren(&children);
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
        GenericNode *child = *it;
        if (node->nodeType == AbstractNode::kChunkNode) {
            // Leaves are listed without loading them.
            if (child->node->holdsOwnChunk())
                out->push_back(child->node->hash);
        } else if (!listSubtree(child, out)) {
            return false;
        }
    }
    // A chunk node that carries its single leaf's ids has no chunk of its own.
    if (node->node->holdsOwnChunk())
        out->push_back(node->node->hash);
    return true;
}

bool ChunkTree::unload(GenericNode *node)
{
    if (node == nullptr || cache_ == nullptr)
        return false;
    NodeCache::Pin pin(cache_);
    bool ok = true;
    std::list<GenericNode *> loaded;
    node->node->getLoadedChildren(&loaded);
    for (GenericNode *child : loaded)
        ok = unload(child) && ok;
    if (!node->isPlaceholder())
        ok = cache_->unloadEntry(node) && ok;
    return ok;
}
