/*
 * Runs mounts, unmounts, removals and version queries one after another on a single executor
 * thread. Callers put tasks in a mutex-guarded queue; the executor takes them first in, first out,
 * runs a command or starts a FUSE loop, and files the result in a map under the task's id, where
 * the waiting caller collects it. An atomic running flag ends both the executor loop and the
 * waits. The thread has to be started before a waiting call can succeed, and such a call must not
 * come from the executor itself, which would then wait for its own work.
 */
#include "SysCallThread.h"

#include "AppPaths.h"
#include "FuseBridge.h"
#include "Log.h"
#include "Process.h"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <map>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// FUSE start-up: isMounted is polled every 100 microseconds for at most 5 s
// (by the clock: a count of sleeps would run long, as each sleep overshoots).
constexpr useconds_t kFuseMountPollMicros = 100;
constexpr auto kFuseMountLimit = std::chrono::seconds(5);
// After a successful unmount the FUSE thread is given this long to end.
constexpr int kFuseEndPolls = 10000;

// The queue and result mutexes are never held together. Starting the thread takes them one after
// the other while it holds gThreadMutex, so new code should keep that order.
std::mutex gQueueMutex;
std::list<SysCallTask> gQueue;
std::mutex gResultMutex;
std::map<uint32_t, int> gResults;

std::atomic<bool> gRunning{false};
std::atomic<uint32_t> gNextId{0};
const FuseMountOps kFuseBridge = {isFuseAvailable, setFuseMountPoint, fuseServerMain, isFuseMounted,
                                  canUnmountFuse};
// Atomic because a caller may swap the table while the executor reads it. Null selects the plain
// NFS commands.
std::atomic<const FuseMountOps *> gFuse{&kFuseBridge};

// Guards the thread handle across start and stop.
std::mutex gThreadMutex;
pthread_t gThread;
// gThread holds a handle that may be joined only while this is true. Joining clears it, so no
// handle is joined twice.
bool gThreadJoinable = false;
uint32_t gPingInterval = 10;
std::mutex gLimitsMutex;
SysCallLimits gLimits;

// Returns a copy, so the lock is not held while a command runs. A command keeps the limit it began
// with even if the limits change meanwhile.
SysCallLimits currentLimits()
{
    std::lock_guard<std::mutex> lock(gLimitsMutex);
    return gLimits;
}

// Loads the pointer once and works on that copy, so a swap to null between the test and the call
// does no harm. Null tells the caller to use the NFS and umount commands.
const FuseMountOps *fuseIfAvailable()
{
    const FuseMountOps *ops = gFuse.load();
    return ops != nullptr && ops->isAvailable() ? ops : nullptr;
}

void sleepMs(unsigned ms)
{
    usleep(ms * 1000);
}

// State of the executor, alive for the life of one thread.
struct Executor {
    // Set by a mount that came up and cleared by a successful unmount of the same path. It decides
    // whether idle() queues pings.
    bool mounted = false;
    std::string mountPath;
    time_t lastPing = time(nullptr);

    int mount(const SysCallTask &task);
    int unmount(const SysCallTask &task);
    int remove(const SysCallTask &task);
    void ping();
    int vboxVersion();
    void idle();
};

// A command's result: its wait status, or ETIMEDOUT when it ran past its
// limit and was killed with its process group.
int runCommand(const std::vector<std::string> &argv, uint32_t limitMs, const std::string &stdoutPath = "")
{
    int status = runProgram(argv, stdoutPath, limitMs);
    // A normal exit with code n gives the status n * 256, so 1 becomes 256. ETIMEDOUT is no
    // multiple of 256 on Linux and cannot be mistaken for an exit code.
    if (status == -1 && errno == ETIMEDOUT) {
        VLOG("ERROR: sysCallExecutor: %s did not end within %u ms; it was killed", argv[0].c_str(), limitMs);
        return ETIMEDOUT;
    }
    return status;
}

