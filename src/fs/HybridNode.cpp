/*
 * Maps a byte range of a file region onto equal windows, child i covering the bytes from i *
 * childSpan on, and passes each piece to the child that holds it. Children start as positions with
 * a hash, key and size, and are loaded when a read or a shrink reaches them. pack() refuses while
 * a child is dirty, because the child list it writes holds the children's hashes and keys.
 */
#include "HybridNode.h"

#include "ChunkNode.h"
#include "ChunkTree.h"
#include "EncryptionDomain.h"
#include "GenericNode.h"
#include "NodeChunk.h"
#include "PackedData.h"
#include "UnpackedData.h"

#include <algorithm>

HybridNode::HybridNode(GenericNode *owner_, const StoreDescID &hash_, const StoreDescID &key_, int level_)
    : AbstractNode(owner_, hash_, key_, 0)
{
    setLevel(level_);
}

HybridNode::HybridNode(GenericNode *owner_, ChunkNode *child, bool dirty_)
    : AbstractNode(owner_, StoreDescID(), StoreDescID(), 0)
{
    setLevel(0);
    wrapChild(child, dirty_);
}

HybridNode::HybridNode(GenericNode *owner_, HybridNode *child, bool dirty_)
    : AbstractNode(owner_, StoreDescID(), StoreDescID(), 0)
{
    setLevel(child->level + 1);
    wrapChild(child, dirty_);
}

// Deletes the positions without the decRefTree() that dropChildrenFrom() makes: taking a node out
// of memory leaves the stored tree's references alone.
HybridNode::~HybridNode()
{
    std::vector<GenericNode *> doomed;
    doomed.swap(children);
    for (GenericNode *child : doomed)
        delete child;
}

// Sets level, childSpan and maxSize_ together, since the offset arithmetic needs them to agree.
// Level 0 holds 2048 windows of 4 MiB, 8 GiB in all, which is the width of one window at level 1.
void HybridNode::setLevel(int newLevel)
{
    level = std::clamp(newLevel, 0, kMaxLevel);
    childSpan = childSpanOfLevel(level);
    maxSize_ = childSpan * uint64_t(kMaxChildren);
}

void HybridNode::wrapChild(AbstractNode *child, bool dirty_)
{
    GenericNode *position = new GenericNode(owner ? owner->tree : nullptr, owner, child);
    dirtyChildren += child->setThisGenericNode(position) ? 1 : 0;
    children.push_back(position);
    regionSize = child->regionSize;
    // A dirty child makes this node dirty too: the child's hash and key in the list change once it
    // is packed.
    if (dirtyChildren > 0 || dirty_)
        markDirty();
}

// The children's parent is the GenericNode that holds this node, not the node itself, so a move to
// another position has to reach each of them.
bool HybridNode::setThisGenericNode(GenericNode *newOwner)
{
    bool wasDirty = AbstractNode::setThisGenericNode(newOwner);
    for (GenericNode *child : children)
        child->parent = newOwner;
    return wasDirty;
}

int HybridNode::getChildren(std::list<GenericNode *> *out)
{
    if (out)
        out->insert(out->end(), children.begin(), children.end());
    return int(children.size());
}

int HybridNode::getLoadedChildren(std::list<GenericNode *> *out)
{
    int loaded = 0;
    for (GenericNode *child : children) {
        if (child->isPlaceholder())
            continue;
        loaded++;
        if (out)
            out->push_back(child);
    }
    return loaded;
}

bool HybridNode::hasLoadedChildren()
{
    for (GenericNode *child : children) {
        if (!child->isPlaceholder())
            return true;
    }
    return false;
}

int HybridNode::pack(PackedData *block, const EncryptionDomain &domain,
                     const std::map<HashAndKey, HashAndKey> *remap)
{
    // A clean node is not packed. A caller that wants it written anyway, as convertData() does,
    // calls markDirty() first.
    if (!dirty) {
        dropPackedAhead();
        return kPackNothing;
    }
    if (dirtyChildren > 0)
        return kPackDirtyChildren;
    if (block == nullptr)
        return kPackFailed;
    std::vector<NodeChunk::ChildEntry> entries;
    entries.reserve(children.size());
    for (GenericNode *child : children)
        entries.push_back(childEntry(child, remap));
    return packChildList(entries, NodeChunk::typeByte(getNodeType()), block, domain);
}

