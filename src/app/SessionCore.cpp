/*
 * Runs an account's session from login through mount to logout, one operation at a time under the
 * recursive sessionMutex_. Device-link callbacks that change the session, and the menu's requests,
 * are queued with post() and run by sessionLoop on one thread; the management calls take the mutex
 * on their caller's thread instead. A login opens the repository, authenticates and normally ends
 * in startSession, which mounts; logout goes through endSession, which unmounts. A snapshot under
 * stateMutex_ lets readers see the state without waiting for an operation. Preference 7 remembers
 * the account that startUp logs in again.
 */
#include "SessionCore.h"

#include "AppPaths.h"
#include "AppSettings.h"
#include "DesktopUtils.h"
#include "HostAccess.h"
#include "LocalClientFS.h"
#include "LocalSyncIF.h"
#include "Launcher.h"
#include "Log.h"
#include "MessageCatalog.h"
#include "MountPathPlaceholder.h"
#include "RootRecordCheck.h"
#include "SessionStatus.h"
#include "SyncCallAm.h"
#include "SysCallThread.h"
#include "VirtualBoxLaunch.h"

#include <atomic>
#include <sys/stat.h>
#include <cmath>
#include <cstdio>
#include <thread>

namespace {
// The host table holds plain function pointers without an object, so the slots find theirs here.
// The constructor sets it and the destructor clears it; a second SessionCore would take the slots
// over from the first. Each slot loads it once and does nothing on null.
std::atomic<SessionCore *> gCore{nullptr};
}

// The slots are in the host table and the session thread runs before the controller is made with
// the table's address, so a callback from the controller has a queue to post to.
SessionCore::SessionCore(AppSettings &settings, std::function<void(const std::string &)> print,
                         SessionAsker &asker, Options options)
    : settings_(settings), print_(std::move(print)), asker_(asker), options_(options)
{
    gCore = this;
    setHostAccessSettings(&settings_);
    initHostAccess(&host_);
    host_.error = 0;
    host_.connectFnPtr = connectSlot;
    host_.restoreAccountFnPtr = restoreAccountSlot;
    host_.connectBackFnPtr = connectBackSlot;
    host_.connectIsCompleteFnPtr = connectIsCompleteSlot;
    host_.progressFnPtr = progressSlot;
    host_.statusFnPtr = statusSlot;
    host_.syncErrorFnPtr = syncErrorSlot;
    host_.transferRateFnPtr = transferRateSlot;
    sessionThread_ = std::thread([this] { sessionLoop(); });
    settings_.setPostSyncWork([this] { post([this] { postSyncWork(); }); });
    ctl_ = std::make_unique<TarvenixFS>(&host_, settings_.getComputerId(), 32896, 32898, 32897);
    ctl_->setUseNfs(options_.nfs);
    ctl_->server().onRequest = [this](const std::string &line) { print_("request " + line); };
    // A failed re-encryption gives the account up from inside authenticate,
    // on the session thread: the account leaves the settings here, its stack
    // and folder go once authenticate has returned (finishRemoval).
    ctl_->removeAccount = [this](const std::string &account) {
        VLOG("SessionCore: removing %s after a failed re-encryption", account.c_str());
        removalAsked_ = account;
    };
}

SessionCore::SessionCore(AppSettings &settings, std::function<void(const std::string &)> print,
                         SessionAsker &asker)
    : SessionCore(settings, std::move(print), asker, Options())
{
}

SessionCore::~SessionCore()
{
    stop();
    // The slots do nothing from here on; then the session ends and every
    // session thread is joined.
    settings_.setPostSyncWork(nullptr);
    gCore = nullptr;
    // Ends the session while the controller still exists and the session thread can still finish
    // what it is doing. The call does nothing new if the program already shut down in good order.
    shutdown();
    {
        std::lock_guard<std::mutex> lock(opsMutex_);
        // Operations still in the queue are dropped: the loop returns on this flag before it takes
        // the next one, and post() accepts nothing more.
        closing_ = true;
        opsCv_.notify_all();
    }
    if (sessionThread_.joinable())
        sessionThread_.join();
    // The controller goes only after the session thread is joined, because the operations on that
    // thread use ctl_ without testing it for null.
    ctl_.reset();
    if (sysCallsStarted_)
        stopSysCallThread(10000, true);
    setHostAccessSettings(nullptr);
}

// Returns the port the controller reports, or -1 with `error` filled in when the server does not
// start. A system-call thread that fails to start is only logged: devices can still connect, and
// the destructor then skips stopping that thread.
int SessionCore::bind(const std::string &address, int port, std::string &error)
{
    ctl_->setListenAddress(address);
    ctl_->setSyncIfPort(port);
    if (ctl_->startSyncIfServer() != 0) {
        error = ctl_->serverError();
        return -1;
    }
    // Without FUSE the system-call thread mounts over NFS.
    setSysCallFuseOps(options_.nfs ? nullptr : fuseBridgeMountOps());
    if (startSysCallThread() == 0)
        sysCallsStarted_ = true;
    else
        VLOG("ERROR: SessionCore::bind - could not start the system call thread");
    return ctl_->getSyncIfServerPort();
}

void SessionCore::startUp()
{
    std::string account, guid;
    {
        SyncCallAm lock(settings_.mutex());
        account = settings_.getPreference(7);
        if (account.empty())
            return;
        // A remembered account without a key token, or without a GUID, cannot be logged in from
        // here. It is forgotten, so the next start does not try it again.
        if (!settings_.usrProfiles().hasKeyToken(account) || !settings_.usrProfiles().getGuid(account, guid)) {
            settings_.setPreference(7, "");
            return;
        }
    }
    // The session is tested when the operation runs and not when it is queued: a device's login
    // queued earlier may have started one by then.
    post([this, account, guid] {
        if (!sessionActive_)
            login(account, guid, true);
    });
}

