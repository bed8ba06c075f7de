/*
 * Carries out chunk operations by asking the index for a chunk's place, getting that cluster's
 * file from openCluster, seeking to the place and reading or writing there. Writes go through
 * writeCluster, which marks the slot so that syncFiles and releaseSlot know which files need a
 * flush. The slot arrays, the cluster-to-slot map and the recency track describe the same open
 * files and change together. New bytes are hashed against their id before they are stored, and
 * verified_ remembers ids that need no second look when they are written again.
 */
#include "ClusterManager.h"

#include "ClientFile.h"
#include "LocalClientFS.h"
#include "Log.h"
#include "PathHelper.h"
#include "RepositoryProperties.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <algorithm>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint64_t kSegment = IndexFileManager::kSegmentSize;

std::string clusterPath(uint32_t n)
{
    return ".chunks/" + PathHelper::handle2Filename(n);
}

bool blockMatchesId(const StoreDescID &id, const uint8_t *data, uint32_t size)
{
    StoreDescID actual;
    actual.calcHash(data, size);
    return actual == id;
}

// Rounds up to a multiple of 16: 1 and 16 give 16, 17 gives 32, and 0 stays 0.
uint32_t roundUp16(uint32_t v)
{
    return (v + 15u) & ~15u;
}

// Seeks to the chunk's first segment: false (errno set) when the seek fails.
bool seekToPlace(ClientFile *file, const ClusterFields &place)
{
    // The offset is computed in 64 bits: segment 3 starts at byte 1536, but segment 8388608 starts
    // at 4294967296, which no longer fits 32 bits. A failed lseek returns -1, which differs from
    // the offset asked for.
    uint64_t offset = uint64_t(place.segOffset) * kSegment;
    return file->lseek(offset, SEEK_SET) == offset;
}

// Writes all `size` bytes at the place; false (errno set) on a failed seek or a
// short write.
bool writeAtPlace(ClientFile *file, const ClusterFields &place, const uint8_t *data, uint32_t size)
{
    if (!seekToPlace(file, place))
        return false;
    // A short write (an interrupted call, or the disk filling up) is followed
    // by one for the rest: it either completes the chunk or tells why not.
    uint32_t done = 0;
    while (done < size) {
        int n = file->write(data + done, size - done);
        if (n < 0)
            return false;
        // A write of nothing sets no errno and makes no progress; without this exit the loop would
        // never end.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += uint32_t(n);
    }
    return true;
}

} // namespace

// The index is built from the arguments because index_ is initialised before the other members.
// Filling the track here lets openCluster take its last element without testing for an empty
// track.
ClusterManager::ClusterManager(LocalClientFS *clientFS, RepositoryProperties *properties, bool readOnly)
    : index_(std::make_unique<IndexFileManager>(clientFS, properties, readOnly)), props_(properties),
      clientFS_(clientFS), readOnly_(readOnly)
{
    // Every slot is in the track from the start, slot 0 the least recently used.
    for (unsigned int slot = 0; slot < unsigned(kSlots); slot++)
        slotLRU_.add(slot);
}

ClusterManager::~ClusterManager()
{
    // A flush that fails here is only logged, since no later syncFiles can report it. An owner
    // that needs to know whether its data is durable calls syncFiles before destroying the
    // manager.
    for (int slot = 0; slot < kSlots; slot++)
        releaseSlot(slot);
    index_.reset();
}

// Looks the slot up without touching its recency, so asking does not change which file is closed
// next.
int ClusterManager::slotOf(uint32_t n) const
{
    auto it = clusterSlot_.find(n);
    return it == clusterSlot_.end() ? -1 : it->second;
}

void ClusterManager::releaseSlot(int slot)
{
    ClientFile *file = slotFile_[slot];
    if (file == nullptr)
        return;
    // A flush that fails here is reported by the next syncFiles: the bytes of
    // this file are not durable, whatever later flushes of other files say.
    if (!readOnly_ && slotWritten_[slot] && file->flush() != 0) {
        VLOG("ERROR: ClusterManager::closeCluster unable to flush cluster file %s: %s\n",
             clusterPath(slotCluster_[slot]).c_str(), strerror(errno));
        flushFailed_ = true;
    }
    file->close();
    delete file;
    slotFile_[slot] = nullptr;
    slotWritten_[slot] = false;
    // The map entry is erased while slotCluster_ still holds its key; zeroing the number first
    // would leave a stale entry pointing to an empty slot.
    clusterSlot_.erase(slotCluster_[slot]);
    slotCluster_[slot] = 0;
}

