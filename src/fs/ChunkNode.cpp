/*
 * Holds a run of file bytes as a linked list of leaves and keeps the leaf borders at
 * content-defined cut points. A write finds its leaf through findChildByOffset, changes it in
 * writeChild and then moves bytes between that leaf and the ones after it, so the total changes
 * only when the write passes the end. The sum of the leaf sizes must equal regionSize, and the
 * cursor must name a leaf still in the list with its true start; resyncRegionSize restores both
 * after a failed step. Packing needs clean leaves, because the child list is built from their ids.
 */
#include "ChunkNode.h"

#include "ChunkBoundaries.h"
#include "ChunkTree.h"
#include "EmptyNode.h"
#include "EncryptionDomain.h"
#include "GenericNode.h"
#include "Log.h"
#include "NodeCache.h"
#include "NodeChunk.h"
#include "PackedData.h"
#include "RawNode.h"
#include "UnpackedData.h"

#include <algorithm>
#include <vector>

ChunkNode::ChunkNode(GenericNode *owner_, const StoreDescID &hash_, const StoreDescID &key_)
    : AbstractNode(owner_, hash_, key_, 0)
{
}

ChunkNode::ChunkNode(GenericNode *owner_, RawNode *leaf, bool dirty_) : AbstractNode(owner_, StoreDescID(), StoreDescID(), 0)
{
    GenericNode *child = new GenericNode(owner_ ? owner_->tree : nullptr, owner_, leaf);
    // The leaf's move sets its dirty flag without telling the new parent, so the result is added
    // to dirtyChildren by hand.
    dirtyChildren += leaf->setThisGenericNode(child) ? 1 : 0;
    firstChild = lastChild = child;
    numChildren = 1;
    regionSize = leaf->regionSize;
    if (dirtyChildren > 0 || dirty_) {
        markDirty();
    } else {
        // One leaf: the node is stored as its leaf's chunk.
        hash = leaf->hash;
        key = leaf->key;
        hasStoredChunk = leaf->hasStoredChunk;
        // With adopted set, holdsOwnChunk() is false here, so the chunk reference stays with the
        // leaf and is not released twice.
        adopted = true;
    }
}

ChunkNode::~ChunkNode()
{
    // The list is emptied before the first delete, so the node no longer points to a child being
    // destroyed. Each next pointer is read before its child goes.
    GenericNode *child = firstChild;
    firstChild = lastChild = cursorChild = nullptr;
    numChildren = 0;
    while (child != nullptr) {
        GenericNode *next = child->next;
        delete child;
        child = next;
    }
}

bool ChunkNode::setThisGenericNode(GenericNode *newOwner)
{
    bool wasDirty = AbstractNode::setThisGenericNode(newOwner);
    // Leaves point to the GenericNode above them, not to this object. Without the new parent,
    // markDirty on a leaf would climb into the old position.
    for (GenericNode *child = firstChild; child != nullptr; child = child->next)
        child->parent = newOwner;
    return wasDirty;
}

int ChunkNode::getChildren(std::list<GenericNode *> *out)
{
    int count = 0;
    for (GenericNode *child = firstChild; child != nullptr; child = child->next) {
        if (out)
            out->push_back(child);
        count++;
    }
    if (count != numChildren) {
        VLOG("ERROR: ChunkNode: assertion error on number of children\n");
        return numChildren;
    }
    return count;
}

int ChunkNode::getLoadedChildren(std::list<GenericNode *> *out)
{
    int count = 0, loaded = 0;
    for (GenericNode *child = firstChild; child != nullptr; child = child->next) {
        count++;
        if (child->isPlaceholder())
            continue;
        loaded++;
        if (out)
            out->push_back(child);
    }
    if (count != numChildren)
        VLOG("ERROR: ChunkNode: assertion error on number of children\n");
    return loaded;
}

bool ChunkNode::hasLoadedChildren()
{
    for (GenericNode *child = firstChild; child != nullptr; child = child->next) {
        if (!child->isPlaceholder())
            return true;
    }
    return false;
}

