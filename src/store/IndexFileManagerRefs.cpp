// Chunk index: reference counts by revision, the zero-reference queue and its
// purge, the return to the last closed state and mark-and-sweep.
#include "IndexFileManager.h"

#include "Log.h"
#include "RepositoryProperties.h"

namespace {

// Counts kept in the entry are held to the signed 24-bit range, -8388608 to 8388607, so arithmetic
// on them is done in 64 bits and passed through clamp24 before it is stored.
constexpr int32_t kMax24 = 0x7FFFFF;
constexpr int32_t kMin24 = -0x800000;

int32_t clamp24(int64_t v)
{
    if (v > kMax24)
        return kMax24;
    if (v < kMin24)
        return kMin24;
    return int32_t(v);
}

// Reports only crossings between "not above zero" and "above zero", which is what the byte
// counters depend on: 0 to 1 gives 1, 1 to 0 gives -1, 1 to 2 gives 0.
int referencedChange(int64_t before, int64_t after)
{
    if (before <= 0 && after > 0)
        return 1;
    if (before > 0 && after <= 0)
        return -1;
    return 0;
}

} // namespace

// ---- Entry operations ----

void IFMEntriesItem::updateMarkers(uint32_t a)
{
    // An open sync count blocks folding, and a marker at or past `a` means the entry is already
    // folded that far, so repeated calls change nothing.
    if (syncCount() != 0 || markerRev() >= a)
        return;
    if (pendingRev() > a) {
        // The pending count belongs to a revision after `a`, still open: none
        // of it is committed as of `a`. The committed count is valid as of `a`.
        if (refCount() != 0)
            setMarkerRev(a);
        return;
    }
    int64_t s = int64_t(refCount()) + pendingCount();
    // An entry with nothing committed and nothing to commit keeps its old marker. Moving the
    // marker up would make refIsZero fail for older revisions in which the count was already zero.
    if (refCount() == 0 && s == 0)
        return;
    setRefCount(uint32_t(s < 0 ? 0 : s));
    // When the sum reaches zero the marker takes the revision that made the change, not `a`. With
    // a committed count of 1, a pending -1 for revision 7 and `a` = 9, the entry ends with count
    // 0, marker 7 and pending revision 10, so refIsZero(6) is false and refIsZero(7) is true.
    setMarkerRev(s != 0 ? a : pendingRev());
    setPendingRev(a + 1);
    setPendingCount(0);
}

// All three counts must be zero, and the marker must not lie after `a`. Callers pass the oldest
// kept revision, so an entry that dropped to zero later than that still counts as needed.
bool IFMEntriesItem::refIsZero(uint32_t a) const
{
    return syncCount() == 0 && refCount() == 0 && pendingCount() == 0 && markerRev() <= a;
}

// Adds one reference at revision `a`, either to the sync count or to the pending count, and
// returns the zero crossing for updateStatContext. A result of 0 can mean "refused" as well as "no
// crossing".
int IFMEntriesItem::incRefCount(uint32_t a, bool sync, bool update)
{
    // Revision `a` is already folded into the committed count, so a late change to it is ignored.
    // The test also catches `a` = 0, which keeps the `a - 1` below from wrapping.
    if (markerRev() >= a)
        return 0;
    int64_t before = total();
    if (sync) {
        // The lowest bit of the sync count is a flag, so one reference is worth 2. closeSyncOp
        // shifts the flag away.
        setSyncCount(clamp24(int64_t(syncCount()) + 2));
    } else {
        // Older pending changes are folded first so that the pending count holds only what belongs
        // to `a`. With committed 2, pending 1 for revision 4, marker 3 and `a` = 6, folding gives
        // committed 3 and pending 0, and the increment then makes pending 1.
        if (update)
            updateMarkers(a - 1);
        if (pendingRev() < a)
            setPendingRev(a);
        setPendingCount(clamp24(int64_t(pendingCount()) + 1));
    }
    return referencedChange(before, total());
}

// Mirror of incRefCount, except that a total of zero or less is left as it is: surplus decrements
// are dropped instead of being held against later increments.
int IFMEntriesItem::decRefCount(uint32_t a, bool sync, bool update)
{
    if (markerRev() >= a)
        return 0;
    int64_t before = total();
    if (sync) {
        if (total() > 0)
            setSyncCount(clamp24(int64_t(syncCount()) - 2));
    } else {
        if (update)
            updateMarkers(a - 1);
        if (pendingRev() < a)
            setPendingRev(a);
        if (total() > 0)
            setPendingCount(clamp24(int64_t(pendingCount()) - 1));
    }
    return referencedChange(before, total());
}

