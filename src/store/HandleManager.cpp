// Files, handle ids, records, lookups, entry allocation and the index itself.
#include "HandleManager.h"

#include "Crc32.h"
#include "LocalClientFS.h"
#include "Log.h"
#include "PathHelper.h"
#include "RepositoryProperties.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <openssl/rand.h>

const char *const HandleManager::kIndexRel = ".handles/.index";
const char *const HandleManager::kEntriesRel = ".handles/.entries";

namespace {

const uint8_t kHandleIndexMagic[4] = {'T', 'X', 'H', 'I'};
const uint8_t kIndexVersion[2] = {0x00, 0x01};

uint32_t systemClock()
{
    return uint32_t(time(nullptr));
}

} // namespace

// Both files must map before open_ becomes true. When only the entries file fails, the index is
// unmapped and its geometry reset, so no bucket pointer is left into a mapping that is gone.
HandleManager::HandleManager(LocalClientFS *clientFS, RepositoryProperties *properties, bool readOnly)
    : clientFS_(clientFS), props_(properties), readOnly_(readOnly), index_(std::make_unique<MmapRW>()),
      bucketScratch_(std::make_unique<HandleIndexItem>()), entryScratch_(std::make_unique<HandleEntriesItem>())
{
    // The scratch items are zeroed before either geometry is set, because the arrays are handed
    // these pointers there.
    bucketScratch_->clear();
    entryScratch_->clear();
    indexPath_ = fullPath(kIndexRel);
    entriesPath_ = fullPath(kEntriesRel);
    if (!openIndex())
        return;
    if (!openEntries()) {
        index_->unmap();
        setIndexGeometry();
        return;
    }
    open_ = true;
}

// Freed-pending entries are not released here: they keep their flag and contents in the file, and
// only the set in memory is dropped. Releasing belongs after a successful sync, which the
// destructor does not perform.
HandleManager::~HandleManager()
{
    freed_.clear();
    duplicates_.clear();
    marks_.clear();
    index_->unmap();
    entriesFile_.unmap();
}

std::string HandleManager::fullPath(const std::string &rel) const
{
    return clientFS_->root() + "/" + rel;
}

std::string HandleManager::registryRel(uint32_t rev)
{
    return std::string(".handles/.deleted") + PathHelper::handle2Filename(rev);
}

bool HandleManager::openIndex()
{
    bool grown = false;
    int err;
    if (readOnly_) {
        err = index_->openReadOnly(indexPath_.c_str());
        // A read-only mapping is not grown, so a file too short for the head and 256 buckets (16 +
        // 256 * 8 = 2064 bytes) counts as a failed open.
        if (err == 0 && index_->length() < kIndexMinSize) {
            index_->unmap();
            err = EINVAL;
        }
    } else {
        err = index_->open(indexPath_.c_str(), true, false, kIndexMinSize, &grown);
    }
    if (err != 0) {
        VLOG("ERROR: HandleManager unable to open file %s: %s\n", indexPath_.c_str(), strerror(err));
        return false;
    }
    uint8_t *head = index_->address();
    // When the open reports growth, the whole mapping is zeroed and given a new head. A zero
    // bucket is an empty one and the in-use count starts at 0, so the zeroed table is valid as it
    // stands.
    if (grown) {
        memset(head, 0, index_->length());
        memcpy(head, kHandleIndexMagic, 4);
        memcpy(head + 4, kIndexVersion, 2);
        index_->setDirty();
    } else if (memcmp(head, kHandleIndexMagic, 4) != 0) {
        VLOG("ERROR: HandleManager: invalid index file!\n");
    }
    setIndexGeometry();
    return true;
}

bool HandleManager::openEntries()
{
    bool grown = false;
    int err;
    if (readOnly_) {
        err = entriesFile_.openReadOnly(entriesPath_.c_str());
        if (err == 0 && entriesFile_.length() < kEntriesMinSize) {
            entriesFile_.unmap();
            err = EINVAL;
        }
    } else {
        err = entriesFile_.open(entriesPath_.c_str(), true, false, kEntriesMinSize, &grown);
    }
    if (err != 0) {
        VLOG("ERROR: HandleManager unable to open file %s: %s\n", entriesPath_.c_str(), strerror(err));
        return false;
    }
    // Zeroing also sets the free-list head to 0, so the first allocation grows the file.
    if (grown) {
        memset(entriesFile_.address(), 0, entriesFile_.length());
        entriesFile_.setDirty();
    }
    setEntriesGeometry();
    return true;
}

