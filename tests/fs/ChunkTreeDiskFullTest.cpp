// A chunk tree whose store runs out of space (a small tmpfs of our own; root
// only, skipped otherwise): the flush reports the failed chunk writes, the
// nodes stay dirty with their content, and once space is back a retry stores
// everything.
#include "TreeFixture.h"

#include "LogCapture.h"
#include "TmpfsMount.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace treetest;

namespace {

TEST(ChunkTreeDiskFull, FailedChunkWritesKeepNodesDirtyAndARetrySucceeds)
{
    TMPFS_OR_SKIP(fs, "size=8m");
    const std::string root = fs.file("repo");
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    EncryptionDomain domain = dataDomain();
    std::vector<uint8_t> data = testutil::randomBytes(3 * kMiB, 1);
    {
        Repo repo(root);
        NodeCache cache(&repo.store());
        ChunkTree tree;
        ASSERT_TRUE(tree.init(&cache, nullptr, nullptr, 0, &domain));
        ASSERT_TRUE(writeAll(tree, 0, data.data(), kMiB));
        ASSERT_TRUE(tree.flush());
        StoreDescID stored;
        tree.getHash(stored.id);

        testutil::fillUp(fs.file("filler"));
        ASSERT_TRUE(writeAll(tree, kMiB, data.data() + kMiB, 2 * kMiB));
        {
            testutil::LogCapture log;
            EXPECT_FALSE(tree.flush());
            EXPECT_TRUE(log.contains("ERROR: unable to write chunk ")) << log.text();
            EXPECT_TRUE(log.contains("No space left on device")) << log.text();
        }
        EXPECT_TRUE(tree.isDirty());
        StoreDescID now;
        tree.getHash(now.id);
        EXPECT_EQ(now, stored) << "the root still names what is stored";
        EXPECT_EQ(repo.store().pendingResults, 0) << "every write result was taken";
        EXPECT_TRUE(refsMatch(repo, {&tree}));
        EXPECT_EQ(readAll(tree), std::string(data.begin(), data.end()));

        // Space is back: the same flush goes through.
        ASSERT_EQ(::unlink(fs.file("filler").c_str()), 0);
        ASSERT_TRUE(tree.flush());
        EXPECT_FALSE(tree.isDirty());
        EXPECT_TRUE(refsMatch(repo, {&tree}));
        EXPECT_EQ(repo.store().pendingResults, 0);

        uint8_t h[32], k[32];
        tree.getHash(h);
        tree.getKey(k);
        NodeCache other(&repo.store());
        ChunkTree again;
        ASSERT_TRUE(again.init(&other, h, k, tree.getSize(), &domain));
        EXPECT_EQ(readAll(again), std::string(data.begin(), data.end()));
    }
}

} // namespace