// The file returned belongs to its slot. Opening eight other clusters afterwards releases that
// slot and deletes the file, so callers ask again after anything that may open clusters instead of
// keeping the pointer.
ClientFile *ClusterManager::openCluster(uint32_t n)
{
    auto it = clusterSlot_.find(n);
    if (it != clusterSlot_.end()) {
        slotLRU_.touch(unsigned(it->second));
        return slotFile_[it->second];
    }

    // The least recently used slot is at the back of the track.
    int slot = int(*std::prev(slotLRU_.end()));
    // The slot is emptied before the open. If the open fails, the slot stays empty at the back of
    // the track and is the next one tried.
    releaseSlot(slot);

    std::string path = clusterPath(n);
    ClientFile *file = readOnly_ ? clientFS_->open(path.c_str(), O_RDONLY | O_NONBLOCK, 0)
                                 : clientFS_->open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK, 0700);
    if (file == nullptr) {
        VLOG("ERROR: ClusterManager::openCluster Failed to open file %s: %s\n", path.c_str(), strerror(errno));
        return nullptr;
    }
    // The slot is filled in only after a successful open, so each map entry leads to a live file.
    slotFile_[slot] = file;
    slotCluster_[slot] = n;
    clusterSlot_[n] = slot;
    slotLRU_.touch(unsigned(slot));
    return file;
}

void ClusterManager::revisionFlags(uint32_t *rev, bool *sync, bool *update) const
{
    if (*rev == kCurrentRev)
        *rev = props_->getCurRevID();
    // With an interval of 5 to 7, rev 6 gives sync and rev 8 gives neither flag; with 0 and 0
    // recorded, each revision gives update alone. The two flags are never set together.
    uint32_t start = props_->getSyncStartRevID();
    uint32_t end = props_->getSyncEndRevID();
    bool recorded = start != 0 || end != 0;
    *sync = recorded && start <= *rev && *rev <= end;
    *update = !recorded;
}

// A block takes one of three ways: a known id with good bytes gains a reference, a known id with
// bad bytes is rewritten in its old place first, and an unknown id gets a new place from the
// index. Each way adds its reference for the same resolved revision.
bool ClusterManager::writeChunk(const StoreDescID &id, const uint8_t *data, uint32_t size, uint32_t rev, bool hashed)
{
    // Equal ids mean equal blocks only when every stored block hashes to its id.
    if (data == nullptr || (!hashed && !blockMatchesId(id, data, size))) {
        VLOG("ERROR: ClusterManager::writeChunk - block does not match its id %s\n", id.getFilename().c_str());
        return false;
    }

    bool sync = false, update = false;
    revisionFlags(&rev, &sync, &update);

    // Already stored: one more reference, but only to bytes that are really
    // there. An entry can outlive its bytes (a writer killed between the index
    // update and the cluster write); such bytes are written again in place.
    ClusterFields stored;
    if (index_->lookupChunk(id, &stored, false)) {
        if (!verified_.contains(id) && !storedBytesMatch(id, stored)) {
            VLOG("ERROR: ClusterManager::writeChunk - stored bytes of %s are missing or damaged; rewriting them\n",
                 id.getFilename().c_str());
            // A block of another size is not written to the old place, because the region was
            // chosen for stored.size bytes and a longer block could run into the next chunk.
            ClientFile *file = stored.size == size ? openCluster(stored.cluster) : nullptr;
            if (file == nullptr || !writeCluster(file, stored, data, size)) {
                VLOG("ERROR: ClusterManager::writeChunk - cannot rewrite %s: %s\n", id.getFilename().c_str(),
                     strerror(errno));
                return false;
            }
        }
        verified_.insert(id);
        return incChunkRef(id, rev);
    }

    ClusterFields place;
    if (!index_->allocChunk(id, size, rev, sync, update, &place))
        return false;

    ClientFile *file = openCluster(place.cluster);
    bool written = false;
    if (file == nullptr) {
        VLOG("ERROR: unable to open on write chunk 2: %s at cluster %d at offset %d\n", strerror(errno),
             int(place.cluster), int(place.segOffset));
    } else if (!writeCluster(file, place, data, size)) {
        VLOG("ERROR: ClusterManager::writeChunk unable to write file: %s\n", strerror(errno));
    } else {
        written = true;
    }
    if (!written) {
        // The entry must not outlive the failed write: otherwise the next write
        // of this id would only add a reference to bytes that were never stored.
        index_->undoAllocChunk(id);
        return false;
    }
    // The block was hashed before and has been written completely, so it counts as verified
    // without being read back.
    verified_.insert(id);
    return true;
}

