// The handle store's files, index, revision chains, entry allocation and the
// record operations.
#include "HandleManagerFixture.h"

#include "Crc32.h"
#include "TmpfsMount.h"

#include <fcntl.h>
#include <set>
#include <unistd.h>

using hmtest::idInBucket;
using hmtest::LogCapture;
using hmtest::makeRecord;
using hmtest::Repo;
using testutil::fileExists;
using testutil::readFile;

namespace {

// Read with it to get the newest state, which the table comments call -1; a write with it goes to
// the current revision.
const uint32_t kHandleCur = HandleManager::kCurrentRev;

// Reads a big-endian word straight from file bytes, so the checks do not lean on the store's own
// decoding. The string must hold at least off + 4 bytes, as nothing is checked here.
uint32_t be32(const std::string &s, size_t off)
{
    return loadBE32(reinterpret_cast<const uint8_t *>(s.data()) + off);
}

} // namespace

// Pins the layout of both files on disk. The index is a 16-byte header plus 8 bytes for each of
// 256 buckets, 2064 in all. The entries file consists of 256-byte records, and record 0 is a
// header that starts with the free list head.
TEST(HandleManager, NewStoreFilesAndFirstWrite)
{
    Repo repo;
    ASSERT_TRUE(repo.hm().isOpen());
    std::string index = readFile(repo.handles(".index"));
    ASSERT_EQ(index.size(), 2064u);
    EXPECT_EQ(index.substr(0, 6), std::string("TXHI\x00\x01", 6));
    EXPECT_EQ(index.substr(6), std::string(2058, '\0')); // in-use 0, 256 empty buckets
    EXPECT_EQ(readFile(repo.handles(".entries")), std::string(256, '\0'));

    ASSERT_TRUE(repo.write(0x1111222233334444ull, 0, 1));
    std::string entries = readFile(repo.handles(".entries"));
    // The first write adds 256 records behind the header record, hence 257. Entry 1 is taken at
    // once, so the free list starts at 2.
    ASSERT_EQ(entries.size(), 257u * 256);
    EXPECT_EQ(be32(entries, 0), 2u); // head
    HandleEntriesItem first = repo.hm().entryAt(1);
    EXPECT_EQ(first.handleID(), 0x1111222233334444ull);
    EXPECT_EQ(first.flags(), 0x80);
    EXPECT_EQ(first.crc(), calcCrc32(makeRecord(1).data(), 128));
    // Bytes 33 to 127 of entry 1 are unused and must be written as zero.
    EXPECT_EQ(std::string(entries.data() + 256 + 33, 95), std::string(95, '\0'));
    // New entries are linked in ascending order through the word at offset 20; the last one, 256,
    // holds 0, which ends the list. Entry 0 can serve as the end mark because it is the header.
    for (uint32_t i = 2; i <= 256; i++)
        EXPECT_EQ(be32(entries, 256 * i + 20), i < 256 ? i + 1 : 0u) << "free link of " << i;
    // Bucket 0x11 points to entry 1 with the id's high word; one bucket in use.
    index = readFile(repo.handles(".index"));
    EXPECT_EQ(be32(index, 8), 1u);
    EXPECT_EQ(be32(index, 16 + 8 * 0x11), 1u);
    EXPECT_EQ(be32(index, 20 + 8 * 0x11), 0x11112222u);
    EXPECT_TRUE(repo.structureSound());
}

// Three ids with the top byte 0x42 land in one bucket and one id lands in 0x43. The bucket points
// to the first handle's entry, and the others hang off that entry's chain link.
TEST(HandleManager, IdsOfOneBucketShareAChain)
{
    Repo repo;
    const uint64_t ids[] = {idInBucket(0x42, 8, 1), idInBucket(0x42, 8, 2), idInBucket(0x42, 8, 0xFFFFFFFFFFull),
                            idInBucket(0x43, 8, 1)};
    for (size_t i = 0; i < 4; i++)
        ASSERT_TRUE(repo.write(ids[i], 1, i + 10));
    std::string index = readFile(repo.handles(".index"));
    // The top bit of the bucket word says that more than one handle follows; the remaining bits
    // are the entry number. A bucket with a single handle holds the plain number.
    EXPECT_EQ(be32(index, 16 + 8 * 0x42), 0x80000001u); // chained, first handle's entry 1
    EXPECT_EQ(be32(index, 16 + 8 * 0x43), 4u);          // alone
    EXPECT_EQ(be32(index, 8), 2u);
    EXPECT_EQ(repo.hm().entryAt(1).chainLink(), 2u); // appended in order
    EXPECT_EQ(repo.hm().entryAt(2).chainLink(), 3u);
    for (size_t i = 0; i < 4; i++)
        EXPECT_EQ(repo.read(ids[i], kHandleCur), Repo::rec(i + 10)) << i;
    // This id belongs to the same bucket but was not written, so the search has to walk the whole
    // chain and end without a match.
    EXPECT_EQ(repo.hm().findNewest(idInBucket(0x42, 8, 3)), 0u);
    EXPECT_TRUE(repo.structureSound());
}

