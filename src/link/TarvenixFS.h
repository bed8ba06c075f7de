// The controller of the one account open on this computer: its repository
// stack, the device-link server that serves it, the file service that shows
// it on the host, and the password check.
//
// The stack, built bottom-up and owned here:
//   LocalClientFS over the account's repository folder
//   LocalSyncIF over it (opened for maintenance: a revision left open by a
//     run that did not end stays open until the next mount repairs it)
//   DuoSyncIF over the local store (the device attached while a sync runs;
//     made on first need, see middle())
//   while mounted, SyncFS over the mirroring layer.
// The device-link server (LinkServer) is created with the controller and
// serves whichever store the controller hands it: none before a login, the
// local store after openRepository, the SyncFS after mountSyncFS. A store is
// handed over only once built, and withdrawn (ServedStore::set waits for the
// calls running on it) before it is destroyed.
//
// The file service: the FUSE bridge when libfuse is present (the host mount
// itself is the caller's: SysCallThread's mount task runs the bridge), else
// the program's own NFS server over the SyncFS, started at mount on a thread
// of its own, on loopback. It admits one more address only when the checked
// device of the open session asked for its port (RPC_GET_NFS_PORT).
//
// A repository left with a revision open is rebuilt and repaired at its next
// mount, with status notices 1 and 2 around a repair that actually ran; a
// repair that cannot run because a sync interval is open (a device's sync is
// filling the store) is held back and run, with its notices, once the
// interval has closed (repairIfPending).
//
// Threads: the controller has no lock of its own; the caller runs one
// session operation at a time (openRepository, authenticate,
// cancelAuthentication, mountSyncFS, close, unmountFS). The server and NFS
// threads reach the stores only through the pointers handed to them.
#pragma once

#include "ConnectionSettings.h"
#include "EncryptionDomain.h"
#include "HostAccessUtils.h"
#include "LinkServer.h"
#include "MasterMutex.h"
#include "ServedStore.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace devlink {
class BRemoteSyncIF;
class DuoSyncIF;
}
class LocalClientFS;
class LocalSyncIF;
class NFSFileServer;
class SyncFS;
class SyncIF;
struct RepositoryStruct;

class TarvenixFS {
public:
    // Results of authenticate besides 0 and -1.
    static constexpr uint32_t kAuthGivenUp = 160;
    static constexpr uint32_t kAuthWrongPassword = 161;
    static constexpr uint32_t kAuthUnreachable = 162;
    // The connect's record is gone (or is no connect) when its check runs.
    static constexpr uint32_t kAuthRecordGone = 164;
    // The device's repository is not the local copy's (another salt).
    static constexpr uint32_t kAuthOtherRepository = 165;
    // The device could not show the local copy's chunks (a replayed check).
    static constexpr uint32_t kAuthDeviceMismatch = 166;
    // The device's sync could not start; nothing was mounted.
    static constexpr uint32_t kAuthSyncFailed = 167;
    // How many chunks of the copy's closed revisions a known device must show.
    static constexpr int kChunksShown = 3;
    static constexpr int kMaxFailedAttempts = 5;

    // Ports: the device-link server's, the third server's and the NFS
    // server's; each is the first tried (taken: the next free one up; 0: any
    // free port). The application passes 32896, 32898, 32897.
    TarvenixFS(HostAccessUtils *host, const std::string &computerId, int syncIfPort, int serverPort, int nfsPort);
    // Detaches a device; tears the stack down when it still stands.
    ~TarvenixFS();
    TarvenixFS(const TarvenixFS &) = delete;
    TarvenixFS &operator=(const TarvenixFS &) = delete;

    // ---- Servers ----
    // The address the device-link server listens on (empty: all). Before
    // startSyncIfServer.
    void setListenAddress(const std::string &address) { listenAddress_ = address; }
    void setSyncIfPort(int port) { syncIfPort_ = port; }
    // Binds and starts the server thread: 0, or -1 (serverError() says why).
    int startSyncIfServer();
    const std::string &serverError() const { return serverError_; }
    // The port bound, -1 before.
    int getSyncIfServerPort() const { return server_.port(); }
    devlink::LinkServer &server() { return server_; }
    // Serve over the program's NFS server even when FUSE is present.
    void setUseNfs(bool nfs) { forceNfs_ = nfs; }
    bool usesFuse() const;
    // The NFS server's port while it runs, else -1.
    int nfsPort() const { return nfsBound_.load(); }
    // Starts the NFS server over what is mounted: 0 or -1.
    int startNfsServer();
    // The third server: nothing runs on it.
    int startTarvenixServer();

    // ---- The stack ----
    bool openRepository(const std::string &path, EncryptionDomain *domain, int revisionToShow);
    bool openRepository(const std::string &path, EncryptionDomain *domain, const std::string &account,
                        int revisionToShow);
    bool mountSyncFS(const std::string &mountPath);
    // Ends the session keeping the stack: stops the file service, closes the
    // revision. False when the file service did not stop or the revision
    // could not be closed.
    bool close();
    // Stops the file service and tears the whole stack down. False, with the
    // stack and the served store left as they were, while the FUSE mount or
    // the NFS server still serves the SyncFS.
    bool unmountFS(bool closeAll);
    // Runs a repair held back by an open sync interval once it has closed;
    // true when one ran now.
    bool repairIfPending();
    bool isRepairPending() const { return repairPending_; }

