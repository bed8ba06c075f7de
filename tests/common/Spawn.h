// Child processes for tests and benchmarks alike (no test framework here, so
// a benchmark may compile it in): a program with its standard output on a
// pipe; a server program that prints "port N" as its first line once it
// listens (repotool's NFS servers, devicesim serve); stopping one; reading a
// process's peak memory.
#pragma once

#include <csignal>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testutil {

// Starts argv (no shell; a name without a slash is looked up in PATH) with
// its standard output on a new pipe, and its standard error on /dev/null
// when `quiet`. The child's pid, and in `outFd` the pipe's read end, which
// the caller closes; -1 for both when it could not be started.
pid_t spawnPiped(const std::vector<std::string> &argv, int &outFd, bool quiet = false);

// Starts argv (as spawnPiped) with its standard output written to the file
// `out` and its standard error to `err`: each made empty first (0600 when
// new); `err` equal to `out` shares the one file, an empty `err` keeps this
// process's. The child's pid; -1 when a file could not be opened or the
// child not started.
pid_t spawnToFiles(const std::vector<std::string> &argv, const std::string &out, const std::string &err = "");

// The first line that comes from fd (without "\n"), reading for up to waitMs.
std::string readFirstLine(int fd, int waitMs);

// Starts argv with spawnPiped and reads the first line it prints, for up to
// waitMs. The child's pid (-1 when it could not be started); `port` is N of
// a "port N" line, 0 for any other line or none.
pid_t spawnServer(const std::vector<std::string> &argv, int &port, int waitMs = 20000);

// Sends the signal and waits: the exit status (-1 when ended by a signal, or
// when pid is not a child).
int stopProcess(pid_t pid, int signal = SIGTERM);

// The peak resident set (VmHWM) of a process (0: this one), in KiB; -1 when
// unknown.
long peakResidentKiB(pid_t pid);

} // namespace testutil
