/*
 * Forwards each store operation to the properties, the cluster manager or the handle manager,
 * adding the read-only and not-opened guards and the order in which files reach the disk. The
 * constructor creates the two managers only when the header files and the lock allow it, so
 * methods test the pointers before using them. Writes run at once in the request call and leave
 * their result in a map for the matching response call. Closing a checkpoint and flushing both
 * sync the stores first and give up freed space afterwards, so space that the state on disk may
 * still refer to is not released early.
 */
#include "LocalSyncIF.h"

#include "NFSFileAttrib.h"

#include "ClusterManager.h"
#include "HandleManager.h"
#include "LocalClientFS.h"
#include "Log.h"
#include "RepositoryProperties.h"
#include "SysCalls.h"
#include "Crc32.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {
// Created by the read-write constructor; syncOwnFiles spells out the same three under the root, so
// a new folder has to be added in both places.
const char *const kStoreFolders[] = {".chunks", ".handles", ".idx"};
}

// Each early return leaves clusters_ and handles_ null, which isUsable() reports as false and the
// other methods treat as a refusal.
LocalSyncIF::LocalSyncIF(LocalClientFS *clientFS, Mode mode)
    : clientFS_(clientFS), readOnly_(mode == Mode::ReadOnly), keepCheckpoint_(mode == Mode::Maintenance)
{
    props_ = std::make_unique<RepositoryProperties>(clientFS, readOnly_);
    // The header files beside the stores must be regular files (or absent): a
    // FIFO, device or folder in their place makes the store unusable.
    for (const char *name : {".salt", ".marker"}) {
        std::unique_ptr<NFSFileAttrib> attr(clientFS->getAttr(name));
        // A null attr means the file is absent, which is allowed. The notRegular_.empty() test
        // keeps the first offender, so with both names bad only .salt is recorded and logged.
        if (attr && attr->type != 1 && notRegular_.empty()) {
            notRegular_ = name;
            VLOG("ERROR: LocalSyncIF - %s/%s is not a regular file\n", clientFS->root().c_str(), name);
        }
    }
    if (!notRegular_.empty())
        return;
    // The read-only branch returns before the lock check, the header creation and the mkdir calls
    // below, so it opens beside a live writer and creates nothing here.
    if (readOnly_) {
        if (!props_->hasHeader())
            return;
        props_->load(clientFS);
        clusters_ = std::make_unique<ClusterManager>(clientFS, props_.get(), true);
        handles_ = std::make_unique<HandleManager>(clientFS, props_.get(), true);
        return;
    }
    // Another open holds the repository: touch nothing.
    if (props_->inUseBy() >= 0)
        return;
    // A header is written only when loading failed because none exists. After another load error
    // the existing file is left as it is instead of being replaced by a fresh one.
    if (!props_->load(clientFS) && errno == ENOENT)
        props_->save();
    for (const char *folder : kStoreFolders) {
        // EEXIST is the normal case on every open after the first. Other errors are only logged,
        // and the managers are still constructed.
        if (clientFS->mkdir(folder, 0777) != 0 && errno != EEXIST)
            VLOG("ERROR: LocalSyncIF::LocalSyncIF - unable to create folder %s: %s\n", folder, strerror(errno));
    }
    clusters_ = std::make_unique<ClusterManager>(clientFS, props_.get());
    handles_ = std::make_unique<HandleManager>(clientFS, props_.get());
}

LocalSyncIF::~LocalSyncIF()
{
    // A store that is read-only or was refused over an irregular header file skips this block, so
    // destroying it writes no header.
    if (!readOnly_ && notRegular_.empty() && props_->hasHeader()) {
        // In Maintenance mode an open checkpoint takes the else branch: the header is saved with
        // the checkpoint still marked open, so the sign of an unclean end survives the repair run.
        if (props_->isCheckpointOpen() && !keepCheckpoint_)
            closeDBCheckpoint();
        else
            props_->save();
    }
    // Both managers were given the raw props_ pointer, so they are destroyed while props_ still
    // exists.
    clusters_.reset();
    handles_.reset();
}

// Says nothing about the chunk index itself: a store can pass here with an invalid index, which
// check() tests for separately.
bool LocalSyncIF::isUsable() const
{
    return notRegular_.empty() && props_->hasHeader() && handles_ && handles_->isOpen() && clusters_;
}

