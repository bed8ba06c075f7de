// The system-call thread: one long-lived thread that runs every external
// command of the desktop program and the mount and unmount of an account's
// volume, one at a time, in the order asked.
//
// Any thread queues a SysCallTask (copied into a first-in, first-out queue);
// a caller that needs the outcome gives the task a fresh id and waits for its
// result in the result map. The queue and the map each have a mutex of their
// own, held only for one list or map operation; no lock is held while a
// command runs. Every command is started with an argument vector (no shell),
// so mount points, paths and hosts taken from account names and device data
// are never interpreted. A command's result is its wait status (an exit code
// appears multiplied by 256).
//
// While a volume is mounted (until its unmount succeeds) the thread reads the attributes of its mount
// point every 11 seconds (more than 10 whole seconds apart).
//
// Every command has a time limit (SysCallLimits); one that runs past it is
// killed with its process group and its task's result is ETIMEDOUT. A stop
// for the program's end kills a command still running, so none outlives the
// program.
//
// Mounting goes through the FUSE bridge when FUSE is available (the bridge's
// functions reach this thread through FuseMountOps), else through the
// system's NFS mount against the program's own NFS server on loopback.
// Every waiter ends its wait when the thread has stopped, so nobody waits
// for a result that will never come.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SysCallTask {
    enum Type : int {
        kIdle = 0,         // the queue was empty
        kMount = 1,        // str1 host, str2 export path, str3 mount point, param port
        kUnmount = 2,      // str1 mount point, param force (0 or 1)
        kRemove = 3,       // str1 path, removed recursively
        kStop = 4,         // ends the thread
        kPing = 5,         // lstat of the mounted path
        kVBoxVersion = 6,  // VBoxManage -v into "VBoxVersion.vrl" in the application data folder
    };

    int type = -1;
    std::string str1;
    std::string str2;
    std::string str3;
    int param = 0;
    uint32_t id = 0;
    bool wantResult = false;
};

// The FUSE bridge as the system-call thread uses it. Each function must be
// set (or the whole table null: FUSE not available).
struct FuseMountOps {
    bool (*isAvailable)();
    void (*setMountPoint)(const char *path);
    void *(*serverMain)(void *arg); // the FUSE thread; returns once unmounted
    bool (*isMounted)();
    bool (*canUnmount)();           // no file and no directory but "/" open
};

// The program's FUSE bridge (FuseBridge.h), the table used unless another is
// set; it reports FUSE available only when libfuse could be loaded.
const FuseMountOps *fuseBridgeMountOps();
// The bridge used from now on (not owned; null: no FUSE, mounts go through
// NFS). Set before the thread starts.
void setSysCallFuseOps(const FuseMountOps *ops);
bool isSysCallFuseAvailable();

// The time limits of the commands, in milliseconds.
struct SysCallLimits {
    uint32_t queryMs = 10 * 1000;   // VBoxManage -v
    uint32_t mountMs = 30 * 1000;   // each mount and unmount command
    uint32_t removeMs = 300 * 1000; // rm -rf
};
// Limits for the tasks run from now on (tests shorten them).
void setSysCallLimits(const SysCallLimits &limits);

// The path is a mount point now (per /proc/self/mountinfo); the mount point
// itself is not touched, so a hung volume cannot hold the caller.
bool isMountedAt(const std::string &mountPoint);

// Starts the thread with an empty queue and result map. The running flag is
// set before the thread starts, so a stop asked at once waits for it.
// `pingIntervalSeconds`: pings follow each other when more than that many
// whole seconds have passed. 0, or an error number (EBUSY: already running).
int startSysCallThread(uint32_t pingIntervalSeconds = 10);

// True at once when the thread is not running; else queues a stop behind the
// queued tasks and waits at most `timeoutMs` milliseconds for the thread to
// end. True when it has ended. With `killOnTimeout` (for a program about to
// quit), a command still running when the wait is over is killed with its
// process group, so it cannot outlive the program, and the thread is given
// `timeoutMs` once more to end.
bool stopSysCallThread(uint32_t timeoutMs, bool killOnTimeout = false);
bool isSysCallThreadRunning();

bool pushSysCallTask(const SysCallTask &task);
// The oldest task, or an empty task of type kIdle when the queue is empty.
bool popSysCallTask(SysCallTask &task);
// Stores a result; an existing one for the id is overwritten (and logged).
bool pushSysCallTaskRes(uint32_t id, int result);
// Hands out and erases the result of `id`; false when there is none.
bool popSysCallTaskRes(uint32_t id, int &result);
// A fresh task id (never 0; two callers never share one).
uint32_t nextSysCallTaskId();

// Waits (1 ms steps) for the result of `id`: true with it, false once the
// thread has stopped without storing one or after `limitMs` (0: no limit).
bool waitSysCallTaskRes(uint32_t id, int &result, uint32_t limitMs = 0);

// Forced unmount of the mount point first (its result ignored), then a mount
// task; waits for its result. 0 mounted; ETIMEDOUT when FUSE did not come up
// within about 5 s or the mount command ran past its limit; the mount
// command's status; -1 when the task could not be queued or the thread
// stopped first. (Here the volume is a FUSE mount whenever FUSE is there;
// the name stays from the NFS mount that is the fallback.)
int mountNFSTarvenix(const std::string &host, int port, const std::string &exportPath,
                     const std::string &mountPoint);

// With FUSE, not forced, while the bridge has a file or a directory other
// than "/" open: 256 and nothing is queued. Else an unmount task, and its
// real outcome: 0 unmounted; 256 busy (the command failed and the volume is
// still mounted); ETIMEDOUT when a command ran past its limit; EIO for any
// other failure; -1 when the task could not be queued or the thread stopped
// first. (A FUSE unmount whenever FUSE is there, despite the name.)
int unMountNFSTarvenix(const std::string &mountPoint, bool force);

// Queues a ping; 0, or -1 when it could not be queued.
int pingSyncFS();

// Runs VBoxManage -v into "VBoxVersion.vrl" in the application data folder
// and waits for it: its wait status (0: it ran and exited 0), ETIMEDOUT when
// it ran past its limit, -1 when the task could not be queued or the thread
// stopped first.
int runVBoxVersionQuery();

// ---- The commands, as argument vectors ----

// mount -t nfs -o vers=3,proto=tcp,mountproto=tcp,port=P,mountport=P,nolock,sync -- HOST:/EXPORT MOUNTPOINT
std::vector<std::string> nfsMountArgv(const std::string &host, const std::string &exportPath,
                                      const std::string &mountPoint, int port);
// The unmount commands, tried in order until one succeeds: as root
// `umount -- MP`, forced `umount -f -- MP` and then `umount -l -- MP` (Linux
// refuses a forced unmount of a busy FUSE volume); a user who is not root
// unmounts a FUSE volume with `fusermount -u -- MP`, forced then
// `fusermount -u -z -- MP`.
std::vector<std::vector<std::string>> unmountArgvs(const std::string &mountPoint, bool force, bool fuse,
                                                    bool root);
// rm -rf -- PATH
std::vector<std::string> removeArgv(const std::string &path);
