// Starting other programs. Every program is started with an argument vector,
// each argument reaching it unchanged as one argument: nothing passes through
// a shell, so names from accounts and devices are never interpreted. Every
// child gets only the standard descriptors 0-2 (and the output file it is
// given): nothing of this program (repository files, the FUSE device,
// sockets, locks) stays open in a command or in VirtualBox.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

// The full path of `name` found on $PATH (a name holding "/" is returned as
// it is when it is executable); empty when not found.
std::string findOnPath(const std::string &name);

// Time limits of the commands: queries, mounts and unmounts, recursive
// removals.
inline constexpr uint32_t kQueryLimitMs = 10 * 1000;
inline constexpr uint32_t kMountLimitMs = 30 * 1000;
inline constexpr uint32_t kRemoveLimitMs = 300 * 1000;

// Runs argv[0] (looked up on $PATH) in a process group of its own and waits
// for it at most `limitMs`. When `stdoutPath` is not empty the program's
// standard output goes to that file, created or truncated. Answers the wait
// status (0 for a program that exited with 0, an exit code appears
// multiplied by 256); a program that cannot be started answers 127 * 256, as
// a shell would. When the limit passes, the whole group is killed (SIGKILL)
// and reaped, and the answer is -1 with errno ETIMEDOUT.
int runProgram(const std::vector<std::string> &argv, const std::string &stdoutPath = "",
               uint32_t limitMs = kQueryLimitMs);

// Kills (SIGKILL) the process group of every command that runProgram is
// waiting for now; they then end their waits at once. For a program that
// quits without waiting for its commands. Answers how many there were.
int killRunningPrograms();

// Starts argv[0] (looked up on $PATH) with the current environment plus the
// `env` entries ("NAME=value", replacing a variable of the same name) and
// does not wait. Answers the child's pid, or -1 with errno set. The caller
// reaps the child (waitpid).
pid_t spawnProgram(const std::vector<std::string> &argv, const std::vector<std::string> &env = {});

// Starts argv[0] (looked up on $PATH) in a grandchild that nobody waits for
// (the intermediate child exits at once and is reaped here), so no zombie is
// left behind. True when the program was found and the start was attempted.
bool startDetached(const std::vector<std::string> &argv);
