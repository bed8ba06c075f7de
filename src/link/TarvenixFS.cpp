/*
 * Opens a local repository, mounts a file system on it, serves it to the host and to a device, and
 * checks passwords. The stack grows in layers: LocalClientFS, LocalSyncIF, a DuoSyncIF made when
 * first needed, then SyncFS; served_ tells the link server which layer to answer from. For a
 * connecting device, checkDevice tests the password beside the running repository, authenticate
 * then takes over its connection, and attachDevice hands that to the engine. unmountFS stops the
 * file service first and then takes the layers down from the top.
 */
#include "TarvenixFS.h"

#include "BRemoteSyncIF.h"
#include "DuoSyncIF.h"
#include "FuseBridge.h"
#include "LocalClientFS.h"
#include "LocalSyncIF.h"
#include "ModifyRepositoryEncryption.h"
#include "Log.h"
#include "NFSFileServer.h"
#include "RepositoryStruct.h"
#include "RootKeyCheck.h"
#include "RootRecordCheck.h"
#include "SessionStatus.h"
#include "SocketUtils.h"
#include "SyncFS.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using devlink::RecordInfo;

namespace {

// This computer's address on the route to `peer` (no packet is sent: a UDP
// connect only picks the route). Empty when there is none or it is loopback.
std::string localAddressTowards(const std::string &peer)
{
    // Only dotted IPv4 text is accepted; a host name or an IPv6 address fails inet_pton and gives
    // an empty result.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    if (inet_pton(AF_INET, peer.c_str(), &to.sin_addr) != 1)
        return "";
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return "";
    std::string result;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr *>(&local), &len) == 0) {
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr &&
            (ntohl(local.sin_addr.s_addr) >> 24) != 127)
            result = text;
    }
    ::close(s);
    return result;
}

} // namespace

// The link server gets a pointer to served_, not to a store, so the store can be exchanged with
// served_.set while the server runs.
TarvenixFS::TarvenixFS(HostAccessUtils *host, const std::string &computerId, int syncIfPort, int serverPort,
                       int nfsPort)
    : host_(host), computerId_(computerId), syncIfPort_(syncIfPort), serverPort_(serverPort),
      nfsPortWanted_(nfsPort), server_(host, &served_)
{
    // The device asked for the NFS server's port: from now on its address
    // may use the server too (the link server gives the port only to the
    // checked device of the open session).
    server_.onNfsPortGiven = [this](const std::string &address) {
        // nfs_ is replaced and cleared under this mutex, so the server cannot vanish between the
        // test and the call. Without an NFS server the request has no effect.
        std::lock_guard<std::mutex> lock(nfsMutex_);
        if (nfs_)
            nfs_->admitClient(address, localAddressTowards(address));
    };
}

TarvenixFS::~TarvenixFS()
{
    disconnectDevice();
    if (local_ && !unmountFS(true)) {
        // The file service still holds the SyncFS: it must outlive it.
        VLOG("ERROR: TarvenixFS::~TarvenixFS - the file service still serves the repository; leaving it open");
        (void)syncFS_.release();
        (void)local_.release();
        (void)clientFS_.release();
    }
    stopNfsServer();
    // The server thread works on server_, whose callback uses this object, so it must have ended
    // before the members go. Destroying a std::thread that is still joinable would also terminate
    // the process.
    server_.stop();
    if (serverThread_.joinable())
        serverThread_.join();
}

// ---- Servers ----

int TarvenixFS::startSyncIfServer()
{
    // A joinable thread means the server was started before; a second start is refused, as is a
    // negative port.
    if (syncIfPort_ < 0 || serverThread_.joinable())
        return -1;
    // Binding happens on the caller's thread so that a port that cannot be had is reported by the
    // return value and kept in serverError_; only the serving loop moves to the new thread.
    if (server_.bind(listenAddress_, syncIfPort_) < 0) {
        serverError_ = server_.bindError();
        VLOG("ERROR: TarvenixFS: could not start the SyncIFServer: %s", serverError_.c_str());
        return -1;
    }
    serverThread_ = std::thread([this] {
        ignoreSigPipe();
        server_.run();
    });
    return 0;
}

bool TarvenixFS::usesFuse() const
{
    return !forceNfs_ && isFuseAvailable();
}

// Needs a mounted SyncFS and a port that is not negative. Calling it while the server already runs
// answers 0 and starts nothing.
int TarvenixFS::startNfsServer()
{
    if (nfsPortWanted_ < 0 || !syncFS_)
        return -1;
    std::lock_guard<std::mutex> lock(nfsMutex_);
    if (nfs_)
        return 0;
    // Only the SyncFS itself: with FUSE the host already sees the volume and
    // a second server over the mount point would only widen who reaches it.
    if (usesFuse()) {
        VLOG("ERROR: TarvenixFS::nfsSrvExec - cannot run NFS server without an underlying file system");
        return -1;
    }
    auto server = std::make_unique<NFSFileServer>(syncFS_.get(), "127.0.0.1");
    int port = server->init(nfsPortWanted_);
    if (port <= 0) {
        VLOG("ERROR: TarvenixFS: could create the NFS server thread. res = %d: %s", port, strerror(errno));
        return -1;
    }
    // The members are set only after init gave a port, so a failed start leaves nfs_ empty and can
    // be tried again. The link server learns the port last, once the thread exists.
    nfs_ = std::move(server);
    nfsBound_ = port;
    // The thread gets the plain pointer because nfs_ is moved away in stopNfsServer while start()
    // may still be running; the object lives until the join there.
    NFSFileServer *running = nfs_.get();
    nfsThread_ = std::thread([running] { running->start(); });
    server_.setNfsPort(port);
    return 0;
}

