// Chunk index: sync intervals, the other replica's chunk list, change lists,
// deletion registries and the rebuild of the index from .idx/.entries.
#include "IndexFileManager.h"

#include "BufferedFileReader.h"
#include "BufferedFileWriter.h"
#include "LocalClientFS.h"
#include "Log.h"
#include "PathHelper.h"
#include "RepositoryProperties.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

// The name goes on with whatever PathHelper::handle2Filename yields, and parseRegistryName expects
// that part to open with a dot.
const char kRegistryPrefix[] = ".deleted";

// The revision named by a registry file name, when the name is one.
bool parseRegistryName(const std::string &name, uint32_t *rev)
{
    // sizeof counts the terminating NUL, so one is taken off to get the 8 visible characters.
    const size_t prefix = sizeof(kRegistryPrefix) - 1;
    if (name.size() < prefix + 2 || name.compare(0, prefix, kRegistryPrefix) != 0 || name[prefix] != '.')
        return false;
    // Digits are base 36 with the least significant first: after the dot, "a1" adds up to 10 + 1 *
    // 36 = 46.
    uint64_t value = 0, scale = 1;
    for (size_t i = prefix + 1; i < name.size(); i++) {
        char c = name[i];
        uint64_t digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'z')
            digit = c - 'a' + 10;
        else
            return false;
        // Once scale is past 32 bits, a further nonzero digit cannot give a valid revision.
        // Stopping here also keeps digit * scale within 64 bits, since digit is at most 35.
        if (scale > 0xFFFFFFFFull && digit != 0)
            return false;
        value += digit * scale;
        if (value > 0xFFFFFFFFull)
            return false;
        scale *= 36;
    }
    // Formatting the number again and comparing rejects other spellings of it, such as one padded
    // with zeros at the end, so a revision is not listed under two names.
    if (name.compare(prefix, std::string::npos, PathHelper::handle2Filename(value)) != 0)
        return false; // not the canonical name of that number
    *rev = uint32_t(value);
    return true;
}

} // namespace

// The path is relative to the root of clientFS_. The part after ".idx/" is what parseRegistryName
// takes apart, so the two must change together.
std::string IndexFileManager::registryPath(uint32_t rev) const
{
    return std::string(".idx/") + kRegistryPrefix + PathHelper::handle2Filename(rev);
}

// ---- Sync intervals ----

bool IndexFileManager::openSyncInterval(uint32_t start, uint32_t end)
{
    // An interval still recorded in the properties may be replaced only by one that starts at the
    // same revision or earlier. With a recorded start of 5, a start of 5 or 3 is accepted and 7 is
    // refused, because 7 would skip revisions 5 and 6.
    if (props_->hasSyncInterval() && props_->getSyncStartRevID() < start)
        return false;
    props_->setSyncStartRevID(start);
    props_->setSyncEndRevID(end);
    props_->syncHeader();
    syncStart_ = start;
    syncEnd_ = end;
    syncSet_ = true;
    // closeSyncInterval walks this map, so chunks left from an earlier interval would otherwise be
    // closed under the new end revision.
    syncMap_.clear();
    return true;
}

// Ends the interval for the chunks applyChunkInfo put into syncMap_. With commit their pending
// sync counts are closed at the end revision and the revision properties move forward; without it
// the pending counts are reset.
bool IndexFileManager::closeSyncInterval(bool commit)
{
    const uint32_t end = syncEnd_;
    const uint32_t oldest = oldestRev();
    if (valid_) {
        for (const auto &item : syncMap_) {
            uint32_t e = findEntry(item.first.id);
            // Entry 0 stands for "not found"; chunk records start at 1.
            if (e == 0) {
                if (commit)
                    VLOG("ERROR: closeSyncInterval:: Missing chunk %s\n", item.first.id.getFilename().c_str());
                continue;
            }
            IFMEntriesItem &entry = entries_[e];
            // The total must be read before the entry changes, because updateStatForTotal needs
            // the old value to adjust the statistics.
            int64_t before = entry.total();
            if (commit) {
                entry.closeSyncOp(end);
                entry.updateMarkers(end);
                if (entry.refIsZero(oldest))
                    zeroRefQueue_.insert(e);
            } else {
                entry.resetSyncOp(end, 0);
            }
            updateStatForTotal(e, before);
            entriesFile_.setDirty();
        }
    }
    syncSet_ = false;
    // The index files are synced before the properties move on, so the order is entries first,
    // then the revisions that refer to them.
    syncFiles();

    const uint32_t cur = curRev();
    if (commit) {
        uint32_t newCur = cur < end ? end : cur;
        if (cur < end)
            props_->setCurRevID(end);
        // The closed revision stays below a current revision that is already past the interval.
        // With cur 10 and end 7 it becomes 9; with cur 5 and end 7, cur is raised to 7 and the
        // closed revision is 7 too. The test below keeps it from going backwards.
        uint32_t newClosed = end < newCur ? newCur - 1 : end;
        if (newClosed > closedRev())
            props_->setClosedRevID(newClosed);
        props_->setSyncStartRevID(0);
        props_->setSyncEndRevID(0);
        // The sync size has to be copied before the next line zeroes it.
        props_->setClosedLogicalSize(props_->getSyncLogicalSize());
        props_->setSyncLogicalSize(0);
    } else if (props_->getSyncStartRevID() >= cur) {
        // An aborted interval is forgotten only if it began at or after the current revision. One
        // that began earlier stays recorded, and openSyncInterval then refuses a later start.
        props_->setSyncStartRevID(0);
        props_->setSyncEndRevID(0);
        props_->setSyncLogicalSize(0);
    }
    props_->syncHeader();
    return true;
}

