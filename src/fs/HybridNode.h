// A hybrid node of level L (0, 1 or 2) indexes up to 2048 children in fixed
// windows of childSpan = 4 MiB << 11L bytes: chunk nodes at level 0, nodes of
// lower levels above. Its chunk is a child list with type byte 0xDE + L.
#pragma once

#include "AbstractNode.h"

#include <vector>

class ChunkNode;

class HybridNode : public AbstractNode {
public:
    static constexpr int kMaxLevel = 2;
    static constexpr int kMaxChildren = 2048;

    HybridNode(GenericNode *owner, const StoreDescID &hash, const StoreDescID &key, int level);
    // Level 0 over a chunk node that becomes child 0.
    HybridNode(GenericNode *owner, ChunkNode *child, bool dirty);
    // The child's level + 1 over a hybrid node that becomes child 0.
    HybridNode(GenericNode *owner, HybridNode *child, bool dirty);
    ~HybridNode() override;

    bool setThisGenericNode(GenericNode *newOwner) override;
    int getNodeType() const override { return kHybridNode + level; }
    int pack(PackedData *block, const EncryptionDomain &domain,
             const std::map<HashAndKey, HashAndKey> *remap) override;
    bool load(UnpackedData *data, bool markDirty) override;
    int writeLeaf(uint64_t offset, const uint8_t *src, int len) override;
    bool readLeaf(uint64_t offset, uint8_t *dst, int len, int *got) override;
    bool shrinkRegionSize(uint64_t size) override;
    int getNumChildren() override { return int(children.size()); }
    int getChildren(std::list<GenericNode *> *out) override;
    int getLoadedChildren(std::list<GenericNode *> *out) override;
    bool hasLoadedChildren() override;
    uint64_t maxSize() const override { return maxSize_; }

    static uint64_t childSpanOfLevel(int level) { return uint64_t(4194304) << (11 * level); }

    std::vector<GenericNode *> children;
    int32_t level = 0;
    uint64_t childSpan = 0;

private:
    void setLevel(int newLevel);
    void wrapChild(AbstractNode *child, bool dirty);
    // Removes, releases and deletes the children from index `from` on, last first.
    void dropChildrenFrom(size_t from);

    uint64_t maxSize_ = 0;
};