// Undoes the octal escapes of a path in /proc/self/mountinfo.
std::string unescapeMountPath(const std::string &field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); i++) {
        // A backslash counts as an escape only with three octal digits after it; otherwise it is
        // copied as it stands. For "\040" the value goes 0, 4, 4 * 8 + 0 = 32, a space. Skipping 3
        // here plus the loop's own step passes all four characters.
        if (field[i] == '\\' && i + 3 < field.size()) {
            int v = 0;
            bool octal = true;
            for (size_t k = 1; k <= 3; k++) {
                char c = field[i + k];
                if (c < '0' || c > '7')
                    octal = false;
                else
                    v = v * 8 + (c - '0');
            }
            if (octal) {
                out.push_back(char(v));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// The mount point as the kernel lists it: its folder resolved (the mount
// point itself is not touched, a hung volume would hold the caller).
std::string canonicalMountPoint(std::string path)
{
    // Trailing slashes would leave an empty last name after the split below. The size test keeps a
    // lone "/" whole.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return path;
    // If "/mnt/link" resolves to "/data", "/mnt/link/vol" becomes "/data/vol". For "/vol" the
    // folder is "/" itself, and no second slash is added. When the folder cannot be resolved, the
    // path is returned without its trailing slashes.
    std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    char *real = realpath(folder.c_str(), nullptr);
    if (real == nullptr)
        return path;
    std::string out = real;
    free(real);
    if (out != "/")
        out += "/";
    return out + path.substr(slash + 1);
}

} // namespace

// Compares the resolved path with the kernel's own list rather than touching the volume. If the
// list cannot be opened the answer is false, which makes a failed unmount report EIO instead of
// busy.
bool isMountedAt(const std::string &mountPoint)
{
    const std::string wanted = canonicalMountPoint(mountPoint);
    FILE *f = fopen("/proc/self/mountinfo", "re");
    if (f == nullptr)
        return false;
    char *line = nullptr;
    size_t cap = 0;
    bool found = false;
    while (!found && getline(&line, &cap, f) > 0) {
        // id parent major:minor root mount-point ...
        char *save = nullptr;
        char *field = strtok_r(line, " ", &save);
        // The first strtok_r call gave field one, so four more steps reach the fifth, the mount
        // point. A shorter line leaves field null and is passed over.
        for (int i = 0; field != nullptr && i < 4; i++)
            field = strtok_r(nullptr, " ", &save);
        if (field != nullptr && unescapeMountPath(field) == wanted)
            found = true;
    }
    free(line);
    fclose(f);
    return found;
}

namespace {

// Uses the NFS mount command when FUSE is unavailable; otherwise starts the FUSE loop on its own
// thread and polls until it reports the volume mounted. In the FUSE case the host, export and port
// of the task are not used. Returns 0, a command status, or an errno value.
int Executor::mount(const SysCallTask &task)
{
    mountPath = task.str3;
    const FuseMountOps *fuse = fuseIfAvailable();
    if (fuse == nullptr) {
        int status = runCommand(nfsMountArgv(task.str1, task.str2, task.str3, task.param), currentLimits().mountMs);
        // Only a volume that came up is pinged.
        mounted = status == 0;
        return status;
    }
    // Has to come before the thread starts, since serverMain is passed a null argument and gets no
    // path that way.
    fuse->setMountPoint(task.str3.c_str());
    pthread_t fuseThread;
    int rc = pthread_create(&fuseThread, nullptr, fuse->serverMain, nullptr);
    if (rc != 0)
        return rc;
    // Nobody joins this thread. Its end is noticed through isMounted, which unmount() polls.
    pthread_detach(fuseThread);
    auto deadline = std::chrono::steady_clock::now() + kFuseMountLimit;
    do {
        if (fuse->isMounted()) {
            mounted = true;
            return 0;
        }
        usleep(kFuseMountPollMicros);
    } while (std::chrono::steady_clock::now() < deadline);
    // One last look, because the volume may have come up during the final sleep, after which the
    // deadline test ends the loop.
    if (fuse->isMounted()) {
        mounted = true;
        return 0;
    }
    VLOG("ERROR: FUSE mount - timed out while waiting for FUSE to initialize");
    return ETIMEDOUT;
}

int Executor::unmount(const SysCallTask &task)
{
    const FuseMountOps *fuse = fuseIfAvailable();
    // The wait status of exit code 127, 32512, stands until a command has run.
    int status = 127 * 256;
    // Tries the commands in order and stops at the first success, so status is that of the last
    // one tried. A forced unmount has a second, lazy command to fall back on.
    for (const auto &argv : unmountArgvs(task.str1, task.param != 0, fuse != nullptr, geteuid() == 0)) {
        status = runCommand(argv, currentLimits().mountMs);
        if (status == 0)
            break;
    }
    // The paths are compared as text, so the caller must spell the mount point as it did when
    // mounting, or the pings go on.
    if (status == 0 && task.str1 == mountPath)
        mounted = false; // no more pings
    if (status != 0 && status != ETIMEDOUT) {
        // 256 means busy, and only that: the volume is still mounted (a file
        // or folder on it is in use). Any other failure is EIO.
        if (isMountedAt(task.str1))
            return 256;
        VLOG("ERROR: sysCallExecutor: the unmount of %s failed (status %d)", task.str1.c_str(), status);
        return EIO;
    }
    if (status == 0 && fuse != nullptr) {
        // The FUSE loop returns once the kernel has let the volume go; a
        // following mount must not meet the previous loop still running.
        for (int i = 0; i < kFuseEndPolls && fuse->isMounted(); i++)
            sleepMs(1);
    }
    return status;
}

int Executor::remove(const SysCallTask &task)
{
    if (task.str1.empty())
        return -1;
    return runCommand(removeArgv(task.str1), currentLimits().removeMs);
}

// Runs on the executor thread, so a volume that hangs holds up the queue and not the caller. A
// failure is logged and changes no state.
void Executor::ping()
{
    struct stat st;
    if (lstat(mountPath.c_str(), &st) != 0)
        VLOG("ERROR: sysCallExecutor: Could not get lstat for %s", mountPath.c_str());
}

int Executor::vboxVersion()
{
    return runCommand({"VBoxManage", "-v"}, currentLimits().queryMs, getAppDataPath(kVBoxVersionFileName));
}

// The sleep keeps the executor from spinning on an empty queue. A ping goes through the queue like
// other tasks, behind whatever was pushed meanwhile.
void Executor::idle()
{
    sleepMs(10);
    if (!mounted)
        return;
    time_t now = time(nullptr);
    // Strictly greater, in whole seconds: with an interval of 10 the ping is queued once the
    // difference reaches 11. lastPing moves on at once, so one interval queues one ping.
    if (now - lastPing > time_t(gPingInterval)) {
        lastPing = now;
        SysCallTask ping;
        ping.type = SysCallTask::kPing;
        pushSysCallTask(ping);
    }
}

// Takes one task per round and files its result if the caller asked for one. A stop task ends the
// loop, and so does an unknown type, after its result of -1 is stored.
void *sysCallExecutor(void *)
{
    Executor ex;
    while (gRunning.load()) {
        SysCallTask task;
        if (!popSysCallTask(task)) {
            VLOG("ERROR: sysCallExecutor: could not pop a system task. Terminating the thread");
            gRunning.store(false);
            break;
        }
        int result = 0;
        switch (task.type) {
        case SysCallTask::kIdle:
            ex.idle();
            break;
        case SysCallTask::kMount:
            result = ex.mount(task);
            break;
        case SysCallTask::kUnmount:
            result = ex.unmount(task);
            break;
        case SysCallTask::kRemove:
            result = ex.remove(task);
            break;
        case SysCallTask::kStop:
            break;
        case SysCallTask::kPing:
            ex.ping();
            break;
        case SysCallTask::kVBoxVersion:
            result = ex.vboxVersion();
            break;
        default:
            VLOG("ERROR: sysCallExecutor: an unexpected SysCallTask type: %d. Terminating", task.type);
            result = -1;
            break;
        }
        if (task.wantResult)
            pushSysCallTaskRes(task.id, result);
        // The result is stored before the flag clears, so a waiter that sees
        // the thread stopped finds every result it will ever get.
        if (task.type == SysCallTask::kStop || task.type < SysCallTask::kIdle || task.type > SysCallTask::kVBoxVersion)
            gRunning.store(false);
    }
    return nullptr;
}

// Queues a task with a fresh id and waits for its result.
bool runAndWait(SysCallTask task, int &result)
{
    task.id = nextSysCallTaskId();
    task.wantResult = true;
    if (!pushSysCallTask(task))
        return false;
    return waitSysCallTaskRes(task.id, result);
}

} // namespace

void setSysCallLimits(const SysCallLimits &limits)
{
    std::lock_guard<std::mutex> lock(gLimitsMutex);
    gLimits = limits;
}

const FuseMountOps *fuseBridgeMountOps()
{
    return &kFuseBridge;
}

// Keeps the pointer and not a copy, so the table must stay alive as long as it may be used. Null
// turns FUSE off.
void setSysCallFuseOps(const FuseMountOps *ops)
{
    gFuse.store(ops);
}

bool isSysCallFuseAvailable()
{
    return fuseIfAvailable() != nullptr;
}

// Returns 0, EBUSY when a thread is already running, or the error of pthread_create. The thread
// mutex is held throughout, so two starts cannot both create a thread.
int startSysCallThread(uint32_t pingIntervalSeconds)
{
    std::lock_guard<std::mutex> threadLock(gThreadMutex);
    if (gRunning.load()) {
        VLOG("ERROR: startSystemCallThread: the thread is already running");
        return EBUSY;
    }
    // A thread that ended by itself, or after a stop that timed out, has not been joined yet. Its
    // handle must be released before gThread is overwritten.
    if (gThreadJoinable) {
        pthread_join(gThread, nullptr);
        gThreadJoinable = false;
    }
    {
        std::lock_guard<std::mutex> q(gQueueMutex);
        // Drops what the last run left behind. A leftover stop task, for example from two stop
        // calls, would end the new thread as soon as it was read.
        gQueue.clear();
    }
    {
        std::lock_guard<std::mutex> r(gResultMutex);
        gResults.clear();
    }
    gPingInterval = pingIntervalSeconds;
    // Set before the thread is created, because the executor tests it on entry and would return at
    // once. It is taken back if creation fails.
    gRunning.store(true);
    int rc = pthread_create(&gThread, nullptr, sysCallExecutor, nullptr);
    if (rc != 0) {
        gRunning.store(false);
        VLOG("ERROR: startSystemCallThread: could not create the thread. res=%d; %s", rc, strerror(rc));
        return rc;
    }
    gThreadJoinable = true;
    return 0;
}

// The stop task waits behind tasks already queued, so the timeout has to cover those too. With
// killOnTimeout, a second wait of the same length follows if a program was killed. False means the
// thread is still running and may yet stop later.
bool stopSysCallThread(uint32_t timeoutMs, bool killOnTimeout)
{
    if (!gRunning.load())
        return true;
    SysCallTask stop;
    stop.type = SysCallTask::kStop;
    pushSysCallTask(stop);
    for (uint32_t i = 0; i < timeoutMs && gRunning.load(); i++)
        sleepMs(1);
    if (gRunning.load()) {
        VLOG("ERROR: stopSysCallThread: did not stop after %d ms timeout", int(timeoutMs));
        // A command still running would outlive a program that quits now
        // as an orphan: its group is killed, which ends the task at once.
        if (killOnTimeout && killRunningPrograms() > 0)
            for (uint32_t i = 0; i < timeoutMs && gRunning.load(); i++)
                sleepMs(1);
        if (gRunning.load())
            return false;
    }
    std::lock_guard<std::mutex> threadLock(gThreadMutex);
    // Tested again under the lock: another caller may have joined the thread already, or started a
    // new one, which must not be joined here.
    if (gThreadJoinable && !gRunning.load()) {
        pthread_join(gThread, nullptr);
        gThreadJoinable = false;
    }
    return true;
}

bool isSysCallThreadRunning()
{
    return gRunning.load();
}

bool pushSysCallTask(const SysCallTask &task)
{
    std::lock_guard<std::mutex> q(gQueueMutex);
    gQueue.push_back(task);
    return true;
}

bool popSysCallTask(SysCallTask &task)
{
    std::lock_guard<std::mutex> q(gQueueMutex);
    // An empty queue gives a fresh idle task and still returns true, so the executor never blocks
    // here. The reset clears the old id and wantResult, which could otherwise cause a stray
    // result.
    if (gQueue.empty()) {
        task = SysCallTask();
        task.type = SysCallTask::kIdle;
        return true;
    }
    task = std::move(gQueue.front());
    gQueue.pop_front();
    return true;
}

bool pushSysCallTaskRes(uint32_t id, int result)
{
    std::lock_guard<std::mutex> r(gResultMutex);
    auto it = gResults.find(id);
    if (it != gResults.end())
        VLOG("pushSysCallTaskRes: WARN - inconsistency error sysTaskResults[%u] -> %d (i.e. it already exists)", id,
             it->second);
    // A second result for the same id replaces the first, after the warning.
    gResults[id] = result;
    return true;
}

// Removes the result as it hands it over, so each result can be collected once.
bool popSysCallTaskRes(uint32_t id, int &result)
{
    std::lock_guard<std::mutex> r(gResultMutex);
    auto it = gResults.find(id);
    if (it == gResults.end())
        return false;
    result = it->second;
    gResults.erase(it);
    return true;
}

// Ids start at 1. After 4294967295 the sum wraps to 0, which is skipped, so 0 is never given to a
// task.
uint32_t nextSysCallTaskId()
{
    uint32_t id;
    do
        id = gNextId.fetch_add(1) + 1;
    while (id == 0);
    return id;
}

// Polls about once a millisecond; a limitMs of 0 means no time limit. False means the limit passed
// or the thread stopped without a result.
bool waitSysCallTaskRes(uint32_t id, int &result, uint32_t limitMs)
{
    for (uint32_t waited = 0;; waited++) {
        if (popSysCallTaskRes(id, result))
            return true;
        // The result may have been stored between the pop above and this test, so one more pop is
        // needed before giving up.
        if (!gRunning.load())
            return popSysCallTaskRes(id, result);
        if (limitMs != 0 && waited >= limitMs)
            return false;
        sleepMs(1);
    }
}

int mountNFSTarvenix(const std::string &host, int port, const std::string &exportPath, const std::string &mountPoint)
{
    // Clears whatever an earlier run left mounted there. The result is ignored, since failure is
    // normal when nothing is mounted. It waits for the unmount to finish before the mount is
    // queued.
    unMountNFSTarvenix(mountPoint, true);
    SysCallTask task;
    task.type = SysCallTask::kMount;
    task.str1 = host;
    task.str2 = exportPath;
    task.str3 = mountPoint;
    task.param = port;
    int result = -1;
    task.id = nextSysCallTaskId();
    task.wantResult = true;
    if (!pushSysCallTask(task)) {
        VLOG("ERROR: mountNFSTarvenix - could not push a SysCallTask instance for mount");
        return -1;
    }
    if (!waitSysCallTaskRes(task.id, result)) {
        VLOG("ERROR: mountNFSTarvenix - the system-call thread stopped before the mount ran");
        return -1;
    }
    return result;
}

// Without force, a FUSE volume that says it cannot be unmounted gives 256, the busy result, and
// nothing is queued. Otherwise returns the executor's result, or -1 if the thread stopped first.
int unMountNFSTarvenix(const std::string &mountPoint, bool force)
{
    const FuseMountOps *fuse = fuseIfAvailable();
    if (fuse != nullptr && !force && !fuse->canUnmount())
        return 256;
    SysCallTask task;
    task.type = SysCallTask::kUnmount;
    task.str1 = mountPoint;
    task.param = force ? 1 : 0;
    task.id = nextSysCallTaskId();
    task.wantResult = true;
    if (!pushSysCallTask(task)) {
        VLOG("ERROR: unMountNFSTarvenix - could not push a SysCallTask instance for unmount");
        return -1;
    }
    int result = -1;
    if (!waitSysCallTaskRes(task.id, result)) {
        VLOG("ERROR: unMountNFSTarvenix - the system-call thread stopped before the unmount ran");
        return -1;
    }
    return result;
}

// Returns 0 once the ping is queued, without waiting for it; a failed ping appears in the log
// alone.
int pingSyncFS()
{
    SysCallTask task;
    task.type = SysCallTask::kPing;
    if (!pushSysCallTask(task)) {
        VLOG("ERROR: pingSyncFS - could not push a SysCallTask instance");
        return -1;
    }
    return 0;
}

// The return value is the command's status, or -1 if it never ran. The version text itself goes to
// the file named in Executor::vboxVersion.
int runVBoxVersionQuery()
{
    SysCallTask task;
    task.type = SysCallTask::kVBoxVersion;
    int result = -1;
    if (!runAndWait(task, result)) {
        VLOG("ERROR: getVBoxVersion - could not push a SysCallTask instance");
        return -1;
    }
    return result;
}

// Host "h", export "data" and port 2049 give "h:/data" with port=2049,mountport=2049. The slash is
// added here, so exportPath comes without a leading one. Giving both ports spares the client a
// portmapper lookup, so the server must answer both protocols on that one port.
std::vector<std::string> nfsMountArgv(const std::string &host, const std::string &exportPath,
                                      const std::string &mountPoint, int port)
{
    std::string p = std::to_string(port);
    return {"mount", "-t", "nfs", "-o",
            "vers=3,proto=tcp,mountproto=tcp,port=" + p + ",mountport=" + p + ",nolock,sync", "--",
            host + ":/" + exportPath, mountPoint};
}

// Lists the commands in the order to try them, and there is always at least one. A non-root user
// needs fusermount for a FUSE volume. The forced fallbacks, -z and -l, are lazy: they detach the
// volume now and finish once it is no longer in use.
std::vector<std::vector<std::string>> unmountArgvs(const std::string &mountPoint, bool force, bool fuse, bool root)
{
    if (fuse && !root) {
        std::vector<std::vector<std::string>> out = {{"fusermount", "-u", "--", mountPoint}};
        if (force)
            out.push_back({"fusermount", "-u", "-z", "--", mountPoint});
        return out;
    }
    // Not "-f" unless forced: on Linux a forced unmount of a FUSE volume
    // aborts its connection first, even when the unmount then fails as busy.
    std::vector<std::vector<std::string>> out;
    if (force)
        out.push_back({"umount", "-f", "--", mountPoint});
    else
        out.push_back({"umount", "--", mountPoint});
    if (force)
        out.push_back({"umount", "-l", "--", mountPoint});
    return out;
}

// The "--" ends the options, so a path that begins with a dash is taken as a path. The empty path
// is turned away earlier, in Executor::remove.
std::vector<std::string> removeArgv(const std::string &path)
{
    return {"rm", "-rf", "--", path};
}