int LocalSyncIF::inUseBy() const
{
    return props_->inUseBy();
}

uint32_t LocalSyncIF::getCurRevID()
{
    return props_->getCurRevID();
}

uint32_t LocalSyncIF::getClosedRevID()
{
    return props_->getClosedRevID();
}

uint32_t LocalSyncIF::getOldestRevID()
{
    return props_->getOldestRevID();
}

bool LocalSyncIF::isDBCheckpointOpen()
{
    return props_->isCheckpointOpen();
}

// Returns false if the header or a folder fails to sync, but carries on through the remaining
// folders after a failure. Store file contents are not covered; callers run syncFiles() on both
// managers first.
bool LocalSyncIF::syncOwnFiles()
{
    // Only this repository's files: a system-wide sync could wait on the
    // volume that this same process serves.
    bool ok = props_->syncHeader() == 0;
    std::string root = clientFS_->root();
    // Syncing a file does not make its directory entry durable, so the folders are synced too, to
    // keep files created or removed in them.
    std::string folders[] = {root, root + "/.chunks", root + "/.handles", root + "/.idx"};
    for (const std::string &folder : folders) {
        int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // A folder that cannot be opened is skipped and does not count as a failure; only a failed
        // fsync does.
        if (fd < 0)
            continue;
        if (sysFsync(fd) != 0) {
            VLOG("ERROR: LocalSyncIF::flush - fsync of %s failed: %s\n", folder.c_str(), strerror(errno));
            ok = false;
        }
        ::close(fd);
    }
    return ok;
}

// Starts the next revision. A checkpoint still open is closed first, and if that fails the current
// revision stays as it was.
bool LocalSyncIF::openNewDBCheckpoint()
{
    if (readOnly_ || !props_->hasHeader())
        return false;
    if (props_->isCheckpointOpen() && !closeDBCheckpoint())
        return false;
    // The new number must lie above the sync interval as well as the current revision: with
    // current 7 and an interval ending at 12 it is 13, without an interval it is 8.
    uint32_t cur = props_->getCurRevID();
    if (props_->hasSyncInterval() && props_->getSyncEndRevID() > cur)
        cur = props_->getSyncEndRevID();
    props_->setCurRevID(cur + 1);
    props_->setCheckpointOpen(true);
    return props_->save();
}

// Makes the current revision durable and then marks it closed. The steps depend on their order:
// sync the stores, release what is no longer needed, update the header, sync the header and
// folders.
bool LocalSyncIF::closeDBCheckpoint()
{
    if (readOnly_ || !props_->hasHeader())
        return false;
    // Nothing of the revision may be called durable unless every file of it is.
    bool handlesSynced = handles_->syncFiles();
    // Kept as a separate statement so that the chunk files are synced even when the handle files
    // failed.
    bool chunksSynced = clusters_->syncFiles();
    if (!handlesSynced || !chunksSynced) {
        VLOG("ERROR: LocalSyncIF::closeDBCheckpoint - the store's files could not be synced; revision %u stays open\n",
             props_->getCurRevID());
        return false;
    }
    // Freed handle entries and unreferenced chunks are given up only now, because before the sync
    // the state on disk could still depend on them.
    handles_->releaseFreed();
    clusters_->purgeZeroRefChunks();
    props_->closeCurCheckpoint();
    clusters_->recomputeStats();
    // closeCurCheckpoint() has already run here, so this false differs from the earlier one, which
    // leaves the revision open.
    if (!syncOwnFiles()) {
        VLOG("ERROR: LocalSyncIF::closeDBCheckpoint - header sync failed for revision %u\n", props_->getCurRevID());
        return false;
    }
    return true;
}

bool LocalSyncIF::getSalt(uint8_t *salt16)
{
    return props_->getSalt(salt16);
}

void LocalSyncIF::setLogicalDelta(int64_t delta)
{
    if (readOnly_ || !props_->hasHeader())
        return;
    // The unsigned addition wraps modulo 2^64, which makes negative deltas work: size 1000 with
    // delta -200 gives 800.
    props_->setLogicalSize(props_->getLogicalSize() + uint64_t(delta));
}

