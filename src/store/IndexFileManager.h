// The chunk index of a local repository: three mapped files in ".idx" that tell,
// for each stored chunk id, where the chunk lies in the cluster files, how large
// it is and who references it.
//
//   .idx/.index    16-byte head ("TXRP", 00 01, used buckets, 0) and a hash table
//                  of 8-byte buckets: first entry of a chain (bit 31: the chain
//                  holds more than one entry) and the key of that first entry.
//   .idx/.entries  64-byte records; record 0 is the head (first free entry).
//   .idx/.meta     32-byte head (last region in cluster order), 512 free-list
//                  heads, then one 32-byte record per entry (free-list and
//                  cluster-order links, free flag, 56-bit LRU stamp).
//   .idx/.deleted<name of r>  ids of the chunks that lost their last reference
//                  in revision r.
//
// Every integer in these files is big-endian, in the mapping too, and is
// converted at each access. The ClusterManager owns the index and is its only
// caller; it serialises every call (no locks here).
#pragma once

#include "BigEndian.h"
#include "ExtStoreDescID.h"
#include "MmapRW.h"
#include "ProtectedArray.h"
#include "StoreDescID.h"

#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

class LocalClientFS;
class RepositoryProperties;

// The place of a chunk in the cluster files.
struct ClusterFields {
    uint32_t cluster = 0;   // number of the cluster file, from 1
    uint32_t segOffset = 0; // first 512-byte segment of the chunk in that file
    uint32_t size = 0;      // packed length in bytes
};

// One bucket of .idx/.index.
struct IFMIndexItem {
    uint8_t bytes[8];

    static constexpr uint32_t kChainedBit = 0x80000000u;

    uint32_t firstEntryWord() const { return loadBE32(bytes); }
    uint32_t firstEntry() const { return firstEntryWord() & ~kChainedBit; }
    bool isChained() const { return (firstEntryWord() & kChainedBit) != 0; }
    bool isEmpty() const { return firstEntry() == 0; }
    // Keeps the chained bit.
    void setFirstEntry(uint32_t entry) { storeBE32(bytes, (firstEntryWord() & kChainedBit) | (entry & ~kChainedBit)); }
    void setChained(bool chained)
    {
        storeBE32(bytes, chained ? (firstEntryWord() | kChainedBit) : (firstEntryWord() & ~kChainedBit));
    }
    // The key K of the first entry's id (stored big-endian).
    uint32_t key() const { return loadBE32(bytes + 4); }
    void setKey(uint32_t k) { storeBE32(bytes + 4, k); }
    void clear() { memset(bytes, 0, sizeof(bytes)); }
};
static_assert(sizeof(IFMIndexItem) == 8);

// One record of .idx/.entries (records 1 and up).
//
// Reference model, with N = refCount, S = syncCount, P = pendingCount,
// M = markerRev, R = pendingRev: N references are committed as of revision M;
// P references were added (or removed) at revision R and are not folded into N
// yet; S is twice the references counted during an open sync interval plus a
// flag in bit 0. The total T = N + S/2 + P; the chunk is referenced while T > 0.
struct IFMEntriesItem {
    uint8_t bytes[64];

    uint32_t chainNext() const { return loadBE32(bytes + 0); }
    void setChainNext(uint32_t v) { storeBE32(bytes + 0, v); }
    StoreDescID id() const
    {
        StoreDescID out;
        memcpy(out.id, bytes + 4, 32);
        return out;
    }
    const uint8_t *idBytes() const { return bytes + 4; }
    void setId(const StoreDescID &v) { memcpy(bytes + 4, v.id, 32); }
    bool hasId() const;
    bool idEquals(const StoreDescID &v) const { return memcmp(bytes + 4, v.id, 32) == 0; }
    uint32_t refCount() const { return loadBE32(bytes + 36); }
    void setRefCount(uint32_t v) { storeBE32(bytes + 36, v); }
    uint32_t cluster() const { return loadBE32(bytes + 40); }
    void setCluster(uint32_t v) { storeBE32(bytes + 40, v); }
    uint32_t segOffset() const { return loadBE24(bytes + 44); }
    void setSegOffset(uint32_t v) { storeBE24(bytes + 44, v & 0xFFFFFFu); }
    uint32_t size() const { return loadBE24(bytes + 47); }
    void setSize(uint32_t v) { storeBE24(bytes + 47, v & 0xFFFFFFu); }
    int32_t syncCount() const { return loadBE24s(bytes + 50); }
    void setSyncCount(int32_t v) { storeBE24(bytes + 50, uint32_t(v) & 0xFFFFFFu); }
    int32_t pendingCount() const { return loadBE24s(bytes + 53); }
    void setPendingCount(int32_t v) { storeBE24(bytes + 53, uint32_t(v) & 0xFFFFFFu); }
    uint32_t markerRev() const { return loadBE32(bytes + 56); }
    void setMarkerRev(uint32_t v) { storeBE32(bytes + 56, v); }
    uint32_t pendingRev() const { return loadBE32(bytes + 60); }
    void setPendingRev(uint32_t v) { storeBE32(bytes + 60, v); }
    void clear() { memset(bytes, 0, sizeof(bytes)); }

