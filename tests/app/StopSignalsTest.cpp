// The stop signals taken by a thread of their own: in a child process that
// blocks them the way the programs' main does.
#include "StopSignals.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Runs `body` in a child whose signals are blocked and taken by StopSignals,
// which exits with the reported signal number + 100. The child's wait status.
int runStopSignalsChild(const std::function<void()> &body)
{
    const pid_t child = ::fork();
    if (child == 0) {
        StopSignals::block();
        StopSignals::startWaiting([](int signal) { ::_exit(100 + signal); });
        body();
        // A guard against hanging: the parent sees 2 instead.
        ::sleep(120);
        ::_exit(2);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

} // namespace

TEST(StopSignals, EachIsTakenByTheWaitingThread)
{
    struct Case {
        int sent;
        int reported;
    } cases[] = {{SIGTERM, SIGTERM}, {SIGINT, SIGTERM}, {SIGHUP, SIGHUP}, {SIGABRT, SIGABRT}};
    for (const Case &c : cases) {
        const int sent = c.sent;
        // Sent to the process from outside, as kill(1) would.
        const int status = runStopSignalsChild([sent] { ::kill(::getpid(), sent); });
        ASSERT_TRUE(WIFEXITED(status)) << sent << " status " << status;
        EXPECT_EQ(100 + c.reported, WEXITSTATUS(status)) << sent;
    }
}

TEST(StopSignals, AbortStillEndsTheProcessBySigabrt)
{
    const int status = runStopSignalsChild([] { std::abort(); });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(SIGABRT, WTERMSIG(status));
}

TEST(StopSignals, ThreadsStartedAfterTheBlockKeepThemBlocked)
{
    const int status = runStopSignalsChild([] {
        // A later thread (the toolkit's, libfuse's) has them blocked too: the
        // signal still reaches only the waiting thread.
        std::thread([] {
            sigset_t mask;
            pthread_sigmask(SIG_BLOCK, nullptr, &mask);
            if (!sigismember(&mask, SIGHUP) || !sigismember(&mask, SIGTERM))
                ::_exit(3);
            ::kill(::getpid(), SIGHUP);
        }).join();
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(100 + SIGHUP, WEXITSTATUS(status));
}

// A program of its own: the tests fork, which is safe only while no other
// thread runs (another test's threads could hold a lock the child needs).
int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
