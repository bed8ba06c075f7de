// Rebuild of the handle index from the entries, duplicate settlement, and mark
// and sweep.
#include "HandleManagerFixture.h"

#include <algorithm>

using hmtest::LogCapture;
using hmtest::Repo;
using testutil::readFile;

namespace {

const uint32_t kRebuildCur = HandleManager::kCurrentRev;
const uint64_t kT1 = 0x0000100000000001ull;
const uint64_t kT2 = 0x0000100000000002ull;
const uint64_t kT3 = 0x0000100000000003ull;

// Zeroes the bucket table on disk, as if the index had been lost.
void wipeIndex(Repo &repo)
{
    repo.close();
    std::string index = readFile(repo.handles(".index"));
    index.replace(8, index.size() - 8, std::string(index.size() - 8, '\0'));
    testutil::writeFile(repo.handles(".index"), index);
    repo.open();
}

// Entries on the free list, in list order.
std::vector<uint32_t> freeList(HandleManager &hm)
{
    std::vector<uint32_t> out;
    for (uint32_t e = hm.freeListHead(); e != 0 && out.size() < hm.recordCount(); e = hm.entryAt(e).chainLink())
        out.push_back(e);
    return out;
}

// Revision r of handle i was written when r == 1, or r == 2 and i is even, or
// r == 3 and i is a multiple of 3.
uint32_t lastWritten(size_t i, uint32_t atRev)
{
    for (uint32_t r = atRev; r > 1; r--)
        if ((r == 2 && i % 2 == 0) || (r == 3 && i % 3 == 0))
            return r;
    return 1;
}

} // namespace

TEST(HandleRebuild, LostIndexComesBackFromTheEntries)
{
    Repo repo;
    std::vector<uint64_t> ids;
    for (uint64_t i = 0; i < 400; i++)
        ids.push_back((i * 0x9E3779B97F4A7C15ull) | 1);
    for (uint32_t rev = 1; rev <= 3; rev++)
        for (size_t i = 0; i < ids.size(); i++)
            if (lastWritten(i, rev) == rev)
                ASSERT_TRUE(repo.write(ids[i], rev, i * 10 + rev));
    ASSERT_TRUE(repo.hm().deleteHandle(ids[1], 4)); // a marker
    // Free entries scattered through the file: replaced copies, released.
    for (size_t i = 0; i < ids.size(); i += 7)
        ASSERT_TRUE(repo.write(ids[i], 1, i * 10 + 1));
    ASSERT_TRUE(repo.hm().syncFiles());
    ASSERT_TRUE(repo.hm().releaseFreed());
    uint32_t buckets = repo.hm().bucketCount();

    wipeIndex(repo);
    EXPECT_EQ(repo.hm().findNewest(ids[0]), 0u);
    ASSERT_TRUE(repo.hm().reconstruct());
    EXPECT_EQ(repo.hm().bucketCount(), buckets);
    EXPECT_TRUE(repo.structureSound());
    for (size_t i = 0; i < ids.size(); i++)
        for (uint32_t rev = 1; rev <= 3; rev++)
            ASSERT_EQ(repo.read(ids[i], rev), Repo::rec(i * 10 + lastWritten(i, rev))) << i << " at " << rev;
    EXPECT_TRUE(repo.read(ids[1], kRebuildCur).empty()); // the marker came back too
    std::map<HandleRev, std::set<uint64_t>> revs;
    repo.hm().getHandleRevs(&revs);
    EXPECT_TRUE(revs.empty());

    // The free list runs through every unused entry in ascending order.
    std::vector<uint32_t> expect;
    for (uint32_t i = 1; i < repo.hm().recordCount(); i++)
        if (!repo.hm().entryAt(i).isUsed())
            expect.push_back(i);
    EXPECT_FALSE(expect.empty());
    EXPECT_EQ(freeList(repo.hm()), expect);
}

