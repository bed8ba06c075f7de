// repotool processes on one repository at once: a second writer is refused
// with the in-use error and changes nothing, readers work beside a writer, and
// nothing a command acknowledged (exit 0) is missing afterwards.
#include "TestUtil.h"
#include "TmpfsMount.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using testutil::runCommand;

namespace {

std::string tool()
{
    return testutil::builtProgram("tools/repotool/repotool");
}

// One repotool process started in the background, its output in files.
struct Running {
    pid_t pid = -1;
    std::string out, err;
};

Running start(const std::vector<std::string> &args, const std::string &outFile, const std::string &errFile)
{
    Running r{-1, outFile, errFile};
    r.pid = fork();
    if (r.pid == 0) {
        int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char *> argv;
        std::string program = tool();
        argv.push_back(const_cast<char *>(program.c_str()));
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return r;
}

// The exit status, or 1000 + the signal that ended the process.
int finish(const Running &r)
{
    int status = 0;
    if (waitpid(r.pid, &status, 0) != r.pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

// "by process N", or "by another process" when the holder left before it could be named.
const char kInUse[] = "error: repository is in use by ";

class RepotoolLock : public ::testing::Test {
protected:
    void init(const std::string &folder)
    {
        repo_ = folder + "/repo";
        password_ = folder + "/password";
        scratch_ = folder;
        testutil::writeFile(password_, "pw\n");
        auto r = runCommand({tool(), "init", repo_, "--password-file", password_});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    std::vector<std::string> cmd(std::vector<std::string> args)
    {
        args.insert(args.begin() + 1, repo_);
        args.push_back("--password-file");
        args.push_back(password_);
        return args;
    }
    // A finished command either did its work or was refused with the in-use error.
    void expectDoneOrInUse(const Running &r, int code, const std::string &what)
    {
        ASSERT_LT(code, 1000) << what << " died of signal " << code - 1000;
        if (code != 0) {
            EXPECT_EQ(code, 1) << what;
            EXPECT_EQ(testutil::readFile(r.err).rfind(kInUse, 0), 0u) << what << ": " << testutil::readFile(r.err);
        }
    }
    std::string get(const std::string &path)
    {
        auto r = runCommand({tool(), "get", repo_, path, "--password-file", password_});
        EXPECT_EQ(r.exitCode, 0) << path << ": " << r.err;
        return r.out;
    }

    std::string scratch_, repo_, password_;
};

// Two 60 MiB puts and a get of an earlier file at the same time.
TEST_F(RepotoolLock, TwoLargePutsAndAGetAtOnceHeavy)
{
    TMPFS_OR_SKIP(disk, "size=900m");
    init(disk.path());
    const std::string small(100000, 's');
    testutil::writeFile(scratch_ + "/small", small);
    ASSERT_EQ(runCommand({tool(), "put", repo_, "/small", scratch_ + "/small", "--password-file", password_}).exitCode,
              0);
    std::map<std::string, std::string> sources;
    for (const char *name : {"a", "b"}) {
        auto bytes = testutil::randomBytes(60u << 20, name[0]);
        sources[name] = std::string(bytes.begin(), bytes.end());
        testutil::writeFile(scratch_ + "/" + name, sources[name]);
    }
    Running a = start(cmd({"put", "/a", scratch_ + "/a"}), scratch_ + "/a.out", scratch_ + "/a.err");
    Running b = start(cmd({"put", "/b", scratch_ + "/b"}), scratch_ + "/b.out", scratch_ + "/b.err");
    usleep(200000);
    Running g = start(cmd({"get", "/small"}), scratch_ + "/g.out", scratch_ + "/g.err");
    int codeA = finish(a), codeB = finish(b), codeG = finish(g);
    expectDoneOrInUse(a, codeA, "put a");
    expectDoneOrInUse(b, codeB, "put b");
    EXPECT_TRUE(codeA == 0 || codeB == 0) << "one of the writers must have had the repository";
    // The reader takes no lock: it reads the earlier file whole.
    ASSERT_LT(codeG, 1000) << "get died of signal " << codeG - 1000;
    EXPECT_EQ(codeG, 0) << testutil::readFile(g.err);
    EXPECT_EQ(testutil::readFile(g.out), small);
    for (auto [name, code] : {std::pair<std::string, int>{"a", codeA}, {"b", codeB}}) {
        if (code == 0)
            EXPECT_TRUE(get("/" + name) == sources[name]) << name << " does not read back";
    }
    EXPECT_EQ(runCommand({tool(), "check", repo_}).exitCode, 0);
}

// Rounds of 8 small puts at once: every acknowledged file is there with its
// bytes, every refused one is absent, and the repository lists and checks clean.
TEST_F(RepotoolLock, EightWritersAtOnceLoseNothing)
{
    testutil::TempDir dir;
    init(dir.path());
    constexpr int kWriters = 8, kRounds = 20;
    std::map<std::string, std::string> stored;
    int refused = 0;
    for (int round = 0; round < kRounds; round++) {
        std::vector<Running> running;
        std::vector<std::string> names;
        for (int w = 0; w < kWriters; w++) {
            std::string name = "f" + std::to_string(round) + "-" + std::to_string(w);
            std::string source = dir.file(name);
            testutil::writeFile(source, "file " + name + "\n");
            running.push_back(start(cmd({"put", "/" + name, source}), source + ".out", source + ".err"));
            names.push_back(name);
        }
        for (int w = 0; w < kWriters; w++) {
            int code = finish(running[w]);
            expectDoneOrInUse(running[w], code, names[w]);
            if (code == 0)
                stored[names[w]] = "file " + names[w] + "\n";
            else
                refused++;
        }
    }
    EXPECT_GT(stored.size(), 0u);
    auto ls = runCommand({tool(), "ls", repo_, "--password-file", password_});
    ASSERT_EQ(ls.exitCode, 0) << ls.err;
    std::string expected;
    for (const auto &[name, bytes] : stored)
        expected += "file " + std::to_string(bytes.size()) + " " + name + "\n";
    // ls lists by name; the map is sorted the same way for these names.
    EXPECT_EQ(ls.out, expected);
    for (const auto &[name, bytes] : stored)
        EXPECT_EQ(get("/" + name), bytes) << name;
    EXPECT_EQ(runCommand({tool(), "check", repo_}).exitCode, 0);
    GTEST_LOG_(INFO) << stored.size() << " puts done, " << refused << " refused as in use";
}

// get, ls, stat and info take no lock and write nothing: they work on a
// read-only volume, and add no revision.
TEST_F(RepotoolLock, ReadCommandsWorkOnReadOnlyMedia)
{
    TMPFS_OR_SKIP(disk, "size=32m");
    init(disk.path());
    testutil::writeFile(scratch_ + "/src", "kept bytes");
    ASSERT_EQ(runCommand({tool(), "put", repo_, "/f", scratch_ + "/src", "--password-file", password_}).exitCode, 0);
    auto info = runCommand({tool(), "info", repo_});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    ASSERT_EQ(mount(nullptr, disk.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);

    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"get", "/f"}, "kept bytes"},
        {{"ls", "/"}, "file 10 f\n"},
        {{"stat", "/f"}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        auto r = runCommand([&] {
            std::vector<std::string> argv{tool()};
            for (const std::string &a : cmd(c.args))
                argv.push_back(a);
            return argv;
        }());
        EXPECT_EQ(r.exitCode, 0) << r.err;
        if (!c.out.empty())
            EXPECT_EQ(r.out, c.out);
    }
    auto after = runCommand({tool(), "info", repo_});
    EXPECT_EQ(after.exitCode, 0) << after.err;
    EXPECT_EQ(after.out, info.out);
    // A writer says why it cannot work there.
    auto put = runCommand({tool(), "put", repo_, "/g", scratch_ + "/src", "--password-file", password_});
    EXPECT_EQ(put.exitCode, 1);
    mount(nullptr, disk.path().c_str(), nullptr, MS_REMOUNT, nullptr);
}

} // namespace
