// The system-call thread: start and stop, results by task id, every command
// started with an argument vector, the real outcome of an unmount, pings
// after a mount, and waiters that end when the thread has stopped.
#include "AppPaths.h"
#include "DesktopUtils.h"
#include "Process.h"
#include "SysCallThreadFixture.h"
#include "VBoxVersion.h"

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <csignal>
#include <set>
#include <sstream>
#include <thread>

using namespace hosttest;
using testutil::fileExists;

namespace {

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point t)
{
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// The running flag is set before the thread starts: a stop asked at once
// waits for the thread, and nothing keeps running behind the caller's back.
TEST_F(SysCallThreadTest, StopRightAfterStartEndsTheThread)
{
    for (int i = 0; i < 50; i++) {
        ASSERT_EQ(startSysCallThread(), 0) << "round " << i;
        EXPECT_EQ(startSysCallThread(), EBUSY) << "round " << i;
        ASSERT_TRUE(stopSysCallThread(5000)) << "round " << i;
        EXPECT_FALSE(isSysCallThreadRunning()) << "round " << i;
    }
    usleep(50000);
    EXPECT_FALSE(isSysCallThreadRunning());
    EXPECT_TRUE(stopSysCallThread(0)) << "not running: true at once";
}

TEST_F(SysCallThreadTest, StopWaitsForQueuedTasksWithinItsLimit)
{
    std::string gate = work_.file("gate");
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
    bin_.add("VBoxManage", "read x < \"" + gate + "\"; echo \"7.0.12r159484\"");
    start();
    SysCallTask version;
    version.type = SysCallTask::kVBoxVersion;
    ASSERT_TRUE(pushSysCallTask(version));
    std::string doomed = work_.file("doomed");
    ASSERT_EQ(mkdir(doomed.c_str(), 0700), 0);
    ASSERT_EQ(rmDir(doomed, true), 0);

    Clock::time_point t0 = Clock::now();
    EXPECT_FALSE(stopSysCallThread(100)) << "a long task is still running";
    EXPECT_GE(msSince(t0), 100);
    EXPECT_TRUE(log_.contains("ERROR: stopSysCallThread: did not stop after 100 ms timeout"));
    EXPECT_TRUE(isSysCallThreadRunning());
    testutil::writeFile(gate, "go\n");
    EXPECT_TRUE(stopSysCallThread(10000));
    EXPECT_FALSE(fileExists(doomed)) << "a task queued before the stop still runs";
    EXPECT_EQ(testutil::readFile(dirs_.appData("VBoxVersion.vrl")), "7.0.12r159484\n");
}

TEST_F(SysCallThreadTest, UnknownTaskTypeEndsTheThreadWithMinusOne)
{
    start();
    SysCallTask odd;
    odd.type = 7;
    odd.id = nextSysCallTaskId();
    odd.wantResult = true;
    ASSERT_TRUE(pushSysCallTask(odd));
    int result = 0;
    ASSERT_TRUE(waitSysCallTaskRes(odd.id, result));
    EXPECT_EQ(result, -1);
    for (int i = 0; i < 1000 && isSysCallThreadRunning(); i++)
        usleep(1000);
    EXPECT_FALSE(isSysCallThreadRunning());
    EXPECT_TRUE(log_.contains("ERROR: sysCallExecutor: an unexpected SysCallTask type: 7. Terminating"));
}

// Every wait for the thread ends once it has stopped, with -1.
TEST_F(SysCallThreadTest, WaitersEndWhenTheThreadHasStopped)
{
    recorder("mount", 0);
    recorder("umount", 0);
    struct Case {
        const char *what;
        std::function<int()> call;
    };
    const Case cases[] = {
        {"mount", [&] { return mountNFSTarvenix("127.0.0.1", 2049, "x", work_.file("mp")); }},
        {"unmount", [&] { return unMountNFSTarvenix(work_.file("mp"), false); }},
        {"forced unmount", [&] { return unMountNFSTarvenix(work_.file("mp"), true); }},
        {"VirtualBox version", [&] { return runVBoxVersionQuery(); }},
    };
    for (const Case &c : cases) {
        Clock::time_point t0 = Clock::now();
        EXPECT_EQ(c.call(), -1) << c.what << ": never started";
        EXPECT_LT(msSince(t0), 5000) << c.what;
    }
    // A task queued behind a stop is never carried out; its waiter ends too.
    for (const Case &c : cases) {
        start();
        SysCallTask stop;
        stop.type = SysCallTask::kStop;
        ASSERT_TRUE(pushSysCallTask(stop));
        EXPECT_EQ(c.call(), -1) << c.what << ": queued behind a stop";
        EXPECT_TRUE(stopSysCallThread(5000));
    }
    EXPECT_EQ(calls(), "") << "nothing ran";
}

TEST_F(SysCallThreadTest, ResultsAreKeptByTaskId)
{
    int r = 0;
    EXPECT_FALSE(popSysCallTaskRes(12345, r));
    ASSERT_TRUE(pushSysCallTaskRes(12345, 7));
    ASSERT_TRUE(pushSysCallTaskRes(12346, 8));
    ASSERT_TRUE(pushSysCallTaskRes(12345, 9));
    EXPECT_TRUE(log_.contains("pushSysCallTaskRes: WARN - inconsistency error sysTaskResults[12345] -> 7 "
                              "(i.e. it already exists)"));
    ASSERT_TRUE(popSysCallTaskRes(12345, r));
    EXPECT_EQ(r, 9);
    EXPECT_FALSE(popSysCallTaskRes(12345, r));
    ASSERT_TRUE(popSysCallTaskRes(12346, r));
    EXPECT_EQ(r, 8);

    // A start empties the queue (tasks left behind by a stopped thread go).
    start();
    ASSERT_TRUE(stopSysCallThread(5000));
    SysCallTask t;
    t.type = 3;
    EXPECT_TRUE(popSysCallTask(t));
    EXPECT_EQ(t.type, SysCallTask::kIdle) << "an empty queue gives an idle task";
    EXPECT_TRUE(t.str1.empty() && !t.wantResult && t.param == 0);

    // Ids taken on many threads at once are never shared.
    std::vector<std::thread> threads;
    std::vector<std::vector<uint32_t>> ids(8);
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&ids, i] {
            for (int k = 0; k < 2000; k++)
                ids[i].push_back(nextSysCallTaskId());
        });
    for (auto &th : threads)
        th.join();
    std::set<uint32_t> all;
    for (auto &v : ids)
        all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), 16000u);
    EXPECT_EQ(all.count(0), 0u);
}

