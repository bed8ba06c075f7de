// The bridge without a mount: the argument vector, the stat and statvfs
// records, and the callbacks of the operations table called directly on a
// served folder (readlink's errors, readdir's full buffer, unknown handles).
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif
#define FUSE_USE_VERSION 26
#include <fuse/fuse.h>

#include "FuseBridge.h"
#include "LocalClientFS.h"
#include "NFSFileAttrib.h"
#include "TestUtil.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

TEST(FuseBridge, MountArgumentsAreTheLinuxOnes)
{
    EXPECT_EQ(fuseMountArguments("/mnt/x", false),
              (std::vector<std::string>{"Vorrel", "-f", "-s", "-ofsname=Vorrel", "-obig_writes", "/mnt/x"}));
    EXPECT_EQ(fuseMountArguments("/mnt/x", true),
              (std::vector<std::string>{"Vorrel", "-f", "-s", "-ofsname=Vorrel", "-obig_writes", "-oro", "/mnt/x"}));
}

TEST(FuseBridge, AttributesBecomeAStatRecord)
{
    struct Case {
        const char *name;
        uint32_t type, mode;
        uint64_t size;
        mode_t expectedMode;
        blkcnt_t expectedBlocks;
    };
    const Case cases[] = {
        {"file 0640 shows as 0666", 1, 0640, 0, S_IFREG | 0666, 0},
        {"owner bits are ORed into what is there", 1, 0604, 1, S_IFREG | 0666, 1},
        {"sticky bit dropped, set-id bits kept", 2, 07755, 512, S_IFDIR | 06777, 1},
        {"symbolic link", 5, 0777, 513, S_IFLNK | 0777, 2},
        {"block device", 3, 0600, 100000, S_IFBLK | 0666, 196},
        {"character device", 4, 0600, 0, S_IFCHR | 0666, 0},
        {"unknown type gives no type bits", 9, 0700, 0, 0777, 0},
    };
    for (const Case &c : cases) {
        NFSFileAttrib a;
        a.type = c.type;
        a.mode = c.mode;
        a.size = c.size;
        a.uid = 1000;
        a.gid = 1000;
        a.nlink = 0x10003;
        a.fileid = 42;
        a.rdev = 7;
        a.blocksize = 65536;
        a.blocks = 1;
        a.atime = {100, 5};
        a.mtime = {200, 6};
        a.ctime = {300, 7};
        struct stat st;
        fuseStatFromAttributes(a, &st);
        EXPECT_EQ(st.st_mode, c.expectedMode) << c.name;
        EXPECT_EQ(st.st_blocks, c.expectedBlocks) << c.name << ": 512-byte units of the size";
        EXPECT_EQ(st.st_uid, 0u) << c.name;
        EXPECT_EQ(st.st_gid, 0u) << c.name;
        EXPECT_EQ(st.st_nlink, 3u) << c.name << ": the low 16 bits";
        EXPECT_EQ(st.st_ino, 42u) << c.name;
        EXPECT_EQ(st.st_dev, 7u) << c.name;
        EXPECT_EQ(st.st_size, off_t(c.size)) << c.name;
        EXPECT_EQ(st.st_blksize, 65536) << c.name;
        EXPECT_EQ(st.st_atim.tv_sec, 100) << c.name;
        EXPECT_EQ(st.st_atim.tv_nsec, 0) << c.name;
        EXPECT_EQ(st.st_mtim.tv_sec, 200) << c.name;
        EXPECT_EQ(st.st_ctim.tv_sec, 300) << c.name;
    }
}