void TarvenixFS::stopNfsServer()
{
    // Server and thread are moved into locals so that the join happens without nfsMutex_, and a
    // callback waiting for that mutex is not held up by it. The server object is destroyed on
    // return, after its thread has ended.
    std::unique_ptr<NFSFileServer> server;
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(nfsMutex_);
        if (!nfs_)
            return;
        // The port is withdrawn from the link server before the stop, so that devices are no
        // longer pointed at a server that is going away.
        server_.setNfsPort(-1);
        nfs_->stop();
        server = std::move(nfs_);
        thread = std::move(nfsThread_);
        nfsBound_ = -1;
    }
    if (thread.joinable())
        thread.join();
}

int TarvenixFS::startTarvenixServer()
{
    return serverPort_ < 0 ? -1 : 0;
}

// ---- The stack ----

SyncIF *TarvenixFS::middle()
{
    if (!duo_ && local_) {
        duo_ = std::make_unique<devlink::DuoSyncIF>(local_.get(), host_);
        // From now on the engine writes into the local store under its
        // master lock: the server reaches the store through the engine too.
        if (!syncFS_)
            served_.set(duo_.get());
    }
    return duo_.get();
}

// Without an engine the returned lock holds no mutex, and callers use it the same way. The result
// must be kept in a named variable for as long as the store is read; a discarded one unlocks at
// once.
std::unique_lock<MasterMutex> TarvenixFS::storeLock()
{
    if (duo_)
        return std::unique_lock<MasterMutex>(duo_->masterMutex());
    return std::unique_lock<MasterMutex>();
}

void TarvenixFS::status(int code)
{
    if (host_ != nullptr && host_->statusFnPtr != nullptr)
        host_->statusFnPtr(code);
}

void TarvenixFS::syncError(int code)
{
    if (host_ != nullptr && host_->syncErrorFnPtr != nullptr)
        host_->syncErrorFnPtr(code);
}

bool TarvenixFS::openRepository(const std::string &path, EncryptionDomain *domain, int revisionToShow)
{
    // A repository that is still open is unmounted first. If its file service cannot stop, it
    // stays open and the new path is not touched.
    if (local_ && !unmountFS(false))
        return false;
    clientFS_ = std::make_unique<LocalClientFS>(path.c_str());
    domain_ = domain;
    revisionToShow_ = revisionToShow;
    // Maintenance: a revision left open by a run that did not end stays open
    // (and is repaired at the next mount) even when this open ends without one.
    local_ = std::make_unique<LocalSyncIF>(clientFS_.get(), LocalSyncIF::Mode::Maintenance);
    if (!local_->isUsable()) {
        VLOG("ERROR: TarvenixFS::openRepository - cannot open the repository in %s", path.c_str());
        local_.reset();
        clientFS_.reset();
        return false;
    }
    repairPending_ = false;
    failedAttempts_ = 0;
    // Until an engine or a SyncFS exists, the link server answers straight from the local store.
    served_.set(local_.get());
    return true;
}

bool TarvenixFS::openRepository(const std::string &path, EncryptionDomain *domain, const std::string &account,
                                int revisionToShow)
{
    if (!openRepository(path, domain, revisionToShow))
        return false;
    // Set only after the open, because unmounting a previous repository inside it clears account_.
    account_ = account;
    return true;
}

