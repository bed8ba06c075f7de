/*
 * Serves path-based file operations from a store of handle records, and offers the store's own
 * interface behind the same mutex. A call normalises its path, walks it to a handle with
 * path2handle, loads the handle's object with fetchHandleInfo, changes it in memory and writes it
 * with writeEntry. Handle objects are shared through handleCache_ or singleEntry_, with retired_
 * holding those pushed out until the outermost unlock, so pointers fetched under the lock survive
 * further fetches. Operations that change two records order their writes so that an interruption
 * leaves a spare handle or name rather than a name without its file.
 */
#include "SyncFS.h"

#include "DirEntry.h"
#include "FileEntry.h"
#include "HandleEntry.h"
#include "Log.h"
#include "NodeCache.h"
#include "PathHelper.h"
#include "RootKeyCheck.h"
#include "SymlinkEntry.h"
#include "SyncFile.h"
#include "ThreadUtils.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <malloc.h>
#include <mutex>
#include <vector>

namespace {

constexpr uint64_t kNoHandle = ~uint64_t(0);

// Keeps errno across a call that may change it.
class KeepErrno {
public:
    KeepErrno() : saved_(errno) {}
    ~KeepErrno() { errno = saved_; }

private:
    int saved_;
};

// Null for a null entry as well as for one of another type, so callers can test the result once.
// The type check is what makes the static_cast valid.
DirEntry *asDir(HandleEntry *entry)
{
    return entry != nullptr && entry->isDirectory() ? static_cast<DirEntry *>(entry) : nullptr;
}

FileEntry *asFile(HandleEntry *entry)
{
    return entry != nullptr && entry->isFile() ? static_cast<FileEntry *>(entry) : nullptr;
}

} // namespace

// ---------------------------------------------------------------------------
// Construction and destruction

namespace {

// Every leaf loaded or packed takes and frees buffers of up to 256 KiB. Above
// glibc's default threshold each of them is a fresh mmap, and each free an
// munmap that flushes the TLB of every core running the process's threads (the
// FUSE loop, the pack pool): reading compressed files ran five times slower.
// Such buffers are served from the heap instead.
void keepLeafBuffersOnTheHeap()
{
    // mallopt acts on the whole process, so one call serves however many file systems are built.
    // The 4 MiB mmap threshold lies well above the 256 KiB buffers, and the 32 MiB trim threshold
    // keeps freed heap from going back to the kernel after each use.
    static std::once_flag once;
    std::call_once(once, [] {
        mallopt(M_MMAP_THRESHOLD, 4 << 20);
        mallopt(M_TRIM_THRESHOLD, 32 << 20);
    });
}

} // namespace

// metaDomain_ is a private copy of the account's domain, so giving it the record flags does not
// disturb the flags used for data. The store and the data domain stay the caller's: the destructor
// deletes neither. A failed root does not throw; it is left in openState_ for the caller to look
// at.
SyncFS::SyncFS(SyncIF *store, EncryptionDomain *domain, bool singleEntryCache, int activeRevID)
    : store_(store), dataDomain_(domain), metaDomain_(new EncryptionDomain(*domain)), nodeCache_(nullptr),
      singleEntryMode_(singleEntryCache), activeRevID_(uint32_t(activeRevID))
{
    keepLeafBuffersOnTheHeap();
    metaDomain_->flags = HandleEntry::kRecordFlags;
    // The mutex has to be recursive, since public methods take the lock and then call others that
    // take it again.
    threadutils_mutex_init(&mutex_, true);
    nodeCache_ = new NodeCache(store_);
    Lock lock(this);
    openRoot();
    logicalDelta_ = 0;
    readFigures();
    RepositoryStruct figures;
    store_->getRepositoryProperties(&figures);
    // This writes into the caller's domain: data is packed with the flags set in both masks. With
    // dataFlags 6 and usedFlags 3, for example, 2 remains.
    dataDomain_->flags = uint8_t(figures.dataFlags & figures.usedFlags);
}

// Changed handles are written first, while the cache and both domains they use still exist. The
// inner block ends before the mutex is destroyed, because the Lock's destructor still unlocks it.
SyncFS::~SyncFS()
{
    {
        Lock lock(this);
        if (isValid() && !flushAllTlbHandles())
            VLOG("ERROR: SyncFS::~SyncFS - some handles could not be written: %s\n", strerror(errno));
        settleRetired();
        // The handle objects hold trees whose nodes the cache tracks: they go
        // first, then the cache (which writes every node still loaded and
        // dirty), then the revision closes with nothing left to write.
        deleteAllEntries();
        delete nodeCache_;
        nodeCache_ = nullptr;
        // By now no handle object is left, so the flush inside closeCheckpoint comes down to the
        // store's own flush and the logical delta before the revision closes.
        closeCheckpoint();
        delete metaDomain_;
        metaDomain_ = nullptr;
    }
    pthread_mutex_destroy(&mutex_);
}

const char *SyncFS::describe(OpenState state)
{
    switch (state) {
    case OpenState::Opened:
        return "opened";
    case OpenState::CreatedRoot:
        return "created a new root directory in an empty store";
    case OpenState::RootUnreadable:
        return "the root directory record cannot be read (the store is not empty, so no new root was made)";
    case OpenState::WrongKey:
        return "the root directory record does not decrypt with this key (wrong password?)";
    case OpenState::RootNotWritten:
        return "the new root directory could not be written";
    }
    return "unknown";
}

// Sets openState_ from what handle 0 holds. A record that was read is judged and left alone,
// whatever the verdict; a new root is considered just when the read failed.
void SyncFS::openRoot()
{
    std::vector<uint8_t> buffer(kRootBufferSize);
    uint32_t length = 0;
    bool read = store_->areadHandleReq(kRootHandle, kCurrentRev, 0) &&
                store_->readHandle(kRootHandle, buffer.data(), kRootBufferSize, &length, kCurrentRev, nullptr, 0);
    if (read) {
        if (length != uint32_t(HandleEntry::kStoredRecordSize)) {
            VLOG("ERROR: SyncFS - the root directory record has %u bytes instead of %d\n", length,
                 HandleEntry::kStoredRecordSize);
            openState_ = OpenState::RootUnreadable;
        } else if (verifyRootHandleRecord(metaDomain_, buffer.data(), length) != 0) {
            // The block padding alone lets about one wrong key in 256 through;
            // the record's size, tag and version decide, as for every other
            // key check of the account.
            VLOG("ERROR: SyncFS - the root directory record does not decrypt with the account key into a "
                 "directory record\n");
            openState_ = OpenState::WrongKey;
        } else {
            openState_ = OpenState::Opened;
        }
        return;
    }
    // Only a store without a single handle may get a new root: any other
    // failure (a passing I/O or network error, a damaged index) must not make
    // everything below the old root unreachable.
    std::list<ExtHandleDesc> handles;
    // getHandleInfo may change errno, so the cause of the failed read is saved for the log line.
    int readErrno = errno;
    if (!store_->getHandleInfo(0, &handles) || !handles.empty()) {
        VLOG("ERROR: SyncFS - cannot read the root directory record (%s) of a store that holds %zu handle "
             "records; not creating a new root\n",
             strerror(readErrno), handles.size());
        openState_ = OpenState::RootUnreadable;
        return;
    }
    // The new root is a local object that is written and then dropped, not put in the cache; the
    // first path lookup loads it from the store like any other handle.
    DirEntry root(store_, kRootHandle, dataDomain_, metaDomain_, nodeCache_);
    root.attr.init(HandleAttrib::kDirectory, 0777);
    root.headerWord = 0;
    root.path = "";
    if (!writeEntry(&root)) {
        VLOG("ERROR: SyncFS - could not write the root directory of a new store: %s\n", strerror(errno));
        root.deleteContainer();
        openState_ = OpenState::RootNotWritten;
        return;
    }
    VLOG("INFO: SyncFS - created the root directory of a new store\n");
    openState_ = OpenState::CreatedRoot;
}

