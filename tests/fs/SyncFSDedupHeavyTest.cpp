// Deduplication through the file system, measured as growth of ".chunks" on a
// size-limited tmpfs: a second copy of a 100 MiB file, the same file with one
// byte in front, and 1 GiB of zeros. Heavy (1.3 GiB through the chunker): the
// plain build runs it, the sanitizer builds leave it out.
#include "SyncFSFixture.h"

#include "TmpfsMount.h"

#include <algorithm>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

using namespace fstest;

namespace {

constexpr uint64_t kMiB = 1 << 20;

// Writes `prefix` and then `data` as one file in 1 MiB pieces.
void writeThrough(SyncFS &fs, const std::string &path, const std::string &prefix, const std::vector<uint8_t> &data)
{
    ClientFile *f = fs.create(path.c_str(), 0, 0644);
    ASSERT_NE(f, nullptr);
    if (!prefix.empty())
        ASSERT_EQ(f->write(prefix.data(), prefix.size()), int(prefix.size()));
    for (size_t at = 0; at < data.size(); at += kMiB) {
        size_t n = std::min<size_t>(kMiB, data.size() - at);
        ASSERT_EQ(f->write(data.data() + at, n), int(n));
    }
    ASSERT_EQ(f->close(), 0);
    delete f;
}

TEST(SyncFSDedupHeavy, CopiesShiftedCopiesAndZerosAddAlmostNothing)
{
    testutil::TmpfsMount mnt("size=1g");
    if (!mnt.mounted())
        GTEST_SKIP() << "needs root to mount a tmpfs";
    {
        Repo repo(mnt.path());
        SyncFS &fs = repo.fs();
        // The logical size here passes the tmpfs's free space on purpose.
        RepositoryStruct p;
        repo.store().getRepositoryProperties(&p);
        p.capacity = uint64_t(1) << 40;
        ASSERT_TRUE(repo.store().setRepositoryProperties(p));
        ASSERT_TRUE(fs.flush());

        const std::vector<uint8_t> data = testutil::randomBytes(100 * kMiB, 11);
        auto chunksAfter = [&](const std::function<void()> &step) {
            step();
            EXPECT_EQ(fs.openNewCheckpoint(), 0);
            return repo.folderBytes(".chunks");
        };
        const uint64_t first = chunksAfter([&] { writeThrough(fs, "/a", "", data); });
        EXPECT_GT(first, 100 * kMiB);

        const uint64_t copy = chunksAfter([&] { writeThrough(fs, "/b", "", data); });
        EXPECT_LT(copy - first, kMiB) << "second copy added " << copy - first;

        // Leaves are cut by content, but also at the edges of the tree's fixed
        // 4 MiB windows: a shift renews about two leaves per window (~3.3 %).
        const uint64_t shifted = chunksAfter([&] { writeThrough(fs, "/c", "!", data); });
        EXPECT_LT(shifted - copy, 100 * kMiB * 4 / 100) << "shifted copy added " << shifted - copy;

        const std::vector<uint8_t> zeros(kMiB);
        const uint64_t zeroed = chunksAfter([&] {
            ClientFile *f = fs.create("/zeros", 0, 0644);
            ASSERT_NE(f, nullptr);
            for (int i = 0; i < 1024; i++)
                ASSERT_EQ(f->write(zeros.data(), zeros.size()), int(kMiB));
            ASSERT_EQ(f->close(), 0);
            delete f;
        });
        EXPECT_LT(zeroed - shifted, kMiB) << "1 GiB of zeros added " << zeroed - shifted;
        std::cout << "[ figures  ] .chunks: first " << first << ", copy +" << copy - first << ", shifted +"
                  << shifted - copy << ", 1 GiB zeros +" << zeroed - shifted << " bytes\n";

        EXPECT_EQ(fileSize(fs, "/zeros"), 1024 * kMiB);
        ClientFile *f = fs.open("/c", O_RDONLY, 0);
        std::vector<uint8_t> back(kMiB + 1);
        ASSERT_EQ(f->read(back.data(), back.size()), int(back.size()));
        delete f;
        EXPECT_EQ(back[0], '!');
        EXPECT_TRUE(std::equal(back.begin() + 1, back.end(), data.begin()));
    }
    mnt.unmount();
}

} // namespace