// Works once per open repository and needs an encryption domain. The steps build on each other:
// interval check, index rebuild, SyncFS, repair, new revision, and only then the file service that
// lets the host in.
bool TarvenixFS::mountSyncFS(const std::string &mountPath)
{
    if (!local_ || domain_ == nullptr || syncFS_)
        return false;
    uint32_t from = 0, to = 0;
    bool intervalOpen, leftOpen;
    {
        // Both answers are read under one lock so that they describe the same moment. The block
        // ends the lock before middle() and the SyncFS calls below.
        auto lock = storeLock();
        intervalOpen = local_->getSyncInterval(&from, &to);
        leftOpen = local_->isDBCheckpointOpen();
    }
    if (intervalOpen) {
        // Only the sync that opened the interval may have it mounted.
        RecordInfo record;
        if (!getConnectedClient(record) || record.connectionType != devlink::SYNCIF_CONN_CONNECT) {
            VLOG("ERROR: TarvenixFS::mountSyncFS - a sync interval (%u to %u) is open without its device", from,
                 to);
            syncError(5);
            return false;
        }
    }
    bool repair = false;
    if (leftOpen) {
        // Through the engine: a transfer may be writing the same store.
        SyncIF *store = middle();
        // Rebuilding the indexes comes before the SyncFS is made, since that reads the store when
        // it opens. Problems found here are logged but do not stop the mount.
        VLOG("INFO: TarvenixFS::mountSyncFS - revision %u was left open; rebuilding", store->getCurRevID());
        if (!store->reconstruct(1))
            VLOG("ERROR: TarvenixFS::mountSyncFS - the store's indexes were rebuilt with problems");
        repair = true;
    }
    syncFS_ = std::make_unique<SyncFS>(middle(), domain_, false, -1);
    if (!syncFS_->isValid()) {
        VLOG("ERROR: TarvenixFS::mountSyncFS - cannot open the file system: %s",
             SyncFS::describe(syncFS_->openState()));
        syncFS_.reset();
        syncError(-1);
        return false;
    }
    served_.set(syncFS_.get());
    // -1 stands for the newest revision and must be tested before the cast, which would turn it
    // into 4294967295.
    if (revisionToShow_ != -1 && !syncFS_->setActiveRevID(uint32_t(revisionToShow_)))
        VLOG("ERROR: TarvenixFS::mountSyncFS - SyncFs::setActiveRevID failed for %u", uint32_t(revisionToShow_));
    if (repair) {
        // The flag is set before the attempt so that a repair held back or failed here is tried
        // again by repairIfPending, close or unmountFS.
        repairPending_ = true;
        runRepair();
    }
    mountPath_ = mountPath;
    // A view of a fixed revision gets no new checkpoint; only a mount of the newest one opens a
    // revision to write into.
    if (revisionToShow_ == -1 && syncFS_->openNewCheckpoint() != 0) {
        VLOG("ERROR: TarvenixFS::mountSyncFS - could not open a new checkpoint");
        syncError(-1);
        return false;
    }
    if (usesFuse()) {
        setFuseClientFS(syncFS_.get());
        fuseServing_ = true;
    } else if (startNfsServer() != 0) {
        VLOG("ERROR: TarvenixFS::mountSyncFS - could not start the NFS server");
        syncError(-1);
        return false;
    }
    return true;
}

// Answers true only when a pending repair ran to its end. On every other path repairPending_ keeps
// its value, so a later call can try again.
bool TarvenixFS::runRepair()
{
    if (!repairPending_ || !syncFS_)
        return false;
    uint32_t from = 0, to = 0;
    bool intervalOpen;
    {
        // The lock covers only the interval query and is given up before repairFS, which runs on
        // the SyncFS.
        auto lock = storeLock();
        intervalOpen = local_->getSyncInterval(&from, &to);
    }
    if (intervalOpen) {
        // The sync that fills the store would have its items swept away: the
        // repair waits until the interval closes, and is not announced before.
        VLOG("INFO: TarvenixFS - repair held back while the sync interval %u to %u is open", from, to);
        return false;
    }
    // Codes 1 and 2 bracket the work: 2 is sent even when the repair failed, so the host is never
    // left with a repair that seems to go on.
    status(1);
    int result = syncFS_->repairFS(1);
    if (!syncFS_->flushAllTlbHandles())
        VLOG("ERROR: TarvenixFS - the repaired handles could not all be written");
    status(2);
    if (result != 0) {
        VLOG("ERROR: TarvenixFS - the repair did not run (%d)", result);
        return false;
    }
    repairPending_ = false;
    return true;
}

bool TarvenixFS::repairIfPending()
{
    return runRepair();
}

bool TarvenixFS::stopFileServer()
{
    bool ok = true;
    if (fuseServing_) {
        // The wait may run out just as the mount goes away, so the mount state is asked once more
        // before giving up. While the volume is still mounted, FUSE keeps its SyncFS and the mount
        // path is kept too.
        ok = waitFuseUnmount(fuseWaitMs_) || !isFuseMounted();
        if (ok) {
            setFuseClientFS(nullptr);
            fuseServing_ = false;
        }
    }
    // The NFS server is stopped whatever became of the FUSE mount; the call does nothing when none
    // runs.
    stopNfsServer();
    if (ok)
        mountPath_.clear();
    return ok;
}

// Ends the file service and the session's revision but keeps the SyncFS and the layers below,
// unlike unmountFS. The repair is tried before the checkpoint closes.
bool TarvenixFS::close()
{
    if (!syncFS_) {
        VLOG("ERROR: TarvenixFS::close - syncFs is NULL");
        return false;
    }
    if (!stopFileServer()) {
        VLOG("ERROR: TarvenixFS::close - cannot stop FUSE/NFS service");
        return false;
    }
    runRepair();
    if (syncFS_->isCheckpointOpen())
        return syncFS_->closeCheckpoint() == 0;
    return true;
}