// Writing 3, 5, 4 covers two insertions: 5 becomes the new head in front of 3, and 4 is spliced in
// between. Reads depend on the descending order, since they take the first entry at or below the
// wanted revision.
TEST(HandleManager, RevisionChainDescendsWhateverTheWriteOrder)
{
    Repo repo;
    const uint64_t h = 0xABCDEF0012345678ull;
    for (uint32_t rev : {3u, 5u, 4u})
        ASSERT_TRUE(repo.write(h, rev, rev));
    uint32_t newest = repo.hm().findNewest(h);
    std::vector<uint32_t> chain;
    for (uint32_t e = newest; e != 0; e = repo.hm().entryAt(e).olderLink())
        chain.push_back(repo.hm().entryAt(e).revID());
    EXPECT_EQ(chain, (std::vector<uint32_t>{5, 4, 3}));

    // A read at 6 gives the record of 5, the newest one not above 6; a read at 2 finds nothing
    // because the oldest entry is 3.
    struct Case {
        uint32_t readAt;
        int expect; // revision whose record is read, 0 = none
    } cases[] = {{6, 5}, {5, 5}, {4, 4}, {3, 3}, {2, 0}, {kHandleCur, 5}};
    for (const Case &c : cases) {
        std::vector<uint8_t> got = repo.read(h, c.readAt);
        if (c.expect == 0)
            EXPECT_TRUE(got.empty()) << c.readAt;
        else
            EXPECT_EQ(got, Repo::rec(uint64_t(c.expect))) << c.readAt;
    }
    // With true as the last argument only an exact revision matches: 4 is the entry right behind
    // the newest, and 6 gives 0 instead of falling back to 5.
    EXPECT_EQ(repo.hm().findRevision(h, 4, true), repo.hm().entryAt(newest).olderLink());
    EXPECT_EQ(repo.hm().findRevision(h, 6, true), 0u);
    EXPECT_TRUE(repo.structureSound());
}

TEST(HandleManager, WriteAtRevisionMinusOneUsesTheCurrentRevision)
{
    Repo repo;
    repo.setRevs(7, 6);
    ASSERT_TRUE(repo.write(5, kHandleCur, 1));
    // The real number 7 is stored, not the placeholder, so the entry keeps its revision when the
    // current one moves on.
    EXPECT_EQ(repo.hm().entryAt(repo.hm().findNewest(5)).revID(), 7u);
    EXPECT_EQ(repo.read(5, 7), Repo::rec(1));
    EXPECT_TRUE(repo.read(5, 6).empty());
}

// The four writes fill entries 1 to 4 in turn. Entry 3 replaces 2 at revision 3, and entry 4
// replaces 1 at revision 2, so 1 and 2 end up pending.
TEST(HandleManager, SameRevisionReplacesAndFreesOnlyAtRelease)
{
    Repo repo;
    const uint64_t h = 77;
    ASSERT_TRUE(repo.write(h, 2, 1));
    ASSERT_TRUE(repo.write(h, 3, 2));
    ASSERT_TRUE(repo.write(h, 3, 3)); // newest replaced
    ASSERT_TRUE(repo.write(h, 2, 4)); // older one replaced in place
    EXPECT_EQ(repo.read(h, 3), Repo::rec(3));
    EXPECT_EQ(repo.read(h, 2), Repo::rec(4));
    EXPECT_EQ(repo.hm().freedEntries(), (std::set<uint32_t>{1, 2}));
    // Pending entries keep the used bit 0x80 and add 0x02. Their content stays on disk until the
    // release, which is what lets a rebuild find them again after an unclean stop.
    for (uint32_t e : {1u, 2u})
        EXPECT_EQ(repo.hm().entryAt(e).flags(), 0x82);
    EXPECT_EQ(repo.hm().freeListHead(), 5u); // the pending ones are not free yet
    EXPECT_TRUE(repo.structureSound());

    // Release pushes 1 and then 2 on the front of the list, clears their flags and empties the
    // pending set.
    ASSERT_TRUE(repo.hm().releaseFreed());
    EXPECT_TRUE(repo.hm().freedEntries().empty());
    EXPECT_EQ(repo.hm().freeListHead(), 2u); // ascending pushes: 2, then 1, then the old head
    EXPECT_EQ(repo.hm().entryAt(2).chainLink(), 1u);
    EXPECT_EQ(repo.hm().entryAt(1).chainLink(), 5u);
    EXPECT_EQ(repo.hm().entryAt(1).flags(), 0);
    EXPECT_TRUE(repo.structureSound());
    // The write takes the list head, so the handle's newest revision now sits in entry 2, which
    // held a replaced copy before.
    ASSERT_TRUE(repo.write(h, 4, 5)); // reuses entry 2
    EXPECT_EQ(repo.hm().findNewest(h), 2u);
}

// The first growth gives entries 1 to 256 and the 257th write triggers the second, so the file has
// 1 + 2 * 256 = 513 records. With 300 used, the next free entry is 301.
TEST(HandleManager, EntriesGrowBy256Records)
{
    Repo repo;
    // The shifted values stay below 2^49, so the top byte of each id is 0. The 300 handles
    // therefore share bucket 0 and form one long chain, and the index does not grow.
    for (uint64_t i = 1; i <= 300; i++)
        ASSERT_TRUE(repo.write(i << 40, 1, i));
    EXPECT_EQ(repo.hm().recordCount(), 513u);
    EXPECT_EQ(repo.hm().entriesFile().length(), 513u * 256);
    EXPECT_EQ(repo.hm().freeListHead(), 301u);
    for (uint64_t i = 1; i <= 300; i++)
        ASSERT_EQ(repo.read(i << 40, kHandleCur), Repo::rec(i));
    EXPECT_TRUE(repo.structureSound());
}

