// Starting other programs. Every program is started with an argument vector,
// each argument reaching it unchanged as one argument: nothing passes through
// a shell, so names from accounts and devices are never interpreted.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// The full path of `name` found on $PATH (a name holding "/" is returned as
// it is when it is executable); empty when not found.
std::string findOnPath(const std::string &name);

// Runs argv[0] (looked up on $PATH) and waits for it. When `stdoutPath` is
// not empty the program's standard output goes to that file, created or
// truncated. Answers the wait status (0 for a program that exited with 0, an
// exit code appears multiplied by 256); a program that cannot be started
// answers 127 * 256, as a shell would.
int runProgram(const std::vector<std::string> &argv, const std::string &stdoutPath = "");

// Starts argv[0] (looked up on $PATH) with the current environment plus the
// `env` entries ("NAME=value", replacing a variable of the same name) and
// does not wait. Answers the child's pid, or -1 with errno set. The caller
// reaps the child (waitpid).
pid_t spawnProgram(const std::vector<std::string> &argv, const std::vector<std::string> &env = {});

// Starts argv[0] (looked up on $PATH) in a grandchild that nobody waits for
// (the intermediate child exits at once and is reaped here), so no zombie is
// left behind. True when the program was found and the start was attempted.
bool startDetached(const std::vector<std::string> &argv);
