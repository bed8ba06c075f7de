// Chunk index: files at opening, the hash table of chains, entries, doubling
// (including failures of the swap), in-place id changes.
#include "IndexFileManagerFixture.h"

#include <cstring>

using namespace ifmtest;
using testutil::readFile;

namespace {

// Shows bytes in file order, so an expected string pins the byte order on disk as well as the
// values. Nothing checks the range: offset + n must not exceed the size of bytes.
std::string hex(const std::string &bytes, size_t offset, size_t n)
{
    return testutil::toHex(reinterpret_cast<const uint8_t *>(bytes.data()) + offset, n);
}

} // namespace

TEST(IndexFileManager, NewIndexFilesAndFirstAllocEntry)
{
    Repo repo;
    IndexFileManager &ifm = repo.ifm();
    ASSERT_TRUE(ifm.isValid());
    EXPECT_EQ(ifm.bucketCount(), 256u);
    EXPECT_EQ(ifm.usedBucketCount(), 0u);
    EXPECT_EQ(ifm.firstFreeEntry(), 0u);

    std::string index = readFile(repo.idx(".index"));
    // 16 bytes of header plus 256 buckets of 8 bytes. Doubling later gives 16 + 512 x 8 = 4112.
    ASSERT_EQ(index.size(), 2064u);
    EXPECT_EQ(hex(index, 0, 16), "54585250000100000000000000000000");
    EXPECT_EQ(index.substr(16), std::string(2048, '\0'));
    // One zeroed record from the start: record 0 stands for no chunk, so an entry number of 0 can
    // mean "none", and its first word is the head of the vacant list.
    EXPECT_EQ(readFile(repo.idx(".entries")), std::string(64, '\0'));
    std::string meta = readFile(repo.idx(".meta"));
    ASSERT_EQ(meta.size(), 2112u);
    EXPECT_EQ(hex(meta, 0, 4), "ffffffff");
    EXPECT_EQ(meta.substr(4), std::string(2108, '\0'));

    // The first allocation grows both files by 1024 records, to 1025. Entry 1 is handed out, and 2
    // to 1024 are linked in rising order through chainNext, the same field that links the chains
    // of the table.
    EXPECT_EQ(ifm.allocEntry(), 1u);
    EXPECT_EQ(ifm.firstFreeEntry(), 2u);
    EXPECT_EQ(ifm.entryRecordCount(), 1025u);
    EXPECT_EQ(readFile(repo.idx(".entries")).size(), 1025u * 64);
    EXPECT_EQ(readFile(repo.idx(".meta")).size(), 2080u + 32 * 1025);
    uint32_t walked = 0;
    for (uint32_t e = ifm.firstFreeEntry(); e != 0; e = repo.entry(e).chainNext()) {
        EXPECT_EQ(e, walked + 2);
        walked++;
    }
    EXPECT_EQ(walked, 1023u); // entries 2 to 1024
    EXPECT_EQ(ifm.allocEntry(), 2u);
    EXPECT_EQ(ifm.firstFreeEntry(), 3u);
}

