// `repotool mount` with real programs on a real mount: a round trip of 100 MiB
// of random bytes and a copy of /usr/share/doc through two server processes,
// the revision each session leaves and an older one mounted read-only; and an
// fsync that holds when the server is killed right after it.
#include "../fs/RepotoolCrashFixture.h"
#include "FuseFixture.h"
#include "TmpfsMount.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using crashtest::haveStrace;
using fusetest::MountProcess;
using testutil::runCommand;

namespace {

// Runs the built repotool program as child processes, mounts its repository over FUSE, and checks
// the outcome from outside: through file calls on the mount, exit codes, error output and separate
// `info` and `get` runs. The fixture holds one repository, one mount point and one password file
// under a base folder; a test calls init before it uses them. The test of the killed writer takes
// its repository from crashtest instead. Sessions live in inner blocks, and the repository is
// examined with other commands only after that server has stopped or been killed.
class RepotoolMount : public ::testing::Test {
protected:
    // The repository and the mount point live in `base`.
    void init(const std::string &base)
    {
        repo_ = base + "/repo";
        mnt_ = base + "/mnt";
        password_ = base + "/password";
        testutil::writeFile(password_, "the password\n");
        ASSERT_EQ(mkdir(mnt_.c_str(), 0755), 0);
        auto r = runCommand({tool(), "init", repo_, "--flags", "0x82", "--password-file", password_});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    static std::string tool() { return testutil::builtProgram("tools/repotool/repotool"); }
    // Takes the number that follows "closed_rev ", 11 characters long, from the output of `info`.
    // Output without it, as from a run that failed, gives 0.
    uint32_t closedRev()
    {
        auto r = runCommand({tool(), "info", repo_});
        size_t at = r.out.find("closed_rev ");
        return at == std::string::npos ? 0 : uint32_t(std::stoul(r.out.substr(at + 11)));
    }
    testutil::CommandResult repotool(std::vector<std::string> args)
    {
        // {"get", repo_, "/note"} becomes tool, get, repo_, /note, --password-file, password_; the
        // vector is taken by value, so the caller's list keeps its contents.
        args.insert(args.begin(), tool());
        args.push_back("--password-file");
        args.push_back(password_);
        return runCommand(args);
    }

    std::string repo_, mnt_, password_;
};

TEST_F(RepotoolMount, RoundTripHeavy)
{
    FUSE_OR_SKIP();
    // Source and repository share this tmpfs, so its size has to cover the 100 MiB of random bytes
    // twice and the copied documents once.
    TMPFS_OR_SKIP(tmp, "size=1200m");
    init(tmp.path());
    const std::string source = tmp.file("random.bin");
    {
        // The inner block destroys the stream, which flushes and closes the file before cp reads
        // it.
        std::ofstream out(source, std::ios::binary);
        for (uint32_t i = 0; i < 100; i++) {
            // 1 << 20 bytes a piece and 100 pieces give 104,857,600 bytes; the second argument
            // runs from 7000 to 7099 so that the pieces differ.
            auto piece = testutil::randomBytes(1 << 20, 7000 + i);
            out.write(reinterpret_cast<const char *>(piece.data()), std::streamsize(piece.size()));
        }
    }
    const uint32_t before = closedRev();
    {
        MountProcess server(repo_, mnt_, password_);
        ASSERT_TRUE(server.mounted());
        auto r = runCommand({"cp", source, mnt_ + "/random.bin"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        r = runCommand({"cp", "-r", "/usr/share/doc", mnt_ + "/doc"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        testutil::writeFile(mnt_ + "/note", "first session");
        EXPECT_EQ(server.stop(), 0) << "SIGTERM unmounts and exits 0";
        EXPECT_EQ(server.rest(), "unmounted\n");
    }
    const uint32_t first = closedRev();
    EXPECT_GT(first, before) << "the session closed a revision";

    {
        // A second process cannot answer from the first one's memory, so matching content has to
        // come out of the repository.
        MountProcess server(repo_, mnt_, password_);
        ASSERT_TRUE(server.mounted());
        auto r = runCommand({"cmp", source, mnt_ + "/random.bin"});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        // Links that leave /usr/share/doc are compared as links.
        r = runCommand({"diff", "-r", "--no-dereference", "/usr/share/doc", mnt_ + "/doc"});
        EXPECT_EQ(r.exitCode, 0) << r.out.substr(0, 2000) << r.err.substr(0, 2000);
        EXPECT_EQ(testutil::readFile(mnt_ + "/note"), "first session");
        testutil::writeFile(mnt_ + "/note", "second session");
        EXPECT_EQ(server.stop(), 0);
    }
    const uint32_t second = closedRev();
    EXPECT_GT(second, first);

    {
        MountProcess server(repo_, mnt_, password_, {"--rev", std::to_string(first)});
        ASSERT_TRUE(server.mounted());
        EXPECT_EQ(testutil::readFile(mnt_ + "/note"), "first session") << "the older revision";
        int fd = open((mnt_ + "/note").c_str(), O_WRONLY);
        EXPECT_LT(fd, 0) << "a write into an older revision fails";
        if (fd >= 0)
            close(fd);
        EXPECT_NE(mkdir((mnt_ + "/new").c_str(), 0755), 0);
        EXPECT_NE(unlink((mnt_ + "/note").c_str()), 0);
        auto r = runCommand({"cmp", source, mnt_ + "/random.bin"});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(server.stop(), 0);
    }
    EXPECT_EQ(closedRev(), second) << "a read-only mount makes no revision";
    auto r = repotool({"get", repo_, "/note"});
    EXPECT_EQ(r.out, "second session") << "the head is untouched by the read-only mount";
}

// fsync is answered only once the bytes are in the store's files: a server
// killed right after it has lost nothing that was synced.
TEST_F(RepotoolMount, FsyncedDataSurvivesAKilledServer)
{
    FUSE_OR_SKIP();
    testutil::TempDir dir;
    init(dir.path());
    const auto data = testutil::randomBytes(3 << 20, 99);
    {
        MountProcess server(repo_, mnt_, password_);
        ASSERT_TRUE(server.mounted());
        int fd = open((mnt_ + "/synced").c_str(), O_CREAT | O_RDWR, 0644);
        ASSERT_GE(fd, 0);
        // The write covers 3,145,728 bytes; the patch then replaces bytes 1,000,000 to 1,000,006
        // and leaves the size as it is.
        ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
        // A small change inside, as a disk image gets.
        ASSERT_EQ(pwrite(fd, "patched", 7, 1000000), 7);
        ASSERT_EQ(fsync(fd), 0);
        // The file is still open: nothing but the fsync has pushed it out.
        server.killHard();
        // Closed only after the kill: an earlier close would give the server another occasion to
        // store the data and hide an fsync that did too little.
        close(fd);
    }
    std::string expected(data.begin(), data.end());
    expected.replace(1000000, 7, "patched");
    auto r = repotool({"get", repo_, "/synced"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.size(), expected.size());
    // Compared as a bool so that a mismatch does not print 3 MiB of binary data.
    EXPECT_TRUE(r.out == expected) << "the synced bytes";
}

// A writer killed in the middle of a put leaves its revision open: the mount
// repairs the repository before it serves, and what was there before is whole.
TEST_F(RepotoolMount, RepairsARepositoryLeftOpenByAKilledWriter)
{
    FUSE_OR_SKIP();
    STRACE_OR_SKIP();
    testutil::TempDir dir;
    crashtest::RepoDir r = crashtest::makeRepo(dir.path());
    const std::string mnt = dir.file("mnt"), log = dir.file("log");
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(log.c_str(), 0755), 0);
    const std::string before = crashtest::randomText(300000, 5), data = crashtest::randomText(2 << 20, 6);
    testutil::writeFile(dir.file("before"), before);
    testutil::writeFile(dir.file("data"), data);
    r.ok({"put", "/before", dir.file("before")});
    testutil::TempDir probe;
    // Counts the write calls of the same put on a copy, so that the repository under test does not
    // yet receive /data.
    const int writes = crashtest::copyRepo(r, probe.path()).count("write", {"put", "/data", dir.file("data")});
    // With at least 9 writes the kill at writes / 2 falls on the fourth or later, with further
    // writes still to come.
    ASSERT_GT(writes, 8);
    ASSERT_NE(r.killed("write", writes / 2, {"put", "/data", dir.file("data")}), 0);

    // The server process inherits the variable when it is started; it is removed again right
    // after, so later commands run without it.
    setenv("REPOTOOL_LOG_DIR", log.c_str(), 1);
    {
        MountProcess server(r.repo, mnt, r.password);
        unsetenv("REPOTOOL_LOG_DIR");
        ASSERT_TRUE(server.mounted());
        EXPECT_TRUE(testutil::readFile(mnt + "/before") == before) << "the earlier file through the mount";
        testutil::writeFile(mnt + "/after", "written after the repair");
        EXPECT_EQ(server.stop(), 0);
    }
    unsetenv("REPOTOOL_LOG_DIR");
    // Without this message the test could pass on a repository that never needed repair.
    EXPECT_NE(testutil::readFile(log + "/debug.log").find("was not closed cleanly"), std::string::npos)
        << testutil::readFile(log + "/debug.log");
    EXPECT_EQ(r.ok({"get", "/after"}), "written after the repair");
    EXPECT_TRUE(r.ok({"get", "/before"}) == before);
}

TEST_F(RepotoolMount, RefusesWhatItCannotMount)
{
    testutil::TempDir dir;
    init(dir.path());
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int exitCode;
        const char *message;
    };
    // Exit code 1 stands for a mount that was refused, 2 for a command line that is incomplete.
    const Case cases[] = {
        {"no repository", {"mount", dir.file("nothing"), mnt_}, 1, "is not a repository"},
        {"no mount point", {"mount", repo_, dir.file("nothing")}, 1, "is not a folder"},
        {"a revision not kept", {"mount", repo_, mnt_, "--rev", "999"}, 1, "no revision 999"},
        {"missing argument", {"mount", repo_}, 2, "expected REPO MOUNTPOINT"},
    };
    for (const Case &c : cases) {
        auto r = repotool(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    }
    testutil::writeFile(dir.file("wrong"), "not the password\n");
    // Built by hand because repotool() appends the right password file to its arguments.
    auto r = runCommand({tool(), "mount", repo_, mnt_, "--password-file", dir.file("wrong")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("wrong password"), std::string::npos) << r.err;
}

} // namespace