// N is the largest power of two that fits the file, so that a file of an
// unexpected length can never send a bucket index past its end.
void HandleManager::setIndexGeometry()
{
    if (!index_->isMapped()) {
        bits_ = 0;
        numBuckets_ = 0;
        inUse_ = nullptr;
        buckets_.set(0, 0, bucketScratch_.get(), nullptr);
        return;
    }
    // For 2064 bytes this gives n = 256, so b ends at 8. For 3000 bytes n is 373 and b is still 8;
    // the buckets past 256 are ignored. The cap of 31 keeps the bucket count within 32 bits.
    uint64_t n = (uint64_t(index_->length()) - kIndexHeadSize) / sizeof(HandleIndexItem);
    uint32_t b = 0;
    while (b < 31 && (uint64_t(1) << (b + 1)) <= n)
        b++;
    bits_ = b;
    numBuckets_ = uint32_t(1) << b;
    inUse_ = index_->address() + 8;
    buckets_.set(0, numBuckets_, bucketScratch_.get(),
                 reinterpret_cast<HandleIndexItem *>(index_->address() + kIndexHeadSize));
}

// Must run after every change of the entries mapping, since entriesHead_ and the array point into
// it.
void HandleManager::setEntriesGeometry()
{
    if (!entriesFile_.isMapped()) {
        entriesHead_ = nullptr;
        entries_.set(1, 1, entryScratch_.get(), nullptr);
        return;
    }
    entriesHead_ = entriesFile_.address();
    // The lower bound of 1 keeps the head record out of the valid range. That lets index 0 mean
    // "none" in every link. A trailing partial record is cut off by the division.
    entries_.set(1, entriesFile_.length() / kEntrySize, entryScratch_.get(),
                 reinterpret_cast<HandleEntriesItem *>(entriesFile_.address()));
}

// Entries are synced before the index that points to them. A failure of the first does not skip
// the second; the result is true only if neither failed.
bool HandleManager::syncFiles()
{
    bool ok = true;
    if (entriesFile_.isMapped() && entriesFile_.isDirty() && entriesFile_.sync() != 0) {
        VLOG("ERROR: HandleManager::syncFiles unable to sync %s: %s\n", entriesPath_.c_str(), strerror(errno));
        entriesFile_.setDirty();
        ok = false;
    }
    if (index_->isMapped() && index_->isDirty() && index_->sync() != 0) {
        VLOG("ERROR: HandleManager::syncFiles unable to sync %s: %s\n", indexPath_.c_str(), strerror(errno));
        index_->setDirty();
        ok = false;
    }
    return ok;
}

// The free list is last in, first out. With an empty list and 5 and 9 pending, 5 links to 0, 9
// links to 5 and the head becomes 9, so 9 is reused first.
bool HandleManager::releaseFreed()
{
    if (!entriesHead_ || readOnly_) {
        freed_.clear();
        return true;
    }
    for (uint32_t index : freed_) {
        if (!validEntry(index))
            continue;
        HandleEntriesItem &e = entry(index);
        // Clearing drops the used and freed-pending flags together with the old links, so it has
        // to come before the free-list link is stored.
        e.clear();
        e.setChainLink(freeListHead());
        setFreeListHead(index);
    }
    if (!freed_.empty())
        entriesFile_.setDirty();
    freed_.clear();
    return true;
}

// The used flag and the record stay as they are, so a pending entry still shows up in
// getHandleEntryIndices and its bytes remain intact until releaseFreed.
void HandleManager::markFreed(uint32_t index)
{
    if (!validEntry(index))
        return;
    HandleEntriesItem &e = entry(index);
    e.setFlags(uint8_t(e.flags() | HandleEntriesItem::kFreedPending));
    freed_.insert(index);
    entriesFile_.setDirty();
}

// The entry is zeroed first, because clearing afterwards would wipe the freed-pending flag. Unlike
// an entry passed straight to markFreed, it no longer counts as used.
void HandleManager::discardEntry(uint32_t index)
{
    if (!validEntry(index))
        return;
    entry(index).clear();
    markFreed(index);
}

HandleEntriesItem HandleManager::entryAt(uint32_t index) const
{
    HandleEntriesItem copy;
    if (entries_.inBounds(index))
        copy = entries_.base()[index];
    else
        copy.clear();
    return copy;
}

// ---- Handle ids ----

