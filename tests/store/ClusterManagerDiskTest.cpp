// ClusterManager on file systems of our own (root only; skipped otherwise):
// a full disk, a disk whose writeback fails, and chunks spread over nine
// cluster files.
#include "ClusterManagerFixture.h"
#include "TmpfsMount.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using cmtest::Chunk;
using cmtest::LogCapture;
using cmtest::makeChunk;
using cmtest::Repo;
using testutil::TmpfsMount;

namespace {

constexpr uint32_t kDiskCur = ClusterManager::kCurrentRev;

std::string makeRepoFolder(const std::string &parent)
{
    std::string root = parent + "/repo";
    ::mkdir(root.c_str(), 0700);
    return root;
}

// A full disk: new chunks are refused with false (no signal, no entry left
// behind), stored chunks stay readable, and once space is back the store
// reopens without complaint and the same chunk can be written.
TEST(ClusterManagerDisk, FullDiskFailsWritesCleanlyAndRecovers)
{
    struct Case {
        const char *name;
        uint32_t storedCount, storedSize;
        const char *expectedError;
    } cases[] = {
        {"cluster write fails", 20, 65536,
         "ERROR: ClusterManager::writeChunk unable to write file: No space left on device\n"},
        {"entries cannot grow", 1024, 200, "ERROR: IndexFileManager:allocEntry - unable to expand entries files: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TmpfsMount fs("size=8m");
        if (!fs.mounted())
            GTEST_SKIP() << "needs root and a tmpfs mount";
        std::vector<Chunk> stored, refused;
        for (uint32_t i = 0; i < c.storedCount; i++)
            stored.push_back(makeChunk(c.storedSize, i + 1));
        for (uint32_t i = 0; i < 5; i++)
            refused.push_back(makeChunk(c.storedSize + 1000 * i, 10000 + i));
        {
            Repo repo(makeRepoFolder(fs.path()));
            repo.setRevs(1, 0);
            for (const Chunk &ch : stored)
                ASSERT_TRUE(repo.write(ch));
            testutil::fillUp(fs.file("filler"));

            LogCapture log;
            for (const Chunk &ch : refused) {
                EXPECT_FALSE(repo.write(ch));
                EXPECT_FALSE(repo.cm().isChunkPresent(ch.id));
            }
            EXPECT_TRUE(log.contains(c.expectedError)) << log.text();
            // What needs no new space still works.
            EXPECT_TRUE(repo.write(stored[0]));
            EXPECT_EQ(repo.total(stored[0].id), 2);
            EXPECT_TRUE(repo.readsBack(stored.back()));
            EXPECT_TRUE(repo.countersMatchRecount());
            EXPECT_TRUE(repo.cm().syncFiles());
        }
        ASSERT_EQ(::unlink(fs.file("filler").c_str()), 0);

        LogCapture log;
        Repo repo(fs.path() + "/repo");
        EXPECT_EQ(log.text(), ""); // no rebuild, no complaint
        for (const Chunk &ch : stored)
            ASSERT_TRUE(repo.readsBack(ch));
        for (const Chunk &ch : refused) {
            ASSERT_TRUE(repo.write(ch));
            EXPECT_TRUE(repo.readsBack(ch));
        }
        EXPECT_TRUE(repo.countersMatchRecount());
        EXPECT_EQ(log.text(), "");
    }
}

// An ext4 image in a small tmpfs, mounted through a loop device: once the
// tmpfs is full, writeback to the image fails and fsync reports EIO.
class FailingDisk {
public:
    FailingDisk() : back_("size=6m")
    {
        if (!back_.mounted())
            return;
        image_ = back_.file("disk.img");
        int fd = ::open(image_.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        bool sized = fd >= 0 && ::ftruncate(fd, 64 << 20) == 0; // sparse: blocks come at writeback
        if (fd >= 0)
            ::close(fd);
        if (!sized)
            return;
        auto mkfs = testutil::runCommand(
            {"mkfs.ext4", "-q", "-F", "-O", "^has_journal", "-E", "nodiscard,lazy_itable_init=1", image_});
        if (mkfs.exitCode != 0)
            return;
        auto mnt = testutil::runCommand({"mount", "-o", "loop", image_, mountPoint_.path()});
        mounted_ = mnt.exitCode == 0;
    }
    ~FailingDisk()
    {
        ::unlink(back_.file("filler").c_str());
        if (mounted_ && testutil::runCommand({"umount", mountPoint_.path()}).exitCode != 0)
            testutil::runCommand({"umount", "-l", mountPoint_.path()});
    }
    bool mounted() const { return mounted_; }
    const std::string &path() const { return mountPoint_.path(); }
    // From now on writeback to the image fails.
    void breakIt() { testutil::fillUp(back_.file("filler")); }
    void mend() { ::unlink(back_.file("filler").c_str()); }

private:
    TmpfsMount back_;
    std::string image_;
    testutil::TempDir mountPoint_;
    bool mounted_ = false;
};

// Whether the failed flush is of a cluster file still open or of one closed
// to free its slot, the next syncFiles answers false.
TEST(ClusterManagerDisk, SyncFilesReportsFailedFlush)
{
    for (bool evicted : {false, true}) {
        SCOPED_TRACE(evicted ? "closed cluster file" : "open cluster file");
        FailingDisk disk;
        if (!disk.mounted())
            GTEST_SKIP() << "needs root, tmpfs, mkfs.ext4 and a loop device";
        Repo repo(makeRepoFolder(disk.path()));
        repo.setRevs(1, 0);
        // Clusters 2 to 9 exist, empty and durable, before the disk fails.
        for (uint32_t n = 2; n <= 9; n++)
            ASSERT_NE(repo.cm().openCluster(n), nullptr);
        ASSERT_TRUE(repo.cm().syncFiles());
        disk.breakIt();
        LogCapture log;
        for (uint32_t i = 0; i < 8; i++)
            ASSERT_TRUE(repo.write(makeChunk(65536, 100 + i))); // accepted into the page cache
        if (evicted) {
            // Cluster 1, now the most recent, is the last to be closed.
            for (uint32_t n = 2; n <= 9; n++)
                ASSERT_NE(repo.cm().openCluster(n), nullptr);
            ASSERT_EQ(repo.cm().slotOf(1), -1);
        }
        EXPECT_FALSE(repo.cm().syncFiles());
        const std::string failedFlush = std::string("ERROR: ClusterManager::") +
                                        (evicted ? "closeCluster" : "syncFiles") +
                                        " unable to flush cluster file .chunks/.1: ";
        EXPECT_TRUE(log.contains(failedFlush)) << log.text();
        disk.mend();
        EXPECT_TRUE(repo.cm().syncFiles()); // the failure is reported once
    }
}

// Cluster files hold at most 32 MiB: 1017 chunks of 256 KiB fill eight of them
// and begin a ninth, whose opening closes the least recently used file.
TEST(ClusterManagerDisk, ChunksSpreadOverNineClusters)
{
    TmpfsMount fs("size=300m");
    if (!fs.mounted())
        GTEST_SKIP() << "needs root and a tmpfs mount";
    Repo repo(makeRepoFolder(fs.path()));
    repo.setRevs(1, 0);
    const std::vector<uint8_t> base = testutil::randomBytes(262144, 7);
    auto chunkNo = [&](uint32_t i) {
        Chunk c;
        c.data = base;
        memcpy(c.data.data(), &i, sizeof(i));
        c.id.calcHash(c.data.data(), c.data.size());
        return c;
    };
    const uint32_t kChunks = 8 * 127 + 1;
    for (uint32_t i = 0; i < kChunks; i++)
        ASSERT_TRUE(repo.write(chunkNo(i))) << i;

    ClusterFields last = repo.place(chunkNo(kChunks - 1).id);
    EXPECT_EQ(last.cluster, 9u);
    EXPECT_EQ(last.segOffset, 0u);
    EXPECT_EQ(repo.place(chunkNo(127).id).cluster, 2u);
    EXPECT_EQ(repo.openClusterDescriptors(), 8);
    EXPECT_EQ(repo.cm().slotOf(1), -1);
    EXPECT_GE(repo.cm().slotOf(9), 0);

    EXPECT_TRUE(repo.readsBack(chunkNo(0))); // reopens cluster 1 in the slot of cluster 2
    EXPECT_GE(repo.cm().slotOf(1), 0);
    EXPECT_EQ(repo.cm().slotOf(2), -1);
    EXPECT_EQ(repo.openClusterDescriptors(), 8);
    for (uint32_t i = 0; i < kChunks; i += 13)
        EXPECT_TRUE(repo.readsBack(chunkNo(i))) << i;
    EXPECT_TRUE(repo.countersMatchRecount());
    EXPECT_EQ(repo.counters().referenced, uint64_t(kChunks) * 262144);
}

} // namespace