void SessionCore::run()
{
    std::unique_lock<std::mutex> lock(runMutex_);
    // The flag is tested under the mutex before the wait, so a stop() that came before run() is
    // not lost.
    runCv_.wait(lock, [this] { return stopped_; });
}

void SessionCore::stop()
{
    std::lock_guard<std::mutex> lock(runMutex_);
    stopped_ = true;
    runCv_.notify_all();
}

// True when the session was ended in order, now or by an earlier call; false when a running
// operation did not give way in time and the host mount was forced off instead.
bool SessionCore::shutdown()
{
    // No question from here on: an open one is No, the login window closes.
    ending_ = true;
    // The flag goes up before the cancel. An operation released from its window then sees ending_
    // and backs out, which frees the mutex wanted below.
    asker_.cancel();
    std::unique_lock<std::recursive_mutex> lock;
    if (!lockSessionFor(lock, kEndSeconds * 1000)) {
        // An operation that does not give way (a device that never answers):
        // the volume is not left behind without its server.
        std::string mountPoint;
        {
            // The path comes from the snapshot because mountPoint_ belongs to the session mutex,
            // which could not be had.
            std::lock_guard<std::mutex> state(stateMutex_);
            mountPoint = state_.mountPoint;
        }
        VLOG("ERROR: SessionCore::shutdown - a session operation still runs after %d s; the host mount %s is "
             "taken down by force",
             kEndSeconds, mountPoint.c_str());
        if (!mountPoint.empty() && unMountNFSTarvenix(mountPoint, true) != 0)
            VLOG("ERROR: SessionCore::shutdown - the forced unmount of %s failed", mountPoint.c_str());
        return false;
    }
    if (shutDown_)
        return true;
    // No questions, and not logout(): preference 7 keeps its account, so the next startUp logs it
    // in again. A logout would clear it.
    endSession(false, true);
    // A repository can be open without a session, for instance after a login that did not get as
    // far as the mount. endSession does nothing then, so the stack is closed here.
    if (ctl_->isOpen())
        ctl_->unmountFS(true);
    shutDown_ = true;
    return true;
}

// Callable from any thread; operations run in the order they were queued. Once the destructor has
// set closing_, the operation is dropped without a word, so a caller must not wait for it.
void SessionCore::post(std::function<void()> operation)
{
    std::lock_guard<std::mutex> lock(opsMutex_);
    if (closing_)
        return;
    ops_.push_back(std::move(operation));
    opsCv_.notify_all();
}

void SessionCore::sessionLoop()
{
    for (;;) {
        std::function<void()> operation;
        {
            std::unique_lock<std::mutex> lock(opsMutex_);
            opsCv_.wait(lock, [this] { return closing_ || !ops_.empty(); });
            if (closing_)
                return;
            // Moved out so that opsMutex_ is free while the operation runs. An operation can then
            // post another, as a sync error reported from inside one does, without blocking on
            // itself.
            operation = std::move(ops_.front());
            ops_.pop_front();
        }
        // Recursive because the operations lock it again themselves, as createSession and the
        // login inside it do. The end flags are tested after the lock is had, since shutdown may
        // have done its work while this thread waited.
        std::lock_guard<std::recursive_mutex> session(sessionMutex_);
        // After the end, an operation still queued does nothing.
        if (!shutDown_ && !ending_)
            operation();
    }
}

bool SessionCore::ask(const Question &question)
{
    // Covers the questions that come up after the end began; one already open is answered by the
    // asker's cancel.
    if (ending_)
        return false;
    return asker_.question(question);
}

void SessionCore::notice(int code, const std::string &caption, const std::string &text)
{
    // The code also goes to the printed output, where a failed mount reads "message 19".
    print_("message " + std::to_string(code));
    asker_.notice(code, caption, text);
}

// ---- Host-table slots (device-link threads) ----

void SessionCore::connectSlot(const char *account, const char *guid, const char *device, const char *, int)
{
    SessionCore *core = gCore.load();
    if (core == nullptr)
        return;
    // Copied into strings before posting: the closure runs later on another thread, while the
    // pointers need only be valid during this call. A null device name becomes empty, and
    // createSession replaces an empty one with kThisComputer for the login.
    std::string a = account, g = guid, d = device != nullptr ? device : "";
    core->post([core, a, g, d] { core->createSession(a, g, d); });
}

void SessionCore::restoreAccountSlot(const char *account, const char *)
{
    SessionCore *core = gCore.load();
    if (core == nullptr)
        return;
    std::string a = account;
    core->post([core, a] { core->handOver(a, true); });
}

void SessionCore::connectBackSlot()
{
    SessionCore *core = gCore.load();
    devlink::RecordInfo info;
    // This callback has no arguments, so the account is taken from the device link's current
    // record. Without a record there is nothing to hand over.
    if (core == nullptr || !core->server().recordInfo(info))
        return;
    std::string a = info.account;
    core->post([core, a] { core->handOver(a, false); });
}

void SessionCore::connectIsCompleteSlot(int status)
{
    SessionCore *core = gCore.load();
    // Status 0 is passed over because postSyncWork prints the "ok" line of a transfer; only a
    // failure is reported from here.
    if (core == nullptr || status == 0)
        return;
    std::string account = core->activeAccount();
    core->print_("transfer " + (account.empty() ? std::string("-") : account) + " failed");
    core->server().removeRecord();
}