uint64_t HandleManager::randomHandle()
{
    uint8_t bytes[8];
    if (RAND_bytes(bytes, sizeof(bytes)) == 1) {
        uint64_t v;
        memcpy(&v, bytes, sizeof(v));
        return v;
    }
    // Five draws of 15 bits land at shifts 0, 15, 30, 45 and 60. The last one contributes only its
    // low 4 bits; the rest fall off the top of the 64-bit value.
    uint64_t v = 0;
    for (int shift = 0; shift <= 60; shift += 15)
        v |= uint64_t(rand() % 32768) << shift;
    return v;
}

// The id is not reserved: it counts as taken only once a record is inserted for it. An id whose
// newest entry is a deleted marker is still found by findNewest and so is not handed out again.
bool HandleManager::allocNewHandle(uint64_t *out)
{
    if (!writable())
        return false;
    for (uint32_t draw = 0; draw < kMaxHandleDraws; draw++) {
        uint64_t h = randomHandle();
        if (findNewest(h) == 0) {
            *out = h;
            return true;
        }
    }
    return false;
}

// ---- Records ----

bool HandleManager::writeHandle(uint64_t handle, const uint8_t *data, uint32_t len, uint32_t revID, uint64_t timestamp)
{
    if (!writable())
        return false;
    if (len != kRecordSize || data == nullptr) {
        VLOG("ERROR: HandleManager::writeHandle refused a record of %u bytes for handleID %llx\n", len,
             (unsigned long long)handle);
        return false;
    }
    // The placeholder is resolved before storing, since entries are ordered by their stored
    // revision number. insertHandle does no such translation, so its callers pass a real revision.
    if (revID == kCurrentRev)
        revID = props_->getCurRevID();
    return insertHandle(handle, revID, data, timestamp);
}

// The links are passed as 0 because insertIntoIndex sets them once it knows the handle's place.
// The index is searched only after the allocation, which may rebuild it or move the entries
// mapping.
bool HandleManager::insertHandle(uint64_t handle, uint32_t revID, const uint8_t *data, uint64_t timestamp)
{
    if (!writable())
        return false;
    uint32_t e = allocEntry(handle, revID, data, kRecordSize, 0, 0, timestamp);
    if (e == 0)
        return false;
    if (!insertIntoIndex(handle, revID, e, false)) {
        // Not reachable from the index: let it go at the next release.
        markFreed(e);
        return false;
    }
    return true;
}

// Each pass picks one entry and tries it. A plain read follows older links after a bad CRC; a
// mending read unlinks the bad entry and repeats the lookup. With revisions 9, 7 and 4, a read at
// 8 tries 7 and, if that is damaged, 4.
bool HandleManager::readHandle(uint64_t handle, uint8_t *buffer, uint32_t bufferLength, uint32_t *outLength,
                               uint32_t revID, uint64_t *outTimestamp, uint64_t wantedTimestamp)
{
    if (!open_)
        return false;
    // A plain read falls back along the revision chain without changing
    // anything; only a mending store unlinks a record that fails its CRC.
    uint32_t fallback = 0;
    for (uint32_t steps = 0; steps < kMaxChainWalk; steps++) {
        uint32_t e = fallback;
        if (e != 0) {
            // The next older revision of the plain read's chain.
        } else if (wantedTimestamp != 0) {
            // Copies of one revision cannot be told apart through the index, which links one of
            // them, so a wanted timestamp is looked up among the duplicate groups.
            auto group = duplicates_.find(HandleRev(handle, revID));
            if (group == duplicates_.end())
                return false;
            for (uint32_t copy : group->second) {
                if (validEntry(copy) && entry(copy).timestamp() == wantedTimestamp) {
                    e = copy;
                    break;
                }
            }
        } else if (revID == kCurrentRev) {
            e = findNewest(handle);
        } else {
            e = findRevision(handle, revID, false);
        }
        if (e == 0 || !validEntry(e))
            return false;

        const HandleEntriesItem &item = entry(e);
        if (outTimestamp)
            *outTimestamp = item.timestamp();
        // A deleted marker ends the read, also when it is reached by falling back, so older data
        // is not served from behind a deletion. The timestamp is already set by then; outLength is
        // not written in this pass.
        if (item.isDeleted())
            return false;
        if (outLength)
            *outLength = kRecordSize;
        if (bufferLength < kRecordSize || buffer == nullptr)
            return false;
        memcpy(buffer, item.data(), kRecordSize);
        // The CRC is computed over the caller's copy, so after a false result the buffer may hold
        // a damaged record and must not be used.
        if (calcCrc32(buffer, kRecordSize) == item.crc()) {
            if (steps != 0)
                olderServed_++;
            return true;
        }

        uint32_t rev = item.revID();
        VLOG("ERROR: HandleManager::readHandle CRC mismatch for handleID %llx, revID %u (entry %u)%s\n",
             (unsigned long long)handle, rev, e, mending_ && writable() ? "" : "; an older revision is read");
        if (!mending_ || !writable()) {
            if (wantedTimestamp != 0)
                return false;
            fallback = item.olderLink();
            if (fallback == 0)
                return false;
            continue;
        }
        // A duplicate that is not the indexed copy cannot be found by unlinkEntry, so it is marked
        // freed directly. If it is the indexed copy, the normal unlinking below applies.
        if (wantedTimestamp != 0 && findRevision(handle, revID, true) != e) {
            // A copy outside the index: drop it from its group, nothing to read instead.
            forgetDuplicate(handle, revID, e);
            markFreed(e);
            return false;
        }
        if (!unlinkEntry(handle, e))
            return false;
        forgetDuplicate(handle, rev, e);
        if (wantedTimestamp != 0)
            return false;
        // Read again: the next older revision at or below revID, if any.
    }
    return false;
}

