// Starting programs with an argument vector: every argument reaches the
// program unchanged, the result is the wait status, and detached starts
// leave no zombie behind.
#include "HostTestEnv.h"
#include "Process.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <sys/wait.h>

using namespace hosttest;
using testutil::readFile;
using testutil::TempDir;

namespace {

TEST(Process, ArgumentsReachTheProgramUnchanged)
{
    TempDir dir;
    FakeBin bin;
    // Writes each argument, NUL-terminated, to the file named first.
    bin.add("args", "out=$1; shift; printf '%s\\0' \"$@\" > \"$out\"");
    const std::vector<std::string> hostile = {"a b;touch pwned", "$(touch pwned)", "`touch pwned`", "'\"", "*",
                                              "-rf", "", "x\ny", "--"};
    std::vector<std::string> argv = {"args", dir.file("out")};
    argv.insert(argv.end(), hostile.begin(), hostile.end());
    ASSERT_EQ(runProgram(argv), 0);
    std::string expected;
    for (const std::string &a : hostile)
        expected += a + std::string(1, '\0');
    EXPECT_EQ(readFile(dir.file("out")), expected);
    EXPECT_FALSE(testutil::fileExists("pwned"));
    EXPECT_FALSE(testutil::fileExists(dir.file("pwned")));
}

TEST(Process, ResultIsTheWaitStatus)
{
    TempDir dir;
    FakeBin bin;
    bin.add("exits", "exit $1");
    bin.add("killed", "kill -KILL $$");
    bin.add("says", "echo hello");
    struct Case {
        const char *what;
        std::vector<std::string> argv;
        int status;
    };
    const Case cases[] = {
        {"exit 0", {"exits", "0"}, 0},
        {"exit 1", {"exits", "1"}, 256},
        {"exit 32", {"exits", "32"}, 32 * 256},
        {"missing program", {"no-such-program-anywhere"}, 127 * 256},
        {"empty vector", {}, 127 * 256},
    };
    for (const Case &c : cases)
        EXPECT_EQ(runProgram(c.argv), c.status) << c.what;
    int killed = runProgram({"killed"});
    EXPECT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << killed;

    testutil::writeFile(dir.file("stdout"), "old contents that are longer");
    EXPECT_EQ(runProgram({"says"}, dir.file("stdout")), 0);
    EXPECT_EQ(readFile(dir.file("stdout")), "hello\n");
}

TEST(Process, SpawnAddsToTheEnvironment)
{
    TempDir dir;
    FakeBin bin;
    bin.add("env-of", "printf '%s|%s' \"$ONE\" \"$HOME\" > \"$1\"");
    ScopedEnv one("ONE", "before");
    pid_t pid = spawnProgram({"env-of", dir.file("env")}, {"ONE=after a;b"});
    ASSERT_GT(pid, 0);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(readFile(dir.file("env")), std::string("after a;b|") + getenv("HOME"));
    errno = 0;
    EXPECT_EQ(spawnProgram({"no-such-program-anywhere"}), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(Process, DetachedStartLeavesNoChild)
{
    TempDir dir;
    FakeBin bin;
    std::string fifo = dir.file("gate");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Reports its arguments, then waits until the test opens the gate.
    bin.add("slow", "printf '%s' \"$1\" > \"$2.tmp\" && mv \"$2.tmp\" \"$2\"; read x < \"$3\"");
    ASSERT_TRUE(startDetached({"slow", "a b", dir.file("out"), fifo}));
    ASSERT_TRUE(waitForFile(dir.file("out")));
    EXPECT_EQ(readFile(dir.file("out")), "a b");
    // The program still runs, and this process has no child left to reap.
    int status;
    errno = 0;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    testutil::writeFile(fifo, "go\n");
    EXPECT_FALSE(startDetached({"no-such-program-anywhere"}));
}

// True once `pid` has ended (gone, or a zombie nobody reaped yet).
bool processEnded(pid_t pid)
{
    std::string stat = testutil::fileExists("/proc/" + std::to_string(pid) + "/stat")
                           ? readFile("/proc/" + std::to_string(pid) + "/stat")
                           : "";
    size_t paren = stat.rfind(')');
    return stat.empty() || (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

// A command past its limit is killed with everything it started, and the
// caller learns it timed out.
TEST(Process, CommandsPastTheirLimitAreKilledWithTheirGroup)
{
    TempDir dir;
    FakeBin bin;
    // Starts a helper of its own in the background, then waits for ever.
    bin.add("hangs", "sleep 100000 & echo $! > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; while :; do sleep 100000; done");
    errno = 0;
    // The limit leaves the shell time to start its helper on a loaded machine.
    EXPECT_EQ(runProgram({"hangs", dir.file("helper")}, "", 5000), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    ASSERT_TRUE(testutil::fileExists(dir.file("helper")));
    pid_t helper = pid_t(std::stol(readFile(dir.file("helper"))));
    EXPECT_TRUE(testutil::eventually([&] { return processEnded(helper); }, std::chrono::seconds(30)))
        << "the command's own child outlived it";
    // A command within its limit is waited for as before.
    bin.add("quick", "exit 3");
    EXPECT_EQ(runProgram({"quick"}, "", 60000), 3 * 256);
}

// Nothing this program holds open reaches a child, whichever way it starts.
TEST(Process, ChildrenGetOnlyTheStandardDescriptors)
{
    TempDir dir;
    FakeBin bin;
    // Lists its own descriptors; ls's descriptor of the listed folder is left out.
    bin.add("fds", "exec ls -l /proc/self/fd > \"$1\"");
    // Descriptors opened without close-on-exec, low and high.
    int leakLow = open("/dev/null", O_RDONLY);
    ASSERT_GE(leakLow, 0);
    int leakHigh = dup2(leakLow, 200);
    ASSERT_EQ(leakHigh, 200);
    auto listed = [&](const std::string &file) {
        std::set<int> fds;
        std::istringstream in(readFile(file));
        std::string line;
        while (std::getline(in, line)) {
            size_t arrow = line.find(" -> ");
            if (arrow == std::string::npos)
                continue;
            if (line.find("/fd", arrow) != std::string::npos && line.find("/proc/", arrow) != std::string::npos)
                continue;
            size_t start = line.rfind(' ', arrow - 1);
            fds.insert(std::stoi(line.substr(start + 1, arrow - start - 1)));
        }
        return fds;
    };
    const std::set<int> standard = {0, 1, 2};

    EXPECT_EQ(runProgram({"fds", dir.file("run")}), 0);
    EXPECT_EQ(listed(dir.file("run")), standard);

    EXPECT_EQ(runProgram({"fds", dir.file("run-out")}, dir.file("stdout")), 0);
    EXPECT_EQ(listed(dir.file("run-out")), standard);

    pid_t pid = spawnProgram({"fds", dir.file("spawn")});
    ASSERT_GT(pid, 0);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(listed(dir.file("spawn")), standard);

    bin.add("fds-then-done", "ls -l /proc/self/fd > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"");
    ASSERT_TRUE(startDetached({"fds-then-done", dir.file("detached")}));
    ASSERT_TRUE(testutil::eventually([&] { return testutil::fileExists(dir.file("detached")); },
                                     std::chrono::seconds(30)));
    EXPECT_EQ(listed(dir.file("detached")), standard);
    close(leakLow);
    close(leakHigh);
}

} // namespace
