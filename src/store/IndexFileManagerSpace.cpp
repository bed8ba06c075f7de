// Chunk index: cluster space. Regions of whole 512-byte segments in cluster
// files of at most 32 MiB, 512 free lists of regions by segment count, the
// cluster order of all regions, LRU stamps and the three byte counters.
#include "IndexFileManager.h"

#include "LocalClientFS.h"
#include "Log.h"
#include "NFSSetAttrib.h"
#include "PathHelper.h"
#include "RepositoryProperties.h"

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

std::string IndexFileManager::clusterPath(uint32_t cluster) const
{
    return ".chunks/" + PathHelper::handle2Filename(cluster);
}

// Finds room for `size` bytes and returns its entry number, or 0 on failure. It reuses a free
// region of the same segment count if there is one, and otherwise appends after the last region.
// The entry has no id yet; allocChunk gives it one.
uint32_t IndexFileManager::popFree(uint32_t size)
{
    if (!valid_)
        return 0;
    if (size == 0 || size > kFreeLists * kSegmentSize) {
        VLOG("ERROR: IndexFileManager::popFree - invalid chunk size %u\n", size);
        return 0;
    }
    // List k holds regions of k + 1 segments. Sizes 1 to 512 give k = 0, 513 gives 1, and 1300
    // needs 3 segments and gives 2.
    const uint32_t k = (size + kSegmentSize - 1) / kSegmentSize - 1;
    int rebuilds = 0;
    uint32_t skipToCluster = 0; // set when a cluster file keeps contradicting the index

    for (;;) {
        // Checked again on each pass, because an earlier pass may have rebuilt the index.
        if (!valid_)
            return 0;
        // 1. A free region of exactly the right length.
        uint32_t head = freeListHead(k);
        if (head != 0) {
            bool inRange = entries_.inBounds(head) && meta_.inBounds(head);
            const char *problem = nullptr;
            if (!inRange || entries_[head].hasId() || entries_[head].cluster() == 0)
                problem = "ERROR: IndexFileManager::popFree attempted to pop off a non-free item!\n";
            else if (entries_[head].segments() != k + 1)
                problem = "ERROR: IndexFileManager:popFree Mismatch in bucket sizes!\n";
            if (problem) {
                VLOG("%s", problem);
                // Three contradictions lead to a rebuild and another try; the fourth gives up, so
                // a damaged list cannot keep the loop running.
                if (++rebuilds > 3)
                    return 0;
                reconstruct();
                continue;
            }
            IFMEntriesItem &item = entries_[head];
            IFMMetaItem &m = meta_[head];
            // Taken before the size changes, so the free bytes lose what this region added to them
            // and the unreferenced bytes gain its new amount.
            uint64_t oldR = item.regionBytes();
            item.setSize(size);
            uint64_t newR = item.regionBytes();
            uint32_t next = m.freeNext();
            m.setFree(false);
            m.setFreeNext(0);
            m.setFreePrev(0);
            // The list is unlinked at its head. The new head must have a previous link of 0,
            // because removeFromFreeList recognises the head by that.
            freeHeads_[k].set(next);
            if (next != 0)
                meta_[next].setFreePrev(0);
            // The region leaves the free bytes and counts as unreferenced, as a new one does.
            props_->setFreeBytes(props_->getFreeBytes() - oldR);
            props_->setUnreferencedBytes(props_->getUnreferencedBytes() + newR);
            entriesFile_.setDirty();
            metaFile_.setDirty();
            return head;
        }

        // 2. A new region after the last one.
        uint32_t e = allocEntry();
        // Entry `e` is vacant but already off the entries free list, so a path that tries again
        // without a rebuild has to put it back.
        if (e == 0)
            return 0;
        uint32_t last = metaHeadWord();
        uint32_t records = entryRecordCount();
        // An empty order is marked by kNoRegion, so 0 is never valid here. The record count is
        // read after allocEntry, which may have added a record.
        if (last == 0 || (last != kNoRegion && (last >= records || entries_[last].cluster() == 0))) {
            VLOG("ERROR: IndexFileManager::popFree lastChunkIdx exceeded bounds!\n");
            if (++rebuilds > 3)
                return 0;
            reconstruct();
            continue;
        }

        // 3. Place it.
        uint32_t cluster = 1, segOffset = 0, lastEnd = 0;
        bool newCluster = true;
        if (last != kNoRegion) {
            const IFMEntriesItem &prev = entries_[last];
            uint32_t n = prev.cluster();
            uint64_t end = uint64_t(prev.segOffset()) + prev.segments();
            // One segment is kept in reserve when testing the limit. With a 32 MiB limit and a
            // size of 512, a region may start at segment 65534, while 65535 already moves on to
            // the next cluster.
            if ((end + 1) * kSegmentSize + size <= kMaxClusterBytes) {
                cluster = n;
                segOffset = uint32_t(end);
                lastEnd = uint32_t(end);
                newCluster = false;
            } else {
                cluster = n + 1;
            }
        }
        // Once a cluster file has been given up, placement starts at segment 0 of a later one,
        // whatever the last region says.
        if (skipToCluster > cluster) {
            cluster = skipToCluster;
            segOffset = 0;
            newCluster = true;
        }

        // 4. The cluster file must not hold more than the index accounts for.
        if (int64_t(cluster) != lastComparedCluster_) {
            // The file is looked at once per cluster, as lastComparedCluster_ remembers the last
            // one that agreed. A file without attributes counts as empty.
            std::unique_ptr<NFSFileAttrib> attr(clientFS_->getAttr(clusterPath(cluster).c_str()));
            uint64_t length = attr ? attr->size : 0;
            // A new cluster must have no bytes at all. A cluster in use may reach one segment past
            // the last region: if that ends at segment 13, up to 14 * 512 = 7168 bytes are
            // accepted.
            bool contradicts = newCluster ? length != 0 : length > (uint64_t(lastEnd) + 1) * kSegmentSize;
            if (contradicts) {
                VLOG("ERROR: IndexFileManager::popFree - allocating bytes in file - but region already exists in "
                     "file!...");
                // The first contradiction may come from an outdated index, so it is rebuilt once
                // before the file's own contents are taken as the reason to move on.
                if (rebuilds < 1) {
                    rebuilds++;
                    reconstruct();
                    continue;
                }
                // The rebuild did not explain the file's bytes: leave them alone
                // and begin the next cluster file.
                if (++rebuilds > 1000)
                    return 0;
                skipToCluster = cluster + 1;
                // The next pass calls allocEntry again, so without this the entry would be lost to
                // both lists.
                setFirstFreeEntryBack(e);
                continue;
            }
            // Set only after the file agreed, so a cluster that was skipped is not remembered as
            // checked.
            lastComparedCluster_ = cluster;
        }

        // 5. Fill the entry and append it to the cluster order.
        IFMEntriesItem &item = entries_[e];
        // Leftovers from an earlier use must go, since an entry with an id would be taken for a
        // stored chunk.
        item.clear();
        item.setCluster(cluster);
        item.setSegOffset(segOffset);
        item.setSize(size);
        IFMMetaItem &m = meta_[e];
        m.clear();
        // The order links use 0 for "no neighbour", whereas the head word uses kNoRegion for an
        // empty order, so the value is translated here.
        uint32_t prevLast = last == kNoRegion ? 0 : last;
        m.setOrderPrev(prevLast);
        if (prevLast != 0)
            meta_[prevLast].setOrderNext(e);
        // The head word names the last region of the order, which is where the next new region is
        // placed.
        setMetaHeadWord(e);
        // Booked as unreferenced for now; allocChunk moves the bytes once the entry has a
        // reference.
        props_->setUnreferencedBytes(props_->getUnreferencedBytes() + item.regionBytes());
        entriesFile_.setDirty();
        metaFile_.setDirty();
        return e;
    }
}

