// The packed chunks of a local repository, stored in cluster files
// ".chunks/<name of n>" (n from 1), each chunk in a region of whole 512-byte
// segments whose place the chunk index chooses. A chunk of `size` bytes at
// segment s occupies bytes 512 x s to 512 x s + size - 1; the rest of its last
// segment is not written.
//
// The manager owns the chunk index, keeps at most 8 cluster files open (slots
// reused by recency) and turns the store's chunk operations into index
// operations at the right revision plus file reads and writes.
//
// Revisions: rev -1 (kCurrentRev) stands for the current revision of the
// header. An operation counts as a sync reference when a sync interval is
// recorded in the header (start or end not 0) and start <= rev <= end; the
// update flag (fold earlier pending changes) and the no-interval flag of a new
// chunk are set when start and end are both 0.
//
// Blocks are stored under their id only when the id is the SHA-256 of the
// bytes: a mismatching block is refused before the index is touched, so a
// block arriving from another replica can never poison the id it names.
//
// No locking inside: the owning store serialises every call.
#pragma once

#include "ExtStoreDescID.h"
#include "IndexFileManager.h"
#include "LRUTrack.h"
#include "StoreDescID.h"

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>

class ClientFile;
class LocalClientFS;
class RepositoryProperties;

class ClusterManager {
public:
    static constexpr int kSlots = 8;
    static constexpr uint32_t kCurrentRev = 0xFFFFFFFFu;
    // Buffer of the chunk check: room for the largest packed block.
    static constexpr uint32_t kCheckBufferSize = 0x40400;

    // Creates (opens) the chunk index of the folder; no cluster file is opened
    // yet. Neither argument is owned. The folder ".chunks" must exist. With
    // `readOnly` the index is read-only and cluster files are opened for
    // reading only: the owner calls nothing but reads.
    ClusterManager(LocalClientFS *clientFS, RepositoryProperties *properties, bool readOnly = false);
    // Flushes, closes and deletes every open cluster file, then the index.
    ~ClusterManager();
    ClusterManager(const ClusterManager &) = delete;
    ClusterManager &operator=(const ClusterManager &) = delete;

    // The open file of cluster n (opened read-write, created when missing,
    // into the least recently used slot), or null.
    ClientFile *openCluster(uint32_t n);

    // Stores a block under its id: an id already present only gains a
    // reference, after its stored bytes were found to hash to the id once in
    // this manager's life (bytes that do not are written again in place).
    // False when the bytes do not hash to `id`, when no place can be had, or
    // when the cluster write fails (the index is then left as it was).
    // `hashed`: the caller has just found that the bytes hash to `id` (they
    // are not hashed a second time).
    bool writeChunk(const StoreDescID &id, const uint8_t *data, uint32_t size, uint32_t rev, bool hashed = false);
    bool incChunkRef(const StoreDescID &id, uint32_t rev);
    bool decChunkRef(const StoreDescID &id, uint32_t rev);
    // The id is in the index (no LRU stamp).
    bool isChunkPresent(const StoreDescID &id);
    // Reads the chunk into buf. Absent id: false, *outLen 0. A buffer shorter
    // than the chunk: false, *outLen the chunk's size. Otherwise *outLen is the
    // count read and the answer true; false after an open, seek or read error,
    // and false with errno EIO (one log line naming the chunk, *outLen 0) when
    // the bytes read do not hash to the id.
    bool readChunk(const StoreDescID &id, uint8_t *buf, uint32_t len, uint32_t *outLen, bool touch);
    // The same without the hash check: the stored bytes as they are (checks
    // and repairs look at them themselves).
    bool readStoredChunk(const StoreDescID &id, uint8_t *buf, uint32_t len, uint32_t *outLen, bool touch);
    // Verifies chunks against their ids (level < 2: the unreferenced ones,
    // else all); with `drop` a damaged chunk loses every reference. True.
    bool checkChunks(int level, bool drop);
    // The chunks that nothing references now (no committed, pending or sync
    // count) and whose stored bytes do not match their id (a killed writer's
    // half-written chunks). A chunk that cannot be read is not listed.
    void listDamagedUnreferenced(std::list<StoreDescID> *out);
    // Unlinks a chunk from the index; its place becomes a free region.
    bool removeChunk(const StoreDescID &id) { return !readOnly_ && index_->removeChunk(id); }
    // Rebuilds the index; level > 0 then checks chunks (with drop). True.
    bool reconstruct(int level);
    // Replaces a chunk's bytes and id (re-encryption). In place when the new
    // size rounded to 16 fits the old one; otherwise into a new region, whose
    // chunk takes over the old references while the old region is overwritten
    // and freed.
    bool internalOverwriteChunk(const StoreDescID &id, const StoreDescID &newId, const uint8_t *data,
                                uint32_t newSize);
    // Overwrites the chunk's stored bytes with zeros and drops every
    // reference to it (the next purge removes its entry). True when the id is
    // not stored; false when the zeros could not be written (the chunk is
    // then left as it was in the index).
    bool wipeChunk(const StoreDescID &id);
    // fsync of the index files and of every open cluster file written since
    // its last fsync (one only read from has nothing to make durable). False when any
    // of them failed, or when a cluster file closed since the last call (to
    // free its slot) failed its flush: nothing written since the last
    // successful call may then be taken as durable.
    bool syncFiles();
    // Removes the chunks that no kept revision references; their places stay
    // in the cluster files as free regions.
    bool purgeZeroRefChunks();

