// The handle store of a local repository: for each handle (the 64-bit id of one
// file-system object) one 128-byte record per revision in which it was written,
// so that the current state and every retained older revision can be read.
//
//   .handles/.index    16-byte head ("TXHI", 00 01, 0, buckets in use, 0) and
//                      a hash table of 8-byte buckets over the top bits of the
//                      handle id: the newest entry of the bucket's first handle
//                      (bit 31: the bucket may hold more than one handle) and
//                      the high 32 bits of that handle's id.
//   .handles/.entries  256-byte records; record 0 is the head (first free entry).
//                      The handles of a bucket are chained through their newest
//                      entries; the revisions of a handle through older-revision
//                      links, newest first; free entries through the chain link.
//   .handles/.deleted<name of r>  ids of handles whose deleted marker at
//                      revision r was compacted away (u64 each, appended).
//
// Every integer in these files is big-endian, in the mapping too, and is
// converted at each access. The records are opaque here: only their CRC-32 is
// checked. The table doubles once more than half of its buckets are in use; the
// entries file grows by 256 records at a time.
//
// An entry goes free -> used -> freed-pending (unlinked, or replaced by a copy
// of the same revision) -> free. Freed-pending entries become reusable only at
// releaseFreed, which the owner calls after syncFiles at each checkpoint, so an
// entry that the synced index may still point to is never overwritten.
//
// No locks: the owner (the local repository store) serialises every call.
#pragma once

#include "BigEndian.h"
#include "ExtHandleDesc.h"
#include "HandleRev.h"
#include "MmapRW.h"
#include "ProtectedArray.h"

#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

class LocalClientFS;
class RepositoryProperties;

// One bucket of .handles/.index.
struct HandleIndexItem {
    uint8_t bytes[8];

    static constexpr uint32_t kChainedBit = 0x80000000u;

    uint32_t word0() const { return loadBE32(bytes); }
    uint32_t firstEntry() const { return word0() & ~kChainedBit; }
    bool isChained() const { return (word0() & kChainedBit) != 0; }
    bool isEmpty() const { return firstEntry() == 0; }
    // Keeps the chained bit.
    void setFirstEntry(uint32_t entry) { storeBE32(bytes, (word0() & kChainedBit) | (entry & ~kChainedBit)); }
    void setChained(bool chained) { storeBE32(bytes, chained ? (word0() | kChainedBit) : (word0() & ~kChainedBit)); }
    // High 32 bits of the first handle's id.
    uint32_t highWord() const { return loadBE32(bytes + 4); }
    void setHighWord(uint32_t v) { storeBE32(bytes + 4, v); }
    void clear() { memset(bytes, 0, sizeof(bytes)); }
};
static_assert(sizeof(HandleIndexItem) == 8);

// One record of .handles/.entries (records 1 and up).
struct HandleEntriesItem {
    uint8_t bytes[256];

    static constexpr uint8_t kUsed = 0x80;
    static constexpr uint8_t kFreedPending = 0x02;
    static constexpr uint8_t kDeleted = 0x01;
    static constexpr uint32_t kDataOffset = 128;
    static constexpr uint32_t kDataSize = 128;