void LocalSyncIF::getRepositoryProperties(RepositoryStruct *out)
{
    props_->getRepositoryStruct(out);
}

bool LocalSyncIF::openSyncInterval(uint32_t startRevID, uint32_t endRevID)
{
    return !readOnly_ && clusters_ && clusters_->openSyncInterval(startRevID, endRevID);
}

bool LocalSyncIF::closeSyncInterval(bool commit)
{
    return !readOnly_ && clusters_ && clusters_->closeSyncInterval(commit);
}

// Both outputs are written whatever the result. An interval counts as present when either end is
// nonzero, so 0 to 5 is one and 0 to 0 is none.
bool LocalSyncIF::getSyncInterval(uint32_t *startRevID, uint32_t *endRevID)
{
    *startRevID = props_->getSyncStartRevID();
    *endRevID = props_->getSyncEndRevID();
    return *startRevID != 0 || *endRevID != 0;
}

// Makes the stores durable without closing the checkpoint or changing the revision. As in
// closeDBCheckpoint, space is released only after every sync succeeded.
bool LocalSyncIF::flush()
{
    if (readOnly_ || !clusters_ || !handles_)
        return false;
    bool chunksSynced = clusters_->syncFiles();
    bool handlesSynced = handles_->syncFiles();
    if (!chunksSynced || !handlesSynced)
        return false;
    if (!syncOwnFiles())
        return false;
    handles_->releaseFreed();
    clusters_->purgeZeroRefChunks();
    return true;
}

bool LocalSyncIF::getRevChecksum(uint32_t revID, uint32_t *marker, uint32_t *timestamp, uint32_t *checksum)
{
    return props_->getRevChecksum(revID, marker, timestamp, checksum);
}

bool LocalSyncIF::setRevChecksum(uint32_t revID, uint32_t marker, uint32_t timestamp, uint32_t checksum)
{
    return !readOnly_ && props_->setRevChecksum(revID, marker, timestamp, checksum);
}

bool LocalSyncIF::isChunkPresent(const StoreDescID &id)
{
    return clusters_ && clusters_->isChunkPresent(id);
}

// The write is finished when this returns. True means only that it was attempted; whether it
// worked is told by awriteChunkRsp, and a second request for the same id before that replaces the
// first result.
bool LocalSyncIF::awriteChunkReq(const StoreDescID &id, const uint8_t *data, uint32_t size, uint32_t revID)
{
    if (readOnly_ || !clusters_)
        return false;
    chunkWriteResults_[id] = clusters_->writeChunk(id, data, size, revID);
    return true;
}

bool LocalSyncIF::awriteHashedChunkReq(const StoreDescID &id, const uint8_t *data, uint32_t size, uint32_t revID)
{
    if (readOnly_ || !clusters_)
        return false;
    // The final true is the one difference from awriteChunkReq: the caller vouches that the bytes
    // match the id.
    chunkWriteResults_[id] = clusters_->writeChunk(id, data, size, revID, true);
    return true;
}

// Hands out a stored result once and removes it. With nothing stored it answers true, also after a
// refused request, so callers must check the request's own return value. The revision is not used.
bool LocalSyncIF::awriteChunkRsp(const StoreDescID &id, uint32_t)
{
    auto it = chunkWriteResults_.find(id);
    if (it == chunkWriteResults_.end())
        return true;
    bool result = it->second;
    chunkWriteResults_.erase(it);
    return result;
}

// Nothing is prefetched: readChunk does the whole read, so the request is merely accepted.
bool LocalSyncIF::areadChunkReq(const StoreDescID &)
{
    return true;
}

bool LocalSyncIF::readChunk(const StoreDescID &id, uint8_t *buf, uint32_t bufLen, uint32_t *len, bool touch)
{
    if (!clusters_) {
        *len = 0;
        return false;
    }
    // A read-only store drops the touch request, since touching would alter the index.
    return clusters_->readChunk(id, buf, bufLen, len, touch && !readOnly_);
}

bool LocalSyncIF::readChunkForCheck(const StoreDescID &id, uint8_t *buf, uint32_t bufLen, uint32_t *len, bool touch,
                                    bool *callerChecks)
{
    *callerChecks = true;
    // callerChecks is set before this test, so it holds a defined value on failure too.
    if (!clusters_) {
        *len = 0;
        return false;
    }
    return clusters_->readStoredChunk(id, buf, bufLen, len, touch && !readOnly_);
}