// After an unclean stop the entries pending release are candidates again:
// replaced copies come back as duplicates, removed handles with their marker.
TEST(HandleRebuild, PendingEntriesComeBackAfterAnUncleanStop)
{
    Repo repo;
    repo.setRevs(5, 4);
    ASSERT_TRUE(repo.write(0x10, 3, 1, kT1));
    ASSERT_TRUE(repo.write(0x10, 3, 2, kT2)); // replaces, first copy pending
    ASSERT_TRUE(repo.write(0x20, kRebuildCur, 3));
    ASSERT_TRUE(repo.hm().deleteHandle(0x20, kRebuildCur)); // removed outright
    EXPECT_EQ(repo.hm().findNewest(0x20), 0u);
    repo.reopen(); // no release: the process stopped
    ASSERT_TRUE(repo.hm().reconstruct());
    EXPECT_TRUE(repo.hm().freedEntries().empty());
    EXPECT_NE(repo.hm().findNewest(0x20), 0u);
    EXPECT_TRUE(repo.read(0x20, kRebuildCur).empty()); // a deleted marker
    std::map<HandleRev, std::set<uint64_t>> revs;
    repo.hm().getHandleRevs(&revs);
    ASSERT_EQ(revs.size(), 1u);
    EXPECT_EQ(revs.begin()->first, HandleRev(0x10, 3));
    EXPECT_EQ(revs.begin()->second, (std::set<uint64_t>{kT1, kT2}));
    EXPECT_TRUE(repo.structureSound(false));
}