TEST(IndexFileManager, BucketIsTheTopBitsOfTheKey)
{
    struct Case {
        uint8_t b28, b29, b30, b31;
        uint32_t bucket256, bucket512;
    };
    // The bucket is the key shifted right, by 24 for 256 buckets and by 23 for 512, with id byte
    // 31 as the highest. Row four: 0x78563412 >> 24 = 0x78, and >> 23 = 0xF0, as the top bit of
    // 0x56 is 0. Doubling therefore sends bucket b to 2b or 2b + 1.
    const Case cases[] = {
        {0x00, 0x00, 0x00, 0xFF, 255, 510},
        {0x00, 0x00, 0x80, 0xFF, 255, 511},
        {0xFF, 0xFF, 0xFF, 0x00, 0, 1},
        {0x12, 0x34, 0x56, 0x78, 0x78, 0xF0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bucket256);
        Repo repo;
        StoreDescID id = makeId(7, uint32_t(c.b28) | (uint32_t(c.b29) << 8) | (uint32_t(c.b30) << 16) |
                                       (uint32_t(c.b31) << 24));
        ASSERT_TRUE(repo.write(id, 100));
        uint32_t e = repo.ifm().findEntry(id);
        ASSERT_NE(e, 0u);
        std::string index = readFile(repo.idx(".index"));
        // A bucket is an entry number followed by the key of that entry. The top bit of the first
        // word marks a chain of more than one; the word equals e exactly because this id is alone.
        size_t at = 16 + 8 * c.bucket256;
        EXPECT_EQ(loadBE32(reinterpret_cast<const uint8_t *>(index.data()) + at), e);
        // The key is stored as id bytes 31, 30, 29, 28.
        const uint8_t stored[4] = {c.b31, c.b30, c.b29, c.b28};
        EXPECT_EQ(hex(index, at + 4, 4), testutil::toHex(stored, 4));

        // Fill 129 buckets other than this one's to double the table.
        uint32_t filled = 0;
        for (uint32_t b = 0; filled < 129; b++) {
            if (b == c.bucket256)
                continue;
            // This id's bucket already counts as used, so the 128th filler makes 129 of 256 and
            // doubles the table; the last one goes into the larger table. Skipping the id's own
            // bucket keeps it unchained, so that its word can be compared with e again below.
            ASSERT_TRUE(repo.write(makeId(1000 + b, keyForBucket(b, 8)), 100));
            filled++;
        }
        ASSERT_EQ(repo.ifm().bucketCount(), 512u);
        index = readFile(repo.idx(".index"));
        EXPECT_EQ(loadBE32(reinterpret_cast<const uint8_t *>(index.data()) + 16 + 8 * c.bucket512), e);
        EXPECT_EQ(repo.ifm().findEntry(id), e);
        EXPECT_TRUE(repo.tableConsistent());
    }
}

TEST(IndexFileManager, DoublesWhenMoreThanHalfTheBucketsAreUsed)
{
    Repo repo;
    std::vector<StoreDescID> ids;
    // Three ids per bucket in 128 buckets; in the first 64 the second id has
    // bit 23 of its key set, so the doubling must split those chains.
    for (uint32_t b = 0; b < 128; b++) {
        for (uint32_t j = 0; j < 3; j++) {
            uint32_t salt = (b < 64 && j == 1) ? (0x00800000u | j) : j;
            ids.push_back(makeId(b * 10 + j, keyForBucket(b, 8, salt)));
            ASSERT_TRUE(repo.write(ids.back(), 600));
        }
    }
    // Load is measured in used buckets, not in entries: 384 ids sit in 128 buckets, exactly half,
    // and the table stays as it is. The next id goes into the empty bucket 200 and crosses the
    // limit.
    EXPECT_EQ(repo.ifm().bucketCount(), 256u);
    EXPECT_EQ(repo.ifm().usedBucketCount(), 128u);
    EXPECT_EQ(readFile(repo.idx(".index")).size(), 2064u);

    ids.push_back(makeId(99999, keyForBucket(200, 8)));
    ASSERT_TRUE(repo.write(ids.back(), 600)); // 129 used of 256
    EXPECT_EQ(repo.ifm().bucketCount(), 512u);
    EXPECT_EQ(readFile(repo.idx(".index")).size(), 4112u);
    EXPECT_FALSE(testutil::fileExists(repo.idx(".index.bak")));
    EXPECT_FALSE(testutil::fileExists(repo.idx(".index.tmp")));
    for (const StoreDescID &id : ids)
        EXPECT_NE(repo.ifm().findEntry(id), 0u);
    EXPECT_TRUE(repo.tableConsistent());
    // 64 split chains give two buckets each, 64 whole chains and the new id one.
    EXPECT_EQ(repo.ifm().usedBucketCount(), 64u * 2 + 64 + 1);
    std::string index = readFile(repo.idx(".index"));
    const uint8_t *p = reinterpret_cast<const uint8_t *>(index.data());
    EXPECT_EQ(loadBE32(p + 8), 193u);
    // Ids 0 and 2 stay linked in bucket 0 with the chain bit set, and id 1, whose key has bit 23
    // set, moves to bucket 1 without it.
    EXPECT_EQ(loadBE32(p + 16 + 8 * 0), 0x80000000u | repo.ifm().findEntry(ids[0])); // ids 0 and 2
    EXPECT_EQ(loadBE32(p + 16 + 8 * 1), repo.ifm().findEntry(ids[1]));               // id 1 alone
    EXPECT_EQ(loadBE32(p + 16 + 8 * 200), 0x80000000u | repo.ifm().findEntry(ids[300])); // bucket 100, whole

    repo.reopen();
    EXPECT_EQ(repo.ifm().bucketCount(), 512u);
    for (const StoreDescID &id : ids)
        EXPECT_NE(repo.ifm().findEntry(id), 0u);
}