bool LocalSyncIF::incChunkRef(const StoreDescID &id, uint32_t revID)
{
    return !readOnly_ && clusters_ && clusters_->incChunkRef(id, revID);
}

bool LocalSyncIF::decChunkRef(const StoreDescID &id, uint32_t revID)
{
    return !readOnly_ && clusters_ && clusters_->decChunkRef(id, revID);
}

bool LocalSyncIF::getChunkInfo(uint32_t revID, std::list<ExtStoreDescID> *list)
{
    // Read-only: the markers it brings up to date live in the index's
    // private copy and never reach the files.
    return clusters_ && clusters_->getChunkInfo(revID, list);
}

bool LocalSyncIF::setChunkRefCount(const StoreDescID &id, uint32_t count, uint32_t revID)
{
    return !readOnly_ && clusters_ && clusters_->setChunkRefCount(id, count, revID);
}

// Refused on a read-only store although it only queries; such a store gives out reference counts
// through getChunkInfo instead.
bool LocalSyncIF::getChunkRefCount(const StoreDescID &id, uint32_t *count, uint32_t revID)
{
    return !readOnly_ && clusters_ && clusters_->getChunkRefCount(id, count, revID);
}

bool LocalSyncIF::allocNewHandle(uint64_t *handleID)
{
    return !readOnly_ && handles_ && handles_->allocNewHandle(handleID);
}

bool LocalSyncIF::awriteHandleReq(uint64_t handleID, const uint8_t *data, uint32_t size, uint32_t revID,
                                  uint64_t timestamp)
{
    if (readOnly_ || !handles_)
        return false;
    // Results are keyed by handle ID alone, so two revisions of one handle written without a
    // response in between share one slot and the later result wins.
    handleWriteResults_[handleID] = handles_->writeHandle(handleID, data, size, revID, timestamp);
    return true;
}

// Works as awriteChunkRsp does: one answer per stored result, and true when none is stored.
bool LocalSyncIF::awriteHandleRsp(uint64_t handleID, uint32_t)
{
    auto it = handleWriteResults_.find(handleID);
    if (it == handleWriteResults_.end())
        return true;
    bool result = it->second;
    handleWriteResults_.erase(it);
    return result;
}

bool LocalSyncIF::areadHandleReq(uint64_t, uint32_t, uint64_t)
{
    return true;
}

bool LocalSyncIF::readHandle(uint64_t handleID, uint8_t *buf, uint32_t bufLen, uint32_t *len, uint32_t revID,
                             uint64_t *timestamp, uint64_t wantedTimestamp)
{
    return handles_ && handles_->readHandle(handleID, buf, bufLen, len, revID, timestamp, wantedTimestamp);
}

bool LocalSyncIF::deleteHandle(uint64_t handleID, uint32_t revID)
{
    return !readOnly_ && handles_ && handles_->deleteHandle(handleID, revID);
}

bool LocalSyncIF::getHandleInfo(uint32_t revID, std::list<ExtHandleDesc> *list)
{
    return handles_ && handles_->getHandleInfo(revID, list);
}

bool LocalSyncIF::reconstruct(int level)
{
    if (readOnly_ || !clusters_ || !handles_)
        return false;
    // Both rebuilds run whatever the first one returns, so a damaged handle store does not keep
    // the chunks from being repaired.
    bool handlesOk = handles_->reconstruct();
    bool chunksOk = clusters_->reconstruct(level);
    return handlesOk && chunksOk;
}

void LocalSyncIF::getHandleRevs(std::map<HandleRev, std::set<uint64_t>> *out)
{
    if (handles_)
        handles_->getHandleRevs(out);
}

void LocalSyncIF::resolveHandle(uint64_t handleID, uint32_t revID, uint64_t timestamp)
{
    if (!readOnly_ && handles_)
        handles_->resolveHandle(handleID, revID, timestamp);
}

// First step of a mark and sweep: clear, then markHandle and markChunk for everything still in
// use, then sweepUnmarked. Whatever was not marked by then is swept.
bool LocalSyncIF::clearMarks(uint32_t revID)
{
    if (readOnly_ || !clusters_ || !handles_)
        return false;
    clusters_->clearMarks();
    handles_->clearMarks(revID);
    return true;
}

