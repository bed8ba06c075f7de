// Environment for the tests of the host layer: a home, data and config
// folder of the test's own (HOME, XDG_DATA_HOME, XDG_CONFIG_HOME), and a
// folder of stand-in programs put first on PATH. Everything is restored and
// removed when the objects go.
#pragma once

#include "AppPaths.h"
#include "TestUtil.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace hosttest {

// Account GUIDs for the tests of user records and settings.
inline const std::string kG1 = "0F8A3C2E-1B2D-4E5F-8A9B-0C1D2E3F4A5B";
inline const std::string kG2 = "11111111-2222-3333-4444-555555555555";
inline const std::string kG3 = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";

// Sets (or, with nullptr, unsets) one environment variable for a scope.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : name_(name)
    {
        const char *old = getenv(name);
        if (old != nullptr)
            old_ = old;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (old_)
            setenv(name_.c_str(), old_->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A home of the test's own; the application data folder exists in it.
class HostDirs {
public:
    HostDirs()
        : home_("HOME", (dir_.path() + "/home").c_str()), data_("XDG_DATA_HOME", (dir_.path() + "/data").c_str()),
          config_("XDG_CONFIG_HOME", (dir_.path() + "/config").c_str())
    {
        mkdir((dir_.path() + "/home").c_str(), 0700);
        mkdir((dir_.path() + "/data").c_str(), 0700);
        mkdir((dir_.path() + "/config").c_str(), 0700);
        mkdir(getAppDataPath().c_str(), 0775);
    }
    const std::string &root() const { return dir_.path(); }
    std::string appData(const std::string &name = "") const { return getAppDataPath(name); }

private:
    testutil::TempDir dir_;
    ScopedEnv home_, data_, config_;
};

// Stand-in programs (shell scripts) found first on PATH.
class FakeBin {
public:
    FakeBin() : path_("PATH", (dir_.path() + ":" + currentPath()).c_str()) {}
    // Writes an executable script `name` whose body is `script` (after "#!/bin/sh").
    void add(const std::string &name, const std::string &script)
    {
        std::string file = dir_.file(name);
        testutil::writeFile(file, "#!/bin/sh\n" + script + "\n");
        chmod(file.c_str(), 0755);
    }
    const std::string &dir() const { return dir_.path(); }
    std::string file(const std::string &name) const { return dir_.file(name); }

private:
    static std::string currentPath()
    {
        const char *p = getenv("PATH");
        return p != nullptr ? p : "/usr/bin:/bin";
    }
    testutil::TempDir dir_;
    ScopedEnv path_;
};

// Waits up to `ms` for a file to exist.
inline bool waitForFile(const std::string &path, int ms = 5000)
{
    for (int i = 0; i < ms / 5; i++) {
        if (testutil::fileExists(path))
            return true;
        usleep(5000);
    }
    return testutil::fileExists(path);
}

} // namespace hosttest
