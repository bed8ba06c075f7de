// repotool init, info and check against real repository folders.
#include "ClusterManager.h"
#include "EncryptionDomain.h"
#include "LocalClientFS.h"
#include "LocalSyncIF.h"
#include "PackedData.h"
#include "TestUtil.h"

#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <sstream>

using testutil::runCommand;
using testutil::TempDir;

namespace {

std::string repotoolProgram()
{
    return testutil::builtProgram("tools/repotool/repotool");
}

// A password file in `dir` for init.
std::string passwordFile(const TempDir &dir)
{
    std::string path = dir.file("password");
    testutil::writeFile(path, "repository password\n");
    return path;
}

// Reads whitespace-separated pairs, so a value containing a space would shift every pair after it.
// A repeated name keeps its last value, and asking the map for an absent name yields an empty
// string, which then fails the comparison.
std::map<std::string, std::string> parseInfo(const std::string &out)
{
    std::map<std::string, std::string> fields;
    std::istringstream in(out);
    std::string name, value;
    while (in >> name >> value)
        fields[name] = value;
    return fields;
}

TEST(RepotoolRepo, InitCreatesARepositoryOnceAndInfoDescribesIt)
{
    TempDir dir;
    std::string repo = dir.file("repo");
    const std::string pw = passwordFile(dir);
    // The flags are given explicitly here so that the values checked further down do not depend on
    // the default of init.
    auto init = runCommand({repotoolProgram(), "init", repo, "--flags", "0x82", "--password-file", pw});
    ASSERT_EQ(init.exitCode, 0) << init.err;
    EXPECT_EQ(testutil::readFile(repo + "/.salt").size(), 16u);
    EXPECT_EQ(testutil::readFile(repo + "/.repository").substr(0, 4), "TXRP");

    // A second init on the same folder must be refused as a failure, code 1, since its arguments
    // are valid.
    auto again = runCommand({repotoolProgram(), "init", repo, "--password-file", pw});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_EQ(again.err.rfind("error: ", 0), 0u) << again.err;

    // Two repositories never share a salt.
    auto other = runCommand({repotoolProgram(), "init", dir.file("other"), "--password-file", pw});
    ASSERT_EQ(other.exitCode, 0);
    EXPECT_NE(testutil::readFile(repo + "/.salt"), testutil::readFile(dir.file("other/.salt")));

    auto info = runCommand({repotoolProgram(), "info", repo});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    auto f = parseInfo(info.out);
    for (const char *name : {"version", "capacity", "logical_size", "referenced_bytes", "unreferenced_bytes",
                             "free_bytes", "data_flags", "used_flags", "current_rev", "closed_rev"})
        EXPECT_EQ(f.count(name), 1u) << name;
    EXPECT_EQ(f["version"], "256");
    EXPECT_EQ(f["data_flags"], "0x82");
    EXPECT_EQ(f["used_flags"], "0x82");
    // The root directory was written in the first revision.
    EXPECT_EQ(f["current_rev"], "1");
    EXPECT_EQ(f["closed_rev"], "1");
    EXPECT_NE(f["capacity"], "0");

    // A missing repository is a failure of the command, code 1, while a malformed command line
    // gives 2. The flags value 0x1ff is refused because it does not fit in one byte.
    struct Case {
        std::vector<std::string> args;
        int exit;
    } cases[] = {
        {{"info", dir.file("missing")}, 1},
        {{"check", dir.file("missing")}, 1},
        {{"info"}, 2},
        {{"init", repo + "2", "--flags", "0x1ff"}, 2},
        {{"init", repo + "3", "--flags", "zz"}, 2},
        {{"init", repo + "4"}, 2}, // no password file
        {{"check", repo, "--level"}, 2},
    };
    for (auto &c : cases) {
        std::vector<std::string> argv{repotoolProgram()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = runCommand(argv);
        EXPECT_EQ(r.exitCode, c.exit) << c.args[0];
        // Unlike a prefix test, this accepts the message anywhere in stderr.
        EXPECT_NE(r.err.find("error: "), std::string::npos);
    }
    // Init without a password file has to stop before it creates the folder.
    EXPECT_FALSE(testutil::fileExists(repo + "4"));
}

// Writes three chunks through the store itself, expects a clean check, then damages one chunk on
// disk and expects exactly that one to be reported.
TEST(RepotoolRepo, CheckListsEachProblem)
{
    TempDir dir;
    std::string repo = dir.file("repo");
    ASSERT_EQ(runCommand({repotoolProgram(), "init", repo, "--password-file", passwordFile(dir)}).exitCode, 0);
    StoreDescID chunkId;
    uint32_t segOffset = 0;
    {
        // The file system object is declared before the store that points to it, so it is
        // destroyed after it. The inner scope ends both before the tool opens the same folder.
        LocalClientFS fs(repo.c_str());
        LocalSyncIF store(&fs);
        // The chunk writes below belong to this checkpoint, which has to be closed again before
        // the tool runs; one left open is itself reported as a problem.
        ASSERT_TRUE(store.openNewDBCheckpoint());
        for (uint32_t i = 0; i < 3; i++) {
            auto data = testutil::textBytes(5000, i);
            PackedData packed;
            ASSERT_TRUE(packed.pack(data.data(), data.size(), EncryptionDomain(), 0x82, false));
            // Each write is a request followed by a response for the same id, and both must
            // succeed before the chunk counts as stored here.
            ASSERT_TRUE(store.awriteChunkReq(packed.id, packed.block, packed.blockLength, SyncIF::kCurrentRev));
            ASSERT_TRUE(store.awriteChunkRsp(packed.id, SyncIF::kCurrentRev));
            // Overwritten on each pass, so the last of the three chunks is the one located and
            // damaged below.
            chunkId = packed.id;
        }
        ClusterFields place;
        // The index tells where the chunk lies in its cluster file. It is asked while the store is
        // still open, and the offset is kept for use after the store is gone.
        ASSERT_TRUE(store.clusterManager()->index()->lookupChunk(chunkId, &place, false));
        segOffset = place.segOffset;
        ASSERT_TRUE(store.closeDBCheckpoint());
    }
    auto clean = runCommand({repotoolProgram(), "check", repo});
    EXPECT_EQ(clean.exitCode, 0) << clean.out << clean.err;
    EXPECT_EQ(clean.out, "");

    std::string cluster = testutil::readFile(repo + "/.chunks/.1");
    // segOffset counts units of 512 bytes: with an offset of 3 the changed byte is 3 * 512 + 40 =
    // 1576. Flipping one bit with XOR is certain to change the byte, whatever it held, and leaves
    // the file size as it was.
    cluster[segOffset * 512 + 40] ^= 1;
    testutil::writeFile(repo + "/.chunks/.1", cluster);
    auto damaged = runCommand({repotoolProgram(), "check", repo});
    EXPECT_EQ(damaged.exitCode, 1);
    // The whole output is compared, so a report about either of the two intact chunks would fail
    // the test too.
    EXPECT_EQ(damaged.out, "chunk " + chunkId.getFilename() + ": content does not match its id\n");
    EXPECT_EQ(damaged.err, "error: 1 problem found\n");
    // Level 0 checks structure only.
    EXPECT_EQ(runCommand({repotoolProgram(), "check", repo, "--level", "0"}).exitCode, 0);
}

TEST(RepotoolRepo, CheckReportsAnUncleanStopWithoutClosingIt)
{
    TempDir dir;
    std::string repo = dir.file("repo");
    ASSERT_EQ(runCommand({repotoolProgram(), "init", repo, "--password-file", passwordFile(dir)}).exitCode, 0);
    {
        LocalClientFS fs(repo.c_str());
        LocalSyncIF store(&fs, LocalSyncIF::Mode::Maintenance);
        // The scope ends without closeDBCheckpoint, which imitates a process that stopped midway.
        // Init already used revision 1, so the one left open is revision 2.
        ASSERT_TRUE(store.openNewDBCheckpoint());
    }
    auto r = runCommand({repotoolProgram(), "check", repo});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("checkpoint: revision 2 is still open"), std::string::npos) << r.out;
    // The check left the sign of the unclean stop in place.
    auto again = runCommand({repotoolProgram(), "check", repo});
    EXPECT_NE(again.out.find("checkpoint: revision 2 is still open"), std::string::npos);
}

} // namespace

