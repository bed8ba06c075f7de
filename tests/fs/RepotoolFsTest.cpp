// repotool's file-system commands against a repository made by repotool init:
// each command's output, its errors, and a wrong password that changes nothing.
#include "SyncFSFixture.h"
#include "TestUtil.h"
#include "TmpfsMount.h"

#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sstream>
#include <string>
#include <vector>

using testutil::runCommand;
using testutil::TempDir;

namespace {

// Starts the built repotool for each command and judges it by exit code, output and error text,
// and by the repository's own files where a command must leave no trace. The fixture gives each of
// its tests a new repository and password file; run() adds that file to a command, and ok() builds
// on run() for commands that must succeed. The free-standing tests make their own repositories,
// since they damage stored bytes, fill a small disk, kill a put or delete a record through the
// library. Exit code 1 stands for a failed operation, 2 for wrong arguments.
class RepotoolFs : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The password file has to exist before init runs, because init is given its path.
        testutil::writeFile(password_, "the password\n");
        auto r = runCommand({tool(), "init", repo_, "--flags", "0x82", "--password-file", password_});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    static std::string tool() { return testutil::builtProgram("tools/repotool/repotool"); }

    // The password option goes after the command's own arguments, so callers pass only the command
    // and its operands. An empty password argument selects the right password's file; a test of a
    // wrong one passes the path of another file, not the password itself.
    testutil::CommandResult run(std::vector<std::string> args, const std::string &input = "",
                                const std::string &password = "")
    {
        std::vector<std::string> argv{tool()};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back("--password-file");
        argv.push_back(password.empty() ? password_ : password);
        return runCommand(argv, input);
    }
    // Runs a command that must succeed and returns its output.
    std::string ok(std::vector<std::string> args, const std::string &input = "")
    {
        auto r = run(args, input);
        EXPECT_EQ(r.exitCode, 0) << args[0] << ": " << r.err;
        // A warning on stderr fails the test even when the exit code is 0. Both checks are
        // EXPECTs, so the output is still returned and the caller's comparison also runs.
        EXPECT_EQ(r.err, "");
        return r.out;
    }

    // Members are initialized in the order of declaration, and the two paths below are built with
    // dir_, so it must stay first.
    TempDir dir_;
    std::string repo_ = dir_.file("repo");
    std::string password_ = dir_.file("password");
};

TEST_F(RepotoolFs, ANewRepositoryHasAnEmptyRoot)
{
    EXPECT_EQ(ok({"ls", repo_}), "");
    EXPECT_EQ(ok({"ls", repo_, "/"}), "");
    std::string stat = ok({"stat", repo_, "/"});
    EXPECT_NE(stat.find("type dir\n"), std::string::npos) << stat;
    EXPECT_NE(stat.find("handle 0x0000000000000000\n"), std::string::npos) << stat;
    // check runs without a password file here, so it goes through runCommand directly; run() would
    // add one.
    EXPECT_EQ(runCommand({tool(), "check", repo_}).exitCode, 0);
}

