// The bridge without a mount: the argument vector, the stat and statvfs
// records, and the callbacks of the operations table called directly on a
// served folder (readlink's errors, readdir's full buffer, unknown handles).
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif
// Has to come before fuse.h, which picks the callback signatures by it; the four-argument fill
// function below matches this level.
#define FUSE_USE_VERSION 26
#include <fuse/fuse.h>

#include "FuseBridge.h"
#include "LocalClientFS.h"
#include "NFSFileAttrib.h"
#include "TestUtil.h"

#include <cerrno>
#include <sys/stat.h>
#include <utility>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The vectors are compared whole, so the order counts: the mount point stays last and a read-only
// mount adds just -oro before it. -f keeps FUSE in the foreground and -s makes it handle one
// request at a time.
TEST(FuseBridge, MountArgumentsAreTheLinuxOnes)
{
    EXPECT_EQ(fuseMountArguments("/mnt/x", false),
              (std::vector<std::string>{"Vorrel", "-f", "-s", "-ofsname=Vorrel", "-obig_writes", "-ouse_ino",
                                        "/mnt/x"}));
    EXPECT_EQ(fuseMountArguments("/mnt/x", true),
              (std::vector<std::string>{"Vorrel", "-f", "-s", "-ofsname=Vorrel", "-obig_writes", "-ouse_ino", "-oro",
                                        "/mnt/x"}));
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
    // The owner's bits are repeated for group and others on top of those present: 0604 gains 0060
    // and 0006 and becomes 0666, and 07755 loses the sticky bit and becomes 06777. Blocks are the
    // size divided by 512, rounded up: 513 gives 2 and 100000 gives 196.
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
        // Owner and group differ from the expected 0, so passing them through would fail the
        // checks.
        a.uid = 1000;
        a.gid = 1000;
        a.nlink = 0x10003;
        a.fileid = 42;
        a.rdev = 7;
        a.blocksize = 65536;
        // A decoy: st_blocks must come from the size, as the 100000-byte case shows with 196.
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
        EXPECT_EQ(st.st_ino, 43u) << c.name << ": the file id + 1, so the root (0) is not inode 0";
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
    // Clears the fields not set below, so that no check depends on leftover stack contents.
    memset(&in, 0, sizeof(in));
    in.f_bsize = 512;
    in.f_blocks = 0x100000005ull; // past 32 bits: a volume over 2 TiB
    in.f_bfree = 300;
    in.f_bavail = 200;
    in.f_files = 65536;
    in.f_ffree = 0x200000001ull;
    // The two halves combine to 0xF017E152. Its top bit is set, so where long has 64 bits the
    // expected id is 0xFFFFFFFFF017E152; a conversion without the sign would fail.
    int words[2] = {int(0xF0171EADu), 0x0000FFFF};
    memcpy(&in.f_fsid, words, sizeof(words));
    in.f_flags = 16;
    in.f_namelen = 65535;
    struct statvfs out;
    fuseStatvfsFromStatfs(in, &out);
    EXPECT_EQ(out.f_bsize, 512u);
    // f_frsize was left at 0 in the input, so this 512 must have been taken from f_bsize.
    EXPECT_EQ(out.f_frsize, 512u);
    EXPECT_EQ(out.f_blocks, 0x100000005ull);
    EXPECT_EQ(out.f_bfree, 300u);
    EXPECT_EQ(out.f_bavail, 200u);
    EXPECT_EQ(out.f_files, 65536u);
    EXPECT_EQ(out.f_ffree, 0x200000001ull);
    // statfs has a single count of free inodes, which has to serve for both fields.
    EXPECT_EQ(out.f_favail, 0x200000001ull);
    EXPECT_EQ(out.f_fsid, (unsigned long)(long)int(0xF0171EADu ^ 0x0000FFFFu)) << "XOR, sign-extended";
    EXPECT_EQ(out.f_flag, 16u);
    EXPECT_EQ(out.f_namemax, 1024u) << "no more than the kernel passes to a FUSE file system";
}

TEST(FuseBridge, NameLengthOfTheFigures)
{
    struct Case {
        long namelen;
        unsigned long expected;
    };
    // Lengths from 1 to 1024 pass unchanged, as 255 and 1024 show. Anything larger is held at
    // 1024, and 0 or a negative length also becomes 1024 instead of a limit no name could meet.
    for (const Case &c : {Case{255, 255}, Case{1024, 1024}, Case{1025, 1024}, Case{0, 1024}, Case{-1, 1024}}) {
        struct statfs in;
        memset(&in, 0, sizeof(in));
        in.f_namelen = c.namelen;
        struct statvfs out;
        fuseStatvfsFromStatfs(in, &out);
        EXPECT_EQ(out.f_namemax, c.expected) << "f_namelen " << c.namelen;
    }
}