// The argument is not used. False comes back only when the file service could not be stopped, and
// then nothing else has been taken down; a revision that fails to close is logged and the unmount
// goes on.
bool TarvenixFS::unmountFS(bool)
{
    VLOG("INFO: TarvenixFS::unmountFS");
    // Nothing is pulled from under a volume still in use: the host must have
    // let go of the FUSE mount, and the NFS server must have stopped.
    if (!stopFileServer()) {
        VLOG("ERROR: TarvenixFS::unmountFS - cannot stop FUSE/NFS service");
        return false;
    }
    // The link server loses the store before the device is disconnected and the layers are freed,
    // so calls arriving from now on find no store.
    served_.set(nullptr);
    disconnectDevice();
    account_.clear();
    if (syncFS_) {
        runRepair();
        if (syncFS_->isCheckpointOpen() && syncFS_->closeCheckpoint() != 0)
            VLOG("ERROR: TarvenixFS::unmountFS - the session's revision could not be closed");
        syncFS_.reset();
    }
    teardown();
    return true;
}

// Frees from the top down, because the engine points into the local store and the store into its
// LocalClientFS. The SyncFS, which uses the engine, must be gone already.
void TarvenixFS::teardown()
{
    duo_.reset();
    local_.reset();
    clientFS_.reset();
    repairPending_ = false;
    domain_ = nullptr;
}

// False also when no repository is open. While a session's own checkpoint is open the answer is
// false as well, so it tells about the last run only before mountSyncFS.
bool TarvenixFS::wasClosedCleanly()
{
    if (!local_)
        return false;
    auto lock = storeLock();
    return !local_->isDBCheckpointOpen();
}

// Answers 0xFFFFFFFF while nothing is mounted. A fixed revision is returned as it was asked for,
// even if setActiveRevID refused it at the mount.
uint32_t TarvenixFS::getActiveRevID()
{
    if (!local_ || !syncFS_)
        return 0xFFFFFFFFu;
    if (revisionToShow_ != -1)
        return uint32_t(revisionToShow_);
    auto lock = storeLock();
    return local_->getCurRevID();
}

bool TarvenixFS::openNewCheckpoint()
{
    return syncFS_ && syncFS_->openNewCheckpoint() == 0;
}

bool TarvenixFS::flush()
{
    return syncFS_ ? syncFS_->flush() : false;
}

bool TarvenixFS::getRepositoryProperties(RepositoryStruct *out)
{
    if (!local_)
        return false;
    auto lock = storeLock();
    local_->getRepositoryProperties(out);
    return true;
}

// Opens the path read-only with its own objects, so it does not depend on the repository this
// object has open. Only the fields listed are copied; others in `out`, such as versionID, keep the
// caller's values.
bool TarvenixFS::readRepositoryProperties(const std::string &path, RepositoryStruct *out)
{
    LocalClientFS fs(path.c_str());
    LocalSyncIF store(&fs, LocalSyncIF::Mode::ReadOnly);
    if (!store.isUsable())
        return false;
    RepositoryStruct props;
    store.getRepositoryProperties(&props);
    out->logicalSize = props.logicalSize;
    out->referencedBytes = props.referencedBytes;
    out->unreferencedBytes = props.unreferencedBytes;
    out->freeBytes = props.freeBytes;
    out->reserved = props.reserved;
    out->dataFlags = props.dataFlags;
    out->usedFlags = props.usedFlags;
    return true;
}

// ---- Password ----

uint32_t TarvenixFS::authenticate(const std::string &account, const std::string &password)
{
    // The count rises before the check and returns to 0 on success or when the attempt is
    // cancelled. With a limit of 3, three wrong passwords are each checked and the fourth call
    // gives up without looking at the password.
    if (failedAttempts_ >= kMaxFailedAttempts) {
        cancelAuthentication();
        return kAuthGivenUp;
    }
    failedAttempts_++;
    if (domain_ == nullptr) {
        VLOG("ERROR: TarvenixFS::authenticate: Encryption domain is null");
        return uint32_t(-1);
    }
    std::memset(domain_->firstKey.id, 0, sizeof domain_->firstKey.id);
    domain_->flags = 130;
    RecordInfo record;
    const bool hasRecord = getConnectedClient(record);
    (void)account;
    // Set by checkDevice when it accepted a device. It is taken and cleared here before any path
    // returns, so it counts for one call.
    const bool expected = deviceExpected_;
    deviceExpected_ = false;
    // A record of the connect type sends the check to the device, whose root record decides;
    // restore and connect-back records are checked against the local copy.
    if (hasRecord && record.connectionType == devlink::SYNCIF_CONN_CONNECT)
        return authenticateWithDevice(password, record);
    if (expected) {
        // The connect that was checked is gone: no local check stands in.
        VLOG("ERROR: TarvenixFS::authenticate - the device's record is gone; refused");
        checked_.reset();
        return kAuthRecordGone;
    }
    return authenticateLocally(password, hasRecord, record);
}