    bool isOpen() const { return local_ != nullptr; }
    bool isMounted() const { return syncFS_ != nullptr; }
    bool wasClosedCleanly();
    uint32_t getActiveRevID();
    bool openNewCheckpoint();
    bool flush();
    bool getRepositoryProperties(RepositoryStruct *out);
    static bool readRepositoryProperties(const std::string &path, RepositoryStruct *out);
    const std::string &accountName() const { return account_; }
    const std::string &mountPath() const { return mountPath_; }
    // The local store (null when none is open); tests and the sync engine.
    LocalSyncIF *localStore() { return local_.get(); }
    // The sync engine, once made.
    devlink::DuoSyncIF *syncEngine() { return duo_.get(); }
    SyncFS *syncFS() { return syncFS_.get(); }
    // The store the device-link server offers now (a snapshot; tests).
    SyncIF *servedStore() { return served_.use().get(); }

    // ---- Password ----
    // 0 authenticated; 160 after five failed attempts (given up); 161 wrong
    // password; 162 device unreachable; 164 the checked connect's record is
    // gone; 165 the device's repository is not the copy's; 167 the device's
    // sync could not start (the engine told the device and the host, nothing
    // is mounted); -1 other failures; 1 the local repository has no root
    // record.
    uint32_t authenticate(const std::string &account, const std::string &password);
    // Checks the device of a connect's record before anything changes on
    // this computer (no account, folder or running session is touched):
    // connects to it, checks the password against its root record, and, when
    // `copyPath` holds a local copy, checks that the device's repository is
    // that copy's (same salt, the password opens the copy) and that the device
    // shows kChunksShown chunks of the copy's closed revisions chosen at
    // random. 0, with the connected client kept for authenticate; else a
    // result of authenticate, and the device was told its refusal and the
    // record dropped (the running session keeps its own device).
    uint32_t checkDevice(const std::string &password, const std::string &copyPath);
    // Tells the device of the connect's record its refusal (`outcome`) and
    // drops the record; a running session and its device are untouched.
    void refuseDevice(uint32_t outcome);
    int cancelAuthentication();
    // Removes an account through the application (a failed re-encryption).
    std::function<void(const std::string &account)> removeAccount;

    // ---- The connected device's record ----
    bool getConnectedClient(devlink::RecordInfo &out);
    bool isConnectCallClient();
    bool isConnectBackClient();
    bool isRestoreAccountClient();
    bool setClientAuthStatus(int status);
    void dropConnectedClient();
    bool removeConnectedClient();
    int disconnectDevice();

    // How long the device check waits for the device to be ready.
    void setDeviceReadyWait(int seconds) { readyWaitSeconds_ = seconds; }
    // How long stopping the file service waits for the FUSE mount to end.
    void setFuseUnmountWaitMs(int ms) { fuseWaitMs_ = ms; }

private:
    bool stopFileServer();
    void stopNfsServer();
    void teardown();
    // The layer the SyncFS is built on (see the header comment).
    SyncIF *middle();
    void status(int code);
    void syncError(int code);
    bool runRepair();
    bool attachDevice(const std::string &guid);
    // Refuses the record's device with `outcome`: told on the checked client
    // when there is one, else on a connection of its own; the record dropped.
    void refuseCheckedDevice(uint32_t outcome);
    // Chunks of the copy's closed revisions, read from `copy` and the device
    // and compared; false on a mismatch or a refusal.
    bool deviceShowsChunks(LocalSyncIF &copy);
    // The master mutex of the engine once made (the engine's transfer writes
    // the local store), else nothing to take.
    std::unique_lock<MasterMutex> storeLock();
    uint32_t authenticateWithDevice(const std::string &password, const devlink::RecordInfo &record);
    uint32_t authenticateLocally(const std::string &password, bool restoreClient,
                                 const devlink::RecordInfo &record);

    HostAccessUtils *host_;
    std::string computerId_;
    int syncIfPort_, serverPort_, nfsPortWanted_;
    std::string listenAddress_;
    std::string serverError_;

    ServedStore served_;
    devlink::LinkServer server_;
    std::thread serverThread_;

    EncryptionDomain *domain_ = nullptr;
    int revisionToShow_ = -1;
    std::unique_ptr<LocalClientFS> clientFS_;
    std::unique_ptr<LocalSyncIF> local_;
    // Made on first need (a device attached, a mount): until then a revision
    // left open by a run that did not end stays exactly as found.
    std::unique_ptr<devlink::DuoSyncIF> duo_;
    std::unique_ptr<SyncFS> syncFS_;
    std::string account_;
    std::string mountPath_;
    bool repairPending_ = false;
    int failedAttempts_ = 0;
    std::string deviceAddress_;
    // Where the device's own server is; the device clients keep a pointer.
    // A client of the device's own server at the record's address, connected
    // (*result: connectToServer's answer, 0 when it worked).
    std::unique_ptr<devlink::BRemoteSyncIF> connectDeviceServer(const devlink::RecordInfo &record, int *result);
    devlink::ConnectionSettings settings_;
    int readyWaitSeconds_ = 180;
    // The device client of an authentication, until the sync engine owns it.
    std::unique_ptr<devlink::BRemoteSyncIF> device_;
    // The client checkDevice connected, kept for the authentication of the
    // same record; whether that check told the device outcome 0 already.
    std::unique_ptr<devlink::BRemoteSyncIF> checked_;
    std::string checkedGuid_;
    bool checkedOutcomeSent_ = false;
    // A check passed: the authentication must find the connect's record.
    bool deviceExpected_ = false;

    bool forceNfs_ = false;
    int fuseWaitMs_ = 10000;
    bool fuseServing_ = false;
    std::mutex nfsMutex_; // the NFS server object and its admitted address
    std::unique_ptr<NFSFileServer> nfs_;
    std::thread nfsThread_;
    std::atomic<int> nfsBound_{-1};
};