// 128 buckets in use is half; the 129th doubles the table. Buckets hold two
// handles each that the split sends to different halves.
TEST(HandleManager, The129thBucketDoublesTheIndex)
{
    Repo repo;
    std::vector<uint64_t> ids;
    // Fills the even buckets 0 to 254 with two handles each. Adding handles to a bucket already in
    // use does not raise the in-use count, so 256 handles leave it at 128.
    for (uint32_t b = 0; b < 128; b++) {
        ids.push_back(idInBucket(b * 2, 8, uint64_t(b) + 1));                          // next bit 0
        ids.push_back(idInBucket(b * 2, 8, (uint64_t(1) << 55) | (uint64_t(b) + 7))); // next bit 1
    }
    // Alternating revisions 1 and 2 puts different revisions on the handles that share a bucket.
    for (size_t i = 0; i < ids.size(); i++)
        ASSERT_TRUE(repo.write(ids[i], 1 + uint32_t(i % 2), i));
    EXPECT_EQ(repo.hm().bucketCount(), 256u);
    EXPECT_EQ(repo.hm().bucketsInUse(), 128u);

    // Bucket 1 is still empty, as the loop used even numbers, so this id brings the count to 129
    // and sets off the doubling.
    ids.push_back(idInBucket(1, 8, 5));
    ASSERT_TRUE(repo.write(ids.back(), 1, ids.size() - 1));
    EXPECT_EQ(repo.hm().bucketCount(), 512u);
    // Each of the 128 old buckets splits in two because its handles differ in the ninth bit from
    // the top: bucket 2 becomes 4 and 5. That makes 256, plus one for the new id.
    EXPECT_EQ(repo.hm().bucketsInUse(), 257u);
    EXPECT_EQ(readFile(repo.handles(".index")).size(), 16u + 512 * 8);
    EXPECT_EQ(readFile(repo.handles(".index")).substr(0, 6), std::string("TXHI\x00\x01", 6));
    EXPECT_FALSE(fileExists(repo.handles(".index.bak")));
    EXPECT_FALSE(fileExists(repo.handles(".index.tmp")));
    EXPECT_TRUE(repo.structureSound());
    for (size_t i = 0; i < ids.size(); i++)
        ASSERT_EQ(repo.read(ids[i], kHandleCur), Repo::rec(i)) << i;
    // Reopening takes the table from disk, so this shows that the doubled file was swapped in and
    // not just held in memory.
    repo.reopen();
    EXPECT_EQ(repo.hm().bucketCount(), 512u);
    for (size_t i = 0; i < ids.size(); i++)
        ASSERT_EQ(repo.read(ids[i], kHandleCur), Repo::rec(i)) << i;
}