uint32_t TarvenixFS::authenticateLocally(const std::string &password, bool hasRecord, const RecordInfo &record)
{
    if (!local_) {
        VLOG("ERROR: TarvenixFS::authenticate: no local account open");
        return uint32_t(-1);
    }
    KeyCheck key;
    {
        // The lock is held over check, rebuild and second check, so no transfer can write the
        // store in between. Only a missing root record leads to a rebuild; a wrong password is
        // reported at once.
        auto lock = storeLock();
        key = deriveAccountKey(local_.get(), password, domain_);
        if (key == KeyCheck::NoRootRecord) {
            VLOG("ERROR: TarvenixFS::authenticate - bad encryption key");
            local_->reconstruct(1);
            key = deriveAccountKey(local_.get(), password, domain_);
        }
    }
    if (key == KeyCheck::WrongPassword) {
        VLOG("INFO: TarvenixFS::authenticate: Incorrect password");
        return kAuthWrongPassword;
    }
    if (key == KeyCheck::NoRootRecord)
        return 1;
    if (key != KeyCheck::Fits)
        return uint32_t(-1);
    // The server must accept the mark for this GUID, or the call fails although the password was
    // right, and the attempt stays counted.
    if (hasRecord && (record.connectionType == devlink::SYNCIF_CONN_RESTORE_ACC ||
                      record.connectionType == devlink::SYNCIF_CONN_CONNECT_BACK)) {
        // The device may now read this computer's copy through the server.
        if (!server_.passwordChecked(record.guid))
            return uint32_t(-1);
    }
    failedAttempts_ = 0;
    return 0;
}

// The client is returned even when the connection failed, so callers must look at *result.
// settings_ is shared by all connections made here and is filled anew for each.
std::unique_ptr<devlink::BRemoteSyncIF> TarvenixFS::connectDeviceServer(const RecordInfo &record, int *result)
{
    // The device's own server, at the address of the record being checked
    // (for call 94 the address the call named): the server then admits that
    // address only.
    settings_.computerID = computerId_;
    settings_.deviceGUID = record.guid;
    settings_.address = record.address;
    settings_.port = record.port;
    settings_.readyWaitSeconds = readyWaitSeconds_;
    auto client = std::make_unique<devlink::BRemoteSyncIF>(computerId_, host_);
    *result = client->connectToServer(&settings_, true);
    return client;
}

// Tests password and device without touching the open repository. On success the connection stays
// in checked_, with its GUID, for authenticate to take over; the refusals after connecting go
// through refuseCheckedDevice, which tells the device and drops its record.
uint32_t TarvenixFS::checkDevice(const std::string &password, const std::string &copyPath)
{
    // Traces of an earlier check are wiped first, so an early return cannot leave an old
    // connection or an old approval behind.
    checked_.reset();
    checkedGuid_.clear();
    checkedOutcomeSent_ = false;
    deviceExpected_ = false;
    RecordInfo record;
    if (!getConnectedClient(record) || record.connectionType != devlink::SYNCIF_CONN_CONNECT) {
        VLOG("ERROR: TarvenixFS::checkDevice - the connect's record is gone");
        return kAuthRecordGone;
    }
    int connected = 0;
    auto client = connectDeviceServer(record, &connected);
    if (connected != 0) {
        VLOG("ERROR: TarvenixFS::checkDevice: could not connect to server %s:%d. connectToServer returned %d",
             record.address.c_str(), record.port, connected);
        // No connection exists over which to tell the device, so only its record is dropped.
        server_.removeRecord();
        return kAuthUnreachable;
    }
    checked_ = std::move(client);
    checkedGuid_ = record.guid;
    uint8_t deviceSalt[16];
    std::vector<uint8_t> root(131072);
    // Goes in as the buffer's capacity, 131072 bytes, and is used afterwards as the length of the
    // root record.
    uint32_t length = uint32_t(root.size());
    if (!checked_->getSalt(deviceSalt) || !checked_->getAuthInfo(root.data(), &length)) {
        VLOG("ERROR: TarvenixFS::checkDevice: the device gave no salt or root record");
        refuseCheckedDevice(0xFFFFFFFFu);
        return uint32_t(-1);
    }
    if (!devlink::passwordFitsRootRecord(password, deviceSalt, root.data(), length)) {
        VLOG("INFO: TarvenixFS::checkDevice: Incorrect password (remote SyncIF)");
        refuseCheckedDevice(0xFFFFFFFFu);
        return kAuthWrongPassword;
    }
    // The local copy, read-only beside whatever runs on it.
    struct stat st;
    if (copyPath.empty() || ::stat(copyPath.c_str(), &st) != 0) {
        deviceExpected_ = true;
        return 0; // a device this computer has never seen
    }
    // The store uses `fs`, which must therefore be declared first: locals are destroyed in reverse
    // order, the store before its file system.
    LocalClientFS fs(copyPath.c_str());
    LocalSyncIF copy(&fs, LocalSyncIF::Mode::ReadOnly);
    uint8_t localSalt[16];
    if (!copy.isUsable() || !copy.getSalt(localSalt)) {
        deviceExpected_ = true;
        return 0; // nothing of a copy yet: the device's salt is taken
    }
    if (std::memcmp(localSalt, deviceSalt, sizeof localSalt) != 0) {
        VLOG("ERROR: TarvenixFS::checkDevice - the device's repository is not this computer's copy of the account "
             "(another salt); the copy is kept untouched");
        refuseCheckedDevice(kAuthOtherRepository);
        return kAuthOtherRepository;
    }
    std::vector<uint8_t> localRoot(131072);
    uint32_t localLength = 0;
    // A copy whose first sync stopped before the root record came has a salt but no root. The
    // local test is then skipped and the device's own root record decides.
    const bool hasRoot = copy.readHandle(SyncFS::kRootHandle, localRoot.data(), uint32_t(localRoot.size()),
                                         &localLength, SyncIF::kCurrentRev, nullptr, 0);
    if (hasRoot && !devlink::passwordFitsRootRecord(password, localSalt, localRoot.data(), localLength)) {
        VLOG("INFO: TarvenixFS::checkDevice: Incorrect password (localSyncIF)");
        refuseCheckedDevice(0xFFFFFFFFu);
        return kAuthWrongPassword;
    }
    // Only a copy with a closed revision has chunks to compare. A closed revision of 5 leads to
    // the chunk test; 0 and 0xFFFFFFFF skip it.
    if (copy.getClosedRevID() != 0xFFFFFFFFu && copy.getClosedRevID() > 0) {
        // A known account: the device shows chunks of the copy, which a peer
        // that replays recorded check replies cannot.
        checked_->sendAuthOutcome(0);
        checkedOutcomeSent_ = true;
        if (!deviceShowsChunks(copy)) {
            VLOG("ERROR: TarvenixFS::checkDevice - the device did not show the copy's chunks; refused");
            refuseCheckedDevice(kAuthDeviceMismatch);
            return kAuthDeviceMismatch;
        }
    }
    deviceExpected_ = true;
    return 0;
}

