// Deletion, change lists exchanged with the other replica, the per-revision
// deletion registries, compaction of old revisions and the rollback of an
// interrupted sync interval.
#include "HandleManager.h"

#include "BufferedFileReader.h"
#include "BufferedFileWriter.h"
#include "ClientFile.h"
#include "LocalClientFS.h"
#include "Log.h"
#include "RepositoryProperties.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <vector>

// Deletes handles by marking entries, exchanges the changes with the other replica and thins out
// old revisions. A deletion lives first as a flag on an entry; when eraseUpToRev removes such a
// marker, appendDeletedRegistry keeps its handle id in a file for that revision, and getHandleInfo
// joins the remaining entries with those files. applyHandleInfo works in the other direction and
// feeds received deletions to deleteHandle. The methods that change entries first test writable(),
// and the scans start at entry 1, since index 0 stands for no entry.
bool HandleManager::deleteHandle(uint64_t handle, uint32_t revID)
{
    if (!writable())
        return false;
    static const uint8_t kZeroRecord[kRecordSize] = {};
    const uint32_t curRev = props_->getCurRevID();
    // Read before anything is inserted, so the test further down can tell an entry that was
    // already newest from a marker this call creates.
    const uint32_t newestBefore = findNewest(handle);

    uint32_t target;
    if (revID == kCurrentRev) {
        target = newestBefore;
        if (target == 0)
            return false;
    } else {
        target = findRevision(handle, revID, true);
        if (target == 0) {
            // Deleting an explicit revision that isn't stored creates an empty record for it,
            // which then carries the deleted flag. The index has to be looked up again, because
            // insertHandle reports just success.
            if (!insertHandle(handle, revID, kZeroRecord, 0))
                return false;
            target = findRevision(handle, revID, true);
            if (target == 0)
                return false;
        }
    }

    HandleEntriesItem &t = entry(target);
    if (t.isDeleted())
        return true;

    // An entry of the current revision (or one the other replica wrote beyond
    // it) is marked itself; an explicit revision is always marked in place.
    if (revID != kCurrentRev || t.revID() >= curRev) {
        t.setFlags(uint8_t(t.flags() | HandleEntriesItem::kDeleted));
        entriesFile_.setDirty();
        // With no older revision behind it the marker has nothing to hide, so the entry leaves the
        // index at once.
        if (target == newestBefore && t.olderLink() == 0)
            unlinkEntry(handle, target);
        return true;
    }

    // The newest entry belongs to an older revision: a marker at the current
    // revision hides the handle from now on and leaves the older ones readable.
    if (!insertHandle(handle, curRev, kZeroRecord, 0))
        return false;
    uint32_t marker = findRevision(handle, curRev, true);
    if (marker == 0)
        return false;
    HandleEntriesItem &m = entry(marker);
    m.setFlags(uint8_t(m.flags() | HandleEntriesItem::kDeleted));
    entriesFile_.setDirty();
    return true;
}

bool HandleManager::getHandleInfo(uint32_t afterRev, std::list<ExtHandleDesc> *out)
{
    if (!open_)
        return false;
    const uint32_t base = afterRev == kCurrentRev ? props_->getClosedRevID() : afterRev;
    const uint32_t records = recordCount();
    for (uint32_t i = 1; i < records; i++) {
        const HandleEntriesItem &e = entry(i);
        if (!e.isUsed() || e.isFreedPending())
            continue;
        // A base of 0 switches the filter off, so entries of whatever revision are reported.
        if (base != 0 && e.revID() <= base)
            continue;
        out->emplace_back(e.handleID(), e.revID(), e.timestampSeconds(), e.isDeleted());
    }
    return readDeletedRegistry(base, out);
}

bool HandleManager::readDeletedRegistry(uint32_t afterRev, std::list<ExtHandleDesc> *out)
{
    const uint64_t closed = props_->getClosedRevID();
    const uint64_t first = afterRev == kCurrentRev ? closed + 1 : uint64_t(afterRev) + 1;
    // The counter has 64 bits, so it can pass the largest 32-bit revision without wrapping to 0.
    // With afterRev 3 and closed revision 6, the files for 4, 5 and 6 are read; kCurrentRev reads
    // none.
    for (uint64_t rev = first; rev <= closed; rev++) {
        const std::string rel = registryRel(uint32_t(rev));
        ClientFile *file = clientFS_->open(rel.c_str(), O_RDONLY | O_NONBLOCK, 0);
        if (!file)
            continue; // no deletions recorded for that revision
        {
            // The inner block ends the reader's life before the file it reads from is deleted.
            BufferedFileReader reader(file);
            uint64_t id;
            while (reader.read64(id) == 0)
                out->emplace_back(id, uint32_t(rev), 0, true);
        }
        delete file;
    }
    return true;
}

