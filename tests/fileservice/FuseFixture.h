// Real FUSE mounts for the bridge's tests: a ClientFS mounted in this process
// through the bridge, or a `repotool mount` process over a repository. Both
// always unmount on destruction (lazily if still busy), whatever the test did.
#pragma once

#include "FuseBridge.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// In a test body: skips unless this process may mount FUSE volumes.
#define FUSE_OR_SKIP()                                                                                         \
    if (::geteuid() != 0)                                                                                      \
        GTEST_SKIP() << "needs root to mount";                                                                 \
    if (::access("/dev/fuse", R_OK | W_OK) != 0)                                                               \
        GTEST_SKIP() << "no /dev/fuse";                                                                        \
    if (!isFuseAvailable())                                                                                    \
        GTEST_SKIP() << "libfuse.so.2 is not installed"

namespace fusetest {

// Waits up to `ms` milliseconds for `done()`.
template <class F>
bool waitFor(F done, int ms = 5000)
{
    for (int i = 0; i < ms; i += 5) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

// A ClientFS mounted through the bridge on a fresh folder.
class BridgeMount {
public:
    explicit BridgeMount(ClientFS *fs, bool readOnly = false)
    {
        mounted_ = startFuseMount(fs, dir_.path(), readOnly);
    }
    ~BridgeMount() { unmount(); }
    BridgeMount(const BridgeMount &) = delete;
    BridgeMount &operator=(const BridgeMount &) = delete;

    bool mounted() const { return mounted_; }
    const std::string &path() const { return dir_.path(); }
    std::string file(const std::string &name) const { return dir_.file(name); }
    // Unforced first; when refused or stuck, lazily.
    bool unmount()
    {
        if (!mounted_)
            return true;
        bool ok = unmountFuse(false) || unmountFuse(true);
        mounted_ = !ok;
        setFuseClientFS(nullptr);
        return ok;
    }

private:
    testutil::TempDir dir_;
    bool mounted_ = false;
};

// `repotool mount REPO MOUNTPOINT ...` as a child process.
class MountProcess {
public:
    MountProcess(const std::string &repo, const std::string &mountPoint, const std::string &passwordFile,
                 const std::vector<std::string> &extra = {})
        : mountPoint_(mountPoint)
    {
        std::vector<std::string> argv{testutil::builtProgram("tools/repotool/repotool"), "mount", repo, mountPoint,
                                      "--password-file", passwordFile};
        argv.insert(argv.end(), extra.begin(), extra.end());
        int out[2];
        if (pipe(out) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            std::vector<char *> args;
            for (auto &a : argv)
                args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        out_ = fdopen(out[0], "r");
        char line[4096];
        if (out_ != nullptr && fgets(line, sizeof(line), out_) != nullptr)
            mounted_ = std::string(line).rfind("mounted ", 0) == 0;
    }
    ~MountProcess()
    {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGTERM);
            if (!waitFor([&] { return reap(WNOHANG); }, 10000)) {
                kill(pid_, SIGKILL);
                reap(0);
            }
        }
        // A killed server leaves its mount behind.
        umount2(mountPoint_.c_str(), MNT_DETACH);
        if (out_ != nullptr)
            fclose(out_);
    }
    MountProcess(const MountProcess &) = delete;
    MountProcess &operator=(const MountProcess &) = delete;

    bool mounted() const { return mounted_; }
    pid_t pid() const { return pid_; }
    // SIGTERM, then the exit code (-1 when it did not exit within 120 s: the
    // unmount writes the volume out, which takes long on a loaded machine).
    int stop()
    {
        kill(pid_, SIGTERM);
        if (!waitFor([&] { return reap(WNOHANG); }, 120000))
            return -1;
        return exitCode_;
    }
    // SIGKILL: the server dies with whatever it had not written.
    void killHard()
    {
        kill(pid_, SIGKILL);
        reap(0);
        umount2(mountPoint_.c_str(), MNT_DETACH);
    }
    // The rest of the server's standard output.
    std::string rest()
    {
        std::string s;
        char line[4096];
        while (out_ != nullptr && fgets(line, sizeof(line), out_) != nullptr)
            s += line;
        return s;
    }

private:
    bool reap(int flags)
    {
        if (exited_)
            return true;
        int status = 0;
        pid_t r = waitpid(pid_, &status, flags);
        if (r != pid_)
            return false;
        exited_ = true;
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }

    std::string mountPoint_;
    pid_t pid_ = -1;
    FILE *out_ = nullptr;
    bool mounted_ = false;
    bool exited_ = false;
    int exitCode_ = -1;
};

} // namespace fusetest