bool HybridNode::load(UnpackedData *data, bool markDirty_)
{
    if (!children.empty() || data == nullptr)
        return false;
    std::vector<NodeChunk::ChildEntry> entries;
    uint16_t count = 0, version = 0;
    if (NodeChunk::parseChildList(data->data, data->length, &entries, &count, &version) != NodeChunk::ParseResult::ok)
        return false;
    // Every child but the last covers exactly one window.
    if (entries.size() > size_t(kMaxChildren))
        return false;
    uint64_t total = 0;
    for (size_t i = 0; i < entries.size(); i++) {
        const uint64_t size = entries[i].regionSize;
        // A short child before the last would make offset / childSpan pick the wrong child. At
        // level 0 the sizes 4194304, 10 pass, while 10, 4194304 are refused before any child is
        // created.
        if (size > childSpan || (i + 1 < entries.size() && size != childSpan))
            return false;
        total += size;
    }
    ChunkTree *tree = owner ? owner->tree : nullptr;
    children.reserve(entries.size());
    for (const NodeChunk::ChildEntry &e : entries)
        children.push_back(new GenericNode(tree, owner, e.hash, e.key, e.regionSize));
    return loadedChildren(total, markDirty_);
}

int HybridNode::writeLeaf(uint64_t offset, const uint8_t *src, int len)
{
    // A write may start at regionSize, which appends, but not beyond it: the bytes between would
    // belong to no child.
    if (offset >= maxSize_ || offset > regionSize)
        return -1;
    if (len <= 0)
        return 0;
    if (offset + uint64_t(len) > maxSize_)
        len = int(maxSize_ - offset);
    ChunkTree *tree = owner ? owner->tree : nullptr;
    int done = 0;
    const uint64_t first = offset / childSpan;
    // The - 1 finds the window of the last byte written. At level 0, offset 4194300 with len 10
    // touches windows 0 and 1: child 0 takes 4 bytes, child 1 the other 6.
    const uint64_t last = (offset + uint64_t(len) - 1) / childSpan;
    for (uint64_t i = first; i <= last; i++) {
        if (i == children.size())
            children.push_back(new GenericNode(tree, owner));
        else if (i > children.size())
            return -1;
        const uint64_t pos = offset + uint64_t(done);
        const uint64_t inChild = pos - i * childSpan;
        const int want = int(std::min<uint64_t>(childSpan - inChild, uint64_t(len - done)));
        const int written = children[i]->writeLeaf(inChild, src + done, want);
        if (written > 0) {
            done += written;
            regionSize = std::max(regionSize, offset + uint64_t(done));
        }
        if (written < want) {
            // A child may have taken part of its share before failing.
            if (!children.empty())
                regionSize = (children.size() - 1) * childSpan + children.back()->node->regionSize;
            return -1;
        }
    }
    // A child that changed has marked this node dirty.
    return done;
}

// Cuts a range that runs past the region and reports the count in *got. On failure *got stays 0,
// even if earlier children have already filled part of dst.
bool HybridNode::readLeaf(uint64_t offset, uint8_t *dst, int len, int *got)
{
    if (got)
        *got = 0;
    if (offset > regionSize || len < 0)
        return false;
    if (offset == regionSize || len == 0)
        return true;
    const int n = int(std::min<uint64_t>(uint64_t(len), regionSize - offset));
    int total = 0;
    const uint64_t first = offset / childSpan;
    const uint64_t last = (offset + uint64_t(n) - 1) / childSpan;
    for (uint64_t i = first; i <= last; i++) {
        if (i >= children.size())
            return false;
        GenericNode *child = children[i];
        if (!child->ensureLoaded(true))
            return false;
        const uint64_t pos = offset + uint64_t(total);
        const uint64_t inChild = pos - i * childSpan;
        if (inChild > child->node->regionSize)
            return false;
        const int want = int(std::min<uint64_t>(child->node->regionSize - inChild, uint64_t(n - total)));
        int read = 0;
        if (!child->node->readLeaf(inChild, dst + total, want, &read))
            return false;
        total += read;
        // Going on after a short read would put the next position before the next child's window,
        // and inChild would wrap around.
        if (read < want)
            break;
    }
    if (got)
        *got = total;
    return true;
}

void HybridNode::dropChildrenFrom(size_t from)
{
    while (children.size() > from) {
        GenericNode *child = children.back();
        children.pop_back();
        child->decRefTree();
        delete child;
    }
}

bool HybridNode::shrinkRegionSize(uint64_t size)
{
    if (size > regionSize)
        return false;
    if (size == regionSize)
        return true;
    if (size == 0) {
        dropChildrenFrom(0);
        regionSize = 0;
    } else {
        // Counting from the last kept byte gives an exact multiple a full last child, not an empty
        // one. At level 0, size 4194304 keeps child 0 with 4194304 bytes, and size 4194305 keeps
        // child 1 with 1 byte.
        const uint64_t keep = (size - 1) / childSpan;
        if (keep >= children.size())
            return false;
        dropChildrenFrom(keep + 1);
        // The size now covers the kept children in full.
        regionSize = keep * childSpan + children[keep]->node->regionSize;
        GenericNode *child = children[keep];
        if (!child->ensureLoaded(true) || !child->node->shrinkRegionSize((size - 1) % childSpan + 1)) {
            // The later children are already released, so the node has changed even though the cut
            // itself failed.
            markDirty();
            return false;
        }
        regionSize = size;
    }
    markDirty();
    return true;
}