// Reads randomly picked chunks from the copy and from the device and compares length and bytes.
// One chunk that the device cannot give, or gives differently, ends the test with false.
bool TarvenixFS::deviceShowsChunks(LocalSyncIF &copy)
{
    std::list<ExtStoreDescID> all;
    if (!copy.getChunkInfo(0, &all))
        return false;
    const uint32_t closed = copy.getClosedRevID();
    std::vector<ExtStoreDescID> candidates;
    // Only chunks in use and from closed revisions count. With closed revision 5, a chunk of
    // revision 5 with one reference qualifies; one of revision 6, or one without references, does
    // not.
    for (const ExtStoreDescID &c : all)
        if (c.refCount > 0 && c.revID <= closed)
            candidates.push_back(c);
    if (candidates.empty())
        return true; // nothing stored yet to show
    std::random_device seed;
    std::mt19937_64 pick(seed());
    // The order is drawn anew for each check, so the device cannot know beforehand which chunks
    // will be asked for.
    std::shuffle(candidates.begin(), candidates.end(), pick);
    int shown = 0;
    std::vector<uint8_t> mine, theirs;
    for (const ExtStoreDescID &c : candidates) {
        if (shown == kChunksShown)
            break;
        // Leaves 4096 bytes beyond the recorded size; a recorded size of 0 still gives a buffer of
        // 4097. Both sides get the same room, so their lengths can be compared.
        const uint32_t room = std::max<uint32_t>(c.size, 1) + 4096;
        mine.resize(room);
        theirs.resize(room);
        uint32_t mineLength = 0, theirLength = 0;
        if (!copy.readChunk(c.id, mine.data(), room, &mineLength, false))
            continue; // unreadable here: another one is asked for
        if (!checked_->readChunk(c.id, theirs.data(), room, &theirLength, false) || theirLength != mineLength ||
            std::memcmp(mine.data(), theirs.data(), mineLength) != 0)
            return false;
        shown++;
    }
    return true;
}

// Uses the open checked connection when there is one, otherwise makes a short one of its own just
// to deliver the outcome. Either way the check's state is cleared, and the record is removed last,
// since its address and GUID are needed for the connection.
void TarvenixFS::refuseCheckedDevice(uint32_t outcome)
{
    RecordInfo record;
    const bool hasRecord = getConnectedClient(record);
    if (checked_) {
        if (checked_->isConnected()) {
            checked_->sendAuthOutcome(outcome);
            checked_->disconnect();
        }
        checked_.reset();
    } else if (hasRecord && record.connectionType == devlink::SYNCIF_CONN_CONNECT) {
        settings_.computerID = computerId_;
        settings_.deviceGUID = record.guid;
        settings_.address = record.address;
        settings_.port = record.port;
        settings_.readyWaitSeconds = readyWaitSeconds_;
        devlink::BRemoteSyncIF client(computerId_, host_);
        if (client.connectToServer(&settings_, true) == 0)
            client.sendAuthOutcome(outcome);
        client.disconnect();
    }
    checkedGuid_.clear();
    checkedOutcomeSent_ = false;
    deviceExpected_ = false;
    if (hasRecord)
        server_.removeRecord();
}

void TarvenixFS::refuseDevice(uint32_t outcome)
{
    refuseCheckedDevice(outcome);
}