void SessionCore::progressSlot(float fraction)
{
    SessionCore *core = gCore.load();
    if (core == nullptr)
        return;
    // The negated test also catches NaN, for which each comparison is false. So NaN and -0.2 are
    // held as -1, 1.4 as 1, and 0.37 stays as it is.
    const float held = !(fraction >= 0) ? -1.0f : (fraction > 1 ? 1.0f : fraction);
    core->updateState([held](SessionState &s) { s.progress = held; });
    // One line per hundredth, and the ends.
    if (fraction >= 0 && fraction < 1 && std::fabs(fraction - core->lastProgress_) < 0.01f)
        return;
    // Holds the last fraction printed, not the last one reported, so small steps add up: after
    // 0.500 a report of 0.505 is skipped and 0.511 prints "progress 0.51". postSyncWork sets it to
    // -2, which lets the first report of the next transfer through.
    core->lastProgress_ = fraction;
    char text[32];
    std::snprintf(text, sizeof text, "progress %.2f", double(fraction));
    core->print_(text);
}

void SessionCore::statusSlot(int status)
{
    if (SessionCore *core = gCore.load())
        core->print_("status " + std::to_string(status));
}

void SessionCore::syncErrorSlot(int code)
{
    SessionCore *core = gCore.load();
    if (core == nullptr)
        return;
    core->print_("sync-error " + std::to_string(code));
    // A half-synced volume is not left mounted: the session is logged out
    // (unmounted, its revision closed, everything written kept). Posted: the
    // engine reports from inside a session operation too.
    core->post([core] {
        // Several errors may have queued several of these. The first logout that works leaves the
        // rest with nothing to do.
        if (!core->sessionActive_)
            return;
        if (!core->logout(true))
            VLOG("ERROR: SessionCore - the session could not be logged out after a sync error");
    });
}

std::string SessionCore::activeAccount()
{
    std::string account;
    // The name comes from the settings, where login puts it before opening the repository.
    // sessionAccount_ is set only once the volume is up, too late for callbacks that arrive during
    // a login. Empty when no account is active.
    SyncCallAm lock(settings_.mutex());
    settings_.usrProfiles().getActiveUser(account);
    return account;
}

// ---- Session operations (one at a time) ----

void SessionCore::createSession(const std::string &account, const std::string &guid, const std::string &device)
{
    std::lock_guard<std::recursive_mutex> session(sessionMutex_);
    if (shutDown_)
        return;
    VLOG("SessionCore::createSession(%s, %s, %s)", account.c_str(), guid.c_str(), device.c_str());
    // Nothing changes before the device proved the password: the running
    // session, the accounts and their folders stay as they are until then.
    if (sessionActive_ && sessionAccount_ != account &&
        !ask(MessageCatalog::loginAccount(account, device, sessionAccount_))) {
        // "Login account": No keeps the running session.
        ctl_->refuseDevice(0xFFFFFFFFu);
        print_("login " + account + " refused");
        return;
    }
    // The registration worked out, not written yet.
    std::string known;
    bool isNew = false, nameTaken = false;
    {
        SyncCallAm lock(settings_.mutex());
        UsrProfiles &users = settings_.usrProfiles();
        // Three cases follow. A known GUID under its own name is a plain login. A known GUID
        // registered as "home" that now asks for "work" is renamed, unless "work" exists, which
        // refuses it. An unknown GUID is a new account, refused likewise if its name exists.
        const bool knownGuid = users.getUserForGuid(guid, known);
        // The name belongs to another device's account: renaming or adding
        // would take it over.
        nameTaken = (!knownGuid || known != account) && users.hasUser(account);
        isNew = !knownGuid;
    }
    if (nameTaken) {
        ctl_->refuseDevice(0xFFFFFFFFu);
        print_("login " + account + " refused");
        notice(MessageCatalog::kAccountConflict, "", MessageCatalog::accountConflictText(account));
        return;
    }
    std::optional<std::string> password = asker_.password(account, device, SessionAsker::kFirst);
    // Tested again after the wait, because the program's end may have begun while the password
    // window was open.
    if (ending_)
        password.reset();
    if (!password) {
        ctl_->refuseDevice(0xFFFFFFFFu);
        print_("login " + account + " cancelled");
        return;
    }
    // One try for each request: a wrong password ends it here, while the loop in login asks again.
    const uint32_t checked = ctl_->checkDevice(*password, getRepositoryPath(guid));
    if (checked != 0) {
        // The device heard its refusal; the record is gone.
        printLoginResult(account, checked);
        return;
    }
    // A running session of the same account is ended too. Its own questions (VirtualBox running,
    // files open) can still keep it, and then the device is refused with the registration
    // untouched.
    if (sessionActive_ && !logout(true)) {
        ctl_->refuseDevice(0xFFFFFFFFu);
        print_("login " + account + " refused");
        return;
    }
    {
        SyncCallAm lock(settings_.mutex());
        UsrProfiles &users = settings_.usrProfiles();
        if (isNew) {
            VLOG("INFO: SessionCore::createSession - This appears to be a new device: %s. Registering it!",
                 guid.c_str());
            if (!users.addUser(account, guid)) {
                ctl_->refuseDevice(0xFFFFFFFFu);
                print_("login " + account + " refused");
                return;
            }
        } else if (known != account) {
            // The same device's account under a new name: renamed in place,
            // keeping its GUID, key token and repository.
            VLOG("WARN: SessionCore::createSession - guid is currently reserved for user: %s; migrating to %s",
                 known.c_str(), account.c_str());
            if (!users.renameUser(known, account)) {
                ctl_->refuseDevice(0xFFFFFFFFu);
                print_("login " + account + " refused");
                return;
            }
            // The old name no longer exists, so startUp could not find it. startSession stores the
            // new name once the volume is up.
            if (settings_.getPreference(7) == known)
                settings_.setPreference(7, "");
        }
    }
    // The folder of all repositories first (a fresh data folder has none).
    struct stat st;
    if (::stat(getRepositoryPath().c_str(), &st) != 0)
        mkDir(getRepositoryPath());
    // Remembered so that the cleanup at the end removes only a folder this call made, not a
    // repository that was there before.
    const bool madeFolder = ::stat(getRepositoryPath(guid).c_str(), &st) != 0;
    if (madeFolder)
        mkDir(getRepositoryPath(guid));
    // The password that passed the check is handed on, so the person is not asked twice. A success
    // ends here, and so does the failed login of an account known before; what follows undoes the
    // registration of a new one.
    if (login(account, guid, true, password, device.empty() ? kThisComputer : device) || !isNew)
        return;
    // A first sync that never started leaves no account behind.
    if (ctl_->isOpen() && !ctl_->isMounted())
        ctl_->unmountFS(true);
    SyncCallAm lock(settings_.mutex());
    // With the registration gone the GUID is unknown again, and the device's next request counts
    // as new.
    settings_.usrProfiles().removeUser(account, guid);
    settings_.usrProfiles().setActiveUser("");
    if (madeFolder)
        rmDir(getRepositoryPath(guid), true);
}

