// The repository as a file system. Every file, directory and symbolic link is
// a numbered handle (the root directory is handle 0) with an encrypted
// 128-byte record and, for its content, a chunk tree. Paths are resolved
// through a path cache, handle objects are kept in a handle cache, and every
// path operation works on those objects.
//
// The same object is also a SyncIF over its store: one recursive mutex
// serialises the file-system side, the store side and the open files, so a
// reader of handles and chunks always sees the file system's latest state and
// never a half-done operation.
//
// Opening never replaces a repository's root: a fresh root directory is made
// only in a store that holds no handle at all. When the root cannot be read
// (or does not decrypt with the key) the file system is not valid: isValid()
// is false, openState() says why, and every file-system operation fails with
// EIO without writing anything.
#pragma once

#include "ClientFS.h"
#include "EncryptionDomain.h"
#include "HandleRev.h"
#include "SyncFileHost.h"
#include "SyncIF.h"
#include "TLBMap.h"

#include <cstdint>
#include <map>
#include <pthread.h>
#include <set>
#include <string>
#include <vector>

class HandleEntry;
class NodeCache;
class SyncFile;

class SyncFS : public ClientFS, public SyncIF, public SyncFileHost {
public:
    static constexpr size_t kPathCacheSize = 1024;
    static constexpr size_t kHandleCacheSize = 1024;
    static constexpr uint32_t kRootBufferSize = 262071;
    static constexpr uint64_t kRootHandle = 0;

    enum class OpenState {
        Opened,         // the root record was read and decrypts with the key
        CreatedRoot,    // the store was empty: a fresh root directory was written
        RootUnreadable, // the store holds handles but the root could not be read
        WrongKey,       // the root record does not decrypt with the key
        RootNotWritten, // the store was empty and writing the new root failed
    };

    // The store and the domain are not owned. The data domain's flags byte is
    // set to the repository's current data-block flags.
    SyncFS(SyncIF *store, EncryptionDomain *domain, bool singleEntryCache = false, int activeRevID = -1);
    // Writes every cached handle object and loaded node, closes a checkpoint
    // opened here; the store and the data domain stay.
    ~SyncFS() override;
    SyncFS(const SyncFS &) = delete;
    SyncFS &operator=(const SyncFS &) = delete;

    bool isValid() const { return openState_ == OpenState::Opened || openState_ == OpenState::CreatedRoot; }
    OpenState openState() const { return openState_; }
    static const char *describe(OpenState state);

    // ---- ClientFS ----
    int rm(const char *path) override;
    int mkdir(const char *path, mode_t mode) override;
    int rmdir(const char *path) override;
    int rename(const char *oldPath, const char *newPath) override;
    ClientFile *open(const char *path, int flags, mode_t mode) override;
    int readDir(const char *path, std::list<NFSEntry *> *entries) override;
    ClientFile *create(const char *path, int flags, mode_t mode) override;
    NFSFileAttrib *getAttr(const char *path) override;
    bool setAttr(const char *path, const NFSSetAttrib &attributes) override;
    std::string readLink(const char *path) override;
    bool link(const char *existingPath, const char *newPath) override;
    bool symlink(const char *target, const char *path) override;
    int statFS(struct statfs *out) override;
    int openNewCheckpoint() override;
    // Writes everything and closes the store's revision: 0, or -1 (errno set)
    // when a handle could not be written or the store could not close it.
    int closeCheckpoint() override;
    bool isCheckpointOpen() override;
    // ClientFS and SyncIF: writes every cached handle object and flushes the
    // store; false when any of it failed.
    bool flush() override;

