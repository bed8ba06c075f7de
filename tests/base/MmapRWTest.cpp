/*
 * Exercises a growable read-write file mapping and a bounds-checked array view laid over it. The
 * mapping tests open a file with a minimum size, store through the mapped address, then compare
 * the file's bytes and length with what was stored. Failure tests provoke a full disk, exhausted
 * address space and an oversized request, and require the old address, length and contents to
 * survive each of them. The view tests place fixed-size records on the mapping and check that bad
 * indices land in a scratch record, and that a view is set again after the mapping has grown.
 */
#include "BigEndian.h"
#include "LogCapture.h"
#include "MmapRW.h"
#include "ProtectedArray.h"
#include "TestUtil.h"
#include "TmpfsMount.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

using testutil::LogCapture;
using testutil::TempDir;
using testutil::TmpfsMount;

namespace {

// Gives -1 when stat fails, so a missing file cannot be mistaken for an empty one.
off_t fileSize(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// True for n == 0, which the grow tests rely on when a request adds no bytes and there is no new
// tail to check.
bool allBytes(const uint8_t *p, size_t n, uint8_t value)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] != value)
            return false;
    return true;
}

// Writes to `path` until the file system is full; returns the errno that stopped it.
int fillDisk(const std::string &path)
{
    // O_APPEND makes a repeated call continue at the end of an existing file instead of
    // overwriting blocks it already owns, which would use up no space.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0)
        return errno;
    std::vector<uint8_t> block(4096, 0x5a);
    int err = 0;
    for (;;) {
        // A short write is not an error: the loop goes on, and the next write either takes what is
        // left or fails with the errno to return. Leaving on a short count would lose that errno.
        ssize_t w = write(fd, block.data(), block.size());
        if (w < 0) {
            err = errno;
            break;
        }
    }
    close(fd);
    return err;
}

} // namespace

TEST(MmapRW, OpenMissingFileWithoutCreateFailsWithENOENT)
{
    TempDir dir;
    LogCapture log;
    MmapRW file;
    // Starts as the opposite of the expected answer, so the check below proves that open stores
    // false even when it fails.
    bool grown = true;
    EXPECT_EQ(file.open(dir.file("missing").c_str(), false, false, 128, &grown), ENOENT);
    EXPECT_FALSE(file.isMapped());
    EXPECT_EQ(file.descriptor(), -1);
    EXPECT_FALSE(grown);
    EXPECT_FALSE(testutil::fileExists(dir.file("missing")));
    EXPECT_EQ(log.text(), "ERROR: mmapCreate (err1) - No such file or directory\n\n");
}

TEST(MmapRW, NewFileIsExtendedToMinimumAndReportedGrownOnce)
{
    TempDir dir;
    std::string path = dir.file(".index");
    {
        MmapRW file;
        bool grown = false;
        // The file does not exist yet, so open creates it and extends it from 0 to 2064 bytes,
        // which counts as grown.
        ASSERT_EQ(file.open(path.c_str(), true, false, 2064, &grown), 0);
        EXPECT_TRUE(grown);
        ASSERT_TRUE(file.isMapped());
        EXPECT_EQ(file.length(), 2064u);
        EXPECT_TRUE(allBytes(file.address(), 2064, 0));
        EXPECT_EQ(file.path(), path);
        // A second open on a mapped object is refused with -1, not with an errno value.
        EXPECT_EQ(file.open(path.c_str(), true, false, 2064, &grown), -1) << "already mapped";
    }
    EXPECT_EQ(testutil::readFile(path), std::string(2064, '\0'));
    MmapRW again;
    bool grown = true;
    // The file already has the minimum size, so nothing is extended and grown is reset to false. A
    // caller can thus tell a new file that needs initialising from one with contents.
    ASSERT_EQ(again.open(path.c_str(), true, false, 2064, &grown), 0);
    EXPECT_FALSE(grown);
    EXPECT_EQ(again.length(), 2064u);
}

TEST(MmapRW, LargerFileIsMappedWholeAndLeftUnchanged)
{
    TempDir dir;
    std::string path = dir.file("big");
    auto bytes = testutil::randomBytes(5000, 7);
    std::string content(bytes.begin(), bytes.end());
    testutil::writeFile(path, content);
    {
        MmapRW file;
        bool grown = true;
        // 2064 is a minimum and not a window: the 5000-byte file is mapped in full and keeps its
        // size.
        ASSERT_EQ(file.open(path.c_str(), false, false, 2064, &grown), 0);
        EXPECT_FALSE(grown);
        ASSERT_EQ(file.length(), 5000u);
        EXPECT_EQ(std::memcmp(file.address(), bytes.data(), 5000), 0);
    }
    EXPECT_EQ(testutil::readFile(path), content);
}