// Repeats the password check to derive the real key into domain_, brings salt, encryption and
// properties of the local copy in line with the device, then starts the sync. Needs an open
// repository and a record of the connect type.
uint32_t TarvenixFS::authenticateWithDevice(const std::string &password, const RecordInfo &record)
{
    // The checked connection is taken only when it belongs to the same GUID; one of another device
    // is dropped on the next line.
    if (!device_ && checked_ && checkedGuid_ == record.guid)
        device_ = std::move(checked_);
    checked_.reset();
    const bool outcomeSent = checkedOutcomeSent_;
    checkedOutcomeSent_ = false;
    if (!device_) {
        int result = 0;
        device_ = connectDeviceServer(record, &result);
        if (result != 0) {
            VLOG("ERROR: TarvenixFS::authenticate: could not connect to server %s:%d. connectToServer returned %d",
                 record.address.c_str(), record.port, result);
            return kAuthUnreachable;
        }
    }
    uint8_t deviceSalt[16];
    if (!device_->getSalt(deviceSalt)) {
        VLOG("ERROR: TarvenixFS::authenticate: could not get salt from remote SyncIF");
        device_->disconnect();
        device_.reset();
        return uint32_t(-1);
    }
    std::vector<uint8_t> root(131072);
    uint32_t length = uint32_t(root.size());
    if (!device_->getAuthInfo(root.data(), &length)) {
        VLOG("ERROR: TarvenixFS::authenticate: Could not get authentication info from BRemoteSyncIF");
        return uint32_t(-1);
    }
    if (!domain_->generateFromPassword(password, deviceSalt, 130, 0))
        return uint32_t(-1);
    // device_ is kept after a wrong password, so the next attempt uses the same connection and
    // does not connect again.
    if (verifyRootHandleRecord(domain_, root.data(), length) != 0) {
        VLOG("INFO: TarvenixFS::authenticate: Incorrect password (remote SyncIF)");
        return kAuthWrongPassword;
    }
    uint8_t localSalt[16];
    // Without a salt the copy is new and takes the device's. A copy that has one must match, since
    // the same password with another salt derives another key.
    if (local_->getSalt(localSalt)) {
        if (std::memcmp(localSalt, deviceSalt, sizeof localSalt) != 0) {
            // Another repository under the same account: the copy is kept.
            VLOG("ERROR: TarvenixFS::authenticate - the device's repository is not this computer's copy (another "
                 "salt); the copy is kept untouched");
            device_->sendAuthOutcome(kAuthOtherRepository);
            device_->disconnect();
            device_.reset();
            server_.removeRecord();
            return kAuthOtherRepository;
        }
        int local = verifyRootHandleKey(domain_, local_.get());
        // A result of 1 means that no root record was found. The indexes are rebuilt and the root
        // looked up once more before the copy is taken to have none.
        if (local == 1) {
            local_->reconstruct(1);
            local = verifyRootHandleKey(domain_, local_.get());
        }
        // A first sync that stopped before the root record came leaves the
        // device's salt and no root: the device's check stands, and this sync
        // brings the root.
        if (local == 1)
            local = 0;
        if (local != 0) {
            VLOG("INFO: TarvenixFS::authenticate: Incorrect password (localSyncIF)");
            return uint32_t(local == -1 ? kAuthWrongPassword : uint32_t(local));
        }
    } else if (!local_->setSalt(deviceSalt)) {
        VLOG("ERROR: TarvenixFS::authenticate: Could not set salt to the localSyncIF. Aborting!");
        device_->disconnect();
        device_.reset();
        return uint32_t(-1);
    }
    deviceAddress_ = record.address;
    server_.passwordChecked(record.guid);
    // Skipped when checkDevice already told the device on this connection.
    if (!outcomeSent)
        device_->sendAuthOutcome(0);

    // Starts zeroed, so if the device delivers nothing versionID stays 0 and the copy's properties
    // are left alone.
    RepositoryStruct deviceProps{};
    device_->getRepositoryProperties(&deviceProps);
    if (deviceProps.versionID != 0) {
        RepositoryStruct localProps{};
        local_->getRepositoryProperties(&localProps);
        // Only the two lowest bits of the flags are compared: 130 & 3 is 2 and 128 & 3 is 0, so
        // these two differ, while 130 and 2 agree. A copy with logical size 0 holds nothing to
        // convert.
        if ((deviceProps.dataFlags & 3) != (localProps.dataFlags & 3) && localProps.logicalSize > 0) {
            VLOG("WARN: Device has been encrypted since last connecting: encryption needed");
            status(3);
            // A copy of the domain with the same keys and the device's flags; domain_ itself stays
            // as derived. The conversion must succeed before the device's properties are stored
            // below, or the flags would describe data still in the old form.
            EncryptionDomain target = *domain_;
            target.flags = uint8_t(deviceProps.dataFlags);
            if (ModifyRepositoryEncryption::convertData(*local_, target) != 0) {
                VLOG("ERROR: Encryption failed");
                status(5);
                if (removeAccount)
                    removeAccount(account_);
                return uint32_t(-1);
            }
            status(4);
        }
        // The logical size stays the copy's own until the sync brings the
        // device's revision (the engine takes the device's figure then).
        deviceProps.logicalSize = localProps.logicalSize;
        local_->setRepositoryProperties(deviceProps);
    }
    if (!attachDevice(record.guid)) {
        // The engine told the device and the host, and dropped the record.
        VLOG("ERROR: TarvenixFS::authenticate - the device's sync could not start");
        return kAuthSyncFailed;
    }
    failedAttempts_ = 0;
    return 0;
}

