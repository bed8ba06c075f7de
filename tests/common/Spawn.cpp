/*
 * Starts child processes with fork and exec and collects what a caller needs from them: piped
 * output, output files, an exit status or peak memory. spawnServer combines spawnPiped and
 * readFirstLine to learn a server's port. A program that cannot be executed still yields a pid,
 * because exec fails only in the child, which then exits with 127.
 */
#include "Spawn.h"

#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testutil {

namespace {

// In a forked child: becomes argv, or ends with 127.
[[noreturn]] void execChild(const std::vector<std::string> &argv)
{
    // execvp wants writable strings; the copy has to outlive `args`, which points into it.
    std::vector<std::string> copy = argv;
    std::vector<char *> args;
    for (auto &a : copy)
        args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

} // namespace

pid_t spawnPiped(const std::vector<std::string> &argv, int &outFd, bool quiet)
{
    outFd = -1;
    int out[2];
    if (pipe(out) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        if (quiet) {
            int null = open("/dev/null", O_WRONLY);
            if (null >= 0)
                dup2(null, 2);
        }
        close(out[0]);
        close(out[1]);
        execChild(argv);
    }
    // While this process held the write end, a reader would not see end of file after the child
    // ended.
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        return -1;
    }
    outFd = out[0];
    return pid;
}

pid_t spawnToFiles(const std::vector<std::string> &argv, const std::string &out, const std::string &err)
{
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    int outFd = open(out.c_str(), flags, 0600);
    if (outFd < 0)
        return -1;
    // Sharing one descriptor shares the file offset too; opening the file twice would let the two
    // streams overwrite each other.
    int errFd = err.empty() ? -1 : err == out ? outFd : open(err.c_str(), flags, 0600);
    if (!err.empty() && errFd < 0) {
        close(outFd);
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(outFd, 1);
        if (errFd >= 0)
            dup2(errFd, 2);
        execChild(argv);
    }
    close(outFd);
    if (errFd >= 0 && errFd != outFd)
        close(errFd);
    return pid;
}

std::string readFirstLine(int fd, int waitMs)
{
    std::string line;
    char c;
    pollfd p{fd, POLLIN, 0};
    // Reads single bytes so that nothing behind the newline is taken from fd.
    while (poll(&p, 1, waitMs) > 0 && read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

pid_t spawnServer(const std::vector<std::string> &argv, int &port, int waitMs)
{
    port = 0;
    int out = -1;
    pid_t pid = spawnPiped(argv, out);
    if (pid < 0)
        return -1;
    std::string line = readFirstLine(out, waitMs);
    close(out);
    if (line.rfind("port ", 0) == 0)
        port = std::stoi(line.substr(5));
    return pid;
}

int stopProcess(pid_t pid, int signal)
{
    // kill would take 0 as this process's whole group and -1 as every process it may signal.
    if (pid <= 0)
        return -1;
    kill(pid, signal);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

long peakResidentKiB(pid_t pid)
{
    std::ifstream in("/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/status");
    // The line looks like "VmHWM:   1234 kB"; stol skips the blanks and stops at the unit.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

} // namespace testutil