// Merges the other replica's list into the index. Chunks found here are updated and erased from
// the list; what remains for the caller are the chunks this index lacks and that still matter.
bool IndexFileManager::applyChunkInfo(std::list<ExtStoreDescID> *list)
{
    if (!valid_)
        return false;
    const uint64_t n = list->size();
    const uint64_t b = lruCounter_;
    lruCounter_ += n;
    // The list arrives most recent first, so stamps run downwards. With the counter at 100 and
    // three items, the items get 102, 101 and 100, and the counter moves to 103. An empty list
    // leaves the loop unentered, so d is not used.
    uint64_t d = b + n - 1;
    const uint32_t oldest = oldestRev();
    for (auto it = list->begin(); it != list->end(); d--) {
        syncMap_[*it] = d + 1;
        uint32_t e = findEntry(it->id);
        if (e != 0) {
            IFMEntriesItem &entry = entries_[e];
            int64_t before = entry.total();
            // Any pending count is dropped first, so applying a list again in the same interval
            // does not build on an earlier result.
            entry.resetSyncOp(syncEnd_, 0);
            // If our own marker is as recent as the listed revision or more so, our count and
            // stamp stand.
            if (entry.markerRev() < it->revID) {
                // The difference is doubled and one is added, so equal counts still give a nonzero
                // value. Theirs 3 and ours 1 give 5, equal counts give 1, theirs 0 and ours 2 give
                // -3. The clamp holds the result within a signed 24-bit range.
                int64_t s = 2 * (int64_t(it->refCount) - int64_t(entry.refCount())) + 1;
                entry.setSyncCount(int32_t(std::clamp<int64_t>(s, -0x800000, 0x7FFFFF)));
                meta_[e].setLruStamp(d);
                metaFile_.setDirty();
            }
            updateStatForTotal(e, before);
            entriesFile_.setDirty();
            it = list->erase(it);
        } else if (it->refCount != 0 || it->revID > oldest) {
            // An unknown chunk is kept if it is referenced, or if its revision is newer than our
            // oldest one even with a count of zero.
            ++it;
        } else {
            it = list->erase(it);
        }
    }
    return true;
}

// ---- Change lists ----

bool IndexFileManager::getChunkInfo(uint32_t rev, std::list<ExtStoreDescID> *list)
{
    if (!valid_)
        return false;
    const uint32_t closed = closedRev();
    // Nothing closed is newer than rev, which counts as success with the list untouched.
    if (rev >= closed)
        return true;
    // The map sorts by LRU stamp and is read backwards below, giving most recent first, the order
    // applyChunkInfo expects.
    std::map<uint64_t, ExtStoreDescID> byStamp;
    std::list<ExtStoreDescID> ties;
    uint32_t records = entryRecordCount();
    for (uint32_t i = 1; i < records; i++) {
        IFMEntriesItem &entry = entries_[i];
        if (!entry.hasId())
            continue;
        // Markers are brought up to the closed revision before markerRev is compared, or the
        // filter below would judge by stale values. This may alter entries, hence the setDirty
        // after the loop.
        entry.updateMarkers(closed);
        // A rev of 0 asks for all chunks; otherwise those with a marker newer than rev are listed.
        if (rev != 0 && rev >= entry.markerRev())
            continue;
        ExtStoreDescID item(entry.id(), entry.markerRev(), entry.refCount(), entry.size());
        uint64_t stamp = meta_[i].lruStamp();
        // A stamp already in the map would lose the second chunk, so it goes to ties. Stamps 5, 9,
        // 5 in entries 1, 2, 3 come out as entries 2, 1, 3.
        if (!byStamp.emplace(stamp, item).second)
            ties.push_back(item);
    }
    entriesFile_.setDirty();
    for (auto it = byStamp.rbegin(); it != byStamp.rend(); ++it)
        list->push_back(it->second);
    list->splice(list->end(), ties);
    return readDeletedRegistry(rev, list);
}