TEST(FuseBridge, WaitingForAnUnmountWithNothingMounted)
{
    EXPECT_FALSE(isFuseMounted());
    // With nothing mounted, a wait of 0 still answers false while a wait of 1 answers true, so a
    // caller cannot use 0 to ask about the present state.
    EXPECT_FALSE(waitFuseUnmount(0));
    EXPECT_TRUE(waitFuseUnmount(1));
    EXPECT_TRUE(canUnmountFuse());
}

// Calls the operations table directly, with no kernel or mount involved. The callbacks take no
// store as an argument, so SetUp registers one for them, and TearDown withdraws it before fs_ is
// destroyed.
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
        // The marker shows whether a failing call wrote anything. The target has six characters,
        // so 7 bytes hold it with its terminator and 6 do not.
        std::vector<char> buffer(c.bufferSize, '#');
        EXPECT_EQ(ops_->readlink(c.path, buffer.data(), buffer.size()), c.expected) << c.name;
        if (c.target != nullptr)
            EXPECT_STREQ(buffer.data(), c.target) << c.name;
        else
            EXPECT_EQ(buffer[0], '#') << c.name << ": nothing copied";
    }
}

// Plays the part of FUSE's own fill function: it collects names until room is used up, then
// returns 1, which tells readdir that the buffer is full.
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
    // Puts the handle into fi, which the later calls use to find the open directory.
    ASSERT_EQ(ops_->opendir("/", &fi), 0);
    // Room for two of the five entries, so the third is refused and readdir must report an error
    // instead of a shortened listing.
    Filler small{{}, 2};
    EXPECT_EQ(ops_->readdir("/", &small, Filler::fill, 0, &fi), -ENOMEM) << "the buffer filled up";
    EXPECT_EQ(small.names.size(), 2u);
    Filler big{{}, 100};
    EXPECT_EQ(ops_->readdir("/", &big, Filler::fill, 2, &fi), 0);
    EXPECT_EQ(big.names.size(), 5u) << "., .. and the three names, whatever the offset";
    // Holds when unmounting is refused or when exactly one directory is counted as open. An open
    // directory may thus leave unmounting possible, but it must still be counted.
    EXPECT_FALSE(canUnmountFuse() && fuseOpenDirectoryCount() != 1);
    EXPECT_EQ(ops_->releasedir("/", &fi), 0);
    // The first release forgot the handle, so the second finds nothing to close.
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
    // buf is no Filler, so the handle has to be refused before the fill function is ever called.
    EXPECT_EQ(ops_->readdir("/", buf, Filler::fill, 0, &fi), -EBADF);
    EXPECT_EQ(ops_->releasedir("/", &fi), -EBADF);
    EXPECT_EQ(ops_->fsyncdir("/", 0, &fi), -EBADF);
}

