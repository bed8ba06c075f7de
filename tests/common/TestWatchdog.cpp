// Linked into every test program. A test that is still running after
// VORREL_TEST_WATCHDOG seconds (600 unless set; 0 turns the watchdog off) is
// taken for stuck: the watchdog writes the test's name and the stack of every
// thread of the process (through gdb, when it is installed) to standard error
// and aborts. A hang then fails with the place where it hangs, well before
// ctest's own time-out kills the program without a word.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <cerrno>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace {

// Never destroyed: its thread waits on it until the process ends.
class Watchdog {
public:
    explicit Watchdog(int seconds) : limit_(seconds) {}

    void testStarted(const std::string &name)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        name_ = name;
        deadline_ = std::chrono::steady_clock::now() + limit_;
        armed_ = true;
        if (!started_) {
            // Started with the first test, not at load time: a program that
            // runs no test, or forks before its first one, has no extra thread.
            started_ = true;
            std::thread([this] { watch(); }).detach();
        }
        wake_.notify_one();
    }

    void testEnded()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_ = false;
    }

private:
    void watch()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (!armed_) {
                wake_.wait(lock);
                continue;
            }
            const auto deadline = deadline_;
            if (wake_.wait_until(lock, deadline) == std::cv_status::timeout && armed_ && deadline_ == deadline)
                break;
        }
        const std::string name = name_;
        lock.unlock();
        fprintf(stderr, "\nwatchdog: %s still runs after %d s; the stacks of its threads follow\n", name.c_str(),
                int(limit_.count()));
        fflush(stderr);
        dumpStacks();
        fprintf(stderr, "watchdog: aborting %s\n", name.c_str());
        fflush(stderr);
        abort();
    }

    // gdb, attached to this process, prints every thread's stack to standard
    // error. Bounded by `timeout`, so a gdb that cannot attach still ends.
    static void dumpStacks()
    {
        // Under a restricted ptrace policy only a process named here may attach.
        prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
        const std::string pid = std::to_string(getpid());
        const char *argv[] = {"timeout", "120",  "gdb", "-p", pid.c_str(), "-batch", "-nx",
                              "-ex",     "thread apply all bt", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
        pid_t child = -1;
        if (posix_spawnp(&child, "timeout", &actions, nullptr, const_cast<char **>(argv), environ) == 0) {
            int status = 0;
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
        } else {
            fprintf(stderr, "watchdog: gdb could not be started; no stacks\n");
        }
        posix_spawn_file_actions_destroy(&actions);
    }

    const std::chrono::seconds limit_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::string name_;
    std::chrono::steady_clock::time_point deadline_;
    bool armed_ = false;
    bool started_ = false;
};

int watchdogSeconds()
{
    const char *env = getenv("VORREL_TEST_WATCHDOG");
    if (env == nullptr || *env == '\0')
        return 600;
    return atoi(env);
}

// gtest deletes its listeners at exit; the watchdog they feed stays.
class WatchdogListener : public ::testing::EmptyTestEventListener {
public:
    explicit WatchdogListener(Watchdog *dog) : dog_(dog) {}
    void OnTestStart(const ::testing::TestInfo &info) override
    {
        dog_->testStarted(std::string(info.test_suite_name()) + "." + info.name());
    }
    void OnTestEnd(const ::testing::TestInfo &) override { dog_->testEnded(); }

private:
    Watchdog *dog_;
};

// The watchdog's own storage: static (no allocation for the leak checker to
// report), and never destroyed.
alignas(Watchdog) unsigned char watchdogStorage[sizeof(Watchdog)];

const bool watchdogRegistered = [] {
    const int seconds = watchdogSeconds();
    if (seconds <= 0)
        return false;
    auto *dog = new (watchdogStorage) Watchdog(seconds);
    ::testing::UnitTest::GetInstance()->listeners().Append(new WatchdogListener(dog));
    return true;
}();

} // namespace
