// Repair, garbage collection and the read-only tree check of SyncFS.
//
// A repository left with a revision open (a killed writer) can hold two
// copies of one handle record at one revision, records and chunks that no
// directory reaches any more, reference counts that count chunks of trees that
// were never completed, and, after a move cut in half, one directory under two
// names. The repair settles the copies first, then walks everything reachable
// from the root and lets the store drop the rest.
#include "SyncFS.h"

#include "ChunkTree.h"
#include "DirEntry.h"
#include "FileEntry.h"
#include "HandleEntry.h"
#include "Log.h"
#include "NodeCache.h"

#include <cerrno>
#include <cstring>
#include <list>
#include <vector>

namespace {

struct WalkItem {
    uint64_t handle;
    uint64_t parent;
    std::string name; // the name in the parent ("" for the root)
    std::string path;
};

std::string hex(uint64_t v)
{
    char buf[24];
    snprintf(buf, sizeof(buf), "%llx", (unsigned long long)v);
    return buf;
}

} // namespace

void SyncFS::settleDuplicates()
{
    std::map<HandleRev, std::set<uint64_t>> duplicates;
    store_->getHandleRevs(&duplicates);
    for (const auto &[key, stamps] : duplicates) {
        uint64_t kept = 0;
        for (auto it = stamps.rbegin(); it != stamps.rend() && kept == 0; ++it) {
            HandleEntry *version =
                HandleEntry::open(store_, key.handleID, dataDomain_, metaDomain_, nodeCache_, key.revID, *it);
            if (version == nullptr)
                continue;
            bool complete = true;
            if (version->isFile()) {
                std::list<StoreDescID> chunks;
                complete = version->listChunks(&chunks);
                for (const StoreDescID &id : chunks) {
                    if (complete && !id.isZero() && !store_->isChunkPresent(id))
                        complete = false;
                }
            }
            version->flush();
            delete version;
            if (complete)
                kept = *it;
        }
        if (kept == 0)
            VLOG("ERROR: SyncFS repair: no complete copy of handle %llx at revision %u\n",
                 (unsigned long long)key.handleID, key.revID);
        store_->resolveHandle(key.handleID, key.revID, kept);
    }
}

bool SyncFS::isPutTemporaryName(const std::string &name)
{
    const size_t at = name.rfind(".put-");
    if (name.size() < 2 || name[0] != '.' || at == std::string::npos || at < 2 || at + 5 >= name.size())
        return false;
    return name.find_first_not_of("0123456789", at + 5) == std::string::npos;
}

int SyncFS::nameInClosedRevision(uint64_t dir, const std::string &name, uint64_t *handle)
{
    const uint32_t closed = store_->getClosedRevID();
    if (closed == 0)
        return 0;
    if (!store_->areadHandleReq(dir, closed, 0))
        return 0; // the directory is newer than the closed revision
    HandleEntry *old = HandleEntry::open(store_, dir, dataDomain_, metaDomain_, nodeCache_, closed, 0);
    if (old == nullptr)
        return -1;
    int held = old->isDirectory() && static_cast<DirEntry *>(old)->lookup(name, handle) ? 1 : 0;
    delete old;
    return held;
}

