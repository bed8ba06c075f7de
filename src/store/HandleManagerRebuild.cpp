// Rebuild of the index from the entries, settlement of the duplicate copies a
// rebuild finds, and mark and sweep of unreachable handles.
#include "HandleManager.h"

#include "Crc32.h"
#include "Log.h"
#include "RepositoryProperties.h"

#include <vector>

// Rebuilds the index from the entry records and offers the steps that build on such a state.
// reconstruct resets the links, chains the unused entries into a free list and inserts the used
// ones again, noting in duplicates_ the copies that share a handle and revision. getHandleRevs
// reports those groups by timestamp, and resolveHandle settles one group by keeping the chosen
// copy. Mark and sweep shares marks_: clearMarks first, then markHandle for each reachable handle,
// then sweepUnmarked, which deletes the handles left over.
bool HandleManager::reconstruct()
{
    if (!writable())
        return false;
    duplicates_.clear();
    freed_.clear();

    // 1. An empty index of the same size.
    for (uint32_t i = 0; i < numBuckets_; i++)
        bucket(i).clear();
    setBucketsInUse(0);

    // 2. Plain entries: no links, no pending release; bad records dropped; the
    //    free list runs through every unused entry in ascending order.
    int failures = 0;
    const uint32_t records = recordCount();
    uint32_t firstFree = 0;
    uint32_t lastFree = 0;
    for (uint32_t i = 1; i < records; i++) {
        HandleEntriesItem &e = entry(i);
        e.setChainLink(0);
        e.setOlderLink(0);
        // An entry that was waiting for release becomes an ordinary used entry again and goes back
        // into the index in step 3.
        e.setFlags(uint8_t(e.flags() & ~HandleEntriesItem::kFreedPending));
        if (e.isUsed() && calcCrc32(e.data(), kRecordSize) != e.crc()) {
            VLOG("ERROR: RECONSTRUCT HANDLE: CRC mismatch in entry %u, handleID %llx, revID = %d\n", i,
                 (unsigned long long)e.handleID(), int(e.revID()));
            e.clear();
            failures++;
        }
        // Tested after the checksum step, so a record cleared there joins the free list too. With
        // entries 3, 5 and 9 unused the head is 3 and the links run 3 to 5 to 9; entry 9 keeps the
        // link 0 set above, which ends the list.
        if (!e.isUsed()) {
            if (lastFree != 0)
                entry(lastFree).setChainLink(i);
            else
                firstFree = i;
            lastFree = i;
        }
    }
    setFreeListHead(firstFree);
    markDirty();

    // 3. Every used entry back into the index; of two copies of one revision
    //    the later timestamp is indexed and both are remembered.
    for (uint32_t i = 1; i < records && open_; i++) {
        if (!entry(i).isUsed())
            continue;
        const uint64_t handle = entry(i).handleID();
        const uint32_t rev = entry(i).revID();
        const uint32_t existing = findRevision(handle, rev, true);
        if (existing != 0) {
            std::set<uint32_t> &group = duplicates_[HandleRev(handle, rev)];
            group.insert(existing);
            group.insert(i);
            // On equal timestamps the copy with the lower entry index stays indexed. A third copy
            // is compared with whichever one is indexed by then.
            if (entry(i).timestamp() > entry(existing).timestamp())
                insertIntoIndex(handle, rev, i, true);
            continue;
        }
        if (!insertIntoIndex(handle, rev, i, false)) {
            VLOG("ERROR: RECONSTRUCT HANDLE: Unable to insert handleID %llx, revID = %d\n", (unsigned long long)handle,
                 int(rev));
            failures++;
        }
    }
    return failures == 0 && open_;
}

void HandleManager::getHandleRevs(std::map<HandleRev, std::set<uint64_t>> *out)
{
    out->clear();
    for (const auto &group : duplicates_) {
        // The group's key is created here even if none of its entries is valid, so it can map to
        // an empty set. Copies with equal timestamps merge into one stamp.
        std::set<uint64_t> &stamps = (*out)[group.first];
        for (uint32_t index : group.second)
            if (validEntry(index))
                stamps.insert(entry(index).timestamp());
    }
}