// ---- Lookups ----

uint32_t HandleManager::findNewest(uint64_t handle)
{
    if (!open_)
        return 0;
    const HandleIndexItem &b = bucket(bucketOf(handle));
    if (b.isEmpty())
        return 0;
    // An unchained bucket holds a single handle, so a differing high word rules out a match
    // without touching the entries file. An equal high word proves nothing about the low 32 bits,
    // which is why the full id is compared below.
    if (!b.isChained() && b.highWord() != uint32_t(handle >> 32))
        return 0;
    uint32_t cur = b.firstEntry();
    // The walk goes from handle to handle through their newest entries and does not enter revision
    // chains. The step limit ends it if the links form a loop; the handle then reads as absent.
    for (uint32_t steps = 0; cur != 0 && steps < kMaxChainWalk; steps++) {
        if (!validEntry(cur))
            return 0;
        const HandleEntriesItem &e = entry(cur);
        if (e.handleID() == handle)
            return cur;
        cur = e.chainLink();
    }
    return 0;
}

// Revisions are linked newest first, so the first one below revID is also the nearest. With 9, 7
// and 4, asking for 8 gives 7, or 0 when exact. Asking for 3 gives 0 either way.
uint32_t HandleManager::findRevision(uint64_t handle, uint32_t revID, bool exact)
{
    uint32_t cur = findNewest(handle);
    for (uint32_t steps = 0; cur != 0 && steps < kMaxChainWalk; steps++) {
        if (!validEntry(cur))
            return 0;
        const HandleEntriesItem &e = entry(cur);
        uint32_t rev = e.revID();
        if (rev == revID)
            return cur;
        if (!exact && rev < revID)
            return cur;
        cur = e.olderLink();
    }
    return 0;
}

// ---- Entries ----

uint64_t HandleManager::issueTimestamp()
{
    // Issued timestamps keep increasing while this object lives. With the clock at 100, two calls
    // give (100, 0) and (100, 1); if it then falls back to 98, the next is (100, 2).
    uint32_t now = clock_ ? clock_() : systemClock();
    if (now > lastSecond_) {
        lastSecond_ = now;
        lastSequence_ = 0;
    } else if (lastSequence_ == UINT32_MAX) {
        // The sequence is exhausted, so the next second is borrowed ahead of the clock rather than
        // repeating a value.
        lastSecond_++;
        lastSequence_ = 0;
    } else {
        // The same second (or a clock that went back): keep increasing.
        lastSequence_++;
    }
    return (uint64_t(lastSecond_) << 32) | lastSequence_;
}