int ChunkNode::pack(PackedData *block, const EncryptionDomain &domain, const std::map<HashAndKey, HashAndKey> *remap)
{
    if (!dirty) {
        if (dirtyChildren > 0)
            VLOG("ERROR: assertion violation in pack()!\n");
        dropPackedAhead();
        return kPackNothing;
    }
    // The child list stores each leaf's hash and key, and those of a dirty leaf are still the ones
    // from before its change.
    if (dirtyChildren > 0)
        return kPackDirtyChildren;
    if (numChildren == 1 && firstChild != nullptr) {
        // Adoption: no chunk of its own.
        const AbstractNode *leaf = firstChild->node;
        hash = leaf->hash;
        key = leaf->key;
        hasStoredChunk = leaf->hasStoredChunk;
        adopted = true;
        clearDirty();
        dropPackedAhead();
        return kPackNothing;
    }
    // Checked only now, since a clean node and a node with a single leaf return without using the
    // block.
    if (block == nullptr)
        return kPackFailed;
    std::vector<NodeChunk::ChildEntry> entries;
    entries.reserve(size_t(std::max(numChildren, 0)));
    for (GenericNode *child = firstChild; child != nullptr; child = child->next)
        entries.push_back(childEntry(child, remap));
    return packChildList(entries, NodeChunk::kTypeChunk, block, domain);
}

bool ChunkNode::load(UnpackedData *data, bool markDirty_)
{
    // Loading fills an empty node only; a second load would append the same leaves again.
    if (firstChild != nullptr || numChildren != 0)
        return false;
    if (data == nullptr) {
        VLOG("ERROR: load: cannot unpack NULL\n");
        return false;
    }
    std::vector<NodeChunk::ChildEntry> entries;
    uint16_t count = 0, version = 0;
    switch (NodeChunk::parseChildList(data->data, data->length, &entries, &count, &version)) {
    case NodeChunk::ParseResult::badMagic:
        VLOG("ERROR: META_HANDLE_HDR does not match\n");
        return false;
    case NodeChunk::ParseResult::tooShort:
        VLOG("ERROR: expected length is greater than unpacked length: expectedLength = %u, unpackedLength = %u\n",
             unsigned(NodeChunk::kHeaderSize + NodeChunk::kEntrySize * count), unsigned(data->length));
        VLOG("ERROR: numChildren = %d, version = %x\n", int(count), unsigned(version));
        return false;
    case NodeChunk::ParseResult::ok:
        break;
    }
    // Leaves hold at most a leaf's worth and the node at most 4 MiB.
    uint64_t total = 0;
    for (const NodeChunk::ChildEntry &e : entries) {
        if (e.regionSize > uint64_t(RawNode::kMaxLeafSize)) {
            VLOG("ERROR: ChunkNode: child of %llu bytes in a child list\n", (unsigned long long)e.regionSize);
            return false;
        }
        total += e.regionSize;
    }
    if (total > kMaxSize) {
        VLOG("ERROR: ChunkNode: child list covers %llu bytes\n", (unsigned long long)total);
        return false;
    }
    // Children are made only after every entry and the total have passed, so a refused list leaves
    // the node empty.
    ChunkTree *tree = owner ? owner->tree : nullptr;
    for (const NodeChunk::ChildEntry &e : entries)
        pushBackChild(new GenericNode(tree, owner, e.hash, e.key, e.regionSize));
    return loadedChildren(total, markDirty_);
}

// Returns the last child from before the call, null when the list was empty. Like the other link
// helpers it leaves regionSize and the cursor alone, which are up to the caller.
GenericNode *ChunkNode::pushBackChild(GenericNode *child)
{
    GenericNode *former = lastChild;
    child->prev = lastChild;
    child->next = nullptr;
    if (lastChild != nullptr)
        lastChild->next = child;
    else
        firstChild = child;
    lastChild = child;
    numChildren++;
    return former;
}