// Puts a vacant entry taken by allocEntry back on the entries free list.
void IndexFileManager::setFirstFreeEntryBack(uint32_t e)
{
    // Clearing has to come first, because the link to the next vacant entry is stored in the entry
    // itself.
    entries_[e].clear();
    entries_[e].setChainNext(firstFreeEntry());
    setFirstFreeEntry(e);
    entriesFile_.setDirty();
}

// Turns the place of an entry into a free region: the id and the reference
// fields go, cluster, offset and size stay, the region's bytes move from the
// referenced or unreferenced counter to the free one, and the region joins its
// free list.
void IndexFileManager::releaseRegion(uint32_t entryIndex)
{
    IFMEntriesItem &item = entries_[entryIndex];
    uint32_t cluster = item.cluster();
    uint32_t segOffset = item.segOffset();
    uint32_t size = item.size();
    uint64_t r = item.regionBytes();
    // Place, byte count and total are all read before the clear, because the total decides which
    // counter gives up the bytes.
    bool referenced = item.total() > 0;
    item.clear();
    item.setCluster(cluster);
    item.setSegOffset(segOffset);
    item.setSize(size);
    entriesFile_.setDirty();
    if (referenced)
        props_->setReferencedBytes(props_->getReferencedBytes() - r);
    else
        props_->setUnreferencedBytes(props_->getUnreferencedBytes() - r);
    props_->setFreeBytes(props_->getFreeBytes() + r);
    // Comes last, because addToFreeList refuses an entry that still has an id and picks the list
    // from the segment count restored above.
    addToFreeList(entryIndex);
}