    // ---- SyncIF: each call takes the mutex and goes to the store ----
    uint32_t getCurRevID() override;
    uint32_t getClosedRevID() override;
    uint32_t getOldestRevID() override;
    bool isDBCheckpointOpen() override;
    bool openNewDBCheckpoint() override;
    bool closeDBCheckpoint() override;
    bool getSalt(uint8_t *salt16) override;
    void setLogicalDelta(int64_t delta) override;
    void getRepositoryProperties(RepositoryStruct *out) override;
    bool openSyncInterval(uint32_t startRevID, uint32_t endRevID) override;
    bool closeSyncInterval(bool commit) override;
    bool getSyncInterval(uint32_t *startRevID, uint32_t *endRevID) override;
    bool getRevChecksum(uint32_t revID, uint32_t *marker, uint32_t *timestamp, uint32_t *checksum) override;
    bool setRevChecksum(uint32_t revID, uint32_t marker, uint32_t timestamp, uint32_t checksum) override;
    bool isChunkPresent(const StoreDescID &id) override;
    bool awriteChunkReq(const StoreDescID &id, const uint8_t *data, uint32_t size, uint32_t revID) override;
    bool awriteChunkRsp(const StoreDescID &id, uint32_t revID) override;
    bool awriteHashedChunkReq(const StoreDescID &id, const uint8_t *data, uint32_t size, uint32_t revID) override;
    bool areadChunkReq(const StoreDescID &id) override;
    // Always reads with touch = true.
    bool readChunk(const StoreDescID &id, uint8_t *buf, uint32_t bufLen, uint32_t *len, bool touch) override;
    bool incChunkRef(const StoreDescID &id, uint32_t revID) override;
    bool decChunkRef(const StoreDescID &id, uint32_t revID) override;
    bool getChunkInfo(uint32_t revID, std::list<ExtStoreDescID> *list) override;
    bool setChunkRefCount(const StoreDescID &id, uint32_t count, uint32_t revID) override;
    bool getChunkRefCount(const StoreDescID &id, uint32_t *count, uint32_t revID) override;
    bool allocNewHandle(uint64_t *handleID) override;
    bool awriteHandleReq(uint64_t handleID, const uint8_t *data, uint32_t size, uint32_t revID,
                         uint64_t timestamp) override;
    bool awriteHandleRsp(uint64_t handleID, uint32_t revID) override;
    bool areadHandleReq(uint64_t handleID, uint32_t revID, uint64_t timestamp) override;
    // First writes the cached object of (handle, -1) so the record read carries
    // every change made through the file system.
    bool readHandle(uint64_t handleID, uint8_t *buf, uint32_t bufLen, uint32_t *len, uint32_t revID,
                    uint64_t *timestamp, uint64_t wantedTimestamp) override;
    bool deleteHandle(uint64_t handleID, uint32_t revID) override;
    bool getHandleInfo(uint32_t revID, std::list<ExtHandleDesc> *list) override;
    bool reconstruct(int level) override;
    void getHandleRevs(std::map<HandleRev, std::set<uint64_t>> *out) override;
    void resolveHandle(uint64_t handleID, uint32_t revID, uint64_t timestamp) override;
    bool clearMarks(uint32_t revID) override;
    void markHandle(uint64_t handleID, uint32_t revID) override;
    void markChunk(const StoreDescID &id, uint32_t revID) override;
    bool sweepUnmarked(bool handles, bool chunks) override;
    void getChunkDBrep(std::map<StoreDescID, uint32_t> *out) override;

    // ---- SyncFileHost (the open files) ----
    void lockFS() override;
    void unlockFS() override;
    // revID -1 stands for the active revision. The cache keeps ownership; the
    // object stays valid at least until the outermost locked call ends.
    bool fetchHandleInfo(uint64_t handle, HandleEntry **entry, uint32_t revID, uint64_t timestamp) override;
    uint64_t getLogicalFreeSpace() override;
    void addLogicalDelta(int64_t delta) override;

    // ---- Paths and caches ----
    bool path2handle(const std::string &path, uint64_t *handle);
    bool lookupSubdir(uint64_t dir, const std::string &name, uint64_t *handle);
    void invalidateTLB(const std::string &path);
    void deregisterHandle(uint64_t handle, uint32_t revID);

    // Writes every cached handle object (also those kept after a failed
    // eviction), flushes the store, passes the logical delta on and rereads
    // the figures. False when any object could not be written; those stay
    // cached and dirty.
    bool flushAllTlbHandles();
    // -1 makes the head active; an older revision is accepted only when the
    // store still keeps it (oldest <= revID <= closed).
    bool setActiveRevID(uint32_t revID);
    uint32_t activeRevID() const { return activeRevID_; }

    // ---- Repair and checks (SyncFSRepair.cpp) ----
    // Settles the handle records that a rebuild of the store found twice for
    // one handle and revision (the newest complete copy stays); with level > 0
    // then walks every handle reachable from the root, recounts the logical
    // size and every chunk's references from what the handles hold, drops a
    // second name of a directory (a directory has one parent), and lets the
    // store delete every handle and chunk that nothing reaches. When a chunk
    // listing fails the chunk sweep is left out, so live chunks are never
    // dropped. -1 (nothing done) while the store has a sync interval open.
    // With clearKilledPuts (a repair of the revision a killed writer left
    // open), a put's temporary ".NAME.put-PID" that its directory did not hold
    // in the last closed revision is removed. A handle or listing that cannot
    // be read keeps its name and record and is counted (unreadableKept()); an
    // incomplete walk sweeps nothing and lowers no reference count.
    int repairFS(int level, bool clearKilledPuts = false);
    // Handles or listings the last repair could not read and kept.
    int unreadableKept() const { return unreadableKept_; }
    // ".NAME.put-PID", the name under which a put writes its file.
    static bool isPutTemporaryName(const std::string &name);
    // What repairFS would count: every reachable handle once, with the times
    // its content trees list each chunk; false when a handle could not be
    // fetched or a listing failed (each such path is logged).
    bool countReachable(std::set<uint64_t> *handles, std::map<StoreDescID, uint32_t> *chunkCounts,
                        uint64_t *fileBytes);
    // Walks the tree without changing it: every reachable handle must be
    // readable, every name must resolve, every chunk its tree lists must be
    // present and hash to its id. One line per damaged path; true when none.
    bool checkTree(std::vector<std::string> *problems);