void ChunkNode::insertChildAfter(GenericNode *after, GenericNode *child)
{
    child->prev = after;
    child->next = after->next;
    if (after->next != nullptr)
        after->next->prev = child;
    else
        lastChild = child;
    after->next = child;
    numChildren++;
}

// Only unlinks: the caller still owns the child. Its parent pointer stays set, so clearing a dirty
// leaf afterwards still reaches this node's count.
void ChunkNode::removeChild(GenericNode *child)
{
    if (child == nullptr)
        return;
    if (child->prev != nullptr)
        child->prev->next = child->next;
    else
        firstChild = child->next;
    if (child->next != nullptr)
        child->next->prev = child->prev;
    else
        lastChild = child->prev;
    child->prev = child->next = nullptr;
    numChildren--;
}

// Finds the leaf holding an offset by walking from the cursor, or from the nearer end when there
// is none. With leaves of 3000, 5000 and 4000 bytes and no cursor, offset 7000 is in the upper
// half, so the walk starts at the last leaf (start 8000), steps back to start 3000 and gives
// relOffset 4000. A following lookup of 8500 starts from that leaf, moves one forward and gives
// 500.
GenericNode *ChunkNode::findChildByOffset(uint64_t offset, uint64_t *relOffset)
{
    if (firstChild == nullptr || offset > regionSize)
        return nullptr;
    // The end of the node is a valid position: it gives the last leaf with relOffset equal to its
    // size, which is where an append continues.
    if (offset == regionSize) {
        GenericNode *last = lastChild;
        const uint64_t size = last->node->regionSize;
        if (size > regionSize)
            return nullptr;
        cursorChild = last;
        cursorStart = regionSize - size;
        *relOffset = size;
        return last;
    }
    GenericNode *child;
    uint64_t start;
    if (cursorChild != nullptr) {
        child = cursorChild;
        start = cursorStart;
    } else if (offset < regionSize / 2) {
        child = firstChild;
        start = 0;
    } else {
        child = lastChild;
        const uint64_t size = child->node->regionSize;
        if (size > regionSize)
            return nullptr;
        start = regionSize - size;
    }
    // Backward until the leaf starts at or before the offset ...
    while (offset < start) {
        child = child->prev;
        if (child == nullptr)
            return nullptr;
        const uint64_t size = child->node->regionSize;
        // A leaf larger than the bytes before the current start means that the sizes do not add
        // up; stopping here keeps the unsigned start from wrapping.
        if (size > start)
            return nullptr;
        start -= size;
    }
    // ... then forward to the leaf that holds it (skipping empty leaves).
    while (child != nullptr) {
        const uint64_t size = child->node->regionSize;
        if (offset < start + size)
            break;
        start += size;
        child = child->next;
    }
    if (child == nullptr)
        return nullptr;
    cursorChild = child;
    cursorStart = start;
    *relOffset = offset - start;
    return child;
}