// Throws away the sync references while leaving the committed and pending counts alone. A nonzero
// `flag` leaves the value 1, which is the flag bit with a count of zero.
int IFMEntriesItem::resetSyncOp(uint32_t a, int flag)
{
    if (markerRev() >= a)
        return 0;
    int64_t before = total();
    setSyncCount(flag ? 1 : 0);
    return referencedChange(before, total());
}

// Commits the sync count as of revision `a`. The pending count is not touched.
void IFMEntriesItem::closeSyncOp(uint32_t a)
{
    if (markerRev() >= a)
        return;
    if (refCount() == 0 && syncCount() == 0)
        return;
    // The shift drops the flag bit and halves the rest, also for negative values: committed 5 with
    // sync count -5 gives 5 + (-3) = 2.
    int64_t n = int64_t(refCount()) + (syncCount() >> 1);
    // From here on, increments and decrements at revisions up to `a` are refused, because the
    // marker covers them.
    setMarkerRev(a);
    setRefCount(uint32_t(n < 0 ? 0 : n));
    setSyncCount(0);
}

// ---- Helpers ----

uint32_t IndexFileManager::curRev() const { return props_->getCurRevID(); }
uint32_t IndexFileManager::closedRev() const { return props_->getClosedRevID(); }
uint32_t IndexFileManager::oldestRev() const { return props_->getOldestRevID(); }

// Queues the entry only if it is zero for every revision still kept. The queue is a set, so
// queuing an entry twice has no effect.
void IndexFileManager::queueIfZero(uint32_t entryIndex)
{
    if (entries_[entryIndex].refIsZero(oldestRev()))
        zeroRefQueue_.insert(entryIndex);
}

// Moves the entry's region between the referenced and unreferenced byte
// counters when its total crossed zero since it was `before`.
void IndexFileManager::updateStatForTotal(uint32_t entryIndex, int64_t before)
{
    updateStatContext(entryIndex, referencedChange(before, entries_[entryIndex].total()));
}

// Brings the total T of an entry to `count` by increments or decrements at
// revision `cur` (the first one folds what is pending); a T already equal to
// `count` only folds what is committed as of `closed`.
void IndexFileManager::adjustTotal(uint32_t entryIndex, int64_t count, uint32_t cur, uint32_t closed)
{
    IFMEntriesItem &item = entries_[entryIndex];
    const int64_t t = item.total();
    // Leaving early needs no counter update, since the total is already on the wanted side of
    // zero.
    if (count == t) {
        item.updateMarkers(closed);
        return;
    }
    if (t < count) {
        // count - T increments; after the first, the rest go straight to P.
        int64_t steps = count - t;
        // The first step goes through incRefCount so that it folds old changes and sets the
        // pending revision. Its result is 0 both when refused and when zero is not crossed, so the
        // total is compared too; a refused step must not be followed by the bulk addition. From 1
        // to 4: the first step gives 2, then 2 more are added.
        if (item.incRefCount(cur, false, true) != 0 || item.total() != t) {
            if (steps > 1)
                item.setPendingCount(clamp24(int64_t(item.pendingCount()) + steps - 1));
        }
    } else {
        int64_t steps = t - count;
        // The same test as for increments. From 5 to 2 there are 3 steps: the first gives 4, and
        // min(2, 4) = 2 more are taken off at once.
        if (item.decRefCount(cur, false, true) != 0 || item.total() != t) {
            // Each further decrement applies while the total is above 0.
            int64_t more = std::min<int64_t>(steps - 1, std::max<int64_t>(item.total(), 0));
            if (more > 0)
                item.setPendingCount(clamp24(int64_t(item.pendingCount()) - more));
        }
    }
    updateStatForTotal(entryIndex, t);
}

// The stamp and record of an id in the sync map.
uint64_t IndexFileManager::syncStamp(const StoreDescID &id, bool *found, ExtStoreDescID *record)
{
    // Only the id of the key is filled in, so the lookup relies on the map matching records by id
    // and not by revision, count or size.
    ExtStoreDescID key;
    key.id = id;
    auto it = syncMap_.find(key);
    *found = it != syncMap_.end();
    // `found` tells a missing record from one whose stamp is 0, a value setChunkRefCount does
    // store.
    if (!*found)
        return 0;
    // The reference count is part of the map's key object, so the caller needs a copy of the key
    // to read it.
    if (record)
        *record = it->first;
    return it->second;
}