    // Inspection (tests and tools).
    int64_t logicalDelta() const { return logicalDelta_; }
    size_t cachedPathCount() const { return pathCache_.size(); }
    bool isPathCached(const std::string &normalisedPath) const { return pathCache_.contains(normalisedPath); }
    size_t cachedHandleCount() const { return handleCache_.size(); }
    // Dirty objects that left the handle cache because their write failed.
    size_t unwrittenHandleCount() const;
    NodeCache *nodeCache() const { return nodeCache_; }
    SyncIF *store() const { return store_; }

private:
    // Holds the mutex for a scope; the outermost release settles the objects
    // that left the handle cache during the call.
    class Lock {
    public:
        explicit Lock(SyncFS *fs) : fs_(fs) { fs_->lockFS(); }
        ~Lock() { fs_->unlockFS(); }
        Lock(const Lock &) = delete;
        Lock &operator=(const Lock &) = delete;

    private:
        SyncFS *fs_;
    };

    void openRoot();
    void settleDuplicates();
    // The walk of repairFS and countReachable; `fix` drops second names of
    // directories.
    bool walkReachable(bool fix, std::set<uint64_t> *handles, std::map<StoreDescID, uint32_t> *chunkCounts,
                       uint64_t *fileBytes);
    void readFigures();
    // 1 with its handle when the directory's listing in the last closed
    // revision holds `name`, 0 when not (or the directory is newer), -1 when
    // that listing cannot be read.
    int nameInClosedRevision(uint64_t dir, const std::string &name, uint64_t *handle);
    uint32_t effectiveRev(uint32_t revID) const { return revID == kCurrentRev ? activeRevID_ : revID; }
    bool headOnly(); // false (errno EIO) while an older revision is active
    bool validOrEIO();

    // path2handle, then the entry: ENOENT when the path does not resolve, EIO
    // when the entry cannot be had.
    bool resolve(const std::string &path, uint64_t *handle, HandleEntry **entry);
    // splitParentChild of a normalised path; EACCES when there is no child.
    bool split(const std::string &path, std::string *parent, std::string *child);
    // The parent directory of a split path; ENOENT/EIO as resolve, then
    // `notDirErrno` when it is not a directory.
    bool resolveParentDir(const std::string &parent, HandleEntry **entry, int notDirErrno);
    // split, then resolveParentDir with ENOTDIR: the directory that is to
    // hold the last name of `path`, and that name.
    bool parentDirOf(const std::string &path, HandleEntry **parent, std::string *child);
    // A new handle from the store; EBADF when none can be had.
    bool allocHandle(uint64_t *handle);
    // Takes `name` out of `dir`; EACCES when it cannot.
    // Removes the name and writes the directory; when that write fails the name
    // is put back (the listing on disk still has it) and errno is the store's.
    bool removeNameDurably(HandleEntry *dir, const std::string &name, uint64_t handle);
    bool removeName(HandleEntry *dir, const std::string &name);
    // A name that may be added to `dir`: EEXIST when present, ENAMETOOLONG when too long.
    bool checkNewName(HandleEntry *dir, const std::string &name);
    // Marks dirty and writes; false when the write failed (the entry stays dirty).
    static bool writeEntry(HandleEntry *entry);
    // Removes a new handle whose record or name could not be completed.
    void discardNewHandle(HandleEntry *entry);
    // Puts an entry into the handle cache; an evicted one is written and kept
    // alive until the outermost call ends (dirty ones until written).
    void cacheEntry(const HandleRev &key, HandleEntry *entry);
    // cacheEntry, or in single-entry mode the one cached entry (the one it
    // replaces is written and kept alive like an evicted one).
    void adoptEntry(const HandleRev &key, HandleEntry *entry);
    void retire(const HandleRev &key, HandleEntry *entry);
    void settleRetired();
    void deleteAllEntries();
    ClientFile *openLocked(const std::string &path, int flags, mode_t mode);
    int rmLocked(const std::string &path);
    int rmdirLocked(const std::string &path);
    // After the last name of `handle` was written away: one link less, or
    // the handle and its content deleted.
    bool releaseName(uint64_t handle);

    // Fields in the order of the design.
    uint32_t checkpointRevID_ = 0;
    bool checkpointOpen_ = false;
    SyncIF *store_;
    EncryptionDomain *dataDomain_;
    EncryptionDomain *metaDomain_;
    NodeCache *nodeCache_;
    bool singleEntryMode_;
    HandleRev singleKey_;
    HandleEntry *singleEntry_ = nullptr;
    int64_t logicalDelta_ = 0;
    uint64_t logicalLimit_ = 0;
    uint64_t logicalSize_ = 0;
    uint64_t capacity_ = 0;
    uint64_t maxLogicalSize_ = 0;
    uint32_t activeRevID_;
    TLBMap<std::string, uint64_t, kPathCacheSize> pathCache_;
    TLBMap<HandleRev, HandleEntry *, kHandleCacheSize> handleCache_;
    pthread_mutex_t mutex_;

    // Objects out of the handle cache that are still alive: evicted during the
    // current call (callers may hold them) or dirty with a failed write.
    std::map<HandleRev, HandleEntry *> retired_;
    int lockDepth_ = 0;
    // Names the last repair walk took out of their directories.
    int namesDropped_ = 0;
    int unreadableKept_ = 0;
    bool clearKilledPuts_ = false;
    OpenState openState_ = OpenState::Opened;
};
