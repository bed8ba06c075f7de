// Linked into every test program. A test that is still running after
// VORREL_TEST_WATCHDOG seconds (600 unless set; 0 turns the watchdog off) is
// taken for stuck: the watchdog writes the test's name and the stack of every
// thread of the process (through gdb, when it is installed) to standard error
// and aborts. A hang then fails with the place where it hangs, well before
// ctest's own time-out kills the program without a word.
//
// The watchdog is an alarm, not a thread: many tests fork, and a thread of
// its own would make every fork one of a threaded process (a child could
// inherit a lock that thread held, and the thread sanitizer refuses threads
// in such children). A forked child has no alarm pending. Everything the
// alarm's handler uses is prepared beforehand; the handler itself makes only
// async-signal-safe calls (posix_spawn aside, which glibc runs without
// locks or fork handlers).
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

int limitSeconds = 0;
char limitText[16];
char testName[512]; // the running test, for the handler
posix_spawn_file_actions_t gdbOutput;

void say(const char *text)
{
    size_t left = strlen(text);
    while (left > 0) {
        ssize_t n = write(STDERR_FILENO, text, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        left -= size_t(n);
    }
}

// Decimal digits of n into buf (async-signal-safe).
void formatNumber(long n, char *buf, size_t size)
{
    char digits[24];
    size_t len = 0;
    do {
        digits[len++] = char('0' + n % 10);
        n /= 10;
    } while (n > 0 && len < sizeof digits);
    size_t i = 0;
    while (len > 0 && i + 1 < size)
        buf[i++] = digits[--len];
    buf[i] = '\0';
}

void onAlarm(int)
{
    say("\nwatchdog: ");
    say(testName);
    say(" still runs after ");
    say(limitText);
    say(" s; the stacks of its threads follow\n");
    // Under a restricted ptrace policy only a process named here may attach.
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    char pid[24];
    formatNumber(long(getpid()), pid, sizeof pid);
    // Bounded by `timeout`, so a gdb that cannot attach still ends.
    char *argv[] = {const_cast<char *>("timeout"), const_cast<char *>("120"), const_cast<char *>("gdb"),
                    const_cast<char *>("-p"),      pid,                       const_cast<char *>("-batch"),
                    const_cast<char *>("-nx"),     const_cast<char *>("-ex"), const_cast<char *>("thread apply all bt"),
                    nullptr};
    pid_t child = -1;
    if (posix_spawnp(&child, "timeout", &gdbOutput, nullptr, argv, environ) == 0) {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    } else {
        say("watchdog: gdb could not be started; no stacks\n");
    }
    say("watchdog: aborting ");
    say(testName);
    say("\n");
    abort();
}

class WatchdogListener : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo &info) override
    {
        const std::string name = std::string(info.test_suite_name()) + "." + info.name();
        strncpy(testName, name.c_str(), sizeof testName - 1);
        alarm(unsigned(limitSeconds));
    }
    void OnTestEnd(const ::testing::TestInfo &) override { alarm(0); }
};

const bool watchdogRegistered = [] {
    const char *env = getenv("VORREL_TEST_WATCHDOG");
    limitSeconds = env == nullptr || *env == '\0' ? 600 : atoi(env);
    if (limitSeconds <= 0)
        return false;
    formatNumber(limitSeconds, limitText, sizeof limitText);
    // gdb's output goes where the test's errors go.
    posix_spawn_file_actions_init(&gdbOutput);
    posix_spawn_file_actions_adddup2(&gdbOutput, STDERR_FILENO, STDOUT_FILENO);
    struct sigaction action {};
    action.sa_handler = onAlarm;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    ::testing::UnitTest::GetInstance()->listeners().Append(new WatchdogListener);
    return true;
}();

} // namespace