// A doubling that cannot swap the files in keeps the old table, and the chains
// it describes, in force.
TEST(HandleManager, FailedDoublingLosesNoHandle)
{
    struct Case {
        const char *obstacle; // made a non-empty directory
        const char *logged;
    } cases[] = {
        {".index.tmp", "ERROR: HandleManager: unable to create replacement index file "},
        {".index.bak", "ERROR: unable to rename file: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.obstacle);
        LogCapture log;
        Repo repo;
        std::string obstacle = repo.handles(c.obstacle);
        ASSERT_EQ(::mkdir(obstacle.c_str(), 0777), 0);
        // The file inside keeps the directory from being removed or replaced as an empty one could
        // be.
        testutil::writeFile(obstacle + "/x", "x");

        std::vector<uint64_t> ids;
        // 129 buckets force the doubling. Within each bucket the ids go to the lower, upper and
        // lower half, so a split has to separate neighbours in the chain. If it relinked entries
        // and then failed, handles would be lost from the old table.
        for (uint32_t b = 0; b < 129; b++) {
            ids.push_back(idInBucket(b, 8, uint64_t(b) + 1));
            ids.push_back(idInBucket(b, 8, (uint64_t(1) << 55) | (uint64_t(b) + 3)));
            ids.push_back(idInBucket(b, 8, uint64_t(b) + 9));
        }
        // The failed doubling must not fail the write that set it off; the handle goes into the
        // old table instead.
        for (size_t i = 0; i < ids.size(); i++)
            ASSERT_TRUE(repo.write(ids[i], 1, i));
        EXPECT_TRUE(log.contains(c.logged));
        EXPECT_EQ(repo.hm().bucketCount(), 256u);
        EXPECT_TRUE(repo.structureSound());
        for (size_t i = 0; i < ids.size(); i++)
            ASSERT_EQ(repo.read(ids[i], kHandleCur), Repo::rec(i)) << i;
        // Checks the name the obstacle does not occupy: neither a half-finished new table nor a
        // backup may stay behind.
        EXPECT_FALSE(fileExists(repo.handles(std::string(c.obstacle) == ".index.tmp" ? ".index.bak" : ".index.tmp")));

        // Once the way is clear, the next new bucket doubles the table.
        ASSERT_EQ(::unlink((obstacle + "/x").c_str()), 0);
        ASSERT_EQ(::rmdir(obstacle.c_str()), 0);
        // Buckets 0 to 128 are taken, so 200 is a new one. The count is still above half of 256,
        // and the doubling is tried again.
        ids.push_back(idInBucket(200, 8, 1));
        ASSERT_TRUE(repo.write(ids.back(), 1, ids.size() - 1));
        EXPECT_EQ(repo.hm().bucketCount(), 512u);
        EXPECT_TRUE(repo.structureSound());
        for (size_t i = 0; i < ids.size(); i++)
            ASSERT_EQ(repo.read(ids[i], kHandleCur), Repo::rec(i)) << i;
        repo.reopen();
        for (size_t i = 0; i < ids.size(); i++)
            ASSERT_EQ(repo.read(ids[i], kHandleCur), Repo::rec(i)) << i;
    }
}

namespace {
// The time in seconds that testClock reports. Each step sets it before writing, so the stamps can
// be predicted exactly.
uint32_t g_now = 0;
uint32_t testClock()
{
    return g_now;
}
} // namespace

// An issued timestamp has the seconds in its upper 32 bits and a counter in the lower 32, which
// restarts when the second advances. The step at 999 stays in second 1001 and counts on, because
// going back could repeat a stamp already given out.
TEST(HandleManager, IssuedTimestampsCountWithinASecond)
{
    Repo repo;
    repo.hm().setClock(testClock);
    struct Step {
        uint32_t now;
        // 0 asks the store to issue a stamp. Any other value is stored as it is and does not use
        // up a count: the step after it gets 2, following 0 and 1.
        uint64_t given;
        uint64_t stored;
    } steps[] = {
        {1000, 0, (uint64_t(1000) << 32) | 0},
        {1000, 0, (uint64_t(1000) << 32) | 1},
        {1000, 0x1234567800000009ull, 0x1234567800000009ull}, // a caller's timestamp is kept
        {1000, 0, (uint64_t(1000) << 32) | 2},
        {1001, 0, (uint64_t(1001) << 32) | 0},
        {999, 0, (uint64_t(1001) << 32) | 1}, // a clock going back never repeats a stamp
    };
    // Serves as handle id, record seed and step number. A fresh handle for each step keeps one
    // step from replacing the record of another.
    uint64_t h = 1;
    for (const Step &s : steps) {
        g_now = s.now;
        ASSERT_TRUE(repo.write(h, 1, h, s.given));
        uint64_t ts = 0;
        EXPECT_EQ(repo.read(h, kHandleCur, &ts), Repo::rec(h));
        EXPECT_EQ(ts, s.stored) << "step " << h;
        h++;
    }
}

// A record that fails its CRC is never returned: the next older revision is,
// or nothing. A plain read changes nothing and counts the older read; only a
// mending store (a repair) unlinks the bad record.
TEST(HandleManager, CorruptRecordFallsBackToAnOlderRevision)
{
    struct Case {
        std::vector<uint32_t> revs; // written, the last one is corrupted
        int expect;                 // revision read at -1 afterwards, 0 = none
    } cases[] = {{{1, 2}, 1}, {{2}, 0}, {{1, 2, 3}, 2}};
    // The revisions are run twice because the answer to the reader is the same in both modes and
    // just the effect on the store differs.
    for (bool mending : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << "mending " << mending << ", " << c.revs.size() << " revisions");
            LogCapture log;
            Repo repo;
            const uint64_t h = 0x5555;
            for (uint32_t rev : c.revs)
                ASSERT_TRUE(repo.write(h, rev, rev));
            uint32_t bad = repo.hm().findNewest(h);
            // Flipping one bit changes the record whatever its value was, while the stored CRC
            // stays as it is. The entry's header is untouched, so the index and chain still lead
            // to it.
            repo.poke(bad, 200, repo.hm().entryAt(bad).bytes[200] ^ 0x01);
            const auto before = repo.hm().entryAt(bad);
            // Keeps the entire entry, header included, so that a plain read which altered a flag
            // or a link would be noticed.
            const std::vector<uint8_t> entryBefore(before.bytes, before.bytes + sizeof(before.bytes));
            repo.hm().setMending(mending);

            std::vector<uint8_t> got = repo.read(h, kHandleCur);
            if (c.expect == 0)
                EXPECT_TRUE(got.empty());
            else
                EXPECT_EQ(got, Repo::rec(uint64_t(c.expect)));
            EXPECT_TRUE(log.contains("CRC mismatch"));
            if (mending) {
                // Being in the pending set and having the 0x02 flag go together; the entry is not
                // on the free list until the next release.
                EXPECT_EQ(repo.hm().freedEntries().count(bad), 1u);
                EXPECT_EQ(repo.hm().entryAt(bad).flags() & 0x02, 0x02);
            } else {
                EXPECT_EQ(repo.hm().freedEntries().count(bad), 0u);
                EXPECT_EQ(repo.hm().findNewest(h), bad);
                const auto after = repo.hm().entryAt(bad);
                EXPECT_EQ(std::vector<uint8_t>(after.bytes, after.bytes + sizeof(after.bytes)), entryBefore);
                // The count rises when an older revision stands in for a bad one. With a single
                // revision there is nothing to serve, so it stays 0. It is checked before the
                // repeated read below, which falls back once more.
                EXPECT_EQ(repo.hm().olderServed(), c.expect == 0 ? 0u : 1u);
                // Read again: the same answer, nothing was changed.
                EXPECT_EQ(repo.read(h, kHandleCur), got);
            }
            EXPECT_TRUE(repo.structureSound());
        }
    }
}

