// The store the mounted file system and the device link see while an account
// is open: the local repository (the master, which receives every write and
// holds everything this computer has) joined, while a device is attached, to
// the device's repository (the slave, read through the blocking client).
// Reads of chunks and handle revisions the master lacks are served from the
// device and, when they belong to the running sync, stored into the master on
// the way.
//
// Attaching a device (connectSlave) agrees the revisions of both sides, opens
// a sync interval on the master, reconciles the revision checksums, applies
// the device's change lists to the master and lists what the master still
// lacks in the work list. A transfer thread then fetches it all over a second,
// asynchronous connection, at most 64 reads in flight, while the client's
// receiver stores each answer into the master. When every item is stored the
// interval closes as good and the key token moves to this computer; on any
// failure it closes as failed (the next sync fetches it again), the device is
// told a non-zero outcome and the host hears the error once.
//
// Ownership: the master and the host table are not owned. The blocking client
// is owned from connectSlave until the device is detached; the asynchronous
// client belongs to the transfer thread.
//
// Locks, in this order: the caller's own (the file system's mutex), then the
// master mutex, then a work-list lock. The master mutex guards every use of
// the master, the receiver's writes included; the slave mutex lets one
// request and reply at a time use the blocking connection. The two are never
// held together: an on-demand read fetches under the slave mutex, releases
// it, then stores under the master mutex. An item leaves the work list only
// together with being stored, under the master mutex.
//
// Teardown: disconnectSlave() and the destructor first stop the transfer and
// join its thread (and with it the receiver), and only then delete a client.
// Neither may be called from a thread holding the master or slave mutex.
#pragma once

#include "HostAccessUtils.h"
#include "MasterMutex.h"
#include "SyncIF.h"
#include "SyncInfo.h"
#include "TransferHooks.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <string>

class LocalSyncIF;

namespace devlink {

class BRemoteSyncIF;
class LinkServer;
class RemoteSyncIF;

class DuoSyncIF : public SyncIF, public TransferHooks {
public:
    static constexpr int kMaxInFlight = 64;

    // How the last sync ended.
    enum class SyncState {
        Idle,       // none started
        Running,    // the transfer runs (or on-demand reads only, without mirror)
        Complete,   // both copies equal; the key token moved
        Failed,     // closed as failed; the next sync fetches again
        Unfinished, // the device stays attached with items pending (no second connection)
    };

    DuoSyncIF(LocalSyncIF *master, HostAccessUtils *host);
    // Stops a running transfer and joins it, detaches a device still
    // attached, then closes an open checkpoint of the master.
    ~DuoSyncIF() override;
    DuoSyncIF(const DuoSyncIF &) = delete;
    DuoSyncIF &operator=(const DuoSyncIF &) = delete;

    // Takes ownership of `slave` (connected, its password check done) and
    // syncs from it. False when the sync stopped on a failure; true when it
    // completed, has nothing to do, runs in the background, or the device is
    // older than this computer (it is detached, nothing changes).
    bool connectSlave(BRemoteSyncIF *slave, const std::string &guid, LinkServer *server, bool mirror = true);
    // Stops the transfer (joining it), tells the device the outcome (0 only
    // when the sync completed) and deletes both clients.
    void disconnectSlave();
    bool isSlaveConnected();

    // Blocks until the transfer thread (if any) has ended.
    void waitForTransfer();
    SyncState syncState() const { return state_.load(); }
    // The error the last failed sync reported (1 connection lost, 2 protocol).
    int lastError() const { return lastError_.load(); }

    MasterMutex &masterMutex() { return masterMutex_; }
    SyncInfo &syncInfo() { return syncInfo_; }
    int outstandingOps() const { return outstandingOps_.load(); }
    // The most reads the transfer ever had in flight at once.
    int maxOutstandingSeen() const { return maxOutstanding_.load(); }
    uint32_t syncFromRev() const { return syncFromRev_.load(); }

    // The stack of the transfer thread (8 MiB on a computer, 1 MiB on a
    // mobile host unless set); an impossible size makes the start fail.
    void setTransferStackSize(size_t bytes) { stackSize_ = bytes; }

    // ---- SyncIF ----
    uint32_t getCurRevID() override;
    uint32_t getClosedRevID() override;
    uint32_t getOldestRevID() override;
    bool isDBCheckpointOpen() override;
    bool openNewDBCheckpoint() override;
    bool closeDBCheckpoint() override;

    bool getSalt(uint8_t *salt16) override;
    void setLogicalDelta(int64_t delta) override;
    void getRepositoryProperties(RepositoryStruct *out) override;

    // The engine opens and closes the master's interval itself.
    bool openSyncInterval(uint32_t, uint32_t) override { return false; }
    bool closeSyncInterval(bool) override { return false; }
    bool getSyncInterval(uint32_t *startRevID, uint32_t *endRevID) override;
    bool flush() override;
    bool getRevChecksum(uint32_t revID, uint32_t *marker, uint32_t *timestamp, uint32_t *checksum) override;
    bool setRevChecksum(uint32_t revID, uint32_t marker, uint32_t timestamp, uint32_t checksum) override;