// A doubling whose swap fails must leave an index that still finds every chunk.
TEST(IndexFileManager, FailedDoublingKeepsEveryChunkFindable)
{
    // The directory at .index.bak makes a real rename fail, and the file inside stops it from
    // being removed as an empty one. The other two faults are injected by number: 2 for the second
    // rename, 3 for the index file missing before it is mapped again.
    enum Fault { BakIsDirectory, SecondRenameFails, IndexVanishesBeforeRemap };
    for (Fault fault : {BakIsDirectory, SecondRenameFails, IndexVanishesBeforeRemap}) {
        SCOPED_TRACE(int(fault));
        Repo repo;
        LogCapture log;
        std::vector<StoreDescID> ids;
        for (uint32_t b = 0; b < 128; b++) {
            for (uint32_t j = 0; j < 3; j++) {
                uint32_t salt = (b < 64 && j == 1) ? (0x00800000u | j) : j;
                ids.push_back(makeId(b * 10 + j, keyForBucket(b, 8, salt)));
                ASSERT_TRUE(repo.write(ids.back(), 700));
            }
        }
        if (fault == BakIsDirectory) {
            ASSERT_EQ(::mkdir(repo.idx(".index.bak").c_str(), 0777), 0);
            testutil::writeFile(repo.idx(".index.bak/keep"), "x");
        } else {
            repo.ifm().setDoublingFault(fault == SecondRenameFails ? 2 : 3);
        }
        // The 128 buckets filled above are exactly half, so this id starts the doubling. Its write
        // must succeed although the doubling fails, because the table of 256 buckets can still
        // take the id.
        ids.push_back(makeId(5000, keyForBucket(130, 8)));
        ASSERT_TRUE(repo.write(ids.back(), 700));
        EXPECT_TRUE(repo.ifm().isValid());
        EXPECT_TRUE(log.contains(fault == IndexVanishesBeforeRemap ? "ERROR: unexpected result from re-opening index file"
                                                                   : "ERROR: unable to rename file: "));
        EXPECT_EQ(repo.ifm().bucketCount(), 256u);
        for (const StoreDescID &id : ids)
            EXPECT_NE(repo.ifm().findEntry(id), 0u);
        EXPECT_TRUE(repo.tableConsistent());

        // Removal and insertion still work on the kept table.
        EXPECT_TRUE(repo.ifm().removeChunk(ids[4]));
        EXPECT_EQ(repo.ifm().findEntry(ids[4]), 0u);
        ids.erase(ids.begin() + 4);
        EXPECT_TRUE(repo.tableConsistent());

        // Once the obstacle is gone the next insertion into an empty bucket doubles.
        repo.ifm().setDoublingFault(0);
        ::unlink(repo.idx(".index.bak/keep").c_str());
        ::rmdir(repo.idx(".index.bak").c_str());
        ids.push_back(makeId(5001, keyForBucket(140, 8)));
        ASSERT_TRUE(repo.write(ids.back(), 700));
        EXPECT_EQ(repo.ifm().bucketCount(), 512u);
        for (const StoreDescID &id : ids)
            EXPECT_NE(repo.ifm().findEntry(id), 0u);
        EXPECT_TRUE(repo.tableConsistent());
        repo.reopen();
        for (const StoreDescID &id : ids)
            EXPECT_NE(repo.ifm().findEntry(id), 0u);
        EXPECT_TRUE(repo.countersMatchRecount());
    }
}