    // Number of 512-byte segments the region covers, and its length in bytes (r).
    uint32_t segments() const { return (size() + 511) / 512; }
    uint64_t regionBytes() const { return uint64_t(segments()) * 512; }

    // T = N + S/2 + P (S/2 keeps the sign).
    int64_t total() const { return int64_t(refCount()) + (syncCount() >> 1) + pendingCount(); }

    // Entry operations on the reference fields; `a` is a revision.
    // Folds the pending count of revisions up to `a` into the committed count.
    void updateMarkers(uint32_t a);
    // S, N and P are 0 and M <= a.
    bool refIsZero(uint32_t a) const;
    // Each returns the change of the referenced state: +1, -1 or 0.
    int incRefCount(uint32_t a, bool sync, bool update);
    int decRefCount(uint32_t a, bool sync, bool update);
    int resetSyncOp(uint32_t a, int flag);
    // Commits S into N as of revision a.
    void closeSyncOp(uint32_t a);
};
static_assert(sizeof(IFMEntriesItem) == 64);

// One record of .idx/.meta (records 1 and up, at 2080 + 32 x i).
struct IFMMetaItem {
    uint8_t bytes[32];

    static constexpr uint64_t kLruMask = 0x00FFFFFFFFFFFFFFull;

    uint32_t freePrev() const { return loadBE32(bytes + 0); }
    void setFreePrev(uint32_t v) { storeBE32(bytes + 0, v); }
    uint32_t freeNext() const { return loadBE32(bytes + 4); }
    void setFreeNext(uint32_t v) { storeBE32(bytes + 4, v); }
    uint32_t orderPrev() const { return loadBE32(bytes + 8); }
    void setOrderPrev(uint32_t v) { storeBE32(bytes + 8, v); }
    uint32_t orderNext() const { return loadBE32(bytes + 12); }
    void setOrderNext(uint32_t v) { storeBE32(bytes + 12, v); }
    bool isFree() const { return (bytes[24] & 1) != 0; }
    void setFree(bool f) { bytes[24] = f ? uint8_t(bytes[24] | 1) : uint8_t(bytes[24] & ~1); }
    uint64_t lruStamp() const { return loadBE64(bytes + 24) & kLruMask; }
    void setLruStamp(uint64_t v)
    {
        uint8_t flags = bytes[24];
        storeBE64(bytes + 24, v & kLruMask);
        bytes[24] = flags;
    }
    void clear() { memset(bytes, 0, sizeof(bytes)); }
};
static_assert(sizeof(IFMMetaItem) == 32);

class IndexFileManager {
public:
    // File layout constants.
    // The index file starts with these bytes.
    static constexpr uint8_t kIndexMagic[6] = {'T', 'X', 'R', 'P', 0x00, 0x01};
    static constexpr uint32_t kIndexHeadSize = 16;
    static constexpr uint32_t kIndexMinSize = 2064; // head + 256 buckets
    static constexpr uint32_t kEntrySize = 64;
    static constexpr uint32_t kEntriesGrowth = 1024;
    static constexpr uint32_t kMetaRecordsOffset = 2080; // head (32) + 512 free-list heads
    static constexpr uint32_t kMetaRecordSize = 32;
    static constexpr uint32_t kFreeLists = 512;
    static constexpr uint32_t kSegmentSize = 512;
    static constexpr uint32_t kMaxClusterBytes = 0x2000000; // 32 MiB
    static constexpr uint32_t kNoRegion = 0xFFFFFFFFu;      // meta head of an index without regions
    static constexpr uint32_t kMaxChainWalk = 65538;

    // Opens (creating when missing) the three files in ".idx" of the folder;
    // rebuilds when they disagree. Neither argument is owned. With `readOnly`
    // the files must exist and are copied into memory (MmapRW::openReadOnly):
    // nothing reaches them, and files that disagree leave the index invalid.
    IndexFileManager(LocalClientFS *clientFS, RepositoryProperties *properties, bool readOnly = false);
    ~IndexFileManager();
    IndexFileManager(const IndexFileManager &) = delete;
    IndexFileManager &operator=(const IndexFileManager &) = delete;