    uint64_t handleID() const { return loadBE64(bytes + 0); }
    void setHandleID(uint64_t v) { storeBE64(bytes + 0, v); }
    uint32_t crc() const { return loadBE32(bytes + 8); }
    void setCrc(uint32_t v) { storeBE32(bytes + 8, v); }
    uint32_t revID() const { return loadBE32(bytes + 12); }
    void setRevID(uint32_t v) { storeBE32(bytes + 12, v); }
    // The entry of this handle's next older revision (0 = none).
    uint32_t olderLink() const { return loadBE32(bytes + 16); }
    void setOlderLink(uint32_t v) { storeBE32(bytes + 16, v); }
    // Newest entry: the next handle of the bucket. Free entry: the next free entry.
    uint32_t chainLink() const { return loadBE32(bytes + 20); }
    void setChainLink(uint32_t v) { storeBE32(bytes + 20, v); }
    uint32_t timestampSeconds() const { return loadBE32(bytes + 24); }
    uint32_t timestampSequence() const { return loadBE32(bytes + 28); }
    // (seconds << 32) | sequence.
    uint64_t timestamp() const { return loadBE64(bytes + 24); }
    void setTimestamp(uint64_t v) { storeBE64(bytes + 24, v); }
    uint8_t flags() const { return bytes[32]; }
    void setFlags(uint8_t v) { bytes[32] = v; }
    bool isUsed() const { return (bytes[32] & kUsed) != 0; }
    bool isFreedPending() const { return (bytes[32] & kFreedPending) != 0; }
    bool isDeleted() const { return (bytes[32] & kDeleted) != 0; }
    const uint8_t *data() const { return bytes + kDataOffset; }
    uint8_t *data() { return bytes + kDataOffset; }
    void clear() { memset(bytes, 0, sizeof(bytes)); }
};
static_assert(sizeof(HandleEntriesItem) == 256);

class HandleManager {
public:
    static constexpr uint32_t kIndexHeadSize = 16;
    static constexpr uint32_t kIndexMinSize = 2064; // head + 256 buckets
    static constexpr uint32_t kEntrySize = 256;
    static constexpr uint32_t kEntriesMinSize = 256; // the head record alone
    static constexpr uint32_t kEntriesGrowth = 256;  // records added at a time (64 KiB)
    static constexpr uint32_t kRecordSize = 128;     // bytes of a handle record
    static constexpr uint32_t kMaxChainWalk = 65538; // entries visited by a lookup
    static constexpr uint32_t kMaxUnlinkWalk = 65537;
    static constexpr uint32_t kMaxHandleDraws = 1048576;
    static constexpr uint32_t kCurrentRev = 0xFFFFFFFFu;

    using Clock = uint32_t (*)();

    // Maps (creating when missing) .handles/.index and .handles/.entries of the
    // folder; the folder ".handles" must exist. Neither argument is owned.
    // With `readOnly` both files must exist; they are mapped privately, nothing
    // is ever written to the folder, and every operation that would change the
    // store answers false (or 0, or does nothing); reads work as usual.
    HandleManager(LocalClientFS *clientFS, RepositoryProperties *properties, bool readOnly = false);
    ~HandleManager();
    HandleManager(const HandleManager &) = delete;
    HandleManager &operator=(const HandleManager &) = delete;

    // False after a failed open or a failed re-mapping of the index: every
    // operation that needs the files then answers false or 0.
    bool isOpen() const { return open_; }
    bool isReadOnly() const { return readOnly_; }
    // Mending (a repair): a record failing its CRC is unlinked when read.
    void setMending(bool on) { mending_ = on; }
    bool isMending() const { return mending_; }
    // Reads served from an older revision because a newer record failed its CRC.
    uint64_t olderServed() const { return olderServed_; }

    // ---- Files ----
    // fsync of the entries file, then of the index, each when dirty. False when
    // either fsync failed (the file stays dirty, so the next call tries again).
    bool syncFiles();
    // Zeroes every freed-pending entry and pushes it on the free list, in
    // ascending index order; true. Call only after a successful syncFiles.
    bool releaseFreed();

    // ---- Handle ids ----
    // A random id that has no entry (at most kMaxHandleDraws draws).
    bool allocNewHandle(uint64_t *out);
    // 64 bits from the cryptographic random source (rand() when that fails).
    static uint64_t randomHandle();

    // ---- Records ----
    // Stores a 128-byte record at revID (kCurrentRev: the current revision of
    // the properties). `len` must be 128. timestamp 0 issues a new one.
    bool writeHandle(uint64_t handle, const uint8_t *data, uint32_t len, uint32_t revID, uint64_t timestamp);
    // allocEntry + insertIntoIndex for 128 bytes of `data`.
    bool insertHandle(uint64_t handle, uint32_t revID, const uint8_t *data, uint64_t timestamp);
    // Reads the newest record at or below revID (kCurrentRev: the newest), or,
    // with a wantedTimestamp, the copy of (handle, revID) with that timestamp
    // among the duplicates found by a rebuild. outLength gets 128 (also when the
    // buffer is too short, then false); outTimestamp (when given) the entry's
    // timestamp, also for a deleted marker, which reads as false. A record that
    // fails its CRC is passed over and the next older one read instead (counted
    // in olderServed()); only a writable store with mending on unlinks it.
    // False when none is left.
    bool readHandle(uint64_t handle, uint8_t *buffer, uint32_t bufferLength, uint32_t *outLength, uint32_t revID,
                    uint64_t *outTimestamp, uint64_t wantedTimestamp);