// A chunk given sync references in the interval joins the sync map (when the
// other replica's list did not bring it), so that closing the interval commits
// or discards its sync count.
void IndexFileManager::noteSyncTouch(const StoreDescID &id, uint32_t rev, uint32_t size, uint64_t stamp)
{
    ExtStoreDescID key(id, rev, 0, size);
    // emplace leaves an existing record alone, so a count and stamp already in the map win over
    // this touch.
    syncMap_.emplace(key, stamp);
}

static void fillPlace(const IFMEntriesItem &item, ClusterFields *place)
{
    if (!place)
        return;
    place->cluster = item.cluster();
    place->segOffset = item.segOffset();
    place->size = item.size();
}

// ---- Index operations ----

bool IndexFileManager::allocChunk(const StoreDescID &id, uint32_t size, uint32_t rev, bool sync, bool noInterval,
                                  ClusterFields *place)
{
    if (!valid_)
        return false;
    // Entry number 0 stands for "none" throughout the index. The entry must be looked up after
    // this call, because popFree may rebuild the index.
    uint32_t e = popFree(size);
    if (e == 0) {
        VLOG("ERROR: unable to popFree => entryIndex = %d\n", 0);
        return false;
    }
    IFMEntriesItem &item = entries_[e];
    item.setId(id);
    item.setRefCount(0);
    item.setChainNext(0);
    item.setPendingRev(rev);
    ExtStoreDescID record;
    bool inMap = false;
    uint64_t stamp = syncStamp(id, &inMap, &record);
    // A chunk unknown to the sync map starts with exactly one reference, held as 2 in the sync
    // count or as 1 in the pending count.
    if (!inMap) {
        item.setSyncCount(sync ? 2 : 0);
        item.setPendingCount(sync ? 0 : 1);
        meta_[e].setLruStamp(nextStamp());
    } else {
        // The record's count becomes a sync count with the flag set, for example 3 becomes 7, and
        // the chunk takes over the record's stamp instead of a new one.
        item.setSyncCount(clamp24(2 * int64_t(record.refCount) + 1));
        item.setPendingCount(sync ? 0 : 1);
        meta_[e].setLruStamp(stamp);
    }
    // The marker must stay below `rev`, or later changes at `rev` would be refused. With
    // `noInterval` and `rev` 8 it is 7; the check for 0 prevents a wrap.
    item.setMarkerRev(rev != 0 && noInterval ? rev - 1 : 0);
    if (sync && !inMap)
        noteSyncTouch(id, rev, item.size(), meta_[e].lruStamp());
    // popFree booked the region as unreferenced. This has to happen before insertIndex can fail,
    // because releaseRegion picks the counter to reduce from the entry's total.
    if (item.total() > 0)
        updateStatContext(e, 1);
    entriesFile_.setDirty();
    metaFile_.setDirty();
    fillPlace(item, place);
    if (!insertIndex(id, e)) {
        // Not linked (the id is already present or its chain is broken): the
        // place goes back to the free regions so that nothing is orphaned.
        releaseRegion(e);
        return false;
    }
    return true;
}

bool IndexFileManager::undoAllocChunk(const StoreDescID &id)
{
    // Drops the whole entry, whatever its counts, not just one reference.
    return removeChunk(id);
}

// Returns whether the chunk exists, not whether the count moved: a change refused by the marker
// still fills `place`, renews the stamp and returns true.
bool IndexFileManager::incChunkRef(const StoreDescID &id, ClusterFields *place, uint32_t rev, bool sync, bool update)
{
    uint32_t e = findEntry(id);
    if (e == 0)
        return false;
    IFMEntriesItem &item = entries_[e];
    fillPlace(item, place);
    updateStatContext(e, item.incRefCount(rev, sync, update));
    meta_[e].setLruStamp(nextStamp());
    if (sync)
        noteSyncTouch(id, rev, item.size(), meta_[e].lruStamp());
    entriesFile_.setDirty();
    metaFile_.setDirty();
    return true;
}

bool IndexFileManager::decChunkRef(const StoreDescID &id, ClusterFields *place, uint32_t rev, bool sync, bool update,
                                   bool discard)
{
    uint32_t e = findEntry(id);
    if (e == 0)
        return false;
    IFMEntriesItem &item = entries_[e];
    fillPlace(item, place);
    if (discard) {
        item.updateMarkers(closedRev());
        // Must be read before the counts are cleared, since the total is gone afterwards.
        bool wasReferenced = item.total() > 0;
        item.setRefCount(0);
        item.setSyncCount(0);
        item.setPendingCount(0);
        // With marker 0 and all counts zero, refIsZero holds for any oldest revision, so the next
        // purge need not wait for older revisions to go.
        item.setMarkerRev(0);
        // Keep the byte counters equal to what recomputeStats finds.
        if (wasReferenced)
            updateStatContext(e, -1);
        zeroRefQueue_.insert(e);
    } else {
        updateStatContext(e, item.decRefCount(rev, sync, update));
        // Queued without looking at the count; purgeZeroRefChunks tests each entry again and
        // passes over those still in use.
        zeroRefQueue_.insert(e);
        if (sync)
            noteSyncTouch(id, rev, item.size(), meta_[e].lruStamp());
    }
    entriesFile_.setDirty();
    return true;
}

