// A random sequence of 10,000 writes, truncates, reads, renames and reopenings
// on a few files through a mount of the repository file system, checked step
// by step against the same sequence on a plain folder.
#include "FuseFixture.h"

#include "../fs/SyncFSFixture.h"

#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kFiles = 4;
constexpr int kSteps = 10000;
// Bounds where a write may start, not how big a file gets: the last start is 400000 + 8191 and the
// longest write 70000 bytes, so a file can reach 478191 bytes.
constexpr uint64_t kMaxSize = 400000;

// One side of the comparison: a folder and an open descriptor per name slot.
struct Side {
    std::string root;
    // fd[i] has to stay open on the file now called name(i), so whatever renames files must move
    // the descriptors too.
    int fd[kFiles];

    std::string name(int i) const { return root + "/f" + std::to_string(i); }
    void openAll()
    {
        for (int i = 0; i < kFiles; i++)
            fd[i] = open(name(i).c_str(), O_RDWR | O_CREAT, 0644);
    }
    void closeAll()
    {
        for (int i = 0; i < kFiles; i++)
            close(fd[i]);
    }
};

// Asks the descriptor, not the name, and gives 0 when fstat fails.
uint64_t sizeOf(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? uint64_t(st.st_size) : 0;
}

TEST(FuseModel, RandomOperationsMatchAPlainFolder)
{
    FUSE_OR_SKIP();
    fstest::Repo repo;
    fusetest::BridgeMount mount(&repo.fs());
    ASSERT_TRUE(mount.mounted());
    testutil::TempDir plain;
    // Side 0 is the volume under test, side 1 the plain folder that serves as the reference.
    Side sides[2] = {{mount.path(), {}}, {plain.path(), {}}};
    for (Side &s : sides)
        s.openAll();
    for (int i = 0; i < kFiles; i++)
        ASSERT_GE(sides[0].fd[i], 0);

    // The fixed seed repeats the sequence on each run of a build, so the step number in a failure
    // message can be reached again.
    std::mt19937 rng(20261217);
    std::vector<uint8_t> data(70000), got(70000), want(70000);
    for (int step = 0; step < kSteps; step++) {
        const int f = int(rng() % kFiles);
        const uint64_t size = sizeOf(sides[1].fd[f]);
        const int op = int(rng() % 100);
        std::string what;
        if (op < 45) {
            // May start up to 8191 bytes past the end, which leaves a gap that must read as zeros
            // on both sides.
            const uint64_t at = rng() % (std::min(size, kMaxSize) + 8192);
            const size_t n = 1 + rng() % (rng() % 4 == 0 ? 70000 : 4096);
            for (size_t k = 0; k < n; k++)
                data[k] = uint8_t(rng());
            what = "write " + std::to_string(n) + " at " + std::to_string(at);
            ssize_t r0 = pwrite(sides[0].fd[f], data.data(), n, off_t(at));
            ssize_t r1 = pwrite(sides[1].fd[f], data.data(), n, off_t(at));
            ASSERT_EQ(r0, r1) << "step " << step << ": " << what;
        } else if (op < 55) {
            // Goes up to 199999, so it shrinks long files and extends short ones.
            const uint64_t to = rng() % (kMaxSize / 2);
            what = "truncate to " + std::to_string(to);
            ASSERT_EQ(ftruncate(sides[0].fd[f], off_t(to)), ftruncate(sides[1].fd[f], off_t(to)))
                << "step " << step << ": " << what;
        } else if (op < 90) {
            // Starts up to 99 bytes past the end, so short reads and reads of nothing are compared
            // as well.
            const uint64_t at = rng() % (size + 100);
            const size_t n = 1 + rng() % 70000;
            what = "read " + std::to_string(n) + " at " + std::to_string(at);
            ssize_t r0 = pread(sides[0].fd[f], got.data(), n, off_t(at));
            ssize_t r1 = pread(sides[1].fd[f], want.data(), n, off_t(at));
            ASSERT_EQ(r0, r1) << "step " << step << ": " << what;
            ASSERT_TRUE(r1 <= 0 || memcmp(got.data(), want.data(), size_t(r1)) == 0)
                << "step " << step << ": " << what << ": different bytes";
        } else if (op < 96) {
            // Swap two names; the open descriptors follow their files.
            const int g = (f + 1 + int(rng() % (kFiles - 1))) % kFiles;
            // g differs from f because 1 to 3 is added modulo 4: f = 3 with a random part of 1
            // gives (3 + 1 + 1) % 4 = 1.
            what = "swap f" + std::to_string(f) + " and f" + std::to_string(g);
            for (Side &s : sides) {
                const std::string tmp = s.root + "/swap";
                ASSERT_EQ(rename(s.name(f).c_str(), tmp.c_str()), 0) << "step " << step << ": " << what;
                ASSERT_EQ(rename(s.name(g).c_str(), s.name(f).c_str()), 0) << "step " << step << ": " << what;
                ASSERT_EQ(rename(tmp.c_str(), s.name(g).c_str()), 0) << "step " << step << ": " << what;
                // Renaming leaves open descriptors on their files, so they trade slots to match
                // the names again.
                std::swap(s.fd[f], s.fd[g]);
            }
        } else {
            what = "reopen f" + std::to_string(f);
            for (Side &s : sides) {
                ASSERT_EQ(close(s.fd[f]), 0) << "step " << step << ": " << what;
                // Without O_CREAT, a name lost by an earlier swap fails here instead of coming
                // back as an empty file.
                s.fd[f] = open(s.name(f).c_str(), O_RDWR);
                ASSERT_GE(s.fd[f], 0) << "step " << step << ": " << what;
            }
        }
        ASSERT_EQ(sizeOf(sides[0].fd[f]), sizeOf(sides[1].fd[f])) << "step " << step << ": " << what;
    }
    // Descriptors still open would keep the mount busy and the unforced unmount could be refused.
    for (Side &s : sides)
        s.closeAll();
    // Reads by name, which also shows that the swaps left each file under the right one;
    // EXPECT_TRUE keeps whole files out of the failure message.
    for (int i = 0; i < kFiles; i++)
        EXPECT_TRUE(testutil::readFile(sides[0].name(i)) == testutil::readFile(sides[1].name(i))) << "f" << i;
    ASSERT_TRUE(mount.unmount());
    // And the same bytes after the mount is gone, straight from the file system.
    for (int i = 0; i < kFiles; i++)
        EXPECT_TRUE(fstest::getFile(repo.fs(), "/f" + std::to_string(i)) == testutil::readFile(sides[1].name(i)))
            << "f" << i;
}

} // namespace
