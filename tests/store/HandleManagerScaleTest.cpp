// 200,000 handles written over three revisions with a checkpoint after each,
// read back at every revision by a store opened afresh over the same folder.
#include "HandleManagerFixture.h"

#include <random>
#include <unordered_set>

using hmtest::Repo;
using testutil::fileExists;

namespace {

// Handle i was written in revision 1, in revision 2 when even, in revision 3
// when a multiple of 3; every 1000th handle got a deleted marker in revision 2
// (which a write in revision 3 brings back).
bool writtenAt(size_t i, uint32_t rev)
{
    return rev == 1 || (rev == 2 && i % 2 == 0) || (rev == 3 && i % 3 == 0);
}
bool deletedAt2(size_t i)
{
    return i % 1000 == 1;
}

} // namespace

TEST(HandleScale, TwoHundredThousandHandlesOverThreeRevisions)
{
    const size_t kHandles = 200000;
    std::vector<uint64_t> ids;
    {
        std::mt19937_64 rng(20240601);
        std::unordered_set<uint64_t> seen;
        while (ids.size() < kHandles) {
            uint64_t id = rng();
            if (id != 0 && seen.insert(id).second)
                ids.push_back(id);
        }
    }

    Repo repo;
    for (uint32_t rev = 1; rev <= 3; rev++) {
        repo.props().setCurRevID(rev);
        for (size_t i = 0; i < kHandles; i++) {
            if (writtenAt(i, rev))
                ASSERT_TRUE(repo.write(ids[i], HandleManager::kCurrentRev, i * 4 + rev)) << i;
            if (rev == 2 && deletedAt2(i))
                ASSERT_TRUE(repo.hm().deleteHandle(ids[i], HandleManager::kCurrentRev)) << i;
        }
        // The checkpoint as the store above closes it.
        ASSERT_TRUE(repo.hm().syncFiles());
        ASSERT_TRUE(repo.hm().releaseFreed());
        repo.props().setClosedRevID(rev);
    }

    repo.reopen();
    HandleManager &hm = repo.hm();
    EXPECT_GE(hm.bucketCount(), 262144u);
    EXPECT_EQ(hm.indexFile().length(), 16u + 8ull * hm.bucketCount());
    EXPECT_FALSE(fileExists(repo.handles(".index.tmp")));
    EXPECT_FALSE(fileExists(repo.handles(".index.bak")));
    EXPECT_TRUE(repo.structureSound());

    uint8_t buf[128];
    for (size_t i = 0; i < kHandles; i++) {
        for (uint32_t rev = 1; rev <= 3; rev++) {
            uint32_t len = 0;
            bool ok = hm.readHandle(ids[i], buf, sizeof(buf), &len, rev, nullptr, 0);
            if (deletedAt2(i) && rev >= 2 && !(rev == 3 && writtenAt(i, 3))) {
                ASSERT_FALSE(ok) << i << " at " << rev;
                continue;
            }
            uint32_t last = rev;
            while (!writtenAt(i, last))
                last--;
            ASSERT_TRUE(ok) << i << " at " << rev;
            hmtest::Record want = hmtest::makeRecord(i * 4 + last);
            ASSERT_EQ(memcmp(buf, want.data(), 128), 0) << i << " at " << rev;
        }
    }
}