// One byte too few makes the read fail, yet the length and timestamp are filled in, so a caller
// can tell a short buffer from a handle that does not exist.
TEST(HandleManager, ReadIntoAShortBufferReportsTheLength)
{
    Repo repo;
    ASSERT_TRUE(repo.write(9, 1, 1));
    uint8_t buf[128];
    uint32_t len = 0;
    uint64_t ts = 0;
    EXPECT_FALSE(repo.hm().readHandle(9, buf, 127, &len, kHandleCur, &ts, 0));
    EXPECT_EQ(len, 128u);
    EXPECT_NE(ts, 0u);
    EXPECT_TRUE(repo.hm().readHandle(9, buf, 128, &len, kHandleCur, nullptr, 0));
}

TEST(HandleManager, WriteRefusesAnyLengthButOneRecord)
{
    LogCapture log;
    Repo repo;
    // The buffer is as large as the longest length tried, so refusing 256 is a matter of the rule
    // and not of the memory behind it.
    std::vector<uint8_t> big(256, 7);
    for (uint32_t len : {0u, 1u, 127u, 129u, 256u}) {
        EXPECT_FALSE(repo.hm().writeHandle(3, big.data(), len, 1, 0)) << len;
        EXPECT_EQ(repo.hm().findNewest(3), 0u) << len;
    }
    // Still just the header record: the length is checked before an entry is allocated, or the
    // file would have grown to 257 records.
    EXPECT_EQ(repo.hm().recordCount(), 1u);
    EXPECT_TRUE(log.contains("refused a record of 129 bytes"));
    EXPECT_TRUE(repo.hm().writeHandle(3, big.data(), 128, 1, 0));
}

// fsync failures surface: the descriptor of one file is swapped for a pipe,
// on which fsync fails.
TEST(HandleManager, SyncFilesReportsAFailedFsync)
{
    for (bool entries : {true, false}) {
        SCOPED_TRACE(entries ? "entries" : "index");
        LogCapture log;
        Repo repo;
        // The first write changes both files, so each of them has something to sync in either
        // round.
        ASSERT_TRUE(repo.write(1, 1, 1)); // both files dirty
        int fd = entries ? repo.hm().entriesFile().descriptor() : repo.hm().indexFile().descriptor();
        // A duplicate keeps the real file open while its descriptor number is borrowed for the
        // pipe.
        int saved = ::dup(fd);
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        // dup2 puts the pipe under the same number, so the store goes on using its descriptor
        // without noticing the change.
        ASSERT_GE(::dup2(p[0], fd), 0);
        EXPECT_FALSE(repo.hm().syncFiles());
        EXPECT_TRUE(log.contains("ERROR: HandleManager::syncFiles unable to sync"));
        // The real file must be back under its number before the next sync and before the store
        // closes it.
        ASSERT_GE(::dup2(saved, fd), 0);
        ::close(saved);
        ::close(p[0]);
        ::close(p[1]);
        // A file whose fsync failed must stay marked dirty. If the mark were cleared, this call
        // would skip the file and report success for data that was not synced.
        EXPECT_TRUE(repo.hm().syncFiles()); // still dirty, synced now
        EXPECT_FALSE(repo.hm().entriesFile().isDirty());
        EXPECT_FALSE(repo.hm().indexFile().isDirty());
    }
}

// The temporary directory has no .handles folder, and the constructor does not create one. From
// then on each operation has to answer false or 0 without touching a file that was not opened.
TEST(HandleManager, MissingFolderLeavesTheStoreClosed)
{
    LogCapture log;
    testutil::TempDir dir;
    LocalClientFS fs(dir.path().c_str());
    RepositoryProperties props(&fs);
    HandleManager hm(&fs, &props);
    EXPECT_FALSE(hm.isOpen());
    EXPECT_TRUE(log.contains("ERROR: HandleManager unable to open file " + dir.path() + "/.handles/.index: "));
    uint8_t rec[128] = {};
    uint32_t len;
    uint64_t id;
    EXPECT_FALSE(hm.writeHandle(1, rec, 128, 1, 0));
    EXPECT_FALSE(hm.insertHandle(1, 1, rec, 0));
    EXPECT_FALSE(hm.readHandle(1, rec, 128, &len, kHandleCur, nullptr, 0));
    EXPECT_FALSE(hm.deleteHandle(1, kHandleCur));
    EXPECT_FALSE(hm.insertIntoIndex(1, 1, 1, false));
    EXPECT_FALSE(hm.allocNewHandle(&id));
    EXPECT_FALSE(hm.reconstruct());
    EXPECT_EQ(hm.findNewest(1), 0u);
}

