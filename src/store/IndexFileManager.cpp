// Chunk index: opening the three files, the hash table of chains and the entry
// records. Cluster space is in IndexFileManagerSpace.cpp, reference counts in
// IndexFileManagerRefs.cpp, sync intervals, change lists and the rebuild in
// IndexFileManagerSync.cpp.
#include "IndexFileManager.h"

#include "LocalClientFS.h"
#include "Log.h"
#include "RepositoryProperties.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace {

bool isPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Position of the highest set bit, found by shifting: 4096 gives 12, and both 0 and 1 give 0.
uint32_t highestBit(uint64_t v)
{
    uint32_t bits = 0;
    while (v > 1) {
        v >>= 1;
        bits++;
    }
    return bits;
}

} // namespace

// The id takes bytes 4 to 35 of the record, and an id of zeros counts as none. allocEntry relies
// on this to tell a vacant entry from one in use.
bool IFMEntriesItem::hasId() const
{
    for (int i = 0; i < 32; i++) {
        if (bytes[4 + i] != 0)
            return true;
    }
    return false;
}

IndexFileManager::IndexFileManager(LocalClientFS *clientFS, RepositoryProperties *properties, bool readOnly)
    : clientFS_(clientFS), props_(properties)
{
    // Has to be set before openFiles, which picks the read-only path by it. A failed opening
    // throws nothing here and shows in valid_.
    readOnly_ = readOnly;
    syncStart_ = props_->getSyncStartRevID();
    syncEnd_ = props_->getSyncEndRevID();
    syncSet_ = syncStart_ != 0 || syncEnd_ != 0;
    openFiles();
}

IndexFileManager::~IndexFileManager()
{
    zeroRefQueue_.clear();
    marks_.clear();
    syncMap_.clear();
    indexFile_.unmap();
    entriesFile_.unmap();
    metaFile_.unmap();
}

std::string IndexFileManager::idxPath(const char *name) const
{
    return clientFS_->root() + "/.idx/" + name;
}

uint32_t IndexFileManager::keyOf(const StoreDescID &id)
{
    // Byte 31 is the most significant, so bytes 1, 2, 3, 4 at positions 28 to 31 give 0x04030201.
    // doubleTable splits buckets by the key's upper bits, so the order of these bytes decides
    // where an entry belongs.
    return uint32_t(id.id[28]) | (uint32_t(id.id[29]) << 8) | (uint32_t(id.id[30]) << 16) |
           (uint32_t(id.id[31]) << 24);
}

// ---- Opening ----

bool IndexFileManager::mapIndex(bool truncate, bool *grown)
{
    std::string path = idxPath(".index");
    bool g = false;
    int err = indexFile_.open(path.c_str(), true, truncate, kIndexMinSize, &g);
    if (err != 0) {
        VLOG("ERROR: IndexFileManager unable to open file %s: %s\n", path.c_str(), strerror(err > 0 ? err : EBUSY));
        valid_ = false;
        return false;
    }
    uint8_t *head = indexFile_.address();
    // A file that was extended but already carries the magic keeps its head and its buckets.
    if (g && memcmp(head, kIndexMagic, 4) != 0) {
        // A new (or all-zero) file: head, no used bucket.
        memset(head, 0, kIndexHeadSize);
        memcpy(head, kIndexMagic, sizeof(kIndexMagic));
        indexFile_.setDirty();
    }
    if (grown)
        *grown = g;
    resetIndexViews();
    return true;
}

void IndexFileManager::resetIndexViews()
{
    uint8_t *addr = indexFile_.address();
    // Without a mapping the views become empty, and the look-ups stop at numBuckets_ 0 rather than
    // follow an old pointer.
    if (!addr) {
        numBuckets_ = 0;
        bits_ = 0;
        usedWord_ = nullptr;
        buckets_.set(0, 0, &bucketScratch_, nullptr);
        return;
    }
    // The buckets fill the file behind the head at 8 bytes each, so 32768 bytes there make 4096
    // buckets and bits_ 12.
    uint64_t b = (uint64_t(indexFile_.length()) - kIndexHeadSize) / 8;
    bits_ = highestBit(b);
    numBuckets_ = uint32_t(b);
    usedWord_ = addr + 8;
    buckets_.set(0, numBuckets_, &bucketScratch_, reinterpret_cast<IFMIndexItem *>(addr + kIndexHeadSize));
}

