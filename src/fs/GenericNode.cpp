/*
 * Loads, grows, writes out and unloads the node at one tree position while the position object
 * itself stays put. ensureLoaded reads the chunk that a stored placeholder names, and
 * nodeFromChunk picks the node class from the chunk's last byte. writeLeaf loads first, then hands
 * the bytes to the node. packAndWrite goes the other way: it packs the node, stores the block,
 * drops the reference to the replaced chunk and may put a placeholder back. The node cache,
 * reached through the tree, hears of loads and unloads, so the tree must outlive its positions.
 */
#include "GenericNode.h"

#include "ChunkNode.h"
#include "ChunkTree.h"
#include "EmptyNode.h"
#include "HybridNode.h"
#include "Log.h"
#include "NodeCache.h"
#include "NodeChunk.h"
#include "PackedData.h"
#include "RawNode.h"
#include "SyncIF.h"
#include "UnpackedData.h"

#include <list>

namespace {

const StoreDescID kZeroID;

} // namespace

GenericNode::GenericNode(ChunkTree *tree_, GenericNode *parent_) : tree(tree_), parent(parent_)
{
    setNode(new EmptyNode(kZeroID, kZeroID, 0));
}

GenericNode::GenericNode(ChunkTree *tree_, GenericNode *parent_, const StoreDescID &hash, const StoreDescID &key,
                         uint64_t regionSize)
    : tree(tree_), parent(parent_)
{
    setNode(new EmptyNode(hash, key, regionSize));
}

GenericNode::GenericNode(ChunkTree *tree_, GenericNode *parent_, UnpackedData *data, bool dirty)
    : tree(tree_), parent(parent_)
{
    RawNode *leaf = new RawNode(this, kZeroID, kZeroID);
    // A leaf that refuses the data has not taken it over, so both objects have to be deleted here.
    if (!leaf->load(data, dirty)) {
        delete leaf;
        delete data;
        setNode(new EmptyNode(kZeroID, kZeroID, 0));
        return;
    }
    setNode(leaf);
    if (NodeCache *cache = tree ? tree->nodeCache() : nullptr)
        cache->notifyLoad(this);
}

GenericNode::GenericNode(ChunkTree *tree_, GenericNode *parent_, AbstractNode *node_)
    : tree(tree_), parent(parent_)
{
    // setNode comes first because isPlaceholder reads the type that it caches. It leaves an owner
    // that is already set alone, which is why a node moved from another position has to be
    // redirected by the caller.
    setNode(node_);
    if (!isPlaceholder()) {
        if (NodeCache *cache = tree ? tree->nodeCache() : nullptr)
            cache->notifyLoad(this);
    }
}

GenericNode::~GenericNode()
{
    // The cache has to forget this position before the node goes, or it would keep a pointer to a
    // deleted object.
    if (NodeCache *cache = tree ? tree->nodeCache() : nullptr)
        cache->notifyUnload(this);
    // The children of the node being deleted no longer see it as their parent.
    AbstractNode *n = node;
    node = nullptr;
    delete n;
}

void GenericNode::setNode(AbstractNode *newNode)
{
    // The previous node is neither deleted nor changed here. Each caller that replaces one decides
    // its fate: ensureLoaded deletes the placeholder, growing hands the old node to its wrapper,
    // and packAndWrite deletes the packed node.
    node = newNode;
    nodeType = newNode ? newNode->getNodeType() : AbstractNode::kEmptyNode;
    if (newNode != nullptr && newNode->owner == nullptr)
        newNode->owner = this;
}

// Levels must fall strictly on the way down: below a hybrid node of level 1, a hybrid of level 0
// fits but another of level 1 does not. Stored chunks therefore cannot nest without end. A parent
// that is a placeholder or a leaf accepts no child.
bool GenericNode::typeFitsPosition(int type) const
{
    if (parent == nullptr)
        return type >= AbstractNode::kRawNode && type <= AbstractNode::kHybridNode + HybridNode::kMaxLevel;
    if (parent->nodeType == AbstractNode::kChunkNode)
        return type == AbstractNode::kRawNode;
    if (parent->nodeType >= AbstractNode::kHybridNode) {
        int parentLevel = parent->nodeType - AbstractNode::kHybridNode;
        return type == AbstractNode::kRawNode || type == AbstractNode::kChunkNode ||
               (type >= AbstractNode::kHybridNode && type - AbstractNode::kHybridNode < parentLevel);
    }
    return false;
}

