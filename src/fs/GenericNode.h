// The stable handle of one node position in a chunk tree. Its parent keeps it
// while the node object behind it is exchanged: a placeholder (EmptyNode) is
// replaced by the loaded node, a node is wrapped when the tree grows, and a
// loaded node goes back to a placeholder when the node cache unloads it.
#pragma once

#include "AbstractNode.h"
#include "StoreDescID.h"

#include <cstdint>

class ChunkTree;
class PackedData;
class UnpackedData;
struct EncryptionDomain;

class GenericNode {
public:
    // pack results beyond those of AbstractNode::pack: the block was made but
    // the store refused it; the node keeps its old chunk and stays dirty.
    static constexpr int kPackWriteFailed = -3;

    // A fresh position: placeholder with zero hash, key and size.
    GenericNode(ChunkTree *tree, GenericNode *parent);
    // A placeholder of a stored node.
    GenericNode(ChunkTree *tree, GenericNode *parent, const StoreDescID &hash, const StoreDescID &key,
                uint64_t regionSize);
    // A loaded leaf made from `data` (taken over in every case), dirty when
    // asked; the position enters the node cache. When the data cannot be
    // loaded (longer than a leaf) it is freed and the position stays fresh.
    GenericNode(ChunkTree *tree, GenericNode *parent, UnpackedData *data, bool dirty);
    // Takes an existing node object; the position enters the node cache
    // unless the object is a placeholder. The caller moves the node here
    // with setThisGenericNode.
    GenericNode(ChunkTree *tree, GenericNode *parent, AbstractNode *node);
    // Leaves the node cache and deletes the node object (and so its children).
    ~GenericNode();
    GenericNode(const GenericNode &) = delete;
    GenericNode &operator=(const GenericNode &) = delete;

    // Turns a placeholder into its node, loading its chunk. With `wrap`, a
    // leaf that is not the child of a chunk node is wrapped at once in a
    // one-leaf ChunkNode. Chunks whose node kind or size does not fit the
    // position are refused. A failed load leaves the placeholder in place.
    bool ensureLoaded(bool wrap);
    // Writes through this position, growing the node by one level when the
    // write passes its maxSize. Bytes written or -1.
    int writeLeaf(uint64_t offset, const uint8_t *src, int len);
    // Drops every chunk reference that the subtree holds (each exactly once).
    void decRefTree();
    // Packs the node; a made block is written to the store (its result taken)
    // and the reference of the chunk it replaces is dropped; then the node is
    // replaced by a placeholder and leaves the node cache. Results: 1 written,
    // 0 nothing to write (also a placeholder), -1 packing failed, -2 dirty
    // children, -3 the store refused the block (the node stays loaded and
    // dirty with its old chunk). Only 0 and 1 release the node.
    int packAndRelease(PackedData *block, const EncryptionDomain &domain);
    // The same without releasing: the node stays loaded (and clean).
    int packAndKeep(PackedData *block, const EncryptionDomain &domain);

    bool isPlaceholder() const { return nodeType == AbstractNode::kEmptyNode; }
    // Sets the node object and caches its type.
    void setNode(AbstractNode *newNode);

    ChunkTree *tree = nullptr;
    AbstractNode *node = nullptr; // owned
    GenericNode *prev = nullptr;
    GenericNode *next = nullptr;
    GenericNode *parent = nullptr;
    int nodeType = AbstractNode::kEmptyNode;

private:
    int packAndWrite(PackedData *block, const EncryptionDomain &domain, bool release);
    // Builds the node of a loaded chunk; null when the chunk is refused.
    AbstractNode *nodeFromChunk(UnpackedData *data, int flags);
    // Whether a node of `type` may stand at this position.
    bool typeFitsPosition(int type) const;
    // Releases the chunk that this position holds, when it holds one.
    void releaseOwnChunk();
};