void IndexFileManager::resetEntryViews()
{
    uint8_t *addr = entriesFile_.address();
    entriesHead_ = addr;
    uint32_t records = addr ? entriesFile_.length() / kEntrySize : 0;
    // Valid indexes start at 1. The place of record 0 holds the head of the free list in its first
    // four bytes, which frees index 0 to mean none.
    entries_.set(1, records, &entryScratch_, reinterpret_cast<IFMEntriesItem *>(addr));
}

void IndexFileManager::resetMetaViews()
{
    uint8_t *addr = metaFile_.address();
    metaHead_ = addr;
    // A file too short for its head leaves metaHead_ null, so metaHeadWord answers kNoRegion and
    // the free lists read as empty.
    if (!addr || metaFile_.length() < kMetaRecordsOffset) {
        meta_.set(1, 0, &metaScratch_, nullptr);
        freeHeads_.set(0, 0, &freeHeadScratch_, nullptr);
        metaHead_ = nullptr;
        return;
    }
    uint32_t records = (metaFile_.length() - kMetaRecordsOffset) / kMetaRecordSize;
    meta_.set(1, records, &metaScratch_, reinterpret_cast<IFMMetaItem *>(addr + kMetaRecordsOffset));
    freeHeads_.set(0, kFreeLists, &freeHeadScratch_, reinterpret_cast<BigEndian32 *>(addr + 32));
}

bool IndexFileManager::openFiles()
{
    valid_ = false;
    if (readOnly_)
        return openFilesReadOnly();
    // An interrupted doubling leaves .index.bak behind: the table may not match the chains.
    bool interruptedDoubling = false;
    {
        // A leftover backup is looked for before the files are opened, and it forces a rebuild
        // even if their sizes agree.
        std::unique_ptr<NFSFileAttrib> bak(clientFS_->getAttr(".idx/.index.bak"));
        interruptedDoubling = bak != nullptr;
    }

    bool indexGrown = false;
    if (!mapIndex(false, &indexGrown))
        return false;
    if (memcmp(indexFile_.address(), kIndexMagic, 4) != 0)
        VLOG("ERROR: IndexFileManager: invalid index file!\n");

    std::string entriesPath = idxPath(".entries");
    bool entriesGrown = false;
    int err = entriesFile_.open(entriesPath.c_str(), true, false, kEntrySize, &entriesGrown);
    if (err != 0) {
        VLOG("ERROR: IndexFileManager unable to open file %s: %s\n", entriesPath.c_str(),
             strerror(err > 0 ? err : EBUSY));
        return false;
    }
    resetEntryViews();
    uint32_t records = entriesFile_.length() / kEntrySize;

    std::string metaPath = idxPath(".meta");
    bool metaGrown = false;
    // .meta needs a record for each one in .entries, so it's opened with at least that length;
    // open extends a shorter file and reports it in metaGrown.
    uint64_t metaMin = kMetaRecordsOffset + uint64_t(kMetaRecordSize) * (records > 1 ? records : 1);
    err = metaFile_.open(metaPath.c_str(), true, false, metaMin, &metaGrown);
    if (err != 0) {
        VLOG("ERROR: IndexFileManager unable to open file %s: %s\n", metaPath.c_str(), strerror(err > 0 ? err : EBUSY));
        return false;
    }
    resetMetaViews();
    // A new file starts with zeros, but the mark for an empty cluster order is kNoRegion. An
    // extended file with a head word other than 0 keeps it.
    if (metaGrown && loadBE32(metaHead_) == 0) {
        storeBE32(metaHead_, kNoRegion);
        metaFile_.setDirty();
    }
    valid_ = true;

    bool allCreated = indexGrown && entriesGrown && metaGrown;
    // The three files must have been created together or found together. A mix means that one was
    // missing or too short, so its contents can't match the others.
    bool allFound = !indexGrown && !entriesGrown && !metaGrown;
    bool sizesAgree = uint64_t(metaFile_.length()) == kMetaRecordsOffset + uint64_t(kMetaRecordSize) * records;
    uint64_t b = (uint64_t(indexFile_.length()) - kIndexHeadSize) / 8;
    bool tableSound = isPowerOfTwo(b) && uint64_t(indexFile_.length()) == kIndexHeadSize + 8 * b &&
                      entriesFile_.length() % kEntrySize == 0;
    if (!(allCreated || allFound) || !sizesAgree || !tableSound || interruptedDoubling) {
        VLOG("WARN: IndexFileManager: index files do not agree - rebuilding the index\n");
        reconstruct();
        // The backup goes only after a rebuild that left the index valid. If the process stops
        // earlier, the next opening finds it and rebuilds again.
        if (interruptedDoubling && valid_)
            clientFS_->rm(".idx/.index.bak");
    }
    if (valid_)
        recomputeLruStamp();
    return valid_;
}