// Inside the sync interval the count is written through the sync count and committed when the
// interval closes. Outside it only `rev` 0xFFFFFFFF is accepted, and the change is booked at the
// current revision.
bool IndexFileManager::setChunkRefCount(const StoreDescID &id, uint32_t count, uint32_t rev)
{
    uint32_t e = findEntry(id);
    if (e == 0)
        return false;
    IFMEntriesItem &item = entries_[e];
    if (syncSet_ && syncStart_ <= rev && rev <= syncEnd_) {
        if (item.markerRev() < rev) {
            int64_t before = item.total();
            // Chosen so that closeSyncOp arrives at exactly `count`: with 5 committed and 2
            // wanted, the value is 2 * (2 - 5) + 1 = -5, and 5 + (-5 >> 1) = 2.
            item.setSyncCount(clamp24(2 * (int64_t(count) - int64_t(item.refCount())) + 1));
            ExtStoreDescID key(id, rev, count, item.size());
            auto it = syncMap_.find(key);
            if (it == syncMap_.end())
                it = syncMap_.emplace(key, 0).first;
            // The stamp comes from the sync map, or is 0 when the record was only just added here.
            meta_[e].setLruStamp(it->second);
            updateStatForTotal(e, before);
            entriesFile_.setDirty();
            metaFile_.setDirty();
        }
        return true;
    }
    if (rev != 0xFFFFFFFFu)
        return false;

    adjustTotal(e, count, curRev(), closedRev());
    entriesFile_.setDirty();
    // A count of zero is not always enough to queue. Committed 0 with pending 1 drops to all zeros
    // at once, while committed 1 becomes committed 1 with pending -1 and must be folded first.
    if (count == 0)
        queueIfZero(e);
    return true;
}

bool IndexFileManager::getChunkRefCount(const StoreDescID &id, uint32_t *count, uint32_t rev)
{
    if (!valid_ || rev != 0xFFFFFFFFu)
        return false;
    uint32_t e = findEntry(id);
    if (e == 0)
        return false;
    // The total is signed and wider than the result, so it is limited to the range 0 to
    // 0xFFFFFFFF.
    int64_t t = entries_[e].total();
    *count = t < 0 ? 0 : (t > 0xFFFFFFFFll ? 0xFFFFFFFFu : uint32_t(t));
    return true;
}

bool IndexFileManager::resetChunkSyncOp(const StoreDescID &id, uint32_t rev)
{
    uint32_t e = findEntry(id);
    if (e == 0)
        return false;
    updateStatContext(e, entries_[e].resetSyncOp(rev, 0));
    entriesFile_.setDirty();
    return true;
}

bool IndexFileManager::closeChunkSyncOp(const StoreDescID &id)
{
    uint32_t e = findEntry(id);
    if (e == 0)
        return false;
    IFMEntriesItem &item = entries_[e];
    // closeSyncOp returns nothing, so the crossing is worked out from the total taken beforehand.
    int64_t before = item.total();
    item.closeSyncOp(syncEnd_);
    updateStatForTotal(e, before);
    entriesFile_.setDirty();
    return true;
}

// Takes every entry back to its committed state and returns how many entries changed. The sync
// count is cleared before the pending part because updateMarkers does nothing while a sync count
// is present.
uint32_t IndexFileManager::discardUncommitted(bool syncOps, bool pending)
{
    if (!valid_)
        return 0;
    uint32_t changed = 0;
    const uint32_t closed = closedRev();
    uint32_t records = entryRecordCount();
    for (uint32_t i = 1; i < records; i++) {
        IFMEntriesItem &item = entries_[i];
        if (!item.hasId())
            continue;
        IFMEntriesItem before = item;
        int64_t beforeTotal = item.total();
        if (syncOps && item.syncCount() != 0)
            item.setSyncCount(0);
        if (pending) {
            // What is pending for closed revisions is theirs: fold it first and
            // take away only what belongs to revisions after the closed one.
            item.updateMarkers(closed);
            // The second condition keeps entries that are already reset from being rewritten. With
            // closed revision 5, committed 2 and pending -1 for revision 6, the marker becomes 5
            // and the pending -1 is dropped, which leaves 2.
            if (item.pendingRev() > closed &&
                (item.pendingRev() != item.markerRev() || item.pendingCount() != 0)) {
                item.setPendingRev(item.markerRev());
                item.setPendingCount(0);
            }
        }
        // Comparing the raw bytes catches a changed marker or revision as well as a changed count.
        if (memcmp(before.bytes, item.bytes, sizeof(item.bytes)) != 0) {
            changed++;
            updateStatForTotal(i, beforeTotal);
        }
    }
    if (changed) {
        entriesFile_.setDirty();
        syncFiles();
    }
    return changed;
}