TEST(FuseBridge, FileSystemFigures)
{
    struct statfs in;
    memset(&in, 0, sizeof(in));
    in.f_bsize = 512;
    in.f_blocks = 0x100000005ull; // the low 32 bits pass
    in.f_bfree = 300;
    in.f_bavail = 200;
    in.f_files = 65536;
    in.f_ffree = 1000;
    int words[2] = {int(0xF0171EADu), 0x0000FFFF};
    memcpy(&in.f_fsid, words, sizeof(words));
    in.f_flags = 16;
    struct statvfs out;
    fuseStatvfsFromStatfs(in, &out);
    EXPECT_EQ(out.f_bsize, 512u);
    EXPECT_EQ(out.f_frsize, 512u);
    EXPECT_EQ(out.f_blocks, 5u);
    EXPECT_EQ(out.f_bfree, 300u);
    EXPECT_EQ(out.f_bavail, 200u);
    EXPECT_EQ(out.f_files, 65536u);
    EXPECT_EQ(out.f_ffree, 1000u);
    EXPECT_EQ(out.f_favail, 1000u);
    EXPECT_EQ(out.f_fsid, (unsigned long)(long)int(0xF0171EADu ^ 0x0000FFFFu)) << "XOR, sign-extended";
    EXPECT_EQ(out.f_flag, 16u);
    EXPECT_EQ(out.f_namemax, 0u);
}

TEST(FuseBridge, WaitingForAnUnmountWithNothingMounted)
{
    EXPECT_FALSE(isFuseMounted());
    EXPECT_FALSE(waitFuseUnmount(0));
    EXPECT_TRUE(waitFuseUnmount(1));
    EXPECT_TRUE(canUnmountFuse());
}

class FuseCallbacks : public ::testing::Test {
protected:
    void SetUp() override { setFuseClientFS(&fs_); }
    void TearDown() override { setFuseClientFS(nullptr); }

    testutil::TempDir dir_;
    LocalClientFS fs_{dir_.path().c_str()};
    const fuse_operations *ops_ = fuseOperations();
};

// readlink answers the real error, and never 0 with a cut or empty target.
TEST_F(FuseCallbacks, ReadlinkReportsFailures)
{
    testutil::writeFile(dir_.file("plain"), "x");
    ASSERT_EQ(symlink("abcdef", dir_.file("link").c_str()), 0);
    struct Case {
        const char *name;
        const char *path;
        size_t bufferSize;
        int expected;
        const char *target;
    };
    const Case cases[] = {
        {"fits with its terminator", "/link", 7, 0, "abcdef"},
        {"one byte short", "/link", 6, -ENAMETOOLONG, nullptr},
        {"far too small", "/link", 2, -ENAMETOOLONG, nullptr},
        {"missing", "/nothing", 64, -ENOENT, nullptr},
        {"not a link", "/plain", 64, -EINVAL, nullptr},
    };
    for (const Case &c : cases) {
        std::vector<char> buffer(c.bufferSize, '#');
        EXPECT_EQ(ops_->readlink(c.path, buffer.data(), buffer.size()), c.expected) << c.name;
        if (c.target != nullptr)
            EXPECT_STREQ(buffer.data(), c.target) << c.name;
        else
            EXPECT_EQ(buffer[0], '#') << c.name << ": nothing copied";
    }
}

struct Filler {
    std::vector<std::string> names;
    size_t room;
    static int fill(void *buf, const char *name, const struct stat *, off_t)
    {
        auto *f = static_cast<Filler *>(buf);
        if (f->names.size() == f->room)
            return 1;
        f->names.push_back(name);
        return 0;
    }
};

TEST_F(FuseCallbacks, ReaddirListsFromTheStartEachTime)
{
    for (const char *n : {"a", "b", "c"})
        testutil::writeFile(dir_.file(n), n);
    fuse_file_info fi{};
    ASSERT_EQ(ops_->opendir("/", &fi), 0);
    Filler small{{}, 2};
    EXPECT_EQ(ops_->readdir("/", &small, Filler::fill, 0, &fi), -ENOMEM) << "the buffer filled up";
    EXPECT_EQ(small.names.size(), 2u);
    Filler big{{}, 100};
    EXPECT_EQ(ops_->readdir("/", &big, Filler::fill, 2, &fi), 0);
    EXPECT_EQ(big.names.size(), 5u) << "., .. and the three names, whatever the offset";
    EXPECT_FALSE(canUnmountFuse() && fuseOpenDirectoryCount() != 1);
    EXPECT_EQ(ops_->releasedir("/", &fi), 0);
    EXPECT_EQ(ops_->releasedir("/", &fi), -EBADF);
    EXPECT_EQ(fuseOpenDirectoryCount(), 0u);
}