// The first four bytes of the index are overwritten while the store is closed. A wrong magic is
// reported but does not close the store or trigger a rebuild, so the bucket table behind it still
// finds the handle.
TEST(HandleManager, ForeignMagicIsLoggedAndTheIndexUsed)
{
    Repo repo;
    ASSERT_TRUE(repo.write(0x10, 1, 1));
    repo.close();
    {
        int fd = ::open(repo.handles(".index").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "XXXX", 4, 0), 4);
        ::close(fd);
    }
    // The capture has to exist before the store opens, since the message is logged during opening.
    LogCapture log;
    repo.open();
    EXPECT_TRUE(log.contains("ERROR: HandleManager: invalid index file!\n"));
    EXPECT_TRUE(repo.hm().isOpen());
    EXPECT_EQ(repo.read(0x10, kHandleCur), Repo::rec(1));
}

// An index of an unexpected length or pointing past the entries, or a free
// list head out of range, is bad input: no crash, and the free list is rebuilt.
TEST(HandleManager, DamagedFilesAreContained)
{
    LogCapture log;
    Repo repo;
    const uint64_t h = idInBucket(3, 8, 1);
    ASSERT_TRUE(repo.write(h, 1, 1));
    repo.close();
    {
        // Bucket 3 points to entry 5000; the file gains 5 stray bytes; the
        // free list head points past the end.
        std::string index = readFile(repo.handles(".index"));
        // Both damaged numbers exceed the 257 records in the file. They go in as big-endian words,
        // the way the store keeps them: at 16 + 8 * 3 = 40 in the index and at 0 in the entries
        // file.
        uint8_t w[4];
        storeBE32(w, 5000);
        index.replace(16 + 8 * 3, 4, reinterpret_cast<char *>(w), 4);
        testutil::writeFile(repo.handles(".index"), index + "extra");
        std::string entries = readFile(repo.handles(".entries"));
        storeBE32(w, 99999);
        entries.replace(0, 4, reinterpret_cast<char *>(w), 4);
        testutil::writeFile(repo.handles(".entries"), entries);
    }
    repo.open();
    // The 2069 bytes less the 16-byte header make 256 whole buckets with 5 bytes over, and the
    // rest is ignored.
    EXPECT_EQ(repo.hm().bucketCount(), 256u);
    // Entry 5000 does not exist, so the bucket counts as leading nowhere and the handle is
    // reported missing.
    EXPECT_TRUE(repo.read(h, kHandleCur).empty());
    EXPECT_EQ(repo.hm().findNewest(h), 0u);
    // A write needs a free entry and so is the first operation to look at the list head. The
    // rebuild it sets off goes through the entries and restores the index too, which is why the
    // lost handle is found again.
    ASSERT_TRUE(repo.write(idInBucket(9, 8, 1), 1, 2)); // rebuilds first: head out of range
    EXPECT_EQ(repo.read(h, kHandleCur), Repo::rec(1));         // back from the entries
    EXPECT_EQ(repo.read(idInBucket(9, 8, 1), kHandleCur), Repo::rec(2));
}