// Returns the number of bytes taken, which is less than len when the node reaches kMaxSize, 0 when
// it is already full there, and -1 on failure. An offset past regionSize is refused, so the node
// never gets a gap.
int ChunkNode::writeLeaf(uint64_t offset, const uint8_t *src, int len)
{
    if (len < 1)
        return 0;
    if (offset > regionSize) {
        VLOG("ERROR: writeLeaf: offset(%llu) > regionSize(%llu)", (unsigned long long)offset,
             (unsigned long long)regionSize);
        return -1;
    }
    // Only a write that grows the node is cut to the limit. With a limit of 4194304, 1000 bytes at
    // offset 4194000 at the end of the node become 304.
    if (offset + uint64_t(len) > regionSize && offset + uint64_t(len) > kMaxSize) {
        if (offset >= kMaxSize)
            return 0;
        len = int(kMaxSize - offset);
    }
    ChunkTree *tree = owner ? owner->tree : nullptr;
    int done = 0;
    uint64_t pos = offset;
    while (done < len) {
        const int remaining = len - done;
        bool isTail = false;
        if (pos == regionSize) {
            isTail = true;
            bool intoLast = false;
            if (lastChild != nullptr) {
                if (!lastChild->ensureLoaded(true) || lastChild->nodeType != kRawNode) {
                    VLOG("ERROR: can't load in node\n");
                    return -1;
                }
                intoLast = lastChild->node->regionSize != uint64_t(RawNode::kMaxLeafSize);
            }
            // Appending continues in the last leaf while it has room. Otherwise an empty leaf is
            // added, and the lookup below returns it with a relative offset of 0.
            if (!intoLast)
                pushBackChild(new GenericNode(tree, owner));
        }
        uint64_t rel = 0;
        GenericNode *leaf = findChildByOffset(pos, &rel);
        if (leaf == nullptr) {
            VLOG("ERROR: writeLeaf: write beyond range: offset = %llu, parent = %llu, isTail = %d\n",
                 (unsigned long long)pos, (unsigned long long)regionSize, int(isTail));
            VLOG("ERROR: writeLeaf: numChildren = %d, firstChild = %llu, lastChild = %llu\n", int(numChildren),
                 (unsigned long long)(firstChild ? firstChild->node->regionSize : 0),
                 (unsigned long long)(lastChild ? lastChild->node->regionSize : 0));
            return -1;
        }
        int64_t count;
        // The last leaf may grow up to the largest leaf size. An inner leaf is written only up to
        // its present end, because growing it would shift all the bytes after it.
        if (leaf == lastChild)
            count = std::min<int64_t>(remaining, int64_t(RawNode::kMaxLeafSize) - int64_t(rel));
        else
            count = std::min<int64_t>(remaining, int64_t(leaf->node->regionSize) - int64_t(rel));
        if (count <= 0)
            return -1;
        int written = writeChild(leaf, rel, src + done, int(count));
        if (written <= 0) {
            // The leaf may have taken bytes before the failure.
            resyncRegionSize();
            markDirty();
            return -1;
        }
        pos += uint64_t(written);
        // Cutting moves bytes between leaves without changing their sum, so the node grows only
        // when the write went past its old end.
        if (pos > regionSize)
            regionSize = pos;
        done += written;
    }
    // Every change below has marked this node dirty already; rewriting equal
    // bytes leaves it clean.
    return done;
}

GenericNode *ChunkNode::newLeaf(const uint8_t *bytes, int len)
{
    UnpackedData *data = new UnpackedData(bytes, uint32_t(len));
    // Null goes back to the caller both when the data has no bytes and when the new position is
    // still a placeholder, that is, no leaf was made from them.
    if (data->data == nullptr) {
        delete data;
        return nullptr;
    }
    GenericNode *leaf = new GenericNode(owner ? owner->tree : nullptr, owner, data, true);
    if (leaf->isPlaceholder()) {
        delete leaf;
        return nullptr;
    }
    return leaf;
}

bool ChunkNode::findChunkBoundaries(RawNode *leaf, int relOffset, int len, std::list<int> *cuts)
{
    return ChunkBoundaries::findChunkBoundaries(leaf->bytes(), int(leaf->regionSize), relOffset, len, cuts);
}