// The returned entry is filled and flagged used but not yet reachable, so the caller has to link
// it or mark it freed. References to entries taken before this call must not be kept, as growth
// can replace the mapping.
uint32_t HandleManager::allocEntry(uint64_t handle, uint32_t revID, const uint8_t *data, uint32_t len,
                                   uint32_t chainLink, uint32_t olderLink, uint64_t timestamp)
{
    if (!entriesHead_)
        return 0;
    uint32_t head = freeListHead();
    if (head >= recordCount() || (head != 0 && entry(head).isUsed())) {
        // The free list cannot be trusted: rebuild it (and the index) from the entries.
        reconstruct();
        head = freeListHead();
    }

    uint32_t index;
    if (head != 0) {
        index = head;
        // The next free entry is read out of the chain link now, because the clear below erases
        // it.
        setFreeListHead(entry(head).chainLink());
    } else {
        // With only the head record present, the file grows from 1 to 257 records. Entry 1 is
        // returned, 2 to 256 are chained in ascending order, and the free-list head becomes 2.
        uint32_t records = recordCount();
        uint64_t newSize = (uint64_t(records) + kEntriesGrowth) * kEntrySize;
        int err = entriesFile_.grow(newSize);
        if (err != 0) {
            VLOG("ERROR: HandleManager:allocEntry - unable to expand entries files: %s\n", strerror(err));
            return 0;
        }
        setEntriesGeometry();
        uint32_t newRecords = recordCount();
        if (newRecords <= records)
            return 0;
        index = records;
        for (uint32_t i = records + 1; i < newRecords; i++) {
            HandleEntriesItem &f = entry(i);
            f.clear();
            f.setChainLink(i + 1 < newRecords ? i + 1 : 0);
        }
        setFreeListHead(records + 1 < newRecords ? records + 1 : 0);
    }

    HandleEntriesItem &e = entry(index);
    e.clear();
    e.setHandleID(handle);
    e.setChainLink(chainLink);
    e.setOlderLink(olderLink);
    e.setRevID(revID);
    e.setTimestamp(timestamp != 0 ? timestamp : issueTimestamp());
    // Shorter or null data leaves the rest of the record zero from the clear above. The CRC covers
    // all 128 bytes, padding included, because readers check the full record.
    uint32_t n = len < kRecordSize ? len : kRecordSize;
    if (data && n)
        memcpy(e.data(), data, n);
    e.setCrc(calcCrc32(e.data(), kRecordSize));
    e.setFlags(HandleEntriesItem::kUsed);
    markDirty();
    return index;
}

// Keeps two rules: a bucket chains only the newest entry of each handle, and a handle's revisions
// descend along older links. A false result leaves the entry unlinked, and insertHandle then marks
// it freed.
bool HandleManager::insertIntoIndex(uint64_t handle, uint32_t revID, uint32_t entryIndex, bool keepOld)
{
    if (!writable() || !validEntry(entryIndex))
        return false;
    HandleEntriesItem &ne = entry(entryIndex);
    if (ne.isFreedPending()) {
        // Back in the index: it must not be released under it.
        ne.setFlags(uint8_t(ne.flags() & ~HandleEntriesItem::kFreedPending));
        freed_.erase(entryIndex);
    }
    uint32_t high = uint32_t(handle >> 32);
    uint32_t bi = bucketOf(handle);
    HandleIndexItem &b = bucket(bi);
    markDirty();

    // 1. Empty bucket.
    if (b.isEmpty()) {
        ne.setChainLink(0);
        ne.setOlderLink(0);
        b.setFirstEntry(entryIndex);
        b.setHighWord(high);
        // Filling an empty bucket is the one case that raises the in-use count, so occupancy is
        // checked here alone. That check may replace the index mapping, so the bucket reference
        // must not be used after it.
        setBucketsInUse(bucketsInUse() + 1);
        enforceOccupancy();
        return true;
    }

    // Find the handle in the bucket's chain.
    uint32_t prev = 0; // newest entry of the previous handle (0: the bucket)
    uint32_t cur = b.firstEntry();
    uint32_t last = 0;
    uint32_t steps = 0;
    for (; cur != 0 && steps < kMaxChainWalk; steps++) {
        if (!validEntry(cur))
            return false;
        if (entry(cur).handleID() == handle)
            break;
        prev = cur;
        last = cur;
        cur = entry(cur).chainLink();
    }
    if (cur != 0 && steps >= kMaxChainWalk)
        return false; // a chain this long (or looping) cannot be extended safely

    // 2. A new handle for this bucket: append it.
    if (cur == 0) {
        ne.setChainLink(0);
        ne.setOlderLink(0);
        // The chained bit is needed as well as the link: without it findNewest would reject this
        // handle on its high word. The bucket's high word stays that of the first handle.
        entry(last).setChainLink(entryIndex);
        b.setChained(true);
        return true;
    }

    uint32_t newest = cur;
    if (newest == entryIndex)
        return true; // already the indexed copy
    HandleEntriesItem &old = entry(newest);

    // 3. At or above the newest revision: the new entry becomes the newest.
    if (revID >= old.revID()) {
        // The chain link belongs to the newest entry, so it passes to the new one and is zeroed on
        // the old one at the end. Inserting 9 above 7 gives 9 -> 7, with only 9 in the bucket
        // chain.
        ne.setChainLink(old.chainLink());
        if (revID == old.revID()) {
            // The new copy skips the one it replaces and links to what lay below it. With keepOld
            // the old copy leaves the index but is not marked for release.
            ne.setOlderLink(old.olderLink());
            if (!keepOld)
                markFreed(newest);
        } else {
            ne.setOlderLink(newest);
        }
        if (prev == 0)
            b.setFirstEntry(entryIndex);
        else
            entry(prev).setChainLink(entryIndex);
        old.setChainLink(0);
        return true;
    }

    // 4. Below the newest revision: walk down the revision chain.
    ne.setChainLink(0);
    // Inserting 7 between 9 and 4 stops with above at 9 and below at 4; then 7 links to 4 and 9
    // links to 7. Inserting below the oldest revision ends with below at 0.
    uint32_t above = newest;
    uint32_t below = old.olderLink();
    for (steps = 0; below != 0 && steps < kMaxChainWalk; steps++) {
        if (!validEntry(below))
            return false;
        if (below == entryIndex)
            return true; // already the indexed copy
        if (entry(below).revID() <= revID)
            break;
        above = below;
        below = entry(below).olderLink();
    }
    if (below != 0 && steps >= kMaxChainWalk)
        return false;
    if (below != 0 && entry(below).revID() == revID) {
        ne.setOlderLink(entry(below).olderLink());
        entry(above).setOlderLink(entryIndex);
        if (!keepOld)
            markFreed(below);
    } else {
        ne.setOlderLink(below);
        entry(above).setOlderLink(entryIndex);
    }
    return true;
}

