// The headless session core: the account controller (TarvenixFS, with the
// device-link server it owns), the system-call thread that mounts the
// account's volume on the host, and the session operations a device's
// requests start, without any window toolkit. The desktop program wraps it;
// vorreld runs it alone.
//
// What a device asks for, the end of a transfer, and what the menu asks
// (logout, another account, removal) become operations taken in order by
// one session thread; each runs to its end before the next starts. The
// callbacks and the window thread only post: they never wait for an
// operation nor take the session lock, so a window can always answer.
//   connect       the device is checked first (its password, and that its
//                 repository is this computer's copy of the account), and
//                 only then is a running session ended, the account
//                 registered (or renamed, keeping GUID and key token), its
//                 repository opened and the volume mounted at the account's
//                 mount point; a refused connect changes nothing;
//   connect-back  the running session ends (a new revision), the repository
//                 is opened for the device to read;
//   restore       the same without a session of this account to end.
// A connect-back or restore from a device whose password was not checked in
// this run must give the password first: a wrong or missing one leaves a
// running session exactly as it was. When the device takes the newest copy
// (the key token) the account is closed here.
//
// Questions, notices and passwords go through a SessionAsker (vorreld: its
// options; the desktop program: windows). The rewritten VirtualBox files
// follow the mount: the mount path goes in after the host mount, the
// placeholder back before the unmount.
//
// Events are reported as lines through `print`: "login A ok|wrong-password|
// given-up|cancelled|refused|unreachable|other-repository|device-mismatch|
// failed N", "mounted A PATH", "progress F", "unmounted A", "transfer A
// ok|failed", "status N", "sync-error N" (the session is then logged out),
// "message N" (a notice), "removed A", "request ...".
//
// The end (shutdown, from any thread): every open and later question is No,
// the login window cancelled, no question asked; open files are unmounted by
// force. When the running operation does not give way within kEndSeconds
// (a device that does not answer) the host mount is taken down by force
// and shutdown answers false: the caller exits without waiting for it.
//
// One instance per process (the host-access table's slots are plain
// functions).
#pragma once

#include "EncryptionDomain.h"
#include "HostAccessUtils.h"
#include "LinkServer.h"
#include "ManagementState.h"
#include "SessionAsker.h"
#include "TarvenixFS.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class AppSettings;

// What the menu and the management channel show of the session: a snapshot
// taken without waiting on a running session operation.
struct SessionState {
    bool active;
    std::string account, guid, mountPoint, repositoryFolder;
    uint32_t revision;
    bool loginRunning, logoutRunning;
    float progress /* -1 idle */;
    double transferRate;
};

class SessionCore : public ManagementState {
public:
    struct Options {
        bool nfs = false; // serve the volume over the program's NFS server, not FUSE
    };
    static constexpr int kEndSeconds = 15;
    static constexpr const char *kThisComputer = "(this computer)";

    // `asker` outlives the core.
    SessionCore(AppSettings &settings, std::function<void(const std::string &)> print, SessionAsker &asker,
                Options options);
    SessionCore(AppSettings &settings, std::function<void(const std::string &)> print, SessionAsker &asker);
    // shutdown(), then the threads end.
    ~SessionCore();
    SessionCore(const SessionCore &) = delete;
    SessionCore &operator=(const SessionCore &) = delete;

    // Binds the listener and starts the server and system-call threads; the
    // port, or -1 with `error`.
    int bind(const std::string &address, int port, std::string &error);
    // The start-up login: when the last account (preference 7) holds the key
    // token, it is logged in with its password (checked locally) and mounted;
    // when it does not, preference 7 is erased. On a thread of its own.
    void startUp();
    // Waits until stop().
    void run();
    // Any thread (not a signal handler).
    void stop();
    // Ends a running session (host unmount, revision closed, stack torn
    // down) without questions. Idempotent. False when a running operation
    // kept it from ending within kEndSeconds (the host mount was forced off).
    bool shutdown();