// The usable limit is the smaller of capacity and maximum logical size: with a capacity of 100 GB
// and a maximum of 80 GB it is 80 GB. Both free space calculations work from these copies, so they
// are refreshed after each full flush.
void SyncFS::readFigures()
{
    RepositoryStruct figures;
    store_->getRepositoryProperties(&figures);
    logicalSize_ = figures.logicalSize;
    capacity_ = figures.capacity;
    maxLogicalSize_ = figures.maxLogicalSize;
    logicalLimit_ = capacity_ < maxLogicalSize_ ? capacity_ : maxLogicalSize_;
}

// Deletes the objects without writing them, so a flush has to come first. Changes that are still
// unwritten are counted and logged; read-only entries do not count, as their dirty mark has
// nothing to save.
void SyncFS::deleteAllEntries()
{
    size_t lost = 0;
    HandleEntry *entry = nullptr;
    while (handleCache_.popLRU(entry)) {
        lost += entry->isDirty() && !entry->isReadOnly();
        delete entry;
        entry = nullptr;
    }
    for (auto &[key, e] : retired_) {
        lost += e->isDirty() && !e->isReadOnly();
        delete e;
    }
    retired_.clear();
    if (singleEntry_ != nullptr) {
        lost += singleEntry_->isDirty() && !singleEntry_->isReadOnly();
        delete singleEntry_;
        singleEntry_ = nullptr;
    }
    if (lost != 0)
        VLOG("ERROR: SyncFS - %zu changed handles could not be written and are dropped\n", lost);
}

// ---------------------------------------------------------------------------
// Mutex and handle cache

void SyncFS::lockFS()
{
    // The depth is changed while the mutex is held, which makes it safe to read in unlockFS
    // without further protection.
    pthread_mutex_lock(&mutex_);
    lockDepth_++;
}

void SyncFS::unlockFS()
{
    // Retired objects are settled at the outermost unlock, not at inner ones: a caller further up
    // may still hold a pointer to one of them. errno is kept because a method sets it before its
    // Lock goes out of scope, and the flushes here would overwrite it.
    if (--lockDepth_ == 0 && !retired_.empty()) {
        KeepErrno keep;
        settleRetired();
    }
    pthread_mutex_unlock(&mutex_);
}

// Takes over an object that has left the cache. The map holds one object per handle and revision,
// so a different object already there under the same key is deleted, together with its unwritten
// changes.
void SyncFS::retire(const HandleRev &key, HandleEntry *entry)
{
    auto it = retired_.find(key);
    if (it != retired_.end() && it->second != entry) {
        // An older object of the same key cannot be current any more.
        if (it->second->isDirty() && !it->second->isReadOnly())
            VLOG("ERROR: SyncFS - dropping a stale unwritten copy of handle %llx\n",
                 (unsigned long long)key.handleID);
        delete it->second;
    }
    retired_[key] = entry;
}

// Must run when no caller holds an entry pointer, since each entry that flushes is deleted. One
// failing entry does not stop the others from being written.
void SyncFS::settleRetired()
{
    for (auto it = retired_.begin(); it != retired_.end();) {
        HandleEntry *entry = it->second;
        if (entry->flush()) {
            delete entry;
            it = retired_.erase(it);
        } else {
            // Kept with its changes; flushAllTlbHandles and later calls try again.
            ++it;
        }
    }
}

// Counts the retired handles whose changes are still waiting for a write that works; entries still
// in the cache are not included.
size_t SyncFS::unwrittenHandleCount() const
{
    size_t n = 0;
    for (auto &[key, e] : retired_)
        n += e->isDirty() && !e->isReadOnly();
    return n;
}

// The evicted object goes to retired_ even after a successful flush, because code up the call
// chain may still be using it. It is filed under its own handle and revision, not under the key of
// the newcomer that pushed it out.
void SyncFS::cacheEntry(const HandleRev &key, HandleEntry *entry)
{
    HandleEntry *evicted = nullptr;
    handleCache_.map(key, entry, evicted);
    if (evicted != nullptr && evicted != entry) {
        HandleRev evictedKey(evicted->handleID, evicted->revID);
        if (!evicted->flush())
            VLOG("ERROR: SyncFS - could not write handle %llx on eviction; kept with its changes: %s\n",
                 (unsigned long long)evicted->handleID, strerror(errno));
        retire(evictedKey, evicted);
    }
}

// Makes the entry the shared object for its key and takes ownership of it. In single entry mode
// the previous entry is flushed and retired just as an evicted one would be, so both modes give
// the same pointer lifetime.
void SyncFS::adoptEntry(const HandleRev &key, HandleEntry *entry)
{
    if (!singleEntryMode_) {
        cacheEntry(key, entry);
        return;
    }
    if (singleEntry_ != nullptr && singleEntry_ != entry) {
        if (!singleEntry_->flush())
            VLOG("ERROR: SyncFS - could not write handle %llx; kept with its changes: %s\n",
                 (unsigned long long)singleEntry_->handleID, strerror(errno));
        retire(singleKey_, singleEntry_);
    }
    singleEntry_ = entry;
    singleKey_ = key;
}

// Finds the one shared object for a handle and revision, loading it if needed. The entry belongs
// to the cache: callers must not delete it, nor use it after releasing the lock.
bool SyncFS::fetchHandleInfo(uint64_t handle, HandleEntry **entry, uint32_t revID, uint64_t timestamp)
{
    Lock lock(this);
    *entry = nullptr;
    const HandleRev key(handle, effectiveRev(revID));
    HandleEntry *e = nullptr;
    if (singleEntryMode_) {
        if (singleEntry_ != nullptr && singleKey_ == key) {
            *entry = singleEntry_;
            return true;
        }
    } else if (handleCache_.find(key, e)) {
        *entry = e;
        return true;
    }
    // Retired objects are tried before the store, since one may carry changes that are not on disk
    // yet. Loading a second object would miss them and leave two copies of one handle. Taking it
    // out of retired_ first also keeps settleRetired from deleting it while it is cached again.
    auto it = retired_.find(key);
    if (it != retired_.end()) {
        e = it->second;
        retired_.erase(it);
    } else {
        e = HandleEntry::open(store_, handle, dataDomain_, metaDomain_, nodeCache_, key.revID, timestamp);
        if (e == nullptr)
            return false;
    }
    adoptEntry(key, e);
    *entry = e;
    return true;
}

// Forgets a handle wherever it is held and deletes the object without flushing it, so unwritten
// changes are lost. Meant for handles about to be deleted; pointers to the entry are dead
// afterwards.
void SyncFS::deregisterHandle(uint64_t handle, uint32_t revID)
{
    Lock lock(this);
    const HandleRev key(handle, effectiveRev(revID));
    if (singleEntry_ != nullptr && singleKey_ == key) {
        delete singleEntry_;
        singleEntry_ = nullptr;
    }
    HandleEntry *e = nullptr;
    if (handleCache_.remove(key, e)) {
        uint64_t cachedHandle = 0;
        // The cached path is removed just when it still leads to this handle. After a rename or a
        // re-creation the same path can belong to another handle, whose cache entry must stay.
        if (pathCache_.find(e->path, cachedHandle) && cachedHandle == handle) {
            uint64_t out = 0;
            pathCache_.remove(e->path, out);
        }
        delete e;
    }
    auto it = retired_.find(key);
    if (it != retired_.end()) {
        delete it->second;
        retired_.erase(it);
    }
}

