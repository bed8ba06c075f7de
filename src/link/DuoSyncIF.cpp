/*
 * Answers one store interface from a local master while an attached device's newer revisions are
 * copied into it. connectSlave compares the two sides, puts what must be fetched on the work list
 * syncInfo_ and, for a mirror, starts a thread that requests the items over a second connection;
 * they leave the list through the hooks as they arrive. A read of an item still pending fetches
 * and stores it at once. No method here takes the master mutex while holding the slave mutex, or
 * the reverse. A sync ends with the interval committed or in failSync.
 */
#include "DuoSyncIF.h"

#include "BRemoteSyncIF.h"
#include "LinkServer.h"
#include "LocalSyncIF.h"
#include "Log.h"
#include "RemoteSyncIF.h"

#include <algorithm>
#include <cinttypes>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <signal.h>
#include <thread>
#include <vector>

namespace devlink {

namespace {

// Takes the master or the slave mutex for its scope; a wait for the master is
// counted among its waiters (MasterMutex), so that the transfer steps aside.
class Lock {
public:
    // lock() is called on the parameter: through the member, a plain std::recursive_mutex, it
    // would be the plain lock and the wait would go uncounted. Unlocking goes through the member
    // for both kinds.
    explicit Lock(MasterMutex &m) : mutex_(m) { m.lock(); }
    explicit Lock(std::recursive_mutex &m) : mutex_(m) { m.lock(); }
    ~Lock() { mutex_.unlock(); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

private:
    std::recursive_mutex &mutex_;
};

int64_t nowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The error field is a plain int that several threads read and write, so here it is reached
// through atomic_ref. No host counts as no error.
int loadError(HostAccessUtils *host)
{
    return host ? std::atomic_ref<int>(host->error).load() : 0;
}

void storeError(HostAccessUtils *host, int value)
{
    if (host)
        std::atomic_ref<int>(host->error).store(value);
}

// A step that failed without an error state of its own lost the device.
int errorOrLost(int error)
{
    return error != 0 ? error : int(HostAccessUtils::kConnectionLost);
}

} // namespace

// asyncHost_ is a host record of this object's own for the second connection: its failures stay
// apart from those in *host until transferError looks at both.
DuoSyncIF::DuoSyncIF(LocalSyncIF *master, HostAccessUtils *host) : master_(master), host_(host)
{
    assert(master != nullptr);
    if (host)
        asyncHost_.deviceType = host->deviceType;
    Lock lock(masterMutex_);
    maxRevSeen_ = master_->getCurRevID();
}

// The thread is joined before anything else, as it uses the master and the attached client; the
// checkpoint is closed last, when no transfer can write to the master any more. The master itself
// is not deleted.
DuoSyncIF::~DuoSyncIF()
{
    stopTransfer();
    bool attached;
    {
        Lock lock(slaveMutex_);
        attached = slaveConnected_;
    }
    if (attached) {
        // A sync still attached did not complete (or completed: outcome 0).
        const SyncState state = state_.load();
        if (state == SyncState::Running || state == SyncState::Unfinished)
            failSync(errorOrLost(lastError_), false);
        else
            detachSlave(state == SyncState::Idle || state == SyncState::Complete ? 0 : errorOrLost(lastError_),
                        nullptr);
    }
    Lock lock(masterMutex_);
    if (master_->isDBCheckpointOpen())
        master_->closeDBCheckpoint();
}

// ---- Attaching and detaching the device ----

bool DuoSyncIF::connectSlave(BRemoteSyncIF *slave, const std::string &guid, LinkServer *server, bool mirror)
{
    // Once stored in slave_, the client belongs to this object and detachSlave deletes it, also
    // when the start below fails. A caller refused because a device is already attached keeps its
    // own.
    if (slave == nullptr)
        return false;
    // A transfer of an earlier device must be over before a new one starts.
    stopTransfer();
    {
        Lock lock(slaveMutex_);
        if (slaveConnected_) {
            VLOG("ERROR: DuoSyncIF::connectSlave - a device is already attached");
            return false;
        }
        mirror_ = mirror;
        slaveConnected_ = true;
        guid_ = guid;
        slave_ = slave;
        server_ = server;
    }
    syncInfo_.clear();
    stopRequested_ = false;
    lastError_ = 0;
    // A failure of an earlier sync must not end this one's start.
    storeError(host_, 0);
    state_ = SyncState::Running;
    return syncEssentials();
}

bool DuoSyncIF::isSlaveConnected()
{
    Lock lock(slaveMutex_);
    return slaveConnected_;
}

void DuoSyncIF::disconnectSlave()
{
    stopTransfer();
    bool attached;
    {
        Lock lock(slaveMutex_);
        attached = slaveConnected_;
    }
    if (!attached) {
        VLOG("WARN: DuoSyncIF::disconnectSlave - slave is not connected");
        return;
    }
    // Detached before the sync completed: the device must not take it as done.
    // A detach asked for by this computer is no failure to report.
    const SyncState state = state_.load();
    if (state == SyncState::Running || state == SyncState::Unfinished)
        failSync(errorOrLost(lastError_), false);
    else
        detachSlave(state == SyncState::Idle || state == SyncState::Complete ? 0 : errorOrLost(lastError_), nullptr);
}

// Sends the outcome, 0 for success, while a connection still stands, then deletes both clients.
// The slave mutex is held throughout, so a read on demand either finishes first or finds slave_
// null. Callers must not hold the master mutex: ending the receiver joins a thread that may be
// waiting for it in popChunk.
void DuoSyncIF::detachSlave(uint32_t outcome, RemoteSyncIF *async)
{
    Lock lock(slaveMutex_);
    if (mirror_) {
        if (slave_ != nullptr) {
            if (!slave_->signalTransferComplete(outcome))
                VLOG("ERROR: DuoSyncIF::disconnectSlave - slave->signalTransferComplete returned false");
        } else if (async != nullptr) {
            if (!async->signalTransferComplete(outcome))
                VLOG("ERROR: DuoSyncIF::disconnectSlave - asyncSlave->signalTransferComplete returned false");
        }
    }
    guid_.clear();
    slaveConnected_ = false;
    mirror_ = false;
    if (async != nullptr) {
        // Joins the receiver: nothing is stored from the device after this.
        async->setTransferHooks(nullptr);
        delete async;
    }
    if (slave_ != nullptr) {
        slave_->setTransferHooks(nullptr);
        delete slave_;
        slave_ = nullptr;
    }
}

void DuoSyncIF::removeServerClient()
{
    if (server_ == nullptr) {
        VLOG("WARN: SyncIFServer instance for the localsrv is NULL. Cannot clean up the connected client");
        return;
    }
    server_->removeRecord();
}

// threadRunning_ means not yet joined, so a thread that already ended is still joined here.
// threadMutex_ stays held over the join, which keeps two callers from joining the same thread. On
// the transfer thread itself a join would wait for itself, so only the flag is raised and a later
// call from another thread joins.
void DuoSyncIF::stopTransfer()
{
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (!threadRunning_)
        return;
    if (pthread_equal(thread_, pthread_self())) {
        stopRequested_ = true;
        return;
    }
    stopRequested_ = true;
    pthread_join(thread_, nullptr);
    threadRunning_ = false;
}

void DuoSyncIF::waitForTransfer()
{
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (!threadRunning_ || pthread_equal(thread_, pthread_self()))
        return;
    pthread_join(thread_, nullptr);
    threadRunning_ = false;
}

void DuoSyncIF::reportProgress(double value)
{
    if (host_ && host_->progressFnPtr)
        host_->progressFnPtr(float(value));
}

// ---- Starting a sync ----

bool DuoSyncIF::syncEssentials()
{
    // Runs on the connecting thread. Revisions, checksums and the lists of changes are taken here
    // with blocking calls; only the contents are left to the transfer. The result is false when
    // the sync failed, and true also when nothing had to be fetched or the device is behind.
    BRemoteSyncIF *slave;
    bool mirror;
    {
        Lock lock(slaveMutex_);
        slave = slave_;
        mirror = mirror_;
    }
    if (slave == nullptr) {
        VLOG("ERROR: DuoSyncIF::syncEssentials - slave is NULL. Stopping here");
        state_ = SyncState::Failed;
        return false;
    }

    // a is the revision the master has closed, b that of the device: its closed one for a mirror,
    // otherwise its current one.
    uint32_t a, b;
    {
        Lock lock(masterMutex_);
        a = master_->getClosedRevID();
    }
    {
        Lock lock(slaveMutex_);
        b = mirror ? slave->getClosedRevID() : slave->getCurRevID();
    }
    if (b == 0xFFFFFFFFu) {
        VLOG("ERROR: DuoSyncIF::syncEssentials - slaveRev is -1");
        failSync(errorOrLost(loadError(host_)), true);
        return false;
    }
    if (mirror) {
        // The device's logical size goes with its revision: the master takes
        // it once it holds that revision, plus what was written here meanwhile.
        RepositoryStruct deviceProps{};
        {
            Lock lock(slaveMutex_);
            slave->getRepositoryProperties(&deviceProps);
        }
        if (loadError(host_) != 0) {
            failSync(errorOrLost(loadError(host_)), true);
            return false;
        }
        Lock lock(masterMutex_);
        // The record was zeroed before the call, so a version of 0 means that no properties were
        // read and the master keeps its own size.
        deviceSizeKnown_ = deviceProps.versionID != 0;
        deviceLogicalSize_ = deviceProps.logicalSize;
        localLogicalDelta_ = 0;
    }

    bool resumed = false;
    if (mirror) {
        uint32_t from = 0, to = 0;
        bool open;
        {
            Lock lock(masterMutex_);
            open = master_->getSyncInterval(&from, &to);
            // Example: an interval 5 to 8 is still open although the master has closed revision
            // 10. The index is reset before the interval is fetched again.
            if (open && b >= a && to < a) {
                VLOG("ERROR: DuoSyncIF::syncEssentials - sync interval already open (%d to %d), but another "
                     "interval present!",
                     int(from), int(to));
                master_->resetIndex(true, true);
            }
        }
        if (open) {
            // The unfinished interval is fetched again.
            resumed = true;
            // An open interval 5 to 8 gives a = 4, so revision 5 is fetched again. A start of 0
            // stays 0, as 0 - 1 would wrap to 0xFFFFFFFF.
            a = from == 0 ? 0 : from - 1;
        } else if (b < a) {
            // A device behind the master has nothing to give; it is released with outcome 0 and
            // the start still counts as a success.
            VLOG("ERROR: DuoSyncIF::syncEssentials - DuoSyncIF is unable to sync master->slave, since slave is a "
                 "read-only instance");
            detachSlave(0, nullptr);
            state_ = SyncState::Idle;
            return true;
        }
        reportProgress(0.01);
        if (b == a) {
            std::string guid;
            {
                Lock lock(slaveMutex_);
                guid = guid_;
            }
            detachSlave(0, nullptr);
            takeDeviceLogicalSize();
            syncIsComplete(guid);
            removeServerClient();
            state_ = SyncState::Complete;
            VLOG("INFO: DuoSyncIF::syncEssentials - finished");
            return true;
        }
    }

    // With the master at 4 and the device at 9, c = 4 is the revision both have and 5 to 9 are
    // what the device has to give.
    const uint32_t maxRev = std::max(a, b);
    const uint32_t c = std::min(a, b);
    maxRevSeen_ = maxRev;
    {
        Lock lock(masterMutex_);
        RepositoryStruct props;
        master_->getRepositoryProperties(&props);
        startReferencedBytes_ = props.referencedBytes;
        fetchedBytes_ = 0;
    }
    startSeconds_ = nowSeconds();

    if (mirror) {
        uint32_t mMarker = 0, mTime = 0, mSum = 0, sMarker = 0, sTime = 0, sSum = 0;
        bool onMaster, onSlave;
        {
            Lock lock(masterMutex_);
            onMaster = master_->getRevChecksum(c, &mMarker, &mTime, &mSum);
        }
        {
            Lock lock(slaveMutex_);
            onSlave = slave->getRevChecksum(c, &sMarker, &sTime, &sSum);
            // False from getRevChecksum means either that the device has no checksum for c or that
            // it did not answer; the host's error tells the two apart.
            if (onMaster && !onSlave && loadError(host_) == 0)
                slave->setRevChecksum(c, mMarker, mTime, mSum);
        }
        if (loadError(host_) != 0) {
            // A device that stopped answering fails the start at once.
            VLOG("ERROR: DuoSyncIF::syncEssentials - the device did not answer for the checksum of rev %d", int(c));
            failSync(errorOrLost(loadError(host_)), true);
            return false;
        }
        if (onSlave && !onMaster) {
            Lock lock(masterMutex_);
            master_->setRevChecksum(c, sMarker, sTime, sSum);
        } else if (onSlave && onMaster) {
            if (mSum != sSum)
                VLOG("ERROR: Mismatch in checksum at revID = %d, master = %x, slave = %x\n", int(c), mSum, sSum);
            if (mTime != sTime)
                VLOG("ERROR: Mismatch in Timestamp at revID = %d, master = %d, slave = %d\n", int(c), int(mTime),
                     int(sTime));
            if (mMarker != sMarker)
                VLOG("ERROR: Mismatch in Marker at revID = %d, master = %d, slave = %d\n", int(c), int(mMarker),
                     int(sMarker));
        }
        {
            Lock lock(masterMutex_);
            // Opened before the first checksum or item of the new revisions is stored, so a run
            // that stops later leaves an open interval, which the next start finds and fetches
            // again.
            if (!master_->openSyncInterval(c + 1, maxRev))
                VLOG("ERROR: DuoSyncIF::syncEssentials - could not open sync interval");
        }
        // For c = 4 and maxRev = 9 this asks for 5, 6, 7, 8 and 9, one call each. A revision
        // without a checksum is skipped; only a recorded error ends the start. The slave mutex is
        // released between calls, so other users of the client get a turn.
        for (uint32_t r = c + 1; r <= maxRev; r++) {
            uint32_t marker = 0, stamp = 0, sum = 0;
            bool have;
            {
                Lock lock(slaveMutex_);
                have = slave->getRevChecksum(r, &marker, &stamp, &sum);
            }
            if (!have && loadError(host_) != 0) {
                VLOG("ERROR: DuoSyncIF::syncEssentials - the device did not answer for the checksum of rev %d",
                     int(r));
                failSync(errorOrLost(loadError(host_)), true);
                return false;
            }
            if (have) {
                Lock lock(masterMutex_);
                master_->setRevChecksum(r, marker, stamp, sum);
            }
        }
        // Set before the chunk list is handled, as repairHeldChunks, storePendingChunk and
        // takeChunkLocked write at syncToRev_.
        syncFromRev_ = c + 1;
        syncToRev_ = maxRev;
    }

    syncInfo_.clear();
    std::list<ExtHandleDesc> handles;
    bool listed;
    {
        Lock lock(slaveMutex_);
        listed = slave->getHandleInfo(c, &handles);
    }
    if (!listed) {
        VLOG("ERROR: DuoSyncIF::syncEssentials: Error on retrieving handle info for rev(%d)", int(c));
        failSync(errorOrLost(loadError(host_)), true);
        return false;
    }
    if (mirror) {
        Lock lock(masterMutex_);
        // The master gets the list by pointer before it becomes the work list, so any change it
        // makes there carries over into what will be fetched.
        master_->applyHandleInfo(&handles);
    }
    syncInfo_.addHandles(handles);

    std::list<ExtStoreDescID> chunks;
    {
        Lock lock(slaveMutex_);
        listed = slave->getChunkInfo(c, &chunks);
    }
    if (!listed) {
        VLOG("ERROR: DuoSyncIF::syncEssentials: Error on retrieving chunk info for rev(%d)", int(c));
        failSync(errorOrLost(loadError(host_)), true);
        return false;
    }
    // Only a resumed interval can hold such chunks, so a first run is spared reading every held
    // chunk back. It comes before applyChunkInfo, which sets the counts of the rewritten chunks.
    if (mirror && resumed) {
        // A run that stopped part-way (killed) may have indexed a chunk whose
        // bytes never reached its cluster file; the list would count it as
        // held. Every listed chunk the master holds is checked, and one that
        // does not read back whole is fetched again and written over.
        repairHeldChunks(slave, chunks);
    }
    if (mirror) {
        Lock lock(masterMutex_);
        master_->applyChunkInfo(&chunks);
    }
    syncInfo_.addChunks(chunks);

    {
        Lock lock(slaveMutex_);
        slave->notifyServerCounters(uint32_t(handles.size()), uint32_t(chunks.size()));
        // The blocking client's presence queries answer from the work list.
        slave->setTransferHooks(this);
    }

    // Without a mirror no thread is started: the device stays attached, the work list stays
    // filled, and readChunk and readHandle fetch an item when somebody asks for it.
    if (!mirror) {
        VLOG("INFO: DuoSyncIF::syncEssentials - finished");
        return true;
    }
    reportProgress(0.02);
    if (syncInfo_.isEmpty()) {
        std::string guid;
        {
            Lock lock(slaveMutex_);
            guid = guid_;
        }
        detachSlave(0, nullptr);
        {
            Lock lock(masterMutex_);
            if (!master_->closeSyncInterval(true))
                VLOG("ERROR: DuoSyncIF::syncEssentials - Could not close sync interval");
        }
        takeDeviceLogicalSize();
        syncIsComplete(guid);
        removeServerClient();
        state_ = SyncState::Complete;
        VLOG("INFO: DuoSyncIF::syncEssentials - finished");
        return true;
    }

    // The transfer thread.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // A set stackSize_ wins; otherwise a mobile device gets 1 MiB (1 << 20 bytes) and anything
    // else 8 MiB.
    size_t stack = stackSize_ != 0 ? stackSize_
                                   : (host_ && host_->deviceType == HostAccessUtils::kMobileDevice ? (1u << 20)
                                                                                                   : (8u << 20));
    int res = pthread_attr_setstacksize(&attr, stack);
    if (res != 0)
        VLOG("ERROR: DuoSyncIF::syncEssentials - could not set stack size. res = %d, %s", res, strerror(res));
    threadStarted_ = false;
    stopRequested_ = false;
    {
        std::lock_guard<std::mutex> lock(threadMutex_);
        // Creation and threadRunning_ change under one hold of threadMutex_, so stopTransfer sees
        // either no thread or one it can join.
        res = pthread_create(&thread_, &attr, &DuoSyncIF::transferMain, this);
        threadRunning_ = res == 0;
    }
    pthread_attr_destroy(&attr);
    if (res != 0) {
        // The sync fails; the process goes on.
        VLOG("ERROR: DuoSyncIF::syncEssentials - could not create a thread. res = %d\n", res);
        failSync(HostAccessUtils::kConnectionLost, true);
        return false;
    }
    // bkgSync raises the flag once it has read what it needs from the blocking client, and also
    // when it finds no device, so the wait ends on both paths.
    while (!threadStarted_.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    VLOG("INFO: DuoSyncIF::syncEssentials - finished");
    return true;
}

void DuoSyncIF::repairHeldChunks(BRemoteSyncIF *slave, const std::list<ExtStoreDescID> &chunks)
{
    std::vector<uint8_t> buffer;
    for (const ExtStoreDescID &c : chunks) {
        // A chunk listed with 100,000 bytes gets 104,096, so a held copy a little longer than the
        // list says still fits.
        buffer.resize(std::max<size_t>(c.size, 1) + 4096);
        uint32_t len = 0;
        {
            Lock lock(masterMutex_);
            if (!master_->isChunkPresent(c.id) ||
                master_->readChunk(c.id, buffer.data(), uint32_t(buffer.size()), &len, false))
                continue;
        }
        VLOG("WARN: DuoSyncIF::syncEssentials - chunk %s is indexed but does not read back; fetching it again",
             c.id.getFilename().c_str());
        bool fetched;
        {
            Lock lock(slaveMutex_);
            fetched = slave->readChunk(c.id, buffer.data(), uint32_t(buffer.size()), &len, false);
        }
        if (!fetched)
            continue; // the check of the copy will name it
        Lock lock(masterMutex_);
        const uint32_t rev = syncToRev_.load();
        // Written over in place; the list's count is set when it is applied.
        if (!master_->awriteChunkReq(c.id, buffer.data(), len, rev) || !master_->awriteChunkRsp(c.id, rev))
            VLOG("ERROR: DuoSyncIF::syncEssentials - could not rewrite chunk %s", c.id.getFilename().c_str());
    }
}

// Ends a sync as failed, in a fixed order: outcome to the device, clients deleted, work list
// emptied and interval closed without commit, host told. tellHost is false when this computer
// ended the sync itself. async is given by the transfer thread and is deleted here; the caller
// must not touch it afterwards.
void DuoSyncIF::failSync(int error, bool tellHost, RemoteSyncIF *async)
{
    VLOG("ERROR: DuoSyncIF - the sync failed with error %d", error);
    lastError_ = error;
    state_ = SyncState::Failed;
    bool attached;
    {
        Lock lock(slaveMutex_);
        attached = slaveConnected_ || async != nullptr;
    }
    // The device hears its outcome first; nothing is stored from it after.
    if (attached)
        detachSlave(uint32_t(error), async);
    {
        // The work list empties under the same hold of the master mutex that
        // closes the interval. A read on demand may still hold the device's
        // bytes of a pending chunk or handle revision; once the interval is
        // closed it must find nothing left to store: a chunk written after the
        // close would take an ordinary reference that no tree holds, on top of
        // the count the next sync gives it.
        Lock lock(masterMutex_);
        syncInfo_.clear();
        uint32_t from = 0, to = 0;
        // A start can fail before openSyncInterval, so the interval is closed only when one is
        // open.
        if (master_->getSyncInterval(&from, &to) && !master_->closeSyncInterval(false))
            VLOG("ERROR: DuoSyncIF::failSync - Could not close sync interval");
    }
    // No more answers will come for what was counted. The second connection's error is cleared,
    // while the one in the caller's host record is left as it is; connectSlave resets that.
    outstandingOps_ = 0;
    storeError(&asyncHost_, 0);
    if (tellHost && host_ && host_->syncErrorFnPtr)
        host_->syncErrorFnPtr(error);
    if (server_ != nullptr)
        server_->removeRecord();
}

// Runs after the device was detached, which cleared guid_; hence the GUID comes as an argument.
// Without a host function to write with, nothing is recorded or reported, but the work list and
// the count of reads are still reset.
void DuoSyncIF::syncIsComplete(const std::string &guid)
{
    if (host_ == nullptr || host_->writeKeyValNVFnPtr == nullptr) {
        VLOG("ERROR: DuoSyncIF::syncIsComplete: Cannot clear off the sync state or the key token because...");
        VLOG("ERROR: DuoSyncIF::syncIsComplete: cannot call hostaccessutils[%p]->writeKeyValNVFnPtr",
             static_cast<void *>(host_));
    } else {
        // A computer records the GUID under KEY_TOKEN, while a mobile device passes null for it;
        // KEY_TRANSFER_GUID gets null on both.
        if (host_->deviceType == HostAccessUtils::kComputer)
            host_->writeKeyValNVFnPtr(KEY_TOKEN, guid.c_str());
        else if (host_->deviceType == HostAccessUtils::kMobileDevice)
            host_->writeKeyValNVFnPtr(KEY_TOKEN, nullptr);
        else
            VLOG("ERROR: DuoSyncIF::syncIsComplete: invalid device type in HostAccessUtils: %x", host_->deviceType);
        host_->writeKeyValNVFnPtr(KEY_TRANSFER_GUID, nullptr);
        // The end is reported as 1.0 plus two completion calls on a mobile device, and as a
        // progress of -1.0 on the others.
        if (host_->deviceType == HostAccessUtils::kMobileDevice) {
            if (host_->mobileSyncCompleteFnPtr)
                host_->mobileSyncCompleteFnPtr(1, "", "");
            reportProgress(1.0);
            if (host_->connectIsCompleteFnPtr)
                host_->connectIsCompleteFnPtr(0);
            else
                VLOG("ERROR: DuoSyncIF::syncIsComplete: Cannot signal sync complete: "
                     "hautils->connectIsCompleteFnPtr is NULL");
        } else {
            reportProgress(-1.0);
        }
        // The rate counts the bytes fetched, not the change of the referenced
        // bytes (which shrink when the sync drops chunks).
        uint64_t bytes;
        {
            Lock lock(masterMutex_);
            bytes = fetchedBytes_;
        }
        int64_t seconds = nowSeconds() - startSeconds_;
        // 3,000,000 bytes in 2 seconds report 1,500,000 and 2. A sync shorter than a second
        // reports no rate, which also avoids a division by 0.
        if (host_->transferRateFnPtr && seconds >= 1)
            host_->transferRateFnPtr(float(double(bytes) / double(seconds)), float(seconds));
    }
    syncInfo_.clear();
    outstandingOps_ = 0;
}

// ---- The transfer ----

void *DuoSyncIF::transferMain(void *self)
{
    // A device that goes away must not kill the process through a write.
    signal(SIGPIPE, SIG_IGN);
    static_cast<DuoSyncIF *>(self)->bkgSync();
    return nullptr;
}

int DuoSyncIF::transferError()
{
    int e = loadError(host_);
    return e != 0 ? e : loadError(&asyncHost_);
}

// True means that at least one place is free and the transfer may go on; false that it has to end,
// for an error, a stop or a receiver that ended.
bool DuoSyncIF::waitForRoom(RemoteSyncIF *async)
{
    while (outstandingOps_.load() >= kMaxInFlight) {
        if (transferError() != 0 || stopRequested() || async->receiverStopped())
            return false;
        // At most 1 ms; sooner once half the places are free, so that the
        // next requests go while the other half is still being answered.
        std::unique_lock<std::mutex> lock(roomMutex_);
        // roomWanted_ spares decOutstandingOps the mutex while nobody waits. A wake-up missed
        // around this line costs at most the 1 ms of the wait.
        roomWanted_ = true;
        // The predicate asks for kRefillAt, the loop for less than kMaxInFlight: after the 1 ms
        // has passed, a single free place is enough to go on.
        roomFreed_.wait_for(lock, std::chrono::milliseconds(1),
                            [this] { return outstandingOps_.load() <= kRefillAt; });
        roomWanted_ = false;
    }
    return transferError() == 0 && !stopRequested() && !async->receiverStopped();
}

void DuoSyncIF::sendRequests(RemoteSyncIF *async, std::list<ExtHandleDesc> &handles,
                             std::list<ExtStoreDescID> &chunks)
{
    // Every free place among the reads in flight is filled at once, the
    // requests written together; each is counted before it goes.
    auto counted = [this](int n) {
        // The count rises first because an answer can arrive before the send returns and would
        // take it below 0.
        int now = (outstandingOps_ += n);
        int seen = maxOutstanding_.load();
        while (now > seen && !maxOutstanding_.compare_exchange_weak(seen, now)) {
        }
    };
    auto room = [this] { return std::max(0, kMaxInFlight - outstandingOps_.load()); };
    // The send failed: none of them went, nor is any answer coming.
    auto unsent = [this](int n) {
        outstandingOps_ -= n;
        storeError(&asyncHost_, HostAccessUtils::kConnectionLost);
    };

    std::vector<ExtHandleDesc> handleBatch;
    handleBatch.reserve(kMaxInFlight);
    while (!handles.empty()) {
        if (!waitForRoom(async))
            break;
        // Only this thread raises the count, so the room read here can grow but not shrink while
        // the batch is gathered. With 3 places free and 10 handles left, 3 are taken.
        const int free = room();
        handleBatch.clear();
        while (!handles.empty() && int(handleBatch.size()) < free) {
            const ExtHandleDesc rec = handles.front();
            handles.pop_front();
            if (rec.deleted) {
                // Nothing to fetch: the device only tells that the handle went.
                Lock lock(masterMutex_);
                // The pop tells whether readHandle has already carried out this deletion; pop and
                // deletion share one hold of the mutex. A deletion that failed goes back on the
                // list, and bkgSync then finds the list not empty and fails the sync.
                if (syncInfo_.popHandleRevExact(rec.handleID, rec.revID) &&
                    !master_->deleteHandle(rec.handleID, rec.revID)) {
                    VLOG("ERROR: DuoSyncIF::bkgSync - unable to delete handle %llx at revID = %d",
                         (unsigned long long)rec.handleID, int(rec.revID));
                    syncInfo_.addHandles({rec});
                }
                continue;
            }
            if (syncInfo_.isHandlePresent(rec.handleID, rec.revID))
                handleBatch.push_back(rec); // else stored on demand meanwhile
        }
        if (handleBatch.empty())
            continue;
        const int n = int(handleBatch.size());
        counted(n);
        if (async->fetchHandles(handleBatch.data(), handleBatch.size()) != handleBatch.size())
            unsent(n);
        if (int e = transferError()) {
            VLOG("ERROR: DuoSyncIF::bkgSync - an error was reported while syncing handles. hautils->error=%d", e);
            return;
        }
    }

    std::vector<StoreDescID> chunkBatch;
    chunkBatch.reserve(kMaxInFlight);
    while (!chunks.empty()) {
        if (int e = transferError()) {
            VLOG("ERROR: DuoSyncIF::bkgSync - an error was reported while syncing chunks. hautils->error=%d", e);
            return;
        }
        if (!waitForRoom(async))
            return;
        const int free = room();
        chunkBatch.clear();
        while (!chunks.empty() && int(chunkBatch.size()) < free) {
            if (syncInfo_.isChunkPresent(chunks.front().id))
                chunkBatch.push_back(chunks.front().id); // else read on demand meanwhile
            chunks.pop_front();
        }
        if (chunkBatch.empty())
            continue;
        const int n = int(chunkBatch.size());
        counted(n);
        if (async->fetchChunks(chunkBatch.data(), chunkBatch.size()) != chunkBatch.size())
            unsent(n);
    }
}

void DuoSyncIF::bkgSync()
{
    // Body of the transfer thread: it opens the second connection, sends the requests, waits for
    // the answers and then completes or fails the sync. The settings are copied under the slave
    // mutex, so the connection can be made with the mutex released.
    BRemoteSyncIF *slave;
    ConnectionSettings settings;
    uint32_t slaveRev = 0;
    {
        Lock lock(slaveMutex_);
        slave = slave_;
        if (slave == nullptr || !slaveConnected_) {
            VLOG("ERROR: DuoSyncIF::bkgSync - slave is not connected. Terminating");
            threadStarted_ = true;
            return;
        }
        slaveRev = slave->getCurRevID();
        if (const ConnectionSettings *s = slave->getConnectionSettings())
            settings = *s;
    }
    uint32_t masterRev;
    {
        Lock lock(masterMutex_);
        masterRev = master_->getCurRevID();
    }
    if (masterRev > slaveRev)
        VLOG("WARN: DuoSyncIF::bkgSync - Master has higher revID (%d) than slave (%d)", int(masterRev),
             int(slaveRev));
    threadStarted_ = true;

    storeError(&asyncHost_, 0);
    auto *async = new RemoteSyncIF(settings.computerID, &asyncHost_, master_, masterMutex_);
    int res = async->connectToServer(&settings);
    // The stop is asked for again because connecting can take a while, and disconnectSlave may
    // have been called meanwhile.
    if (res != 0 || stopRequested()) {
        if (res != 0)
            VLOG("ERROR: DuoSyncIF::bkgSync - cannot continue syncing as RemoteSyncIF instance failed to connect "
                 "and returned code: %d",
                 res);
        // The device stays attached; pending items are still read on demand.
        delete async;
        storeError(&asyncHost_, 0);
        // Unfinished leaves the interval open and the work list filled. A later disconnectSlave or
        // the destructor sees this state and ends the sync through failSync.
        state_ = SyncState::Unfinished;
        return;
    }
    async->setTransferHooks(this);
    if (!async->startDataReceiver()) {
        async->setTransferHooks(nullptr);
        delete async;
        state_ = SyncState::Unfinished;
        return;
    }

    std::list<ExtHandleDesc> handles;
    std::list<ExtStoreDescID> chunks;
    // Copies of the work list: items can leave syncInfo_ through reads on demand while these are
    // worked through, so sendRequests asks for each again before requesting it.
    syncInfo_.getHandles(&handles);
    syncInfo_.getChunks(&chunks);
    {
        std::lock_guard<std::mutex> lock(progressMutex_);
        // 30 chunks and 20 handle revisions give a step of 0.02 for each answer.
        progressStep_ = 1.0 / double(chunks.size() + handles.size());
        progress_ = 0;
    }
    outstandingOps_ = 0;
    maxOutstanding_ = 0;

    sendRequests(async, handles, chunks);

    // Every request was counted before it was sent: wait for the answers,
    // unless an error, a stop or the end of the second connection means no
    // more will come.
    while (outstandingOps_.load() > 0 && transferError() == 0 && !stopRequested() && !async->receiverStopped())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int error = transferError();
    if (error != 0 && outstandingOps_.load() > 0)
        VLOG("ERROR: DuoSyncIF::bkgSync - an error was reported while waiting for sync to be completed. "
             "hautils->error=%d",
             error);

    // The receiver stops here, so what the list holds now stays unstored.
    async->setTransferHooks(nullptr);
    async->disconnect();
    // The receiver has ended by now, so the count can no longer fall: what is left was not
    // answered.
    if (error == 0 && outstandingOps_.load() > 0) {
        // The device closed the second connection with reads in flight.
        error = HostAccessUtils::kConnectionLost;
    }
    // Read once, so that the error and the choice to tell the host rest on the same answer. A stop
    // fails the sync even when the last item had just arrived.
    const bool stopped = stopRequested();
    if (error == 0 && stopped)
        error = HostAccessUtils::kConnectionLost;
    if (error == 0 && !syncInfo_.isEmpty()) {
        // An answer came without its item (a failed read): not equal yet.
        VLOG("ERROR: DuoSyncIF::bkgSync - %zu chunks and %zu handle revisions were not delivered",
             syncInfo_.chunkCount(), syncInfo_.handleRevCount());
        error = HostAccessUtils::kProtocolError;
    }

    std::string guid;
    {
        Lock lock(slaveMutex_);
        guid = guid_;
    }
    if (error != 0) {
        // A stop that was asked for is no failure to report.
        failSync(error, !stopped, async);
        return;
    }
    lastError_ = 0;
    // The device learns of the success, and both clients are deleted, before the interval is
    // committed: by then the receiver has ended and the transfer stores nothing more.
    detachSlave(0, async);
    {
        Lock lock(masterMutex_);
        if (!master_->closeSyncInterval(true))
            VLOG("ERROR: DuoSyncIF::bkgSync - Could not close sync interval");
    }
    takeDeviceLogicalSize();
    syncIsComplete(guid);
    state_ = SyncState::Complete;
    removeServerClient();
}

// ---- TransferHooks ----

bool DuoSyncIF::isChunkPending(const StoreDescID &id)
{
    return syncInfo_.isChunkPresent(id);
}

bool DuoSyncIF::isHandlePending(uint64_t handleID, uint32_t revID)
{
    return syncInfo_.isHandlePresent(handleID, revID);
}

// The caller holds the master mutex. True makes the caller the one who stores the chunk; false
// means that it is no longer on the list or that the master already has it. In the second case
// only the reference count is left to set.
bool DuoSyncIF::takeChunkLocked(const StoreDescID &id)
{
    ExtStoreDescID rec;
    if (!syncInfo_.popChunk(id, &rec))
        return false;
    if (master_->isChunkPresent(id)) {
        // Written meanwhile through the file system: the device's references
        // still belong to the synced revisions, whoever stored the bytes.
        if (!master_->setChunkRefCount(id, rec.refCount, syncToRev_.load()))
            VLOG("ERROR: DuoSyncIF::popChunk - could not count the sync's references of %s",
                 id.getFilename().c_str());
        return false;
    }
    fetchedBytes_ += rec.size;
    return true;
}

bool DuoSyncIF::popChunk(const StoreDescID &id)
{
    Lock lock(masterMutex_);
    return takeChunkLocked(id);
}

bool DuoSyncIF::popHandleRev(const ExtHandleDesc &rec)
{
    // Only the exact revision: one stored on demand is not stored again.
    return syncInfo_.popHandleRevExact(rec.handleID, rec.revID);
}

// Takes one read out of the count. The sender is woken only when it waits and the count has fallen
// to kRefillAt, so it refills many places at once instead of one by one.
void DuoSyncIF::decOutstandingOps()
{
    int left = --outstandingOps_;
    if (left < 0)
        VLOG("ERROR: DuoSyncIF::decOutstandingOps - outstandingOps=%d", left);
    if (left <= kRefillAt && roomWanted_.load()) {
        // With the mutex held, the sender is either still before its test of the count or already
        // asleep, so the notification cannot fall between the two.
        std::lock_guard<std::mutex> lock(roomMutex_);
        roomFreed_.notify_one();
    }
    double progress;
    {
        std::lock_guard<std::mutex> lock(progressMutex_);
        progress_ += progressStep_;
        // The sum is copied under the mutex and reported after it is released, so the host's
        // function does not run with the mutex held.
        progress = progress_;
    }
    if (mirror_)
        reportProgress(progress);
}

// ---- SyncIF: every use of the master under the master mutex ----

uint32_t DuoSyncIF::getCurRevID()
{
    uint32_t rev;
    {
        Lock lock(masterMutex_);
        rev = master_->getCurRevID();
    }
    uint32_t seen = maxRevSeen_.load();
    // Raises maxRevSeen_ and does not lower it: when another thread got in between, seen takes its
    // value and is compared again.
    while (rev > seen && !maxRevSeen_.compare_exchange_weak(seen, rev)) {
    }
    Lock lock(slaveMutex_);
    if (slaveConnected_ && slave_ != nullptr)
        rev = std::max(rev, slave_->getCurRevID());
    return rev;
}

uint32_t DuoSyncIF::getClosedRevID()
{
    Lock lock(masterMutex_);
    return master_->getClosedRevID();
}

uint32_t DuoSyncIF::getOldestRevID()
{
    uint32_t rev;
    {
        Lock lock(masterMutex_);
        rev = master_->getOldestRevID();
    }
    Lock lock(slaveMutex_);
    if (slaveConnected_ && slave_ != nullptr)
        rev = std::min(rev, slave_->getOldestRevID());
    return rev;
}

bool DuoSyncIF::isDBCheckpointOpen()
{
    Lock lock(masterMutex_);
    return master_->isDBCheckpointOpen();
}

bool DuoSyncIF::openNewDBCheckpoint()
{
    Lock lock(masterMutex_);
    bool ok = master_->openNewDBCheckpoint();
    // Opening a checkpoint can raise the current revision; it goes into maxRevSeen_ so that
    // areadHandleReq resolves kCurrentRev to it.
    uint32_t rev = master_->getCurRevID();
    uint32_t seen = maxRevSeen_.load();
    while (rev > seen && !maxRevSeen_.compare_exchange_weak(seen, rev)) {
    }
    return ok;
}

bool DuoSyncIF::closeDBCheckpoint()
{
    Lock lock(masterMutex_);
    return master_->closeDBCheckpoint();
}

bool DuoSyncIF::getSalt(uint8_t *salt16)
{
    // The caller gets the master's salt and status. The device's are only compared, and a
    // difference is logged without changing the result.
    bool ok;
    {
        Lock lock(masterMutex_);
        ok = master_->getSalt(salt16);
    }
    Lock lock(slaveMutex_);
    if (slaveConnected_ && slave_ != nullptr) {
        uint8_t other[16] = {};
        bool slaveOk = slave_->getSalt(other);
        if (slaveOk != ok)
            VLOG("ERROR: mismatch in getSalt status - master is %d, slave is %d\n", int(ok), int(slaveOk));
        else if (ok && memcmp(other, salt16, sizeof(other)) != 0)
            VLOG("ERROR: mismatch in getSalt bytes\n");
    }
    return ok;
}

void DuoSyncIF::setLogicalDelta(int64_t delta)
{
    Lock lock(masterMutex_);
    master_->setLogicalDelta(delta);
    // Kept a second time because takeDeviceLogicalSize overwrites the master's logical size and
    // has to add what was written here during the sync.
    localLogicalDelta_ += delta;
}

void DuoSyncIF::takeDeviceLogicalSize()
{
    Lock lock(masterMutex_);
    if (!deviceSizeKnown_)
        return;
    deviceSizeKnown_ = false;
    RepositoryStruct props{};
    master_->getRepositoryProperties(&props);
    // Device size 1,000,000 with 1,200 bytes removed here gives 998,800. The sum is signed, so a
    // removal larger than the device's size ends at 0 instead of wrapping to a huge value.
    const int64_t size = int64_t(deviceLogicalSize_) + localLogicalDelta_;
    props.logicalSize = uint64_t(std::max<int64_t>(0, size));
    if (!master_->setRepositoryProperties(props))
        VLOG("ERROR: DuoSyncIF - could not record the logical size %" PRIu64, props.logicalSize);
}

void DuoSyncIF::getRepositoryProperties(RepositoryStruct *out)
{
    Lock lock(masterMutex_);
    master_->getRepositoryProperties(out);
}

bool DuoSyncIF::getSyncInterval(uint32_t *startRevID, uint32_t *endRevID)
{
    Lock lock(masterMutex_);
    return master_->getSyncInterval(startRevID, endRevID);
}

bool DuoSyncIF::flush()
{
    Lock lock(masterMutex_);
    return master_->flush();
}

bool DuoSyncIF::getRevChecksum(uint32_t revID, uint32_t *marker, uint32_t *timestamp, uint32_t *checksum)
{
    Lock lock(masterMutex_);
    return master_->getRevChecksum(revID, marker, timestamp, checksum);
}

bool DuoSyncIF::setRevChecksum(uint32_t revID, uint32_t marker, uint32_t timestamp, uint32_t checksum)
{
    Lock lock(masterMutex_);
    return master_->setRevChecksum(revID, marker, timestamp, checksum);
}

bool DuoSyncIF::isChunkPresent(const StoreDescID &id)
{
    {
        Lock lock(masterMutex_);
        if (master_->isChunkPresent(id))
            return true;
    }
    // A pending chunk counts as present, since readChunk fetches it from the device when it is
    // asked for.
    return syncInfo_.isChunkPresent(id);
}

bool DuoSyncIF::awriteChunkReq(const StoreDescID &id, const uint8_t *data, uint32_t size, uint32_t revID)
{
    Lock lock(masterMutex_);
    return master_->awriteChunkReq(id, data, size, revID);
}

bool DuoSyncIF::awriteChunkRsp(const StoreDescID &id, uint32_t revID)
{
    Lock lock(masterMutex_);
    return master_->awriteChunkRsp(id, revID);
}

bool DuoSyncIF::areadChunkReq(const StoreDescID &id)
{
    {
        Lock lock(masterMutex_);
        if (master_->areadChunkReq(id))
            return true;
    }
    Lock lock(slaveMutex_);
    return slaveConnected_ && syncInfo_.isChunkPresent(id);
}

// True means that the bytes may be handed on, even when nothing had to be stored; false only that
// storing failed. Pop, test and write share one hold of the master mutex, so neither popChunk nor
// failSync gets in between.
bool DuoSyncIF::storePendingChunk(const StoreDescID &id, const uint8_t *data, uint32_t size)
{
    Lock lock(masterMutex_);
    ExtStoreDescID rec;
    if (!syncInfo_.popChunk(id, &rec))
        return true; // not part of the sync, or stored by someone else
    if (master_->isChunkPresent(id)) {
        if (!master_->setChunkRefCount(id, rec.refCount, syncToRev_.load()))
            VLOG("ERROR: DuoSyncIF::readChunk - could not count the sync's references of %s",
                 id.getFilename().c_str());
        return true;
    }
    const uint32_t rev = syncToRev_.load();
    // Checked against its id by the caller.
    if (master_->awriteHashedChunkReq(id, data, size, rev) && master_->awriteChunkRsp(id, rev)) {
        fetchedBytes_ += size;
        return true;
    }
    // Still to be stored: it goes back on the list for the transfer.
    syncInfo_.addChunks({rec});
    VLOG("ERROR: DuoSyncIF::readChunk - unable to store chunk %s at revID = %d", id.getFilename().c_str(), int(rev));
    return false;
}

bool DuoSyncIF::readChunk(const StoreDescID &id, uint8_t *buf, uint32_t bufLen, uint32_t *len, bool touch)
{
    {
        Lock lock(masterMutex_);
        if (master_->readChunk(id, buf, bufLen, len, touch))
            return true;
    }
    uint32_t got = 0;
    {
        // Held for the whole network read: detachSlave waits for this mutex and cannot delete the
        // client meanwhile. The master mutex is free, so other work on the master goes on.
        Lock lock(slaveMutex_);
        if (!slaveConnected_ || slave_ == nullptr)
            return false;
        if (!slave_->readChunk(id, buf, bufLen, &got, touch))
            return false;
    }
    // The device's bytes are outside input: only bytes that hash to the id
    // are stored or handed on. Checked before the master mutex is taken.
    StoreDescID actual;
    actual.calcHash(buf, got);
    if (!(actual == id)) {
        VLOG("ERROR: DuoSyncIF::readChunk - the device's chunk %s does not match its id", id.getFilename().c_str());
        return false;
    }
    // The slave mutex is released before the master mutex is taken.
    if (!storePendingChunk(id, buf, got))
        return false;
    // Set only on success; after a failure buf may hold bytes of the device that were refused.
    if (len)
        *len = got;
    return true;
}

bool DuoSyncIF::incChunkRef(const StoreDescID &id, uint32_t revID)
{
    Lock lock(masterMutex_);
    bool ok = master_->incChunkRef(id, revID);
    if (!ok)
        VLOG("ERROR: DuoSyncIF::incChunkRef: failed to inc ref of %s at revID = %d\n", id.getFilename().c_str(),
             int(revID == kCurrentRev ? maxRevSeen_.load() : revID));
    return ok;
}

bool DuoSyncIF::decChunkRef(const StoreDescID &id, uint32_t revID)
{
    Lock lock(masterMutex_);
    return master_->decChunkRef(id, revID);
}

bool DuoSyncIF::getChunkInfo(uint32_t revID, std::list<ExtStoreDescID> *list)
{
    {
        // An attached device answers for itself, also with a failure; the master is asked only
        // when there is none.
        Lock lock(slaveMutex_);
        if (slaveConnected_ && slave_ != nullptr)
            return slave_->getChunkInfo(revID, list);
    }
    Lock lock(masterMutex_);
    return master_->getChunkInfo(revID, list);
}

bool DuoSyncIF::setChunkRefCount(const StoreDescID &id, uint32_t count, uint32_t revID)
{
    Lock lock(masterMutex_);
    return master_->setChunkRefCount(id, count, revID);
}

bool DuoSyncIF::getChunkRefCount(const StoreDescID &id, uint32_t *count, uint32_t revID)
{
    Lock lock(masterMutex_);
    return master_->getChunkRefCount(id, count, revID);
}

bool DuoSyncIF::allocNewHandle(uint64_t *handleID)
{
    Lock lock(masterMutex_);
    return master_->allocNewHandle(handleID);
}

bool DuoSyncIF::awriteHandleReq(uint64_t handleID, const uint8_t *data, uint32_t size, uint32_t revID,
                                uint64_t timestamp)
{
    Lock lock(masterMutex_);
    return master_->awriteHandleReq(handleID, data, size, revID, timestamp);
}

bool DuoSyncIF::awriteHandleRsp(uint64_t handleID, uint32_t revID)
{
    Lock lock(masterMutex_);
    return master_->awriteHandleRsp(handleID, revID);
}

bool DuoSyncIF::areadHandleReq(uint64_t handleID, uint32_t revID, uint64_t timestamp)
{
    if (revID == kCurrentRev)
        revID = maxRevSeen_.load();
    {
        Lock lock(masterMutex_);
        if (master_->areadHandleReq(handleID, revID, timestamp))
            return true;
    }
    // One pending revision of the handle is enough, whichever it is, as readHandle stores them all
    // before the master answers.
    return syncInfo_.isHandlePresent(handleID);
}

bool DuoSyncIF::readHandle(uint64_t handleID, uint8_t *buf, uint32_t bufLen, uint32_t *len, uint32_t revID,
                           uint64_t *timestamp, uint64_t wantedTimestamp)
{
    // The handle's pending revisions reach the master lowest first, each at
    // its own revision with the timestamp the device sent, before the master
    // answers. An item leaves the list only once it is stored.
    ExtHandleDesc rec;
    // lowestHandleRev only looks. With revisions 5 and 7 pending, 5 is fetched and stored, then 7,
    // and then the list has none for this handle. The caller's buffer carries each in turn, so it
    // has to be large enough for every pending revision, not just for the one asked for.
    while (syncInfo_.lowestHandleRev(handleID, &rec)) {
        if (rec.deleted) {
            Lock lock(masterMutex_);
            if (!syncInfo_.popHandleRevExact(handleID, rec.revID))
                continue;
            if (!master_->deleteHandle(handleID, rec.revID)) {
                VLOG("ERROR: DuoSyncIF::readHandle in sync stage - unable to delete handle %llx at revID = %d\n",
                     (unsigned long long)handleID, int(rec.revID));
                syncInfo_.addHandles({rec});
                return false;
            }
            continue;
        }
        uint32_t got = 0;
        uint64_t stamp = 0;
        {
            Lock lock(slaveMutex_);
            if (!slaveConnected_ || slave_ == nullptr)
                return false;
            if (!slave_->readHandle(handleID, buf, bufLen, &got, rec.revID, &stamp, 0)) {
                VLOG("ERROR: DuoSyncIF::readHandle in sync stage - unable to read handle %llx at revID = %d\n",
                     (unsigned long long)handleID, int(rec.revID));
                return false;
            }
        }
        Lock lock(masterMutex_);
        // Also false once failSync has emptied the list: the bytes just read are dropped, and the
        // next turn ends the loop.
        if (!syncInfo_.popHandleRevExact(handleID, rec.revID))
            continue; // the transfer stored it meanwhile
        if (!master_->awriteHandleReq(handleID, buf, got, rec.revID, stamp) ||
            !master_->awriteHandleRsp(handleID, rec.revID)) {
            VLOG("ERROR: DuoSyncIF::readHandle in sync stage - unable to write handle %llx at revID = %d\n",
                 (unsigned long long)handleID, int(rec.revID));
            syncInfo_.addHandles({rec});
            return false;
        }
    }
    Lock lock(masterMutex_);
    // Resolved only after the loop, so that revisions just stored are counted; the higher of the
    // two values is used.
    if (revID == kCurrentRev)
        revID = std::max(maxRevSeen_.load(), master_->getCurRevID());
    return master_->readHandle(handleID, buf, bufLen, len, revID, timestamp, wantedTimestamp);
}

bool DuoSyncIF::deleteHandle(uint64_t handleID, uint32_t revID)
{
    Lock lock(masterMutex_);
    return master_->deleteHandle(handleID, revID);
}

// Three cases. A closed revision is the master's to answer. For a newer one the device must be
// attached, and the side with the higher current revision answers: with the master closed at 8 and
// current at 9 and the device at 12, revision 8 comes from the master and 10 from the device.
bool DuoSyncIF::getHandleInfo(uint32_t revID, std::list<ExtHandleDesc> *list)
{
    uint32_t closed, current;
    {
        Lock lock(masterMutex_);
        closed = master_->getClosedRevID();
        current = master_->getCurRevID();
    }
    if (revID != kCurrentRev && revID <= closed) {
        Lock lock(masterMutex_);
        return master_->getHandleInfo(revID, list);
    }
    uint32_t slaveRev;
    {
        Lock lock(slaveMutex_);
        if (!slaveConnected_ || slave_ == nullptr)
            return false;
        slaveRev = slave_->getCurRevID();
    }
    uint32_t top = std::max(slaveRev, current);
    uint32_t seen = maxRevSeen_.load();
    while (top > seen && !maxRevSeen_.compare_exchange_weak(seen, top)) {
    }
    if (slaveRev > current) {
        // slave_ is checked again because the mutex was released after slaveRev was read and the
        // device may have been detached.
        Lock lock(slaveMutex_);
        return slave_ != nullptr && slave_->getHandleInfo(revID, list);
    }
    Lock lock(masterMutex_);
    return master_->getHandleInfo(revID, list);
}

// From here on the calls go to the master alone, attached device or not: marking and sweeping work
// on the local repository.
bool DuoSyncIF::reconstruct(int level)
{
    Lock lock(masterMutex_);
    return master_->reconstruct(level);
}

void DuoSyncIF::getHandleRevs(std::map<HandleRev, std::set<uint64_t>> *out)
{
    Lock lock(masterMutex_);
    master_->getHandleRevs(out);
}

void DuoSyncIF::resolveHandle(uint64_t handleID, uint32_t revID, uint64_t timestamp)
{
    Lock lock(masterMutex_);
    master_->resolveHandle(handleID, revID, timestamp);
}

bool DuoSyncIF::clearMarks(uint32_t revID)
{
    Lock lock(masterMutex_);
    return master_->clearMarks(revID);
}

void DuoSyncIF::markHandle(uint64_t handleID, uint32_t revID)
{
    Lock lock(masterMutex_);
    master_->markHandle(handleID, revID);
}

void DuoSyncIF::markChunk(const StoreDescID &id, uint32_t revID)
{
    Lock lock(masterMutex_);
    master_->markChunk(id, revID);
}

bool DuoSyncIF::sweepUnmarked(bool handles, bool chunks)
{
    Lock lock(masterMutex_);
    return master_->sweepUnmarked(handles, chunks);
}

void DuoSyncIF::getChunkDBrep(std::map<StoreDescID, uint32_t> *out)
{
    Lock lock(masterMutex_);
    master_->getChunkDBrep(out);
}

} // namespace devlink