// A reader beside a writer: copies of the three files, used only when they
// agree; no rebuild (that would write).
bool IndexFileManager::openFilesReadOnly()
{
    {
        // While the backup exists, the table and the chains may belong to different table sizes,
        // so a reader gives up here.
        std::unique_ptr<NFSFileAttrib> bak(clientFS_->getAttr(".idx/.index.bak"));
        if (bak != nullptr) {
            VLOG("ERROR: IndexFileManager: the index is being doubled; not readable now\n");
            return false;
        }
    }
    struct {
        MmapRW *file;
        const char *name;
    } files[] = {{&indexFile_, ".index"}, {&entriesFile_, ".entries"}, {&metaFile_, ".meta"}};
    for (auto &f : files) {
        std::string path = idxPath(f.name);
        int err = f.file->openReadOnly(path.c_str());
        if (err != 0) {
            VLOG("ERROR: IndexFileManager unable to read file %s: %s\n", path.c_str(), strerror(err > 0 ? err : EBUSY));
            return false;
        }
    }
    uint32_t records = entriesFile_.length() / kEntrySize;
    // The length is compared first because the unsigned subtraction would wrap for a short file.
    // The 0 used instead fails the power of two test below.
    uint64_t b = indexFile_.length() > kIndexHeadSize ? (uint64_t(indexFile_.length()) - kIndexHeadSize) / 8 : 0;
    bool sound = memcmp(indexFile_.address(), kIndexMagic, 4) == 0 && isPowerOfTwo(b) &&
                 uint64_t(indexFile_.length()) == kIndexHeadSize + 8 * b && entriesFile_.length() % kEntrySize == 0 &&
                 uint64_t(metaFile_.length()) == kMetaRecordsOffset + uint64_t(kMetaRecordSize) * records;
    if (!sound) {
        VLOG("ERROR: IndexFileManager: index files do not agree; not readable now\n");
        return false;
    }
    // The views are set after the checks have passed, so a refused opening leaves valid_ false and
    // the views as they were.
    resetIndexViews();
    resetEntryViews();
    resetMetaViews();
    valid_ = true;
    return true;
}

// ---- Small accessors ----

uint32_t IndexFileManager::usedBucketCount() const { return usedWord_ ? loadBE32(usedWord_) : 0; }

void IndexFileManager::setUsedBuckets(uint32_t v)
{
    if (usedWord_) {
        storeBE32(usedWord_, v);
        indexFile_.setDirty();
    }
}

uint32_t IndexFileManager::entryRecordCount() const
{
    // The count includes the place of record 0, so usable indexes run from 1 to the count minus 1.
    return entriesFile_.isMapped() ? entriesFile_.length() / kEntrySize : 0;
}

uint32_t IndexFileManager::firstFreeEntry() const { return entriesHead_ ? loadBE32(entriesHead_) : 0; }

void IndexFileManager::setFirstFreeEntry(uint32_t v)
{
    if (entriesHead_) {
        storeBE32(entriesHead_, v);
        entriesFile_.setDirty();
    }
}

uint32_t IndexFileManager::metaHeadWord() const { return metaHead_ ? loadBE32(metaHead_) : kNoRegion; }