// Appends the chunks recorded as deleted in revisions above rev, up to and including the closed
// one.
bool IndexFileManager::readDeletedRegistry(uint32_t rev, std::list<ExtStoreDescID> *list)
{
    const uint32_t closed = closedRev();
    // The registries present in the folder, in ascending revision order
    // (listing the folder rather than trying every revision in the range).
    std::vector<uint32_t> revs;
    std::list<NFSEntry *> names;
    clientFS_->readDir(".idx", &names);
    for (NFSEntry *entry : names) {
        uint32_t r;
        if (parseRegistryName(entry->name, &r) && uint64_t(r) > uint64_t(rev) && r <= closed)
            revs.push_back(r);
        // readDir hands over ownership of its entries, so each is deleted whether or not its name
        // matched.
        delete entry;
    }
    std::sort(revs.begin(), revs.end());
    for (uint32_t r : revs) {
        std::unique_ptr<ClientFile> file(clientFS_->open(registryPath(r).c_str(), O_RDONLY | O_NONBLOCK, 0));
        if (!file)
            continue;
        {
            BufferedFileReader reader(file.get());
            StoreDescID id;
            // A registry is a plain run of 32-byte ids; a shorter tail ends the loop and is not
            // reported. The revision comes from the file name, and the zero count marks the chunk
            // as deleted.
            while (reader.read(id.id, 32) == 32)
                list->push_back(ExtStoreDescID(id, r, 0, 0));
            reader.close();
        }
    }
    return true;
}

// Finds unreferenced chunks whose marker is older than rev, queues them in zeroRefQueue_ and
// records them in the registries. The entries themselves stay in place here.
uint32_t IndexFileManager::collectDeletedChunks(uint32_t rev)
{
    if (!valid_)
        return 0;
    const uint32_t closed = closedRev();
    const uint32_t oldest = oldestRev();
    std::set<ExtStoreDescID> collected;
    uint32_t records = entryRecordCount();
    for (uint32_t i = 1; i < records; i++) {
        IFMEntriesItem &entry = entries_[i];
        if (!entry.hasId())
            continue;
        entry.updateMarkers(closed);
        // A current count of zero is not enough: the chunk must also count as unreferenced as seen
        // from the oldest revision.
        if (entry.markerRev() < rev && entry.refCount() == 0 && entry.refIsZero(oldest)) {
            zeroRefQueue_.insert(i);
            collected.insert(ExtStoreDescID(entry.id(), entry.markerRev(), 0, entry.size()));
        }
    }
    entriesFile_.setDirty();
    appendDeletedRegistry(collected);
    return uint32_t(collected.size());
}

bool IndexFileManager::appendDeletedRegistry(const std::set<ExtStoreDescID> &set)
{
    // Grouping by revision lets each registry be opened once for all its ids.
    std::map<uint32_t, std::vector<StoreDescID>> byRev;
    for (const ExtStoreDescID &item : set)
        byRev[item.revID].push_back(item.id);
    bool ok = true;
    for (const auto &group : byRev) {
        std::string path = registryPath(group.first);
        // O_APPEND keeps ids that earlier calls put in the same registry.
        std::unique_ptr<ClientFile> file(clientFS_->open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, 0700));
        if (!file) {
            VLOG("ERROR: IFM::appendDeletedRegistry Could not open file: %s : %s\n", path.c_str(), strerror(errno));
            ok = false;
            // One registry that fails does not hold back the others; the failure shows in the
            // result.
            continue;
        }
        bool written = true;
        {
            BufferedFileWriter writer(file.get());
            for (const StoreDescID &id : group.second) {
                if (writer.write(id.id, 32) != 32) {
                    written = false;
                    break;
                }
            }
            // Buffered data may reach the file only on close, so its result counts as much as that
            // of the writes.
            if (writer.close() != 0)
                written = false;
        }
        if (!written) {
            VLOG("ERROR: IFM::appendDeletedRegistry Could not write to file: %s : %s\n", path.c_str(),
                 strerror(errno));
            ok = false;
        }
    }
    return ok;
}

// ---- Rebuild ----

