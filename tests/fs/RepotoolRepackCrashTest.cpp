// repotool repack killed at an exact system call or on a full disk: every
// file of every revision reads back afterwards, the next open finishes or
// undoes the run, a second repack finishes, check --level 2 is clean, and no
// piece of the old plain blocks is left in the folder.
#include "RepotoolCrashFixture.h"
#include "TmpfsMount.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

using namespace crashtest;

namespace {

// Placed between two stretches of random text in the first content of /a, so a raw byte search of
// the repository's files can tell whether blocks in the old form are still there.
const std::string kRepackMarker = "MARKER-5d2a-old-plain-block";

// A repository of several revisions with data flags 0x80 (compressed, not
// encrypted) and what each kept revision holds.
struct RepackScene {
    RepoDir base;
    struct Expect {
        std::string rev, path, content;
    };
    // An empty rev stands for the head. A reading is listed only for the revisions named here, not
    // for each one made.
    std::vector<Expect> expects;
    // The counting run, the killed run and the second run share these arguments; a call number
    // counted with other arguments would not point at the same place in the run.
    std::vector<std::string> repackArgs{"repack", "--flags", "0x82"};

    // Each command after init makes one revision, the first put being 2. Adding, dropping or
    // moving a command shifts the numbers that expects relies on.
    explicit RepackScene(const std::string &folder)
    {
        base = RepoDir{folder + "/repo", folder + "/password"};
        testutil::writeFile(base.password, "crash password\n");
        auto init = runCommand({tool(), "init", base.repo, "--flags", "0x80", "--password-file", base.password});
        EXPECT_EQ(init.exitCode, 0) << init.err;
        const std::string a1 = randomText(120000, 11) + kRepackMarker + randomText(90000, 12);
        const std::string b = randomText(130000, 13), a2 = randomText(150000, 14), c = "small";
        base.ok({"put", "/a", "-"}, a1); // 2
        base.ok({"mkdir", "/d"});        // 3
        base.ok({"put", "/d/b", "-"}, b); // 4
        base.ok({"put", "/a", "-"}, a2); // 5
        base.ok({"put", "/c", "-"}, c);  // 6
        base.ok({"put", "/d/copy", "-"}, b); // 7: the same nodes as /d/b
        base.ok({"rm", "/d/b"});         // 8
        // Old revisions must keep what later ones replaced or removed: /a still reads as a1 at 4
        // although 5 overwrote it, and /d/b reads at 5 although 8 removed it.
        expects = {{"2", "/a", a1}, {"4", "/a", a1}, {"4", "/d/b", b}, {"5", "/a", a2}, {"5", "/d/b", b},
                   {"7", "/d/copy", b}, {"8", "/c", c},  {"", "/a", a2},  {"", "/c", c},  {"", "/d/copy", b}};
    }