TEST(MmapRW, TruncateStartsFromZeros)
{
    TempDir dir;
    std::string path = dir.file("doubled");
    testutil::writeFile(path, std::string(3000, 'x'));
    MmapRW file;
    bool grown = false;
    // Without truncation the 3000 bytes would exceed the minimum and be mapped as they are.
    // Cutting the file to nothing first makes it grow back to 2064 zero bytes, hence grown is
    // true.
    ASSERT_EQ(file.open(path.c_str(), true, true, 2064, &grown), 0);
    EXPECT_TRUE(grown);
    EXPECT_EQ(file.length(), 2064u);
    EXPECT_TRUE(allBytes(file.address(), 2064, 0));
}

TEST(MmapRW, GrowKeepsOldBytesAndZeroesTheRest)
{
    struct Case {
        uint64_t newSize;
        uint32_t expectLength;
        bool sameAddress;
    };
    // Requests of 0, 1000 and 2064 do not exceed the current 2064 bytes, so grow leaves length and
    // address alone; it never shrinks the file. 4112 adds a tail of 2048 zero bytes. The flag
    // being false means that the address may change, so it is not checked then.
    const Case cases[] = {
        {0, 2064, true},
        {1000, 2064, true},
        {2064, 2064, true},
        {4112, 4112, false},
        {1 << 20, 1 << 20, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.newSize);
        TempDir dir;
        std::string path = dir.file(".entries");
        MmapRW file;
        ASSERT_EQ(file.open(path.c_str(), true, false, 2064, nullptr), 0);
        auto pattern = testutil::randomBytes(2064, 3);
        std::memcpy(file.address(), pattern.data(), 2064);
        // Pointers into the mapping may be stale after a real grow, so later accesses fetch
        // address() again.
        uint8_t *before = file.address();
        ASSERT_EQ(file.grow(c.newSize), 0);
        EXPECT_EQ(file.length(), c.expectLength);
        if (c.sameAddress) {
            EXPECT_EQ(file.address(), before);
        }
        EXPECT_EQ(std::memcmp(file.address(), pattern.data(), 2064), 0);
        EXPECT_TRUE(allBytes(file.address() + 2064, file.length() - 2064, 0));
        EXPECT_EQ(fileSize(path), off_t(c.expectLength));
        // The new tail is part of the file.
        file.address()[file.length() - 1] = 0x77;
        // Unmapped first, so the byte is read back from the file with no mapping left in this
        // object.
        file.unmap();
        EXPECT_EQ(uint8_t(testutil::readFile(path).back()), 0x77);
    }
}

TEST(MmapRW, GrowOfUnmappedFileDoesNothingAndTooLargeIsRefused)
{
    MmapRW unmapped;
    EXPECT_EQ(unmapped.grow(4096), 0);
    EXPECT_FALSE(unmapped.isMapped());

    TempDir dir;
    MmapRW file;
    ASSERT_EQ(file.open(dir.file("f").c_str(), true, false, 128, nullptr), 0);
    uint8_t *before = file.address();
    // The length is held to 32 bits, and 2 to the power of 32 is one more than fits. The request
    // is refused before anything changes, so the old mapping stays usable.
    EXPECT_EQ(file.grow(uint64_t(1) << 32), EFBIG);
    EXPECT_EQ(file.address(), before);
    EXPECT_EQ(file.length(), 128u);
}

TEST(MmapRW, SyncClearsDirtyFlagEvenWhenFsyncFails)
{
    TempDir dir;
    MmapRW file;
    ASSERT_EQ(file.open(dir.file("f").c_str(), true, false, 128, nullptr), 0);
    file.address()[5] = 1;
    file.setDirty();
    // sync both writes the stored byte out and clears the flag; setDirty is called by hand because
    // a plain store through the address cannot set it.
    EXPECT_EQ(file.sync(), 0);
    EXPECT_FALSE(file.isDirty());
    EXPECT_EQ(testutil::readFile(dir.file("f"))[5], 1);

    MmapRW closed; // no descriptor: fsync fails
    closed.setDirty();
    // Cleared so that the EBADF checked below can come from this sync and not from an earlier
    // call.
    errno = 0;
    EXPECT_EQ(closed.sync(), -1);
    EXPECT_EQ(errno, EBADF);
    // The flag is dropped although the data was not synced, so a caller must act on the return
    // value: isDirty will not remind it.
    EXPECT_FALSE(closed.isDirty());
}