bool IndexFileManager::addToFreeList(uint32_t entryIndex)
{
    if (!valid_ || !entries_.inBounds(entryIndex) || !meta_.inBounds(entryIndex))
        return false;
    IFMEntriesItem &item = entries_[entryIndex];
    IFMMetaItem &m = meta_[entryIndex];
    uint32_t segments = item.segments();
    // Refusing an entry that is already free keeps it from being linked twice, which would turn
    // the list into a loop. The segment limits keep the list number in range.
    if (item.hasId() || m.isFree() || item.cluster() == 0 || segments == 0 || segments > kFreeLists)
        return false;
    uint32_t k = segments - 1;
    // The region goes in at the front, so the most recently freed region of a length is the first
    // one popFree reuses.
    uint32_t oldHead = freeHeads_[k].get();
    m.setFree(true);
    m.setFreeNext(oldHead);
    if (oldHead != 0)
        meta_[oldHead].setFreePrev(entryIndex);
    m.setFreePrev(0);
    freeHeads_[k].set(entryIndex);
    metaFile_.setDirty();
    return true;
}

// Moves the region's bytes between two counters, so their sum stays the same. Any delta other than
// 1 or -1, such as the 0 returned when zero was not crossed, does nothing.
void IndexFileManager::updateStatContext(uint32_t entryIndex, int delta)
{
    if (delta != 1 && delta != -1)
        return;
    uint64_t r = entries_[entryIndex].regionBytes();
    if (delta == 1) {
        props_->setUnreferencedBytes(props_->getUnreferencedBytes() - r);
        props_->setReferencedBytes(props_->getReferencedBytes() + r);
    } else {
        props_->setReferencedBytes(props_->getReferencedBytes() - r);
        props_->setUnreferencedBytes(props_->getUnreferencedBytes() + r);
    }
}

// Counts the three totals afresh from the entries. The groups must match the step-by-step updates
// elsewhere: a total below 1 is unreferenced, the same border that referencedChange uses.
void IndexFileManager::recomputeStats()
{
    if (!valid_)
        return;
    uint64_t referenced = 0, unreferenced = 0, freeBytes = 0;
    uint32_t records = entryRecordCount();
    for (uint32_t i = 1; i < records; i++) {
        const IFMEntriesItem &item = entries_[i];
        // Cluster 0 marks an entry without a place, so it belongs to none of the counters.
        if (item.cluster() == 0)
            continue;
        if (!item.hasId() && meta_[i].isFree())
            freeBytes += item.regionBytes();
        else if (!item.hasId())
            unreferenced += item.regionBytes(); // handed out by popFree, its chunk not stored yet
        else if (item.total() < 1)
            unreferenced += item.regionBytes();
        else
            referenced += item.regionBytes();
    }
    props_->setReferencedBytes(referenced);
    props_->setUnreferencedBytes(unreferenced);
    props_->setFreeBytes(freeBytes);
}

void IndexFileManager::recomputeLruStamp()
{
    uint64_t highest = 0;
    // Bounded by both tables, so a metadata table shorter than the entry table is not read past
    // its end.
    uint32_t records = std::min<uint32_t>(entryRecordCount(), uint32_t(meta_.upperBound()));
    for (uint32_t i = 1; i < records; i++) {
        const IFMMetaItem &m = meta_[i];
        if (!m.isFree())
            highest = std::max(highest, m.lruStamp());
    }
    // The counter resumes from the highest stamp held by a region that is not free, or from 0 if
    // there is none.
    lruCounter_ = highest;
}

void IndexFileManager::removeFromFreeList(uint32_t entryIndex)
{
    IFMMetaItem &m = meta_[entryIndex];
    // An entry that is not on a free list is left alone, so callers need not test for it.
    if (!m.isFree())
        return;
    uint32_t prev = m.freePrev();
    uint32_t next = m.freeNext();
    if (prev != 0) {
        meta_[prev].setFreeNext(next);
    } else {
        // Without a previous link the region should be the head of its list. The list is found
        // from the segment count, so the size must not have changed since the region was added,
        // and the head is replaced only if it really is this entry.
        uint32_t segments = entries_[entryIndex].segments();
        if (segments >= 1 && segments <= kFreeLists && freeHeads_[segments - 1].get() == entryIndex)
            freeHeads_[segments - 1].set(next);
    }
    if (next != 0)
        meta_[next].setFreePrev(prev);
    m.setFreePrev(0);
    m.setFreeNext(0);
    m.setFree(false);
    metaFile_.setDirty();
}

