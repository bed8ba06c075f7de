// A chunk node joins up to 4 MiB of a tree's content as a linked list of
// leaves (RawNodes) cut at content-defined boundaries. Its chunk is a child
// list with type byte 0xDD, except with exactly one leaf: then it has no
// chunk of its own and carries (adopts) its leaf's hash and key.
#pragma once

#include "AbstractNode.h"

#include <list>

class RawNode;

class ChunkNode : public AbstractNode {
public:
    static constexpr uint64_t kMaxSize = 4194304;

    // No children yet: load gives it its child list.
    ChunkNode(GenericNode *owner, const StoreDescID &hash, const StoreDescID &key);
    // Wraps a leaf, which moves to a new child position. The node is dirty
    // when the leaf is or `dirty` is asked; otherwise it adopts the leaf's
    // hash and key.
    ChunkNode(GenericNode *owner, RawNode *leaf, bool dirty);
    // Deletes the child positions.
    ~ChunkNode() override;

    bool setThisGenericNode(GenericNode *newOwner) override;
    int getNodeType() const override { return kChunkNode; }
    int pack(PackedData *block, const EncryptionDomain &domain,
             const std::map<HashAndKey, HashAndKey> *remap) override;
    bool load(UnpackedData *data, bool markDirty) override;
    int writeLeaf(uint64_t offset, const uint8_t *src, int len) override;
    bool readLeaf(uint64_t offset, uint8_t *dst, int len, int *got) override;
    bool shrinkRegionSize(uint64_t size) override;
    int getNumChildren() override { return numChildren; }
    int getChildren(std::list<GenericNode *> *out) override;
    int getLoadedChildren(std::list<GenericNode *> *out) override;
    bool hasLoadedChildren() override;
    uint64_t maxSize() const override { return kMaxSize; }

    // Writes into one leaf and re-cuts it; the bytes the leaf took, or -1.
    int writeChild(GenericNode *child, uint64_t relOffset, const uint8_t *src, int len);
    // Cut points in `leaf` after a write of len bytes at relOffset; true when
    // the last cut leaves a short tail to be merged into the next leaf.
    bool findChunkBoundaries(RawNode *leaf, int relOffset, int len, std::list<int> *cuts);
    // The leaf holding `offset` and the offset inside it; an offset equal to
    // the node's size gives the last leaf and its size. Null when none.
    GenericNode *findChildByOffset(uint64_t offset, uint64_t *relOffset);

    // Appends a child; returns the former last child (null for the first).
    GenericNode *pushBackChild(GenericNode *child);
    // Unlinks a child (null is ignored).
    void removeChild(GenericNode *child);
    // Links `child` right after `after`.
    void insertChildAfter(GenericNode *after, GenericNode *child);

    GenericNode *firstChild = nullptr;
    GenericNode *lastChild = nullptr;
    int32_t numChildren = 0;
    GenericNode *cursorChild = nullptr;
    uint64_t cursorStart = 0;

private:
    // A new loaded, dirty leaf holding a copy of the bytes; null when memory is short.
    GenericNode *newLeaf(const uint8_t *bytes, int len);
    // Removes, releases and deletes every leaf after `keep` (all with null).
    void dropLeavesAfter(GenericNode *keep);
    // After a failure half-way: the size becomes the sum of the leaves again.
    void resyncRegionSize();
};