// A full disk must show up as an error from grow (or open), never as SIGBUS,
// and a failed grow must leave the old mapping as it was.
TEST(MmapRW, FullDiskFailsGrowWithENOSPCAndKeepsOldMapping)
{
    // The 1 MiB limit leaves room for the 64 KiB file and for a grow to 512 KiB, until the filler
    // takes the rest.
    TmpfsMount fs("size=1m");
    if (!fs.mounted())
        GTEST_SKIP() << "needs root and a tmpfs mount";
    const std::string path = fs.file(".entries");
    const std::string filler = fs.file("filler");
    {
        MmapRW file;
        ASSERT_EQ(file.open(path.c_str(), true, false, 64 * 1024, nullptr), 0);
        auto pattern = testutil::randomBytes(64 * 1024, 11);
        std::memcpy(file.address(), pattern.data(), pattern.size());

        ASSERT_EQ(fillDisk(filler), ENOSPC);
        uint8_t *before = file.address();
        EXPECT_EQ(file.grow(512 * 1024), ENOSPC);
        EXPECT_EQ(file.address(), before);
        EXPECT_EQ(file.length(), 64u * 1024);
        // The file must not keep a partly extended length, or the next open would map a tail that
        // has no space behind it.
        EXPECT_EQ(fileSize(path), 64 * 1024);
        EXPECT_EQ(std::memcmp(file.address(), pattern.data(), pattern.size()), 0);
        // Still writable: every old page was reserved at open.
        std::memset(file.address(), 0x33, 64 * 1024);
        EXPECT_TRUE(allBytes(file.address(), 64 * 1024, 0x33));
        std::memcpy(file.address(), pattern.data(), pattern.size());

        // A new file cannot be opened on the full disk either.
        MmapRW other;
        bool grown = true;
        // A failed open leaves no mapping and no descriptor behind, although the file itself may
        // have been created.
        EXPECT_EQ(other.open(fs.file("other").c_str(), true, false, 64 * 1024, &grown), ENOSPC);
        EXPECT_FALSE(other.isMapped());
        EXPECT_EQ(other.descriptor(), -1);
        EXPECT_FALSE(grown);

        // With space again the grow succeeds; the new pages are reserved too, so
        // filling the disk afterwards cannot make stores into them fault.
        ASSERT_EQ(unlink(filler.c_str()), 0);
        // (Fill before touching the new pages: even a read fault allocates on tmpfs.)
        ASSERT_EQ(file.grow(512 * 1024), 0);
        // The grow has already claimed its 448 KiB of new pages, so the filler gets what remains
        // and the stores below still succeed.
        ASSERT_EQ(fillDisk(filler), ENOSPC);
        EXPECT_EQ(file.length(), 512u * 1024);
        EXPECT_EQ(std::memcmp(file.address(), pattern.data(), pattern.size()), 0);
        EXPECT_TRUE(allBytes(file.address() + 64 * 1024, (512 - 64) * 1024, 0));
        std::memset(file.address() + 64 * 1024, 0xab, (512 - 64) * 1024);
        EXPECT_EQ(file.sync(), 0);
        file.unmap();
        std::string onDisk = testutil::readFile(path);
        ASSERT_EQ(onDisk.size(), 512u * 1024);
        EXPECT_TRUE(allBytes(reinterpret_cast<const uint8_t *>(onDisk.data()) + 64 * 1024, (512 - 64) * 1024, 0xab));
    }
    unlink(filler.c_str());
    unlink(path.c_str());
    unlink(fs.file("other").c_str());
}

// A grow whose new mapping cannot be made (address space exhausted) keeps the
// old mapping and the old file length. Run in a child, under an address-space limit.
TEST(MmapRW, FailedRemapKeepsOldMapping)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-space limit starves the sanitizer's allocator";
#else
    TempDir dir;
    const std::string path = dir.file("f");
    // The address-space limit also lowers the hard limit, which an unprivileged process cannot
    // raise again, so it is confined to a child. The child reports by exit code, one number per
    // step, because a failed expectation there would not reach the parent's result. It leaves
    // through _exit so that the destructor of dir does not delete the directory the parent still
    // needs.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        MmapRW file;
        if (file.open(path.c_str(), true, false, 4096, nullptr) != 0)
            _exit(10);
        std::memset(file.address(), 0x42, 4096);
        uint8_t *before = file.address();
        long pages = 0;
        // The first number in statm is the process's total virtual size in pages.
        FILE *statm = fopen("/proc/self/statm", "r");
        if (!statm || fscanf(statm, "%ld", &pages) != 1)
            _exit(11);
        fclose(statm);
        struct rlimit limit;
        // Allows 1 MiB beyond what is mapped now, so small allocations still work while the 64 MiB
        // mapping below must fail with ENOMEM.
        limit.rlim_cur = limit.rlim_max = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (1 << 20);
        if (setrlimit(RLIMIT_AS, &limit) != 0)
            _exit(12);
        if (file.grow(64 << 20) != ENOMEM)
            _exit(13);
        if (file.address() != before || file.length() != 4096 || !allBytes(before, 4096, 0x42))
            _exit(14);
        // Proves that the old mapping still takes stores; the parent later finds these 0x43 bytes
        // in the file.
        std::memset(before, 0x43, 4096);
        struct stat st;
        // The file's length must be back at 4096 too, not left at the 64 MiB that was asked for.
        if (fstat(file.descriptor(), &st) != 0 || st.st_size != 4096)
            _exit(15);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(testutil::readFile(path), std::string(4096, '\x43'));