bool ClusterManager::writeCluster(ClientFile *file, const ClusterFields &place, const uint8_t *data, uint32_t size)
{
    // Marked before the write: a failed write may have changed bytes too.
    const int slot = slotOf(place.cluster);
    // Only marked slots are flushed, so a write that bypassed this method would not be covered by
    // syncFiles.
    if (slot >= 0)
        slotWritten_[slot] = true;
    return writeAtPlace(file, place, data, size);
}

bool ClusterManager::storedBytesMatch(const StoreDescID &id, const ClusterFields &place)
{
    std::vector<uint8_t> buffer(place.size);
    ClientFile *file = openCluster(place.cluster);
    if (file == nullptr || !seekToPlace(file, place))
        return false;
    uint32_t done = 0;
    while (done < place.size) {
        int n = file->read(buffer.data() + done, place.size - done);
        // End of file counts as a mismatch. When the cluster file itself is gone, openCluster
        // creates an empty one, the first read returns 0, and writeChunk then stores the bytes
        // again.
        if (n <= 0)
            return false;
        done += uint32_t(n);
    }
    return blockMatchesId(id, buffer.data(), place.size);
}

bool ClusterManager::incChunkRef(const StoreDescID &id, uint32_t rev)
{
    bool sync = false, update = false;
    revisionFlags(&rev, &sync, &update);
    ClusterFields place;
    return index_->incChunkRef(id, &place, rev, sync, update);
}

bool ClusterManager::decChunkRef(const StoreDescID &id, uint32_t rev)
{
    uint32_t cur = props_->getCurRevID();
    bool sync = false, update = false;
    revisionFlags(&rev, &sync, &update);
    ClusterFields place;
    // For a revision other than the current one, a missing chunk is an ordinary false without a
    // log line. For the current one a failure is logged, unless the id is zero.
    if (rev != cur) {
        if (!index_->lookupChunk(id, &place, false))
            return false;
        return index_->decChunkRef(id, &place, rev, sync, update, false);
    }
    if (index_->decChunkRef(id, &place, rev, sync, update, false))
        return true;
    if (!id.isZero())
        VLOG("ERROR: ERROR: unable to decChunkRef of %s\n", id.getFilename().c_str());
    return false;
}

bool ClusterManager::isChunkPresent(const StoreDescID &id)
{
    ClusterFields place;
    return index_->lookupChunk(id, &place, false);
}

bool ClusterManager::readChunk(const StoreDescID &id, uint8_t *buf, uint32_t len, uint32_t *outLen, bool touch)
{
    // readStoredChunk accepts a short read and reports the smaller count; the hash check below is
    // what turns it into an error. After a mismatch buf still holds the bytes read, so callers
    // must go by the result.
    if (!readStoredChunk(id, buf, len, outLen, touch))
        return false;
    // A flipped bit on disk must not pass as the chunk: the id is the block's hash.
    if (!blockMatchesId(id, buf, *outLen)) {
        VLOG("ERROR: ClusterManager::readChunk - chunk %s does not match its id\n", id.getFilename().c_str());
        *outLen = 0;
        errno = EIO;
        return false;
    }
    return true;
}

bool ClusterManager::readStoredChunk(const StoreDescID &id, uint8_t *buf, uint32_t len, uint32_t *outLen, bool touch)
{
    ClusterFields place;
    if (!index_->lookupChunk(id, &place, touch)) {
        *outLen = 0;
        return false;
    }
    *outLen = place.size;
    // *outLen already holds the full size, so a caller can come back with a buffer that is large
    // enough; buf is untouched.
    if (len < place.size)
        return false;

    ClientFile *file = openCluster(place.cluster);
    if (file == nullptr) {
        VLOG("ERROR: unable to open on read chunk 2: %s at cluster %d at offset %d\n", strerror(errno),
             int(place.cluster), int(place.segOffset));
        return false;
    }
    // Starting at -1 lets a failed seek and a failed read share one error path. On that path
    // *outLen keeps the chunk's size and is not a count of bytes read.
    int n = -1;
    if (seekToPlace(file, place))
        n = file->read(buf, place.size);
    if (n < 0) {
        VLOG("ERROR: ClusterManager::readChunk unable to read file: %s\n", strerror(errno));
        return false;
    }
    *outLen = uint32_t(n);
    return true;
}

