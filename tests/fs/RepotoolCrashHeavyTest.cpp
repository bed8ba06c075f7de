// repotool killed in the middle of large puts: the next open repairs, earlier
// files read back, reference counts equal what the reachable trees list, and
// nothing of the killed files stays counted. Moves hundreds of MiB.
#include "RepairFixture.h"
#include "RepositoryAccess.h"
#include "RepotoolCrashFixture.h"
#include "RevisionTree.h"
#include "ClientFile.h"
#include "NFSEntry.h"
#include "EncryptionDomain.h"
#include "LocalClientFS.h"
#include "LocalSyncIF.h"
#include "RootKeyCheck.h"
#include "NFSFileAttrib.h"
#include "SyncFS.h"
#include "TmpfsMount.h"

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

using namespace crashtest;

namespace {

void randomFile(const std::string &path, uint64_t bytes)
{
    auto r = runCommand({"sh", "-c", "head -c " + std::to_string(bytes) + " /dev/urandom > '" + path + "'"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
}

// The name of the hidden temporary a put of `name` left in a listing
// ("file SIZE .NAME.put-PID" lines), or "".
std::string hiddenTemporary(const std::string &listing, const std::string &name)
{
    const std::string prefix = "." + name + ".put-";
    size_t at = listing.find(" " + prefix);
    if (at == std::string::npos)
        return "";
    size_t end = listing.find('\n', at);
    return listing.substr(at + 1, end - at - 1);
}

} // namespace

TEST(RepotoolCrash, AKilledPutOfOneGiBIsRepairedHeavy)
{
    STRACE_OR_SKIP();
    TMPFS_OR_SKIP(tmpfs, "size=3g");
    RepoDir r = makeRepo(tmpfs.path());
    const std::string early = randomText(3 << 20, 6);
    r.ok({"put", "/early", "-"}, early);
    r.ok({"mkdir", "/dir"});
    r.ok({"put", "/dir/text", "-"}, "a small text file\n");
    const std::string source = tmpfs.file("one-gib");
    randomFile(source, uint64_t(1) << 30);
    // About half of the put's chunk writes.
    ASSERT_NE(r.killed("write", 8000, {"put", "/big", source}), 0);
    std::filesystem::remove(source);

    // The put wrote to a hidden temporary beside the target, which the repair
    // of the revision the killed put left open removes with its chunks; the
    // target itself was never created.
    const std::string listing = r.ok({"ls", "/"});
    EXPECT_EQ(hiddenTemporary(listing, "big"), "") << listing;
    EXPECT_EQ(listing, "dir 512 dir\nfile 3145728 early\n");
    EXPECT_TRUE(r.ok({"get", "/early"}) == early);
    EXPECT_EQ(r.ok({"get", "/dir/text"}), "a small text file\n");
    // Nothing of the half-written file stays counted, and no chunk of it fails its id.
    EXPECT_LT(infoFigure(r, "referenced_bytes"), uint64_t(8) << 20);
    r.ok({"check", "--level", "2"});
    RepositoryAccess access;
    RepositoryAccess::Options options;
    options.openCheckpoint = false;
    std::string error;
    ASSERT_TRUE(access.open(r.repo, "crash password", options, &error)) << error;
    EXPECT_FALSE(access.repaired()); // the first ls above repaired it already
    EXPECT_TRUE(fstest::refCountsMatchReachableTrees(access.fs()));
}

TEST(RepotoolCrash, KilledPutsThenRemovalsLeaveNothingCountedHeavy)
{
    STRACE_OR_SKIP();
    TMPFS_OR_SKIP(tmpfs, "size=1g");
    RepoDir r = makeRepo(tmpfs.path());
    const std::string source = tmpfs.file("source");
    for (int i = 0; i < 3; i++) {
        randomFile(source, 100 << 20);
        ASSERT_NE(r.killed("write", 700, {"put", "/p" + std::to_string(i), source}), 0) << i;
    }
    // The repair after each kill removed the killed put's hidden temporary.
    EXPECT_EQ(r.ok({"ls", "/"}), "");
    EXPECT_LT(infoFigure(r, "referenced_bytes"), uint64_t(1) << 20);
    EXPECT_EQ(infoFigure(r, "logical_size"), 0u);
    r.ok({"check", "--level", "2"});
}

namespace {

using TreeImage = testutil::RevisionTree;

// Every closed revision (and the head as "head"), each file read back through
// a read-only store: it takes no lock, whose descriptor the children that
// other threads start would inherit for a moment.
bool readEveryRevision(const RepoDir &r, std::map<std::string, TreeImage> *out, std::string *error)
{
    LocalClientFS folder(r.repo.c_str());
    LocalSyncIF store(&folder, LocalSyncIF::Mode::ReadOnly);
    EncryptionDomain domain;
    if (!store.isUsable() || deriveAccountKey(&store, "crash password", &domain) != KeyCheck::Fits) {
        *error = "cannot open " + r.repo + " read-only";
        return false;
    }
    std::vector<uint32_t> revisions{SyncIF::kCurrentRev};
    for (uint32_t rev = std::max(1u, store.getOldestRevID()); rev <= store.getClosedRevID(); rev++)
        revisions.push_back(rev);
    for (uint32_t rev : revisions) {
        SyncFS fs(&store, &domain);
        if (!fs.isValid() || (rev != SyncIF::kCurrentRev && !fs.setActiveRevID(rev))) {
            *error = "cannot open revision " + std::to_string(rev);
            return false;
        }
        TreeImage &image = (*out)[rev == SyncIF::kCurrentRev ? "head" : std::to_string(rev)];
        if (!testutil::readRevisionTree(fs, "/", &image, error)) {
            *error = "revision " + std::to_string(rev) + ": " + *error;
            return false;
        }
    }
    return true;
}

struct KillSweepCase {
    const char *name;
    std::vector<std::string> args; // FRESH stands for a 30000-byte file of new content
};

// Kills every case at every write and every fsync of its run on a copy of one
// repository: after the next open every file of every closed revision reads
// back, the head is the state before or after the command (a killed put's
// temporary removed), and check --level 2 is clean.
void killAtEveryWriteAndFsync(const std::vector<KillSweepCase> &cases)
{
    TMPFS_OR_SKIP(tmpfs, "size=512m");
    std::filesystem::create_directories(tmpfs.file("base"));
    RepoDir base = makeRepo(tmpfs.file("base"));
    const std::string keep = randomText(40000, 7), fresh = randomText(30000, 8);
    testutil::writeFile(tmpfs.file("fresh.bin"), fresh);
    base.ok({"put", "/keep", "-"}, keep);
    base.ok({"mkdir", "/dir"});
    base.ok({"mkdir", "/other"});
    base.ok({"put", "/dir/old", "-"}, "the old content of /dir/old");
    base.ok({"put", "/over", "-"}, "over, before");
    base.ok({"put", "/dir/victim", "-"}, "victim");
    base.ok({"put", "/dir/moved", "-"}, "moved");
    base.ok({"put", "/dir/target", "-"}, "target in dir");
    base.ok({"put", "/other/target", "-"}, "target in other");
    std::map<std::string, TreeImage> before;
    std::string error;
    ASSERT_TRUE(readEveryRevision(base, &before, &error)) << error;
    ASSERT_GE(before.size(), 9u);

    struct Job {
        const KillSweepCase *c;
        std::vector<std::string> args;
        std::string syscall;
        int n;
    };
    std::vector<Job> jobs;
    std::map<const KillSweepCase *, TreeImage> after;
    int probes = 0;
    for (const KillSweepCase &c : cases) {
        std::vector<std::string> args = c.args;
        for (std::string &a : args)
            if (a == "FRESH")
                a = tmpfs.file("fresh.bin");
        for (const char *sys : {"write", "fsync"}) {
            const std::string probeDir = tmpfs.file("probe" + std::to_string(probes++));
            std::filesystem::create_directories(probeDir);
            RepoDir probe = copyRepo(base, probeDir);
            const int calls = probe.count(sys, args);
            ASSERT_GT(calls, 0) << c.name << " " << sys;
            for (int n = 1; n <= calls; n++)
                jobs.push_back({&c, args, sys, n});
            // Counting ran the command: the state after it.
            std::map<std::string, TreeImage> done;
            ASSERT_TRUE(readEveryRevision(probe, &done, &error)) << error;
            after[&c] = done["head"];
            std::filesystem::remove_all(probeDir);
        }
    }

    std::atomic<size_t> next{0};
    std::mutex failuresLock;
    std::vector<std::string> failures;
    auto worker = [&]() {
        for (size_t i = next++; i < jobs.size(); i = next++) {
            const Job &job = jobs[i];
            const std::string where =
                std::string(job.c->name) + " killed at " + job.syscall + " " + std::to_string(job.n);
            auto fail = [&](const std::string &what) {
                std::lock_guard<std::mutex> lock(failuresLock);
                failures.push_back(where + ": " + what);
            };
            const std::string caseDir = tmpfs.file("case" + std::to_string(i));
            std::filesystem::create_directories(caseDir);
            RepoDir c = copyRepo(base, caseDir);
            c.killed(job.syscall, job.n, job.args);
            // The next open repairs what the kill left.
            auto ls = c.run({"ls", "/"});
            if (ls.exitCode != 0)
                fail("ls: " + ls.err);
            std::map<std::string, TreeImage> now;
            std::string why;
            if (!readEveryRevision(c, &now, &why)) {
                fail(why);
            } else {
                for (const auto &[rev, image] : before) {
                    if (rev != "head" && now[rev] != image)
                        fail("revision " + rev + " changed");
                }
                if (now["head"] != before.at("head") && now["head"] != after.at(job.c))
                    fail("the head is neither the state before nor after");
            }
            auto check = c.run({"check", "--level", "2"});
            if (check.exitCode != 0)
                fail("check --level 2: " + check.out + check.err);
            std::filesystem::remove_all(caseDir);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back(worker);
    for (auto &t : threads)
        t.join();
    for (const std::string &f : failures)
        ADD_FAILURE() << f;
    ::testing::Test::RecordProperty("cases", int(jobs.size()));
}

} // namespace

// The kill sweep: every write and every fsync of a new put, a replacing put,
// mv, mv over a name in the same and in another folder, and rm.
TEST(RepotoolCrash, EveryWriteOfANewAndAReplacingPutKilledLeavesEveryRevisionWholeHeavy)
{
    STRACE_OR_SKIP();
    killAtEveryWriteAndFsync({{"new put", {"put", "/dir/new", "FRESH"}},
                              {"replacing put", {"put", "/dir/old", "FRESH"}}});
}

TEST(RepotoolCrash, EveryWriteOfMvKilledLeavesEveryRevisionWholeHeavy)
{
    STRACE_OR_SKIP();
    killAtEveryWriteAndFsync({{"mv", {"mv", "/over", "/dir/over"}},
                              {"mv over a name", {"mv", "/dir/moved", "/dir/target"}}});
}

TEST(RepotoolCrash, EveryWriteOfMvOverANameInAnotherFolderKilledLeavesEveryRevisionWholeHeavy)
{
    STRACE_OR_SKIP();
    killAtEveryWriteAndFsync({{"mv over a name in another folder", {"mv", "/dir/moved", "/other/target"}}});
}

TEST(RepotoolCrash, EveryWriteOfRmKilledLeavesEveryRevisionWholeHeavy)
{
    STRACE_OR_SKIP();
    killAtEveryWriteAndFsync({{"rm", {"rm", "/dir/victim"}}});
}
