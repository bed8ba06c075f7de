#include "Process.h"

#include "Log.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

std::vector<char *> toArgv(const std::vector<std::string> &args)
{
    std::vector<char *> out;
    out.reserve(args.size() + 1);
    for (const std::string &a : args)
        out.push_back(const_cast<char *>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

bool isExecutableFile(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Children start with the default action for the signals this program
// ignores (SIGPIPE), as a program started from a shell would; with
// `ownGroup`, in a process group of their own (killed as one).
struct SpawnAttr {
    posix_spawnattr_t attr;
    explicit SpawnAttr(bool ownGroup = false)
    {
        posix_spawnattr_init(&attr);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
        if (ownGroup) {
            posix_spawnattr_setpgroup(&attr, 0);
            flags |= POSIX_SPAWN_SETPGROUP;
        }
        posix_spawnattr_setflags(&attr, flags);
    }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

// The file actions of every child: only the standard descriptors (and what
// the caller adds) reach it, whatever this program has open without
// close-on-exec.
struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
    // Last, after any descriptor the caller opens for the child.
    void closeTheRest() { posix_spawn_file_actions_addclosefrom_np(&actions, 3); }
};

// The process groups of the commands running under runProgram.
std::mutex gRunningMutex;
std::set<pid_t> gRunning;

// Waits for `pid` until `deadline`; true with its status, false when the
// deadline passed first.
bool waitUntil(pid_t pid, std::chrono::steady_clock::time_point deadline, int &status)
{
    int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) {
            if (r < 0)
                status = 127 * 256;
            if (pidfd >= 0)
                close(pidfd);
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            if (pidfd >= 0)
                close(pidfd);
            return false;
        }
        if (pidfd >= 0) {
            // Readable once the child has ended.
            struct pollfd p = {pidfd, POLLIN, 0};
            poll(&p, 1, int(std::min<long long>(left.count(), 1000)));
        } else {
            usleep(5000);
        }
    }
}

int waitFor(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

} // namespace

std::string findOnPath(const std::string &name)
{
    if (name.empty())
        return "";
    if (name.find('/') != std::string::npos)
        return isExecutableFile(name) ? name : "";
    const char *path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = end > start ? dirs.substr(start, end - start) : std::string(".");
        candidate.append("/").append(name);
        if (isExecutableFile(candidate))
            return candidate;
        start = end + 1;
    }
    return "";
}

int runProgram(const std::vector<std::string> &argv, const std::string &stdoutPath, uint32_t limitMs)
{
    if (argv.empty())
        return 127 * 256;
    std::string program = findOnPath(argv[0]);
    if (program.empty())
        return 127 * 256;
    SpawnActions actions;
    if (!stdoutPath.empty())
        posix_spawn_file_actions_addopen(&actions.actions, STDOUT_FILENO, stdoutPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // What the command says on its standard error belongs in the log, not
    // in whatever the program's own standard error shows.
    const int log = logFileDescriptor();
    if (log >= 0)
        posix_spawn_file_actions_adddup2(&actions.actions, log, STDERR_FILENO);
    actions.closeTheRest();
    SpawnAttr attr(true);
    std::vector<char *> args = toArgv(argv);
    pid_t pid = -1;
    int rc;
    {
        // Registered before a stop can look for it.
        std::lock_guard<std::mutex> lock(gRunningMutex);
        rc = posix_spawn(&pid, program.c_str(), &actions.actions, &attr.attr, args.data(), environ);
        if (rc == 0)
            gRunning.insert(pid);
    }
    if (rc != 0)
        return 127 * 256;
    int status = 0;
    bool ended = waitUntil(pid, std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs), status);
    if (!ended) {
        // The whole group: a shell's children go with it.
        kill(-pid, SIGKILL);
        waitFor(pid);
    }
    {
        std::lock_guard<std::mutex> lock(gRunningMutex);
        gRunning.erase(pid);
    }
    if (!ended) {
        errno = ETIMEDOUT;
        return -1;
    }
    return status;
}

int killRunningPrograms()
{
    std::lock_guard<std::mutex> lock(gRunningMutex);
    for (pid_t group : gRunning)
        kill(-group, SIGKILL);
    return int(gRunning.size());
}

pid_t spawnProgram(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
    if (argv.empty()) {
        errno = EINVAL;
        return -1;
    }
    std::string program = findOnPath(argv[0]);
    if (program.empty()) {
        errno = ENOENT;
        return -1;
    }
    std::vector<std::string> envStrings;
    for (char **e = environ; e != nullptr && *e != nullptr; e++) {
        const char *eq = strchr(*e, '=');
        size_t nameLen = eq != nullptr ? size_t(eq - *e) : strlen(*e);
        bool replaced = false;
        for (const std::string &add : env)
            if (add.size() > nameLen && add[nameLen] == '=' && add.compare(0, nameLen, *e, nameLen) == 0)
                replaced = true;
        if (!replaced)
            envStrings.push_back(*e);
    }
    for (const std::string &add : env)
        envStrings.push_back(add);
    std::vector<char *> envp = toArgv(envStrings);
    std::vector<char *> args = toArgv(argv);
    SpawnAttr attr;
    SpawnActions actions;
    actions.closeTheRest();
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions.actions, &attr.attr, args.data(), envp.data());
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

bool startDetached(const std::vector<std::string> &argv)
{
    if (argv.empty())
        return false;
    std::string program = findOnPath(argv[0]);
    if (program.empty())
        return false;
    // Everything the children need is prepared before fork: between fork and
    // exec only async-signal-safe calls are made.
    std::vector<char *> args = toArgv(argv);
    pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        pid_t grandchild = fork();
        if (grandchild == 0) {
            setsid();
            close_range(3, ~0U, 0);
            execve(program.c_str(), args.data(), environ);
            _exit(127);
        }
        _exit(grandchild < 0 ? 1 : 0);
    }
    int status = waitFor(child);
    return status == 0;
}