bool HandleManager::appendDeletedRegistry(const std::set<ExtHandleDesc> &items)
{
    if (readOnly_)
        return false;
    // One file holds one revision, so the ids are grouped first. Timestamps aren't stored, which
    // is why readDeletedRegistry reports 0 for them.
    std::map<uint32_t, std::vector<uint64_t>> byRev;
    for (const ExtHandleDesc &d : items)
        byRev[d.revID].push_back(d.handleID);

    bool ok = true;
    for (auto &group : byRev) {
        std::vector<uint64_t> &ids = group.second;
        std::sort(ids.begin(), ids.end());
        const std::string rel = registryRel(group.first);
        const std::string path = fullPath(rel);
        ClientFile *file = clientFS_->open(rel.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, 0700);
        if (!file) {
            VLOG("ERROR: IFM::appendDeletedRegistry Could not open file: %s : %s\n", path.c_str(), strerror(errno));
            ok = false;
            continue;
        }
        bool written = true;
        int err = 0;
        {
            BufferedFileWriter writer(file);
            for (uint64_t id : ids) {
                if (writer.write64(id) != 0) {
                    written = false;
                    // errno is saved right away, because the close that follows may overwrite it.
                    // A failing close counts as a failed write too, but the first error is the one
                    // logged.
                    err = errno;
                    break;
                }
            }
            if (writer.close() != 0 && written) {
                written = false;
                err = errno;
            }
        }
        delete file;
        if (!written) {
            VLOG("ERROR: IFM::appendDeletedRegistry Could not write to file: %s : %s\n", path.c_str(),
                 strerror(err ? err : EIO));
            ok = false;
        }
    }
    return ok;
}

bool HandleManager::applyHandleInfo(std::list<ExtHandleDesc> *list)
{
    if (!writable())
        return false;
    for (auto it = list->begin(); it != list->end();) {
        // Applied deletions leave the list; those that failed stay in it for the caller, next to
        // the items that aren't deletions.
        if (it->deleted && deleteHandle(it->handleID, it->revID))
            it = list->erase(it);
        else
            ++it;
    }
    const uint32_t oldest = props_->getOldestRevID();
    for (auto it = list->begin(); it != list->end();) {
        bool drop = false;
        // Items no newer than the oldest revision are dropped when a newer entry exists here. With
        // oldest 5 and a local newest of 6, an item at 4 goes; an item at 8 stays, and so does one
        // whose handle is unknown here.
        if (it->revID <= oldest) {
            uint32_t newest = findNewest(it->handleID);
            drop = newest != 0 && it->revID < entry(newest).revID();
        }
        if (drop)
            it = list->erase(it);
        else
            ++it;
    }
    return true;
}

int HandleManager::eraseUpToRev(uint32_t rev)
{
    if (!writable())
        return 0;
    // Decide on the structure as it is, then erase: erasing a marker must not
    // make an older revision look like the handle's state at rev.
    std::vector<uint32_t> doomed;
    const uint32_t records = recordCount();
    for (uint32_t i = 1; i < records; i++) {
        const HandleEntriesItem &e = entry(i);
        if (!e.isUsed() || e.isFreedPending() || e.revID() >= rev)
            continue;
        // With rev 10 and live entries at 3, 6 and 9, the one at 9 answers for revision 10 and
        // stays, while 3 and 6 go. Markers below rev go in either case.
        if (!e.isDeleted() && findRevision(e.handleID(), rev, false) == i)
            continue; // the handle's state at rev
        doomed.push_back(i);
    }

    int erased = 0;
    std::set<ExtHandleDesc> compactedMarkers;
    for (uint32_t i : doomed) {
        // The fields are copied before unlinkEntry, since the entry may no longer hold them
        // afterwards.
        const HandleEntriesItem &e = entry(i);
        const uint64_t handle = e.handleID();
        const uint32_t entryRev = e.revID();
        const bool wasMarker = e.isDeleted();
        if (!unlinkEntry(handle, i)) {
            VLOG("WARNING: unable to access handle entry %llx from handle index\n", (unsigned long long)handle);
            discardEntry(i);
        }
        if (wasMarker)
            compactedMarkers.insert(ExtHandleDesc(handle, entryRev, 0, true));
        erased++;
    }
    // Handing over the whole set at once lets markers of the same revision go into their file in
    // one opening.
    if (!compactedMarkers.empty())
        appendDeletedRegistry(compactedMarkers);
    return erased;
}

int HandleManager::resetIndex(bool inside, bool after)
{
    if (!writable())
        return 0;
    const uint32_t start = props_->getSyncStartRevID();
    const uint32_t end = props_->getSyncEndRevID();
    // Both bounds at 0 mean that no sync interval is set, so nothing is removed.
    if (start == 0 && end == 0)
        return 0;
    int removed = 0;
    const uint32_t records = recordCount();
    for (uint32_t i = 1; i < records; i++) {
        HandleEntriesItem &e = entry(i);
        if (!e.isUsed() || e.isFreedPending())
            continue;
        const uint32_t r = e.revID();
        // The interval includes both ends. With start 5 and end 8, inside takes 5 to 8, after
        // takes 9 and up, and 4 is kept whatever the flags.
        const bool hit = (inside && r >= start && r <= end) || (after && r > end);
        if (!hit)
            continue;
        const uint64_t handle = e.handleID();
        if (!unlinkEntry(handle, i)) {
            VLOG("WARNING: resetIndex unable to access handle entry %llx from handle index\n",
                 (unsigned long long)handle);
            discardEntry(i);
        }
        removed++;
    }
    return removed;
}
