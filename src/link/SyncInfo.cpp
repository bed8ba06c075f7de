/*
 * Keeps the pending chunks in one list and the pending handle revisions in another, with an index
 * from a handle to the set of its revisions. Adding, taking off and clearing change the handle
 * list and its index under one lock, so other threads find the two in step. Look-ups build a probe
 * record from the key and leave the other fields zero, which works because the lists compare keys
 * alone.
 */
#include "SyncInfo.h"

namespace devlink {

void SyncInfo::addChunks(const std::list<ExtStoreDescID> &chunks)
{
    std::lock_guard<std::recursive_mutex> lock(chunkLock_);
    pendingChunks_.addAllBack(chunks.begin(), chunks.end());
}

// A pair that is already pending changes neither structure: the list keeps its first record and
// the set ignores a second insert.
void SyncInfo::addHandles(const std::list<ExtHandleDesc> &handles)
{
    std::lock_guard<std::recursive_mutex> lock(handleLock_);
    pendingHandleRevs_.addAllBack(handles.begin(), handles.end());
    for (const ExtHandleDesc &h : handles)
        revsByHandle_[h.handleID].insert(h.revID);
}

void SyncInfo::getChunks(std::list<ExtStoreDescID> *out)
{
    std::lock_guard<std::recursive_mutex> lock(chunkLock_);
    out->insert(out->begin(), pendingChunks_.begin(), pendingChunks_.end());
}

void SyncInfo::getHandles(std::list<ExtHandleDesc> *out)
{
    std::lock_guard<std::recursive_mutex> lock(handleLock_);
    out->insert(out->begin(), pendingHandleRevs_.begin(), pendingHandleRevs_.end());
}

bool SyncInfo::isChunkPresent(const StoreDescID &id)
{
    std::lock_guard<std::recursive_mutex> lock(chunkLock_);
    return pendingChunks_.contains(ExtStoreDescID(id, 0, 0, 0));
}

bool SyncInfo::popChunk(const StoreDescID &id, ExtStoreDescID *out)
{
    std::lock_guard<std::recursive_mutex> lock(chunkLock_);
    return pendingChunks_.remove(ExtStoreDescID(id, 0, 0, 0), out);
}

// Call with handleLock_ held. Dropping the handle with its last revision keeps the sets in the map
// non-empty, so the other methods can read *begin() unchecked and a map entry alone proves a
// handle pending. The iterator may be dead on return.
void SyncInfo::forgetRevLocked(std::map<uint64_t, std::set<uint32_t>>::iterator it, uint32_t rev)
{
    it->second.erase(rev);
    if (it->second.empty())
        revsByHandle_.erase(it);
}

bool SyncInfo::popHandleRev(const ExtHandleDesc &rec)
{
    std::lock_guard<std::recursive_mutex> lock(handleLock_);
    auto it = revsByHandle_.find(rec.handleID);
    if (it == revsByHandle_.end())
        return false;
    pendingHandleRevs_.remove(ExtHandleDesc(rec.handleID, rec.revID, 0, false));
    forgetRevLocked(it, rec.revID);
    return true;
}

// The set is ordered, so its first element is the lowest revision. With 4 and 7 pending, the first
// call takes 4, the second takes 7 and the third answers false.
bool SyncInfo::popHandleRev(uint64_t handleID, ExtHandleDesc *out)
{
    std::lock_guard<std::recursive_mutex> lock(handleLock_);
    auto it = revsByHandle_.find(handleID);
    if (it == revsByHandle_.end())
        return false;
    uint32_t rev = *it->second.begin();
    ExtHandleDesc rec(handleID, rev, 0, false);
    pendingHandleRevs_.remove(ExtHandleDesc(handleID, rev, 0, false), &rec);
    forgetRevLocked(it, rev);
    if (out)
        *out = rec;
    return true;
}

bool SyncInfo::lowestHandleRev(uint64_t handleID, ExtHandleDesc *out)
{
    std::lock_guard<std::recursive_mutex> lock(handleLock_);
    auto it = revsByHandle_.find(handleID);
    if (it == revsByHandle_.end())
        return false;
    const uint32_t rev = *it->second.begin();
    const ExtHandleDesc *rec = pendingHandleRevs_.find(ExtHandleDesc(handleID, rev, 0, false));
    *out = rec ? *rec : ExtHandleDesc(handleID, rev, 0, false);
    return true;
}

// Here the list decides the answer, not the index: with only revision 7 pending, asking for 4
// answers false and removes nothing.
bool SyncInfo::popHandleRevExact(uint64_t handleID, uint32_t revID)
{
    std::lock_guard<std::recursive_mutex> lock(handleLock_);
    if (!pendingHandleRevs_.remove(ExtHandleDesc(handleID, revID, 0, false)))
        return false;
    auto it = revsByHandle_.find(handleID);
    if (it != revsByHandle_.end())
        forgetRevLocked(it, revID);
    return true;
}

bool SyncInfo::isHandlePresent(uint64_t handleID)
{
    std::lock_guard<std::recursive_mutex> lock(handleLock_);
    return revsByHandle_.count(handleID) != 0;
}

bool SyncInfo::isHandlePresent(uint64_t handleID, uint32_t revID)
{
    std::lock_guard<std::recursive_mutex> lock(handleLock_);
    return pendingHandleRevs_.contains(ExtHandleDesc(handleID, revID, 0, false));
}

// The two counts are read under separate locks, one after the other, so another thread may add or
// take items between them.
bool SyncInfo::isEmpty()
{
    return chunkCount() == 0 && handleRevCount() == 0;
}

bool SyncInfo::clear()
{
    std::lock_guard<std::recursive_mutex> chunks(chunkLock_);
    std::lock_guard<std::recursive_mutex> handles(handleLock_);
    pendingChunks_.clear();
    pendingHandleRevs_.clear();
    revsByHandle_.clear();
    return true;
}

size_t SyncInfo::chunkCount()
{
    std::lock_guard<std::recursive_mutex> lock(chunkLock_);
    return pendingChunks_.size();
}

size_t SyncInfo::handleRevCount()
{
    std::lock_guard<std::recursive_mutex> lock(handleLock_);
    return pendingHandleRevs_.size();
}

} // namespace devlink