    // ---- Posted operations (any thread; they return at once) ----
    void post(std::function<void()> operation);
    // "Confirm", then the logout of the running session.
    void requestLogout();
    // The account menu: "Confirm" when another session runs, then the login
    // of `account` with its password asked.
    void requestSwitch(const std::string &account);
    // The account, its settings line and its repository folder removed
    // (after the logout of its session); `done(removed)` on the session
    // thread.
    void requestRemove(const std::string &account, std::function<void(bool)> done = nullptr);
    // The password change of `account`: the old password is checked on a
    // key of its own (the live session's key is not touched); a wrong one
    // gives message 16. The controller cannot change a password: a right one
    // gives message 15 and nothing changes.
    void requestPasswordChange(const std::string &account, const std::string &oldPassword,
                               const std::string &newPassword);

    // The session's state (its own small mutex; never waits on an operation).
    SessionState state() const override;

    // ---- ManagementState (the management channel's server and worker) ----
    bool repositoryProperties(RepositoryStruct &out) override;
    bool openNewCheckpoint() override;
    bool managementLogout() override;
    bool launchVirtualBox() override;
    std::string computerId() override;
    bool setComputerId(const std::string &id) override;
    bool accountInfo(const std::string &account, std::string &guid, bool &keyToken) override;

    devlink::LinkServer &server() { return ctl_->server(); }
    TarvenixFS &controller() { return *ctl_; }

private:
    static void connectSlot(const char *account, const char *guid, const char *device, const char *address,
                            int port);
    void sessionLoop();
    bool ask(const Question &question);
    void notice(int code, const std::string &caption = "", const std::string &text = "");
    void switchAccount(const std::string &account);
    bool removeAccount(const std::string &account);
    // The account a failed re-encryption asked to remove (inside authenticate).
    void finishRemoval();
    static void restoreAccountSlot(const char *account, const char *device);
    static void connectBackSlot();
    static void connectIsCompleteSlot(int status);
    static void progressSlot(float fraction);
    static void statusSlot(int status);
    static void syncErrorSlot(int code);
    static void transferRateSlot(float bytesPerSecond, float seconds);

    // The snapshot behind state().
    template <class F> void updateState(F change)
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        change(state_);
    }
    void refreshRevision();
    // Takes the session mutex unless an operation holds it past `ms`.
    bool lockSessionFor(std::unique_lock<std::recursive_mutex> &lock, int ms);

    void createSession(const std::string &account, const std::string &guid, const std::string &device);
    // Opens the account and checks the password (given, else asked of
    // `device`'s user, again after a wrong one); true when the login went
    // through.
    bool login(const std::string &account, const std::string &guid, bool withPassword,
               std::optional<std::string> password = std::nullopt, const std::string &device = kThisComputer);
    // A login given up: the controller's pending authentication cancelled,
    // preference 7 erased when it names the account.
    void cancelLogin(const std::string &account);
    // The event line of a login's result.
    void printLoginResult(const std::string &account, uint32_t result);
    bool startSession(const std::string &account);
    bool endSession(bool askFirst, bool closeAll);
    bool logout(bool closeAll);
    // Connect-back and restore: the device wants this computer's copy.
    void handOver(const std::string &account, bool restore);
    // `password` opens the account's copy (read-only, a key of its own).
    bool passwordFitsCopy(const std::string &guid, const std::string &password);
    // The device's password was checked in this run, or the password given
    // now fits the account's copy. False leaves everything as it was.
    bool deviceMayTakeCopy(const std::string &account, const std::string &guid);
    void postSyncWork();
    std::string activeAccount();

    AppSettings &settings_;
    std::function<void(const std::string &)> print_;
    SessionAsker &asker_;
    Options options_;
    HostAccessUtils host_{};
    EncryptionDomain domain_{};
    std::unique_ptr<TarvenixFS> ctl_;
    bool sysCallsStarted_ = false;

    std::recursive_mutex sessionMutex_; // one session operation at a time
    std::atomic<bool> ending_{false};
    std::string removalAsked_; // by the controller, inside authenticate
    bool sessionActive_ = false;
    std::string sessionAccount_;
    std::string mountPoint_;
    bool hostMounted_ = false;
    bool shutDown_ = false;

    std::mutex runMutex_;
    std::condition_variable runCv_;
    bool stopped_ = false;

    std::mutex opsMutex_;
    std::condition_variable opsCv_;
    std::deque<std::function<void()>> ops_;
    bool closing_ = false; // no new operation
    std::thread sessionThread_;
    float lastProgress_ = -2;

    mutable std::mutex stateMutex_;
    SessionState state_{false, {}, {}, {}, {}, 0xFFFFFFFFu, false, false, -1.0f, 0.0};
};
