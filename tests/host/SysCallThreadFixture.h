// The system-call thread for one test: started in a home of the test's own
// (the application data folder and a folder of stand-in programs on PATH),
// with the working folder moved to a temporary one, so a command that a
// name managed to run would leave its traces where the test looks; stopped
// and the FUSE table cleared at the end.
#pragma once

#include "HostTestEnv.h"
#include "LogCapture.h"
#include "SysCallThread.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hosttest {

class SysCallThreadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
        oldCwd_ = cwd;
        ASSERT_EQ(chdir(work_.path().c_str()), 0);
    }
    void TearDown() override
    {
        EXPECT_TRUE(stopSysCallThread(10000));
        setSysCallFuseOps(nullptr);
        EXPECT_FALSE(testutil::fileExists(work_.file("pwned"))) << "a name was run as a command";
        EXPECT_EQ(chdir(oldCwd_.c_str()), 0);
    }
    void start(uint32_t pingInterval = 10) { ASSERT_EQ(startSysCallThread(pingInterval), 0); }

    // Every task queued before has been carried out.
    void barrier()
    {
        SysCallTask t;
        t.type = SysCallTask::kIdle;
        t.id = nextSysCallTaskId();
        t.wantResult = true;
        ASSERT_TRUE(pushSysCallTask(t));
        int result = -1;
        ASSERT_TRUE(waitSysCallTaskRes(t.id, result));
    }

    // A stand-in that appends its name and arguments (one per line, the
    // arguments in brackets) to the file "calls" and exits with `status`.
    void recorder(const std::string &name, int status)
    {
        bin_.add(name, "{ echo " + name + "; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; } >> \"" +
                           work_.file("calls") + "\"; exit " + std::to_string(status));
    }
    std::string calls() const { return testutil::readFile(work_.file("calls")); }

    HostDirs dirs_;
    FakeBin bin_;
    testutil::TempDir work_;
    testutil::LogCapture log_;

private:
    std::string oldCwd_;
};

// The folder is a mount point (another device than its parent's).
inline bool isMountPoint(const std::string &path)
{
    struct stat self, parent;
    if (stat(path.c_str(), &self) != 0 || stat((path + "/..").c_str(), &parent) != 0)
        return false;
    return self.st_dev != parent.st_dev;
}

} // namespace hosttest