// Unlinking each kind of entry: bucket head with and without older revisions,
// a handle inside the chain, an older revision.
TEST(HandleManager, UnlinkKeepsEveryOtherEntryReachable)
{
    // Written in this order, a is the head of bucket 7, b is in the middle of the chain and c is
    // at its end.
    const uint64_t a = idInBucket(7, 8, 1), b = idInBucket(7, 8, 2), c = idInBucket(7, 8, 3);
    struct Case {
        const char *name;
        uint32_t revsOfA; // a is written at 1..revsOfA, b and c at 1 and 2
        uint64_t handle;
        uint32_t rev;  // revision of the entry unlinked
        int readAfter; // revision then read at -1 for that handle, 0 = none
    } cases[] = {
        {"head newest", 2, a, 2, 1},   {"head oldest", 2, a, 1, 2}, {"middle newest", 2, b, 2, 1},
        {"last oldest", 2, c, 1, 2},   {"last newest", 2, c, 2, 1}, {"only entry of head", 1, a, 1, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Repo repo;
        for (uint64_t h : {a, b, c})
            for (uint32_t rev = 1; rev <= (h == a ? k.revsOfA : 2u); rev++)
                ASSERT_TRUE(repo.write(h, rev, h * 10 + rev));
        uint32_t e = repo.hm().findRevision(k.handle, k.rev, true);
        ASSERT_NE(e, 0u);
        // The entry is taken out by number. If it was the newest, the next older revision must
        // take its place in the bucket's chain; if it was the handle's last one, the bucket has to
        // move on to the next handle.
        ASSERT_TRUE(repo.hm().unlinkEntry(k.handle, e));
        // The entry is no longer in the chain, so a repeated call finds nothing and must not free
        // it twice.
        EXPECT_FALSE(repo.hm().unlinkEntry(k.handle, e)); // gone already
        EXPECT_EQ(repo.hm().freedEntries().count(e), 1u);
        std::vector<uint8_t> got = repo.read(k.handle, kHandleCur);
        if (k.readAfter == 0)
            EXPECT_TRUE(got.empty());
        else
            EXPECT_EQ(got, Repo::rec(k.handle * 10 + uint64_t(k.readAfter)));
        // The neighbours must still give their newest record: revision 2 for b and c, and revsOfA
        // for a.
        for (uint64_t h : {a, b, c})
            if (h != k.handle)
                EXPECT_EQ(repo.read(h, kHandleCur), Repo::rec(h * 10 + (h == a ? k.revsOfA : 2u)));
        EXPECT_TRUE(repo.structureSound());
    }
}

// When its last handle goes, the bucket's 8 bytes return to zero and the in-use count drops. The
// count decides when the table doubles, so a stale one would make it grow too early.
TEST(HandleManager, EmptiedBucketIsCleared)
{
    Repo repo;
    const uint64_t h = idInBucket(5, 8, 1);
    ASSERT_TRUE(repo.write(h, 1, 1));
    ASSERT_EQ(repo.hm().bucketsInUse(), 1u);
    ASSERT_TRUE(repo.hm().unlinkEntry(h, repo.hm().findNewest(h)));
    EXPECT_EQ(repo.hm().bucketsInUse(), 0u);
    EXPECT_EQ(readFile(repo.handles(".index")).substr(16 + 8 * 5, 8), std::string(8, '\0'));
    EXPECT_TRUE(repo.structureSound());
}

TEST(HandleManager, RecordsSurviveReopening)
{
    Repo repo;
    // The products stay far below 2^56, so the 50 ids have a zero top byte and share bucket 0.
    // Reopening thus has to bring back a long handle chain with three revisions on each handle.
    for (uint64_t i = 1; i <= 50; i++)
        for (uint32_t rev = 1; rev <= 3; rev++)
            ASSERT_TRUE(repo.write(i * 0x0123456789ull, rev, i * 100 + rev));
    ASSERT_TRUE(repo.hm().syncFiles());
    repo.reopen();
    for (uint64_t i = 1; i <= 50; i++)
        for (uint32_t rev = 1; rev <= 3; rev++)
            ASSERT_EQ(repo.read(i * 0x0123456789ull, rev), Repo::rec(i * 100 + rev));
    EXPECT_TRUE(repo.structureSound());
}

// An allocated id is not reserved: findNewest still gives 0 for it. The write inside the loop is
// what claims it, and later ids have to avoid it.
TEST(HandleManager, AllocNewHandleGivesAnUnusedId)
{
    Repo repo;
    std::set<uint64_t> ids;
    for (int i = 0; i < 100; i++) {
        uint64_t id = 0;
        ASSERT_TRUE(repo.hm().allocNewHandle(&id));
        EXPECT_EQ(repo.hm().findNewest(id), 0u);
        ASSERT_TRUE(repo.write(id, 1, uint64_t(i)));
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 100u);
}

TEST(HandleManager, RawAccessByEntryIndex)
{
    Repo repo;
    ASSERT_TRUE(repo.write(0xAA, 1, 1));
    ASSERT_TRUE(repo.write(0xBB, 1, 2));
    ASSERT_TRUE(repo.hm().deleteHandle(0xBB, 2)); // a marker at revision 2 (entry 3)
    std::set<uint32_t> indices;
    ASSERT_TRUE(repo.hm().getHandleEntryIndices(&indices));
    // The marker is counted as well, because the index set covers used entries whether or not they
    // hold a record.
    EXPECT_EQ(indices, (std::set<uint32_t>{1, 2, 3}));

    uint8_t buf[128];
    uint64_t id = 0;
    struct Read {
        uint32_t index;
        uint32_t len;
        bool ok;
    } reads[] = {{1, 128, true}, {2, 200, true}, {3, 128, false}, {1, 127, false}, {0, 128, false}, {257, 128, false}};
    // The length is the buffer size and needs to be at least 128, so 200 is accepted and 127 is
    // not. Entry 3 is a marker without a record, 0 is the file header, and 257 is one past the
    // last entry.
    for (const Read &r : reads) {
        std::vector<uint8_t> big(256);
        EXPECT_EQ(repo.hm().readHandleEntryData(r.index, big.data(), r.len, &id), r.ok) << r.index;
    }
    ASSERT_TRUE(repo.hm().readHandleEntryData(1, buf, 128, &id));
    EXPECT_EQ(id, 0xAAu);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 128), Repo::rec(1));

    hmtest::Record fresh = makeRecord(42);
    EXPECT_FALSE(repo.hm().writeHandleEntryData(1, fresh.data(), 127));
    EXPECT_FALSE(repo.hm().writeHandleEntryData(3, fresh.data(), 128)); // marker
    EXPECT_FALSE(repo.hm().writeHandleEntryData(300, fresh.data(), 128));
    // Replacing the data of an entry is not a new write: the timestamp and revision must stay,
    // while the CRC has to be recomputed or the next read would reject the record.
    uint64_t before = repo.hm().entryAt(1).timestamp();
    ASSERT_TRUE(repo.hm().writeHandleEntryData(1, fresh.data(), 128));
    EXPECT_EQ(repo.read(0xAA, kHandleCur), Repo::rec(42)); // CRC follows the new bytes
    EXPECT_EQ(repo.hm().entryAt(1).timestamp(), before);
    EXPECT_EQ(repo.hm().entryAt(1).revID(), 1u);
}