TEST_F(RepotoolFs, EveryCommandDoesItsOneThing)
{
    const std::string host = dir_.file("host.bin");
    auto data = testutil::randomBytes(300000, 3);
    testutil::writeFile(host, std::string(data.begin(), data.end()));

    ok({"mkdir", repo_, "/d"});
    ok({"put", repo_, "/d/file", host});
    ok({"put", repo_, "/stdin.txt", "-"}, "from stdin\n");
    // The target is the text d/file, without a leading slash, and stat must print it back
    // unchanged below. The option comes before the repository, and the target before the new name.
    ok({"ln", "-s", repo_, "d/file", "/link"});
    ok({"ln", repo_, "/d/file", "/hard"});
    EXPECT_EQ(ok({"get", repo_, "/d/file"}), std::string(data.begin(), data.end()));
    EXPECT_EQ(ok({"get", repo_, "/stdin.txt"}), "from stdin\n");
    // Each line is type, size and name, in name order. The directory and the link both show 512,
    // while the hard link shows the full 300000 bytes of the file it shares.
    EXPECT_EQ(ok({"ls", repo_}), "dir 512 d\nfile 300000 hard\nlink 512 link\nfile 11 stdin.txt\n");
    EXPECT_EQ(ok({"ls", repo_, "/d"}), "file 300000 file\n");
    // Given a file instead of a directory, ls prints that one entry under its last path component.
    EXPECT_EQ(ok({"ls", repo_, "/d/file"}), "file 300000 file\n");
    std::string stat = ok({"stat", repo_, "/link"});
    EXPECT_NE(stat.find("type link\n"), std::string::npos);
    EXPECT_NE(stat.find("target d/file\n"), std::string::npos) << stat;
    stat = ok({"stat", repo_, "/hard"});
    EXPECT_NE(stat.find("nlink 2\n"), std::string::npos) << stat;
    EXPECT_NE(stat.find("size 300000\n"), std::string::npos) << stat;

    ok({"mv", repo_, "/stdin.txt", "/d/moved.txt"});
    EXPECT_EQ(ok({"ls", repo_, "/d"}), "file 300000 file\nfile 11 moved.txt\n");
    // put over an existing file replaces its content.
    ok({"put", repo_, "/d/moved.txt", "-"}, "short");
    EXPECT_EQ(ok({"get", repo_, "/d/moved.txt"}), "short");
    ok({"rm", repo_, "/d/moved.txt"});
    // This removes one of the file's two names. The content must survive under /hard, which the
    // last get compares byte by byte.
    ok({"rm", repo_, "/d/file"});
    ok({"rm", repo_, "/link"});
    // The directory can go only now that both of its files are removed; rmdir refuses one that is
    // not empty.
    ok({"rmdir", repo_, "/d"});
    EXPECT_EQ(ok({"ls", repo_}), "file 300000 hard\n");
    EXPECT_EQ(ok({"get", repo_, "/hard"}), std::string(data.begin(), data.end()));
    EXPECT_EQ(runCommand({tool(), "check", repo_}).exitCode, 0);
    auto info = runCommand({tool(), "info", repo_});
    // Only /hard is left, so the logical size is exactly its 300000 bytes: the second name did not
    // count the content twice, and the removed files no longer count.
    EXPECT_NE(info.out.find("logical_size 300000\n"), std::string::npos) << info.out;
}

TEST_F(RepotoolFs, FailuresAreClearErrors)
{
    ok({"mkdir", repo_, "/d"});
    ok({"put", repo_, "/f", "-"}, "x");
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::string error; // start of stderr
    };
    // The first group reaches the repository and fails there with exit code 1 and the system's
    // error text. The two cases with too few operands stop at the argument check with 2. Moving /d
    // to /d/e would put a directory inside itself, hence the invalid argument.
    const Case cases[] = {
        {{"get", repo_, "/missing"}, 1, "error: cannot open /missing: No such file or directory"},
        {{"get", repo_, "/d"}, 1, "error: cannot open /d: Is a directory"},
        {{"mkdir", repo_, "/d"}, 1, "error: cannot make directory /d: File exists"},
        {{"mkdir", repo_, "/no/d"}, 1, "error: cannot make directory /no/d: No such file or directory"},
        {{"rmdir", repo_, "/"}, 1, "error: cannot remove directory /: Directory not empty"},
        {{"rm", repo_, "/d"}, 1, "error: cannot remove /d: Is a directory"},
        {{"mv", repo_, "/d", "/d/e"}, 1, "error: cannot move /d to /d/e: Invalid argument"},
        {{"ln", "-s", repo_, "x", "/f"}, 1, "error: cannot link /f: File exists"},
        {{"ls", repo_, "/missing"}, 1, "error: cannot stat /missing: No such file or directory"},
        {{"put", repo_, "/g", dir_.file("no-such-host-file")}, 1, "error: cannot open "},
        {{"put", repo_, "/g"}, 2, "error: expected REPO PATH SRC"},
        {{"ln", repo_, "x"}, 2, "error: expected [-s] REPO TARGET PATH"},
        {{"ls", dir_.file("not-a-repo")}, 1, "error: "},
    };
    for (const Case &c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(r.exitCode, c.exit) << c.args[0] << " " << r.err;
        // Searching backwards from position 0 can match only at the start, so this tests the
        // prefix; text after it, such as a host path, is left open.
        EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << r.err;
    }
    // Listing a path that holds no repository must not create one there.
    EXPECT_FALSE(testutil::fileExists(dir_.file("not-a-repo")));
    // The failed commands left only what the setup lines made; above all, the put with the absent
    // host file created no /g.
    EXPECT_EQ(ok({"ls", repo_}), "dir 512 d\nfile 1 f\n");
    // Without a password file: a usage error.
    auto r = runCommand({tool(), "ls", repo_});
    EXPECT_EQ(r.exitCode, 2);
}

