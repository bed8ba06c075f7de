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

bool SyncFS::walkReachable(bool fix, std::set<uint64_t> *handles, std::map<StoreDescID, uint32_t> *counts,
                           uint64_t *fileBytes)
{
    bool complete = true;
    namesDropped_ = 0;
    std::set<uint64_t> directories;
    std::vector<WalkItem> stack{{kRootHandle, kRootHandle, "", "/"}};
    // Takes a name out of its parent directory (repair only).
    auto dropName = [&](const WalkItem &item, const char *why) {
        VLOG("ERROR: SyncFS integrity check: %s %llx at path %s%s\n", why, (unsigned long long)item.handle,
             item.path.c_str(), fix ? "; the name is removed" : "");
        if (!fix || item.name.empty())
            return;
        HandleEntry *parent = nullptr;
        uint64_t removed = 0;
        if (!fetchHandleInfo(item.parent, &parent, kCurrentRev, 0) || !parent->isDirectory() ||
            !static_cast<DirEntry *>(parent)->remove(item.name, &removed) || !writeEntry(parent)) {
            VLOG("ERROR: SyncFS repair: could not remove the name %s\n", item.path.c_str());
            return;
        }
        invalidateTLB(item.path.substr(1));
        namesDropped_++;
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
        if (handles->contains(item.handle))
            continue; // another name of a file or link: counted once
        HandleEntry *entry = nullptr;
        if (!fetchHandleInfo(item.handle, &entry, kCurrentRev, 0) || entry == nullptr) {
            complete = false;
            dropName(item, "unable to find handle");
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
        std::list<StoreDescID> chunks;
        if (!entry->listChunks(&chunks)) {
            VLOG("ERROR: SyncFS integrity check: cannot list the chunks of handle %llx at path %s\n",
                 (unsigned long long)item.handle, item.path.c_str());
            complete = false;
        }
        for (const StoreDescID &id : chunks)
            (*counts)[id]++;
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

int SyncFS::repairFS(int level)
{
    Lock lock(this);
    uint32_t start = 0, end = 0;
    if (store_->getSyncInterval(&start, &end)) {
        VLOG("ERROR: SyncFS::repairFS - a sync interval (%u to %u) is open; not repairing\n", start, end);
        return -1;
    }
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
        store_->setChunkRefCount(id, count, kCurrentRev);
        store_->markChunk(id, kCurrentRev);
    }
    if (!listed)
        VLOG("ERROR: SyncFS::repairFS - some handles could not be read or listed; chunks are not swept\n");
    // Only a complete listing may tell which chunks are dead.
    store_->sweepUnmarked(true, listed);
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