void IndexFileManager::setMetaHeadWord(uint32_t v)
{
    if (metaHead_) {
        storeBE32(metaHead_, v);
        metaFile_.setDirty();
    }
}

uint32_t IndexFileManager::freeListHead(uint32_t k) const
{
    return (k < kFreeLists && freeHeads_.inBounds(k)) ? freeHeads_[k].get() : 0;
}

uint32_t IndexFileManager::lastInClusterOrder() const { return metaHeadWord(); }

// Copies the record out, so the caller's copy stays usable when the file is later grown and its
// mapping moves.
bool IndexFileManager::readEntry(uint32_t entryIndex, IFMEntriesItem *out) const
{
    if (!entries_.inBounds(entryIndex))
        return false;
    *out = entries_[entryIndex];
    return true;
}

bool IndexFileManager::readMeta(uint32_t entryIndex, IFMMetaItem *out) const
{
    if (!meta_.inBounds(entryIndex))
        return false;
    *out = meta_[entryIndex];
    return true;
}

// ---- Hash table ----

uint32_t IndexFileManager::findEntryWithPrev(const StoreDescID &id, uint32_t *prev)
{
    *prev = 0;
    if (!valid_ || numBuckets_ == 0)
        return 0;
    uint32_t key = keyOf(id);
    const IFMIndexItem &bucket = buckets_[bucketOf(key)];
    // An unchained bucket stores the key of its one entry, so a different key is a miss without a
    // look into .entries. A chained bucket stores just the first entry's key and must be walked.
    if (bucket.isEmpty() || (bucket.key() != key && !bucket.isChained()))
        return 0;
    uint32_t e = bucket.firstEntry();
    uint32_t p = 0;
    for (uint32_t walked = 0; e != 0 && walked < kMaxChainWalk; walked++) {
        if (!entries_.inBounds(e))
            return 0;
        const IFMEntriesItem &item = entries_[e];
        // The whole id is compared, because different ids can share the same four key bytes.
        if (item.idEquals(id)) {
            *prev = p;
            return e;
        }
        p = e;
        e = item.chainNext();
    }
    return 0;
}

uint32_t IndexFileManager::findEntry(const StoreDescID &id)
{
    uint32_t prev;
    return findEntryWithPrev(id, &prev);
}

bool IndexFileManager::insertIndex(const StoreDescID &id, uint32_t entryIndex)
{
    if (!valid_ || entryIndex == 0 || numBuckets_ == 0)
        return false;
    uint32_t key = keyOf(id);
    IFMIndexItem &bucket = buckets_[bucketOf(key)];
    if (bucket.isEmpty()) {
        bucket.setKey(key);
        bucket.setFirstEntry(entryIndex);
        setUsedBuckets(usedBucketCount() + 1);
        indexFile_.setDirty();
        // This may double the table and remap .index, so bucket must not be used after it.
        // Appending to a chain leaves the count of used buckets alone and needs no such check.
        enforceOccupancy();
        return true;
    }
    uint32_t e = bucket.firstEntry();
    uint32_t last = 0;
    for (uint32_t walked = 0; e != 0; walked++) {
        // Meeting entryIndex itself means that it's already linked here; appending it again would
        // turn the chain into a circle.
        if (walked >= kMaxChainWalk || !entries_.inBounds(e) || e == entryIndex) {
            VLOG("ERROR: IndexFileManager::insertIndex - broken chain in bucket %u\n", bucketOf(key));
            return false;
        }
        const IFMEntriesItem &item = entries_[e];
        if (item.idEquals(id))
            return false;
        last = e;
        e = item.chainNext();
    }
    // Appending at the tail keeps the bucket's first entry and key unchanged. The new entry's own
    // link must already be 0, as allocEntry leaves it.
    entries_[last].setChainNext(entryIndex);
    entriesFile_.setDirty();
    if (!bucket.isChained()) {
        bucket.setChained(true);
        indexFile_.setDirty();
    }
    return true;
}