    // ---- Lookups (entry index, 0 = none) ----
    uint32_t findNewest(uint64_t handle);
    // The entry of exactly revID; unless exact, else the newest below it.
    uint32_t findRevision(uint64_t handle, uint32_t revID, bool exact);

    // ---- Entries and index ----
    // Takes a free entry (growing the file by 256 records when none) and fills
    // it; 0 when the file cannot grow. Rebuilds first when the free-list head is
    // out of range or names a used entry.
    uint32_t allocEntry(uint64_t handle, uint32_t revID, const uint8_t *data, uint32_t len, uint32_t chainLink,
                        uint32_t olderLink, uint64_t timestamp);
    // Links a filled entry into the index as the handle's revision revID. An
    // entry already there for that revision becomes freed-pending unless keepOld.
    bool insertIntoIndex(uint64_t handle, uint32_t revID, uint32_t entry, bool keepOld);
    // Takes an entry out of the index and makes it freed-pending; false (nothing
    // changed) when the handle or the entry cannot be reached.
    bool unlinkEntry(uint64_t handle, uint32_t entry);
    // Doubles the table when more than half of its buckets are in use.
    void enforceOccupancy();

    // ---- Raw access by entry index (re-encryption) ----
    bool getHandleEntryIndices(std::set<uint32_t> *out);
    bool readHandleEntryData(uint32_t index, uint8_t *buffer, uint32_t len, uint64_t *handle);
    bool writeHandleEntryData(uint32_t index, const uint8_t *data, uint32_t len);

    // ---- Revisions, deletion and change lists (HandleManagerRevisions.cpp) ----
    // Marks the handle deleted at revID (kCurrentRev: at the current revision,
    // keeping older revisions readable).
    bool deleteHandle(uint64_t handle, uint32_t revID);
    // Appends every live entry above afterRev (kCurrentRev: the closed revision;
    // 0: every live entry), then the deletion registries after it up to the
    // closed revision.
    bool getHandleInfo(uint32_t afterRev, std::list<ExtHandleDesc> *out);
    // Applies the deletions of a list from the other replica and drops what
    // need not be fetched; what remains is to be fetched.
    bool applyHandleInfo(std::list<ExtHandleDesc> *list);
    // The registries of the revisions after afterRev up to the closed one.
    bool readDeletedRegistry(uint32_t afterRev, std::list<ExtHandleDesc> *out);
    bool appendDeletedRegistry(const std::set<ExtHandleDesc> &items);
    // Compacts the history below rev; returns the count of erased entries.
    int eraseUpToRev(uint32_t rev);
    // Rolls back the entries copied in an interrupted sync interval (inside it
    // and/or after it); returns the count removed.
    int resetIndex(bool inside, bool after);

    // ---- Rebuild, duplicates, mark and sweep (HandleManagerRebuild.cpp) ----
    // Rebuilds index and free list from the entries. False when a record failed
    // its CRC (the entry is dropped) or an entry could not be indexed.
    bool reconstruct();
    void getHandleRevs(std::map<HandleRev, std::set<uint64_t>> *out);
    // Keeps the copy of (handle, revID) with that timestamp (0: none of them).
    void resolveHandle(uint64_t handle, uint32_t revID, uint64_t timestamp);
    bool clearMarks(uint32_t revID);
    bool markHandle(uint64_t handle);
    // Deletes (at the current revision) every live handle not marked; returns the count.
    int sweepUnmarked();
    // Appends the revisions of the handle's non-deleted entries, newest first.
    bool listRevisions(uint64_t handle, std::list<uint32_t> *out);