// Goes on after a failure so that one bad handle does not hold back the rest, and reports the
// errno of the first failure, which later calls would otherwise overwrite. A failure without an
// errno counts as EIO.
bool SyncFS::flushAllTlbHandles()
{
    Lock lock(this);
    bool ok = true;
    int firstErrno = 0;
    auto note = [&](HandleEntry *e) {
        if (!e->flush()) {
            if (ok)
                firstErrno = errno != 0 ? errno : EIO;
            ok = false;
            VLOG("ERROR: SyncFS::flushAllTlbHandles - handle %llx could not be written\n",
                 (unsigned long long)e->handleID);
        }
    };
    for (auto &[key, e] : handleCache_.entries())
        note(e);
    for (auto &[key, e] : retired_)
        note(e);
    if (singleEntry_ != nullptr)
        note(singleEntry_);
    // The store is flushed after the handles, because their flushes are what hand it the new
    // records.
    if (!store_->flush()) {
        if (ok)
            firstErrno = errno != 0 ? errno : EIO;
        ok = false;
        VLOG("ERROR: SyncFS::flushAllTlbHandles - the store could not be flushed\n");
    }
    // The delta is handed to the store and zeroed before the figures are read again. Free space
    // subtracts both logicalSize_ and logicalDelta_, so leaving the old delta in place would count
    // the same bytes twice.
    store_->setLogicalDelta(logicalDelta_);
    logicalDelta_ = 0;
    readFigures();
    if (!ok)
        errno = firstErrno;
    return ok;
}

// ---------------------------------------------------------------------------
// Paths

bool SyncFS::lookupSubdir(uint64_t dir, const std::string &name, uint64_t *handle)
{
    Lock lock(this);
    HandleEntry *entry = nullptr;
    if (!fetchHandleInfo(dir, &entry, kCurrentRev, 0))
        return false;
    DirEntry *d = asDir(entry);
    return d != nullptr && d->lookup(name, handle);
}

// Walks a path to its handle, one directory lookup per component, and remembers the result. A
// missing name is not cached, so creating it later needs no invalidation.
bool SyncFS::path2handle(const std::string &path, uint64_t *handle)
{
    Lock lock(this);
    uint64_t h = 0;
    if (pathCache_.find(path, h)) {
        *handle = h;
        return true;
    }
    std::vector<std::string> components;
    PathHelper::tokenize(path, components);
    // Start from the longest cached prefix, else from the root.
    std::vector<std::string> prefixes;
    PathHelper::subpaths(path, prefixes);
    size_t start = 0;
    h = kRootHandle;
    // Index 0 is skipped, as the full path has just missed. The arithmetic relies on one prefix
    // per component, longest first: for /a/b/c with /a/b cached, i is 1 and start is 3 - 1 = 2, so
    // c alone is looked up.
    for (size_t i = 1; i < prefixes.size(); i++) {
        uint64_t cached = 0;
        if (pathCache_.find(prefixes[i], cached)) {
            h = cached;
            start = prefixes.size() - i;
            break;
        }
    }
    for (size_t i = start; i < components.size(); i++) {
        uint64_t next = 0;
        if (!lookupSubdir(h, components[i], &next))
            return false;
        h = next;
    }
    uint64_t evicted = 0;
    pathCache_.map(path, h, evicted);
    HandleEntry *entry = nullptr;
    // The object remembers the path it was last reached by; deregisterHandle uses it to find the
    // path cache entry. A file with several names keeps the latest one used.
    if (fetchHandleInfo(h, &entry, kCurrentRev, 0))
        entry->path = path;
    *handle = h;
    return true;
}

// Forgets a path and everything cached below it, as needed when a directory is moved or removed.
void SyncFS::invalidateTLB(const std::string &path)
{
    Lock lock(this);
    uint64_t out = 0;
    pathCache_.remove(path, out);
    // Every key that begins with path + "/" lies in [path + "/", path + "0").
    const std::string low = path + "/", high = path + "0";
    // The character 0 follows the slash in ASCII, so for /a the range takes in /a/b but not /ab.
    // The keys are collected first because removing them inside the loop would invalidate the
    // iterator.
    std::vector<std::string> doomed;
    const auto &entries = pathCache_.entries();
    for (auto it = entries.lower_bound(low); it != entries.end() && it->first < high; ++it)
        doomed.push_back(it->first);
    for (const std::string &p : doomed)
        pathCache_.remove(p, out);
}

// ---------------------------------------------------------------------------
// Common checks

bool SyncFS::validOrEIO()
{
    if (isValid())
        return true;
    errno = EIO;
    return false;
}

// Guards each operation that changes something. While an older revision is active the tree can be
// read but not written, and the refusal is EIO.
bool SyncFS::headOnly()
{
    if (!validOrEIO())
        return false;
    if (activeRevID_ != kCurrentRev) {
        errno = EIO;
        return false;
    }
    return true;
}

// Tells two failures apart: ENOENT when the path leads to no handle, EIO when a name exists but
// its handle cannot be loaded.
bool SyncFS::resolve(const std::string &path, uint64_t *handle, HandleEntry **entry)
{
    if (!path2handle(path, handle)) {
        errno = ENOENT;
        return false;
    }
    if (!fetchHandleInfo(*handle, entry, kCurrentRev, 0) || *entry == nullptr) {
        errno = EIO;
        return false;
    }
    return true;
}

// Fails with EACCES for a path without a last component, so the root itself cannot be removed,
// renamed or created.
bool SyncFS::split(const std::string &path, std::string *parent, std::string *child)
{
    if (!PathHelper::splitParentChild(path, *parent, *child) || child->empty()) {
        errno = EACCES;
        return false;
    }
    return true;
}

// The caller picks the errno for a parent that is not a directory: rename wants ENOENT, the
// callers through parentDirOf get ENOTDIR.
bool SyncFS::resolveParentDir(const std::string &parent, HandleEntry **entry, int notDirErrno)
{
    uint64_t handle = 0;
    if (!resolve(PathHelper::normalisePath(parent), &handle, entry))
        return false;
    if (!(*entry)->isDirectory()) {
        errno = notDirErrno;
        return false;
    }
    return true;
}

bool SyncFS::parentDirOf(const std::string &path, HandleEntry **parent, std::string *child)
{
    std::string parentPath;
    return split(path, &parentPath, child) && resolveParentDir(parentPath, parent, ENOTDIR);
}

// The all-ones handle is treated as a failed allocation even when the store reports success, so it
// cannot end up in a listing.
bool SyncFS::allocHandle(uint64_t *handle)
{
    if (!store_->allocNewHandle(handle) || *handle == kNoHandle) {
        errno = EBADF;
        return false;
    }
    return true;
}

bool SyncFS::removeName(HandleEntry *dir, const std::string &name)
{
    uint64_t removed = 0;
    if (!static_cast<DirEntry *>(dir)->remove(name, &removed)) {
        errno = EACCES;
        return false;
    }
    return true;
}

