// The node classes of a chunk tree share this base: the dirty accounting that
// ties a node to its ancestors, the id of the node's stored chunk and the
// virtual operations of every node kind (placeholder, leaf, chunk node,
// hybrid node).
//
// Chunk references: a node position holds one store reference to the chunk
// named by `hash` when holdsOwnChunk() is true. A chunk node with exactly one
// leaf has no chunk of its own; it carries its leaf's hash and key ("adopts"
// them) and `adopted` records that the reference belongs to the leaf. Every
// place that releases or replaces a node's chunk asks holdsOwnChunk(), so a
// reference is dropped exactly once by the position that took it.
#pragma once

#include "HashAndKey.h"
#include "StoreDescID.h"

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <vector>

namespace NodeChunk {
struct ChildEntry;
}

class GenericNode;
class NodeCache;
class PackedData;
class UnpackedData;
struct EncryptionDomain;

class AbstractNode {
public:
    // getNodeType values; a hybrid node of level L answers kHybridNode + L.
    static constexpr int kEmptyNode = -1;
    static constexpr int kRawNode = 0;
    static constexpr int kChunkNode = 1;
    static constexpr int kHybridNode = 2;

    // pack results.
    static constexpr int kPackWritten = 1;      // a chunk was made into the block
    static constexpr int kPackNothing = 0;      // nothing to write
    static constexpr int kPackFailed = -1;      // packing failed
    static constexpr int kPackDirtyChildren = -2; // children must be packed first

    AbstractNode(GenericNode *owner, const StoreDescID &hash, const StoreDescID &key, uint64_t regionSize = 0);
    // Clears the dirty flag as clearDirty does.
    virtual ~AbstractNode();
    AbstractNode(const AbstractNode &) = delete;
    AbstractNode &operator=(const AbstractNode &) = delete;

    // Moves the node under another GenericNode; returns whether the node was
    // dirty (the caller counts it in the new parent's dirtyChildren).
    virtual bool setThisGenericNode(GenericNode *newOwner);
    virtual int getNodeType() const = 0;
    virtual int pack(PackedData *block, const EncryptionDomain &domain,
                     const std::map<HashAndKey, HashAndKey> *remap) = 0;
    virtual bool load(UnpackedData *data, bool markDirty) = 0;
    virtual int writeLeaf(uint64_t offset, const uint8_t *src, int len) = 0;
    virtual bool readLeaf(uint64_t offset, uint8_t *dst, int len, int *got) = 0;
    virtual bool shrinkRegionSize(uint64_t size) = 0;
    virtual int getNumChildren() = 0;
    virtual int getChildren(std::list<GenericNode *> *out) = 0;
    // Counts (and appends when `out` is given) the children that are loaded.
    virtual int getLoadedChildren(std::list<GenericNode *> *out) = 0;
    // Whether any child is loaded (stops at the first one found).
    virtual bool hasLoadedChildren() { return getLoadedChildren(nullptr) > 0; }
    virtual uint64_t maxSize() const = 0;

    // Sets dirty here and in every ancestor up to the first one already dirty,
    // counting each newly dirty node once in its parent.
    void markDirty();
    // Clears dirty and uncounts the node in its parent.
    void clearDirty();

    // The node's parent node (through the owner's parent position), or null.
    AbstractNode *parentNode() const;
    // The cache of the node's tree, or null.
    NodeCache *nodeCache() const;

    // True when this position holds a store reference to `hash`.
    bool holdsOwnChunk() const { return hasStoredChunk && !adopted && !hash.isZero(); }

    bool dirty = false;
    // Counts markDirty calls on this node: a block packed ahead of time is
    // used only while the count has not moved.
    uint64_t changes = 0;
    uint64_t regionSize = 0;
    StoreDescID hash;
    StoreDescID key;
    bool hasStoredChunk = false;
    int32_t dirtyChildren = 0;
    GenericNode *owner = nullptr;
    // hash and key are the single leaf's (chunk nodes only).
    bool adopted = false;

    // A child list packed ahead of pack() on the pack pool (see
    // NodeCache::prepackTree): `body` is the encoded list, `block` its
    // packed chunk. pack() takes the block only when the list it encodes
    // then is `body` byte for byte; a child-list block depends on nothing
    // else, so it is the block that pack() would make. Otherwise, and on
    // every pack, the block is dropped.
    void setPackedAhead(std::vector<uint8_t> body, PackedData &&block);
    // The id and key of the block packed ahead; false when there is none.
    bool packedAheadIds(StoreDescID *hash, StoreDescID *key) const;
    void dropPackedAhead();

protected:
    // The child list entry for `child`, its hash and key replaced through
    // `remap` when it names them.
    static NodeChunk::ChildEntry childEntry(const GenericNode *child,
                                            const std::map<HashAndKey, HashAndKey> *remap);
    // Encodes `entries` with `typeByte` into `block` and records the chunk as
    // this node's; kPackWritten or kPackFailed.
    int packChildList(const std::vector<NodeChunk::ChildEntry> &entries, uint8_t typeByte, PackedData *block,
                      const EncryptionDomain &domain);
    // Records the chunk just packed into `block` as this node's own and
    // clears dirty; returns kPackWritten.
    int packedInto(const PackedData &block);
    // After a child list was loaded: the node covers `total` bytes of its
    // own stored chunk, and is marked dirty when asked.
    bool loadedChildren(uint64_t total, bool markDirty_);

private:
    struct PackedAhead;
    std::unique_ptr<PackedAhead> ahead_;
};