void SessionCore::printLoginResult(const std::string &account, uint32_t result)
{
    switch (result) {
    case 0:
        print_("login " + account + " ok");
        return;
    case TarvenixFS::kAuthWrongPassword:
        print_("login " + account + " wrong-password");
        return;
    case TarvenixFS::kAuthGivenUp:
        print_("login " + account + " given-up");
        return;
    case TarvenixFS::kAuthUnreachable:
        print_("login " + account + " unreachable");
        return;
    case TarvenixFS::kAuthRecordGone:
        print_("login " + account + " refused");
        return;
    case TarvenixFS::kAuthOtherRepository:
        print_("login " + account + " other-repository");
        return;
    case TarvenixFS::kAuthDeviceMismatch:
        print_("login " + account + " device-mismatch");
        return;
    default:
        // Results without a word of their own, a failed sync among them, are printed as signed
        // numbers: 0xFFFFFFFF reads "failed -1".
        print_("login " + account + " failed " + std::to_string(int32_t(result)));
        return;
    }
}

// With a password it authenticates, asking as often as needed, and then mounts. Without one the
// device was checked before and is only allowed to go on; nothing is mounted here. `password`
// serves the first attempt alone. True means that the login was accepted, not that a volume is
// mounted: the result of startSession does not change it.
bool SessionCore::login(const std::string &account, const std::string &guid, bool withPassword,
                        std::optional<std::string> password, const std::string &device)
{
    std::lock_guard<std::recursive_mutex> session(sessionMutex_);
    updateState([](SessionState &s) { s.loginRunning = true; });
    // The destructor clears the flag on each of the many ways out below, so loginRunning cannot
    // stay set.
    struct LoginMark {
        SessionCore *core;
        ~LoginMark() { core->updateState([](SessionState &s) { s.loginRunning = false; }); }
    } loginMark{this};
    {
        SyncCallAm lock(settings_.mutex());
        settings_.usrProfiles().setActiveUser(account);
    }
    if (!ctl_->openRepository(getRepositoryPath(guid), &domain_, account, -1)) {
        print_("login " + account + " failed");
        ctl_->cancelAuthentication();
        return false;
    }
    if (!withPassword) {
        // The device's password was checked already (deviceMayTakeCopy).
        if (!ctl_->isMounted() && !ctl_->wasClosedCleanly()) {
            // The copy needs checking before a device may take it.
            ctl_->setClientAuthStatus(devlink::SYNCIF_AUTH_REFUSED);
            print_("login " + account + " refused");
            notice(MessageCatalog::kNeedsChecking, account);
            return false;
        }
        // Passes the earlier check on to the device link for this GUID. If the link does not take
        // it, the login fails although the password was right.
        if (!ctl_->server().passwordChecked(guid)) {
            print_("login " + account + " failed");
            return false;
        }
        print_("login " + account + " ok");
        return true;
    }
    // A wrong password asks again (the login window stays) until the
    // controller gives up (160).
    uint32_t previous = SessionAsker::kFirst;
    for (;;) {
        // Empty on the first turn if the caller gave no password, and on each later turn because
        // the used one is dropped. `previous` tells the asker why it is asked again. FixedAsker
        // gives nothing for a value other than kFirst, so its login ends after one wrong password.
        if (!password && !ending_)
            password = asker_.password(account, device, previous);
        if (ending_)
            password.reset();
        if (!password) {
            // A retry refused after a wrong password was reported already.
            if (previous == SessionAsker::kFirst)
                print_("login " + account + " cancelled");
            cancelLogin(account);
            return false;
        }
        const uint32_t result = ctl_->authenticate(account, *password);
        // Dropped at once: a turn after a wrong password has to ask for a new one and not send the
        // same one again.
        password.reset();
        printLoginResult(account, result);
        // Set by the removeAccount callback during authenticate. It is looked at before the
        // result, because the account is to go whatever the result says.
        if (!removalAsked_.empty()) {
            finishRemoval();
            return false;
        }
        switch (result) {
        case 0:
            // A client that restores the account gets no mount here, though its login counts as
            // done.
            if (!ctl_->isRestoreAccountClient())
                startSession(account);
            {
                // Cleared only after startSession, which reads the new-user mark to decide on
                // launching VirtualBox and opening the folder.
                SyncCallAm lock(settings_.mutex());
                if (settings_.usrProfiles().isNewUser(account))
                    settings_.usrProfiles().clearNewUser();
            }
            return true;
        case TarvenixFS::kAuthWrongPassword:
            previous = result;
            continue;
        case TarvenixFS::kAuthGivenUp:
            cancelLogin(account);
            return false;
        // Preference 7 is left alone here, unlike in cancelLogin, so an account remembered from an
        // earlier session is tried again at the next start.
        case TarvenixFS::kAuthSyncFailed:
            // The engine told the device and dropped the record; nothing is mounted.
            ctl_->cancelAuthentication();
            {
                SyncCallAm lock(settings_.mutex());
                settings_.usrProfiles().setActiveUser("");
            }
            return false;
        default:
            cancelLogin(account);
            return false;
        }
    }
}

