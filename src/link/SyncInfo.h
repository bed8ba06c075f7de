// The work list of one sync from the device into the local repository: the
// chunks and handle revisions the device has and the local store still
// lacks. The sync engine fills it from the device's change lists; the
// background transfer, the asynchronous client's receiver and file-system
// reads on demand take items off it at the same time. An item taken off
// (popped) is one the taker now stores; an item no longer listed is never
// stored again from the device.
//
// Chunks are keyed by id alone (the first record added for an id is kept);
// handle revisions by (handle, revision), and per handle the set of its
// pending revisions, so a handle's revisions can be taken lowest first.
//
// Locks: one for the chunks, one for the handle revisions, both recursive
// and independent; clear() takes the chunk lock first. Callers may hold the
// sync engine's master mutex around these calls, never the other way round.
// Every operation may be called from any thread.
#pragma once

#include "ExtHandleDesc.h"
#include "ExtStoreDescID.h"
#include "LRUTrack.h"
#include "StoreDescID.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <set>

namespace devlink {

class SyncInfo {
public:
    SyncInfo() = default;
    SyncInfo(const SyncInfo &) = delete;
    SyncInfo &operator=(const SyncInfo &) = delete;

    // Appends, in the given order, every record whose id is not pending yet;
    // pending ones keep their place and their first record.
    void addChunks(const std::list<ExtStoreDescID> &chunks);
    // The same for (handle, revision) pairs.
    void addHandles(const std::list<ExtHandleDesc> &handles);

    // Copies of the pending records, in list order, inserted at the front of
    // the caller's list.
    void getChunks(std::list<ExtStoreDescID> *out);
    void getHandles(std::list<ExtHandleDesc> *out);

    bool isChunkPresent(const StoreDescID &id);
    // Removes the chunk; true when it was pending (its record into `out`
    // when given).
    bool popChunk(const StoreDescID &id, ExtStoreDescID *out = nullptr);

    // When the record's handle has any revision pending: removes the record's
    // own revision where pending and answers true (also when only other
    // revisions of the handle were pending). False when nothing of the
    // handle is pending.
    bool popHandleRev(const ExtHandleDesc &rec);
    // Takes the handle's lowest pending revision: copies its whole record
    // into `out` and removes it; false when none is pending.
    bool popHandleRev(uint64_t handleID, ExtHandleDesc *out);
    // The handle's lowest pending revision, left on the list; false when none.
    bool lowestHandleRev(uint64_t handleID, ExtHandleDesc *out);
    // Removes exactly (handle, revision); true when that pair was pending.
    bool popHandleRevExact(uint64_t handleID, uint32_t revID);

    bool isHandlePresent(uint64_t handleID);
    bool isHandlePresent(uint64_t handleID, uint32_t revID);

    bool isEmpty();
    // Empties both lists; true.
    bool clear();
    size_t chunkCount();
    size_t handleRevCount();

private:
    // Drops `rev` from the handle's set and the handle when its set empties.
    void forgetRevLocked(std::map<uint64_t, std::set<uint32_t>>::iterator it, uint32_t rev);

    std::recursive_mutex chunkLock_;
    std::recursive_mutex handleLock_;
    LRUTrack<ExtStoreDescID> pendingChunks_;
    LRUTrack<ExtHandleDesc> pendingHandleRevs_;
    std::map<uint64_t, std::set<uint32_t>> revsByHandle_;
};

} // namespace devlink
