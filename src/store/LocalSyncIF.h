// The repository store of a folder on this computer: the account's local
// mirror. It owns the folder's properties, the cluster manager with the chunk
// index and the handle manager, and implements every SyncIF operation by
// combining them. It takes no lock: every caller serialises its use.
//
// A read-write store holds the repository's lock (see RepositoryProperties)
// until it is destroyed; one opened while another holds it is not usable,
// has changed nothing, and inUseBy() names the holder.
//
// A store opened read-only (to read an account's properties, salt, root
// record or files beside a live writer) takes no lock, copies the files it
// maps, never creates, writes, syncs or removes anything, leaves an open
// checkpoint alone and answers false to every operation that would change the
// repository. It reads chunks, handles and both change lists (a device
// serving its repository to a computer reads nothing else).
#pragma once

#include "SyncIF.h"

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class ClusterManager;
class HandleManager;
class LocalClientFS;
class RepositoryProperties;

class LocalSyncIF : public SyncIF {
public:
    // ReadWrite: the store of a session. ReadOnly: see above. Maintenance:
    // every store opened read-write for checks and repairs, but an open
    // checkpoint is left as found (it marks a run that did not end cleanly).
    enum class Mode { ReadWrite, ReadOnly, Maintenance };

    explicit LocalSyncIF(LocalClientFS *clientFS, Mode mode = Mode::ReadWrite);
    // Closes an open checkpoint (read-write stores only), else saves the header.
    ~LocalSyncIF() override;
    LocalSyncIF(const LocalSyncIF &) = delete;
    LocalSyncIF &operator=(const LocalSyncIF &) = delete;

    // The header was mapped and both managers opened.
    bool isUsable() const;
    bool isReadOnly() const { return readOnly_; }
    // The header file (".salt", ".marker") found as something other than a
    // regular file, which made the store unusable; "" when none.
    const std::string &notRegularFile() const { return notRegular_; }
    // The process holding the repository when a read-write open was refused
    // (0: unknown); -1 otherwise.
    int inUseBy() const;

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
    bool flush() override;
    bool getRevChecksum(uint32_t revID, uint32_t *marker, uint32_t *timestamp, uint32_t *checksum) override;
    bool setRevChecksum(uint32_t revID, uint32_t marker, uint32_t timestamp, uint32_t checksum) override;

    bool isChunkPresent(const StoreDescID &id) override;
    bool awriteChunkReq(const StoreDescID &id, const uint8_t *data, uint32_t size, uint32_t revID) override;
    bool awriteChunkRsp(const StoreDescID &id, uint32_t revID) override;
    // The bytes are not hashed again (see SyncIF).
    bool awriteHashedChunkReq(const StoreDescID &id, const uint8_t *data, uint32_t size, uint32_t revID) override;
    bool areadChunkReq(const StoreDescID &id) override;
    bool readChunk(const StoreDescID &id, uint8_t *buf, uint32_t bufLen, uint32_t *len, bool touch) override;
    // The stored bytes as they are, for the caller to hash.
    bool readChunkForCheck(const StoreDescID &id, uint8_t *buf, uint32_t bufLen, uint32_t *len, bool touch,
                           bool *callerChecks) override;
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
    void setMending(bool on) override;
    void getChunkDBrep(std::map<StoreDescID, uint32_t> *out) override;

    // ---- Outside SyncIF: controller, sync engine, re-encryption ----
    bool setSalt(const uint8_t *salt16);
    bool setRepositoryProperties(const RepositoryStruct &properties);
    // Return to the last closed state after an interrupted sync; the count of
    // chunk entries changed.
    uint32_t resetIndex(bool syncOps, bool pending);
    bool applyChunkInfo(std::list<ExtStoreDescID> *list);
    bool applyHandleInfo(std::list<ExtHandleDesc> *list);
    bool getHandleEntryIndices(std::set<uint32_t> *out);
    bool readHandleEntryData(uint32_t index, uint8_t *data, uint32_t len, uint64_t *handleID);
    bool writeHandleEntryData(uint32_t index, const uint8_t *data, uint32_t len);
    bool overwriteChunk(const StoreDescID &id, const StoreDescID &newId, const uint8_t *data, uint32_t newSize);
    bool listRevisions(uint64_t handleID, std::list<uint32_t> *list);
    bool checkChunks();

    // Verifies the stores without changing them: every handle record against
    // its CRC and the handle index, every chunk entry against the chunk index,
    // and at level 1 and above every chunk's bytes against its id. Each
    // problem found is appended as one line of text. True when none was found.
    bool check(int level, std::vector<std::string> *problems);

    RepositoryProperties *properties() { return props_.get(); }
    ClusterManager *clusterManager() { return clusters_.get(); }
    HandleManager *handleManager() { return handles_.get(); }

private:
    // fsync of the repository's own header and of its folders' entries.
    bool syncOwnFiles();

    LocalClientFS *clientFS_;
    bool readOnly_;
    bool keepCheckpoint_;
    std::string notRegular_;
    std::unique_ptr<RepositoryProperties> props_;
    std::map<StoreDescID, bool> chunkWriteResults_;
    std::map<uint64_t, bool> handleWriteResults_;
    std::unique_ptr<ClusterManager> clusters_;
    std::unique_ptr<HandleManager> handles_;
};