// Withdraws the authentication and forgets the account for the next start, but only if preference
// 7 names this one; another remembered account stays.
void SessionCore::cancelLogin(const std::string &account)
{
    ctl_->cancelAuthentication();
    SyncCallAm lock(settings_.mutex());
    if (settings_.getPreference(7) == account)
        settings_.setPreference(7, "");
}

bool SessionCore::startSession(const std::string &account)
{
    std::lock_guard<std::recursive_mutex> session(sessionMutex_);
    // A second mount over a live session is refused; callers have to end the running session
    // first.
    if (sessionActive_)
        return false;
    const std::string mountPoint = getAppDataPath(account);
    mkDir(mountPoint);
    if (!ctl_->mountSyncFS(mountPoint)) {
        print_("mount " + account + " failed");
        return false;
    }
    mountPoint_ = mountPoint;
    int result = mountNFSTarvenix("127.0.0.1", ctl_->nfsPort(), "", mountPoint);
    if (result != 0) {
        // Whatever is mounted at this path is forced off before the second and last try.
        unMountNFSTarvenix(mountPoint, true);
        result = mountNFSTarvenix("127.0.0.1", ctl_->nfsPort(), "", mountPoint);
    }
    // Three outcomes follow. Mounted on the host; served over NFS alone, which is still a session
    // but leaves hostMounted_ false, so endSession skips the unmount and the VirtualBox files; or
    // neither, which takes everything down again.
    hostMounted_ = result == 0;
    if (hostMounted_) {
        print_("mounted " + account + " " + mountPoint);
    } else if (!ctl_->usesFuse() && ctl_->nfsPort() > 0) {
        // No NFS client in this system's kernel: the volume is served on
        // loopback for any NFS client to use.
        VLOG("WARN: SessionCore::startSession - the host NFS mount failed (%d); serving over NFS only", result);
        print_("mounted " + account + " nfs://127.0.0.1:" + std::to_string(ctl_->nfsPort()) + "/");
    } else {
        VLOG("TarvenixGUIApp::startSession - could not mount the volume during the second attempt");
        print_("mount " + account + " failed");
        ctl_->unmountFS(true);
        rmDir(mountPoint, false);
        notice(MessageCatalog::kMountFailed);
        // sessionActive_ is still false, so endSession inside returns at once. What this call does
        // is clear preference 7 and the active user.
        logout(true);
        return false;
    }
    sessionActive_ = true;
    sessionAccount_ = account;
    {
        std::string guid;
        {
            SyncCallAm lock(settings_.mutex());
            settings_.usrProfiles().getGuid(account, guid);
        }
        // Path and revision are fetched before the update, which then only copies values and calls
        // neither the settings nor the controller.
        const std::string folder = guid.empty() ? std::string() : getRepositoryPath(guid);
        const uint32_t revision = ctl_->getActiveRevID();
        updateState([&](SessionState &s) {
            s.active = true;
            s.account = account;
            s.guid = guid;
            s.mountPoint = mountPoint;
            s.repositoryFolder = folder;
            s.revision = revision;
        });
    }
    bool isNew, launch;
    {
        SyncCallAm lock(settings_.mutex());
        // Remembered only now that the volume is reachable, so an account that could not be
        // mounted is not stored for the next start.
        settings_.setPreference(7, account);
        isNew = settings_.usrProfiles().isNewUser(account);
        // A new account launches VirtualBox whatever the preference says; for others it has to be
        // exactly "true".
        launch = isNew || settings_.getPreference(AppSettings::kLaunchVBoxAtStart) == "true";
    }
    if (hostMounted_) {
        // The VirtualBox files name the mount path while it is mounted.
        const VBoxPatchReport report = patchVBoxFilesForMount(mountPoint);
        for (const std::string &error : report.errors)
            VLOG("ERROR: SessionCore::startSession - %s", error.c_str());
        if (launch && isVirtualBoxInstalled()) {
            VirtualBoxLaunch vbox(settings_, [this](int code) { notice(code); });
            vbox.launchVirtualBox(true);
        }
        if (isNew)
            asker_.openFolder(mountPoint);
    }
    return true;
}