// Unlinks entry `entry` (predecessor `prev`, 0 when first) from the chain of `bucket`.
bool IndexFileManager::unlinkEntry(uint32_t bucketIndex, uint32_t entry, uint32_t prev)
{
    IFMIndexItem &bucket = buckets_[bucketIndex];
    uint32_t next = entries_[entry].chainNext();
    if (prev != 0) {
        entries_[prev].setChainNext(next);
        uint32_t first = bucket.firstEntry();
        if (entries_[first].chainNext() == 0)
            bucket.setChained(false);
    } else if (next != 0) {
        // The bucket's key has to follow its new first entry, or an unchained bucket would reject
        // that entry's id. From the chain 5, 8, 12, removing 5 makes 8 the first and keeps the
        // chained flag; removing 8 next leaves 12 alone and clears it.
        bucket.setFirstEntry(next);
        bucket.setKey(keyOf(entries_[next].id()));
        if (entries_[next].chainNext() == 0)
            bucket.setChained(false);
    } else {
        bucket.clear();
        uint32_t used = usedBucketCount();
        setUsedBuckets(used > 0 ? used - 1 : 0);
    }
    // The link is reset because a vacant entry uses the same field for the free list, and an old
    // link would lead into this chain.
    entries_[entry].setChainNext(0);
    indexFile_.setDirty();
    entriesFile_.setDirty();
    return true;
}

void IndexFileManager::removeEntry(uint32_t entryIndex, uint32_t prev)
{
    IFMEntriesItem &item = entries_[entryIndex];
    // Unlinking comes first, while the record still has the id that leads to its bucket.
    unlinkEntry(bucketOf(keyOf(item.id())), entryIndex, prev);
    // The index can be given to another chunk later, so it must not stay in the queue or among the
    // marks.
    zeroRefQueue_.erase(entryIndex);
    marks_.erase(entryIndex);

    if (item.cluster() == 0) {
        // A chunk without a place: nothing to free, the entry becomes vacant.
        setFirstFreeEntryBack(entryIndex);
        return;
    }
    releaseRegion(entryIndex);
}

// The reference counts aren't consulted: the chunk goes even if some are left.
bool IndexFileManager::removeChunk(const StoreDescID &id)
{
    uint32_t prev = 0;
    uint32_t e = findEntryWithPrev(id, &prev);
    if (e == 0)
        return false;
    removeEntry(e, prev);
    return true;
}

// ---- Entries ----

uint32_t IndexFileManager::allocEntry()
{
    if (!valid_)
        return 0;
    uint32_t records = entryRecordCount();
    uint32_t first = firstFreeEntry();
    // A head of 0 is sound and means that the list is empty. Otherwise the entry it names must
    // have neither a cluster nor an id, or a stored chunk would be overwritten.
    bool sound = first < records && (first == 0 || (entries_[first].cluster() == 0 && !entries_[first].hasId()));
    if (!sound) {
        if (first >= records)
            VLOG("ERROR: IndexFileManager::allocEntry - firstFree(%u) >= numEntries(%u)", first, records);
        else
            VLOG("ERROR: IndexFileManager::allocEntry - free entry %u is in use", first);
        // A rebuild that reports failure is still used as long as the index is valid. It may have
        // changed the size and the free list, so both are read again.
        if (!reconstruct() && !valid_)
            return 0;
        records = entryRecordCount();
        first = firstFreeEntry();
        if (first >= records)
            return 0;
    }
    if (first != 0) {
        setFirstFreeEntry(entries_[first].chainNext());
        entries_[first].setChainNext(0);
        entriesFile_.setDirty();
        return first;
    }

    // No vacant entry: grow both files by 1024 records. .meta first, so that a
    // failure leaves .entries as it was (a longer .meta is harmless).
    uint32_t n = records;
    uint64_t newRecords = uint64_t(n) + kEntriesGrowth;
    int err = metaFile_.grow(kMetaRecordsOffset + kMetaRecordSize * newRecords);
    if (err == 0)
        err = entriesFile_.grow(kEntrySize * newRecords);
    // Reset even after a failure, since a grow may have moved a mapping the views still point
    // into.
    resetEntryViews();
    resetMetaViews();
    if (err != 0 || entryRecordCount() < newRecords) {
        VLOG("ERROR: IndexFileManager:allocEntry - unable to expand entries files: %s\n", strerror(err ? err : EIO));
        return 0;
    }
    for (uint64_t i = n; i < newRecords; i++) {
        entries_[uint32_t(i)].clear();
        meta_[uint32_t(i)].clear();
    }
    // Entry n goes to the caller, and the rest form the free list. Growing from 1025 to 2049
    // records returns 1025 and links 1026 up to 2048, whose link is 0.
    for (uint64_t i = n + 1; i < newRecords; i++)
        entries_[uint32_t(i)].setChainNext(i + 1 < newRecords ? uint32_t(i + 1) : 0);
    setFirstFreeEntry(n + 1 < newRecords ? n + 1 : 0);
    entriesFile_.setDirty();
    metaFile_.setDirty();
    return n;
}