bool ClusterManager::checkChunks(int level, bool drop)
{
    std::list<StoreDescID> ids;
    // The ids are copied to a list first, so dropping references in the loop does not disturb the
    // walk.
    if (level < 2)
        index_->listUnreferencedChunks(&ids);
    else
        index_->listAllChunks(&ids);

    std::vector<uint8_t> buffer(kCheckBufferSize);
    for (const StoreDescID &id : ids) {
        uint32_t got = 0;
        // A chunk that cannot be read, or is larger than the buffer's 263168 bytes, is logged and
        // keeps its references even with `drop`; only bytes that were read and found wrong cost a
        // chunk its references.
        if (!readStoredChunk(id, buffer.data(), kCheckBufferSize, &got, true)) {
            VLOG("ERROR: RECONSTRUCT: failed to read chunk - %s\n", id.getFilename().c_str());
            continue;
        }
        if (blockMatchesId(id, buffer.data(), got))
            continue;
        VLOG("ERROR: RECONSTRUCT: checkChunks: chunk failed integrity test - %s\n", id.getFilename().c_str());
        if (drop) {
            uint32_t rev = kCurrentRev;
            bool sync = false, update = false;
            revisionFlags(&rev, &sync, &update);
            ClusterFields place;
            index_->decChunkRef(id, &place, rev, sync, update, true);
        }
    }
    return true;
}

void ClusterManager::listDamagedUnreferenced(std::list<StoreDescID> *out)
{
    std::list<StoreDescID> ids;
    index_->listAllChunks(&ids);
    std::vector<uint8_t> buffer(kCheckBufferSize);
    for (const StoreDescID &id : ids) {
        IFMEntriesItem item;
        const uint32_t e = index_->findEntry(id);
        if (e == 0 || !index_->readEntry(e, &item))
            continue;
        // Pending changes count as much as committed ones: refCount 0 with pendingCount 1 sums to
        // 1, so the chunk is skipped. A sync count other than 0 is enough by itself.
        if (item.syncCount() != 0 || item.pendingCount() + int64_t(item.refCount()) > 0)
            continue; // referenced now
        uint32_t got = 0;
        if (!readStoredChunk(id, buffer.data(), kCheckBufferSize, &got, false) ||
            blockMatchesId(id, buffer.data(), got))
            continue;
        out->push_back(id);
    }
}

bool ClusterManager::reconstruct(int level)
{
    // The index is rebuilt first because checkChunks takes its ids from it. Level 0 stops here,
    // level 1 checks the unreferenced chunks, and level 2 and up checks all.
    index_->reconstruct();
    if (level > 0)
        checkChunks(level, true);
    return true;
}