    // False when a file could not be mapped: every operation then answers false or 0.
    bool isValid() const { return valid_; }

    // ---- Hash table and entries ----
    // Entry index of a chunk id, or 0 (always 0 while the index is not valid).
    uint32_t findEntry(const StoreDescID &id);
    // Links an entry into its bucket's chain; false when the id is already there.
    bool insertIndex(const StoreDescID &id, uint32_t entryIndex);
    // Unlinks the chunk and turns its place into a free region.
    bool removeChunk(const StoreDescID &id);
    // A new vacant entry index (growing the files by 1024 records when needed), or 0.
    uint32_t allocEntry();
    // Doubles the table when more than half of the buckets are used.
    void enforceOccupancy();
    // The chunk's place; with `touch` it also gets a new LRU stamp.
    bool lookupChunk(const StoreDescID &id, ClusterFields *place, bool touch);
    // fsync of every dirty file; true.
    bool syncFiles();
    // Rewrites id and size of the chunk's entry in place (its chain stays the
    // old id's until the next reconstruct).
    bool replaceChunkId(const StoreDescID &id, const StoreDescID &newId, uint32_t newSize);
    // Copies refCount, syncCount, pendingCount, markerRev and pendingRev of `id` onto `targetId`.
    bool transferChunkRefs(const StoreDescID &id, const StoreDescID &targetId);

    // ---- Cluster space ----
    // An entry whose place is ready for a chunk of `size` bytes (1 to 262144), or 0.
    uint32_t popFree(uint32_t size);
    // Marks the entry's region free and puts it at the head of its free list;
    // false when the entry still has an id or is already free.
    bool addToFreeList(uint32_t entryIndex);
    // delta +1: r moves from unreferenced to referenced bytes; -1: back.
    void updateStatContext(uint32_t entryIndex, int delta);
    // Recounts referenced, unreferenced and free bytes from all entries.
    void recomputeStats();
    // LRU counter := highest stamp among records that are not free.
    void recomputeLruStamp();
    // Gives back the space after the last chunk of each cluster file; returns 0.
    int freeupSpace();

    // ---- Reference counts by revision ----
    bool allocChunk(const StoreDescID &id, uint32_t size, uint32_t rev, bool sync, bool noInterval,
                    ClusterFields *place);
    bool incChunkRef(const StoreDescID &id, ClusterFields *place, uint32_t rev, bool sync, bool update);
    bool decChunkRef(const StoreDescID &id, ClusterFields *place, uint32_t rev, bool sync, bool update,
                     bool discard);
    // rev -1: the current revision; a revision inside the open sync interval sets
    // the interval's count.
    bool setChunkRefCount(const StoreDescID &id, uint32_t count, uint32_t rev);
    // Only for rev -1: the total T.
    bool getChunkRefCount(const StoreDescID &id, uint32_t *count, uint32_t rev);
    bool resetChunkSyncOp(const StoreDescID &id, uint32_t rev);
    bool closeChunkSyncOp(const StoreDescID &id);
    // Return to the last closed state; the number of entries changed.
    uint32_t discardUncommitted(bool syncOps, bool pending);
    // Removes the queued chunks that no kept revision references; appends their places.
    bool purgeZeroRefChunks(std::list<ClusterFields> *places);
    void clearMarks();
    bool markChunk(const StoreDescID &id);
    uint32_t sweepUnmarked();
    void listUnreferencedChunks(std::list<StoreDescID> *ids);
    void listAllChunks(std::list<StoreDescID> *ids);
    // Undoes an allocChunk whose cluster write failed: the entry leaves the
    // index, its region becomes a free region, counters follow.
    bool undoAllocChunk(const StoreDescID &id);

    // ---- Sync intervals, change lists and rebuild ----
    bool openSyncInterval(uint32_t start, uint32_t end);
    bool closeSyncInterval(bool commit);
    bool applyChunkInfo(std::list<ExtStoreDescID> *list);
    bool getChunkInfo(uint32_t rev, std::list<ExtStoreDescID> *list);
    uint32_t collectDeletedChunks(uint32_t rev);
    bool appendDeletedRegistry(const std::set<ExtStoreDescID> &set);
    bool readDeletedRegistry(uint32_t rev, std::list<ExtStoreDescID> *list);
    // Rebuilds .idx/.index, both kinds of free list, the cluster order and the
    // byte counters from .idx/.entries.
    bool reconstruct();