namespace {

// init encrypts file content unless told otherwise; --flags 0x80 stays for a
// compressed-only repository.
TEST(RepotoolRepo, InitEncryptsFileContentByDefault)
{
    TempDir dir;
    const std::string pw = passwordFile(dir);
    // An empty flags list leaves the option off the command line, so that case tests the default.
    struct Case {
        std::vector<std::string> flags;
        const char *expected;
    } cases[] = {{{}, "0x82"}, {{"--flags", "0x80"}, "0x80"}};
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        // Each case gets a folder of its own, because init refuses one that already holds a
        // repository.
        std::string repo = dir.file("repo" + std::to_string(n++));
        std::vector<std::string> argv{repotoolProgram(), "init", repo, "--password-file", pw};
        argv.insert(argv.end(), c.flags.begin(), c.flags.end());
        auto init = runCommand(argv);
        ASSERT_EQ(init.exitCode, 0) << init.err;
        // The exit code of info is not checked separately: if it prints nothing, the map is empty
        // and the comparison below fails.
        auto f = parseInfo(runCommand({repotoolProgram(), "info", repo}).out);
        EXPECT_EQ(f["data_flags"], c.expected);
    }
}

// A FIFO in place of a repository file is refused at once, never waited on;
// a password file that cannot be read says so.
TEST(RepotoolRepo, FilesThatAreNotRegularAreRefused)
{
    TempDir dir;
    const std::string pw = passwordFile(dir);
    std::string repo = dir.file("repo");
    ASSERT_EQ(runCommand({repotoolProgram(), "init", repo, "--password-file", pw}).exitCode, 0);
    // A directory exists at this path but cannot be read as a file, so the tool must report the
    // read error and not go on with an empty password.
    ASSERT_EQ(::mkdir(dir.file("pwdir").c_str(), 0700), 0);
    // If the tool hangs, timeout ends it after 30 seconds and returns 124, so a hang shows up as a
    // wrong exit code and does not block the test run.
    auto r = runCommand({"timeout", "30", repotoolProgram(), "ls", repo, "--password-file", dir.file("pwdir")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err.rfind("error: cannot read password file ", 0), 0u) << r.err;

    // Each case names the file to replace and a command that must then fail with code 1. The two
    // .marker cases use commands other than ls and info.
    struct Case {
        const char *file;
        std::vector<std::string> args;
    } cases[] = {
        {".salt", {"ls", repo, "--password-file", pw}},
        {".repository", {"ls", repo, "--password-file", pw}},
        {".repository", {"info", repo}},
        {".marker", {"mkdir", repo, "/made", "--password-file", pw}},
        {".marker", {"check", repo, "--level", "2", "--password-file", pw}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.args[0]);
        std::string path = repo + "/" + c.file;
        // Not every file listed has to exist at this point, so its presence is recorded and its
        // content saved before anything is removed.
        const bool existed = ::access(path.c_str(), F_OK) == 0;
        std::string saved = existed ? testutil::readFile(path) : "";
        // mkfifo fails if the path is taken, so an existing file has to go first.
        ASSERT_TRUE(!existed || ::unlink(path.c_str()) == 0);
        // Opening a FIFO for reading normally blocks until some process opens it for writing. None
        // does here, so a tool that opened it plainly would wait until the timeout.
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        std::vector<std::string> argv{"timeout", "30", repotoolProgram()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto run = runCommand(argv);
        EXPECT_NE(run.exitCode, 124) << "waited on the FIFO";
        EXPECT_EQ(run.exitCode, 1) << run.err;
        // The FIFO must be gone before the file is written back; opening it for writing would
        // block this test, as it has no reader. A file that was absent before stays absent, so the
        // next case meets just its own FIFO.
        ASSERT_EQ(::unlink(path.c_str()), 0);
        if (existed)
            testutil::writeFile(path, saved);
    }
    // Everything works again with the files back.
    EXPECT_EQ(runCommand({repotoolProgram(), "mkdir", repo, "/made", "--password-file", pw}).exitCode, 0);
}

} // namespace