// An existing name wins over a too long one: EEXIST is tested first. Callers run this before they
// allocate a handle, so a refusal leaves nothing to undo.
bool SyncFS::checkNewName(HandleEntry *dir, const std::string &name)
{
    uint64_t existing = 0;
    if (static_cast<DirEntry *>(dir)->lookup(name, &existing)) {
        errno = EEXIST;
        return false;
    }
    if (name.size() > DirEntry::kMaxNameLength) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

// Marks the entry dirty first so that flush has something to write even if the change came through
// a plain field such as attr. errno is cleared beforehand, so an old value cannot pass for the
// cause of this failure.
bool SyncFS::writeEntry(HandleEntry *entry)
{
    entry->markDirty();
    errno = 0;
    if (entry->flush())
        return true;
    // The store's own cause (ENOSPC, EIO); never a success-looking 0.
    if (errno == 0)
        errno = EIO;
    return false;
}

// Succeeds once the listing without the name has been written; callers free the handle only after
// that. On failure the name is put back in memory, and errno is carried across the add, which may
// change it.
bool SyncFS::removeNameDurably(HandleEntry *dir, const std::string &name, uint64_t handle)
{
    if (!removeName(dir, name))
        return false;
    if (writeEntry(dir))
        return true;
    // The listing on disk still holds the name: so does the one in memory.
    int err = errno;
    static_cast<DirEntry *>(dir)->add(name, handle);
    errno = err;
    return false;
}

// Undoes a handle that has no name yet. The entry must not be in the cache: deregisterHandle would
// delete it, while its id is still read afterwards and the caller still owns the object. The
// caller's errno survives the cleanup.
void SyncFS::discardNewHandle(HandleEntry *entry)
{
    KeepErrno keep;
    entry->deleteContainer();
    deregisterHandle(entry->handleID, kCurrentRev);
    store_->deleteHandle(entry->handleID, kCurrentRev);
}

// ---------------------------------------------------------------------------
// ClientFS operations

int SyncFS::rm(const char *pathIn)
{
    Lock lock(this);
    if (!headOnly())
        return -1;
    return rmLocked(PathHelper::normalisePath(pathIn));
}

int SyncFS::rmLocked(const std::string &path)
{
    uint64_t handle = 0;
    HandleEntry *entry = nullptr;
    if (!resolve(path, &handle, &entry))
        return -1;
    // Tested before the name is touched, so a directory refused here keeps both its name and its
    // listing.
    if (entry->isDirectory()) {
        errno = EISDIR;
        return -1;
    }
    std::string child;
    HandleEntry *parent = nullptr;
    if (!parentDirOf(path, &parent, &child))
        return -1;
    // The name goes first and must be written before anything of the file is
    // deleted: a failure (a full disk) then leaves the file whole.
    if (!removeNameDurably(parent, child, handle))
        return -1;
    // Without this the path cache would still lead the removed name to the old handle.
    invalidateTLB(path);
    return releaseName(handle) ? 0 : -1;
}

// Takes one name away from a handle whose listing entry is already gone. With more than one link
// left the count drops by one and the content stays; otherwise the content, the cached object and
// the record go, in that order.
bool SyncFS::releaseName(uint64_t handle)
{
    HandleEntry *entry = nullptr;
    if (!fetchHandleInfo(handle, &entry, kCurrentRev, 0) || entry == nullptr) {
        errno = EIO;
        return false;
    }
    const uint16_t links = entry->attr.nlink;
    if (links > 1 && !entry->isDirectory()) {
        entry->attr.nlink = uint16_t(links - 1);
        writeEntry(entry);
        return true;
    }
    entry->attr.nlink = 0;
    FileEntry *file = asFile(entry);
    // The size has to be read before the content is deleted; afterwards it could no longer be
    // subtracted from the logical delta.
    uint64_t size = file != nullptr ? file->syncSize() : 0;
    if (!entry->deleteContainer())
        VLOG("ERROR: SyncFS - unable to delete the content of handle %llx (file %d)\n", (unsigned long long)handle,
             file != nullptr ? 1 : 0);
    if (file != nullptr)
        logicalDelta_ -= int64_t(size);
    // The entry pointer is dead after this line, so what follows uses the handle number alone.
    deregisterHandle(handle, activeRevID_);
    store_->deleteHandle(handle, kCurrentRev);
    return true;
}

int SyncFS::mkdir(const char *pathIn, mode_t mode)
{
    Lock lock(this);
    if (!headOnly())
        return -1;
    const std::string path = PathHelper::normalisePath(pathIn);
    std::string child;
    HandleEntry *parent = nullptr;
    if (!parentDirOf(path, &parent, &child))
        return -1;
    // An existing name gets EEXIST before anything is allocated or written.
    if (!checkNewName(parent, child))
        return -1;
    uint64_t handle = 0;
    if (!allocHandle(&handle))
        return -1;
    // A local object that is written and dropped: later lookups load the directory from the store.
    // Its record is written before the parent gains the name, so a process killed in between
    // leaves an unreachable handle and not a name that leads nowhere.
    DirEntry dir(store_, handle, dataDomain_, metaDomain_, nodeCache_);
    dir.takeParentSettings(*parent);
    dir.clear();
    dir.path = path;
    dir.attr.init(HandleAttrib::kDirectory, uint16_t(mode & 07777));
    if (!writeEntry(&dir)) {
        discardNewHandle(&dir);
        return -1;
    }
    if (!static_cast<DirEntry *>(parent)->add(child, handle)) {
        discardNewHandle(&dir);
        errno = EACCES;
        return -1;
    }
    writeEntry(parent);
    return 0;
}

int SyncFS::rmdir(const char *pathIn)
{
    Lock lock(this);
    if (!headOnly())
        return -1;
    return rmdirLocked(PathHelper::normalisePath(pathIn));
}

int SyncFS::rmdirLocked(const std::string &path)
{
    uint64_t handle = 0;
    HandleEntry *entry = nullptr;
    if (!resolve(path, &handle, &entry))
        return -1;
    DirEntry *dir = asDir(entry);
    if (dir == nullptr) {
        errno = ENOTDIR;
        return -1;
    }
    // The listing stores neither . nor .., which readDir makes up itself, so an empty directory
    // has a count of 0.
    if (dir->count() != 0) {
        errno = ENOTEMPTY;
        return -1;
    }
    std::string child;
    HandleEntry *parent = nullptr;
    if (!parentDirOf(path, &parent, &child))
        return -1;
    // The name goes first and must be written before the directory is
    // deleted, so a refusal or a failed write leaves the directory whole.
    if (!removeNameDurably(parent, child, handle))
        return -1;
    invalidateTLB(path);
    return releaseName(handle) ? 0 : -1;
}

// Moves a name between two listings, or within one, without copying content. The handle keeps its
// number; what changes is which listing names it. Checks come first, then the new name, then the
// removal of the old one, and each failing step undoes those before it in memory and, where
// needed, on disk.
int SyncFS::rename(const char *fromIn, const char *toIn)
{
    Lock lock(this);
    if (!headOnly())
        return -1;
    const std::string from = PathHelper::normalisePath(fromIn);
    const std::string to = PathHelper::normalisePath(toIn);
    // A directory cannot move below itself. Both sides get a slash so that whole components are
    // compared: from /a, the target /a/b is refused while /ab is allowed.
    if ((to + "/").compare(0, from.size() + 1, from + "/") == 0) {
        errno = EINVAL;
        return -1;
    }
    std::string fromParentPath, fromName, toParentPath, toName;
    if (!split(from, &fromParentPath, &fromName) || !split(to, &toParentPath, &toName))
        return -1;
    // Both parents can be held at once even with a single cached entry, because the first one
    // pushed out waits in retired_ until the outermost unlock.
    HandleEntry *fromParent = nullptr, *toParent = nullptr;
    if (!resolveParentDir(fromParentPath, &fromParent, ENOENT) ||
        !resolveParentDir(toParentPath, &toParent, ENOENT))
        return -1;
    uint64_t source = 0;
    if (!static_cast<DirEntry *>(fromParent)->lookup(fromName, &source)) {
        errno = ENOENT;
        return -1;
    }
    // An existing target is replaced in the listing that gains the new name:
    // one write points the name from the old handle to the new, so the name is
    // always the old file or the new one, never missing. The old handle is
    // released only after that (a kill in between leaves it unreachable, for
    // the repair to sweep).
    uint64_t target = 0;
    const bool replacing = static_cast<DirEntry *>(toParent)->lookup(toName, &target);
    if (replacing) {
        // Two names of one file: nothing to do.
        if (target == source)
            return 0;
        HandleEntry *sourceEntry = nullptr, *targetEntry = nullptr;
        if (!fetchHandleInfo(source, &sourceEntry, kCurrentRev, 0) || sourceEntry == nullptr) {
            errno = ENOENT;
            return -1;
        }
        const bool sourceIsDir = sourceEntry->isDirectory();
        if (!fetchHandleInfo(target, &targetEntry, kCurrentRev, 0) || targetEntry == nullptr) {
            errno = EIO;
            return -1;
        }
        const bool targetIsDir = targetEntry->isDirectory();
        // A file cannot replace a directory or the other way round. A directory can be replaced by
        // another one as long as it is empty.
        if (sourceIsDir != targetIsDir) {
            errno = EEXIST;
            return -1;
        }
        if (targetIsDir && static_cast<DirEntry *>(targetEntry)->count() != 0) {
            errno = ENOTEMPTY;
            return -1;
        }
        // The fetches may have reloaded the parents.
        if (!resolveParentDir(fromParentPath, &fromParent, ENOENT) ||
            !resolveParentDir(toParentPath, &toParent, ENOENT))
            return -1;
    }
    DirEntry *const from2 = static_cast<DirEntry *>(fromParent);
    DirEntry *const to2 = static_cast<DirEntry *>(toParent);
    uint64_t removed = 0;
    // Puts the new parent's name back as it is on disk.
    auto restoreTarget = [&]() {
        // Removes the new name and, when one was replaced, points it back to the old handle. This
        // acts on the listing in memory; a caller that had already written it must write it again.
        to2->remove(toName, &removed);
        if (replacing)
            to2->add(toName, target);
    };
    if (replacing)
        to2->remove(toName, &removed);
    if (!to2->add(toName, source)) {
        KeepErrno keep;
        if (replacing)
            to2->add(toName, target);
        return -1;
    }
    // The new name is written before the old one is taken away: a process
    // killed in between leaves two names (which the repair settles), never
    // none (which would lose the whole subtree).
    if (to2 != from2 && !writeEntry(to2)) {
        KeepErrno keep;
        restoreTarget();
        writeEntry(to2);
        return -1;
    }
    if (!from2->remove(fromName, &removed)) {
        restoreTarget();
        if (to2 != from2)
            writeEntry(to2);
        errno = EACCES;
        return -1;
    }
    // The old parent holds the removal (and, when it is also the new parent, the
    // new name). A failed write puts everything back as it is on disk.
    if (!writeEntry(from2)) {
        KeepErrno keep;
        // Both listings go back to their state before the call. If the parents differ, the new one
        // was already written with the new name, so it is written once more without it.
        from2->add(fromName, source);
        restoreTarget();
        if (from2 != to2)
            writeEntry(to2);
        return -1;
    }
    // Paths cached below a moved directory begin with the old name and would be stale, so they go
    // too. The new name needs this just when it existed before, as missing names are not cached.
    invalidateTLB(from);
    if (replacing) {
        invalidateTLB(to);
        // The name is the new file's already; a failure here leaves the old
        // handle for the repair's sweep.
        if (!releaseName(target))
            VLOG("ERROR: SyncFS::rename - the replaced handle %llx could not be released\n",
                 (unsigned long long)target);
    }
    return 0;
}

// The caller owns the returned file and deletes it after close. It is built from the handle number
// and not from the entry, whose object may be evicted while the file is open.
ClientFile *SyncFS::open(const char *pathIn, int flags, mode_t mode)
{
    Lock lock(this);
    if (!validOrEIO())
        return nullptr;
    return openLocked(PathHelper::normalisePath(pathIn), flags, mode);
}

ClientFile *SyncFS::openLocked(const std::string &path, int flags, mode_t mode)
{
    // An older revision is opened for reading only: truncation is refused outright, while the
    // write and create flags are dropped. O_RDONLY is 0 on Linux, so clearing the other access
    // bits leaves a read-only open.
    if (activeRevID_ != kCurrentRev) {
        if (flags & O_TRUNC) {
            errno = EIO;
            return nullptr;
        }
        flags &= ~(O_WRONLY | O_RDWR | O_CREAT);
    }
    // In single entry mode the cached result is dropped, so the name is looked up again in its
    // directory's listing.
    if (singleEntryMode_)
        invalidateTLB(path);
    uint64_t handle = 0;
    if (path2handle(path, &handle)) {
        if ((flags & O_CREAT) && (flags & O_EXCL)) {
            errno = EEXIST;
            return nullptr;
        }
        HandleEntry *entry = nullptr;
        if (!fetchHandleInfo(handle, &entry, kCurrentRev, 0)) {
            errno = EIO;
            return nullptr;
        }
        // Only regular files are opened: directories are listed, links read.
        if (!entry->isFile()) {
            errno = entry->isDirectory() ? EISDIR : ELOOP;
            return nullptr;
        }
        if (flags & O_TRUNC) {
            FileEntry *file = static_cast<FileEntry *>(entry);
            // The old size is subtracted before reset, since the file no longer knows it
            // afterwards.
            logicalDelta_ -= int64_t(file->syncSize());
            if (!file->reset()) {
                if (errno == 0)
                    errno = EIO;
                return nullptr;
            }
        }
        return new SyncFile(this, handle, flags);
    }
    if (!(flags & O_CREAT)) {
        errno = ENOENT;
        return nullptr;
    }
    std::string parentPath, child;
    if (!split(path, &parentPath, &child))
        return nullptr;
    uint64_t parentHandle = 0;
    if (!path2handle(PathHelper::normalisePath(parentPath), &parentHandle)) {
        errno = EBADF;
        return nullptr;
    }
    HandleEntry *parent = nullptr;
    if (!fetchHandleInfo(parentHandle, &parent, kCurrentRev, 0)) {
        errno = EIO;
        return nullptr;
    }
    if (!parent->isDirectory()) {
        errno = EINVAL;
        return nullptr;
    }
    if (!checkNewName(parent, child))
        return nullptr;
    uint64_t handle2 = 0;
    if (!allocHandle(&handle2))
        return nullptr;
    // Unlike mkdir this uses a heap object, because on success the cache takes it over. Until then
    // this function owns it, and each failure path discards the handle and deletes the object.
    FileEntry *file = new FileEntry(store_, handle2, dataDomain_, metaDomain_, nodeCache_);
    file->headerWord = parent->headerWord;
    file->path = path;
    bool written = file->reset();
    if (written) {
        file->attr.mode = uint16_t(mode & 07777);
        written = writeEntry(file);
    }
    if (!written) {
        discardNewHandle(file);
        delete file;
        errno = EIO;
        return nullptr;
    }
    if (!static_cast<DirEntry *>(parent)->add(child, handle2)) {
        discardNewHandle(file);
        delete file;
        errno = EACCES;
        return nullptr;
    }
    // The name is on disk before the call succeeds. If this write fails, the name leaves the
    // listing in memory and the new handle is discarded, so memory and store agree again.
    if (!writeEntry(parent)) {
        KeepErrno keep;
        uint64_t removed = 0;
        static_cast<DirEntry *>(parent)->remove(child, &removed);
        discardNewHandle(file);
        delete file;
        return nullptr;
    }
    // Adopted last: from here on the cache owns the object. Earlier adoption would let
    // discardNewHandle delete it through the cache, and the delete after it would free it a second
    // time.
    adoptEntry(HandleRev(handle2, activeRevID_), file);
    return new SyncFile(this, handle2, flags);
}

// O_EXCL makes an existing name fail with EEXIST instead of being emptied. The owner always gets
// read and write permission: a mode of 0444 becomes 0644.
ClientFile *SyncFS::create(const char *path, int flags, mode_t mode)
{
    return open(path, flags | O_RDWR | O_CREAT | O_TRUNC | O_EXCL, mode | 0600);
}

// Appends newly allocated entries that the caller must free. Nothing is appended before the checks
// have passed, so a failure leaves the list as it was.
int SyncFS::readDir(const char *pathIn, std::list<NFSEntry *> *entries)
{
    Lock lock(this);
    if (!validOrEIO())
        return -1;
    const std::string path = PathHelper::normalisePath(pathIn);
    const std::string parentPath = PathHelper::normalisePath(path + "/..");
    if (singleEntryMode_)
        invalidateTLB(path);
    uint64_t handle = 0, parentHandle = 0;
    if (!path2handle(path, &handle) || !path2handle(parentPath, &parentHandle)) {
        errno = ENOENT;
        return -1;
    }
    HandleEntry *entry = nullptr;
    if (!fetchHandleInfo(handle, &entry, kCurrentRev, 0)) {
        errno = EIO;
        return -1;
    }
    DirEntry *dir = asDir(entry);
    if (dir == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Cookies number the entries in order: 0 and 1 go to the two made-up names, and the first real
    // name gets 2.
    entries->push_back(new NFSEntry(handle, ".", 0));
    entries->push_back(new NFSEntry(parentHandle, "..", 1));
    uint64_t cookie = 2;
    for (const auto &[name, child] : dir->names())
        entries->push_back(new NFSEntry(child, name, cookie++));
    return 0;
}

// Returns a new object that the caller frees, or null with errno set. The handle serves as the
// file id, so two names of one file report the same id.
NFSFileAttrib *SyncFS::getAttr(const char *pathIn)
{
    Lock lock(this);
    if (!validOrEIO())
        return nullptr;
    const std::string path = PathHelper::normalisePath(pathIn);
    if (singleEntryMode_)
        invalidateTLB(path);
    uint64_t handle = 0;
    HandleEntry *entry = nullptr;
    if (!resolve(path, &handle, &entry))
        return nullptr;
    NFSFileAttrib *attributes = new NFSFileAttrib();
    entry->getAttr(attributes);
    attributes->fileid = handle;
    return attributes;
}

// Applies the fields that are set and skips those holding the unset values. Mode and times are
// changed in memory and marked dirty; they reach the store with a later flush of the entry.
bool SyncFS::setAttr(const char *pathIn, const NFSSetAttrib &set)
{
    Lock lock(this);
    if (!headOnly())
        return false;
    const std::string path = PathHelper::normalisePath(pathIn);
    uint64_t handle = 0;
    HandleEntry *entry = nullptr;
    if (!resolve(path, &handle, &entry))
        return false;
    NFSFileAttrib current;
    entry->getAttr(&current);
    // Every check comes before the first change: a refused size leaves the
    // mode and the times as they were.
    const bool resize = set.size != NFSSetAttrib::kUnset64 && set.size != current.size;
    if (resize && !entry->isFile()) {
        errno = entry->isDirectory() ? EISDIR : EINVAL;
        return false;
    }
    if (resize) {
        ClientFile *opened = openLocked(path, O_RDWR, 0777);
        SyncFile *file = static_cast<SyncFile *>(opened);
        if (file == nullptr) {
            VLOG("ERROR: should not reach here in setAttr: setfilesize\n");
            return false;
        }
        file->clearFlushOnClose();
        bool ok;
        if (set.size > current.size) {
            static const uint8_t zero = 0;
            // Growing writes a single zero byte at the new end: from 10 to 100 bytes it goes to
            // offset 99. The new size exceeds the current one here, so it is at least 1 and the
            // subtraction cannot wrap.
            file->lseek(set.size - 1, SEEK_SET);
            ok = file->write(&zero, 1) == 1;
        } else {
            ok = file->truncate(set.size);
        }
        {
            // The file is closed and deleted whether or not the resize worked, and errno must
            // still tell the cause of the resize failure.
            KeepErrno keep;
            file->close();
            delete file;
        }
        // The resize may have made room in the handle cache: look again.
        if (!ok || !resolve(path, &handle, &entry))
            return false;
    }
    entry->markDirty();
    if (set.mode != NFSSetAttrib::kUnset32)
        entry->attr.mode = uint16_t(set.mode & 0xEFFF);
    // Times given with the size win over the moment of the resize.
    if (set.atime.seconds != NFSSetAttrib::kUnset32 && set.mtime.seconds != NFSSetAttrib::kUnset32) {
        auto nanos = [](uint32_t n) { return n <= 999999999u ? n : 0u; };
        entry->attr.atime = {set.atime.seconds, nanos(set.atime.nseconds)};
        entry->attr.mtime = {set.mtime.seconds, nanos(set.mtime.nseconds)};
    }
    return true;
}

// Follows nothing: the stored text is returned as it is, whether or not it leads anywhere. On
// failure the string is empty and errno says why.
std::string SyncFS::readLink(const char *pathIn)
{
    Lock lock(this);
    if (!validOrEIO())
        return std::string();
    const std::string path = PathHelper::normalisePath(pathIn);
    uint64_t handle = 0;
    if (!path2handle(path, &handle)) {
        errno = ENOENT;
        return std::string();
    }
    HandleEntry *entry = nullptr;
    if (!fetchHandleInfo(handle, &entry, kCurrentRev, 0)) {
        errno = EIO;
        return std::string();
    }
    if (!entry->isSymlink()) {
        errno = EINVAL;
        return std::string();
    }
    return static_cast<SymlinkEntry *>(entry)->getTarget();
}

// Gives a file or symbolic link a second name in the same or another directory. Directories are
// refused, because releaseName frees them whatever their link count says.
bool SyncFS::link(const char *existingIn, const char *newIn)
{
    Lock lock(this);
    if (!headOnly())
        return false;
    const std::string existing = PathHelper::normalisePath(existingIn);
    const std::string newPath = PathHelper::normalisePath(newIn);
    uint64_t handle = 0;
    HandleEntry *entry = nullptr;
    if (!resolve(existing, &handle, &entry))
        return false;
    if (entry->isDirectory()) {
        errno = EISDIR;
        return false;
    }
    std::string child;
    HandleEntry *parent = nullptr;
    if (!parentDirOf(newPath, &parent, &child))
        return false;
    if (!checkNewName(parent, child))
        return false;
    // The count has 16 bits; one more than 65535 would wrap to 0, and removing any single name
    // would then free the file.
    if (entry->attr.nlink == UINT16_MAX) {
        errno = EMLINK;
        return false;
    }
    // The link count goes up before the name is written: a process killed in
    // between leaves one link too many (the file is kept), never a name the
    // links do not count (removing the other name would free the file).
    entry->attr.nlink = uint16_t(entry->attr.nlink + 1);
    if (!writeEntry(entry)) {
        KeepErrno keep;
        entry->attr.nlink = uint16_t(entry->attr.nlink - 1);
        writeEntry(entry);
        return false;
    }
    if (!static_cast<DirEntry *>(parent)->add(child, handle)) {
        KeepErrno keep;
        entry->attr.nlink = uint16_t(entry->attr.nlink - 1);
        writeEntry(entry);
        return false;
    }
    if (!writeEntry(parent)) {
        KeepErrno keep;
        // Undo runs in the reverse order: the name leaves the listing first, then the count goes
        // down. The other way round, an interruption could leave a name the count does not cover.
        uint64_t removed = 0;
        static_cast<DirEntry *>(parent)->remove(child, &removed);
        writeEntry(parent);
        entry->attr.nlink = uint16_t(entry->attr.nlink - 1);
        writeEntry(entry);
        return false;
    }
    return true;
}

// The target is stored as plain text and is neither normalised nor looked up, so a link may point
// to something that does not exist.
bool SyncFS::symlink(const char *target, const char *linkIn)
{
    Lock lock(this);
    if (!headOnly())
        return false;
    const std::string path = PathHelper::normalisePath(linkIn);
    uint64_t existing = 0;
    if (path2handle(path, &existing)) {
        errno = EEXIST;
        return false;
    }
    std::string child;
    HandleEntry *parent = nullptr;
    if (!parentDirOf(path, &parent, &child))
        return false;
    if (!checkNewName(parent, child))
        return false;
    const std::string text = target != nullptr ? target : "";
    if (text.empty()) {
        errno = ENOENT;
        return false;
    }
    if (text.size() > SymlinkEntry::kMaxTargetLength) {
        errno = ENAMETOOLONG;
        return false;
    }
    uint64_t handle = 0;
    if (!allocHandle(&handle))
        return false;
    // A local object, as in mkdir. Its record, with the target, is written before the listing
    // names the handle; until then discardNewHandle can undo everything.
    SymlinkEntry entry(store_, handle, dataDomain_, metaDomain_, nodeCache_);
    entry.takeParentSettings(*parent);
    entry.path = path;
    entry.attr.init(HandleAttrib::kSymlink, 0777);
    if (!entry.setTarget(text) || !writeEntry(&entry)) {
        discardNewHandle(&entry);
        return false;
    }
    if (!static_cast<DirEntry *>(parent)->add(child, handle)) {
        discardNewHandle(&entry);
        errno = EEXIST;
        return false;
    }
    writeEntry(parent);
    return true;
}

int SyncFS::statFS(struct statfs *out)
{
    Lock lock(this);
    readFigures();
    // 128 bits are needed because a signed delta meets unsigned 64-bit sizes. With a limit of 100,
    // a delta of -10 and a size of 80 the result is 30; a negative result is reported as 0 instead
    // of wrapping to a huge number.
    __int128 free = __int128(logicalLimit_) - __int128(logicalDelta_) - __int128(logicalSize_);
    if (free < 0) {
        VLOG("ERROR: SyncFS::statFS - got logicalFree of less than zero: %lld", (long long)free);
        free = 0;
    }
    memset(out, 0, sizeof(*out));
    out->f_type = 0x6969;
    out->f_bsize = 512;
    out->f_frsize = 512;
    // Sizes are given in blocks of 512 bytes and rounded down: 1000 free bytes show as 1 block.
    out->f_blocks = logicalLimit_ / 512;
    out->f_bfree = uint64_t(free) / 512;
    out->f_bavail = uint64_t(free) / 512;
    out->f_files = 65536;
    out->f_ffree = 65536;
    int fsid[2] = {int(0xF0171EADu), int(0xF0171EADu)};
    memcpy(&out->f_fsid, fsid, sizeof(fsid));
    // The longest name a folder's listing stores.
    out->f_namelen = long(DirEntry::kMaxNameLength);
    out->f_flags = 16;
    return 0;
}

// ---------------------------------------------------------------------------
// Checkpoints and logical space

int SyncFS::openNewCheckpoint()
{
    Lock lock(this);
    if (!validOrEIO())
        return -1;
    // A revision still open through this object is closed first, so its changes are written before
    // the next one starts.
    closeCheckpoint();
    if (!store_->openNewDBCheckpoint())
        VLOG("ERROR: SyncFS::openNewCheckpoint - the store did not open a new revision\n");
    checkpointRevID_ = store_->getCurRevID();
    checkpointOpen_ = true;
    return 0;
}

// Does nothing and succeeds when no checkpoint is open, which lets the destructor and
// openNewCheckpoint call it freely. The handles are flushed before the store closes the revision,
// since their changes belong to it; the close is attempted even when that flush fails.
int SyncFS::closeCheckpoint()
{
    Lock lock(this);
    if (!checkpointOpen_)
        return 0;
    bool ok = flushAllTlbHandles();
    if (!ok)
        VLOG("ERROR: flushAll failed: %s\n", strerror(errno));
    if (!store_->closeDBCheckpoint()) {
        VLOG("ERROR: SyncFS::closeCheckpoint - the store could not close revision %u\n", checkpointRevID_);
        ok = false;
    }
    checkpointOpen_ = false;
    if (!ok && errno == 0)
        errno = EIO;
    return ok ? 0 : -1;
}

bool SyncFS::isCheckpointOpen()
{
    Lock lock(this);
    return checkpointOpen_;
}

bool SyncFS::flush()
{
    Lock lock(this);
    return flushAllTlbHandles();
}

// Counts changes not yet handed to the store: the delta grows as files grow and falls as they are
// freed, so the result moves between flushes too.
uint64_t SyncFS::getLogicalFreeSpace()
{
    Lock lock(this);
    __int128 free = __int128(logicalLimit_) - __int128(logicalSize_) - __int128(logicalDelta_);
    if (free < 0) {
        VLOG("ERROR: SyncFS::getLogicalFreeSpace - got logicalFree of less than zero: %lld\n", (long long)free);
        return 0;
    }
    return uint64_t(free);
}

void SyncFS::addLogicalDelta(int64_t delta)
{
    Lock lock(this);
    logicalDelta_ += delta;
}

// Chooses the revision that paths are read from. Besides the current one it accepts closed
// revisions still kept, both ends included: with oldest 5 and closed 9, 5 to 9 pass and 4 or 10
// leave the setting unchanged.
bool SyncFS::setActiveRevID(uint32_t revID)
{
    Lock lock(this);
    if (revID == kCurrentRev) {
        activeRevID_ = kCurrentRev;
        return true;
    }
    if (store_->getOldestRevID() <= revID && revID <= store_->getClosedRevID()) {
        activeRevID_ = revID;
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// SyncIF: the store behind the mutex

#define SYNCFS_FORWARD(call)                                                                                        \
    Lock lock(this);                                                                                                \
    return store_->call

// In these forwards the Lock lives until the store's call has returned. They go straight to the
// store and do not look at the handle objects cached here; readHandle is the exception.
uint32_t SyncFS::getCurRevID() { SYNCFS_FORWARD(getCurRevID()); }
uint32_t SyncFS::getClosedRevID() { SYNCFS_FORWARD(getClosedRevID()); }
uint32_t SyncFS::getOldestRevID() { SYNCFS_FORWARD(getOldestRevID()); }
bool SyncFS::isDBCheckpointOpen() { SYNCFS_FORWARD(isDBCheckpointOpen()); }
bool SyncFS::openNewDBCheckpoint() { SYNCFS_FORWARD(openNewDBCheckpoint()); }
bool SyncFS::closeDBCheckpoint() { SYNCFS_FORWARD(closeDBCheckpoint()); }
bool SyncFS::getSalt(uint8_t *salt16) { SYNCFS_FORWARD(getSalt(salt16)); }
void SyncFS::setLogicalDelta(int64_t delta) { SYNCFS_FORWARD(setLogicalDelta(delta)); }
void SyncFS::getRepositoryProperties(RepositoryStruct *out) { SYNCFS_FORWARD(getRepositoryProperties(out)); }
bool SyncFS::openSyncInterval(uint32_t startRevID, uint32_t endRevID)
{
    SYNCFS_FORWARD(openSyncInterval(startRevID, endRevID));
}
bool SyncFS::closeSyncInterval(bool commit) { SYNCFS_FORWARD(closeSyncInterval(commit)); }
bool SyncFS::getSyncInterval(uint32_t *startRevID, uint32_t *endRevID)
{
    SYNCFS_FORWARD(getSyncInterval(startRevID, endRevID));
}
bool SyncFS::getRevChecksum(uint32_t revID, uint32_t *marker, uint32_t *timestamp, uint32_t *checksum)
{
    SYNCFS_FORWARD(getRevChecksum(revID, marker, timestamp, checksum));
}
bool SyncFS::setRevChecksum(uint32_t revID, uint32_t marker, uint32_t timestamp, uint32_t checksum)
{
    SYNCFS_FORWARD(setRevChecksum(revID, marker, timestamp, checksum));
}
bool SyncFS::isChunkPresent(const StoreDescID &id) { SYNCFS_FORWARD(isChunkPresent(id)); }
bool SyncFS::awriteChunkReq(const StoreDescID &id, const uint8_t *data, uint32_t size, uint32_t revID)
{
    SYNCFS_FORWARD(awriteChunkReq(id, data, size, revID));
}
bool SyncFS::awriteChunkRsp(const StoreDescID &id, uint32_t revID) { SYNCFS_FORWARD(awriteChunkRsp(id, revID)); }
bool SyncFS::awriteHashedChunkReq(const StoreDescID &id, const uint8_t *data, uint32_t size, uint32_t revID)
{
    SYNCFS_FORWARD(awriteHashedChunkReq(id, data, size, revID));
}
bool SyncFS::areadChunkReq(const StoreDescID &id) { SYNCFS_FORWARD(areadChunkReq(id)); }
bool SyncFS::readChunk(const StoreDescID &id, uint8_t *buf, uint32_t bufLen, uint32_t *len, bool)
{
    SYNCFS_FORWARD(readChunk(id, buf, bufLen, len, true));
}
bool SyncFS::incChunkRef(const StoreDescID &id, uint32_t revID) { SYNCFS_FORWARD(incChunkRef(id, revID)); }
bool SyncFS::decChunkRef(const StoreDescID &id, uint32_t revID) { SYNCFS_FORWARD(decChunkRef(id, revID)); }
bool SyncFS::getChunkInfo(uint32_t revID, std::list<ExtStoreDescID> *list)
{
    SYNCFS_FORWARD(getChunkInfo(revID, list));
}
bool SyncFS::setChunkRefCount(const StoreDescID &id, uint32_t count, uint32_t revID)
{
    SYNCFS_FORWARD(setChunkRefCount(id, count, revID));
}
bool SyncFS::getChunkRefCount(const StoreDescID &id, uint32_t *count, uint32_t revID)
{
    SYNCFS_FORWARD(getChunkRefCount(id, count, revID));
}
bool SyncFS::allocNewHandle(uint64_t *handleID) { SYNCFS_FORWARD(allocNewHandle(handleID)); }
bool SyncFS::awriteHandleReq(uint64_t handleID, const uint8_t *data, uint32_t size, uint32_t revID,
                             uint64_t timestamp)
{
    SYNCFS_FORWARD(awriteHandleReq(handleID, data, size, revID, timestamp));
}
bool SyncFS::awriteHandleRsp(uint64_t handleID, uint32_t revID) { SYNCFS_FORWARD(awriteHandleRsp(handleID, revID)); }
bool SyncFS::areadHandleReq(uint64_t handleID, uint32_t revID, uint64_t timestamp)
{
    SYNCFS_FORWARD(areadHandleReq(handleID, revID, timestamp));
}
bool SyncFS::readHandle(uint64_t handleID, uint8_t *buf, uint32_t bufLen, uint32_t *len, uint32_t revID,
                        uint64_t *timestamp, uint64_t wantedTimestamp)
{
    // A cached object may hold changes the store has not seen, so the head object is flushed
    // before the read, wherever it is held: single entry, cache or retired. If that flush fails,
    // the read still goes ahead and returns what the store has.
    Lock lock(this);
    const HandleRev head(handleID, kCurrentRev);
    HandleEntry *cached = nullptr;
    if (singleEntry_ != nullptr && singleKey_ == head)
        cached = singleEntry_;
    else if (!handleCache_.find(head, cached)) {
        auto it = retired_.find(head);
        cached = it != retired_.end() ? it->second : nullptr;
    }
    if (cached != nullptr && !cached->flush())
        VLOG("ERROR: SyncFS::readHandle - could not write the cached handle %llx first\n",
             (unsigned long long)handleID);
    return store_->readHandle(handleID, buf, bufLen, len, revID, timestamp, wantedTimestamp);
}
bool SyncFS::deleteHandle(uint64_t handleID, uint32_t revID) { SYNCFS_FORWARD(deleteHandle(handleID, revID)); }
bool SyncFS::getHandleInfo(uint32_t revID, std::list<ExtHandleDesc> *list)
{
    SYNCFS_FORWARD(getHandleInfo(revID, list));
}
bool SyncFS::reconstruct(int level) { SYNCFS_FORWARD(reconstruct(level)); }
void SyncFS::getHandleRevs(std::map<HandleRev, std::set<uint64_t>> *out) { SYNCFS_FORWARD(getHandleRevs(out)); }
void SyncFS::resolveHandle(uint64_t handleID, uint32_t revID, uint64_t timestamp)
{
    SYNCFS_FORWARD(resolveHandle(handleID, revID, timestamp));
}
bool SyncFS::clearMarks(uint32_t revID) { SYNCFS_FORWARD(clearMarks(revID)); }
void SyncFS::markHandle(uint64_t handleID, uint32_t revID) { SYNCFS_FORWARD(markHandle(handleID, revID)); }
void SyncFS::markChunk(const StoreDescID &id, uint32_t revID) { SYNCFS_FORWARD(markChunk(id, revID)); }
bool SyncFS::sweepUnmarked(bool handles, bool chunks) { SYNCFS_FORWARD(sweepUnmarked(handles, chunks)); }
void SyncFS::getChunkDBrep(std::map<StoreDescID, uint32_t> *out) { SYNCFS_FORWARD(getChunkDBrep(out)); }

#undef SYNCFS_FORWARD