TEST_F(RepotoolFs, AWrongPasswordFailsAndChangesNothing)
{
    ok({"put", repo_, "/f", "-"}, "secret data");
    // The raw record file is kept as bytes, so even a write that no command would show is noticed.
    const std::string entries = testutil::readFile(repo_ + "/.handles/.entries");
    auto before = runCommand({tool(), "info", repo_});
    const std::string wrong = dir_.file("wrong");
    testutil::writeFile(wrong, "not the password\n");
    // Two commands that read and two that write, since each must stop at the password. All get the
    // same input, though only put has a use for it.
    for (std::vector<std::string> args : {std::vector<std::string>{"ls", repo_},
                                          std::vector<std::string>{"mkdir", repo_, "/x"},
                                          std::vector<std::string>{"put", repo_, "/y", "-"},
                                          std::vector<std::string>{"get", repo_, "/f"}}) {
        auto r = run(args, "data", wrong);
        EXPECT_EQ(r.exitCode, 1) << args[0];
        EXPECT_EQ(r.err, "error: wrong password: the root directory record does not decrypt with this key\n");
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(testutil::readFile(repo_ + "/.handles/.entries"), entries);
    auto after = runCommand({tool(), "info", repo_});
    // Cuts one line out of the info text, name included: for a line "current_rev 2" it returns
    // "current_rev 2" without the newline.
    auto field = [](const std::string &info, const std::string &name) {
        size_t at = info.find(name + " ");
        return at == std::string::npos ? std::string() : info.substr(at, info.find('\n', at) - at);
    };
    // A writer adds a revision when it succeeds, so an unchanged number shows that the refused
    // mkdir and put began none that lasted.
    EXPECT_EQ(field(after.out, "current_rev"), field(before.out, "current_rev"));
    EXPECT_EQ(ok({"get", repo_, "/f"}), "secret data");
}

} // namespace

namespace {

// A bit flipped in a cluster file: get fails (exit 1) rather than writing
// wrong bytes, whether the content is encrypted or only compressed.
TEST(RepotoolCorruption, AFlippedBitMakesGetFail)
{
    // With flags 0x80 the content is only compressed, with 0x82 it is encrypted too. The encrypted
    // case is tried with the lowest and the highest bit of the byte.
    struct Case {
        const char *flags;
        uint8_t bit;
    } cases[] = {{"0x80", 0x01}, {"0x82", 0x01}, {"0x82", 0x80}};
    const std::string tool = testutil::builtProgram("tools/repotool/repotool");
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("flags ") + c.flags + " bit " + std::to_string(c.bit));
        // A new folder for each case keeps the damage of one from reaching the next.
        TempDir dir;
        const std::string repo = dir.file("repo"), password = dir.file("pw"), source = dir.file("src");
        testutil::writeFile(password, "pw\n");
        auto data = testutil::randomBytes(300000, 5);
        testutil::writeFile(source, std::string(data.begin(), data.end()));
        ASSERT_EQ(runCommand({tool, "init", repo, "--flags", c.flags, "--password-file", password}).exitCode, 0);
        ASSERT_EQ(runCommand({tool, "put", repo, "/f", source, "--password-file", password}).exitCode, 0);
        std::string cluster = testutil::readFile(repo + "/.chunks/.1");
        // Random bytes hardly compress, so 300000 of them leave a cluster file of more than 200000
        // bytes, and offset 150000 falls well inside it.
        ASSERT_GT(cluster.size(), 200000u);
        cluster[150000] = char(cluster[150000] ^ c.bit);
        testutil::writeFile(repo + "/.chunks/.1", cluster);
        auto r = runCommand({tool, "get", repo, "/f", "--password-file", password});
        EXPECT_EQ(r.exitCode, 1);
        // The output need not be empty; it must only not pass for the complete file.
        EXPECT_NE(r.out, std::string(data.begin(), data.end()));
        EXPECT_NE(r.err.find("error: cannot read /f"), std::string::npos) << r.err;
    }
}

} // namespace