// ---- Doubling ----

void IndexFileManager::enforceOccupancy()
{
    // One doubling normally suffices; repeat while a doubled table is still over half full.
    while (valid_ && usedBucketCount() > numBuckets_ / 2) {
        if (!doubleTable())
            return;
    }
}

// Builds the doubled table in .index.tmp and swaps it in. The chains in
// .entries are relinked only once the new table is mapped in place, so every
// failure on the way leaves the old table and the old chains, which agree.
bool IndexFileManager::doubleTable()
{
    const std::string tmpPath = idxPath(".index.tmp");
    const std::string indexPath = idxPath(".index");
    const std::string bakPath = idxPath(".index.bak");
    const uint32_t oldSize = indexFile_.length();
    // The head is counted once: twice the old length holds two heads, so one is taken off. The
    // result must still fit the 32-bit file length.
    const uint64_t newSize = 2 * uint64_t(oldSize) - kIndexHeadSize;
    if (newSize > 0xFFFFFFFFull)
        return false;

    MmapRW tmp;
    int err = tmp.open(tmpPath.c_str(), true, true, newSize, nullptr);
    if (err != 0) {
        VLOG("ERROR: unable to create replacement index file %s: %s\n", tmpPath.c_str(), strerror(err > 0 ? err : EBUSY));
        return false;
    }
    uint8_t *newAddr = tmp.address();
    memcpy(newAddr, indexFile_.address(), kIndexHeadSize);
    IFMIndexItem *newBuckets = reinterpret_cast<IFMIndexItem *>(newAddr + kIndexHeadSize);
    // A bucket number is made of the top bits_ bits of the key, and the next bit below them picks
    // the half. With bits_ 12 the shift is 19, and bucket 5 splits into 10 and 11.
    const uint32_t shift = 31 - bits_;
    const uint32_t records = entryRecordCount();
    uint32_t used = 0;
    bool broken = false;
    std::vector<ChainLink> relinks;

    for (uint32_t b = 0; b < numBuckets_; b++) {
        const IFMIndexItem &old = buckets_[b];
        IFMIndexItem &lo = newBuckets[2 * b];
        IFMIndexItem &hi = newBuckets[2 * b + 1];
        lo.clear();
        hi.clear();
        if (old.isEmpty())
            continue;
        uint32_t first = old.firstEntry();
        if (!entries_.inBounds(first)) {
            broken = true;
            break;
        }
        // For a lone entry the key stored in the bucket is enough, so its record isn't read for
        // the id and needs no new link.
        if (entries_[first].chainNext() == 0) {
            IFMIndexItem &dst = ((old.key() >> shift) & 1) ? hi : lo;
            dst = old;
            dst.setChained(false);
            used++;
            continue;
        }
        // Split the chain by new bucket, keeping the order.
        uint32_t heads[2] = {0, 0}, tails[2] = {0, 0}, counts[2] = {0, 0};
        uint32_t e = first;
        for (uint32_t walked = 0; e != 0; walked++) {
            // A chain can't have more members than there are records, so a longer walk must be
            // going in a circle.
            if (!entries_.inBounds(e) || walked >= records) {
                broken = true;
                break;
            }
            uint32_t half = (keyOf(entries_[e].id()) >> shift) & 1;
            // Links are collected, not written. If 5, 8, 12 split as low, high, low, the list gets
            // 5 to 12 here, then an end for 12 and one for 8; the low bucket is chained and the
            // high one isn't.
            if (tails[half] != 0)
                relinks.push_back({tails[half], e});
            else
                heads[half] = e;
            tails[half] = e;
            counts[half]++;
            e = entries_[e].chainNext();
        }
        if (broken)
            break;
        for (int half = 0; half < 2; half++) {
            if (heads[half] == 0)
                continue;
            IFMIndexItem &dst = half ? hi : lo;
            dst.setFirstEntry(heads[half]);
            dst.setKey(keyOf(entries_[heads[half]].id()));
            dst.setChained(counts[half] >= 2);
            relinks.push_back({tails[half], 0});
            used++;
        }
    }
    if (broken) {
        // A chain leads out of the entries or around in a circle: rebuild instead.
        tmp.unmap();
        clientFS_->rm(".idx/.index.tmp");
        VLOG("ERROR: IndexFileManager: broken chain while doubling the index - rebuilding\n");
        // When a rebuild is already running, its insertions led here, and a nested one would start
        // over inside it. The false result then just ends the doubling.
        if (!rebuilding_)
            reconstruct();
        return false;
    }
    // The copied head still has the old count, so it's replaced before the table is written out.
    storeBE32(newAddr + 8, used);
    tmp.sync();
    tmp.unmap();
    entriesFile_.sync();
    // The old table is unmapped before its file is renamed, and the views are emptied so that
    // nothing points into it during the swap.
    indexFile_.unmap();
    resetIndexViews();

    // Swap the files.
    bool swapped = false;
    clientFS_->rm(".idx/.index.bak");
    errno = 0;
    // Moving the old table aside comes first. From then until the backup is removed, an opening
    // sees .index.bak and treats the swap as interrupted.
    if (testRename(1, ".idx/.index", ".idx/.index.bak") != 0) {
        VLOG("ERROR: unable to rename file: %s to %s: %s\n", indexPath.c_str(), bakPath.c_str(), strerror(errno));
    } else if (testRename(2, ".idx/.index.tmp", ".idx/.index") != 0) {
        VLOG("ERROR: unable to rename file: %s to %s: %s\n", tmpPath.c_str(), indexPath.c_str(), strerror(errno));
        if (clientFS_->rename(".idx/.index.bak", ".idx/.index") != 0)
            VLOG("ERROR: unable to rename file: %s to %s: %s\n", bakPath.c_str(), indexPath.c_str(), strerror(errno));
    } else {
        swapped = true;
    }
    if (!swapped)
        clientFS_->rm(".idx/.index.tmp");
    // Test hook: removing the table after the swap drives the recovery below.
    if (testFault_ == 3)
        clientFS_->rm(".idx/.index");

    bool grown = false;
    bool mapped = mapIndex(false, &grown);
    // mapIndex creates a file that is missing, so grown shows that no full table was there. The
    // empty one is removed and the backup tried in its place.
    if (mapped && grown) {
        VLOG("ERROR: unexpected result from re-opening index file\n");
        indexFile_.unmap();
        clientFS_->rm(".idx/.index");
        if (clientFS_->rename(".idx/.index.bak", ".idx/.index") != 0)
            VLOG("ERROR: unable to rename file: %s to %s: %s\n", bakPath.c_str(), indexPath.c_str(), strerror(errno));
        swapped = false;
        mapped = mapIndex(false, &grown);
    }
    if (!mapped) {
        valid_ = false;
        resetIndexViews();
        return false;
    }
    resetIndexViews();

    const uint32_t nowSize = indexFile_.length();
    if (swapped && nowSize == newSize) {
        // The new table is in place: now the chains follow it.
        for (const ChainLink &link : relinks)
            entries_[link.entry].setChainNext(link.next);
        entriesFile_.setDirty();
        // The new links must be on disk before the backup goes, as its presence is what makes an
        // opening rebuild a table that doesn't match its chains.
        entriesFile_.sync();
        if (clientFS_->rm(".idx/.index.bak") != 0)
            VLOG("ERROR: unable to delete file: %s: %s\n", bakPath.c_str(), strerror(errno));
        return true;
    }
    // The old length alone isn't enough: a newly created table is ruled out by grown, and the
    // magic confirms the head.
    if (nowSize == oldSize && !grown && memcmp(indexFile_.address(), kIndexMagic, 4) == 0) {
        // The old table is back and the chains were not touched.
        return false;
    }
    // Neither table could be put back: rebuild the table from the entries.
    VLOG("ERROR: IndexFileManager: index table lost while doubling - rebuilding\n");
    // A running rebuild is told of the loss through tableLost_ rather than started a second time.
    if (rebuilding_)
        tableLost_ = true;
    else
        reconstruct();
    return false;
}