// All walks finish before the first link is changed, which is what leaves the index untouched on
// failure. The step count is shared by the handle walk and the revision walk.
bool HandleManager::unlinkEntry(uint64_t handle, uint32_t entryIndex)
{
    if (!open_ || !validEntry(entryIndex))
        return false;
    uint32_t bi = bucketOf(handle);
    HandleIndexItem &b = bucket(bi);
    if (b.isEmpty())
        return false;

    // Find the handle's newest entry and the handle before it in the chain.
    uint32_t prev = 0;
    uint32_t cur = b.firstEntry();
    uint32_t links = 0;
    for (; cur != 0 && links < kMaxUnlinkWalk; links++) {
        if (!validEntry(cur))
            return false;
        if (entry(cur).handleID() == handle)
            break;
        prev = cur;
        cur = entry(cur).chainLink();
    }
    if (cur == 0 || links >= kMaxUnlinkWalk)
        return false;

    HandleEntriesItem &target = entry(entryIndex);
    if (cur == entryIndex) {
        // The handle's newest entry: its next older revision, else the next
        // handle of the chain, takes its place.
        uint32_t older = target.olderLink();
        uint32_t replacement;
        if (older != 0 && validEntry(older)) {
            replacement = older;
            // The older revision becomes the newest and so takes over the link to the next handle;
            // without this the rest of the bucket's chain would be lost.
            entry(older).setChainLink(target.chainLink());
        } else {
            replacement = target.chainLink();
        }
        if (prev == 0) {
            if (replacement == 0) {
                b.clear();
                uint32_t used = bucketsInUse();
                if (used > 0)
                    setBucketsInUse(used - 1);
            } else {
                b.setFirstEntry(replacement);
                // The first handle may now be another one, and an unchained bucket is judged by
                // its high word alone, so the word is taken from the replacement.
                b.setHighWord(uint32_t(entry(replacement).handleID() >> 32));
                if (entry(replacement).chainLink() == 0)
                    b.setChained(false);
            }
        } else {
            // The chained bit is left alone here even if one handle remains. That costs a lookup
            // the walk but cannot give a wrong answer.
            entry(prev).setChainLink(replacement);
        }
    } else {
        // An older revision: its newer neighbour links past it.
        uint32_t above = cur;
        uint32_t below = entry(cur).olderLink();
        for (; below != 0 && below != entryIndex && links < kMaxUnlinkWalk; links++) {
            if (!validEntry(below))
                return false;
            above = below;
            below = entry(below).olderLink();
        }
        if (below != entryIndex)
            return false;
        entry(above).setOlderLink(target.olderLink());
    }
    target.setChainLink(0);
    target.setOlderLink(0);
    markFreed(entryIndex);
    markDirty();
    return true;
}

// ---- Growth of the index ----