    // Passed on to the index unchanged.
    bool applyChunkInfo(std::list<ExtStoreDescID> *list) { return index_->applyChunkInfo(list); }
    bool setChunkRefCount(const StoreDescID &id, uint32_t count, uint32_t rev)
    {
        return index_->setChunkRefCount(id, count, rev);
    }
    bool getChunkRefCount(const StoreDescID &id, uint32_t *count, uint32_t rev)
    {
        return index_->getChunkRefCount(id, count, rev);
    }
    bool getChunkInfo(uint32_t rev, std::list<ExtStoreDescID> *list) { return index_->getChunkInfo(rev, list); }
    uint32_t discardUncommitted(bool syncOps, bool pending) { return index_->discardUncommitted(syncOps, pending); }
    void clearMarks() { index_->clearMarks(); }
    bool markChunk(const StoreDescID &id) { return index_->markChunk(id); }
    uint32_t sweepUnmarked() { return index_->sweepUnmarked(); }
    bool openSyncInterval(uint32_t start, uint32_t end) { return index_->openSyncInterval(start, end); }
    bool closeSyncInterval(bool commit) { return index_->closeSyncInterval(commit); }
    void recomputeStats() { index_->recomputeStats(); }
    bool resetChunkSyncOp(const StoreDescID &id, uint32_t rev) { return index_->resetChunkSyncOp(id, rev); }
    bool closeChunkSyncOp(const StoreDescID &id) { return index_->closeChunkSyncOp(id); }
    uint32_t collectDeletedChunks(uint32_t rev) { return index_->collectDeletedChunks(rev); }

    // ---- Inspection (tests, diagnostics) ----
    IndexFileManager *index() { return index_.get(); }
    LocalClientFS *clientFS() const { return clientFS_; }
    // Cluster held by a slot (0: none).
    uint32_t slotCluster(int slot) const { return slot >= 0 && slot < kSlots ? slotCluster_[slot] : 0; }
    // Slot holding cluster n, or -1.
    int slotOf(uint32_t n) const;

private:
    // rev -1 becomes the current revision; the sync and update flags of rev.
    void revisionFlags(uint32_t *rev, bool *sync, bool *update) const;
    // Drops the file of a slot (flushed and closed first).
    void releaseSlot(int slot);
    // writeAtPlace into the cluster's file, which its next sync then covers.
    bool writeCluster(ClientFile *file, const ClusterFields &place, const uint8_t *data, uint32_t size);
    // The bytes at the place are there and hash to the id.
    bool storedBytesMatch(const StoreDescID &id, const ClusterFields &place);

    std::unique_ptr<IndexFileManager> index_;
    RepositoryProperties *props_;
    LocalClientFS *clientFS_;
    ClientFile *slotFile_[kSlots] = {};
    uint32_t slotCluster_[kSlots] = {};
    // The slot's file was written since its last successful fsync.
    bool slotWritten_[kSlots] = {};
    std::map<uint32_t, int> clusterSlot_;
    LRUTrack<unsigned int> slotLRU_;
    // A cluster file closed to free its slot could not be flushed.
    bool flushFailed_ = false;
    // Ids whose stored bytes were read back and hash to the id.
    std::set<StoreDescID> verified_;
    bool readOnly_ = false;
};