namespace {

// A put that replaces a file and fails (its source is a folder, the disk
// fills, it is killed) leaves the old file whole.
TEST(RepotoolPutReplace, AFailedOrKilledPutLeavesTheOldFile)
{
    // The repository lives on a 24 MiB volume that a put can fill. The source files and the
    // password are on a second volume, so they take no space from it and can still be written when
    // it is full.
    TMPFS_OR_SKIP(disk, "size=24m");
    TMPFS_OR_SKIP(sources, "size=64m");
    const std::string tool = testutil::builtProgram("tools/repotool/repotool");
    const std::string repo = disk.file("repo"), password = sources.file("pw");
    testutil::writeFile(password, "pw\n");
    ASSERT_EQ(runCommand({tool, "init", repo, "--password-file", password}).exitCode, 0);
    auto oldBytes = testutil::randomBytes(200000, 1);
    std::string old(oldBytes.begin(), oldBytes.end());
    testutil::writeFile(sources.file("old"), old);
    ASSERT_EQ(runCommand({tool, "put", repo, "/important", sources.file("old"), "--password-file", password}).exitCode,
              0);
    // 40 MiB of random bytes cannot be compressed into the 24 MiB volume, so a put of them must
    // run out of space.
    auto big = testutil::randomBytes(40u << 20, 2);
    testutil::writeFile(sources.file("big"), std::string(big.begin(), big.end()));
    ASSERT_EQ(::mkdir(sources.file("folder").c_str(), 0755), 0);

    auto getImportant = [&] {
        return runCommand({tool, "get", repo, "/important", "--password-file", password});
    };
    // Killed while it reads its input: the old file is whole at the next open.
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child takes the pipe's read end as its standard input and closes both original
        // descriptors. If it kept the write end, its own input could never reach its end.
        dup2(in[0], 0);
        ::close(in[0]);
        ::close(in[1]);
        int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        // The source "-" makes put read standard input, so the parent decides how far the put
        // gets.
        execl(tool.c_str(), tool.c_str(), "put", repo.c_str(), "/important", "-", "--password-file", password.c_str(),
              (char *)nullptr);
        // Reached only when execl fails. _exit skips the exit handlers and buffered output that
        // the child copied from the test process.
        _exit(127);
    }
    ::close(in[0]);
    // If the put died early, a write to the pipe would raise SIGPIPE and end the whole test
    // program. Ignored, it makes write return -1, and the check below reports it.
    signal(SIGPIPE, SIG_IGN);
    std::string chunk(1 << 20, 'k');
    // Each write is far larger than a pipe's usual buffer, so it returns only after the put has
    // read most of it. The loop thus shows that the put is running and taking data.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(write(in[1], chunk.data(), chunk.size()), ssize_t(chunk.size())) << "put ended early";
    // The write end is still open, so the put sees no end of input and cannot finish during this
    // wait. Closing it before the kill would let the put complete and replace the file.
    usleep(300000);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ::close(in[1]);
    // Proves that the signal ended the put; one that had exited by itself would make the next
    // checks meaningless.
    ASSERT_TRUE(WIFSIGNALED(status));
    auto g = getImportant();
    EXPECT_EQ(g.exitCode, 0) << g.err;
    EXPECT_TRUE(g.out == old) << "the old file changed after a kill";
    // A later put of the same name still replaces it.
    testutil::writeFile(sources.file("new"), "new bytes");
    ASSERT_EQ(runCommand({tool, "put", repo, "/important", sources.file("new"), "--password-file", password}).exitCode,
              0);
    EXPECT_EQ(getImportant().out, "new bytes");
    // The successful put has changed which content the failing puts below must preserve.
    old = "new bytes";