AbstractNode *GenericNode::nodeFromChunk(UnpackedData *data, int flags)
{
    // The node is still the placeholder here, so these are the ids under which the chunk was read;
    // the new node starts with them.
    const StoreDescID hash = node->hash;
    const StoreDescID key = node->key;
    // The last plain byte is the node's type byte.
    const uint8_t type = data->data[data->length - 1];
    // Removes the type byte from the content: a chunk of 101 plain bytes gives 100 bytes to the
    // node. The caller has already refused empty data, so the length cannot wrap below zero.
    data->length--;
    data->data[data->length] = 0;

    if (type == NodeChunk::kTypeRaw) {
        if (!typeFitsPosition(AbstractNode::kRawNode))
            return nullptr;
        RawNode *leaf = new RawNode(this, hash, key);
        // A leaf keeps its buffer, so the bytes move into a heap object that the leaf takes over
        // when load succeeds. The chunk and hybrid nodes below only parse the caller's buffer,
        // which is then cleared on success and failure alike.
        UnpackedData *owned = new UnpackedData(std::move(*data));
        if (!leaf->load(owned, false)) {
            delete owned;
            delete leaf;
            return nullptr;
        }
        return leaf;
    }
    if (type == NodeChunk::kTypeChunk) {
        // The low two bits of the flags must be 2, as in 0x42 & 3 = 2. Nodes with children are
        // refused in any other mode, while a leaf is accepted whatever its flags.
        if ((flags & 3) != 2) {
            VLOG("ERROR: NODE_TYPE_CHUNK was not encrypted\n");
            return nullptr;
        }
        if (!typeFitsPosition(AbstractNode::kChunkNode))
            return nullptr;
        ChunkNode *chunk = new ChunkNode(this, hash, key);
        bool ok = chunk->load(data, false);
        data->clear();
        if (!ok) {
            delete chunk;
            return nullptr;
        }
        return chunk;
    }
    if (type >= NodeChunk::kTypeHybrid0 && type <= NodeChunk::kTypeHybrid2) {
        if ((flags & 3) != 2) {
            VLOG("ERROR: NODE_TYPE_HYBRID was not encrypted\n");
            return nullptr;
        }
        const int level = type - NodeChunk::kTypeHybrid0;
        if (!typeFitsPosition(AbstractNode::kHybridNode + level))
            return nullptr;
        HybridNode *hybrid = new HybridNode(this, hash, key, level);
        bool ok = hybrid->load(data, false);
        data->clear();
        if (!ok) {
            delete hybrid;
            return nullptr;
        }
        return hybrid;
    }
    return nullptr;
}

// A position that is already loaded returns at once, so wrap has an effect only in the call that
// does the loading.
bool GenericNode::ensureLoaded(bool wrap)
{
    if (!isPlaceholder())
        return true;
    NodeCache *cache = tree ? tree->nodeCache() : nullptr;
    // Without a tree the cache is null too, so the test stops before tree->domain() is reached.
    if (cache == nullptr || tree->domain() == nullptr)
        return false;
    EmptyNode *placeholder = static_cast<EmptyNode *>(node);

    AbstractNode *loaded = nullptr;
    // A fresh position has no chunk to fetch, so it becomes an empty leaf without reading the
    // store.
    if (placeholder->isFresh()) {
        UnpackedData *empty = new UnpackedData("", 0);
        RawNode *leaf = new RawNode(this, kZeroID, kZeroID);
        if (empty->data == nullptr || !leaf->load(empty, false)) {
            delete empty;
            delete leaf;
            return false;
        }
        loaded = leaf;
    } else {
        UnpackedData data;
        int flags = cache->readNodeChunk(placeholder->hash, placeholder->key, &data, *tree->domain());
        if (flags < 0) {
            VLOG("ERROR: cannot load chunk corresponding to hash %s (key = %s)",
                 placeholder->hash.getFilename().c_str(), placeholder->key.getFilename().c_str());
            return false;
        }
        // nodeFromChunk reads the last byte, so at least one must be there.
        if (data.length == 0 || data.data == nullptr)
            return false;
        loaded = nodeFromChunk(&data, flags);
        if (loaded == nullptr)
            return false;
        // The parent's entry (or the handle record) gives the size; a chunk
        // that disagrees does not belong here.
        if (loaded->regionSize != placeholder->regionSize) {
            VLOG("ERROR: chunk %s holds %llu bytes where %llu are expected\n",
                 placeholder->hash.getFilename().c_str(), (unsigned long long)loaded->regionSize,
                 (unsigned long long)placeholder->regionSize);
            delete loaded;
            return false;
        }
    }

    // The placeholder is deleted only once the new node stands in its place. Until then
    // nodeFromChunk and the size check read its ids and size, and a failed load can be tried again
    // from it.
    setNode(loaded);
    delete placeholder;
    // The cache tracks the position and not the node object, so the wrapping below needs no second
    // notice.
    cache->notifyLoad(this);

    if (wrap && nodeType == AbstractNode::kRawNode &&
        (parent == nullptr || parent->nodeType != AbstractNode::kChunkNode)) {
        // A root or a child of a hybrid node is never a bare leaf.
        setNode(new ChunkNode(this, static_cast<RawNode *>(node), false));
    }
    return true;
}