bool ClusterManager::internalOverwriteChunk(const StoreDescID &id, const StoreDescID &newId, const uint8_t *data,
                                            uint32_t newSize)
{
    if (id == newId)
        return true;
    ClusterFields newPlace, place;
    // The new id must be absent and the old one present; otherwise the replacement would clash
    // with an existing entry or have nothing to replace.
    if (index_->lookupChunk(newId, &newPlace, true) || !index_->lookupChunk(id, &place, true))
        return false;
    if (data == nullptr || !blockMatchesId(newId, data, newSize)) {
        VLOG("ERROR: ClusterManager::internalOverwriteChunk - block does not match its id %s\n",
             newId.getFilename().c_str());
        return false;
    }

    const uint32_t oldSize = place.size;
    // Old size 100 and new size 110 both round to 112, so the block goes in place; 113 rounds to
    // 128 and needs a new region. Growth within the rounding stays inside the chunk's last
    // segment, since 512 is a multiple of 16.
    if (roundUp16(newSize) <= roundUp16(oldSize)) {
        ClientFile *file = openCluster(place.cluster);
        if (file == nullptr) {
            VLOG("ERROR: unable to open on overwrite chunk 2: %s at cluster %d at offset %d\n", strerror(errno),
                 int(place.cluster), int(place.segOffset));
            return false;
        }
        // The old bytes past the new block are covered too: nothing of the
        // old chunk may stay readable in the cluster file.
        std::vector<uint8_t> covered(data, data + newSize);
        // With old size 200 and new size 150, the write is 150 new bytes followed by 50 zeros.
        covered.resize(std::max(newSize, oldSize), 0);
        if (!writeCluster(file, place, covered.data(), uint32_t(covered.size()))) {
            VLOG("ERROR: ClusterManager::internalOverwriteChunk unable to read file: %s\n", strerror(errno));
            return false;
        }
        verified_.insert(newId);
        return index_->replaceChunkId(id, newId, newSize);
    }

    VLOG("WARNING ClusterManager::internalOverwriteChunk - incompatible chunk sizes - was %d, requested %d\n",
         int(oldSize), int(newSize));
    // The old region is not touched until the new chunk is stored and has taken over the
    // references, so a failure up to here leaves the old bytes readable.
    if (!writeChunk(newId, data, newSize, props_->getCurRevID()) || !index_->transferChunkRefs(id, newId))
        return false;

    // Nothing of the old bytes may remain: cover the old region with new ones.
    ClientFile *file = openCluster(place.cluster);
    // The file is fetched only after writeChunk, which may have opened another cluster and
    // recycled the slot that held this one.
    if (file == nullptr) {
        VLOG("ERROR: unable to open on overwrite chunk 2: %s at cluster %d at offset %d\n", strerror(errno),
             int(place.cluster), int(place.segOffset));
        return false;
    }
    // `data` is long enough for oldSize bytes: this path is reached only when the new size rounds
    // higher, so newSize is greater than oldSize.
    if (!writeCluster(file, place, data, oldSize)) {
        VLOG("ERROR: ClusterManager::internalOverwriteChunk unable to read file: %s\n", strerror(errno));
        return false;
    }

    uint32_t rev = kCurrentRev;
    bool sync = false, update = false;
    revisionFlags(&rev, &sync, &update);
    ClusterFields ignored;
    // A failure here is logged but does not change the result, as the new chunk is already in use.
    // The purge below then removes the old entry once nothing references it.
    if (!index_->decChunkRef(id, &ignored, rev, sync, update, true))
        VLOG("ERROR: ClusterManager::internalOverwriteChunk unable to delete old chunk %s\n",
             id.getFilename().c_str());
    purgeZeroRefChunks();
    return true;
}

bool ClusterManager::wipeChunk(const StoreDescID &id)
{
    ClusterFields place;
    if (!index_->lookupChunk(id, &place, false))
        return true;
    ClientFile *file = openCluster(place.cluster);
    std::vector<uint8_t> zeros(place.size, 0);
    if (file == nullptr || !writeCluster(file, place, zeros.data(), place.size)) {
        VLOG("ERROR: ClusterManager::wipeChunk - cannot overwrite %s: %s\n", id.getFilename().c_str(),
             strerror(errno));
        return false;
    }
    // The entry can remain until a purge. With the id forgotten, a later writeChunk of it reads
    // the zeros, sees the mismatch and stores the bytes again instead of only adding a reference
    // to zeros.
    verified_.erase(id);
    uint32_t rev = kCurrentRev;
    bool sync = false, update = false;
    revisionFlags(&rev, &sync, &update);
    ClusterFields ignored;
    return index_->decChunkRef(id, &ignored, rev, sync, update, true);
}

bool ClusterManager::syncFiles()
{
    // A failed index sync does not end the call: the cluster files below are still flushed, and
    // the result stays false.
    bool ok = index_->syncFiles() && !flushFailed_;
    // A failed flush from a closed slot is reported once; later calls answer for their own work.
    flushFailed_ = false;
    for (int slot = 0; slot < kSlots; slot++) {
        if (slotFile_[slot] == nullptr || !slotWritten_[slot])
            continue;
        if (slotFile_[slot]->flush() != 0) {
            VLOG("ERROR: ClusterManager::syncFiles unable to flush cluster file %s: %s\n",
                 clusterPath(slotCluster_[slot]).c_str(), strerror(errno));
            ok = false;
            continue; // stays marked: the next sync tries again
        }
        slotWritten_[slot] = false;
    }
    return ok;
}

bool ClusterManager::purgeZeroRefChunks()
{
    // The index fills this list because its call asks for one; the places are not used here.
    std::list<ClusterFields> places;
    return index_->purgeZeroRefChunks(&places);
}
