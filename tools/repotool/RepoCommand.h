// Frame shared by every repotool command: a registry of commands, option
// parsing, and the error conventions (exit 0 success, 1 failure with one
// "error: ..." line on stderr, 2 usage error).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct RepoArgs {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options; // "--name" -> value ("" for flags)

    bool has(const std::string &name) const { return options.count(name) != 0; }
    std::string get(const std::string &name, const std::string &fallback = "") const;
};

// Thrown by commands: UsageError exits 2, CommandError exits 1.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct CommandError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct RepoCommand {
    std::string name;
    std::string usage;          // e.g. "pack FLAGS"
    std::string summary;        // one line for --help
    std::vector<std::string> valueOptions; // options that take a value, e.g. "--password-file"
    std::function<int(const RepoArgs &)> run;
};

// Commands register themselves with a static RegisterCommand object.
std::map<std::string, RepoCommand> &commandRegistry();
struct RegisterCommand {
    explicit RegisterCommand(RepoCommand command);
};

// Reads the password: first line of the --password-file, without its newline.
std::string readPasswordFile(const RepoArgs &args);
// Parses lower- or upper-case hex of exactly `bytes` bytes (any size when bytes is 0).
std::vector<uint8_t> parseHex(const std::string &hex, size_t bytes);
std::string toHex(const uint8_t *data, size_t n);
// Parses "0x82", "130", "0202" style numbers.
unsigned long parseNumber(const std::string &text);
// A revision number for --rev: 0 to 4294967294 (the largest value means the
// head); anything else is a UsageError.
uint32_t parseRevision(const std::string &text);
// Throws CommandError "PATH is not a repository (no .repository)" unless PATH
// holds a repository header.
void requireRepository(const std::string &path);
// Whole stdin as bytes.
std::vector<uint8_t> readAllStdin();
void writeAllStdout(const uint8_t *data, size_t n);