// How the device learns of it depends on how far it came: over the checked connection, by the
// status of its record for a restore, over a connection made for this, or over device_. The
// attempt count starts again at 0 on each path. Apart from a restore whose status cannot be set,
// the result is non-zero only when the connection made for this fails.
int TarvenixFS::cancelAuthentication()
{
    deviceExpected_ = false;
    if (checked_) {
        refuseCheckedDevice(0xFFFFFFFFu);
        disconnectDevice();
        failedAttempts_ = 0;
        return 0;
    }
    RecordInfo record;
    const bool hasRecord = getConnectedClient(record);
    // The restoring device is a client of this server, so the status on its record carries the
    // news; the record stays and no connection is made.
    if (hasRecord && record.connectionType == devlink::SYNCIF_CONN_RESTORE_ACC) {
        failedAttempts_ = 0;
        return server_.setAuthStatus(record.guid, devlink::SYNCIF_AUTH_CANCELLED) ? 0 : -1;
    }
    int result = 0;
    if (!device_ && hasRecord && record.connectionType == devlink::SYNCIF_CONN_CONNECT) {
        // Tell the device, on a connection of its own, that this computer gave up.
        settings_.computerID = computerId_;
        settings_.deviceGUID = record.guid;
        settings_.address = record.address;
        settings_.port = record.port;
        settings_.readyWaitSeconds = readyWaitSeconds_;
        devlink::BRemoteSyncIF client(computerId_, host_);
        result = client.connectToServer(&settings_, true);
        if (result != 0)
            VLOG("ERROR: TarvenixFS::cancelAuthentication: could not connect to server %s:%d. connectToServer "
                 "returned %d",
                 record.address.c_str(), record.port, result);
        else
            client.sendAuthOutcome(0xFFFFFFFFu);
        client.disconnect();
        // The record is dropped even when the device could not be reached, so that the connect
        // does not stay pending.
        server_.removeRecord();
    } else if (device_) {
        if (device_->isConnected()) {
            device_->sendAuthOutcome(0xFFFFFFFFu);
            device_->disconnect();
        } else {
            VLOG("ERROR: TarvenixFS::giveUpAuthentication - BRemoteSyncIF is not connected");
        }
        device_.reset();
        if (hasRecord)
            server_.removeRecord();
    } else if (hasRecord) {
        server_.setAuthStatus(record.guid, devlink::SYNCIF_AUTH_CANCELLED);
    } else {
        VLOG("WARN: TarvenixFS::cancelAuthentication - cancelling authentication in the LocalSyncIF");
    }
    disconnectDevice();
    failedAttempts_ = 0;
    return result;
}

// ---- The connected device's record ----

bool TarvenixFS::getConnectedClient(RecordInfo &out)
{
    return server_.recordInfo(out);
}

bool TarvenixFS::isConnectCallClient()
{
    RecordInfo r;
    return getConnectedClient(r) && r.connectionType == devlink::SYNCIF_CONN_CONNECT;
}

bool TarvenixFS::isConnectBackClient()
{
    RecordInfo r;
    return getConnectedClient(r) && r.connectionType == devlink::SYNCIF_CONN_CONNECT_BACK;
}

bool TarvenixFS::isRestoreAccountClient()
{
    RecordInfo r;
    return getConnectedClient(r) && r.connectionType == devlink::SYNCIF_CONN_RESTORE_ACC;
}

// The GUID comes from the current record, so without a connected client nothing is set and the
// answer is false.
bool TarvenixFS::setClientAuthStatus(int status)
{
    RecordInfo r;
    return getConnectedClient(r) && server_.setAuthStatus(r.guid, status);
}

void TarvenixFS::dropConnectedClient()
{
    server_.removeRecord();
}

bool TarvenixFS::removeConnectedClient()
{
    server_.removeRecord();
    return true;
}

// Needs an open repository, as middle() makes no engine without one. device_ is empty after the
// call whatever the result, so a failed start leaves nothing here to disconnect.
bool TarvenixFS::attachDevice(const std::string &guid)
{
    // The engine owns the client from here on; it returns once the
    // background transfer runs (or the sync ended).
    middle();
    return duo_->connectSlave(device_.release(), guid, &server_, true);
}

// Can be called repeatedly and in any state. device_ holds a client only until attachDevice gives
// it away; after that the engine has to end the session. The answer is -1 when no engine exists
// and 0 otherwise, even if no device was connected.
int TarvenixFS::disconnectDevice()
{
    {
        // The device's NFS access ends with its session.
        std::lock_guard<std::mutex> lock(nfsMutex_);
        if (nfs_)
            nfs_->withdrawClient();
    }
    if (device_) {
        device_->disconnect();
        device_.reset();
    }
    if (!duo_)
        return -1;
    if (duo_->isSlaveConnected())
        duo_->disconnectSlave();
    return 0;
}
