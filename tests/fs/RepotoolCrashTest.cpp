// repotool killed at an exact system call (strace injects SIGKILL at the Nth
// write, fsync, rename or unlink), then used again: the next command repairs
// the repository, nothing completed before is lost, and the killed command
// run again succeeds and reads back.
#include "RepotoolCrashFixture.h"
#include "TmpfsMount.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

using namespace crashtest;

// These tests kill a command at its Nth system call and run further commands on what is left. Each
// first counts the calls in a throwaway copy, since counting really runs the command, and then
// gives every kill point its own copy of the prepared repository, so no kill builds on another.
// This one kills a large put part way and repeats it, expecting both the new file and the earlier
// one back.
TEST(RepotoolCrash, AKilledPutThenTheSamePutReadsBack)
{
    STRACE_OR_SKIP();
    testutil::TempDir dir;
    RepoDir r = makeRepo(dir.path());
    const std::string before = randomText(400000, 1), data = randomText(2 << 20, 2);
    testutil::writeFile(dir.file("before"), before);
    testutil::writeFile(dir.file("data"), data);
    r.ok({"put", "/before", dir.file("before")});
    testutil::TempDir probe;
    const int writes = copyRepo(r, probe.path()).count("write", {"put", "/data", dir.file("data")});
    // More than 8 writes keeps the two kill points apart and past the start: 9 writes give 3 and
    // 4.
    ASSERT_GT(writes, 8);
    // Killed among the chunk writes: index entries without their bytes.
    for (int n : {writes / 3, writes / 2}) {
        testutil::TempDir caseDir;
        RepoDir c = copyRepo(r, caseDir.path());
        // A non-zero exit shows that the put did not finish before the kill.
        ASSERT_NE(c.killed("write", n, {"put", "/data", dir.file("data")}), 0) << "write " << n;
        // The repeated put is the first command after the kill, so it is the one that meets the
        // damaged state.
        c.ok({"put", "/data", dir.file("data")});
        // Compared as a whole: the bytes of a mismatch are not worth printing.
        EXPECT_TRUE(c.ok({"get", "/data"}) == data) << "/data differs after a kill at write " << n;
        EXPECT_TRUE(c.ok({"get", "/before"}) == before) << "/before differs after a kill at write " << n;
    }
}

// Moves a folder between two parents and kills the move at each of its writes in turn. After the
// next open the folder must be listed under exactly one parent, with its file intact, and the move
// must be able to finish.
TEST(RepotoolCrash, AKilledMoveLeavesTheDirectoryUnderOneName)
{
    STRACE_OR_SKIP();
    testutil::TempDir dir;
    RepoDir r = makeRepo(dir.path());
    // The new parent has the lower handle, so its record is written first.
    r.ok({"mkdir", "/new"});
    r.ok({"mkdir", "/old"});
    r.ok({"mkdir", "/old/sub"});
    r.ok({"put", "/old/sub/f", "-"}, "inside");
    testutil::TempDir probe;
    const std::vector<std::string> mv{"mv", "/old/sub", "/new/sub"};
    const int writes = copyRepo(r, probe.path()).count("write", mv);
    int doubled = 0;
    for (int n = 1; n <= writes; n++) {
        testutil::TempDir caseDir;
        RepoDir c = copyRepo(r, caseDir.path());
        c.killed("write", n, mv);
        std::filesystem::create_directories(caseDir.file("log"));
        // Set around the first ls only, because that is the open which finds the state the kill
        // left; its log tells whether the folder was met under both parents.
        setenv("REPOTOOL_LOG_DIR", caseDir.file("log").c_str(), 1);
        c.ok({"ls", "/"});
        unsetenv("REPOTOOL_LOG_DIR");
        doubled += testutil::readFile(caseDir.file("log/debug.log")).find("directory reached again") !=
                   std::string::npos;
        const bool inNew = lists(c, "/new", "dir 512 sub"), inOld = lists(c, "/old", "dir 512 sub");
        // Two bools that differ mean one name exactly: neither lost nor doubled.
        EXPECT_NE(inNew, inOld) << "write " << n << ": new " << inNew << " old " << inOld;
        EXPECT_EQ(c.ok({"get", inNew ? "/new/sub/f" : "/old/sub/f"}), "inside") << "write " << n;
        // Only a move that did not take hold is repeated; otherwise its source is already gone.
        if (!inNew)
            c.ok(mv);
        EXPECT_EQ(c.ok({"get", "/new/sub/f"}), "inside") << "write " << n;
        c.ok({"rmdir", "/old"});
    }
    // Some kill fell between the two parents' records.
    EXPECT_GT(doubled, 0);
}

namespace {

// The done check is used twice: after the kill it decides whether the command must run again, and
// after that second run it gives the verdict.
struct SweepCase {
    const char *name;
    std::vector<std::string> args;
    // The command's effect is in place.
    std::function<bool(const RepoDir &)> done;
};

} // namespace