// True when no session is left, also if there was none; false when it was kept by an answer or the
// controller did not close. closeAll picks unmountFS, otherwise close. Without askFirst there is
// no question and no wait: a failed unmount is followed straight by a forced one.
bool SessionCore::endSession(bool askFirst, bool closeAll)
{
    std::lock_guard<std::recursive_mutex> session(sessionMutex_);
    if (!sessionActive_)
        return true;
    askFirst = askFirst && !ending_;
    if (askFirst && isVirtualBoxRunning() && !ask(MessageCatalog::virtualBoxStillRunning())) {
        // A device may be waiting for this session to end, so it hears of the refusal.
        ctl_->setClientAuthStatus(devlink::SYNCIF_AUTH_REFUSED);
        return false;
    }
    if (hostMounted_) {
        // The placeholder goes back before the volume leaves.
        for (const std::string &error : patchVBoxFilesForUnmount(mountPoint_).errors)
            VLOG("ERROR: SessionCore::endSession - %s", error.c_str());
        int result = unMountNFSTarvenix(mountPoint_, false);
        // At most 50 more tries with 100 ms between them, about five seconds plus the time of the
        // calls. Another result than 256, or the program's end, stops the wait early.
        if (result == 256 && askFirst) {
            // Files are still open on the volume: a moment for them to close.
            for (int i = 0; i < 50 && result == 256 && !ending_; i++) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                result = unMountNFSTarvenix(mountPoint_, false);
            }
            if (result == 256 && !ask(MessageCatalog::filesStillOpen())) {
                VLOG("SessionCore::endSession - User decided to hold");
                ctl_->setClientAuthStatus(devlink::SYNCIF_AUTH_REFUSED);
                // The volume stays mounted, so the mount path is written back over the placeholder
                // put in above.
                for (const std::string &error : patchVBoxFilesForMount(mountPoint_).errors)
                    VLOG("ERROR: SessionCore::endSession - %s", error.c_str());
                return false;
            }
        }
        // Reached after a Yes to the open files, on another error, or when no question was
        // allowed. If the forced unmount fails too, that is logged and the controller is closed
        // all the same.
        if (result != 0 && unMountNFSTarvenix(mountPoint_, true) != 0)
            VLOG("ERROR: SessionCore::endSession - the forced unmount of %s failed", mountPoint_.c_str());
    }
    const bool ok = closeAll ? ctl_->unmountFS(true) : ctl_->close();
    // sessionActive_ and hostMounted_ still hold their values here, so a later call goes through
    // the whole end again.
    if (!ok) {
        print_("unmount " + sessionAccount_ + " failed");
        return false;
    }
    hostMounted_ = false;
    rmDir(mountPoint_, false);
    {
        SyncCallAm lock(settings_.mutex());
        settings_.setPreference(6, std::to_string(getCurrentTime()));
    }
    print_("unmounted " + sessionAccount_);
    // sessionAccount_ and mountPoint_ keep their last values, so they mean something only while
    // this flag is set.
    sessionActive_ = false;
    updateState([](SessionState &s) {
        s.active = false;
        s.account.clear();
        s.guid.clear();
        s.mountPoint.clear();
        s.repositoryFolder.clear();
        // The value for "no revision", the same one refreshRevision uses without a session.
        s.revision = 0xFFFFFFFFu;
    });
    return true;
}

bool SessionCore::logout(bool closeAll)
{
    std::lock_guard<std::recursive_mutex> session(sessionMutex_);
    updateState([](SessionState &s) { s.logoutRunning = true; });
    struct LogoutMark {
        SessionCore *core;
        ~LogoutMark() { core->updateState([](SessionState &s) { s.logoutRunning = false; }); }
    } logoutMark{this};
    // A session that is kept leaves the settings as they were. After one that ended, preference 7
    // is cleared, so the next start logs nobody in.
    if (!endSession(true, closeAll))
        return false;
    SyncCallAm lock(settings_.mutex());
    settings_.setPreference(7, "");
    settings_.usrProfiles().setActiveUser("");
    return true;
}

bool SessionCore::deviceMayTakeCopy(const std::string &account, const std::string &guid)
{
    devlink::RecordInfo record;
    // The operation waited in the queue, and the connected device may have changed since. Only a
    // record with the GUID of this account counts.
    if (!ctl_->getConnectedClient(record) || record.guid != guid)
        return false;
    if (record.checked)
        return true; // the same device and account were checked in this run
    std::optional<std::string> password =
        ending_ ? std::nullopt : asker_.password(account, record.device, SessionAsker::kFirst);
    if (!password || ending_) {
        print_("login " + account + " cancelled");
        return false;
    }
    // Tested against the copy on this computer and asked once, so one wrong password turns the
    // device away.
    if (!passwordFitsCopy(guid, *password)) {
        print_("login " + account + " wrong-password");
        return false;
    }
    return true;
}

bool SessionCore::passwordFitsCopy(const std::string &guid, const std::string &password)
{
    // Read-only beside a live session: nothing of it is touched.
    LocalClientFS fs(getRepositoryPath(guid).c_str());
    LocalSyncIF store(&fs, LocalSyncIF::Mode::ReadOnly);
    // A store that cannot be opened counts as a misfit, so the callers treat it like a wrong
    // password.
    return store.isUsable() && devlink::passwordFitsStore(password, store);
}

void SessionCore::requestPasswordChange(const std::string &account, const std::string &oldPassword,
                                        const std::string &newPassword)
{
    post([this, account, oldPassword, newPassword] {
        std::string guid;
        {
            SyncCallAm lock(settings_.mutex());
            if (!settings_.usrProfiles().getGuid(account, guid)) {
                VLOG("ERROR: SessionCore::changePassword - there's no account for %s", account.c_str());
                return;
            }
        }
        // Checked first, so a wrong old password gives notice 16 and not 15.
        if (!passwordFitsCopy(guid, oldPassword)) {
            notice(MessageCatalog::kOldPasswordWrong);
            return;
        }
        // No controller call changes the password of a repository: nothing
        // changes, the stored password included (it goes only after a change
        // that worked).
        (void)newPassword;
        VLOG("ERROR: SessionCore::changePassword - the password of %s cannot be changed", account.c_str());
        notice(MessageCatalog::kPasswordNotChanged);
    });
}