    // Every file of every revision reads back; the failures, one a line.
    std::string unreadable(const RepoDir &r) const
    {
        std::string why;
        for (const Expect &e : expects) {
            std::vector<std::string> args{"get", e.path};
            if (!e.rev.empty()) {
                args.push_back("--rev");
                args.push_back(e.rev);
            }
            auto got = r.run(args);
            if (got.exitCode != 0 || got.out != e.content)
                why += "get " + e.path + " --rev " + e.rev + ": exit " + std::to_string(got.exitCode) + " " +
                       got.err + "\n";
        }
        // The reads above would all pass if the removed file came back, so its absence from the
        // head is checked separately.
        if (lists(r, "/d", " b\n"))
            why += "/d/b is back in the head\n";
        return why;
    }
};

bool repackLeavesMarker(const std::string &repo)
{
    for (auto &e : std::filesystem::recursive_directory_iterator(repo))
        if (e.is_regular_file() && testutil::readFile(e.path().string()).find(kRepackMarker) != std::string::npos)
            return true;
    return false;
}

// After a stopped run: everything reads, a second repack finishes, the
// check is clean, the new flags are recorded and the old plain blocks are gone.
std::string repackHealed(const RepackScene &scene, const RepoDir &c)
{
    // Reading comes before the second repack so that it meets the state the stopped run left
    // behind; repacking first would hide a loss.
    std::string why = scene.unreadable(c);
    // The run may by now have been finished or undone, and the command has to exit with 0 in both
    // cases.
    auto again = c.run(scene.repackArgs);
    if (again.exitCode != 0)
        why += "second repack: " + again.err;
    why += scene.unreadable(c);
    auto check = c.run({"check", "--level", "2"});
    if (check.exitCode != 0)
        why += "check: " + check.out + check.err;
    auto info = runCommand({tool(), "info", c.repo});
    if (info.out.find("data_flags 0x82\n") == std::string::npos)
        why += "flags not recorded: " + info.out;
    // The marker's text still belongs to revisions 2 and 4 and was just read back through them, so
    // only its raw form may be missing from the folder.
    if (repackLeavesMarker(c.repo))
        why += "old plain bytes left in the folder\n";
    return why;
}

void repackSweep(bool everyWrite)
{
    TMPFS_OR_SKIP(tmpfs, "size=512m");
    RepackScene scene(tmpfs.path());
    ASSERT_EQ(scene.unreadable(scene.base), "");
    // Without this, finding no marker after a repack would prove nothing.
    ASSERT_TRUE(repackLeavesMarker(scene.base.repo));

    struct RepackKillPoint {
        std::string syscall;
        int n;
    };
    std::vector<RepackKillPoint> jobs;
    for (const char *sys : {"write", "fsync", "rename"}) {
        testutil::TempDir probe;
        // Counting runs a whole repack, so it works on a throwaway copy and leaves the base
        // unconverted for the cases.
        const int calls = copyRepo(scene.base, probe.path()).count(sys, scene.repackArgs);
        if (std::string(sys) == "write")
            ASSERT_GT(calls, 10);
        std::set<int> points;
        const bool isWrite = std::string(sys) == "write";
        const int spread = isWrite ? (everyWrite ? calls : 10) : 3;
        // Spreads the points evenly from the first call to the last: 100 writes with a spread of
        // 10 give 1, 12, 23 and so on to 100. With 2 calls and a spread of 3 the results are 1, 1
        // and 2, and the set drops the repeat. When everyWrite is set, the step is one and each
        // write gets its own case.
        for (int k = 0; k < spread && calls > 0; k++)
            points.insert(1 + k * (calls - 1) / std::max(1, spread - 1));
        if (calls > 0)
            points.insert(calls); // the last one
        for (int n : points)
            jobs.push_back({sys, n});
    }

    std::atomic<size_t> next{0};
    std::mutex lock;
    std::vector<std::string> failures;
    auto worker = [&]() {
        // The atomic increment hands each index to one thread only, which also keeps the case
        // folders apart. The job list is no longer changed once the threads start.
        for (size_t i = next++; i < jobs.size(); i = next++) {
            const std::string caseDir = tmpfs.file("case" + std::to_string(i));
            std::filesystem::create_directories(caseDir);
            RepoDir c = copyRepo(scene.base, caseDir);
            c.killed(jobs[i].syscall, jobs[i].n, scene.repackArgs);
            const std::string why = repackHealed(scene, c);
            if (!why.empty()) {
                std::lock_guard<std::mutex> guard(lock);
                failures.push_back("killed at " + jobs[i].syscall + " " + std::to_string(jobs[i].n) + ": " + why);
            }
            // Frees the space at once, so the tmpfs holds at most four case copies beside the
            // base.
            std::filesystem::remove_all(caseDir);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back(worker);
    for (auto &t : threads)
        t.join();
    // All workers have been joined, so the list is read without the lock.
    for (const std::string &f : failures)
        ADD_FAILURE() << f;
    ::testing::Test::RecordProperty("cases", int(jobs.size()));
}

} // namespace

TEST(RepotoolRepackCrash, KilledAtWritesAcrossTheRunLosesNothing)
{
    STRACE_OR_SKIP();
    repackSweep(false);
}

TEST(RepotoolRepackCrash, KilledAtEveryWriteLosesNothingHeavy)
{
    STRACE_OR_SKIP();
    // Only writes are covered in full; fsync and rename keep their three spread points.
    repackSweep(true);
}

TEST(RepotoolRepackCrash, AFullDiskLeavesTheRepositoryAsItWas)
{
    // With 0 there is no room from the start; with 200 KiB the run can write a little before space
    // ends.
    for (const size_t spare : {size_t(0), size_t(200) << 10}) {
        SCOPED_TRACE("free bytes " + std::to_string(spare));
        TMPFS_OR_SKIP(tmpfs, "size=24m");
        RepackScene scene(tmpfs.path());
        ASSERT_EQ(scene.unreadable(scene.base), "");
        const std::string spareFile = tmpfs.file("spare");
        // The order matters: the spare file holds its bytes while the filler takes the rest, and
        // deleting it then frees about that much.
        testutil::writeFile(spareFile, std::string(spare, 'x'));
        testutil::fillUp(tmpfs.file("filler"));
        std::filesystem::remove(spareFile);

        auto full = scene.base.run(scene.repackArgs);
        // Exit code 1 means the tool reported the failure itself instead of crashing. The reads
        // that follow happen while the disk is still full.
        EXPECT_EQ(full.exitCode, 1) << full.err;
        EXPECT_EQ(scene.unreadable(scene.base), "");
        auto info = runCommand({tool(), "info", scene.base.repo});
        EXPECT_NE(info.out.find("data_flags 0x80\n"), std::string::npos) << info.out;

        // With space back, the same repository must complete the repack and end with the new
        // flags.
        std::filesystem::remove(tmpfs.file("filler"));
        EXPECT_EQ(repackHealed(scene, scene.base), "");
    }
}