bool IndexFileManager::reconstruct()
{
    if (!entriesFile_.isMapped() || !metaFile_.isMapped()) {
        valid_ = false;
        return false;
    }
    // A call that arrives while a rebuild is running returns at once instead of starting a second
    // one inside it.
    if (rebuilding_)
        return false;
    rebuilding_ = true;
    bool result = false;
    // Only a lost table leads to another attempt, three in all. Other failures end the loop with
    // their result.
    for (int attempt = 0; attempt < 3; attempt++) {
        tableLost_ = false;
        result = rebuildOnce();
        if (!tableLost_)
            break;
    }
    rebuilding_ = false;
    lastComparedCluster_ = -1;
    return result;
}

bool IndexFileManager::rebuildOnce()
{
    if (entriesFile_.length() % kEntrySize != 0) {
        // A partial record at the end (an interrupted growth) holds nothing: cut it off.
        std::string entriesPath = idxPath(".entries");
        uint64_t whole = uint64_t(entriesFile_.length()) / kEntrySize * kEntrySize;
        // The mapping goes before the file shrinks, since touching mapped pages beyond the end of
        // a file raises SIGBUS.
        entriesFile_.unmap();
        if (::truncate(entriesPath.c_str(), off_t(whole)) != 0)
            VLOG("ERROR: IndexFileManager unable to open file %s: %s\n", entriesPath.c_str(), strerror(errno));
        int err = entriesFile_.open(entriesPath.c_str(), true, false, kEntrySize, nullptr);
        // Done before err is examined, because the old mapping is gone whether or not the open
        // worked.
        resetEntryViews();
        if (err != 0) {
            VLOG("ERROR: IndexFileManager unable to open file %s: %s\n", entriesPath.c_str(),
                 strerror(err > 0 ? err : EBUSY));
            valid_ = false;
            return false;
        }
    }
    const uint32_t records = entryRecordCount();

    // 1. Entries free list from the vacant entries, ascending; all chains cleared.
    uint32_t firstVacant = 0, lastVacant = 0;
    for (uint32_t i = 1; i < records; i++) {
        IFMEntriesItem &item = entries_[i];
        // Old links are worthless once the table is emptied; step 3 links the chunks anew.
        item.setChainNext(0);
        if (item.cluster() != 0)
            continue;
        if (item.hasId() || item.size() != 0 || item.segOffset() != 0)
            item.clear(); // a chunk without a place cannot be read: the entry is vacant
        // Vacant entries 2, 5 and 9 become 2 -> 5 -> 9 with 2 as the head, and the last keeps link
        // 0.
        if (lastVacant != 0)
            entries_[lastVacant].setChainNext(i);
        else
            firstVacant = i;
        lastVacant = i;
    }
    entriesFile_.setDirty();

    // 2. A new, empty table.
    indexFile_.unmap();
    std::string indexPath = idxPath(".index");
    bool grown = false;
    int err = indexFile_.open(indexPath.c_str(), true, true, kIndexMinSize, &grown);
    if (err != 0) {
        VLOG("ERROR: IndexFileManager unable to re-open file %s: %s\n", indexPath.c_str(),
             strerror(err > 0 ? err : EBUSY));
        valid_ = false;
        resetIndexViews();
        return false;
    }
    memset(indexFile_.address(), 0, indexFile_.length());
    memcpy(indexFile_.address(), kIndexMagic, sizeof(kIndexMagic));
    indexFile_.setDirty();
    resetIndexViews();
    setFirstFreeEntry(firstVacant);
    // Set before step 3, whose loop runs only while it holds and which stops if an insertion
    // clears it.
    valid_ = true;

    // 3. Every chunk back into its chain.
    int errors = 0;
    for (uint32_t i = 1; i < records && valid_; i++) {
        if (!entries_[i].hasId())
            continue;
        if (!insertIndex(entries_[i].id(), i)) {
            VLOG("ERROR: IndexFileManager::reconstruct - could not insert chunk %s",
                 entries_[i].id().getFilename().c_str());
            // A chunk that cannot be inserted is counted and the rebuild goes on, but the final
            // result is then false.
            errors++;
        }
        // Leaves the work half done on purpose: reconstruct sees the flag and starts over.
        if (tableLost_)
            return false;
    }
    if (!valid_)
        return false;

    // 4. .meta with exactly one record per entry.
    const uint64_t metaSize = kMetaRecordsOffset + uint64_t(kMetaRecordSize) * records;
    std::string metaPath = idxPath(".meta");
    if (metaFile_.length() != metaSize) {
        metaFile_.unmap();
        // A missing file is not logged here; the open that follows decides whether that is an
        // error.
        if (::truncate(metaPath.c_str(), off_t(metaSize)) != 0 && errno != ENOENT)
            VLOG("ERROR: IndexFileManager unable to open file %s: %s\n", metaPath.c_str(), strerror(errno));
        err = metaFile_.open(metaPath.c_str(), true, false, metaSize, nullptr);
        resetMetaViews();
        if (err != 0) {
            VLOG("ERROR: IndexFileManager unable to open file %s: %s\n", metaPath.c_str(),
                 strerror(err > 0 ? err : EBUSY));
            valid_ = false;
            return false;
        }
    }
    setMetaHeadWord(kNoRegion);
    for (uint32_t k = 0; k < kFreeLists; k++)
        freeHeads_[k].set(0);
    std::vector<uint32_t> placed;
    for (uint32_t i = 1; i < records; i++) {
        const IFMEntriesItem &item = entries_[i];
        // Cluster 0 means the entry has no place on disk, so it takes no part in the cluster
        // order.
        if (item.cluster() == 0)
            continue;
        IFMMetaItem &m = meta_[i];
        m.setFreePrev(0);
        m.setFreeNext(0);
        // A region with a place but no id is free space inside a cluster.
        m.setFree(!item.hasId());
        placed.push_back(i);
    }
    metaFile_.setDirty();

    // 5. Cluster order by (cluster, segOffset).
    std::stable_sort(placed.begin(), placed.end(), [this](uint32_t a, uint32_t b) {
        // Entries with the same cluster and offset compare equal, and the stable sort leaves them
        // in entry order.
        const IFMEntriesItem &x = entries_[a];
        const IFMEntriesItem &y = entries_[b];
        if (x.cluster() != y.cluster())
            return x.cluster() < y.cluster();
        return x.segOffset() < y.segOffset();
    });
    uint32_t prev = 0;
    uint64_t prevEnd = 0;
    for (size_t n = 0; n < placed.size(); n++) {
        uint32_t i = placed[n];
        const IFMEntriesItem &item = entries_[i];
        IFMMetaItem &m = meta_[i];
        // The links run through all clusters as one list, with 0 at both ends.
        m.setOrderPrev(prev);
        m.setOrderNext(0);
        if (prev != 0)
            meta_[prev].setOrderNext(i);
        if (prev != 0 && entries_[prev].cluster() == item.cluster()) {
            // Overlaps and gaps are only logged; the order is still built over them.
            if (item.segOffset() < prevEnd)
                VLOG("ERROR: IndexFileManager::reconstruct Data corruption potential - overlaps between chunks "
                     "found!");
            else if (item.segOffset() > prevEnd)
                VLOG("ERROR: IndexFileManager::reconstruct found free segments not marked as chunks in entries\n");
        }
        uint64_t end = uint64_t(item.segOffset()) + item.segments();
        if (prev != 0 && entries_[prev].cluster() == item.cluster())
            prevEnd = std::max(prevEnd, end);
        else
            prevEnd = end;
        bool leavesCluster = n + 1 < placed.size() && entries_[placed[n + 1]].cluster() != item.cluster();
        if (leavesCluster) {
            std::string path = clusterPath(item.cluster());
            std::unique_ptr<NFSFileAttrib> attr(clientFS_->getAttr(path.c_str()));
            if (!attr) {
                VLOG("ERROR: IndexFileManager::reconstruct Unable to open cluster file %s\n", path.c_str());
            } else {
                // Rounded up, so a file of two and a half segments counts as three.
                uint64_t have = (attr->size + kSegmentSize - 1) / kSegmentSize;
                if (have != prevEnd)
                    VLOG("ERROR: IndexFileManager::reconstruct mismatch in sizes for cluster file %s - expected %d "
                         "segments, have %d segments\n",
                         path.c_str(), int(prevEnd), int(have));
            }
        }
        prev = i;
    }
    // The head word holds the last region in the order, not the first.
    setMetaHeadWord(prev != 0 ? prev : kNoRegion);

    // 6. Free lists: ascending entry order, each pushed on its list's head.
    for (uint32_t i = 1; i < records; i++) {
        if (entries_[i].cluster() == 0 || entries_[i].hasId())
            continue;
        // The flag is cleared before the region is offered to a list and put back if none takes
        // it. Entries 4 and 7 going to the same list end up as 7, then 4.
        meta_[i].setFree(false);
        if (!addToFreeList(i))
            meta_[i].setFree(true); // a length no list holds: the region stays free but unused
    }

    // 7. Counters.
    recomputeStats();
    // False at this point means some chunks are absent from the table, although valid_ is still
    // set.
    return errors == 0;
}