int IndexFileManager::testRename(int step, const char *from, const char *to)
{
    // Fails the chosen step without touching the files, with errno set as a real failure would
    // leave it.
    if (testFault_ == step) {
        errno = EIO;
        return -1;
    }
    return clientFS_->rename(from, to);
}

// ---- Look-ups and in-place changes ----

bool IndexFileManager::lookupChunk(const StoreDescID &id, ClusterFields *place, bool touch)
{
    uint32_t e = findEntry(id);
    if (e == 0)
        return false;
    const IFMEntriesItem &item = entries_[e];
    if (place) {
        place->cluster = item.cluster();
        place->segOffset = item.segOffset();
        place->size = item.size();
    }
    // The stamp lives in .meta under the same index as the entry. Without touch the look-up
    // changes no file.
    if (touch) {
        meta_[e].setLruStamp(nextStamp());
        metaFile_.setDirty();
    }
    return true;
}

bool IndexFileManager::syncFiles()
{
    // A failed fsync is reported, and the file stays due for the next sync.
    bool ok = true;
    for (MmapRW *file : {&indexFile_, &entriesFile_, &metaFile_}) {
        // Files that aren't mapped or have no changes are passed over. A failure on one doesn't
        // keep the others from being synced.
        if (!file->isMapped() || !file->isDirty())
            continue;
        if (file->sync() != 0) {
            VLOG("ERROR: IndexFileManager::syncFiles - fsync of %s failed: %s\n", file->path().c_str(),
                 strerror(errno));
            file->setDirty();
            ok = false;
        }
    }
    return ok;
}

