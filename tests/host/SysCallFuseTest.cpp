// The system-call thread mounting and unmounting a real repository through
// the FUSE bridge: an unforced unmount while a file is open answers 256 and
// leaves the volume mounted; once the file is closed it unmounts.
#include "FuseBridge.h"
#include "Process.h"
#include "SysCallThreadFixture.h"

#include "../fs/SyncFSFixture.h"

#include <fcntl.h>

using namespace hosttest;

namespace {

// Whatever the test did, the mount point is let go at the end.
struct LetGo {
    std::string mountPoint;
    ~LetGo()
    {
        if (isMountPoint(mountPoint))
            runProgram({"umount", "-l", "--", mountPoint});
        waitFuseUnmount(10000);
        setFuseClientFS(nullptr);
    }
};

bool waitUntil(const std::function<bool()> &done, int ms = 5000)
{
    for (int i = 0; i < ms && !done(); i++)
        usleep(1000);
    return done();
}

TEST_F(SysCallThreadTest, MountAndUnmountThroughTheFuseBridge)
{
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "needs root and /dev/fuse to mount";
    if (!isFuseAvailable())
        GTEST_SKIP() << "libfuse is not installed";
    fstest::Repo repo;
    setFuseClientFS(&repo.fs());
    setSysCallFuseOps(fuseBridgeMountOps());
    start();
    std::string mp = work_.file("a b;touch pwned");
    ASSERT_EQ(mkdir(mp.c_str(), 0700), 0);
    LetGo letGo{mp};

    ASSERT_EQ(mountNFSTarvenix("", 0, "", mp), 0);
    ASSERT_TRUE(isMountPoint(mp));
    ASSERT_TRUE(isFuseMounted());
    testutil::writeFile(mp + "/f", "hello");

    int fd = open((mp + "/f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(unMountNFSTarvenix(mp, false), 256) << "a file is open";
    EXPECT_TRUE(isMountPoint(mp));
    char buf[8] = {};
    EXPECT_EQ(pread(fd, buf, sizeof(buf), 0), 5) << "still served";
    EXPECT_STREQ(buf, "hello");
    close(fd);
    // The kernel passes the release on to the bridge after close returns.
    ASSERT_TRUE(waitUntil([] { return canUnmountFuse(); }));

    EXPECT_EQ(unMountNFSTarvenix(mp, false), 0);
    EXPECT_FALSE(isMountPoint(mp));
    EXPECT_FALSE(isFuseMounted()) << "the FUSE loop has ended";
    EXPECT_EQ(unMountNFSTarvenix(mp, false), EIO) << "nothing left to unmount is no busy volume";
    EXPECT_EQ(fstest::getFile(repo.fs(), "/f"), "hello") << "written through the volume";

    // Mounted again, a forced unmount lets go even with a file open.
    ASSERT_EQ(mountNFSTarvenix("", 0, "", mp), 0);
    fd = open((mp + "/f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(unMountNFSTarvenix(mp, true), 0);
    EXPECT_FALSE(isMountPoint(mp));
    close(fd);
    EXPECT_TRUE(waitFuseUnmount(10000) || !isFuseMounted());
}

} // namespace