    // Then the sources that fail: a folder, and one that fills the disk.
    struct Case {
        const char *name;
        std::string source;
    } cases[] = {{"source is a folder", sources.file("folder")}, {"disk fills", sources.file("big")}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The listing is taken before each failing put, so a temporary left behind would show up
        // as an extra name afterwards.
        auto before = runCommand({tool, "ls", repo, "--password-file", password});
        ASSERT_EQ(before.exitCode, 0) << before.err;
        auto r = runCommand({tool, "put", repo, "/important", c.source, "--password-file", password});
        EXPECT_EQ(r.exitCode, 1) << r.err;
        auto g = getImportant();
        EXPECT_EQ(g.exitCode, 0) << g.err;
        EXPECT_TRUE(g.out == old) << "the old file changed";
        auto ls = runCommand({tool, "ls", repo, "--password-file", password});
        EXPECT_EQ(ls.out, before.out) << "the temporary was not removed";
    }
}

} // namespace

namespace {

// ls of a directory where one name has lost its record: the others are still
// listed, the bad one is marked, the error named and the exit status 1. Names
// with control characters are printed escaped, so they cannot forge lines.
TEST(RepotoolLs, OneUnreadableEntryIsMarkedAndTheOthersListed)
{
    TempDir dir;
    const std::string root = dir.file("repo");
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    {
        // The repository is built inside this process, and the block ends before repotool opens
        // the same folder.
        fstest::Repo repo(root, "the password");
        SyncFS &fs = repo.fs();
        for (const char *name : {"/a", "/b", "/c", "/x\nfile 5 forged", "/t\tb\\s"})
            ASSERT_TRUE(fstest::putFile(fs, name, "12345"));
        // The file id is fetched while the file system is still open, because the record is
        // deleted only after it has been closed.
        std::unique_ptr<NFSFileAttrib> b(fs.getAttr("/b"));
        ASSERT_NE(b, nullptr);
        // Order matters: the handles are flushed, then the checkpoint and the file system are
        // closed, and only then is the store changed beneath them. The root's listing therefore
        // keeps the name b.
        ASSERT_TRUE(fs.flushAllTlbHandles());
        ASSERT_EQ(fs.closeCheckpoint(), 0);
        repo.closeFS();
        // The deletion gets a checkpoint of its own, since the one that held the files is already
        // closed.
        ASSERT_TRUE(repo.store().openNewDBCheckpoint());
        ASSERT_TRUE(repo.store().deleteHandle(b->fileid, SyncIF::kCurrentRev));
        ASSERT_TRUE(repo.store().closeDBCheckpoint());
    }
    // The repository was made with the password without a newline, so this also relies on the line
    // end not being part of the password.
    testutil::writeFile(dir.file("pw"), "the password\n");
    auto r = runCommand({testutil::builtProgram("tools/repotool/repotool"), "ls", root, "--password-file",
                         dir.file("pw")});
    EXPECT_EQ(r.exitCode, 1);
    // Five names give five lines. The newline inside the last name is printed as a backslash and
    // an n, so "file 5 forged" stays part of that name; a tab and a backslash are escaped
    // likewise.
    EXPECT_EQ(r.out, "file 5 a\n? ? b\nfile 5 c\nfile 5 t\\tb\\\\s\nfile 5 x\\nfile 5 forged\n");
    EXPECT_EQ(r.err.rfind("error: cannot stat /b: ", 0), 0u) << r.err;
}

} // namespace
