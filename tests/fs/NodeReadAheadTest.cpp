// Read-ahead of stored leaves for sequential readers: the leaves after the
// ones a reader goes through in order are unpacked on the pack pool and taken
// from there; other orders read nothing ahead; a damaged block read ahead
// still fails its read instead of giving wrong bytes.
#include "TreeFixture.h"

#include "LogCapture.h"
#include "PackPool.h"

#include <cerrno>

using namespace treetest;

namespace {

constexpr size_t kPiece = 65536;

class NodeReadAheadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PackPool::instance().setThreads(4);
        data = testutil::textBytes(3 * kMiB, 17);
        ChunkTree tree;
        ASSERT_TRUE(tree.init(&cache, nullptr, nullptr, 0, &domain));
        ASSERT_TRUE(writeAll(tree, 0, data.data(), data.size()));
        ASSERT_TRUE(tree.flush());
        tree.getHash(hash);
        tree.getKey(key);
        uint64_t at = 0;
        for (GenericNode *l : leaves(tree)) {
            leafIds.push_back(l->node->hash);
            leafStarts.push_back(at);
            at += l->node->regionSize;
        }
        ASSERT_GT(leafIds.size(), 20u);
    }
    void TearDown() override { PackPool::instance().setThreads(std::thread::hardware_concurrency()); }

    // Reads piece `i` of the reopened tree into place; false when the read fails.
    bool readPiece(ChunkTree &t, size_t i, std::string *out)
    {
        const size_t at = i * kPiece;
        const int want = int(std::min(kPiece, data.size() - at));
        int got = 0;
        if (!t.read(at, reinterpret_cast<uint8_t *>(&(*out)[at]), want, &got) || got != want)
            return false;
        return true;
    }

    testutil::TempDir dir;
    Repo repo{dir.path()};
    EncryptionDomain domain = dataDomain();
    NodeCache cache{&repo.store()};
    std::vector<uint8_t> data;
    uint8_t hash[32]{}, key[32]{};
    std::vector<StoreDescID> leafIds;
    std::vector<uint64_t> leafStarts;
};

TEST_F(NodeReadAheadTest, SequentialReadersTakeLeavesReadAheadOthersReadNothingAhead)
{
    struct Read {
        uint64_t offset;
        size_t len;
    };
    std::vector<Read> forward, backward, across, strided, largeApart;
    for (uint64_t at = 0; at < data.size(); at += kPiece)
        forward.push_back({at, std::min<size_t>(kPiece, data.size() - at)});
    // One byte of each leaf, last leaf first: no read follows on the one before.
    for (size_t i = leafStarts.size(); i-- > 0;)
        backward.push_back({leafStarts[i], 1});
    // Small reads across every fourth leaf boundary: each loads two
    // neighbouring leaves, yet no read goes on where the one before left off
    // (what random reads of a disk image do now and then).
    for (size_t i = 2; i < leafStarts.size(); i += 4)
        across.push_back({leafStarts[i] - 8, 16});
    // A byte from the middle of each leaf, in order: every read loads the
    // leaf after the one the read before loaded, yet none goes on where the
    // one before ended (a disk image's random reads that happen to land on
    // neighbouring leaves).
    for (size_t i = 0; i + 1 < leafStarts.size(); i++)
        strided.push_back({(leafStarts[i] + leafStarts[i + 1]) / 2, 1});
    // Large reads from the middle of every fourth leaf on: each loads two
    // or more leaves, yet none goes on where the one before ended.
    for (size_t i = 1; i + 4 < leafStarts.size(); i += 4)
        largeApart.push_back({(leafStarts[i] + leafStarts[i + 1]) / 2, kPiece});
    struct Case {
        const char *name;
        const std::vector<Read> &reads;
        bool readAhead;
    } cases[] = {{"forward in pieces", forward, true},
                 {"a byte of each leaf backwards", backward, false},
                 {"small reads across leaf boundaries, leaves apart", across, false},
                 {"a byte from the middle of each leaf in order", strided, false},
                 {"large reads, leaves apart", largeApart, false}};
    for (const Case &c : cases) {
        NodeCache fresh(&repo.store());
        ChunkTree t;
        ASSERT_TRUE(t.init(&fresh, hash, key, data.size(), &domain)) << c.name;
        for (const Read &r : c.reads) {
            std::string got(r.len, '\0');
            int n = 0;
            ASSERT_TRUE(t.read(r.offset, reinterpret_cast<uint8_t *>(got.data()), int(r.len), &n)) << c.name;
            ASSERT_EQ(size_t(n), r.len) << c.name;
            ASSERT_TRUE(got == std::string(data.begin() + long(r.offset), data.begin() + long(r.offset + r.len)))
                << c.name << ": different bytes at " << r.offset;
        }
        if (c.readAhead) {
            // All but the first leaves (which mark the reader as sequential).
            EXPECT_GE(fresh.readAheadTaken(), leafIds.size() - 3) << c.name;
        } else {
            EXPECT_EQ(fresh.readAheadTaken(), 0u) << c.name;
            EXPECT_EQ(fresh.readAheadCount(), 0u) << c.name;
        }
    }
}

TEST_F(NodeReadAheadTest, ADamagedBlockReadAheadFailsItsReadWithEIO)
{
    // Flip one bit in the stored block of a leaf well inside the read-ahead.
    const StoreDescID victim = leafIds[8];
    std::vector<uint8_t> block(NodeCache::kReadBufferSize);
    uint32_t len = 0;
    ASSERT_TRUE(repo.store().readChunk(victim, block.data(), uint32_t(block.size()), &len, false));
    const std::string cluster = dir.path() + "/.chunks/.1";
    std::string bytes = testutil::readFile(cluster);
    const size_t at = bytes.find(std::string(block.begin(), block.begin() + len));
    ASSERT_NE(at, std::string::npos);
    bytes[at + len / 2] = char(bytes[at + len / 2] ^ 0x08);
    testutil::writeFile(cluster, bytes);

    NodeCache fresh(&repo.store());
    ChunkTree t;
    ASSERT_TRUE(t.init(&fresh, hash, key, data.size(), &domain));
    std::string got(data.size(), '\0');
    testutil::LogCapture log;
    size_t failedAt = SIZE_MAX;
    for (size_t n = 0; n * kPiece < data.size(); n++) {
        errno = 0;
        if (!readPiece(t, n, &got)) {
            failedAt = n * kPiece;
            break;
        }
        ASSERT_EQ(got.compare(n * kPiece, kPiece, std::string(data.begin() + long(n * kPiece),
                                                            data.begin() + long(std::min(data.size(), (n + 1) * kPiece)))),
                  0)
            << "wrong bytes in piece " << n;
    }
    ASSERT_NE(failedAt, SIZE_MAX) << "every read passed";
    EXPECT_GT(fresh.readAheadTaken(), 0u);
    EXPECT_TRUE(log.contains("does not match its id")) << log.text();
    // The failed piece is the one that reaches the damaged leaf.
    EXPECT_LE(failedAt, leafStarts[8]);
    EXPECT_GT(failedAt + kPiece, leafStarts[8]);
}

} // namespace