// Writes into one leaf, then cuts it again around the written bytes. Only this leaf and those
// after it change, so the cursor that writeLeaf has just set on it keeps its start. The result
// counts the bytes written, not those moved; on -1 some moves may already be done, and writeLeaf
// then recounts the node.
int ChunkNode::writeChild(GenericNode *child, uint64_t relOffset, const uint8_t *src, int len)
{
    const int written = child->writeLeaf(relOffset, src, len);
    if (written < 0)
        return -1;
    if (!child->ensureLoaded(true) || child->nodeType != kRawNode)
        return -1;
    RawNode *leaf = static_cast<RawNode *>(child->node);
    NodeCache::Pin pin(nodeCache());

    std::list<int> cuts;
    // True means that the last cut leaves a tail shorter than kMinTail. For a leaf of 10000 bytes
    // with cuts 4000 and 9000, the last 1000 bytes go to the next leaf and this one shrinks to
    // 9000; the loop further down then moves bytes 4000 to 9000 into a new leaf.
    if (findChunkBoundaries(leaf, int(relOffset), len, &cuts) && !cuts.empty()) {
        // A short tail after the last cut goes to the front of the next leaf,
        // or becomes a leaf of its own at the end of the node.
        const int q = cuts.back();
        const int tail = int(leaf->regionSize) - q;
        bool placed = false;
        if (child->next != nullptr) {
            GenericNode *next = child->next;
            if (!next->ensureLoaded(true) || next->nodeType != kRawNode)
                return -1;
            RawNode *nextLeaf = static_cast<RawNode *>(next->node);
            placed = nextLeaf->mergeLeft(leaf->bytes() + q, tail);
            // The tail is shorter than kMinTail, so taking kMinTail bytes off the end of the next
            // leaf frees more than the tail needs. The moved bytes go right after that leaf, which
            // keeps the byte order.
            if (!placed && nextLeaf->regionSize >= uint64_t(ChunkBoundaries::kMinTail)) {
                // Make room: the next leaf's last 2048 bytes move to a new leaf after it.
                const int nextSize = int(nextLeaf->regionSize);
                GenericNode *moved = newLeaf(nextLeaf->bytes() + nextSize - ChunkBoundaries::kMinTail,
                                             ChunkBoundaries::kMinTail);
                if (moved == nullptr)
                    return -1;
                insertChildAfter(next, moved);
                if (!nextLeaf->shrinkRegionSize(uint64_t(nextSize - ChunkBoundaries::kMinTail)))
                    return -1;
                placed = nextLeaf->mergeLeft(leaf->bytes() + q, tail);
            }
        } else {
            GenericNode *last = newLeaf(leaf->bytes() + q, tail);
            if (last == nullptr)
                return -1;
            insertChildAfter(child, last);
            placed = true;
        }
        if (placed) {
            // The leaf gives up its tail only once the bytes are placed elsewhere; in the other
            // order they would be lost.
            if (!leaf->shrinkRegionSize(uint64_t(q)))
                return -1;
        } else {
            VLOG("ERROR: Unable to merge data to the left...\n");
        }
        // This cut is finished either way. If the tail found no place it is still in this leaf,
        // and the loop below moves it along with the bytes after the previous cut, if there is
        // one.
        cuts.pop_back();
    }

    // The other cuts, last first: each one's bytes up to the previous cut
    // become a new leaf right after this one.
    int end = int(leaf->regionSize);
    // Working from the back and inserting each piece right after the child leaves the pieces in
    // file order. For 12000 bytes with cuts 3000 and 7000, the piece 7000 to 12000 goes in first,
    // then 3000 to 7000 lands before it.
    for (auto it = cuts.rbegin(); it != cuts.rend(); ++it) {
        const int p = *it;
        if (p <= 0 || p >= end)
            continue;
        GenericNode *piece = newLeaf(leaf->bytes() + p, end - p);
        if (piece == nullptr)
            return -1;
        insertChildAfter(child, piece);
        end = p;
    }
    // One shrink at the end, because the pieces were all read from this leaf's bytes.
    if (uint64_t(end) != leaf->regionSize && !leaf->shrinkRegionSize(uint64_t(end)))
        return -1;
    // New, grown and cut leaves are dirty and have marked this node dirty.
    return written;
}

