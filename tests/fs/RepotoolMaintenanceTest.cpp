// repotool's whole-repository commands on repositories made by repotool:
// revisions and --rev, verify-password, rekey, repack, check --level 2.
#include "FileEntry.h"
#include "HandleManager.h"
#include "IndexFileManager.h"
#include "PathHelper.h"
#include "LocalClientFS.h"
#include "LocalSyncIF.h"
#include "ClusterManager.h"
#include "RepositoryAccess.h"
#include "SyncFS.h"
#include "TestUtil.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

using testutil::runCommand;

namespace {

// Runs repotool's whole-repository commands as child processes on a repository that each test
// first fills with puts, mkdirs and removals. Most tests then follow one pattern: take a snapshot
// or damage the stored bytes, run a command, and check both what it reports and what it left
// unchanged. To aim the damage, tests open the repository through the library and look up where a
// chunk or record lies, and they close it again before repotool runs. Tests must call init()
// first, as it writes the three password files and creates the repository.
class RepotoolMaintenance : public ::testing::Test {
protected:
    void init(const std::string &flags)
    {
        testutil::writeFile(password_, "old password\n");
        testutil::writeFile(newPassword_, "new password\n");
        testutil::writeFile(wrongPassword_, "not the password\n");
        auto r = runCommand({tool(), "init", repo_, "--flags", flags, "--password-file", password_});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    static std::string tool() { return testutil::builtProgram("tools/repotool/repotool"); }

    // The password comes before the input, so a caller that only has input passes an empty
    // password, which selects the original one. After a rekey each call has to name the new
    // password file.
    testutil::CommandResult run(std::vector<std::string> args, const std::string &password = "",
                                const std::string &input = "")
    {
        std::vector<std::string> argv{tool()};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back("--password-file");
        argv.push_back(password.empty() ? password_ : password);
        return runCommand(argv, input);
    }
    // Unlike a check of the output alone, this also fails on a nonzero exit code, but it leaves
    // stderr unchecked; tests that care about messages use run().
    std::string ok(std::vector<std::string> args, const std::string &password = "", const std::string &input = "")
    {
        auto r = run(args, password, input);
        EXPECT_EQ(r.exitCode, 0) << args[0] << ": " << r.err;
        return r.out;
    }
    // Every file of the repository folder and its bytes; the header as its
    // figures without the capacity (which follows the disk's free space).
    std::map<std::string, std::string> snapshot() const
    {
        // The map is keyed by path, so two snapshots differ when a file was added or removed as
        // well as when its bytes changed.
        std::map<std::string, std::string> files;
        for (auto &e : std::filesystem::recursive_directory_iterator(repo_))
            if (e.is_regular_file() && e.path().filename() != ".repository")
                files[e.path().string()] = testutil::readFile(e.path().string());
        std::string info = runCommand({tool(), "info", repo_}).out;
        files["info"] = info.substr(info.find('\n') + 1);
        files["info"].erase(files["info"].find("capacity "), files["info"].find('\n') + 1);
        return files;
    }

    testutil::TempDir dir_;
    std::string repo_ = dir_.file("repo");
    std::string password_ = dir_.file("password");
    std::string newPassword_ = dir_.file("new-password");
    std::string wrongPassword_ = dir_.file("wrong-password");
};

// The same length and seed give the same bytes again, so a test can rebuild its expected content
// instead of keeping it.
std::string randomText(size_t n, uint32_t seed)
{
    auto b = testutil::randomBytes(n, seed);
    return std::string(b.begin(), b.end());
}

} // namespace

TEST_F(RepotoolMaintenance, EachSessionIsARevisionAndOlderOnesReadBack)
{
    init("0x82");
    ok({"put", repo_, "/f", "-"}, "", "first");
    ok({"mkdir", repo_, "/d"});
    ok({"put", repo_, "/f", "-"}, "", "second version");
    // init makes revision 1, and the put, the mkdir and the second put add 2, 3 and 4.
    EXPECT_EQ(runCommand({tool(), "revisions", repo_}).out, "1\n2\n3\n4\n");
    // Revision 2 ends after the first put, so /d is not there yet. In revision 3 it is, while /f
    // still has the 5 bytes of "first".
    EXPECT_EQ(ok({"ls", repo_, "--rev", "2"}), "file 5 f\n");
    EXPECT_EQ(ok({"get", repo_, "/f", "--rev", "2"}), "first");
    EXPECT_EQ(ok({"ls", repo_, "--rev", "3"}), "dir 512 d\nfile 5 f\n");
    EXPECT_EQ(ok({"ls", repo_, "--rev", "1"}), "");
    // Reading an old revision is no session of its own.
    EXPECT_EQ(runCommand({tool(), "revisions", repo_}).out, "1\n2\n3\n4\n");
    EXPECT_EQ(ok({"get", repo_, "/f"}), "second version");
    // 9 is a valid number for a revision that does not exist, so this is a failed operation with
    // exit code 1, not a usage error.
    auto missing = run({"ls", repo_, "--rev", "9"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.err.find("revision 9 is not kept"), std::string::npos) << missing.err;
}

TEST_F(RepotoolMaintenance, VerifyPasswordAndRekey)
{
    init("0x82");
    const std::string data = randomText(700000, 1);
    ok({"put", repo_, "/f", "-"}, "", data);
    ok({"mkdir", repo_, "/d"});
    ok({"put", repo_, "/d/g", "-"}, "", "g");
    ok({"rm", repo_, "/d/g"}); // a deletion marker among the records
    EXPECT_EQ(run({"verify-password", repo_}).exitCode, 0);
    EXPECT_EQ(run({"verify-password", repo_}, wrongPassword_).exitCode, 1);

    // A wrong old password changes nothing.
    const auto before = snapshot();
    // The old password goes through the usual option that run() adds, here pointing at the wrong
    // file; the new one has an option of its own.
    auto refused = run({"rekey", repo_, "--new-password-file", newPassword_}, wrongPassword_);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.err, "error: incorrect password\n");
    EXPECT_TRUE(snapshot() == before);

    ok({"rekey", repo_, "--new-password-file", newPassword_});
    // The old password must stop working completely, for listing as well as for verification;
    // otherwise some records would still be under the old key.
    EXPECT_EQ(run({"verify-password", repo_}).exitCode, 1);
    EXPECT_EQ(run({"ls", repo_}).exitCode, 1);
    EXPECT_EQ(run({"verify-password", repo_}, newPassword_).exitCode, 0);
    EXPECT_TRUE(ok({"get", repo_, "/f"}, newPassword_) == data);
    // Rekeying must cover the history too. The put of /f was revision 2, the mkdir 3, the put of
    // /d/g 4 and its removal 5, so revision 3 shows /d and /f, and revision 4 still holds the
    // deleted file.
    EXPECT_EQ(ok({"ls", repo_, "--rev", "3"}, newPassword_), "dir 512 d\nfile 700000 f\n");
    EXPECT_EQ(ok({"get", repo_, "/d/g", "--rev", "4"}, newPassword_), "g");
    EXPECT_EQ(run({"check", repo_, "--level", "2"}, newPassword_).exitCode, 0);
}

TEST_F(RepotoolMaintenance, RepackEncryptsWhatWasOnlyCompressed)
{
    init("0x80");
    // The marker sits between random bytes, which give compression little to work with, so it can
    // be found as plain text in the stored files.
    const std::string marker = "MARKER-7c1e-plain-text-in-random-bytes";
    const std::string hidden = randomText(300000, 2) + marker + randomText(300000, 3);
    const std::string big = randomText(5 << 20, 4);
    ok({"put", repo_, "/hidden", "-"}, "", hidden);
    ok({"put", repo_, "/copy", "-"}, "", hidden); // the same nodes as /hidden
    ok({"put", repo_, "/big", "-"}, "", big);
    ok({"put", repo_, "/empty", "-"}, "", "");
    ok({"mkdir", repo_, "/d"});
    ok({"put", repo_, "/d/gone", "-"}, "", "deleted");
    ok({"rm", repo_, "/d/gone"});
    // Searches the bytes of the stored files that snapshot() collects, so a leftover copy in an
    // old cluster file is found as well.
    auto holdsMarker = [&]() {
        for (const auto &[path, bytes] : snapshot())
            if (bytes.find(marker) != std::string::npos)
                return true;
        return false;
    };
    // Without this check the test could pass on a marker that was never readable in the first
    // place.
    ASSERT_TRUE(holdsMarker());

    ok({"repack", repo_, "--flags", "0x82"});
    EXPECT_FALSE(holdsMarker());
    EXPECT_TRUE(ok({"get", repo_, "/hidden"}) == hidden);
    // /copy shares its nodes with /hidden, so the repack must leave both names pointing at content
    // that reads back.
    EXPECT_TRUE(ok({"get", repo_, "/copy"}) == hidden);
    EXPECT_TRUE(ok({"get", repo_, "/big"}) == big);
    EXPECT_EQ(ok({"get", repo_, "/empty"}), "");
    // The four puts are revisions 2 to 5, the mkdir is 6, the put of /d/gone 7 and its removal 8.
    // Revision 7 is the last one with the file, so the repack must also have carried over content
    // that only history refers to.
    EXPECT_EQ(ok({"get", repo_, "/d/gone", "--rev", "7"}), "deleted");
    auto check = run({"check", repo_, "--level", "2"});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    std::string info = runCommand({tool(), "info", repo_}).out;
    EXPECT_NE(info.find("data_flags 0x82\n"), std::string::npos) << info;
    EXPECT_NE(info.find("used_flags 0x82\n"), std::string::npos) << info;
}

TEST_F(RepotoolMaintenance, CheckLevelTwoNamesTheDamagedPath)
{
    init("0x82");
    ok({"mkdir", repo_, "/d"});
    // 3 MiB of random bytes split into several chunks, so one can be lost from the middle of the
    // file.
    ok({"put", repo_, "/d/f", "-"}, "", randomText(3 << 20, 5));
    ok({"put", repo_, "/ok", "-"}, "", "fine");
    {
        // A chunk of /d/f leaves the index, as a damaged index would lose it.
        RepositoryAccess access;
        RepositoryAccess::Options options;
        options.openCheckpoint = false;
        std::string error;
        ASSERT_TRUE(access.open(repo_, "old password", options, &error)) << error;
        uint64_t handle = 0;
        HandleEntry *entry = nullptr;
        ASSERT_TRUE(access.fs().path2handle("/d/f", &handle));
        ASSERT_TRUE(access.fs().fetchHandleInfo(handle, &entry, SyncIF::kCurrentRev, 0));
        std::list<StoreDescID> chunks;
        ASSERT_TRUE(entry->listChunks(&chunks));
        // More than three chunks means that the third, removed below, exists and is not the last
        // one.
        ASSERT_GT(chunks.size(), 3u);
        ASSERT_TRUE(access.store().clusterManager()->index()->removeChunk(*std::next(chunks.begin(), 2)));
        // The index change has to be closed successfully before the repotool processes below open
        // the repository.
        ASSERT_TRUE(access.close());
    }
    // The plain check passes although the chunk is gone; finding the loss takes level 2, which
    // follows the files' chunks and is given the password here.
    EXPECT_EQ(runCommand({tool(), "check", repo_}).exitCode, 0);
    auto check = run({"check", repo_, "--level", "2"});
    EXPECT_EQ(check.exitCode, 1);
    EXPECT_NE(check.out.find("/d/f: chunk "), std::string::npos) << check.out;
    EXPECT_NE(check.out.find(" is missing"), std::string::npos) << check.out;
    // The report must name only the damaged file; /ok has none of its chunks missing.
    EXPECT_EQ(check.out.find("/ok"), std::string::npos) << check.out;
    EXPECT_EQ(run({"check", repo_, "--level", "2"}, wrongPassword_).exitCode, 1);
}

namespace {

// Flips one byte of a repository file in place.
void flipByteOf(const std::string &path, uint64_t offset)
{
    // Flipping the same bit twice gives the old byte back, so a second call with the same path and
    // offset undoes the first.
    std::string bytes = testutil::readFile(path);
    // A failed ASSERT here returns only from this helper: the file stays as it was, but the
    // calling test runs on.
    ASSERT_LT(offset, bytes.size()) << path;
    bytes[offset] = char(bytes[offset] ^ 0x20);
    testutil::writeFile(path, bytes);
}

} // namespace

// A listing that cannot be read is not proof that its directory is gone: the
// repair keeps the name and the record, says so and exits 1; once the bytes
// are back everything reads again.
TEST_F(RepotoolMaintenance, RepairKeepsWhatItCannotRead)
{
    init("0x82");
    ok({"mkdir", repo_, "/d"});
    ok({"put", repo_, "/d/f", "-"}, "", "one");
    ok({"mkdir", repo_, "/d/sub"});
    ok({"put", repo_, "/d/sub/g", "-"}, "", "gee");
    ok({"put", repo_, "/top", "-"}, "", "top");
    // Both are found while the repository is open and used after the block has closed it, so the
    // damage is done with no open store in this process.
    std::string cluster;
    uint64_t offset = 0;
    {
        RepositoryAccess access;
        RepositoryAccess::Options options;
        // Looking up the place needs no write access, so the repository stays as the commands
        // above left it.
        options.readOnly = true;
        std::string error;
        ASSERT_TRUE(access.open(repo_, "old password", options, &error)) << error;
        uint64_t handle = 0;
        HandleEntry *entry = nullptr;
        ASSERT_TRUE(access.fs().path2handle("/d", &handle));
        ASSERT_TRUE(access.fs().fetchHandleInfo(handle, &entry, SyncIF::kCurrentRev, 0));
        std::list<StoreDescID> chunks;
        ASSERT_TRUE(entry->listChunks(&chunks));
        ASSERT_FALSE(chunks.empty());
        ClusterFields place;
        ASSERT_TRUE(access.store().clusterManager()->index()->lookupChunk(chunks.front(), &place, false));
        cluster = repo_ + "/.chunks/" + PathHelper::handle2Filename(place.cluster);
        // segOffset counts units of 512 bytes, and half the size leads to the middle of the stored
        // chunk. With a segOffset of 3 and a size of 600 the offset is 3 * 512 + 300 = 1836.
        offset = uint64_t(place.segOffset) * 512 + place.size / 2;
    }
    flipByteOf(cluster, offset);
    auto repair = run({"repair", repo_});
    EXPECT_EQ(repair.exitCode, 1);
    EXPECT_NE(repair.err.find("1 records or listings could not be read and were kept"), std::string::npos)
        << repair.err;
    // The name stays; its record cannot be read until the bytes are back.
    EXPECT_EQ(run({"ls", repo_, "/"}).out, "? ? d\nfile 3 top\n");
    // The repair kept the damage visible, so the check must still fail and name the directory.
    auto check = run({"check", repo_, "--level", "2"});
    EXPECT_EQ(check.exitCode, 1);
    EXPECT_NE(check.out.find("/d"), std::string::npos) << check.out;

    // This restores the byte only as long as the chunk still lies at the same offset of the same
    // cluster file, so it also relies on the repair not having moved or rewritten it.
    flipByteOf(cluster, offset);
    EXPECT_EQ(ok({"get", repo_, "/d/sub/g"}), "gee");
    EXPECT_EQ(ok({"get", repo_, "/d/f"}), "one");
    // With the bytes back the repair has nothing it cannot read, so the same command that gave 1
    // before must now exit with 0.
    ok({"repair", repo_});
    ok({"check", repo_, "--level", "2"});
}

// check opens read-only: one flipped bit in the newest record of /a is
// reported by every check and changes no byte; the readers serve the older
// record but say so and exit 1. Only repair mends.
TEST_F(RepotoolMaintenance, CheckChangesNoByteAndReadersSayWhenTheyServeAnOlderRecord)
{
    init("0x82");
    ok({"mkdir", repo_, "/a"});
    ok({"put", repo_, "/a/f", "-"}, "", "f");
    ok({"put", repo_, "/a/g", "-"}, "", "g");
    uint32_t newest = 0;
    {
        RepositoryAccess access;
        RepositoryAccess::Options options;
        options.readOnly = true;
        std::string error;
        ASSERT_TRUE(access.open(repo_, "old password", options, &error)) << error;
        uint64_t handle = 0;
        ASSERT_TRUE(access.fs().path2handle("/a", &handle));
        // The result is the record's position in the entries file; 0 means that none was found.
        newest = access.store().handleManager()->findNewest(handle);
        ASSERT_NE(newest, 0u);
    }
    // Each record takes 256 bytes, so position 5 would start at 1280 and its byte 200 lie at 1480,
    // inside that record and no other.
    flipByteOf(repo_ + "/.handles/.entries", uint64_t(newest) * 256 + 200);
    // Taken after the damage, so the later comparison shows that neither the checks nor the
    // readers quietly mended the record.
    const auto before = snapshot();
    // The second round shows that the first check did not hide the error from later ones.
    for (int round = 0; round < 2; round++) {
        auto check = run({"check", repo_, "--level", "2"});
        EXPECT_EQ(check.exitCode, 1) << "round " << round;
        auto ls = run({"ls", repo_, "/a"});
        EXPECT_EQ(ls.exitCode, 1);
        EXPECT_NE(ls.err.find("an older version was served; run repotool repair"), std::string::npos) << ls.err;
        // The newest record of /a came with the put of g. The one before it knows only f, so the
        // listing is incomplete, and the exit code has to say so.
        EXPECT_EQ(ls.out, "file 1 f\n");
    }
    EXPECT_TRUE(snapshot() == before) << "a check or a reader changed the repository";
    ok({"repair", repo_});
    // The repair settles on the older record: g stays missing from the listing, but the directory
    // now reads without an error.
    EXPECT_EQ(ok({"ls", repo_, "/a"}), "file 1 f\n");
    ok({"check", repo_, "--level", "2"});
}

TEST_F(RepotoolMaintenance, ARevisionThatDoesNotFitIsRefused)
{
    init("0x82");
    ok({"put", repo_, "/f", "-"}, "", "first");
    // The first is the largest 32-bit number. The second is 2^32 + 2 and would become revision 2,
    // which exists, if it were cut to 32 bits. The third is 2^64 + 1 and would wrap to 1 even in
    // 64 bits.
    for (const char *rev : {"4294967295", "4294967298", "18446744073709551617"}) {
        SCOPED_TRACE(rev);
        EXPECT_EQ(run({"get", repo_, "/f", "--rev", rev}).exitCode, 2);
        EXPECT_EQ(run({"ls", repo_, "/", "--rev", rev}).exitCode, 2);
        // The serving commands must refuse the number as a usage error too, instead of starting on
        // some other revision.
        EXPECT_EQ(run({"nfs-serve", repo_, "--rev", rev}).exitCode, 2);
        EXPECT_EQ(run({"mount", repo_, dir_.path(), "--rev", rev}).exitCode, 2);
    }
    // The real revision 2 still reads, so the option itself works and only the range was refused.
    EXPECT_EQ(ok({"get", repo_, "/f", "--rev", "2"}), "first");
}

// A reader cannot rebuild a missing chunk index (it writes nothing): it names
// the index and the way out instead of answering ENOENT for existing files.
TEST_F(RepotoolMaintenance, AReaderWithoutTheChunkIndexNamesItAndRepairRebuildsIt)
{
    init("0x82");
    ok({"put", repo_, "/f", "-"}, "", randomText(200000, 9));
    // No repotool process is running at this point, so the next one to open the repository finds
    // the index missing from the start.
    std::filesystem::remove(repo_ + "/.idx/.index");
    for (const char *command : {"get", "ls"}) {
        auto r = run({command, repo_, "/f"});
        EXPECT_EQ(r.exitCode, 1) << command;
        EXPECT_NE(r.err.find("chunk index"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("run repotool repair"), std::string::npos) << r.err;
    }
    ok({"repair", repo_});
    // Calls randomText with the arguments of the put, so the content read through the rebuilt
    // index is compared in full.
    EXPECT_TRUE(ok({"get", repo_, "/f"}) == randomText(200000, 9));
    ok({"check", repo_, "--level", "2"});
}

// A put's temporary is removed only from the revision its killed writer left
// open: a user's file of such a name, closed in an earlier revision, stays.
TEST_F(RepotoolMaintenance, TheRepairKeepsAUsersFileNamedLikeATemporary)
{
    init("0x82");
    // An ordinary put creates this name and closes its session, so the file belongs to revision 2.
    // The revision opened below is a later one.
    ok({"put", repo_, "/.f.put-12345", "-"}, "", "mine");
    {
        // A writer that left its revision open (as a kill does).
        LocalClientFS folder(repo_.c_str());
        // The store works on the folder object through a pointer, so the folder is declared first
        // and destroyed last.
        LocalSyncIF store(&folder, LocalSyncIF::Mode::Maintenance);
        ASSERT_TRUE(store.isUsable());
        // Nothing closes this revision before the block ends, so the next command to open the
        // repository finds it still open.
        ASSERT_TRUE(store.openNewDBCheckpoint());
    }
    EXPECT_EQ(ok({"ls", repo_, "/"}), "file 4 .f.put-12345\n");
    EXPECT_EQ(ok({"get", repo_, "/.f.put-12345"}), "mine");
}

// The read-aheads a damaged file leaves queued are dropped at exit, not run
// after the process's crypto state is gone.
TEST_F(RepotoolMaintenance, GetOfADamagedFileFailsAndExitsCleanly)
{
    init("0x82");
    // 6 MiB of random bytes give well over the eight chunks that the test requires further down.
    const std::string content = randomText(6 << 20, 10);
    ok({"put", repo_, "/big", "-"}, "", content);
    std::string cluster;
    uint64_t offset = 0;
    {
        RepositoryAccess access;
        RepositoryAccess::Options options;
        options.readOnly = true;
        std::string error;
        ASSERT_TRUE(access.open(repo_, "old password", options, &error)) << error;
        uint64_t handle = 0;
        HandleEntry *entry = nullptr;
        ASSERT_TRUE(access.fs().path2handle("/big", &handle));
        ASSERT_TRUE(access.fs().fetchHandleInfo(handle, &entry, SyncIF::kCurrentRev, 0));
        std::list<StoreDescID> chunks;
        ASSERT_TRUE(entry->listChunks(&chunks));
        ASSERT_GT(chunks.size(), 8u);
        ClusterFields place;
        // The fourth chunk is damaged: get has good chunks to read before it, and at least five
        // more follow that may already be queued when the error comes.
        ASSERT_TRUE(access.store().clusterManager()->index()->lookupChunk(*std::next(chunks.begin(), 3), &place,
                                                                           false));
        cluster = repo_ + "/.chunks/" + PathHelper::handle2Filename(place.cluster);
        offset = uint64_t(place.segOffset) * 512 + place.size / 2;
    }
    flipByteOf(cluster, offset);
    // Whether queued work is still waiting at exit depends on thread timing, so one good run
    // proves little; twelve make a failure more likely to show.
    for (int i = 0; i < 12; i++) {
        // env sets the variable for this child only, so the thread count is fixed without changing
        // the test process.
        auto r = runCommand({"env", "VORREL_PACK_THREADS=4", tool(), "get", repo_, "/big", "--password-file",
                             password_});
        // The code must be exactly 1, the ordinary read error. A crash during exit would give
        // another status and stop the loop at that run.
        ASSERT_EQ(r.exitCode, 1) << "run " << i << ": " << r.err;
    }
}