TEST(IndexFileManager, LeftoverBackupAtOpeningRebuildsTheTable)
{
    Repo repo;
    std::vector<StoreDescID> ids;
    for (uint32_t i = 0; i < 40; i++) {
        ids.push_back(makeId(i, keyForBucket(i % 5, 8, i)));
        ASSERT_TRUE(repo.write(ids.back(), 300));
    }
    repo.close();
    // A doubling interrupted after the swap: the table file is fine, .bak remains.
    testutil::writeFile(repo.idx(".index.bak"), readFile(repo.idx(".index")));
    LogCapture log;
    repo.open();
    // The backup is an exact copy of the table, so its presence alone causes the rebuild. It must
    // be gone afterwards, or the next opening would rebuild again.
    EXPECT_TRUE(log.contains("WARN: IndexFileManager: index files do not agree"));
    EXPECT_FALSE(testutil::fileExists(repo.idx(".index.bak")));
    for (const StoreDescID &id : ids)
        EXPECT_NE(repo.ifm().findEntry(id), 0u);
    EXPECT_TRUE(repo.tableConsistent());
}

TEST(IndexFileManager, InsertingAnIdAlreadyInItsChainIsRefused)
{
    Repo repo;
    StoreDescID a = makeId(1, keyForBucket(9, 8, 1));
    StoreDescID b = makeId(2, keyForBucket(9, 8, 2));
    ASSERT_TRUE(repo.write(a, 100));
    ASSERT_TRUE(repo.write(b, 100));
    uint32_t spare = repo.ifm().allocEntry();
    EXPECT_FALSE(repo.ifm().insertIndex(b, spare)); // b is the last entry of the chain
    EXPECT_FALSE(repo.ifm().insertIndex(a, spare));
    EXPECT_FALSE(repo.ifm().insertIndex(a, 0));
    // allocChunk of a present id fails and leaves nothing behind.
    Counters before = repo.counters();
    // The failing allocation must give back any entry or region it took; a leftover would show as
    // a mismatch between the counters and a recount.
    EXPECT_FALSE(repo.write(b, 100));
    EXPECT_TRUE(repo.countersMatchRecount());
    EXPECT_EQ(repo.counters().referenced, before.referenced);
    EXPECT_TRUE(repo.tableConsistent());
}

TEST(IndexFileManager, RemovingEntriesFromChains)
{
    struct Case {
        int chainLength;
        int removeAt; // position in the chain
        bool chainedAfter;
        uint32_t usedAfter;
    };
    const Case cases[] = {
        {2, 1, false, 1}, // the second of two: the chained bit is cleared
        {2, 0, false, 1}, // the first of two: the other becomes first, alone
        {3, 0, true, 1},  // the first of three: key follows the new first entry
        {3, 1, true, 1},
        {1, 0, false, 0}, // the only entry: the bucket empties
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.chainLength) + "/" + std::to_string(c.removeAt));
        Repo repo;
        std::vector<StoreDescID> ids;
        for (int i = 0; i < c.chainLength; i++) {
            // The salts 0x100, 0x200 and 0x300 stay below the top byte, so the ids share bucket 17
            // but have different keys. Position in the chain is the order of writing.
            ids.push_back(makeId(i + 1, keyForBucket(17, 8, 0x100 * (i + 1))));
            ASSERT_TRUE(repo.write(ids.back(), 100));
        }
        ASSERT_TRUE(repo.ifm().removeChunk(ids[c.removeAt]));
        EXPECT_FALSE(repo.ifm().removeChunk(ids[c.removeAt]));
        std::string index = readFile(repo.idx(".index"));
        const uint8_t *bucket = reinterpret_cast<const uint8_t *>(index.data()) + 16 + 8 * 17;
        // The chain bit must go when one entry is left, while the used count drops just when the
        // bucket empties. An empty bucket is zeroed whole, key included.
        EXPECT_EQ((loadBE32(bucket) & 0x80000000u) != 0, c.chainedAfter);
        EXPECT_EQ(repo.ifm().usedBucketCount(), c.usedAfter);
        if (c.usedAfter == 0) {
            EXPECT_EQ(hex(index, 16 + 8 * 17, 8), "0000000000000000");
        }
        for (int i = 0; i < c.chainLength; i++)
            EXPECT_EQ(repo.ifm().findEntry(ids[i]) != 0, i != c.removeAt);
        EXPECT_TRUE(repo.tableConsistent());
        EXPECT_TRUE(repo.countersMatchRecount());
    }
}

