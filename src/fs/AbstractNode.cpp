/*
 * Keeps a tree node's dirty state in step with its ancestors and records which stored chunk the
 * node stands for. A change climbs through the owner and parent positions in markDirty; a finished
 * pack ends in packedInto, which takes over the block's id and key and uncounts the node in its
 * parent. Nodes with a child list pack it through packChildList, which may use a block made ahead
 * instead of packing again.
 */
#include "AbstractNode.h"

#include "ChunkTree.h"
#include "GenericNode.h"
#include "NodeCache.h"
#include "NodeChunk.h"
#include "PackedData.h"

struct AbstractNode::PackedAhead {
    std::vector<uint8_t> body;
    PackedData block;
};

AbstractNode::AbstractNode(GenericNode *owner_, const StoreDescID &hash_, const StoreDescID &key_,
                           uint64_t regionSize_)
    : regionSize(regionSize_), hash(hash_), key(key_), owner(owner_)
{
}

AbstractNode::~AbstractNode()
{
    clearDirty();
}

AbstractNode *AbstractNode::parentNode() const
{
    if (owner == nullptr || owner->parent == nullptr)
        return nullptr;
    return owner->parent->node;
}

NodeCache *AbstractNode::nodeCache() const
{
    if (owner == nullptr || owner->tree == nullptr)
        return nullptr;
    return owner->tree->nodeCache();
}

bool AbstractNode::setThisGenericNode(GenericNode *newOwner)
{
    bool wasDirty = dirty;
    // The old parent must be uncounted while owner still points to it, so this comes before the
    // owner changes. The flag is then set by hand because the caller adds the node to the new
    // parent's count.
    if (wasDirty) {
        clearDirty();
        dirty = true; // without propagating: the new parent counts it
    }
    owner = newOwner;
    return wasDirty;
}

void AbstractNode::markDirty()
{
    changes++;
    AbstractNode *n = this;
    // The climb stops at a node that is already dirty, since that one needs no second count in its
    // parent.
    while (n != nullptr && !n->dirty) {
        n->dirty = true;
        AbstractNode *p = n->parentNode();
        if (p == nullptr)
            break;
        p->dirtyChildren++;
        n = p;
    }
}

void AbstractNode::clearDirty()
{
    if (!dirty)
        return;
    dirty = false;
    AbstractNode *p = parentNode();
    if (p != nullptr && p->dirtyChildren > 0)
        p->dirtyChildren--;
}

NodeChunk::ChildEntry AbstractNode::childEntry(const GenericNode *child,
                                               const std::map<HashAndKey, HashAndKey> *remap)
{
    NodeChunk::ChildEntry e;
    e.regionSize = child->node->regionSize;
    e.hash = child->node->hash;
    e.key = child->node->key;
    if (remap != nullptr) {
        auto it = remap->find(HashAndKey{e.hash, e.key});
        if (it != remap->end()) {
            e.hash = it->second.hash;
            e.key = it->second.key;
        }
    }
    return e;
}

void AbstractNode::setPackedAhead(std::vector<uint8_t> body, PackedData &&block)
{
    if (ahead_ == nullptr)
        ahead_ = std::make_unique<PackedAhead>();
    ahead_->body = std::move(body);
    ahead_->block = std::move(block);
}

bool AbstractNode::packedAheadIds(StoreDescID *hash_, StoreDescID *key_) const
{
    if (ahead_ == nullptr || ahead_->block.block == nullptr)
        return false;
    *hash_ = ahead_->block.id;
    *key_ = ahead_->block.key;
    return true;
}

void AbstractNode::dropPackedAhead()
{
    ahead_.reset();
}

int AbstractNode::packChildList(const std::vector<NodeChunk::ChildEntry> &entries, uint8_t typeByte,
                                PackedData *block, const EncryptionDomain &domain)
{
    // Moving the block out of ahead_ first means it is gone on every return, whether it is used,
    // does not match or the encoding fails.
    std::unique_ptr<PackedAhead> ahead = std::move(ahead_);
    std::vector<uint8_t> body;
    if (!NodeChunk::encodeChildList(entries, typeByte, &body))
        return kPackFailed;
    if (ahead != nullptr && ahead->block.block != nullptr && ahead->body == body) {
        *block = std::move(ahead->block);
        if (NodeCache *cache = nodeCache())
            cache->countInnerPackAhead();
        return packedInto(*block);
    }
    if (!block->pack(body.data(), body.size(), domain, NodeChunk::kMetadataFlags, false))
        return kPackFailed;
    return packedInto(*block);
}

int AbstractNode::packedInto(const PackedData &block)
{
    hash = block.id;
    key = block.key;
    hasStoredChunk = true;
    adopted = false;
    // Uncounting the node here lets a parent that answered kPackDirtyChildren be packed once its
    // last dirty child is done.
    clearDirty();
    return kPackWritten;
}

bool AbstractNode::loadedChildren(uint64_t total, bool markDirty_)
{
    regionSize = total;
    hasStoredChunk = true;
    adopted = false;
    if (markDirty_)
        markDirty();
    return true;
}