void HandleManager::splitBuckets(HandleIndexItem *out, uint32_t *inUse,
                                 std::vector<std::pair<uint32_t, uint32_t>> *relinks)
{
    // The doubled table uses one more bit, so bucket i splits into 2i and 2i + 1. With bits_ at 8
    // the shift is 23: high words 0x05000000 and 0x05800000 share bucket 5 and move to 10 and 11.
    const uint32_t shift = 31 - bits_;
    std::vector<uint32_t> halves[2];
    std::set<uint32_t> seen;
    for (uint32_t i = 0; i < numBuckets_; i++) {
        const HandleIndexItem &old = bucket(i);
        if (old.isEmpty())
            continue;
        // A single handle is placed by the stored high word, with no access to its entry and no
        // link to change.
        if (!old.isChained()) {
            uint32_t target = (old.highWord() >> shift) == 2 * i ? 2 * i : 2 * i + 1;
            out[target] = old;
            (*inUse)++;
            continue;
        }
        halves[0].clear();
        halves[1].clear();
        seen.clear();
        uint32_t cur = old.firstEntry();
        for (uint32_t steps = 0; cur != 0 && steps < kMaxChainWalk; steps++) {
            // A repeated entry means the chain loops. Stopping there keeps an entry from being
            // listed twice.
            if (!validEntry(cur) || !seen.insert(cur).second)
                break;
            uint32_t high = uint32_t(entry(cur).handleID() >> 32);
            halves[(high >> shift) == 2 * i ? 0 : 1].push_back(cur);
            cur = entry(cur).chainLink();
        }
        for (int h = 0; h < 2; h++) {
            const std::vector<uint32_t> &list = halves[h];
            if (list.empty())
                continue;
            HandleIndexItem &nb = out[2 * i + h];
            nb.clear();
            nb.setFirstEntry(list[0]);
            nb.setChained(list.size() > 1);
            nb.setHighWord(uint32_t(entry(list[0]).handleID() >> 32));
            // Only links that differ are recorded, and none is changed yet. If a chain a, b, c
            // splits into a, c and b, the relinks are a -> c and b -> 0; c already ends its chain.
            for (size_t k = 0; k < list.size(); k++) {
                uint32_t next = k + 1 < list.size() ? list[k + 1] : 0;
                if (entry(list[k]).chainLink() != next)
                    relinks->emplace_back(list[k], next);
            }
            (*inUse)++;
        }
    }
}

// The entries are synced at once because the table that depends on these links is already the
// index file. Each pair is an entry and its new chain link.
void HandleManager::applyRelinks(const std::vector<std::pair<uint32_t, uint32_t>> &relinks)
{
    for (const auto &r : relinks)
        entry(r.first).setChainLink(r.second);
    if (!relinks.empty() && entriesFile_.sync() != 0)
        entriesFile_.setDirty();
}