TEST_F(FuseCallbacks, UnknownHandlesAreRefused)
{
    fuse_file_info fi{};
    fi.fh = 999999;
    char buf[4];
    EXPECT_EQ(ops_->read("/x", buf, 4, 0, &fi), -EBADF);
    EXPECT_EQ(ops_->write("/x", buf, 4, 0, &fi), -EBADF);
    EXPECT_EQ(ops_->flush("/x", &fi), -EBADF);
    EXPECT_EQ(ops_->fsync("/x", 0, &fi), -EBADF);
    EXPECT_EQ(ops_->release("/x", &fi), -EBADF);
    EXPECT_EQ(ops_->readdir("/", buf, Filler::fill, 0, &fi), -EBADF);
    EXPECT_EQ(ops_->releasedir("/", &fi), -EBADF);
    EXPECT_EQ(ops_->fsyncdir("/", 0, &fi), -EBADF);
    EXPECT_EQ(ops_->chown("/", 0, 0), -EPERM);
}

TEST_F(FuseCallbacks, HandlesKeepGrowingAndFilesAreClosedOnRelease)
{
    fuse_file_info a{}, b{};
    ASSERT_EQ(ops_->create("/f", 0644, &a), 0);
    EXPECT_EQ(ops_->write("/f", "hello", 5, 0, &a), 5);
    EXPECT_EQ(ops_->fsync("/f", 0, &a), 0);
    EXPECT_FALSE(canUnmountFuse());
    EXPECT_EQ(ops_->release("/f", &a), 0);
    EXPECT_TRUE(canUnmountFuse());
    b.flags = O_RDONLY;
    ASSERT_EQ(ops_->open("/f", &b), 0);
    EXPECT_GT(b.fh, a.fh) << "a handle is never given twice";
    char buf[8] = {};
    EXPECT_EQ(ops_->read("/f", buf, sizeof(buf), 1, &b), 4);
    EXPECT_STREQ(buf, "ello");
    EXPECT_EQ(ops_->release("/f", &b), 0);
    EXPECT_EQ(testutil::readFile(dir_.file("f")), "hello");
}

// A fake `fusermount` first on PATH: what it does decides the answer; one that
// hangs (with a child of its own) is killed with its group past the limit, and
// it sees no descriptor of ours beyond the standard three.
TEST(FuseBridge, FusermountHasATimeLimitAndOnlyTheStandardDescriptors)
{
    testutil::TempDir dir;
    const std::string fake = dir.path() + "/fusermount";
    const std::string fdList = dir.path() + "/fds";
    const char *oldPath = getenv("PATH");
    const std::string savedPath = oldPath ? oldPath : "";
    setenv("PATH", (dir.path() + ":" + savedPath).c_str(), 1);
    struct Case {
        const char *body;
        int expect;
    };
    const Case cases[] = {
        {"ls /proc/self/fd > FDS; exit 0", 0},
        {"exit 1", 1},
        {"sleep 300 & sleep 300", -1},
    };
    for (const Case &c : cases) {
        std::string body = c.body;
        const size_t at = body.find("FDS");
        if (at != std::string::npos)
            body.replace(at, 3, fdList);
        testutil::writeFile(fake, "#!/bin/sh\n" + body + "\n");
        chmod(fake.c_str(), 0755);
        errno = 0;
        const int rc = runFusermount(dir.path() + "/mnt", false, 1500);
        EXPECT_EQ(rc, c.expect) << c.body;
        if (c.expect == -1)
            EXPECT_EQ(errno, ETIMEDOUT);
    }
    setenv("PATH", savedPath.c_str(), 1);
    // ls itself opens one more to read the folder.
    const std::string fds = testutil::readFile(fdList);
    for (const std::string &fd : {"0", "1", "2"})
        EXPECT_NE(fds.find(fd + "\n"), std::string::npos);
    size_t lines = 0;
    for (char ch : fds)
        lines += ch == '\n';
    EXPECT_LE(lines, 4u) << fds;
}

} // namespace