void HandleManager::forgetDuplicate(uint64_t handle, uint32_t revID, uint32_t index)
{
    auto group = duplicates_.find(HandleRev(handle, revID));
    if (group == duplicates_.end())
        return;
    group->second.erase(index);
    if (group->second.empty())
        duplicates_.erase(group);
}

void HandleManager::resolveHandle(uint64_t handle, uint32_t revID, uint64_t timestamp)
{
    auto group = duplicates_.find(HandleRev(handle, revID));
    if (group == duplicates_.end() || !writable())
        return;
    // Taken by value, so the loop below doesn't depend on the group staying unchanged while
    // entries are unlinked and released.
    const std::set<uint32_t> copies = group->second;
    const uint32_t indexed = findRevision(handle, revID, true);

    uint32_t chosen = 0;
    // Timestamp 0 chooses no copy: chosen stays 0 and the whole group is given up. An unknown
    // timestamp returns before anything is changed, and the group stays open.
    if (timestamp != 0) {
        for (uint32_t index : copies) {
            if (validEntry(index) && entry(index).timestamp() == timestamp) {
                chosen = index;
                break;
            }
        }
        if (chosen == 0) {
            VLOG("ERROR: ERROR: resolution not found for handleID %llx, revID %d, seeking timestamp %llx\n",
                 (unsigned long long)handle, int(revID), (unsigned long long)timestamp);
            return;
        }
    }

    // The indexed copy leaves the index unless it is the one chosen: then it
    // simply stays where it is, out of the set of entries to release.
    if (indexed != 0 && indexed != chosen)
        unlinkEntry(handle, indexed);
    if (chosen != 0 && chosen != indexed)
        insertIntoIndex(handle, revID, chosen, true);
    for (uint32_t index : copies) {
        // The indexed copy was dealt with above. With copies 4 and 9, 9 indexed and 4 chosen, 9 is
        // unlinked, 4 is inserted and this loop skips both.
        if (index == chosen || index == indexed || !validEntry(index))
            continue;
        if (!entry(index).isFreedPending())
            markFreed(index);
    }
    duplicates_.erase(HandleRev(handle, revID));
}

bool HandleManager::clearMarks(uint32_t)
{
    marks_.clear();
    return true;
}

bool HandleManager::markHandle(uint64_t handle)
{
    uint32_t newest = findNewest(handle);
    if (newest == 0)
        return false;
    // The mark is an entry index, not a handle, so it stands for the entry that was newest at this
    // moment.
    marks_.insert(newest);
    return true;
}

int HandleManager::sweepUnmarked()
{
    if (!writable())
        return 0;
    // Handles are collected first because deleteHandle can unlink or insert entries, which would
    // change the chains during the walk.
    std::vector<uint64_t> unmarked;
    std::set<uint32_t> visited;
    for (uint32_t bi = 0; bi < numBuckets_; bi++) {
        uint32_t cur = bucket(bi).firstEntry();
        for (uint32_t steps = 0; cur != 0 && steps < kMaxChainWalk; steps++) {
            // The visited set spans the buckets, so a circular chain or one that runs into another
            // ends here.
            if (!validEntry(cur) || !visited.insert(cur).second)
                break;
            const HandleEntriesItem &e = entry(cur);
            if (e.isUsed() && !e.isFreedPending() && !e.isDeleted() && marks_.count(cur) == 0)
                unmarked.push_back(e.handleID());
            cur = e.chainLink();
        }
    }
    int deleted = 0;
    for (uint64_t handle : unmarked)
        if (deleteHandle(handle, kCurrentRev))
            deleted++;
    return deleted;
}

bool HandleManager::listRevisions(uint64_t handle, std::list<uint32_t> *out)
{
    bool any = false;
    std::set<uint32_t> visited;
    uint32_t cur = findNewest(handle);
    for (uint32_t steps = 0; cur != 0 && steps < kMaxChainWalk; steps++) {
        if (!validEntry(cur) || !visited.insert(cur).second)
            break;
        const HandleEntriesItem &e = entry(cur);
        // A deletion marker is left out, but the walk goes on to the older revisions behind it.
        // Results are appended; the list isn't emptied first.
        if (!e.isDeleted()) {
            out->push_back(e.revID());
            any = true;
        }
        cur = e.olderLink();
    }
    return any;
}