// The new table is built in ".tmp" while the old one stays mapped and in force.
// The chain links in the entries change only once the new table has replaced
// the old file, so a failure at any step leaves the old index, with the chains
// it describes, in place.
void HandleManager::enforceOccupancy()
{
    // With 256 buckets, the 129th one in use triggers the doubling to 512, a file of 16 + 512 * 8
    // = 4112 bytes. Most failures below simply keep the smaller table working, and the next filled
    // bucket tries again.
    if (!writable() || bucketsInUse() <= numBuckets_ / 2 || bits_ >= 31)
        return;

    const std::string tmpRel = std::string(kIndexRel) + ".tmp";
    const std::string bakRel = std::string(kIndexRel) + ".bak";
    const std::string tmpPath = fullPath(tmpRel);
    const std::string bakPath = fullPath(bakRel);

    std::vector<std::pair<uint32_t, uint32_t>> relinks;
    {
        MmapRW tmp;
        uint64_t newLength = kIndexHeadSize + 2 * uint64_t(numBuckets_) * sizeof(HandleIndexItem);
        int err = tmp.open(tmpPath.c_str(), true, true, newLength, nullptr);
        if (err != 0) {
            VLOG("ERROR: HandleManager: unable to create replacement index file %s: %s\n", tmpPath.c_str(),
                 err > 0 ? strerror(err) : "already open");
            return;
        }
        uint8_t *head = tmp.address();
        memset(head, 0, tmp.length());
        // The head is copied for its magic and version. The in-use count is then overwritten,
        // since one old bucket can fill two new ones.
        memcpy(head, index_->address(), kIndexHeadSize);
        uint32_t inUse = 0;
        splitBuckets(reinterpret_cast<HandleIndexItem *>(head + kIndexHeadSize), &inUse, &relinks);
        storeBE32(head + 8, inUse);
        // The new table is synced before any rename, so that the index name is not given to a file
        // whose contents have not been written out.
        if (tmp.sync() != 0) {
            VLOG("ERROR: HandleManager: unable to create replacement index file %s: %s\n", tmpPath.c_str(),
                 strerror(errno));
            tmp.unmap();
            clientFS_->rm(tmpRel.c_str());
            return;
        }
        tmp.unmap();
    }

    clientFS_->rm(bakRel.c_str());
    if (clientFS_->rename(kIndexRel, bakRel.c_str()) != 0) {
        VLOG("ERROR: unable to rename file: %s to %s: %s\n", indexPath_.c_str(), bakPath.c_str(), strerror(errno));
        clientFS_->rm(tmpRel.c_str());
        return;
    }
    if (clientFS_->rename(tmpRel.c_str(), kIndexRel) != 0) {
        VLOG("ERROR: unable to rename file: %s to %s: %s\n", tmpPath.c_str(), indexPath_.c_str(), strerror(errno));
        if (clientFS_->rename(bakRel.c_str(), kIndexRel) != 0)
            VLOG("ERROR: unable to rename file: %s to %s: %s\n", bakPath.c_str(), indexPath_.c_str(),
                 strerror(errno));
        clientFS_->rm(tmpRel.c_str());
        return;
    }

    // The new file is mapped beside the old one, so index_ can remain in force until the
    // replacement has proved usable.
    auto fresh = std::make_unique<MmapRW>();
    bool grown = false;
    int err = fresh->open(indexPath_.c_str(), true, false, kIndexMinSize, &grown);
    if (err != 0) {
        VLOG("ERROR: HandleManager unable to open file %s: %s\n", indexPath_.c_str(),
             err > 0 ? strerror(err) : "already open");
        // The new table is the file now: make the chains match it, then close.
        applyRelinks(relinks);
        index_->unmap();
        setIndexGeometry();
        open_ = false;
        return;
    }
    // Growth here means the file was shorter than the minimum, so it cannot be the table just
    // built. The backup is put back and the relinks are dropped, as the old chains match the old
    // table.
    if (grown) {
        VLOG("ERROR: unexpected result from re-opening index file\n");
        fresh->unmap();
        clientFS_->rm(kIndexRel);
        if (clientFS_->rename(bakRel.c_str(), kIndexRel) != 0)
            VLOG("ERROR: unable to rename file: %s to %s: %s\n", bakPath.c_str(), indexPath_.c_str(),
                 strerror(errno));
        return; // the old mapping stays in force
    }

    applyRelinks(relinks);
    index_ = std::move(fresh);
    // The move has released the old mapping, so the bucket array and the in-use pointer must be
    // set again before anything reads the index.
    setIndexGeometry();
    if (clientFS_->rm(bakRel.c_str()) != 0)
        VLOG("ERROR: unable to delete file: %s: %s\n", bakPath.c_str(), strerror(errno));
}

// ---- Raw access by entry index ----

bool HandleManager::getHandleEntryIndices(std::set<uint32_t> *out)
{
    // The scan goes by flag rather than through the index, so it also finds deleted markers,
    // unindexed duplicates and entries pending release that still carry the used flag. Indices are
    // added to what the set already holds.
    uint32_t records = recordCount();
    for (uint32_t i = 1; i < records; i++)
        if (entry(i).isUsed())
            out->insert(i);
    return true;
}

// The bytes are copied without a CRC check, and the handle id is returned so that the caller can
// tell whose record it is.
bool HandleManager::readHandleEntryData(uint32_t index, uint8_t *buffer, uint32_t len, uint64_t *handle)
{
    if (!validEntry(index) || len < kRecordSize || buffer == nullptr)
        return false;
    const HandleEntriesItem &e = entry(index);
    if (e.isDeleted())
        return false;
    memcpy(buffer, e.data(), kRecordSize);
    if (handle)
        *handle = e.handleID();
    return true;
}

// Replaces the record in place. The handle id, revision, timestamp and links stay the same, so the
// index needs no change and only the entries file becomes dirty.
bool HandleManager::writeHandleEntryData(uint32_t index, const uint8_t *data, uint32_t len)
{
    if (readOnly_ || !validEntry(index) || len != kRecordSize || data == nullptr)
        return false;
    HandleEntriesItem &e = entry(index);
    if (e.isDeleted())
        return false;
    memcpy(e.data(), data, kRecordSize);
    // The stored CRC must follow the new bytes, or readHandle would treat the record as damaged
    // and fall back to an older revision.
    e.setCrc(calcCrc32(e.data(), kRecordSize));
    entriesFile_.setDirty();
    return true;
}