// Reads across leaves and may succeed with fewer bytes than asked when the node ends first, so
// callers must look at got. With leaves of 3000 and 5000 bytes, 4000 bytes from offset 2000 are
// 1000 from the first leaf and 3000 from the start of the second.
bool ChunkNode::readLeaf(uint64_t offset, uint8_t *dst, int len, int *got)
{
    if (got)
        *got = 0;
    uint64_t rel = 0;
    GenericNode *leaf = findChildByOffset(offset, &rel);
    if (leaf == nullptr) {
        VLOG("ERROR: readLeaf: beyond range: offset = %llu, parent = %llu\n", (unsigned long long)offset,
             (unsigned long long)regionSize);
        return false;
    }
    int total = 0;
    while (leaf != nullptr && total < len) {
        int n = 0;
        // Noted before ensureLoaded, after which a leaf that this read brought in looks like one
        // that was there before. Only the former is reported to the cache.
        const bool stored = leaf->isPlaceholder();
        bool ok = leaf->ensureLoaded(true) && leaf->nodeType == kRawNode && rel <= leaf->node->regionSize;
        if (ok && stored && leaf->tree != nullptr && leaf->tree->nodeCache() != nullptr)
            leaf->tree->nodeCache()->leafLoadedByRead(leaf);
        int want = 0;
        if (ok) {
            // The check of rel against the leaf size above keeps this unsigned difference from
            // wrapping.
            want = int(std::min<uint64_t>(uint64_t(len - total), leaf->node->regionSize - rel));
            ok = leaf->node->readLeaf(rel, dst + total, want, &n);
        }
        if (!ok) {
            VLOG("ERROR: ChunkNode: Unable to read from child, relOffset=%llu, rdEntry=%llu\n",
                 (unsigned long long)rel, (unsigned long long)total);
            return false;
        }
        total += n;
        if (n < want)
            break;
        leaf = leaf->next;
        rel = 0;
    }
    if (got)
        *got = total;
    return true;
}

// Removes leaves from the back until keep is last; a null keep empties the node. The caller sets
// regionSize afterwards.
void ChunkNode::dropLeavesAfter(GenericNode *keep)
{
    while (lastChild != nullptr && lastChild != keep) {
        GenericNode *leaf = lastChild;
        removeChild(leaf);
        // A cursor on a deleted leaf would be followed by the next lookup.
        if (cursorChild == leaf)
            cursorChild = nullptr;
        leaf->decRefTree();
        delete leaf;
    }
}

// Recounts the node from its leaves after a step failed halfway. The cursor goes too, since its
// stored start may no longer fit the sizes.
void ChunkNode::resyncRegionSize()
{
    uint64_t total = 0;
    for (GenericNode *child = firstChild; child != nullptr; child = child->next)
        total += child->node->regionSize;
    regionSize = total;
    cursorChild = nullptr;
}

// Cuts the node to its first size bytes; it never grows it, and an equal size changes nothing and
// leaves it clean.
bool ChunkNode::shrinkRegionSize(uint64_t size)
{
    if (size > regionSize)
        return false;
    if (size == regionSize)
        return true;
    // Handled apart because size - 1 below would wrap around.
    if (size == 0) {
        dropLeavesAfter(nullptr);
    } else {
        uint64_t rel = 0;
        // Looks up the last byte kept, not the first one dropped. With leaves of 3000 and 5000
        // bytes and size 3000, offset 2999 gives the first leaf and rel 2999, so it keeps 3000
        // bytes; offset 3000 would keep the second leaf with nothing in it.
        GenericNode *keep = findChildByOffset(size - 1, &rel);
        if (keep == nullptr) {
            VLOG("ERROR: condition in shrinkRegionSize()\n");
            return false;
        }
        dropLeavesAfter(keep);
        if (!keep->ensureLoaded(true) || !keep->node->shrinkRegionSize(rel + 1)) {
            VLOG("ERROR: node->shrinkRegionSize(%llu+1) has failed\n", (unsigned long long)rel);
            // The leaves after keep are already gone, so the old regionSize no longer holds even
            // though the shrink failed.
            resyncRegionSize();
            markDirty();
            return false;
        }
    }
    regionSize = size;
    cursorChild = nullptr;
    // Needed even when the kept leaf stays whole: dropping leaves changes the child list.
    markDirty();
    return true;
}
