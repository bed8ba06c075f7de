// The one interface through which everything above the store reaches a
// repository, wherever it lives. Results are bool unless said; buffers belong
// to the caller; lists and maps passed in are appended to.
//
// Revision -1 (0xFFFFFFFF) stands for the current revision in chunk and handle
// writes and reference changes, and for the closed revision in getHandleInfo.
#pragma once

#include "ExtHandleDesc.h"
#include "ExtStoreDescID.h"
#include "HandleRev.h"
#include "RepositoryStruct.h"
#include "StoreDescID.h"

#include <cstdint>
#include <list>
#include <map>
#include <set>

class SyncIF {
public:
    static constexpr uint32_t kCurrentRev = 0xFFFFFFFFu;

    virtual ~SyncIF() = default;

    // Revisions and checkpoints.
    virtual uint32_t getCurRevID() = 0;
    virtual uint32_t getClosedRevID() = 0;
    virtual uint32_t getOldestRevID() = 0;
    virtual bool isDBCheckpointOpen() = 0;
    virtual bool openNewDBCheckpoint() = 0;
    virtual bool closeDBCheckpoint() = 0;

    // Salt and repository figures.
    virtual bool getSalt(uint8_t *salt16) = 0;
    virtual void setLogicalDelta(int64_t delta) = 0;
    virtual void getRepositoryProperties(RepositoryStruct *out) = 0;

    // Sync intervals and revision checksums.
    virtual bool openSyncInterval(uint32_t startRevID, uint32_t endRevID) = 0;
    virtual bool closeSyncInterval(bool commit) = 0;
    virtual bool getSyncInterval(uint32_t *startRevID, uint32_t *endRevID) = 0;
    virtual bool flush() = 0;
    virtual bool getRevChecksum(uint32_t revID, uint32_t *marker, uint32_t *timestamp, uint32_t *checksum) = 0;
    virtual bool setRevChecksum(uint32_t revID, uint32_t marker, uint32_t timestamp, uint32_t checksum) = 0;

    // Chunks.
    virtual bool isChunkPresent(const StoreDescID &id) = 0;
    virtual bool awriteChunkReq(const StoreDescID &id, const uint8_t *data, uint32_t size, uint32_t revID) = 0;
    virtual bool awriteChunkRsp(const StoreDescID &id, uint32_t revID) = 0;
    // As awriteChunkReq, for a block whose id the caller has just computed
    // from these very bytes (a block it packed itself, or one it checked): a
    // store that would hash it again before storing it may skip that. By
    // default the same as awriteChunkReq.
    virtual bool awriteHashedChunkReq(const StoreDescID &id, const uint8_t *data, uint32_t size, uint32_t revID)
    {
        return awriteChunkReq(id, data, size, revID);
    }
    virtual bool areadChunkReq(const StoreDescID &id) = 0;
    virtual bool readChunk(const StoreDescID &id, uint8_t *buf, uint32_t bufLen, uint32_t *len, bool touch) = 0;
    // readChunk for a caller that can check the bytes against the id itself
    // (it hashes them while it unpacks them). A store whose readChunk would
    // hash them first may hand them over unchecked and sets *callerChecks;
    // the caller then must not use anything made of them before its check
    // passed. By default the bytes come checked from readChunk.
    virtual bool readChunkForCheck(const StoreDescID &id, uint8_t *buf, uint32_t bufLen, uint32_t *len, bool touch,
                                   bool *callerChecks)
    {
        *callerChecks = false;
        return readChunk(id, buf, bufLen, len, touch);
    }
    virtual bool incChunkRef(const StoreDescID &id, uint32_t revID) = 0;
    virtual bool decChunkRef(const StoreDescID &id, uint32_t revID) = 0;
    virtual bool getChunkInfo(uint32_t revID, std::list<ExtStoreDescID> *list) = 0;
    virtual bool setChunkRefCount(const StoreDescID &id, uint32_t count, uint32_t revID) = 0;
    virtual bool getChunkRefCount(const StoreDescID &id, uint32_t *count, uint32_t revID) = 0;

    // Handles.
    virtual bool allocNewHandle(uint64_t *handleID) = 0;
    virtual bool awriteHandleReq(uint64_t handleID, const uint8_t *data, uint32_t size, uint32_t revID,
                                 uint64_t timestamp) = 0;
    virtual bool awriteHandleRsp(uint64_t handleID, uint32_t revID) = 0;
    virtual bool areadHandleReq(uint64_t handleID, uint32_t revID, uint64_t timestamp) = 0;
    virtual bool readHandle(uint64_t handleID, uint8_t *buf, uint32_t bufLen, uint32_t *len, uint32_t revID,
                            uint64_t *timestamp, uint64_t wantedTimestamp) = 0;
    virtual bool deleteHandle(uint64_t handleID, uint32_t revID) = 0;
    virtual bool getHandleInfo(uint32_t revID, std::list<ExtHandleDesc> *list) = 0;

    // Repair support.
    virtual bool reconstruct(int level) = 0;
    virtual void getHandleRevs(std::map<HandleRev, std::set<uint64_t>> *out) = 0;
    virtual void resolveHandle(uint64_t handleID, uint32_t revID, uint64_t timestamp) = 0;
    virtual bool clearMarks(uint32_t revID) = 0;
    virtual void markHandle(uint64_t handleID, uint32_t revID) = 0;
    virtual void markChunk(const StoreDescID &id, uint32_t revID) = 0;
    virtual bool sweepUnmarked(bool handles, bool chunks) = 0;
    // A repair runs: damage found while reading may be mended (a local store
    // unlinks a handle record failing its CRC). Off by default: reads change nothing.
    virtual void setMending(bool) {}
    virtual void getChunkDBrep(std::map<StoreDescID, uint32_t> *out) = 0;
};