bool IndexFileManager::purgeZeroRefChunks(std::list<ClusterFields> *places)
{
    if (!valid_)
        return false;
    std::set<uint32_t> queue;
    // The queue is emptied by the swap, so anything queued during the loop goes to the new set and
    // not into the one being walked. Entries passed over below leave the queue too, and come back
    // only when something queues them again.
    queue.swap(zeroRefQueue_);
    const uint32_t closed = closedRev();
    const uint32_t oldest = oldestRev();
    for (uint32_t e : queue) {
        if (!entries_.inBounds(e))
            continue;
        IFMEntriesItem &item = entries_[e];
        if (!item.hasId())
            continue;
        // refIsZero needs an empty pending count, so closed changes are folded first. Committed 1
        // with pending -1 for revision 9 becomes count 0 with marker 9, and is removed only once
        // the oldest revision is at least 9.
        item.updateMarkers(closed);
        entriesFile_.setDirty();
        if (!item.refIsZero(oldest))
            continue;
        ClusterFields place;
        // The place is copied before the removal, which gives up the entry that holds it.
        fillPlace(item, &place);
        if (removeChunk(item.id()) && places)
            places->push_back(place);
    }
    return true;
}

// Starts a mark-and-sweep round: clear, mark each chunk in use, then sweep. sweepUnmarked does not
// clear the marks itself.
void IndexFileManager::clearMarks() { marks_.clear(); }

bool IndexFileManager::markChunk(const StoreDescID &id)
{
    uint32_t e = findEntry(id);
    if (e == 0)
        return false;
    // Marks are entry numbers, not ids, so they hold only as long as entries keep their numbers
    // between marking and sweeping.
    marks_.insert(e);
    return true;
}

uint32_t IndexFileManager::sweepUnmarked()
{
    if (!valid_)
        return 0;
    const uint32_t cur = curRev();
    const uint32_t closed = closedRev();
    const uint32_t oldest = oldestRev();
    uint32_t count = 0;
    uint32_t records = entryRecordCount();
    for (uint32_t i = 1; i < records; i++) {
        IFMEntriesItem &item = entries_[i];
        if (!item.hasId() || marks_.count(i))
            continue;
        // Brings the total to zero at the current revision, leaving the committed count to be
        // folded later if older revisions still use the chunk.
        adjustTotal(i, 0, cur, closed);
        entriesFile_.setDirty();
        // Only entries that can go right away are queued and counted, so the result may be lower
        // than the number of unmarked chunks.
        if (item.refIsZero(oldest)) {
            zeroRefQueue_.insert(i);
            count++;
        }
    }
    return count;
}

void IndexFileManager::listUnreferencedChunks(std::list<StoreDescID> *ids)
{
    if (!valid_)
        return;
    const uint32_t closed = closedRev();
    const uint32_t oldest = oldestRev();
    uint32_t records = entryRecordCount();
    for (uint32_t i = 1; i < records; i++) {
        IFMEntriesItem &item = entries_[i];
        if (!item.hasId())
            continue;
        item.updateMarkers(closed);
        // A marker of 0 after folding means nothing was ever committed for the entry, for example
        // a new chunk whose only reference is pending for a revision that is still open. Such
        // chunks are listed as well.
        if (item.markerRev() == 0 || item.refIsZero(oldest))
            ids->push_back(item.id());
    }
    // Folding has altered entries even though the caller only asked for a list.
    entriesFile_.setDirty();
}

void IndexFileManager::listAllChunks(std::list<StoreDescID> *ids)
{
    if (!valid_)
        return;
    uint32_t records = entryRecordCount();
    for (uint32_t i = 1; i < records; i++) {
        const IFMEntriesItem &item = entries_[i];
        if (item.hasId())
            ids->push_back(item.id());
    }
}