// Read-only: the files must exist; reads work (a bad record is passed over),
// every change is refused and nothing reaches the folder.
TEST(HandleManager, ReadOnlyStoreNeverTouchesTheFolder)
{
    Repo repo;
    ASSERT_TRUE(repo.write(0x1, 1, 1));
    ASSERT_TRUE(repo.write(0x1, 2, 2));
    ASSERT_TRUE(repo.write(0x2, 1, 3));
    repo.poke(repo.hm().findNewest(0x1), 150, 0xEE); // a bad record at revision 2
    ASSERT_TRUE(repo.hm().syncFiles());
    repo.close();
    // Taken after the sync and close, so nothing from the first store can still change the files.
    const std::string index = readFile(repo.handles(".index"));
    const std::string entries = readFile(repo.handles(".entries"));

    {
        HandleManager ro(&repo.fs(), &repo.props(), true);
        ASSERT_TRUE(ro.isOpen());
        EXPECT_TRUE(ro.isReadOnly());
        uint8_t buf[128];
        uint32_t len = 0;
        ASSERT_TRUE(ro.readHandle(0x2, buf, 128, &len, kHandleCur, nullptr, 0));
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + 128), Repo::rec(3));
        ASSERT_TRUE(ro.readHandle(0x1, buf, 128, &len, kHandleCur, nullptr, 0)); // falls back to revision 1
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + 128), Repo::rec(1));
        std::list<ExtHandleDesc> list;
        EXPECT_TRUE(ro.getHandleInfo(0, &list));
        // Two revisions of 0x1, the bad one included, and one of 0x2.
        EXPECT_EQ(list.size(), 3u); // a read drops nothing, not even in memory
        EXPECT_EQ(ro.olderServed(), 1u);

        hmtest::Record r = makeRecord(9);
        uint64_t id;
        EXPECT_FALSE(ro.writeHandle(0x3, r.data(), 128, 1, 0));
        EXPECT_FALSE(ro.deleteHandle(0x2, kHandleCur));
        EXPECT_FALSE(ro.allocNewHandle(&id));
        EXPECT_FALSE(ro.reconstruct());
        EXPECT_FALSE(ro.writeHandleEntryData(1, r.data(), 128));
        EXPECT_FALSE(ro.appendDeletedRegistry({{0x2, 1, 0, true}}));
        EXPECT_EQ(ro.sweepUnmarked(), 0);
        // With no changes to write there is nothing to do, so these two report success where the
        // changing calls report failure.
        EXPECT_TRUE(ro.syncFiles());
        EXPECT_TRUE(ro.releaseFreed());
    }
    EXPECT_EQ(readFile(repo.handles(".index")), index);
    EXPECT_EQ(readFile(repo.handles(".entries")), entries);
    EXPECT_FALSE(fileExists(repo.registry(1)));

    // The index is still there; one missing file is enough to leave a read-only store closed, and
    // opening must not create it.
    ASSERT_EQ(::unlink(repo.handles(".entries").c_str()), 0);
    HandleManager missing(&repo.fs(), &repo.props(), true);
    EXPECT_FALSE(missing.isOpen());
    EXPECT_FALSE(fileExists(repo.handles(".entries")));
}

// A full disk: the entries file cannot grow; the write fails, is logged, and
// everything written before stays readable.
TEST(HandleManager, FullDiskFailsTheWriteAndKeepsTheRest)
{
    testutil::TmpfsMount mnt("size=512k");
    if (!mnt.mounted())
        GTEST_SKIP() << "needs root and a tmpfs mount";
    {
        LogCapture log;
        LocalClientFS fs(mnt.path().c_str());
        RepositoryProperties props(&fs);
        ASSERT_EQ(::mkdir((mnt.path() + "/.handles").c_str(), 0777), 0);
        HandleManager hm(&fs, &props);
        ASSERT_TRUE(hm.isOpen());
        uint64_t written = 0;
        // 10,000 is just a ceiling to end the loop. The file grows by 65,536 bytes at a time, and
        // the eighth growth would need 2049 * 256 = 524,544 bytes, more than the 524,288 of the
        // mount, so a write fails well before that.
        for (; written < 10000; written++) {
            hmtest::Record r = makeRecord(written);
            // Multiplying by an odd number modulo 2^64 gives distinct ids for distinct counts and
            // spreads them over the buckets, so the index grows on the same disk too.
            if (!hm.writeHandle((written + 1) * 0x9E3779B97F4A7C15ull, r.data(), 128, 1, 0))
                break;
        }
        ASSERT_LT(written, 10000u);
        // More than 256 records means the file had grown at least twice before the failure.
        EXPECT_GT(written, 256u);
        EXPECT_TRUE(log.contains("ERROR: HandleManager:allocEntry - unable to expand entries files: "));
        for (uint64_t i = 0; i < written; i++) {
            uint8_t buf[128];
            uint32_t len;
            ASSERT_TRUE(hm.readHandle((i + 1) * 0x9E3779B97F4A7C15ull, buf, 128, &len, kHandleCur, nullptr, 0)) << i;
            hmtest::Record r = makeRecord(i);
            ASSERT_EQ(memcmp(buf, r.data(), 128), 0);
        }
        // The refused handle must not be in the index, as no entry was allocated for it.
        EXPECT_EQ(hm.findNewest((written + 1) * 0x9E3779B97F4A7C15ull), 0u);
        EXPECT_TRUE(hm.syncFiles());
    }
}
