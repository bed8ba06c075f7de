// The watchdog linked into every test program: a test that runs past its time
// is named, the stacks of the program's threads are printed, and the program
// aborts, instead of hanging until ctest kills it without a word.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char *const kStuckTest = "TestWatchdog.AStuckTestIsNamedWithTheStacksOfItsThreads";

// Where the stuck copy of the test waits, a name for its stack to show.
[[noreturn]] __attribute__((noinline)) void waitForTheWatchdog()
{
    for (;;)
        pause();
}

TEST(TestWatchdog, AStuckTestIsNamedWithTheStacksOfItsThreads)
{
    if (getenv("VORREL_WATCHDOG_STUCK") != nullptr)
        waitForTheWatchdog(); // the copy started below

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        close(out[0]);
        close(out[1]);
        setenv("VORREL_WATCHDOG_STUCK", "1", 1);
        setenv("VORREL_TEST_WATCHDOG", "1", 1);
        const std::string filter = std::string("--gtest_filter=") + kStuckTest;
        execl("/proc/self/exe", "stuck", filter.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        text.append(buf, size_t(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);

    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << text;
    EXPECT_NE(text.find(std::string("watchdog: ") + kStuckTest + " still runs after 1 s"), std::string::npos) << text;
    // gdb's backtrace of the stuck thread.
    EXPECT_NE(text.find("waitForTheWatchdog"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("watchdog: aborting ") + kStuckTest), std::string::npos) << text;
}

} // namespace