// A chain longer than the walk limit (built straight into the files).
TEST(IndexFileManager, FindEntryGivesUpAfter65538Links)
{
    // Two links more than the walk covers: ids 65539 and 65540 are not found though both are
    // linked. Such a limit bounds the time spent on a chain that loops back.
    const uint32_t chain = 65540;
    const uint32_t records = chain + 1;
    Repo repo;
    repo.close();
    // The three files have to agree with one another; otherwise opening would rebuild them, and
    // the chain made here by hand would not be what is tested.
    std::string index(2064, '\0');
    memcpy(&index[0], "TXRP\x00\x01", 6);
    storeBE32(reinterpret_cast<uint8_t *>(&index[8]), 1);
    storeBE32(reinterpret_cast<uint8_t *>(&index[16]), 0x80000001u); // bucket 0: chained, first entry 1
    std::string entries(size_t(records) * 64, '\0');
    for (uint32_t i = 1; i <= chain; i++) {
        uint8_t *rec = reinterpret_cast<uint8_t *>(&entries[size_t(i) * 64]);
        storeBE32(rec, i < chain ? i + 1 : 0);
        // The largest key is 0x100 + 65540 = 0x10104, far below 0x01000000, so its top byte is 0
        // and each id belongs in bucket 0.
        StoreDescID id = makeId(i, 0x00000100u + i); // bucket 0, distinct ids
        memcpy(rec + 4, id.id, 32);
        storeBE32(rec + 40, 1);              // cluster 1
        storeBE24(rec + 44, (i - 1) % 60000); // places do not matter here
        storeBE24(rec + 47, 100);
    }
    // Second word of bucket 0: the key of its first entry, 0x100 + 1, which has to match the id of
    // entry 1.
    storeBE32(reinterpret_cast<uint8_t *>(&index[20]), 0x00000101u);
    std::string meta(2080 + 32 * size_t(records), '\0');
    storeBE32(reinterpret_cast<uint8_t *>(&meta[0]), chain);
    testutil::writeFile(repo.idx(".index"), index);
    testutil::writeFile(repo.idx(".entries"), entries);
    testutil::writeFile(repo.idx(".meta"), meta);
    repo.open();
    ASSERT_TRUE(repo.ifm().isValid());
    EXPECT_EQ(repo.ifm().findEntry(makeId(1, 0x101)), 1u);
    EXPECT_EQ(repo.ifm().findEntry(makeId(65538, 0x100 + 65538)), 65538u);
    EXPECT_EQ(repo.ifm().findEntry(makeId(65539, 0x100 + 65539)), 0u);
    EXPECT_EQ(repo.ifm().findEntry(makeId(65540, 0x100 + 65540)), 0u);
}