    bool isChunkPresent(const StoreDescID &id) override;
    bool awriteChunkReq(const StoreDescID &id, const uint8_t *data, uint32_t size, uint32_t revID) override;
    bool awriteChunkRsp(const StoreDescID &id, uint32_t revID) override;
    bool areadChunkReq(const StoreDescID &id) override;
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

    // ---- TransferHooks (the clients' questions) ----
    bool isChunkPending(const StoreDescID &id) override;
    bool isHandlePending(uint64_t handleID, uint32_t revID) override;
    bool popChunk(const StoreDescID &id) override;
    bool popHandleRev(const ExtHandleDesc &rec) override;
    uint32_t syncToRev() override { return syncToRev_.load(); }
    void decOutstandingOps() override;

private:
    // Runs with the slave attached; false when it stopped on a failure.
    bool syncEssentials();
    static void *transferMain(void *self);
    void bkgSync();
    // Sends the reads of the copied lists; stops early on an error or a stop.
    void sendRequests(RemoteSyncIF *async, std::list<ExtHandleDesc> &handles, std::list<ExtStoreDescID> &chunks);
    // Waits for a free place among the reads in flight; false when the
    // transfer must stop.
    bool waitForRoom(RemoteSyncIF *async);
    // The error state seen by the transfer: the host's, set by the blocking
    // client, or the one of the second connection; 0 when none.
    int transferError();
    bool stopRequested() const { return stopRequested_.load(); }

    // After an interrupted sync: rewrites each listed chunk the master indexes
    // but cannot read back whole, with the device's bytes.
    void repairHeldChunks(BRemoteSyncIF *slave, const std::list<ExtStoreDescID> &chunks);
    // The one end of a failed sync: tells the device its outcome and detaches
    // it (the clients deleted; `async`, the transfer's own connection, too),
    // empties the work list and closes the interval as failed under one hold
    // of the master mutex (a read on demand still under way stores nothing
    // after the close), tells the host once (unless the stop was asked for)
    // and removes the session record.
    void failSync(int error, bool tellHost, RemoteSyncIF *async = nullptr);
    void syncIsComplete(const std::string &guid);
    // The master now holds the device's revision: its logical size becomes
    // the device's figure plus what was written here during the sync.
    void takeDeviceLogicalSize();
    // Detaches the device: the outcome to the device (with mirror), then
    // deletes the clients. Takes the slave mutex.
    void detachSlave(uint32_t outcome, RemoteSyncIF *async);
    void removeServerClient();
    // Stops the transfer thread and joins it (not from the thread itself).
    void stopTransfer();
    void reportProgress(double value);

    // Stores what the device sent for a pending chunk (its bytes already
    // checked against the id), under the master mutex;
    // the item leaves the work list only when it is stored. A chunk the master
    // already holds (written meanwhile through the file system) is not
    // written again, but gets the sync's count.
    bool storePendingChunk(const StoreDescID &id, const uint8_t *data, uint32_t size);
    // Takes the item off the list when pending; a chunk already in the master
    // gets the device's count here. True when the caller must write it.
    bool takeChunkLocked(const StoreDescID &id);

    LocalSyncIF *master_;
    HostAccessUtils *host_;
    // The second connection's own error state and no callbacks: the engine
    // reports a transfer's failure to the host once.
    HostAccessUtils asyncHost_{};

    MasterMutex masterMutex_;
    std::recursive_mutex slaveMutex_;
    BRemoteSyncIF *slave_ = nullptr;
    bool slaveConnected_ = false;
    std::atomic<bool> mirror_{true};
    std::string guid_;
    LinkServer *server_ = nullptr;
    SyncInfo syncInfo_;

    std::atomic<uint32_t> syncFromRev_{0};
    std::atomic<uint32_t> syncToRev_{0};
    std::atomic<uint32_t> maxRevSeen_{0};
    uint64_t startReferencedBytes_ = 0;
    int64_t startSeconds_ = 0;
    uint64_t fetchedBytes_ = 0; // guarded by the master mutex
    // The device's logical size read at the sync's start, and the writes
    // made here since (guarded by the master mutex).
    bool deviceSizeKnown_ = false;
    uint64_t deviceLogicalSize_ = 0;
    int64_t localLogicalDelta_ = 0;

    std::mutex progressMutex_;
    double progressStep_ = 0;
    double progress_ = 0;

    std::atomic<int> outstandingOps_{0};
    // The transfer waits for room among the reads in flight: woken once no
    // more than kRefillAt are left (or after 1 ms).
    static constexpr int kRefillAt = kMaxInFlight / 2;
    std::mutex roomMutex_;
    std::condition_variable roomFreed_;
    std::atomic<bool> roomWanted_{false};
    std::atomic<int> maxOutstanding_{0};
    std::atomic<bool> stopRequested_{false};
    std::atomic<SyncState> state_{SyncState::Idle};
    std::atomic<int> lastError_{0};
    // The error the current transfer ends with (set before the device is told).
    std::atomic<RemoteSyncIF *> async_{nullptr};

    std::mutex threadMutex_; // guards thread_ and threadRunning_
    pthread_t thread_{};
    bool threadRunning_ = false;
    std::atomic<bool> threadStarted_{false};
    size_t stackSize_ = 0;
};

} // namespace devlink