bool SyncFS::walkReachable(bool fix, std::set<uint64_t> *handles, std::map<StoreDescID, uint32_t> *counts,
                           uint64_t *fileBytes)
{
    bool complete = true;
    namesDropped_ = 0;
    if (fix)
        unreadableKept_ = 0;
    std::set<uint64_t> directories;
    std::map<uint64_t, std::vector<WalkItem>> fileNames;
    std::vector<WalkItem> stack{{kRootHandle, kRootHandle, "", "/"}};
    // Takes a name out of its parent directory (repair only).
    auto dropName = [&](const WalkItem &item, const char *why) {
        VLOG("ERROR: SyncFS integrity check: %s %llx at path %s%s\n", why, (unsigned long long)item.handle,
             item.path.c_str(), fix ? "; the name is removed" : "");
        if (!fix || item.name.empty())
            return false;
        HandleEntry *parent = nullptr;
        uint64_t removed = 0;
        if (!fetchHandleInfo(item.parent, &parent, kCurrentRev, 0) || !parent->isDirectory() ||
            !static_cast<DirEntry *>(parent)->remove(item.name, &removed) || !writeEntry(parent)) {
            VLOG("ERROR: SyncFS repair: could not remove the name %s\n", item.path.c_str());
            return false;
        }
        invalidateTLB(item.path.substr(1));
        namesDropped_++;
        return true;
    };
    while (!stack.empty()) {
        WalkItem item = std::move(stack.back());
        stack.pop_back();
        if (directories.contains(item.handle)) {
            // A directory has one parent: a second name (a move cut in half)
            // or a loop would make removing either name break the other.
            dropName(item, "directory reached again");
            continue;
        }
        if (handles->contains(item.handle)) {
            if (fileNames.contains(item.handle))
                fileNames[item.handle].push_back(item); // another name of a file or link: counted once
            continue;
        }
        uint64_t closedHandle = 0;
        if (fix && clearKilledPuts_ && isPutTemporaryName(item.name) &&
            nameInClosedRevision(item.parent, item.name, &closedHandle) == 0) {
            // The temporary of a put killed in the revision left open: its
            // name goes; the walk never reaches its handle, which the sweep
            // then removes with its chunks.
            if (dropName(item, "temporary of a killed put"))
                continue;
        }
        HandleEntry *entry = nullptr;
        if (!fetchHandleInfo(item.handle, &entry, kCurrentRev, 0) || entry == nullptr) {
            // Not read is not gone: the name and the record stay (and nothing
            // is swept after this walk); check names the path.
            complete = false;
            handles->insert(item.handle);
            VLOG("ERROR: SyncFS integrity check: unable to read handle %llx at path %s%s\n",
                 (unsigned long long)item.handle, item.path.c_str(), fix ? "; it is kept" : "");
            if (fix)
                unreadableKept_++;
            continue;
        }
        handles->insert(item.handle);
        if (entry->isFile()) {
            *fileBytes += static_cast<FileEntry *>(entry)->syncSize();
        } else if (entry->isDirectory()) {
            directories.insert(item.handle);
            const auto &names = static_cast<DirEntry *>(entry)->names();
            // Pushed in reverse so that names are taken in name order.
            for (auto it = names.rbegin(); it != names.rend(); ++it)
                stack.push_back({it->second, item.handle, it->first, item.path + "/" + it->first});
        }
        if (!entry->isDirectory())
            fileNames[item.handle].push_back(item);
        std::list<StoreDescID> chunks;
        if (!entry->listChunks(&chunks)) {
            VLOG("ERROR: SyncFS integrity check: cannot list the chunks of handle %llx at path %s\n",
                 (unsigned long long)item.handle, item.path.c_str());
            complete = false;
            if (fix)
                unreadableKept_++;
        }
        for (const StoreDescID &id : chunks)
            (*counts)[id]++;
    }
    if (fix) {
        // A move across directories cut between its two listing writes leaves
        // a file under its old and its new name with one link. In the revision
        // the killed writer left open the move is completed: the names the
        // last closed revision held go while a name is left. Otherwise (or
        // when that is not enough) the links count the names, so removing
        // either name keeps the file for the other.
        for (auto &[handle, items] : fileNames) {
            HandleEntry *entry = nullptr;
            if (items.size() < 2 || !fetchHandleInfo(handle, &entry, kCurrentRev, 0) || entry == nullptr ||
                entry->attr.nlink >= items.size())
                continue;
            size_t names = items.size();
            const uint16_t links = entry->attr.nlink;
            for (const WalkItem &item : items) {
                uint64_t held = 0;
                if (!clearKilledPuts_ || names <= std::max<size_t>(links, 1))
                    break;
                if (nameInClosedRevision(item.parent, item.name, &held) == 1 && held == handle &&
                    dropName(item, "old name of a move cut in half"))
                    names--;
            }
            if (!fetchHandleInfo(handle, &entry, kCurrentRev, 0) || entry == nullptr || entry->attr.nlink >= names)
                continue;
            VLOG("ERROR: SyncFS repair: handle %llx has %zu names and %u links; links set to %zu\n",
                 (unsigned long long)handle, names, unsigned(entry->attr.nlink), names);
            entry->attr.nlink = uint16_t(names);
            writeEntry(entry);
        }
    }
    return complete;
}

bool SyncFS::countReachable(std::set<uint64_t> *handles, std::map<StoreDescID, uint32_t> *counts,
                            uint64_t *fileBytes)
{
    Lock lock(this);
    *fileBytes = 0;
    bool complete = walkReachable(false, handles, counts, fileBytes);
    counts->erase(StoreDescID());
    return complete;
}