int GenericNode::writeLeaf(uint64_t offset, const uint8_t *src, int len)
{
    if (!ensureLoaded(true)) {
        VLOG("ERROR: can't load in node\n");
        return -1;
    }
    // A write may begin exactly at the end but not past it: with a region of 100 bytes, offset 100
    // appends and offset 101 fails. This keeps holes out of the tree.
    if (offset > node->regionSize) {
        VLOG("ERROR: write is beyond region size of %llu\n", (unsigned long long)node->regionSize);
        return -1;
    }
    // With a maxSize of 100, 20 bytes at offset 90 end at 110 and make the node grow, while 10
    // bytes end at 100 and still fit. One call adds one level at most, even if the write needs
    // more room than that.
    if (len > 0 && node->maxSize() < offset + uint64_t(len)) {
        // Grow by one level: the old node becomes the first child of the new one.
        AbstractNode *grown = nullptr;
        if (nodeType == AbstractNode::kRawNode)
            grown = new ChunkNode(this, static_cast<RawNode *>(node), true);
        else if (nodeType == AbstractNode::kChunkNode)
            grown = new HybridNode(this, static_cast<ChunkNode *>(node), true);
        else if (nodeType >= AbstractNode::kHybridNode &&
                 nodeType < AbstractNode::kHybridNode + HybridNode::kMaxLevel)
            grown = new HybridNode(this, static_cast<HybridNode *>(node), true);
        if (grown != nullptr)
            setNode(grown);
        // At the top level the node writes what fits; the caller sees the shortfall.
    }
    // The count may be less than len, so a caller has to go on from the returned count instead of
    // taking any positive result as complete.
    return node->writeLeaf(offset, src, len);
}

void GenericNode::releaseOwnChunk()
{
    NodeCache *cache = tree ? tree->nodeCache() : nullptr;
    if (cache == nullptr || cache->store() == nullptr || !node->holdsOwnChunk())
        return;
    cache->store()->decChunkRef(node->hash, SyncIF::kCurrentRev);
}

// Releases the children before the node's own chunk. The nodes keep their ids afterwards and
// nothing here marks them as released, so a second call on the same subtree would drop the
// references again.
void GenericNode::decRefTree()
{
    // Leaves are not loaded to be released: their placeholders carry the ids.
    if (parent != nullptr && parent->nodeType == AbstractNode::kChunkNode) {
        releaseOwnChunk();
        return;
    }
    // The children are known only from the loaded node, so loading has to come before its chunk is
    // released.
    ensureLoaded(true); // on failure the placeholder's own chunk is released
    std::list<GenericNode *> children;
    node->getChildren(&children);
    for (GenericNode *child : children)
        child->decRefTree();
    // A chunk node with one leaf that carries the leaf's ids holds no chunk
    // of its own; holdsOwnChunk says so.
    releaseOwnChunk();
}

int GenericNode::packAndRelease(PackedData *block, const EncryptionDomain &domain)
{
    return packAndWrite(block, domain, true);
}

int GenericNode::packAndKeep(PackedData *block, const EncryptionDomain &domain)
{
    return packAndWrite(block, domain, false);
}

int GenericNode::packAndWrite(PackedData *block, const EncryptionDomain &domain, bool release)
{
    NodeCache *cache = tree ? tree->nodeCache() : nullptr;
    // Tested before the store is looked up, so packing an unloaded position succeeds even without
    // a store.
    if (isPlaceholder()) {
        if (release && cache)
            cache->notifyUnload(this);
        return AbstractNode::kPackNothing;
    }
    SyncIF *store = cache ? cache->store() : nullptr;
    if (store == nullptr)
        return AbstractNode::kPackFailed;

    AbstractNode *n = node;
    // Packing may change the ids and the stored and adopted flags. They are saved first, both to
    // undo a refused write and to know which chunk was replaced.
    const StoreDescID oldHash = n->hash;
    const StoreDescID oldKey = n->key;
    const bool oldStored = n->hasStoredChunk;
    const bool oldAdopted = n->adopted;
    const bool heldOwn = n->holdsOwnChunk();

    const int result = n->pack(block, domain, nullptr);
    // After a failed pack, or one held back by dirty children, the node stays loaded and no
    // reference is dropped.
    if (result < 0)
        return result;
    if (result == AbstractNode::kPackWritten) {
        // The block's id was computed from these bytes by the pack.
        bool written =
            store->awriteHashedChunkReq(block->id, block->block, block->blockLength, SyncIF::kCurrentRev);
        // Always take the result of an accepted request.
        if (written)
            written = store->awriteChunkRsp(block->id, SyncIF::kCurrentRev);
        if (!written) {
            VLOG("ERROR: unable to write chunk %s of a tree node\n", block->id.getFilename().c_str());
            // The node still holds its old chunk and differs from it.
            n->hash = oldHash;
            n->key = oldKey;
            n->hasStoredChunk = oldStored;
            n->adopted = oldAdopted;
            n->markDirty();
            return kPackWriteFailed;
        }
    }
    // The chunk that the node held is replaced: by the new chunk, or, for a
    // chunk node down to one leaf, by the leaf's (adoption).
    if (heldOwn && (result == AbstractNode::kPackWritten || !n->holdsOwnChunk() || !(n->hash == oldHash)))
        store->decChunkRef(oldHash, SyncIF::kCurrentRev);

    if (release) {
        // The placeholder takes the ids as they are after packing, along with the size that the
        // next ensureLoaded will compare with the chunk.
        setNode(new EmptyNode(n->hash, n->key, n->regionSize));
        node->owner = this;
        if (cache)
            cache->notifyUnload(this);
        // Deleted last, because the placeholder above is built from its fields.
        delete n;
    }
    return result;
}