TEST(SysCallCommands, ArgumentVectors)
{
    using Argv = std::vector<std::string>;
    EXPECT_EQ(nfsMountArgv("127.0.0.1", "export", "/d/a b;touch pwned", 32897),
              (Argv{"mount", "-t", "nfs", "-o",
                    "vers=3,proto=tcp,mountproto=tcp,port=32897,mountport=32897,nolock,sync", "--",
                    "127.0.0.1:/export", "/d/a b;touch pwned"}));
    EXPECT_EQ(removeArgv("-rf /"), (Argv{"rm", "-rf", "--", "-rf /"}));
    struct Case {
        const char *what;
        bool force, fuse, root;
        std::vector<Argv> argvs;
    };
    const std::string mp = "/d/m p";
    const Case cases[] = {
        {"root, NFS", false, false, true, {{"umount", "--", mp}}},
        {"root, NFS, forced", true, false, true, {{"umount", "-f", "--", mp}, {"umount", "-l", "--", mp}}},
        {"root, FUSE", false, true, true, {{"umount", "--", mp}}},
        {"root, FUSE, forced", true, true, true, {{"umount", "-f", "--", mp}, {"umount", "-l", "--", mp}}},
        {"user, FUSE", false, true, false, {{"fusermount", "-u", "--", mp}}},
        {"user, FUSE, forced", true, true, false,
         {{"fusermount", "-u", "--", mp}, {"fusermount", "-u", "-z", "--", mp}}},
        {"user, NFS", false, false, false, {{"umount", "--", mp}}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(unmountArgvs(mp, c.force, c.fuse, c.root), c.argvs) << c.what;
}

// A mount point named "a b;touch pwned" reaches each command as one argument,
// and mounting first unmounts it forcibly.
TEST_F(SysCallThreadTest, NamesReachTheCommandsAsOneArgument)
{
    recorder("mount", 0);
    recorder("umount", 32);
    start();
    std::string mp = work_.file("a b;touch pwned");
    EXPECT_EQ(mountNFSTarvenix("127.0.0.1", 2049, "export dir", mp), 0);
    EXPECT_EQ(unMountNFSTarvenix(mp, false), EIO) << "a failure, not 0; and not busy: nothing is mounted there";
    EXPECT_EQ(calls(), "umount\n[-f]\n[--]\n[" + mp + "]\numount\n[-l]\n[--]\n[" + mp +
                           "]\n"
                           "mount\n[-t]\n[nfs]\n[-o]\n[vers=3,proto=tcp,mountproto=tcp,port=2049,mountport=2049,"
                           "nolock,sync]\n[--]\n[127.0.0.1:/export dir]\n[" +
                           mp + "]\n" + "umount\n[--]\n[" + mp + "]\n");

    // The recursive removal takes the path as it is: only that folder goes.
    ASSERT_EQ(mkdir(work_.file("a b").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(mp.c_str(), 0700), 0);
    testutil::writeFile(mp + "/f", "x");
    ASSERT_EQ(rmDir(mp, true), 0);
    barrier();
    EXPECT_FALSE(fileExists(mp));
    EXPECT_TRUE(fileExists(work_.file("a b")));
}

// An empty GUID names the root of all repositories: removing "its"
// repository must not take every account's with it.
TEST_F(SysCallThreadTest, RecursiveRemovalNeverTakesTheFolderRoots)
{
    start();
    ASSERT_EQ(mkdir(getRepositoryPath().c_str(), 0775), 0);
    const std::string guid = "0F8A3C2E-1B2D-4E5F-8A9B-0C1D2E3F4A5B";
    ASSERT_EQ(mkdir(getRepositoryPath(guid).c_str(), 0775), 0);
    testutil::writeFile(getRepositoryPath(guid) + "/.repository", "x");
    testutil::writeFile(getAppDataPath("usr.cfg"), "x");
    struct Case {
        const char *what;
        std::string path;
    };
    const Case cases[] = {
        {"repository of an empty GUID", getRepositoryPath("")},
        {"repository root with a slash", getRepositoryPath("") + "/"},
        {"repository of ..", getRepositoryPath("..")},
        {"mount point of ..", getMountPointPath("..")},
        {"application data folder", getAppDataPath()},
        {"home", getUserHomePath()},
        {"root", "/"},
        {"empty", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(rmDir(c.path, true), -1) << c.what;
    barrier();
    EXPECT_TRUE(fileExists(getRepositoryPath(guid) + "/.repository"));
    EXPECT_TRUE(fileExists(getAppDataPath("usr.cfg")));
    EXPECT_TRUE(log_.contains("ERROR: rmDir - refused to remove " + getRepositoryPath()));

    EXPECT_EQ(rmDir(getRepositoryPath(guid), true), 0);
    barrier();
    EXPECT_FALSE(fileExists(getRepositoryPath(guid)));
    EXPECT_TRUE(fileExists(getRepositoryPath()));
}

// The real outcome of unmounting a real volume (a tmpfs) with and without a
// file open on it.
TEST_F(SysCallThreadTest, UnmountReportsTheRealOutcome)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount";
    start();
    std::string mp = work_.file("a b;touch pwned");
    ASSERT_EQ(mkdir(mp.c_str(), 0700), 0);
    auto mountIt = [&] { return runProgram({"mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", mp}); };
    ASSERT_EQ(mountIt(), 0);
    ASSERT_TRUE(isMountPoint(mp));

    int fd = open((mp + "/open").c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(unMountNFSTarvenix(mp, false), 256) << "busy, and only busy, is 256";
    EXPECT_TRUE(isMountPoint(mp));
    EXPECT_EQ(unMountNFSTarvenix(mp, true), 0) << "forced: detached";
    EXPECT_FALSE(isMountPoint(mp));
    close(fd);

    ASSERT_EQ(mountIt(), 0);
    EXPECT_EQ(unMountNFSTarvenix(mp, false), 0);
    EXPECT_FALSE(isMountPoint(mp));
    EXPECT_EQ(unMountNFSTarvenix(mp, false), EIO) << "nothing mounted there is no busy volume";
    EXPECT_EQ(unMountNFSTarvenix(mp, true), EIO) << "nothing mounted there is no busy volume";
}

// Pings read the mount point's attributes, only after a mount, and more than
// the interval's whole seconds apart.
TEST_F(SysCallThreadTest, PingsFollowAMountAtTheirInterval)
{
    recorder("mount", 0);
    recorder("umount", 32);
    start(1);
    std::string mp = work_.file("never made");
    const std::string pinged = "ERROR: sysCallExecutor: Could not get lstat for " + mp;
    usleep(2500000);
    EXPECT_EQ(log_.count(pinged), 0u) << "no pings before a mount";

    ASSERT_EQ(mountNFSTarvenix("127.0.0.1", 2049, "x", mp), 0);
    std::vector<long> at;
    Clock::time_point t0 = Clock::now();
    while (msSince(t0) < 4500) {
        if (log_.count(pinged) > at.size())
            at.push_back(msSince(t0));
        usleep(10000);
    }
    ASSERT_GE(at.size(), 2u);
    for (size_t i = 1; i < at.size(); i++)
        EXPECT_GE(at[i] - at[i - 1], 900) << "ping " << i;
    EXPECT_LE(at.size(), 4u);
    EXPECT_EQ(pingSyncFS(), 0);
}

// FUSE through the bridge's table: a mount that does not come up is
// reported, and an unforced unmount while the bridge has files open answers
// 256 without running anything.
struct FakeBridge {
    static inline std::atomic<bool> mounted{false};
    static inline std::atomic<bool> canUnmount{true};
    static inline std::atomic<bool> comesUp{false};
    static inline std::string mountPoint;
    static const FuseMountOps *ops()
    {
        static const FuseMountOps table = {
            [] { return true; },
            [](const char *p) { mountPoint = p; },
            [](void *) -> void * {
                if (comesUp)
                    mounted = true;
                return nullptr;
            },
            [] { return mounted.load(); },
            [] { return canUnmount.load(); },
        };
        return &table;
    }
};

TEST_F(SysCallThreadTest, FuseTimeoutAndBusyUnmountAreReported)
{
    recorder("umount", 0);
    setSysCallFuseOps(FakeBridge::ops());
    start();
    std::string mp = work_.file("a b;touch pwned");
    FakeBridge::comesUp = false;
    EXPECT_EQ(mountNFSTarvenix("", 0, "", mp), ETIMEDOUT) << "not mounted is not success";
    EXPECT_TRUE(log_.contains("ERROR: FUSE mount - timed out while waiting for FUSE to initialize"));
    EXPECT_EQ(FakeBridge::mountPoint, mp);

    FakeBridge::comesUp = true;
    EXPECT_EQ(mountNFSTarvenix("", 0, "", mp), 0);
    std::string before = calls();
    FakeBridge::canUnmount = false;
    EXPECT_EQ(unMountNFSTarvenix(mp, false), 256);
    EXPECT_EQ(calls(), before) << "nothing queued";
    FakeBridge::canUnmount = true;
    FakeBridge::mounted = false;
    EXPECT_EQ(unMountNFSTarvenix(mp, false), 0);
    EXPECT_EQ(calls(), before + "umount\n[--]\n[" + mp + "]\n");
}

// A process that has ended but was not reaped yet.
bool sysCallTestIsZombie(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    if (!fileExists(path))
        return true;
    std::string stat = testutil::readFile(path);
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

// Every command has a time limit: one that hangs is killed with its process
// group and its caller gets ETIMEDOUT instead of waiting for ever.
TEST_F(SysCallThreadTest, HangingCommandsAreKilledAndAnswerETIMEDOUT)
{
    // Each stand-in records its pid, then hangs.
    for (const char *name : {"umount", "fusermount", "VBoxManage", "mount"})
        bin_.add(name, std::string("echo $$ >> \"") + work_.file("pids") + "\"; while :; do sleep 100000; done");
    SysCallLimits limits;
    limits.queryMs = 300;
    limits.mountMs = 300;
    setSysCallLimits(limits);
    start();
    const std::string mp = work_.file("mp");
    EXPECT_EQ(unMountNFSTarvenix(mp, false), ETIMEDOUT);
    EXPECT_EQ(unMountNFSTarvenix(mp, true), ETIMEDOUT);
    EXPECT_EQ(mountNFSTarvenix("127.0.0.1", 2049, "x", mp), ETIMEDOUT);
    EXPECT_EQ(runVBoxVersionQuery(), ETIMEDOUT);
    std::string revision, version;
    EXPECT_EQ(getVBoxVersion(revision, version), -1);
    setSysCallLimits(SysCallLimits());
    std::istringstream pids(testutil::readFile(work_.file("pids")));
    int count = 0;
    for (long pid; pids >> pid; count++)
        EXPECT_TRUE(testutil::eventually([&] { return kill(pid_t(pid), 0) != 0 || sysCallTestIsZombie(pid_t(pid)); },
                                         std::chrono::seconds(30)))
            << "pid " << pid << " outlived its limit";
    EXPECT_GE(count, 5);
}

// A stop for the program's end that runs past its limit kills the command
// still running, so it cannot outlive the program.
TEST_F(SysCallThreadTest, StopKillsTheCommandStillRunning)
{
    bin_.add("VBoxManage", std::string("echo $$ > \"") + work_.file("pid.tmp") + "\"; mv \"" + work_.file("pid.tmp") +
                               "\" \"" + work_.file("pid") + "\"; while :; do sleep 100000; done");
    start();
    int result = 0;
    std::thread query([&] { result = runVBoxVersionQuery(); });
    ASSERT_TRUE(testutil::eventually([&] { return testutil::fileExists(work_.file("pid")); },
                                     std::chrono::seconds(30)));
    pid_t pid = pid_t(std::stol(testutil::readFile(work_.file("pid"))));
    EXPECT_TRUE(stopSysCallThread(200, true));
    query.join();
    EXPECT_NE(result, 0);
    EXPECT_TRUE(kill(pid, 0) != 0 || sysCallTestIsZombie(pid)) << "the command outlived the stop";
}

// Pings stop once the volume is unmounted.
TEST_F(SysCallThreadTest, PingsEndWithTheUnmount)
{
    recorder("mount", 0);
    recorder("umount", 0);
    start(0);
    std::string mp = work_.file("never made");
    const std::string pinged = "ERROR: sysCallExecutor: Could not get lstat for " + mp;
    ASSERT_EQ(mountNFSTarvenix("127.0.0.1", 2049, "x", mp), 0);
    ASSERT_TRUE(testutil::eventually([&] { return log_.count(pinged) >= 1; }, std::chrono::seconds(30)));
    EXPECT_EQ(unMountNFSTarvenix(mp, false), 0);
    barrier();
    size_t after = log_.count(pinged);
    // Pings come more than 0 whole seconds apart: 2.5 s would see two more.
    usleep(2500000);
    barrier();
    EXPECT_EQ(log_.count(pinged), after) << "pinged after the unmount";
}

} // namespace