void IndexFileManager::removeFromOrder(uint32_t entryIndex)
{
    IFMMetaItem &m = meta_[entryIndex];
    uint32_t prev = m.orderPrev();
    uint32_t next = m.orderNext();
    if (prev != 0)
        meta_[prev].setOrderNext(next);
    // Without a next link the entry may be the last region. The head word then moves back to its
    // predecessor, or to kNoRegion if the order is now empty.
    if (next != 0)
        meta_[next].setOrderPrev(prev);
    else if (metaHeadWord() == entryIndex)
        setMetaHeadWord(prev != 0 ? prev : kNoRegion);
    m.setOrderPrev(0);
    m.setOrderNext(0);
    metaFile_.setDirty();
}

// Cuts the unused tail off each cluster file. With chunks at segments 0 to 3 and 10 to 11 and free
// regions at 4 to 9 and 12 to 20, only 12 to 20 goes; the gap before the last chunk stays
// available for reuse.
int IndexFileManager::freeupSpace()
{
    if (!valid_)
        return 0;
    struct LastChunk {
        uint32_t entry;
        uint32_t segOffset;
        uint64_t end; // in bytes
    };
    std::map<uint32_t, LastChunk> lastChunk;
    uint32_t records = entryRecordCount();
    uint32_t highest = 0;
    for (uint32_t i = 1; i < records; i++) {
        const IFMEntriesItem &item = entries_[i];
        if (!item.hasId() || item.cluster() == 0)
            continue;
        auto it = lastChunk.find(item.cluster());
        if (it == lastChunk.end() || item.segOffset() > it->second.segOffset)
            lastChunk[item.cluster()] = {i, item.segOffset(), uint64_t(item.segOffset()) * kSegmentSize +
                                                                  item.regionBytes()};
        // Tracks the last chunk over all clusters, by cluster and then by offset, because it
        // becomes the end of the order.
        if (highest == 0 || item.cluster() > entries_[highest].cluster() ||
            (item.cluster() == entries_[highest].cluster() && item.segOffset() > entries_[highest].segOffset()))
            highest = i;
    }

    std::map<uint32_t, bool> touched; // cluster -> lost regions
    for (uint32_t i = 1; i < records; i++) {
        IFMEntriesItem &item = entries_[i];
        uint32_t cluster = item.cluster();
        if (cluster == 0)
            continue;
        auto it = lastChunk.find(cluster);
        // A cluster without any stored chunk loses all its regions.
        bool after = it == lastChunk.end() || item.segOffset() > it->second.segOffset;
        if (!after)
            continue;
        // The first pass took the highest offset among entries with an id, so none of them should
        // lie beyond it; one that does is logged and kept.
        if (item.hasId()) {
            VLOG("ERROR: IFM::freeupSpace - empty entry assertion failed...\n");
            continue;
        }
        // Both unlinking steps and the byte count need the entry's size and links, so they come
        // before the two records are cleared.
        removeFromFreeList(i);
        removeFromOrder(i);
        props_->setFreeBytes(props_->getFreeBytes() - item.regionBytes());
        meta_[i].clear();
        setFirstFreeEntryBack(i);
        touched[cluster] = true;
    }
    // Every region past this chunk has been dropped, so it is the last one, and popFree will
    // append after it.
    setMetaHeadWord(highest != 0 ? highest : kNoRegion);
    if (highest != 0)
        meta_[highest].setOrderNext(0);
    entriesFile_.setDirty();
    metaFile_.setDirty();

    for (const auto &entry : touched) {
        std::string path = clusterPath(entry.first);
        auto it = lastChunk.find(entry.first);
        if (it == lastChunk.end()) {
            // No chunk is left in this cluster, so its file is removed instead of being cut to
            // length zero.
            clientFS_->rm(path.c_str());
        } else {
            NFSSetAttrib attrs;
            // The new length ends with the last chunk's region, whose start is its segment offset
            // times the segment size; offset 10 starts at byte 5120.
            attrs.size = it->second.end;
            clientFS_->setAttr(path.c_str(), attrs);
        }
    }
    // File lengths have changed, and -1 matches no cluster, so the next new region compares its
    // file with the index again.
    lastComparedCluster_ = -1;
    return 0;
}