// Serves a device that comes for an account known here: `restore` is true from restoreAccountSlot
// and false from connectBackSlot. The password comes first, then the question, then the logout, so
// a stranger's request does not disturb the running session. The device hears "cancelled" if the
// password step fails and "refused" if the session is kept.
void SessionCore::handOver(const std::string &account, bool restore)
{
    std::lock_guard<std::recursive_mutex> session(sessionMutex_);
    if (shutDown_)
        return;
    std::string guid;
    {
        SyncCallAm lock(settings_.mutex());
        if (!settings_.usrProfiles().getGuid(account, guid)) {
            VLOG("ERROR: SessionCore::handOver - there's no account for %s", account.c_str());
            print_("login " + account + " failed");
            return;
        }
    }
    std::string deviceName;
    {
        devlink::RecordInfo record;
        if (ctl_->getConnectedClient(record))
            deviceName = record.device;
    }
    if (!deviceMayTakeCopy(account, guid)) {
        ctl_->setClientAuthStatus(devlink::SYNCIF_AUTH_CANCELLED);
        return;
    }
    if (sessionActive_) {
        const Question question = restore
                                      ? MessageCatalog::restoreAccount(account, deviceName, sessionAccount_)
                                      : MessageCatalog::synchronizeAccount(account, deviceName, sessionAccount_);
        // A session of the same account is ended without this question, though logout may still
        // ask its own. `restore` also decides how it ends: true takes the whole stack down, false
        // only closes it.
        if ((sessionAccount_ != account && !ask(question)) || !logout(restore)) {
            ctl_->setClientAuthStatus(devlink::SYNCIF_AUTH_REFUSED);
            print_("login " + account + " refused");
            return;
        }
    }
    login(account, guid, false);
}

void SessionCore::postSyncWork()
{
    std::lock_guard<std::recursive_mutex> session(sessionMutex_);
    // Below any fraction by more than a hundredth, so the next transfer's first report is printed.
    lastProgress_ = -2;
    refreshRevision();
    std::string account;
    bool holdsToken = true;
    {
        SyncCallAm lock(settings_.mutex());
        if (!settings_.usrProfiles().getActiveUser(account) || account.empty()) {
            VLOG("ERROR: SessionCore::postSyncWork - could not retrieve active usr");
            return;
        }
        // Read now, after the sync, because the sync is what may have moved the token to the
        // device.
        holdsToken = settings_.usrProfiles().hasKeyToken(account);
    }
    print_("transfer " + account + " ok");
    if (shutDown_)
        return;
    ctl_->repairIfPending();
    if (holdsToken)
        return;
    // The device took the newest copy: close the account here.
    if (sessionActive_)
        endSession(false, true);
    if (ctl_->isOpen())
        ctl_->unmountFS(true);
    // endSession without questions was used above, since a logout could ask and keep a session
    // whose newest copy is elsewhere. The two settings a logout would clear are therefore cleared
    // here.
    SyncCallAm lock(settings_.mutex());
    settings_.setPreference(7, "");
    settings_.usrProfiles().setActiveUser("");
}

// ---- The menu's operations ----

void SessionCore::requestLogout()
{
    post([this] {
        if (!sessionActive_)
            return;
        // This Yes is not the last word: logout may still ask about VirtualBox or open files and
        // keep the session.
        if (!ask(MessageCatalog::confirmLogout(sessionAccount_)))
            return;
        logout(true);
    });
}

void SessionCore::requestSwitch(const std::string &account)
{
    post([this, account] { switchAccount(account); });
}

// `done` runs on the session thread with the session mutex held, so it should be short and must
// not wait for another thread that needs the session. It is not called at all if the program ends
// before the operation runs.
void SessionCore::requestRemove(const std::string &account, std::function<void(bool)> done)
{
    post([this, account, done] {
        const bool removed = removeAccount(account);
        if (done)
            done(removed);
    });
}

void SessionCore::switchAccount(const std::string &account)
{
    std::string guid;
    {
        SyncCallAm lock(settings_.mutex());
        if (!settings_.usrProfiles().hasKeyToken(account)) {
            // The newest copy is on the device.
            notice(MessageCatalog::kNewestCopyOnDevice, account);
            return;
        }
        if (!settings_.usrProfiles().getGuid(account, guid)) {
            VLOG("ERROR: Could not get guid for %s", account.c_str());
            return;
        }
    }
    if (sessionActive_) {
        if (sessionAccount_ == account)
            return;
        // A No to either step keeps the running session. Once the logout has worked there is no
        // way back: a cancelled login below leaves no session at all.
        if (!ask(MessageCatalog::confirmSwitch(sessionAccount_, account)) || !logout(true))
            return;
    }
    login(account, guid, true);
}