// chown to the owner and group every file shows (0, or -1 for "keep")
// answers 0 and changes nothing; any other owner or group EPERM.
TEST_F(FuseCallbacks, ChownToTheShownOwnerOnly)
{
    testutil::writeFile(dir_.file("f"), "x");
    struct stat before;
    ASSERT_EQ(stat(dir_.file("f").c_str(), &before), 0);
    struct Case {
        const char *path;
        uid_t uid;
        gid_t gid;
        int expected;
    };
    // One foreign id is enough for EPERM even when the other is accepted, and a missing path gives
    // ENOENT even with accepted ids.
    const Case cases[] = {
        {"/f", 0, 0, 0},
        {"/f", uid_t(-1), gid_t(-1), 0},
        {"/f", 0, gid_t(-1), 0},
        {"/f", uid_t(-1), 0, 0},
        {"/", 0, 0, 0},
        {"/f", 1000, 0, -EPERM},
        {"/f", 0, 1000, -EPERM},
        {"/f", uid_t(-1), 1, -EPERM},
        {"/missing", 0, 0, -ENOENT},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ops_->chown(c.path, c.uid, c.gid), c.expected) << c.path << " " << c.uid << ":" << c.gid;
    struct stat after;
    ASSERT_EQ(stat(dir_.file("f").c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    // A chown that reaches the file moves its change time even when the ids stay the same, so
    // equal times show that none was made.
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec) << "nothing was changed";
}

// A time left out keeps its value; times outside what the record keeps are
// held at its ends; chmod and utimens of a folder change only what they name.
TEST_F(FuseCallbacks, UtimensAndChmodChangeOnlyWhatTheyName)
{
    testutil::writeFile(dir_.file("f"), "x");
    ASSERT_EQ(mkdir(dir_.file("d").c_str(), 0755), 0);
    auto times = [&](const char *name) {
        struct stat st;
        stat(dir_.file(name).c_str(), &st);
        return std::make_pair(long(st.st_atime), long(st.st_mtime));
    };
    struct Case {
        const char *name;
        struct timespec ts[2];
        std::pair<long, long> expected;
    };
    // The cases run on one file and build on each other: the access time of 1000000000 expected in
    // the second is what the first one set. The record ends at 4294967294, so 2^33 and 2^40 are
    // both held there, and -5 becomes 0.
    const Case cases[] = {
        {"both", {{1000000000, 0}, {1100000000, 0}}, {1000000000, 1100000000}},
        {"access time left out", {{0, UTIME_OMIT}, {1200000000, 0}}, {1000000000, 1200000000}},
        {"modification time left out", {{1300000000, 0}, {0, UTIME_OMIT}}, {1300000000, 1200000000}},
        {"both left out", {{0, UTIME_OMIT}, {0, UTIME_OMIT}}, {1300000000, 1200000000}},
        {"past 2106", {{time_t(1) << 33, 0}, {time_t(1) << 40, 0}}, {4294967294L, 4294967294L}},
        {"before 1970", {{-5, 0}, {1400000000, 0}}, {0, 1400000000}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ops_->utimens("/f", c.ts), 0) << c.name;
        EXPECT_EQ(times("f"), c.expected) << c.name;
    }
    const struct timespec set[2] = {{1000000000, 0}, {1100000000, 0}};
    EXPECT_EQ(ops_->utimens("/d", set), 0) << "a folder's times";
    EXPECT_EQ(times("d"), std::make_pair(1000000000L, 1100000000L));
    // Sending a size along would fail, since a folder cannot be truncated.
    EXPECT_EQ(ops_->chmod("/d", 0700), 0) << "a folder's mode, with no size sent along";
    struct stat st;
    ASSERT_EQ(stat(dir_.file("d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(times("d"), std::make_pair(1000000000L, 1100000000L)) << "chmod keeps the times";
}

TEST_F(FuseCallbacks, HandlesKeepGrowingAndFilesAreClosedOnRelease)
{
    fuse_file_info a{}, b{};
    ASSERT_EQ(ops_->create("/f", 0644, &a), 0);
    EXPECT_EQ(ops_->write("/f", "hello", 5, 0, &a), 5);
    EXPECT_EQ(ops_->fsync("/f", 0, &a), 0);
    // An open file blocks unmounting until its release.
    EXPECT_FALSE(canUnmountFuse());
    EXPECT_EQ(ops_->release("/f", &a), 0);
    EXPECT_TRUE(canUnmountFuse());
    b.flags = O_RDONLY;
    ASSERT_EQ(ops_->open("/f", &b), 0);
    // a.fh still holds the released number, so this also shows that a freed handle is not used
    // again.
    EXPECT_GT(b.fh, a.fh) << "a handle is never given twice";
    char buf[8] = {};
    // Eight bytes are asked for at offset 1 of a five-byte file, so four arrive; the zeroed buffer
    // ends the string.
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
    // Copied because the setenv below may invalidate the pointer that getenv returned.
    const std::string savedPath = oldPath ? oldPath : "";
    // The old folders stay behind the new one, as the fake scripts still need ls and sleep.
    setenv("PATH", (dir.path() + ":" + savedPath).c_str(), 1);
    struct Case {
        const char *body;
        int expect;
    };
    // The third script starts one sleep in the background and another in the foreground, both far
    // longer than the limit, so it can only end by being killed.
    const Case cases[] = {
        {"ls /proc/self/fd > FDS; exit 0", 0},
        {"exit 1", 1},
        {"sleep 300 & sleep 300", -1},
    };
    for (const Case &c : cases) {
        std::string body = c.body;
        // FDS stands for the list file, whose path is known only at run time.
        const size_t at = body.find("FDS");
        if (at != std::string::npos)
            body.replace(at, 3, fdList);
        testutil::writeFile(fake, "#!/bin/sh\n" + body + "\n");
        // Without the execute bit the search along PATH would pass over the fake.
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
    for (const char *fd : {"0\n", "1\n", "2\n"})
        EXPECT_NE(fds.find(fd), std::string::npos);
    size_t lines = 0;
    for (char ch : fds)
        lines += ch == '\n';
    // ls writes one entry per line into a file: the standard three and its own make four, so a
    // fifth would be a descriptor passed on by this process.
    EXPECT_LE(lines, 4u) << fds;
}

} // namespace