    // ---- Inspection (tests, diagnostics) ----
    uint32_t bucketCount() const { return numBuckets_; }
    uint32_t usedBucketCount() const;
    // Records of .idx/.entries including the head record.
    uint32_t entryRecordCount() const;
    uint32_t firstFreeEntry() const;
    uint32_t freeListHead(uint32_t k) const;
    uint32_t lastInClusterOrder() const;
    bool readEntry(uint32_t entryIndex, IFMEntriesItem *out) const;
    bool readMeta(uint32_t entryIndex, IFMMetaItem *out) const;
    uint64_t lruCounter() const { return lruCounter_; }
    size_t zeroRefQueueSize() const { return zeroRefQueue_.size(); }
    bool syncIntervalSet() const { return syncSet_; }

    // Test hook for the doubling of the table: 1 fails the rename of .index to
    // .index.bak, 2 the rename of .index.tmp to .index, 3 removes .index just
    // before it is mapped again; 0 (the default) injects nothing.
    void setDoublingFault(int step) { testFault_ = step; }

private:
    bool openFilesReadOnly();
    struct ChainLink {
        uint32_t entry;
        uint32_t next;
    };

    std::string idxPath(const char *name) const;
    static uint32_t keyOf(const StoreDescID &id);
    uint32_t bucketOf(uint32_t key) const { return bits_ == 0 ? 0 : (key >> (32 - bits_)); }
    bool openFiles();
    bool mapIndex(bool truncate, bool *grown);
    void resetIndexViews();
    void resetEntryViews();
    void resetMetaViews();
    uint32_t metaHeadWord() const;
    void setMetaHeadWord(uint32_t v);
    void setFirstFreeEntry(uint32_t v);
    void setUsedBuckets(uint32_t v);
    bool doubleTable();
    int testRename(int step, const char *from, const char *to);
    bool rebuildOnce();
    void setFirstFreeEntryBack(uint32_t entryIndex);
    bool unlinkEntry(uint32_t bucketIndex, uint32_t entry, uint32_t prev);
    uint32_t findEntryWithPrev(const StoreDescID &id, uint32_t *prev);
    void removeEntry(uint32_t entryIndex, uint32_t prev);
    void releaseRegion(uint32_t entryIndex);
    void removeFromFreeList(uint32_t entryIndex);
    void removeFromOrder(uint32_t entryIndex);
    uint64_t nextStamp() { return ++lruCounter_; }
    void queueIfZero(uint32_t entryIndex);
    void updateStatForTotal(uint32_t entryIndex, int64_t before);
    void adjustTotal(uint32_t entryIndex, int64_t count, uint32_t cur, uint32_t closed);
    uint32_t curRev() const;
    uint32_t closedRev() const;
    uint32_t oldestRev() const;
    std::string clusterPath(uint32_t cluster) const;
    std::string registryPath(uint32_t rev) const;
    uint64_t syncStamp(const StoreDescID &id, bool *found, ExtStoreDescID *record);
    void noteSyncTouch(const StoreDescID &id, uint32_t rev, uint32_t size, uint64_t stamp);

    LocalClientFS *clientFS_;
    MmapRW indexFile_;
    MmapRW entriesFile_;
    MmapRW metaFile_;
    uint32_t bits_ = 0;
    uint32_t numBuckets_ = 0;
    uint8_t *usedWord_ = nullptr;
    uint8_t *entriesHead_ = nullptr;
    ProtectedArray<IFMIndexItem> buckets_;
    IFMIndexItem bucketScratch_{};
    ProtectedArray<IFMEntriesItem> entries_;
    IFMEntriesItem entryScratch_{};
    ProtectedArray<IFMMetaItem> meta_;
    IFMMetaItem metaScratch_{};
    uint8_t *metaHead_ = nullptr;
    ProtectedArray<BigEndian32> freeHeads_;
    BigEndian32 freeHeadScratch_{};
    std::set<uint32_t> zeroRefQueue_;
    bool valid_ = false;
    bool readOnly_ = false;
    RepositoryProperties *props_;
    std::set<uint32_t> marks_;
    int64_t lastComparedCluster_ = -1;
    uint64_t lruCounter_ = 0;
    std::map<ExtStoreDescID, uint64_t> syncMap_;
    uint32_t syncStart_ = 0;
    uint32_t syncEnd_ = 0;
    bool syncSet_ = false;
    bool rebuilding_ = false;
    bool tableLost_ = false;
    int testFault_ = 0;
};