    // ---- Inspection ----
    uint32_t bucketCount() const { return numBuckets_; }
    uint32_t bucketBits() const { return bits_; }
    uint32_t bucketsInUse() const { return inUse_ ? loadBE32(inUse_) : 0; }
    // Records in the entries file, the head record included.
    uint32_t recordCount() const { return uint32_t(entries_.upperBound()); }
    uint32_t freeListHead() const { return entriesHead_ ? loadBE32(entriesHead_) : 0; }
    const std::set<uint32_t> &freedEntries() const { return freed_; }
    // A copy of entry `index` (zeros when out of range).
    HandleEntriesItem entryAt(uint32_t index) const;
    const MmapRW &indexFile() const { return *index_; }
    const MmapRW &entriesFile() const { return entriesFile_; }
    // Source of the seconds of issued timestamps (time(nullptr) by default).
    void setClock(Clock clock) { clock_ = clock; }

private:
    // Relative paths (for the folder's ClientFS) and full paths.
    static const char *const kIndexRel;
    static const char *const kEntriesRel;
    std::string fullPath(const std::string &rel) const;
    static std::string registryRel(uint32_t rev);

    void setIndexGeometry();
    void setEntriesGeometry();
    bool openIndex();
    bool openEntries();
    // Open and allowed to change the files.
    bool writable() const { return open_ && !readOnly_; }

    HandleEntriesItem &entry(uint32_t index) { return entries_[index]; }
    HandleIndexItem &bucket(uint32_t index) { return buckets_[index]; }
    uint32_t bucketOf(uint64_t handle) const
    {
        return bits_ == 0 ? 0 : uint32_t(handle >> 32) >> (32 - bits_);
    }
    bool validEntry(uint32_t index) const { return entries_.inBounds(index); }
    void setFreeListHead(uint32_t v) { storeBE32(entriesHead_, v); }
    void setBucketsInUse(uint32_t v) { storeBE32(inUse_, v); }
    void markDirty()
    {
        index_->setDirty();
        entriesFile_.setDirty();
    }
    // Flags the entry freed-pending and remembers it for releaseFreed.
    void markFreed(uint32_t index);
    // Zeroes the entry and makes it freed-pending (an entry that could not be unlinked).
    void discardEntry(uint32_t index);
    uint64_t issueTimestamp();
    // Forgets one copy of a duplicate group (it was dropped for a bad CRC).
    void forgetDuplicate(uint64_t handle, uint32_t revID, uint32_t index);

    // The new table of a doubling, built into `out` (2N buckets); `relinks`
    // gets the chain links the entries must take once the new table is in force.
    void splitBuckets(HandleIndexItem *out, uint32_t *inUse, std::vector<std::pair<uint32_t, uint32_t>> *relinks);
    void applyRelinks(const std::vector<std::pair<uint32_t, uint32_t>> &relinks);

    LocalClientFS *clientFS_;
    RepositoryProperties *props_;
    bool open_ = false;
    bool readOnly_ = false;
    bool mending_ = false;
    uint64_t olderServed_ = 0;
    std::unique_ptr<MmapRW> index_;
    MmapRW entriesFile_;
    uint32_t bits_ = 0;
    uint32_t numBuckets_ = 0;
    uint8_t *inUse_ = nullptr;       // in the index head
    uint8_t *entriesHead_ = nullptr; // first u32 of entries record 0
    ProtectedArray<HandleIndexItem> buckets_;
    std::unique_ptr<HandleIndexItem> bucketScratch_;
    ProtectedArray<HandleEntriesItem> entries_;
    std::unique_ptr<HandleEntriesItem> entryScratch_;
    std::set<uint32_t> freed_;
    std::map<HandleRev, std::set<uint32_t>> duplicates_;
    std::set<uint32_t> marks_;
    uint32_t lastSecond_ = 0;
    uint32_t lastSequence_ = 0;
    Clock clock_ = nullptr;
    std::string indexPath_;
    std::string entriesPath_;
};