void LocalSyncIF::markHandle(uint64_t handleID, uint32_t)
{
    if (!readOnly_ && handles_)
        handles_->markHandle(handleID);
}

void LocalSyncIF::markChunk(const StoreDescID &id, uint32_t)
{
    if (!readOnly_ && clusters_)
        clusters_->markChunk(id);
}

void LocalSyncIF::setMending(bool on)
{
    // Switching off passes through on every store; switching on takes effect only on a writable
    // one.
    if (handles_)
        handles_->setMending(on && !readOnly_);
}

bool LocalSyncIF::sweepUnmarked(bool handles, bool chunks)
{
    if (readOnly_ || !clusters_ || !handles_)
        return false;
    if (handles)
        handles_->sweepUnmarked();
    if (chunks)
        clusters_->sweepUnmarked();
    // Marks of both kinds are cleared even if only one kind was swept, so a second sweep needs a
    // complete new marking pass.
    clusters_->clearMarks();
    handles_->clearMarks(kCurrentRev);
    // The answer carries no information.
    return false;
}

// Fills the map with the reference count of each listed chunk. Entries already in the map stay
// unless the list names the same id, and on failure the map is left unchanged.
void LocalSyncIF::getChunkDBrep(std::map<StoreDescID, uint32_t> *out)
{
    uint32_t oldest = props_->getOldestRevID();
    // Starts one revision before the oldest, so oldest 5 asks from 4; the test for 0 keeps the
    // unsigned subtraction from wrapping to 4294967295.
    uint32_t start = oldest == 0 ? 0 : oldest - 1;
    std::list<ExtStoreDescID> list;
    if (!getChunkInfo(start, &list)) {
        VLOG("ERROR: getChunkDBrep: Unable to retrieve chunk info for start rev %d\n", int(start));
        return;
    }
    for (const ExtStoreDescID &item : list)
        (*out)[item.id] = item.refCount;
}

bool LocalSyncIF::setSalt(const uint8_t *salt16)
{
    return !readOnly_ && props_->setSalt(salt16);
}

bool LocalSyncIF::setRepositoryProperties(const RepositoryStruct &properties)
{
    if (readOnly_ || !props_->hasHeader())
        return false;
    // The one logical size given sets both the normal and the sync size, so the two agree
    // afterwards.
    props_->setLogicalSize(properties.logicalSize);
    props_->setSyncLogicalSize(properties.logicalSize);
    props_->setReserved(properties.reserved);
    props_->setDataFlags(properties.dataFlags);
    props_->setUsedFlags(properties.usedFlags);
    props_->setCapacity(properties.capacity);
    return props_->save();
}

// A return of 0 means either that no chunk entry changed or that the store refused the call.
uint32_t LocalSyncIF::resetIndex(bool syncOps, bool pending)
{
    if (readOnly_ || !clusters_ || !handles_)
        return 0;
    uint32_t count = clusters_->discardUncommitted(syncOps, pending);
    if (props_->hasSyncInterval()) {
        uint32_t start = props_->getSyncStartRevID();
        if (syncOps)
            props_->setSyncLogicalSize(0);
        // Revisions move back only if the closed one had reached the interval. With start 5 and
        // closed 8, closed and current both drop to 4; with closed 3 neither changes.
        if (props_->getClosedRevID() >= start) {
            uint32_t back = start == 0 ? 0 : start - 1;
            // These tests only ever lower a number, so a revision already at or below the target
            // is not raised to it.
            if (props_->getClosedRevID() > back)
                props_->setClosedRevID(back);
            if (props_->getCurRevID() > back)
                props_->setCurRevID(back);
        }
        props_->syncHeader();
    }
    handles_->resetIndex(syncOps, pending);
    return count;
}

bool LocalSyncIF::applyChunkInfo(std::list<ExtStoreDescID> *list)
{
    return !readOnly_ && clusters_ && clusters_->applyChunkInfo(list);
}

bool LocalSyncIF::applyHandleInfo(std::list<ExtHandleDesc> *list)
{
    return !readOnly_ && handles_ && handles_->applyHandleInfo(list);
}