TEST(IndexFileManager, ACyclicChainIsNeitherWalkedForeverNorExtended)
{
    Repo repo;
    StoreDescID a = makeId(1, keyForBucket(3, 8, 1));
    StoreDescID b = makeId(2, keyForBucket(3, 8, 2));
    ASSERT_TRUE(repo.write(a, 100));
    ASSERT_TRUE(repo.write(b, 100));
    uint32_t eb = repo.ifm().findEntry(b);
    repo.close();
    // Point b's chainNext back at a (entry 1).
    int fd = ::open(repo.idx(".entries").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    uint8_t word[4];
    // The link is the first word of a 64-byte record, hence the offset eb x 64 below. The chain
    // then runs a, b, a and has no end.
    storeBE32(word, 1);
    ASSERT_EQ(::pwrite(fd, word, 4, off_t(eb) * 64), 4);
    ::close(fd);
    repo.open();
    LogCapture log;
    EXPECT_EQ(repo.ifm().findEntry(makeId(3, keyForBucket(3, 8, 3))), 0u);
    // A new id goes to the end of its chain, and this chain has none, so the insertion is refused
    // and the counters must still agree.
    EXPECT_FALSE(repo.write(makeId(3, keyForBucket(3, 8, 3)), 100));
    EXPECT_TRUE(log.contains("broken chain"));
    EXPECT_TRUE(repo.countersMatchRecount());
    // Doubling meets the cycle and rebuilds instead, which mends the chain.
    std::vector<StoreDescID> others;
    // Together with bucket 3 the 128th write (b = 137) makes 129 used buckets, and there the
    // doubling starts. The loop variable hides the id b, which is used again after the loop.
    for (uint32_t b = 10; b < 140; b++) {
        others.push_back(makeId(100 + b, keyForBucket(b, 8)));
        ASSERT_TRUE(repo.write(others.back(), 100));
    }
    EXPECT_TRUE(log.contains("ERROR: IndexFileManager: broken chain while doubling the index - rebuilding\n"));
    EXPECT_EQ(repo.ifm().bucketCount(), 512u);
    EXPECT_TRUE(repo.write(makeId(3, keyForBucket(3, 8, 3)), 100));
    for (const StoreDescID &id : others)
        EXPECT_NE(repo.ifm().findEntry(id), 0u);
    EXPECT_NE(repo.ifm().findEntry(a), 0u);
    EXPECT_NE(repo.ifm().findEntry(b), 0u);
    EXPECT_TRUE(repo.tableConsistent());
    EXPECT_TRUE(repo.countersMatchRecount());
}

TEST(IndexFileManager, ReplaceChunkIdIsFoundOnlyAfterARebuild)
{
    Repo repo;
    StoreDescID oldId = makeId(1, keyForBucket(10, 8));
    StoreDescID newId = makeId(2, keyForBucket(200, 8));
    ClusterFields place;
    ASSERT_TRUE(repo.write(oldId, 2000, &place));
    uint32_t e = repo.ifm().findEntry(oldId);
    // Rewrites the id inside the record and leaves the table alone. newId is then sought in bucket
    // 200, which is empty, and oldId in bucket 10, whose entry no longer carries it. 1990 bytes
    // take 4 segments like 2000, so no gap arises.
    ASSERT_TRUE(repo.ifm().replaceChunkId(oldId, newId, 1990));
    EXPECT_EQ(repo.ifm().findEntry(newId), 0u);
    EXPECT_EQ(repo.ifm().findEntry(oldId), 0u);
    EXPECT_EQ(repo.entry(e).size(), 1990u);
    EXPECT_TRUE(repo.countersMatchRecount());
    ASSERT_TRUE(repo.ifm().reconstruct());
    EXPECT_EQ(repo.ifm().findEntry(newId), e);
    ClusterFields after = repo.place(newId);
    EXPECT_EQ(after.cluster, place.cluster);
    EXPECT_EQ(after.segOffset, place.segOffset);
    EXPECT_EQ(after.size, 1990u);
    EXPECT_EQ(repo.total(newId), 1);
}

TEST(IndexFileManager, TransferChunkRefsCopiesOnlyTheReferenceFields)
{
    Repo repo;
    repo.setRevs(4, 3);
    StoreDescID a = makeId(1, keyForBucket(1, 8));
    StoreDescID b = makeId(2, keyForBucket(2, 8));
    ASSERT_TRUE(repo.write(a, 100));
    ClusterFields pb;
    ASSERT_TRUE(repo.write(b, 5000, &pb));
    ClusterFields ignored;
    // The two increments differ in the fourth argument and give a counts that b, written once,
    // does not have; a transfer that copied nothing would be noticed.
    ASSERT_TRUE(repo.ifm().incChunkRef(a, &ignored, 4, false, true));
    ASSERT_TRUE(repo.ifm().incChunkRef(a, &ignored, 4, true, true));
    IFMEntriesItem ea = repo.entry(repo.ifm().findEntry(a));
    uint32_t eb = repo.ifm().findEntry(b);
    ASSERT_TRUE(repo.ifm().transferChunkRefs(a, b));
    IFMEntriesItem after = repo.entry(eb);
    EXPECT_EQ(after.refCount(), ea.refCount());
    EXPECT_EQ(after.syncCount(), ea.syncCount());
    EXPECT_EQ(after.pendingCount(), ea.pendingCount());
    EXPECT_EQ(after.markerRev(), ea.markerRev());
    EXPECT_EQ(after.pendingRev(), ea.pendingRev());
    EXPECT_TRUE(after.idEquals(b));
    EXPECT_EQ(after.cluster(), pb.cluster);
    EXPECT_EQ(after.segOffset(), pb.segOffset);
    EXPECT_EQ(after.size(), 5000u);
    EXPECT_FALSE(repo.ifm().transferChunkRefs(a, makeId(9, 9)));
    EXPECT_TRUE(repo.countersMatchRecount());
}

TEST(IndexFileManager, LookupWithTouchGivesANewStamp)
{
    Repo repo;
    StoreDescID a = makeId(1, 1);
    ASSERT_TRUE(repo.write(a, 100));
    uint32_t e = repo.ifm().findEntry(a);
    uint64_t stamp = repo.meta(e).lruStamp();
    ClusterFields p;
    // Without touch the stamp stays, so a plain lookup does not change the order of use. With it,
    // the entry takes the next counter value and becomes the most recent one.
    ASSERT_TRUE(repo.ifm().lookupChunk(a, &p, false));
    EXPECT_EQ(repo.meta(e).lruStamp(), stamp);
    ASSERT_TRUE(repo.ifm().lookupChunk(a, &p, true));
    EXPECT_EQ(repo.meta(e).lruStamp(), stamp + 1);
    EXPECT_EQ(repo.ifm().lruCounter(), stamp + 1);
    EXPECT_FALSE(repo.ifm().lookupChunk(makeId(2, 2), &p, true));
    // The counter is the highest stamp again after reopening.
    repo.reopen();
    EXPECT_EQ(repo.ifm().lruCounter(), stamp + 1);
}

TEST(IndexFileManager, IndexWithoutMagicIsLoggedAndUsed)
{
    Repo repo;
    StoreDescID a = makeId(1, 1);
    ASSERT_TRUE(repo.write(a, 100));
    repo.close();
    int fd = ::open(repo.idx(".index").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Just the four magic bytes are overwritten; buckets and file sizes still fit. Opening logs
    // the error and goes on to find chunks.
    ASSERT_EQ(::pwrite(fd, "XXXX", 4, 0), 4);
    ::close(fd);
    LogCapture log;
    repo.open();
    EXPECT_TRUE(log.contains("ERROR: IndexFileManager: invalid index file!\n"));
    EXPECT_TRUE(repo.ifm().isValid());
    EXPECT_NE(repo.ifm().findEntry(a), 0u);
}

TEST(IndexFileManager, UnmappableFilesMakeTheIndexRefuseEverything)
{
    Repo repo;
    repo.close();
    // Opening creates files that are missing, so the directory has to go as well. rmdir works on
    // an empty directory alone, which also confirms that nothing else was left in it.
    for (const char *name : {".index", ".entries", ".meta"})
        ::unlink(repo.idx(name).c_str());
    ASSERT_EQ(::rmdir((repo.root() + "/.idx").c_str()), 0);
    LogCapture log;
    repo.open();
    EXPECT_FALSE(repo.ifm().isValid());
    EXPECT_TRUE(log.contains("ERROR: IndexFileManager unable to open file "));
    StoreDescID a = makeId(1, 1);
    ClusterFields p;
    // Each call reports failure in its own way: false, or 0 where an entry number or a count is
    // expected.
    EXPECT_FALSE(repo.ifm().allocChunk(a, 100, 1, false, true, &p));
    EXPECT_EQ(repo.ifm().allocEntry(), 0u);
    EXPECT_EQ(repo.ifm().popFree(100), 0u);
    EXPECT_EQ(repo.ifm().findEntry(a), 0u);
    EXPECT_FALSE(repo.ifm().insertIndex(a, 1));
    EXPECT_FALSE(repo.ifm().lookupChunk(a, &p, true));
    EXPECT_FALSE(repo.ifm().reconstruct());
    std::list<ExtStoreDescID> list;
    EXPECT_FALSE(repo.ifm().getChunkInfo(0, &list));
    EXPECT_EQ(repo.ifm().discardUncommitted(true, true), 0u);
}

TEST(IndexFileManager, FreeEntryHeadOutOfRangeRebuildsTheFreeList)
{
    Repo repo;
    StoreDescID a = makeId(1, 1);
    ASSERT_TRUE(repo.write(a, 100)); // entry 1; 2 to 1024 vacant
    int fd = ::open(repo.idx(".entries").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    uint8_t word[4];
    // Head of the vacant list, written into record 0 while the index is open; the log below quotes
    // 99999, so the manager reads it from the shared file. It then links the vacant records again,
    // and the lowest, 2, is handed out. Entry 1 holds a chunk and must not get onto that list.
    storeBE32(word, 99999);
    ASSERT_EQ(::pwrite(fd, word, 4, 0), 4);
    ::close(fd);
    LogCapture log;
    EXPECT_EQ(repo.ifm().allocEntry(), 2u);
    EXPECT_TRUE(log.contains("ERROR: IndexFileManager::allocEntry - firstFree(99999) >= numEntries(1025)\n"));
    EXPECT_EQ(repo.ifm().firstFreeEntry(), 3u);
    EXPECT_NE(repo.ifm().findEntry(a), 0u);
}

// Growing the entries on a full volume fails cleanly; what was there stays usable.
TEST(IndexFileManager, EntriesGrowthFailureOnAFullVolume)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a tmpfs";
    testutil::TempDir dir;
    std::string mnt = dir.file("mnt");
    ASSERT_EQ(::mkdir(mnt.c_str(), 0777), 0);
    // 1025 records need 65600 bytes in .entries and 34880 in .meta, with 2064 for the table:
    // 102544 of the 131072 on the volume. Growing by another 1024 records would take .entries
    // alone to 131136, so a second growth cannot succeed.
    if (testutil::runCommand({"mount", "-t", "tmpfs", "-o", "size=128k", "tmpfs", mnt}).exitCode != 0)
        GTEST_SKIP() << "cannot mount a tmpfs";
    {
        Repo repo(mnt);
        repo.props().setCurRevID(1);
        LogCapture log;
        std::vector<StoreDescID> ids;
        bool failed = false;
        // 3000 is a bound that ends the loop even if growth goes on working. Failure is expected
        // at the 1025th write, once entries 1 to 1024 are used.
        for (uint32_t i = 0; i < 3000 && !failed; i++) {
            StoreDescID id = makeId(i, keyForBucket(i % 100, 8, i)); // 100 buckets: no doubling
            if (repo.write(id, 100))
                ids.push_back(id);
            else
                failed = true;
        }
        EXPECT_TRUE(failed);
        EXPECT_EQ(ids.size(), 1024u);
        EXPECT_TRUE(log.contains("ERROR: IndexFileManager:allocEntry - unable to expand entries files: "));
        EXPECT_TRUE(log.contains("ERROR: unable to popFree => entryIndex = 0\n"));
        EXPECT_TRUE(repo.ifm().isValid());
        for (const StoreDescID &id : ids)
            EXPECT_NE(repo.ifm().findEntry(id), 0u);
        EXPECT_TRUE(repo.countersMatchRecount());
        // Space freed by removals is still usable.
        ASSERT_TRUE(repo.ifm().removeChunk(ids[5]));
        EXPECT_TRUE(repo.write(makeId(7777, 7777), 100));
        repo.close();
    }
    EXPECT_EQ(testutil::runCommand({"umount", mnt}).exitCode, 0);
}