#endif
}

namespace {

// Eight plain bytes, so records can be laid over the mapping at any offset without alignment or
// padding concerns.
struct Record {
    uint8_t bytes[8];
};

} // namespace

// A view whose record 0 is a file head: valid indices are 1 .. 3.
TEST(ProtectedArray, IndexOutOfBoundsGivesZeroedScratchAndLeavesFileAlone)
{
    struct Case {
        size_t index;
        const char *log;
    };
    // Index 4 is one past the last record, 0 is the file head below the lower bound, and 1000 is
    // far outside.
    const Case cases[] = {
        {4, "ERROR: ERROR: out of bounds array reference: lwrBound = 1, numEntries = 4, index = 4\n\n"},
        {0, "ERROR: ERROR: out of bounds array reference: lwrBound = 1, numEntries = 4, index = 0\n\n"},
        {1000, "ERROR: ERROR: out of bounds array reference: lwrBound = 1, numEntries = 4, index = 1000\n\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.index);
        TempDir dir;
        std::string path = dir.file("records");
        MmapRW file;
        ASSERT_EQ(file.open(path.c_str(), true, false, 64, nullptr), 0);
        // Record i holds the byte i + 1 eight times, so record 2 reads as 0x03 repeated. The file
        // has eight records but the view is given four, so index 4 is refused by the view's bound
        // while its memory is still mapped.
        for (uint32_t i = 0; i < 8; i++)
            storeBE64(file.address() + 8 * i, 0x0101010101010101ull * (i + 1));
        ASSERT_EQ(file.sync(), 0);
        const std::string original = testutil::readFile(path);

        Record scratch;
        // Filled with 0xff so that the zeros seen later must come from the index operator.
        std::memset(&scratch, 0xff, sizeof(scratch));
        ProtectedArray<Record> view(1, 4, &scratch, reinterpret_cast<Record *>(file.address()));
        LogCapture log;
        Record &blank = view[c.index];
        EXPECT_EQ(&blank, &scratch);
        EXPECT_TRUE(allBytes(blank.bytes, 8, 0));
        // A caller that ignores the error writes into the scratch record, and the file comparison
        // at the end shows that none of it reached the mapping.
        std::memset(blank.bytes, 0xee, 8);
        EXPECT_EQ(log.text(), c.log);

        Record &real = view[2];
        EXPECT_EQ(&real, reinterpret_cast<Record *>(file.address()) + 2);
        EXPECT_EQ(loadBE64(real.bytes), 0x0303030303030303ull);
        ASSERT_EQ(file.sync(), 0);
        EXPECT_EQ(testutil::readFile(path), original);
    }
}

TEST(ProtectedArray, ViewFollowsGrownMapping)
{
    TempDir dir;
    MmapRW file;
    ASSERT_EQ(file.open(dir.file("records").c_str(), true, false, 32, nullptr), 0);
    Record scratch{};
    // 32 bytes divided by 8 give four records, so 3 is the last valid index.
    ProtectedArray<Record> view(0, file.length() / sizeof(Record), &scratch, reinterpret_cast<Record *>(file.address()));
    storeBE64(view[3].bytes, 42);
    ASSERT_EQ(file.grow(4096), 0);
    // grow may move the mapping, and the view keeps its own base pointer and count, so both must
    // be set again before the next access. 4096 / 8 gives 512 records, the last at byte offset
    // 4088.
    view.set(0, file.length() / sizeof(Record), &scratch, reinterpret_cast<Record *>(file.address()));
    EXPECT_EQ(view.upperBound(), 512u);
    EXPECT_EQ(loadBE64(view[3].bytes), 42u);
    storeBE64(view[511].bytes, 7);
    EXPECT_EQ(loadBE64(file.address() + 511 * 8), 7u);
}