int SyncFS::repairFS(int level, bool clearKilledPuts)
{
    clearKilledPuts_ = clearKilledPuts;
    Lock lock(this);
    uint32_t start = 0, end = 0;
    if (store_->getSyncInterval(&start, &end)) {
        VLOG("ERROR: SyncFS::repairFS - a sync interval (%u to %u) is open; not repairing\n", start, end);
        return -1;
    }
    // Reads during the repair may mend what they find damaged; afterwards
    // reads change nothing again.
    struct Mending {
        SyncIF *store;
        explicit Mending(SyncIF *s) : store(s) { store->setMending(true); }
        ~Mending() { store->setMending(false); }
    } mending(store_);
    settleDuplicates();
    if (level <= 0)
        return 0;
    // Objects cached before the duplicates were settled may show a dropped copy.
    flushAllTlbHandles();
    deleteAllEntries();
    pathCache_.clear();

    std::set<uint64_t> handles;
    std::map<StoreDescID, uint32_t> counts;
    uint64_t total = 0;
    bool listed = walkReachable(true, &handles, &counts, &total);
    if (namesDropped_ != 0) {
        // A directory that lost a name was rewritten with a new listing after
        // it was counted: count again over the settled tree.
        handles.clear();
        counts.clear();
        total = 0;
        listed = walkReachable(true, &handles, &counts, &total);
    }
    // Records the walk fixed (second names, sizes) reach the store first.
    if (!flushAllTlbHandles())
        VLOG("ERROR: SyncFS::repairFS - some handles could not be written: %s\n", strerror(errno));

    RepositoryStruct figures;
    store_->getRepositoryProperties(&figures);
    store_->setLogicalDelta(int64_t(total - figures.logicalSize));
    readFigures();
    counts.erase(StoreDescID());

    store_->clearMarks(kCurrentRev);
    for (uint64_t handle : handles)
        store_->markHandle(handle, kCurrentRev);
    for (const auto &[id, count] : counts) {
        // An incomplete walk undercounts: counts are only raised then.
        uint32_t stored = 0;
        if (listed || !store_->getChunkRefCount(id, &stored, kCurrentRev) || stored < count)
            store_->setChunkRefCount(id, count, kCurrentRev);
        store_->markChunk(id, kCurrentRev);
    }
    if (!listed)
        VLOG("ERROR: SyncFS::repairFS - %d handles could not be read or listed; nothing is swept\n",
             unreadableKept_);
    // Only a complete walk may tell which handles and chunks are dead.
    store_->sweepUnmarked(listed, listed);
    VLOG("INFO: SyncFS::repairFS - %zu handles and %zu chunks reachable, %llu bytes in files\n", handles.size(),
         counts.size(), (unsigned long long)total);
    return 0;
}

bool SyncFS::checkTree(std::vector<std::string> *problems)
{
    Lock lock(this);
    const size_t before = problems->size();
    std::set<uint64_t> seen;
    std::vector<std::pair<uint64_t, std::string>> stack{{kRootHandle, "/"}};
    std::vector<uint8_t> buffer(NodeCache::kReadBufferSize);
    while (!stack.empty()) {
        auto [handle, path] = stack.back();
        stack.pop_back();
        if (!seen.insert(handle).second)
            continue;
        HandleEntry *entry = nullptr;
        if (!fetchHandleInfo(handle, &entry, kCurrentRev, 0) || entry == nullptr) {
            problems->push_back(path + ": handle " + hex(handle) + " cannot be read");
            continue;
        }
        if (entry->isDirectory()) {
            const auto &names = static_cast<DirEntry *>(entry)->names();
            for (auto it = names.rbegin(); it != names.rend(); ++it)
                stack.push_back({it->second, (path == "/" ? "" : path) + "/" + it->first});
        }
        std::list<StoreDescID> chunks;
        if (!entry->listChunks(&chunks))
            problems->push_back(path + ": its chunk tree cannot be read");
        for (const StoreDescID &id : chunks) {
            if (id.isZero())
                continue;
            uint32_t length = 0;
            if (!store_->readChunk(id, buffer.data(), uint32_t(buffer.size()), &length, false)) {
                problems->push_back(path + ": chunk " + id.getFilename() +
                                    (store_->isChunkPresent(id) ? " cannot be read" : " is missing"));
                continue;
            }
            StoreDescID actual;
            actual.calcHash(buffer.data(), length);
            if (!(actual == id))
                problems->push_back(path + ": chunk " + id.getFilename() + " does not match its id");
        }
    }
    return problems->size() == before;
}