// Two or three copies of (h, 3) after a rebuild: the latest timestamp is read;
// resolving keeps one copy (or none) and frees the others.
TEST(HandleRebuild, DuplicateSettlement)
{
    const uint64_t h = 0xD0D0;
    struct Case {
        const char *name;
        std::vector<uint64_t> stamps; // copies of revision 3, in writing order (seed = index + 1)
        uint64_t indexedStamp;        // read after the rebuild
        uint64_t resolveTo;           // 0: none kept
    } cases[] = {
        {"older kept", {kT1, kT2}, kT2, kT1},
        {"newer kept (already indexed)", {kT1, kT2}, kT2, kT2},
        {"none kept", {kT1, kT2}, kT2, 0},
        {"first found stays on later copies with lower stamps", {kT2, kT1}, kT2, kT1},
        {"three copies", {kT1, kT3, kT2}, kT3, kT2},
        {"three copies, none kept", {kT1, kT3, kT2}, kT3, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Repo repo;
        ASSERT_TRUE(repo.write(h, 2, 100));
        for (size_t i = 0; i < c.stamps.size(); i++)
            ASSERT_TRUE(repo.write(h, 3, i + 1, c.stamps[i]));
        ASSERT_TRUE(repo.write(h, 4, 200));
        repo.reopen();
        ASSERT_TRUE(repo.hm().reconstruct());

        auto seedOf = [&](uint64_t stamp) {
            return uint64_t(std::find(c.stamps.begin(), c.stamps.end(), stamp) - c.stamps.begin()) + 1;
        };
        uint64_t ts = 0;
        EXPECT_EQ(repo.read(h, 3, &ts), Repo::rec(seedOf(c.indexedStamp)));
        EXPECT_EQ(ts, c.indexedStamp);
        std::map<HandleRev, std::set<uint64_t>> revs;
        repo.hm().getHandleRevs(&revs);
        EXPECT_EQ(revs[HandleRev(h, 3)], std::set<uint64_t>(c.stamps.begin(), c.stamps.end()));
        for (uint64_t stamp : c.stamps) // each copy readable by its timestamp
            EXPECT_EQ(repo.read(h, 3, nullptr, stamp), Repo::rec(seedOf(stamp)));
        EXPECT_TRUE(repo.read(h, 3, nullptr, kT3 + 1).empty());
        EXPECT_TRUE(repo.read(h, 4, nullptr, kT1).empty()); // no duplicates at 4

        std::vector<uint32_t> copies;
        for (uint64_t stamp : c.stamps)
            for (uint32_t i = 1; i < repo.hm().recordCount(); i++)
                if (repo.hm().entryAt(i).isUsed() && repo.hm().entryAt(i).timestamp() == stamp)
                    copies.push_back(i);
        repo.hm().resolveHandle(h, 3, c.resolveTo);
        revs.clear();
        repo.hm().getHandleRevs(&revs);
        EXPECT_TRUE(revs.empty());
        for (size_t i = 0; i < copies.size(); i++) {
            bool kept = c.stamps[i] == c.resolveTo;
            EXPECT_EQ(repo.hm().freedEntries().count(copies[i]), kept ? 0u : 1u) << "copy " << i;
        }
        EXPECT_TRUE(repo.structureSound());

        // A checkpoint: sync, release; then more writes reuse only freed entries.
        ASSERT_TRUE(repo.hm().syncFiles());
        ASSERT_TRUE(repo.hm().releaseFreed());
        for (uint64_t k = 0; k < 300; k++)
            ASSERT_TRUE(repo.write(0x7000000000000000ull + k, 5, 1000 + k));
        EXPECT_EQ(repo.read(h, 4), Repo::rec(200));
        if (c.resolveTo == 0)
            EXPECT_EQ(repo.read(h, 3), Repo::rec(100)); // revision 2 shows through
        else
            EXPECT_EQ(repo.read(h, 3, &ts), Repo::rec(seedOf(c.resolveTo)));
        EXPECT_TRUE(repo.structureSound());
        repo.reopen();
        EXPECT_TRUE(repo.structureSound());
    }
}

TEST(HandleRebuild, ResolutionWithAnUnknownTimestampChangesNothing)
{
    LogCapture log;
    Repo repo;
    ASSERT_TRUE(repo.write(0xAB, 3, 1, kT1));
    ASSERT_TRUE(repo.write(0xAB, 3, 2, kT2));
    repo.reopen();
    ASSERT_TRUE(repo.hm().reconstruct());
    repo.hm().resolveHandle(0xAB, 3, kT3);
    EXPECT_TRUE(log.contains("ERROR: ERROR: resolution not found for handleID ab, revID 3, seeking timestamp "
                             "100000000003\n\n"));
    std::map<HandleRev, std::set<uint64_t>> revs;
    repo.hm().getHandleRevs(&revs);
    EXPECT_EQ(revs.size(), 1u);
    EXPECT_TRUE(repo.hm().freedEntries().empty());
    repo.hm().resolveHandle(0xAB, 4, kT1); // no group: nothing
    EXPECT_EQ(repo.read(0xAB, 3), Repo::rec(2));
}

// A record with a bad CRC is dropped by the rebuild, which then reports failure.
TEST(HandleRebuild, BadRecordsAreDroppedAndReported)
{
    LogCapture log;
    Repo repo;
    ASSERT_TRUE(repo.write(0x1, 1, 1));
    ASSERT_TRUE(repo.write(0x1, 2, 2));
    ASSERT_TRUE(repo.write(0x2, 1, 3));
    uint32_t bad = repo.hm().findRevision(0x1, 2, true);
    repo.poke(bad, 130, repo.hm().entryAt(bad).bytes[130] ^ 0x80);
    EXPECT_FALSE(repo.hm().reconstruct());
    EXPECT_TRUE(log.contains("ERROR: RECONSTRUCT HANDLE: CRC mismatch in entry "));
    EXPECT_EQ(repo.hm().entryAt(bad).flags(), 0);
    EXPECT_EQ(repo.hm().freeListHead(), bad); // the lowest free entry
    EXPECT_EQ(repo.read(0x1, kRebuildCur), Repo::rec(1));
    EXPECT_EQ(repo.read(0x2, kRebuildCur), Repo::rec(3));
    EXPECT_TRUE(repo.structureSound());
    EXPECT_TRUE(repo.hm().reconstruct()); // nothing bad left
}

// A duplicate copy that fails its CRC is never returned: read by timestamp it
// answers false. A mending store (a repair) drops it from its group; a plain
// read leaves the group as it is.
TEST(HandleRebuild, BadDuplicateCopyIsNotReturned)
{
    for (bool mending : {false, true}) {
        SCOPED_TRACE(mending ? "mending" : "plain read");
        Repo repo;
        ASSERT_TRUE(repo.write(0xC, 3, 1, kT1));
        ASSERT_TRUE(repo.write(0xC, 3, 2, kT2));
        repo.reopen();
        ASSERT_TRUE(repo.hm().reconstruct());
        uint32_t other = 0;
        for (uint32_t i = 1; i < repo.hm().recordCount(); i++)
            if (repo.hm().entryAt(i).timestamp() == kT1)
                other = i;
        ASSERT_NE(other, 0u);
        repo.poke(other, 140, repo.hm().entryAt(other).bytes[140] ^ 0x04);
        repo.hm().setMending(mending);
        EXPECT_TRUE(repo.read(0xC, 3, nullptr, kT1).empty());
        std::map<HandleRev, std::set<uint64_t>> revs;
        repo.hm().getHandleRevs(&revs);
        EXPECT_EQ(revs[HandleRev(0xC, 3)], mending ? (std::set<uint64_t>{kT2}) : (std::set<uint64_t>{kT1, kT2}));
        EXPECT_EQ(repo.hm().freedEntries().count(other), mending ? 1u : 0u);
        EXPECT_EQ(repo.read(0xC, 3), Repo::rec(2));
    }
}

TEST(HandleRebuild, MarkAndSweepDeletesUnreachedHandles)
{
    Repo repo;
    repo.setRevs(5, 4);
    ASSERT_TRUE(repo.write(0xA, 5, 1)); // only at the current revision: removed outright
    ASSERT_TRUE(repo.write(0xB, 2, 2)); // older: gets a marker at 5
    ASSERT_TRUE(repo.write(0xC, 2, 3));
    ASSERT_TRUE(repo.write(0xD, 5, 4));
    ASSERT_TRUE(repo.write(0xE, 1, 5));
    ASSERT_TRUE(repo.hm().deleteHandle(0xE, 3)); // already deleted: not swept again
    ASSERT_TRUE(repo.hm().clearMarks(kRebuildCur));
    EXPECT_TRUE(repo.hm().markHandle(0xC));
    EXPECT_TRUE(repo.hm().markHandle(0xD));
    EXPECT_FALSE(repo.hm().markHandle(0xF));
    EXPECT_EQ(repo.hm().sweepUnmarked(), 2);
    EXPECT_EQ(repo.hm().findNewest(0xA), 0u);
    EXPECT_TRUE(repo.read(0xB, kRebuildCur).empty());
    EXPECT_EQ(repo.read(0xB, 4), Repo::rec(2));
    EXPECT_EQ(repo.read(0xC, kRebuildCur), Repo::rec(3));
    EXPECT_EQ(repo.read(0xD, kRebuildCur), Repo::rec(4));
    EXPECT_EQ(repo.hm().sweepUnmarked(), 0); // the marks still hold, the rest is deleted
    ASSERT_TRUE(repo.hm().clearMarks(kRebuildCur));
    EXPECT_EQ(repo.hm().sweepUnmarked(), 2); // C and D now
    EXPECT_TRUE(repo.structureSound());
}

TEST(HandleRebuild, ListRevisionsNewestFirstWithoutMarkers)
{
    Repo repo;
    for (uint32_t rev : {2u, 7u, 4u})
        ASSERT_TRUE(repo.write(0x5, rev, rev));
    ASSERT_TRUE(repo.hm().deleteHandle(0x5, 9));
    std::list<uint32_t> revs;
    EXPECT_TRUE(repo.hm().listRevisions(0x5, &revs));
    EXPECT_EQ(std::vector<uint32_t>(revs.begin(), revs.end()), (std::vector<uint32_t>{7, 4, 2}));
    revs.clear();
    EXPECT_FALSE(repo.hm().listRevisions(0x6, &revs));
    ASSERT_TRUE(repo.hm().deleteHandle(0x6, 1));
    EXPECT_FALSE(repo.hm().listRevisions(0x6, &revs)); // only a marker
    EXPECT_TRUE(revs.empty());
}
