// The desktop program as its own process on the test program's display
// (see GuiTestEnv.h): a fresh home, its output and log, its end.
#pragma once

#include "GuiTestEnv.h"
#include "TestUtil.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace guitest {

class VorrelProcess {
public:
    // A fresh home without any data folder; PATH holds only a fake xdg-open
    // that records what it was asked to open.
    VorrelProcess()
    {
        home_ = dir_.file("home");
        ::mkdir(home_.c_str(), 0700);
        bin_ = dir_.file("bin");
        ::mkdir(bin_.c_str(), 0700);
        testutil::writeFile(bin_ + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"" + dir_.file("opened") +
                                                     "\"\n");
        ::chmod((bin_ + "/xdg-open").c_str(), 0755);
    }
    ~VorrelProcess() { stop(SIGKILL); }

    // Runs in another process's home (its data folder) from the next start.
    void useHomeOf(const VorrelProcess &other) { home_ = other.home_; }
    pid_t pid() const { return pid_; }
    const std::string &home() const { return home_; }
    // The folder of the fakes (first on PATH).
    const std::string &bin() const { return bin_; }
    // A file in the process's own temporary folder.
    std::string file(const std::string &name) const { return dir_.file(name); }
    std::string data() const { return home_ + "/.local/share/org.vorrel.Vorrel"; }
    std::string out() const { return testutil::readFile(dir_.file("out")); }
    std::string log() const { return testutil::readFile(data() + "/debug.log"); }
    std::string opened() const { return testutil::readFile(dir_.file("opened")); }

    void start(const std::vector<std::string> &extraEnv = {}, const std::vector<std::string> &args = {})
    {
        std::vector<std::string> env;
        for (char **e = environ; *e != nullptr; e++) {
            const std::string s = *e;
            for (const char *drop : {"HOME=", "XDG_", "PATH=", "DBUS_", "LANG=", "LC_"})
                if (s.rfind(drop, 0) == 0)
                    goto skip;
            env.push_back(s);
        skip:;
        }
        env.push_back("HOME=" + home_);
        // Only the fakes (no VirtualBox, whatever this machine has installed),
        // unless the test gives a PATH of its own.
        bool ownPath = false;
        for (const std::string &e : extraEnv)
            ownPath = ownPath || e.rfind("PATH=", 0) == 0;
        if (!ownPath)
            env.push_back("PATH=" + bin_);
        env.push_back("DISPLAY=" + guitest::display());
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        std::vector<std::string> argv = {testutil::builtProgram("tools/vorrel/vorrel"), "--listen", "127.0.0.1",
                                         "--port", "0"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char *> cargv, cenv;
        for (auto &a : argv)
            cargv.push_back(a.data());
        cargv.push_back(nullptr);
        for (auto &e : env)
            cenv.push_back(e.data());
        cenv.push_back(nullptr);
        const std::string outPath = dir_.file("out"), errPath = dir_.file("err");
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::closefrom(3);
            ::execve(cargv[0], cargv.data(), cenv.data());
            ::_exit(127);
        }
    }

    // Waits (a guard of a minute) for `text` in the program's output.
    bool waitForOutput(const std::string &text)
    {
        return testutil::eventually([&] { return out().find(text) != std::string::npos || exited(); },
                                    std::chrono::seconds(60)) &&
               out().find(text) != std::string::npos;
    }
    bool waitForLog(const std::string &text)
    {
        return testutil::eventually([&] { return log().find(text) != std::string::npos || exited(); },
                                    std::chrono::seconds(60)) &&
               log().find(text) != std::string::npos;
    }

    // Sends the signal and waits for the exit: the status, or 1000 + the
    // signal that ended it, or -1 when it did not end within two minutes.
    int stop(int signal)
    {
        if (pid_ <= 0)
            return status_;
        ::kill(pid_, signal);
        return waitExit(std::chrono::seconds(120));
    }

    int waitExit(std::chrono::seconds limit)
    {
        if (pid_ <= 0)
            return status_;
        if (!testutil::eventually([&] { return exited(); }, limit)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return -1;
        }
        return status_;
    }

    std::string errors() const { return testutil::readFile(dir_.file("err")); }

private:
    bool exited()
    {
        if (pid_ <= 0)
            return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_)
            return false;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
        pid_ = -1;
        return true;
    }

    testutil::TempDir dir_;
    std::string home_, bin_;
    pid_t pid_ = -1;
    int status_ = -1;
};


} // namespace guitest
