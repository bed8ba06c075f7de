// A placeholder: names a stored node by hash, key and region size until the
// node is loaded. All-zero hash and key name nothing (a fresh position).
#pragma once

#include "AbstractNode.h"

class EmptyNode : public AbstractNode {
public:
    EmptyNode(const StoreDescID &hash, const StoreDescID &key, uint64_t regionSize);

    int getNodeType() const override { return kEmptyNode; }
    int pack(PackedData *, const EncryptionDomain &, const std::map<HashAndKey, HashAndKey> *) override
    {
        return kPackNothing;
    }
    bool load(UnpackedData *, bool) override { return false; }
    int writeLeaf(uint64_t, const uint8_t *, int) override { return -1; }
    bool readLeaf(uint64_t, uint8_t *, int, int *) override { return false; }
    bool shrinkRegionSize(uint64_t size) override { return size == 0; }
    int getNumChildren() override { return 0; }
    int getChildren(std::list<GenericNode *> *) override { return 0; }
    int getLoadedChildren(std::list<GenericNode *> *) override { return 0; }
    uint64_t maxSize() const override { return 0; }

    // True when nothing is stored for this position yet.
    bool isFresh() const { return hash.isZero() && key.isZero(); }
};