bool LocalSyncIF::getHandleEntryIndices(std::set<uint32_t> *out)
{
    return handles_ && handles_->getHandleEntryIndices(out);
}

bool LocalSyncIF::readHandleEntryData(uint32_t index, uint8_t *data, uint32_t len, uint64_t *handleID)
{
    return handles_ && handles_->readHandleEntryData(index, data, len, handleID);
}

bool LocalSyncIF::writeHandleEntryData(uint32_t index, const uint8_t *data, uint32_t len)
{
    return !readOnly_ && handles_ && handles_->writeHandleEntryData(index, data, len);
}

bool LocalSyncIF::overwriteChunk(const StoreDescID &id, const StoreDescID &newId, const uint8_t *data,
                                 uint32_t newSize)
{
    return !readOnly_ && clusters_ && clusters_->internalOverwriteChunk(id, newId, data, newSize);
}

bool LocalSyncIF::listRevisions(uint64_t handleID, std::list<uint32_t> *list)
{
    return handles_ && handles_->listRevisions(handleID, list);
}

bool LocalSyncIF::checkChunks()
{
    return !readOnly_ && clusters_ && clusters_->checkChunks(1, true);
}

// The result covers this call alone: problems may arrive with lines from earlier checks, and only
// growth beyond that count makes it false.
bool LocalSyncIF::check(int level, std::vector<std::string> *problems)
{
    size_t before = problems->size();
    if (!isUsable()) {
        problems->push_back("store: the repository could not be opened");
        return false;
    }
    char line[256];
    // Handle records: CRC and reachability through the handle index.
    uint32_t records = handles_->recordCount();
    // Counting starts at 1 because entry 0 is no record: findRevision below uses index 0 to say
    // that nothing was found.
    for (uint32_t i = 1; i < records; i++) {
        HandleEntriesItem entry = handles_->entryAt(i);
        // Unused entries and those waiting to be released are skipped, as they need not have a
        // valid CRC or be reachable.
        if (!entry.isUsed() || entry.isFreedPending())
            continue;
        if (calcCrc32(entry.data(), HandleEntriesItem::kDataSize) != entry.crc()) {
            snprintf(line, sizeof(line), "handle %016llx revision %u: record fails its CRC (entry %u)",
                     (unsigned long long)entry.handleID(), entry.revID(), i);
            problems->push_back(line);
        }
        if (handles_->findRevision(entry.handleID(), entry.revID(), true) == 0) {
            snprintf(line, sizeof(line), "handle %016llx revision %u: entry %u is not reachable through the index",
                     (unsigned long long)entry.handleID(), entry.revID(), i);
            problems->push_back(line);
        }
    }
    if (!clusters_)
        return problems->size() == before;
    // Without a valid index there is no list of chunks to walk, so the check ends here, keeping
    // any handle problems already found.
    if (!clusters_->index() || !clusters_->index()->isValid()) {
        problems->push_back("chunks: the chunk index (" + clientFS_->root() +
                            "/.idx) is missing or damaged; run repotool repair");
        return false;
    }
    // Chunks (read-only too: a check changes nothing): reachable through the chunk index, and at level 1 and above
    // their bytes hash to their id.
    std::list<StoreDescID> ids;
    clusters_->index()->listAllChunks(&ids);
    // One buffer serves all chunks; len tells how much of it belongs to the current one.
    std::vector<uint8_t> buffer(ClusterManager::kCheckBufferSize);
    for (const StoreDescID &id : ids) {
        if (!clusters_->isChunkPresent(id)) {
            problems->push_back("chunk " + id.getFilename() + ": not found through the chunk index");
            continue;
        }
        // Level 0 stops at the index lookup and reads no chunk data, which makes it much cheaper
        // than level 1.
        if (level < 1)
            continue;
        uint32_t len = 0;
        // Reads the stored bytes without touching the entry, so the check changes nothing and the
        // hash below is compared here.
        if (!clusters_->readStoredChunk(id, buffer.data(), uint32_t(buffer.size()), &len, false)) {
            problems->push_back("chunk " + id.getFilename() + ": cannot be read");
            continue;
        }
        StoreDescID actual;
        actual.calcHash(buffer.data(), len);
        if (!(actual == id))
            problems->push_back("chunk " + id.getFilename() + ": content does not match its id");
    }
    return problems->size() == before;
}
