// Running repotool on a repository folder, also killed at an exact system
// call: strace injects SIGKILL at the Nth write, fsync, rename or unlink.
#pragma once

#include "TestUtil.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace crashtest {

using testutil::runCommand;

inline std::string tool()
{
    return testutil::builtProgram("tools/repotool/repotool");
}

inline bool haveStrace()
{
    return runCommand({"strace", "-V"}).exitCode == 0;
}

// Kill points are counted in system calls, to which a sanitizer runtime adds
// its own (and reuses descriptors): these tests run in the plain build only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define STRACE_OR_SKIP() GTEST_SKIP() << "kill points are not exact under a sanitizer runtime"
#else
#define STRACE_OR_SKIP()                                                                                     \
    if (!haveStrace())                                                                                       \
    GTEST_SKIP() << "needs strace"
#endif

// The leak checker of a sanitizer build cannot run under ptrace (and would
// add writes of its own): traced runs go without it.
inline const std::string kTracedEnv = "ASAN_OPTIONS=detect_leaks=0";

// One repository folder and its password file.
struct RepoDir {
    std::string repo, password;

    testutil::CommandResult run(std::vector<std::string> args, const std::string &input = "") const
    {
        std::vector<std::string> argv{tool()};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.begin() + 2, repo);
        argv.push_back("--password-file");
        argv.push_back(password);
        return runCommand(argv, input);
    }
    // A command that must succeed; its output.
    std::string ok(std::vector<std::string> args, const std::string &input = "") const
    {
        auto r = run(args, input);
        EXPECT_EQ(r.exitCode, 0) << args[0] << " in " << repo << ": " << r.err;
        return r.out;
    }
    // The command killed at the nth call of `syscall`; its exit code.
    int killed(const std::string &syscall, int n, std::vector<std::string> args) const
    {
        std::vector<std::string> argv{"strace", "-f", "-o", "/dev/null", "-E", kTracedEnv, "-e", "trace=" + syscall,
                                      "-e", "inject=" + syscall + ":signal=KILL:when=" + std::to_string(n), tool()};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.begin() + 12, repo);
        argv.push_back("--password-file");
        argv.push_back(password);
        return runCommand(argv).exitCode;
    }
    // How often the command calls `syscall` (the command does run).
    int count(const std::string &syscall, std::vector<std::string> args) const
    {
        const std::string out = repo + ".strace";
        std::vector<std::string> argv{"strace", "-f", "-o", out, "-E", kTracedEnv, "-e", "trace=" + syscall, tool()};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.begin() + 10, repo);
        argv.push_back("--password-file");
        argv.push_back(password);
        EXPECT_EQ(runCommand(argv).exitCode, 0);
        std::istringstream lines(testutil::readFile(out));
        int n = 0;
        for (std::string line; std::getline(lines, line);)
            n += line.find(syscall + "(") != std::string::npos;
        std::filesystem::remove(out);
        return n;
    }
};

// A fresh repository with a password in `folder`.
inline RepoDir makeRepo(const std::string &folder)
{
    RepoDir r{folder + "/repo", folder + "/password"};
    testutil::writeFile(r.password, "crash password\n");
    auto init = runCommand({tool(), "init", r.repo, "--flags", "0x82", "--password-file", r.password});
    EXPECT_EQ(init.exitCode, 0) << init.err;
    return r;
}

inline RepoDir copyRepo(const RepoDir &from, const std::string &folder)
{
    std::filesystem::copy(from.repo, folder + "/repo", std::filesystem::copy_options::recursive);
    std::filesystem::copy_file(from.password, folder + "/password");
    return {folder + "/repo", folder + "/password"};
}

inline std::string randomText(size_t n, uint32_t seed)
{
    auto b = testutil::randomBytes(n, seed);
    return std::string(b.begin(), b.end());
}

inline bool lists(const RepoDir &r, const std::string &dir, const std::string &line)
{
    auto res = r.run({"ls", dir});
    return res.exitCode == 0 && res.out.find(line) != std::string::npos;
}

inline uint64_t infoFigure(const RepoDir &r, const std::string &name)
{
    auto info = runCommand({tool(), "info", r.repo});
    std::istringstream lines(info.out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(name + " ", 0) == 0)
            return std::stoull(line.substr(name.size() + 1));
    ADD_FAILURE() << "no " << name << " in " << info.out << info.err;
    return 0;
}

} // namespace crashtest