// Deletes the account's registration and its repository folder. False if the name is unknown or
// its session was kept, and nothing is deleted then.
bool SessionCore::removeAccount(const std::string &account)
{
    VLOG("SessionCore::removeAccount: %s", account.c_str());
    std::string guid;
    bool active;
    {
        SyncCallAm lock(settings_.mutex());
        if (!settings_.usrProfiles().getGuid(account, guid)) {
            VLOG("ERROR: SessionCore::removeAccount: Could not find user: %s. Aborting removeAccount",
                 account.c_str());
            return false;
        }
        std::string current;
        // The active user can be set without a session, for example after a cancelled login, so
        // both are tested below.
        active = settings_.usrProfiles().getActiveUser(current) && current == account;
    }
    if (active || (sessionActive_ && sessionAccount_ == account)) {
        // A session kept (VirtualBox still running, files open) keeps the account.
        if (!logout(true))
            return false;
        // logout succeeds without touching the controller when there was no session. A stack still
        // open is closed here, before its folder is deleted.
        if (ctl_->isMounted() || ctl_->isOpen())
            ctl_->unmountFS(true);
    }
    {
        SyncCallAm lock(settings_.mutex());
        // A failure here is only logged; the folder is deleted all the same.
        if (!settings_.usrProfiles().removeUser(account, guid))
            VLOG("ERROR: SessionCore::removeAccount - usrprofiles.removeUser failed");
        if (settings_.getPreference(7) == account)
            settings_.setPreference(7, "");
    }
    ctl_->dropConnectedClient();
    // Last of all, once the controller's stack is closed and the device's record dropped, so that
    // neither still works in the folder.
    rmDir(getRepositoryPath(guid), true);
    print_("removed " + account);
    return true;
}

void SessionCore::finishRemoval()
{
    const std::string account = removalAsked_;
    // Emptied before the work starts, or the next login would find it and remove the account
    // again.
    removalAsked_.clear();
    // Still inside the login: the controller's stack is this account's.
    if (ctl_->isOpen() || ctl_->isMounted())
        ctl_->unmountFS(true);
    {
        SyncCallAm lock(settings_.mutex());
        // With no active user removeAccount does not take its logout path and goes on to the
        // deletion.
        settings_.usrProfiles().setActiveUser("");
    }
    removeAccount(account);
}

// ---- State and the management channel's operations ----

SessionState SessionCore::state() const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    return state_;
}

void SessionCore::transferRateSlot(float bytesPerSecond, float)
{
    SessionCore *core = gCore.load();
    if (core == nullptr)
        return;
    // NaN, infinity and negative rates become 0, so readers of the state get a finite number.
    double rate = std::isfinite(bytesPerSecond) && bytesPerSecond > 0 ? double(bytesPerSecond) : 0.0;
    core->updateState([rate](SessionState &s) { s.transferRate = rate; });
}

// Call with the session mutex held: it reads sessionActive_ and asks the controller.
void SessionCore::refreshRevision()
{
    const uint32_t revision = sessionActive_ ? ctl_->getActiveRevID() : 0xFFFFFFFFu;
    updateState([revision](SessionState &s) { s.revision = revision; });
}

bool SessionCore::lockSessionFor(std::unique_lock<std::recursive_mutex> &lock, int ms)
{
    // Polled: the timed lock of the C++ library is not seen by the thread
    // checker, and the wait is short and rare.
    lock = std::unique_lock<std::recursive_mutex>(sessionMutex_, std::defer_lock);
    // The steady clock keeps a change of the system time from stretching or cutting the wait. The
    // mutex is tried before the deadline is looked at, so a free one is taken even with `ms` 0.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!lock.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            VLOG("WARN: SessionCore - a session operation is running past %d ms", ms);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool SessionCore::repositoryProperties(RepositoryStruct &out)
{
    std::unique_lock<std::recursive_mutex> lock;
    // The lock comes first because the flags behind it change under it. False after five seconds
    // of waiting, without a session, or after the end; `out` is not touched in these cases.
    if (!lockSessionFor(lock, 5000) || !sessionActive_ || shutDown_)
        return false;
    return ctl_->getRepositoryProperties(&out);
}

bool SessionCore::openNewCheckpoint()
{
    std::unique_lock<std::recursive_mutex> lock;
    if (!lockSessionFor(lock, 5000) || !sessionActive_ || shutDown_)
        return false;
    const bool ok = ctl_->openNewCheckpoint();
    // Done whatever the result, so the snapshot shows the revision the controller now has.
    refreshRevision();
    return ok;
}

bool SessionCore::managementLogout()
{
    // Waits without a limit, unlike the two calls above, and the logout may then wait for answers
    // too.
    std::lock_guard<std::recursive_mutex> session(sessionMutex_);
    if (!sessionActive_ || shutDown_)
        return false;
    const bool ended = logout(true);
    // "kept" is printed when a session stayed. Without a session the result is false as well, but
    // nothing is printed.
    print_(std::string("management logout ") + (ended ? "ok" : "kept"));
    return ended;
}

bool SessionCore::launchVirtualBox()
{
    std::lock_guard<std::recursive_mutex> session(sessionMutex_);
    if (!sessionActive_ || shutDown_)
        return false;
    print_("management launch " + sessionAccount_);
    // Codes are only printed here and do not reach the asker, while startSession sends them
    // through notice() to the person.
    VirtualBoxLaunch launch(settings_, [this](int code) { print_("message " + std::to_string(code)); });
    launch.launchVirtualBox(false);
    // True says that the launch was tried; how it went shows only in the printed codes.
    return true;
}

std::string SessionCore::computerId()
{
    SyncCallAm lock(settings_.mutex());
    return settings_.getComputerId();
}

bool SessionCore::setComputerId(const std::string &id)
{
    SyncCallAm lock(settings_.mutex());
    return settings_.setPreference(AppSettings::kComputerId, id);
}

bool SessionCore::accountInfo(const std::string &account, std::string &guid, bool &keyToken)
{
    SyncCallAm lock(settings_.mutex());
    if (!settings_.usrProfiles().getGuid(account, guid))
        return false;
    // Written only for an account that exists; on false the caller's value stays.
    keyToken = settings_.usrProfiles().isKeyTokenSet(account, guid);
    return true;
}