// Spreads kill points over six commands and four system calls, then lets four threads work through
// the resulting jobs, each on its own copy of the base repository.
TEST(RepotoolCrash, EveryCommandKilledAnywhereHeals)
{
    STRACE_OR_SKIP();
    TMPFS_OR_SKIP(tmpfs, "size=256m");
    RepoDir base = makeRepo(tmpfs.path());
    const std::string keep = randomText(150000, 3), put = randomText(200000, 4);
    testutil::writeFile(tmpfs.file("put.bin"), put);
    base.ok({"put", "/keep", "-"}, keep);
    base.ok({"mkdir", "/dir"});
    base.ok({"mkdir", "/empty"});
    base.ok({"put", "/dir/victim", "-"}, "victim");
    base.ok({"put", "/dir/moved", "-"}, "moved");

    const SweepCase cases[] = {
        {"put", {"put", "/dir/new", tmpfs.file("put.bin")},
         [&](const RepoDir &c) { return c.run({"get", "/dir/new"}).out == put; }},
        {"mkdir", {"mkdir", "/dir/made"}, [](const RepoDir &c) { return lists(c, "/dir", "dir 512 made"); }},
        {"mv", {"mv", "/dir/moved", "/moved"},
         [](const RepoDir &c) { return c.run({"get", "/moved"}).out == "moved" && !lists(c, "/dir", " moved"); }},
        {"rm", {"rm", "/dir/victim"}, [](const RepoDir &c) { return !lists(c, "/dir", " victim"); }},
        {"rmdir", {"rmdir", "/empty"}, [](const RepoDir &c) { return !lists(c, "/", " empty"); }},
        {"ln", {"ln", "/keep", "/dir/keep2"},
         [&](const RepoDir &c) { return c.run({"get", "/dir/keep2"}).out == keep; }},
    };
    const char *const syscalls[] = {"write", "fsync", "rename", "unlink"};
    // At most this many kill points per command and call, spread over its calls.
    constexpr int kPoints = 3;

    struct Job {
        const SweepCase *c;
        std::string syscall;
        int n;
    };
    std::vector<Job> jobs;
    for (const SweepCase &c : cases) {
        for (const char *sys : syscalls) {
            testutil::TempDir probe;
            const int calls = copyRepo(base, probe.path()).count(sys, c.args);
            std::set<int> points;
            // First, middle and last call: 9 calls give 1, 5 and 9. With 2 calls the points are 1,
            // 1 and 2, which the set reduces to two; with none there is no job.
            for (int k = 0; k < kPoints && calls > 0; k++)
                points.insert(1 + k * (calls - 1) / std::max(1, kPoints - 1));
            for (int n : points)
                jobs.push_back({&c, sys, n});
        }
    }
    ASSERT_GT(jobs.size(), 20u);

    // Each next++ hands an index to one worker only, and a worker stops once its index passes the
    // end.
    std::atomic<size_t> next{0};
    std::mutex failuresLock;
    std::vector<std::string> failures;
    auto worker = [&]() {
        for (size_t i = next++; i < jobs.size(); i = next++) {
            const Job &job = jobs[i];
            const std::string where = std::string(job.c->name) + " killed at " + job.syscall + " " +
                                      std::to_string(job.n);
            auto fail = [&](const std::string &what) {
                std::lock_guard<std::mutex> lock(failuresLock);
                failures.push_back(where + ": " + what);
            };
            const std::string caseDir = tmpfs.file("case" + std::to_string(i));
            std::filesystem::create_directories(caseDir);
            RepoDir c = copyRepo(base, caseDir);
            // The exit code is not looked at: a late kill may leave the effect in place, and done
            // tells the cases apart.
            c.killed(job.syscall, job.n, job.c->args);
            auto ls = c.run({"ls", "/"});
            if (ls.exitCode != 0)
                fail("ls: " + ls.err);
            if (c.run({"get", "/keep"}).out != keep)
                fail("/keep does not read back");
            // A failed ls also makes lists return false, which the rm check would take for a
            // removed name, so the exit code is tested separately.
            if (c.run({"ls", "/dir"}).exitCode != 0)
                fail("ls /dir fails");
            if (!job.c->done(c)) {
                auto again = c.run(job.c->args);
                if (again.exitCode != 0)
                    fail("run again: " + again.err);
                if (!job.c->done(c))
                    fail("run again: no effect");
            }
            // Frees the copy at once, so the 256 MiB mount holds about four cases at a time
            // instead of all of them.
            std::filesystem::remove_all(caseDir);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back(worker);
    for (auto &t : threads)
        t.join();
    // Workers only collect texts under the lock; they are reported here, after the join, from the
    // test's own thread.
    for (const std::string &f : failures)
        ADD_FAILURE() << f;
    RecordProperty("cases", int(jobs.size()));
}