// Changes the id in place without moving the entry to another bucket, so a look-up by newId relies
// on both ids giving the same key, that is, the same last four bytes.
bool IndexFileManager::replaceChunkId(const StoreDescID &id, const StoreDescID &newId, uint32_t newSize)
{
    uint32_t e = findEntry(id);
    if (e == 0)
        return false;
    IFMEntriesItem &item = entries_[e];
    // The region may shrink by whole segments: the counters follow its length.
    uint64_t oldR = item.regionBytes();
    item.setId(newId);
    item.setSize(newSize);
    uint64_t newR = item.regionBytes();
    if (oldR != newR) {
        if (item.total() > 0)
            props_->setReferencedBytes(props_->getReferencedBytes() - oldR + newR);
        else
            props_->setUnreferencedBytes(props_->getUnreferencedBytes() - oldR + newR);
    }
    entriesFile_.setDirty();
    return true;
}

bool IndexFileManager::transferChunkRefs(const StoreDescID &id, const StoreDescID &targetId)
{
    uint32_t from = findEntry(id);
    uint32_t to = findEntry(targetId);
    // Both entries are found before anything is written, so a missing one leaves the counts as
    // they were.
    if (from == 0 || to == 0)
        return false;
    const IFMEntriesItem &src = entries_[from];
    IFMEntriesItem &dst = entries_[to];
    // The old total must be read before the setters run, since updateStatForTotal needs it to see
    // the change. The target's counts are replaced, not added to, and the source keeps its own.
    int64_t before = dst.total();
    dst.setRefCount(src.refCount());
    dst.setSyncCount(src.syncCount());
    dst.setPendingCount(src.pendingCount());
    dst.setMarkerRev(src.markerRev());
    dst.setPendingRev(src.pendingRev());
    updateStatForTotal(to, before);
    entriesFile_.setDirty();
    return true;
}
