// Chunk index: sync intervals, the other replica's chunk list, change lists,
// deletion registries and the rebuild from .idx/.entries.
#include "IndexFileManagerFixture.h"

#include <map>

using namespace ifmtest;

namespace {

constexpr uint32_t kIfmSyncCur = 0xFFFFFFFFu;

// State that a rebuild has to reproduce. Entries are keyed by chunk id, so a change of entry
// numbers does not show here. LRU stamps are left out because a rebuild after losing .meta cannot
// be held to them; the rebuild test compares them separately.
struct Snapshot {
    std::map<StoreDescID, std::vector<uint8_t>> entries; // place and counts by id
    Counters counters;
    std::vector<uint32_t> freeHeads;
    uint32_t lastInOrder;
};

Snapshot snapshot(Repo &repo)
{
    Snapshot s;
    // Starts at 1 because record 0 belongs to no chunk: its first word is the head of the list of
    // vacant entries.
    for (uint32_t i = 1; i < repo.ifm().entryRecordCount(); i++) {
        IFMEntriesItem e = repo.entry(i);
        // A 64-byte record has its chain link in bytes 0 to 3 and its id in 4 to 35. The copy
        // starts at 36, so it omits the id, which is the key here, and the link, which depends on
        // the order in which a chain was built.
        if (e.hasId())
            s.entries[e.id()] = std::vector<uint8_t>(e.bytes + 36, e.bytes + 64);
    }
    s.counters = repo.counters();
    for (uint32_t k = 0; k < 512; k++)
        s.freeHeads.push_back(repo.ifm().freeListHead(k));
    s.lastInOrder = repo.ifm().lastInClusterOrder();
    return s;
}

void expectSame(const Snapshot &a, const Snapshot &b)
{
    EXPECT_EQ(a.entries.size(), b.entries.size());
    EXPECT_TRUE(a.entries == b.entries);
    EXPECT_EQ(a.counters, b.counters);
    EXPECT_EQ(a.freeHeads, b.freeHeads);
    EXPECT_EQ(a.lastInOrder, b.lastInOrder);
}

// A repository with chunks spread over buckets (the table doubled), free
// regions of several lengths and various counts.
std::vector<StoreDescID> populate(Repo &repo)
{
    std::vector<StoreDescID> ids;
    repo.setRevs(1, 0);
    ClusterFields p;
    for (uint32_t i = 0; i < 400; i++) {
        // The multiplication wraps modulo 2^32 and scatters the keys: i = 1 gives 0x9E3779B1
        // (bucket 158 of 256), i = 2 gives 0x3C6EF362 (bucket 60). With that spread, 400 ids use
        // more than half of the buckets, which is what makes the table double.
        ids.push_back(makeId(i, i * 2654435761u));
        EXPECT_TRUE(repo.write(ids.back(), 200 + (i * 997) % 5000));
        if (i % 7 == 0) {
            EXPECT_TRUE(repo.ifm().incChunkRef(ids.back(), &p, 1, false, true));
        }
        // Both arguments are evaluated before the call, so the old current revision becomes the
        // closed one. This follows every 50th write: (1, 0) becomes (2, 1) and after eight steps
        // ends at (9, 8).
        if (i % 50 == 49)
            repo.setRevs(repo.props().getCurRevID() + 1, repo.props().getCurRevID());
    }
    for (uint32_t i = 0; i < 400; i += 9) {
        EXPECT_TRUE(repo.ifm().decChunkRef(ids[i], &p, repo.props().getCurRevID(), false, true, false));
    }
    std::vector<StoreDescID> kept;
    for (uint32_t i = 0; i < 400; i++) {
        // Removes 37 ids (3, 14, ... 399) and keeps 363. Removal does not depend on the count: id
        // 3 still has its reference, id 36 was released to 0 just before.
        if (i % 11 == 3) {
            EXPECT_TRUE(repo.ifm().removeChunk(ids[i]));
        } else {
            kept.push_back(ids[i]);
        }
    }
    return kept;
}

bool sameItem(const ExtStoreDescID &a, const ExtStoreDescID &b)
{
    return a.id == b.id && a.revID == b.revID && a.refCount == b.refCount && a.size == b.size;
}

} // namespace

TEST(IndexFileManagerSync, ChangeListNeedsAClosedRevision)
{
    Repo repo;
    repo.setRevs(1, 0);
    StoreDescID a = makeId(1, 1), b = makeId(2, 2);
    ASSERT_TRUE(repo.write(a, 100));
    ASSERT_TRUE(repo.write(b, 200));
    std::list<ExtStoreDescID> list;
    EXPECT_TRUE(repo.ifm().getChunkInfo(0, &list));
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(repo.ifm().getChunkInfo(kIfmSyncCur, &list));
    EXPECT_TRUE(list.empty());

    // No index call lies between this and the next query: moving the revisions alone makes the
    // pending references count as committed in revision 1.
    repo.setRevs(2, 1);
    ASSERT_TRUE(repo.ifm().getChunkInfo(0, &list));
    ASSERT_EQ(list.size(), 2u);
    // Most recently used first; committed counts as of the closed revision.
    EXPECT_TRUE(sameItem(list.front(), ExtStoreDescID(b, 1, 1, 200)));
    EXPECT_TRUE(sameItem(list.back(), ExtStoreDescID(a, 1, 1, 100)));
}

TEST(IndexFileManagerSync, ChangeListAfterARevisionThenTheRegistries)
{
    Repo repo;
    StoreDescID x = makeId(1, 1), y = makeId(2, 2), z = makeId(3, 3);
    ClusterFields p;
    repo.setRevs(2, 1);
    ASSERT_TRUE(repo.write(y, 100)); // stamp 1
    ASSERT_TRUE(repo.write(z, 300)); // stamp 2
    repo.setRevs(3, 2);
    ASSERT_TRUE(repo.write(x, 200)); // stamp 3
    ASSERT_TRUE(repo.ifm().decChunkRef(y, &p, 3, false, true, false)); // y released in 3
    repo.setRevs(4, 3);
    ASSERT_TRUE(repo.ifm().decChunkRef(x, &p, 4, false, true, false)); // x released in 4

    std::set<ExtStoreDescID> deleted;
    // r4a has the lower first argument but the higher key, and is inserted first. Its later place
    // in the result shows that the key decides the order within one registry.
    StoreDescID r3 = makeId(30, 30), r4a = makeId(40, 0x40000000), r4b = makeId(41, 0x10000000),
                r5 = makeId(50, 50);
    deleted.insert(ExtStoreDescID(r3, 3, 0, 10));
    deleted.insert(ExtStoreDescID(r4a, 4, 0, 10));
    deleted.insert(ExtStoreDescID(r4b, 4, 0, 10));
    deleted.insert(ExtStoreDescID(r5, 5, 0, 10));
    ASSERT_TRUE(repo.ifm().appendDeletedRegistry(deleted));
    // Two ids of 32 bytes and nothing else: the size 10 given above is not stored. On reading, the
    // revision comes from the file name, and count and size come back as 0.
    EXPECT_EQ(testutil::readFile(repo.idx(".deleted.4")).size(), 64u);

    // The query below asks for revisions above 3 and up to the closed 5. y was released in 3 and
    // falls out, x was released in 4 and stays. z was written in 2 and left alone since, yet it is
    // listed under 5, the closed revision at the time of the query.
    repo.setRevs(6, 5);
    std::list<ExtStoreDescID> list;
    ASSERT_TRUE(repo.ifm().getChunkInfo(3, &list));
    EXPECT_EQ(repo.entry(repo.ifm().findEntry(y)).markerRev(), 3u); // not listed
    std::vector<ExtStoreDescID> got(list.begin(), list.end());
    ASSERT_EQ(got.size(), 5u);
    EXPECT_TRUE(sameItem(got[0], ExtStoreDescID(x, 4, 0, 200)));
    EXPECT_TRUE(sameItem(got[1], ExtStoreDescID(z, 5, 1, 300)));
    EXPECT_TRUE(sameItem(got[2], ExtStoreDescID(r4b, 4, 0, 0))); // registry order: ids in id order
    EXPECT_TRUE(sameItem(got[3], ExtStoreDescID(r4a, 4, 0, 0)));
    EXPECT_TRUE(sameItem(got[4], ExtStoreDescID(r5, 5, 0, 0)));
}

TEST(IndexFileManagerSync, EqualStampsFollowTheDistinctOnesInEntryOrder)
{
    Repo repo;
    repo.setRevs(1, 0);
    StoreDescID a = makeId(1, 1), b = makeId(2, 2), c = makeId(3, 3);
    for (const StoreDescID &id : {a, b, c})
        ASSERT_TRUE(repo.write(id, 100));
    // No applyChunkInfo follows the opening, so the sync map has no stamp for a or c and both end
    // with 0. b keeps its own stamp from the write and therefore comes first; a and c follow by
    // entry number. A list keyed by stamp alone would lose one of them.
    ASSERT_TRUE(repo.ifm().openSyncInterval(2, 3));
    ASSERT_TRUE(repo.ifm().setChunkRefCount(a, 1, 2)); // stamp 0 from the sync map
    ASSERT_TRUE(repo.ifm().setChunkRefCount(c, 1, 2)); // stamp 0 too
    ASSERT_TRUE(repo.ifm().closeSyncInterval(true));
    EXPECT_EQ(repo.props().getClosedRevID(), 3u);
    std::list<ExtStoreDescID> list;
    ASSERT_TRUE(repo.ifm().getChunkInfo(0, &list));
    ASSERT_EQ(list.size(), 3u);
    auto it = list.begin();
    EXPECT_EQ((it++)->id, b);
    EXPECT_EQ((it++)->id, a);
    EXPECT_EQ((it++)->id, c);
}

TEST(IndexFileManagerSync, ApplyChunkInfoKeepsWhatMustBeFetched)
{
    Repo repo;
    repo.setRevs(4, 4);
    StoreDescID here = makeId(1, 1), hereNewer = makeId(2, 2);
    StoreDescID absentZero = makeId(3, 3), absentTwo = makeId(4, 4), absentLater = makeId(5, 5);
    ASSERT_TRUE(repo.write(here, 100));      // M = 3
    ASSERT_TRUE(repo.write(hereNewer, 100)); // M = 3
    ASSERT_TRUE(repo.ifm().openSyncInterval(5, 9));
    // Counter before the call. It moves on by 5, the length of the list as passed in, though just
    // two items remain in it afterwards. Earlier items get higher stamps: hereNewer takes b + 3,
    // absentTwo b + 2.
    uint64_t b = repo.ifm().lruCounter();
    std::list<ExtStoreDescID> list = {
        ExtStoreDescID(here, 3, 7, 100),        // not newer than its marker: only the reset
        ExtStoreDescID(hereNewer, 6, 3, 100),   // newer: S := 2 (3 - N) + 1
        ExtStoreDescID(absentZero, 0, 0, 100),  // count 0, revision not above the oldest: dropped
        ExtStoreDescID(absentTwo, 0, 2, 100),   // count 2: fetched
        ExtStoreDescID(absentLater, 6, 0, 100), // revision above the oldest: fetched
    };
    ASSERT_TRUE(repo.ifm().applyChunkInfo(&list));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list.front().id, absentTwo);
    EXPECT_EQ(list.back().id, absentLater);
    EXPECT_EQ(repo.ifm().lruCounter(), b + 5);
    IFMEntriesItem e = repo.entry(repo.ifm().findEntry(hereNewer));
    // 2 x (3 - N) + 1 with N = 0, as the one local reference is still pending. The lowest bit is a
    // flag, so a received difference of 0 would be stored as 1 and stay distinct from the plain 0
    // of an entry that was merely reset.
    EXPECT_EQ(e.syncCount(), 7);
    EXPECT_EQ(repo.meta(repo.ifm().findEntry(hereNewer)).lruStamp(), b + 5 - 2);
    EXPECT_EQ(repo.entry(repo.ifm().findEntry(here)).syncCount(), 0);
    EXPECT_TRUE(repo.countersMatchRecount());

    // A fetched chunk written in the interval takes the other replica's count and stamp.
    ClusterFields p;
    ASSERT_TRUE(repo.ifm().allocChunk(absentTwo, 100, 6, true, false, &p));
    uint32_t e2 = repo.ifm().findEntry(absentTwo);
    EXPECT_EQ(repo.entry(e2).syncCount(), 5); // 2 x 2 + 1, the flag set
    EXPECT_EQ(repo.meta(e2).lruStamp(), b + 2); // the stamp its list item got in the sync map
    ASSERT_TRUE(repo.ifm().closeSyncInterval(true));
    EXPECT_EQ(repo.total(absentTwo), 2);
    EXPECT_EQ(repo.entry(e2).markerRev(), 9u);
    EXPECT_EQ(repo.total(hereNewer), 3 + 1); // 3 from the other replica, 1 pending local
    EXPECT_TRUE(repo.countersMatchRecount());
}

TEST(IndexFileManagerSync, OpenSyncIntervalAgainstTheRecordedOne)
{
    struct Case {
        uint32_t recordedStart, recordedEnd;
        bool accepted;
    };
    // The request is for 5 to 9. A recorded start of 3 lies below 5 and blocks it; 0 (nothing
    // recorded), 5 and 7 let it through. The recorded end plays no part in these rows: 12 is
    // simply replaced by 9. A refusal must leave both header fields as they were.
    const Case cases[] = {{0, 0, true}, {3, 6, false}, {7, 12, true}, {5, 5, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.recordedStart);
        Repo repo;
        repo.props().setSyncStartRevID(c.recordedStart);
        repo.props().setSyncEndRevID(c.recordedEnd);
        EXPECT_EQ(repo.ifm().openSyncInterval(5, 9), c.accepted);
        EXPECT_EQ(repo.props().getSyncStartRevID(), c.accepted ? 5u : c.recordedStart);
        EXPECT_EQ(repo.props().getSyncEndRevID(), c.accepted ? 9u : c.recordedEnd);
    }
    // An interval recorded in the header survives a restart.
    Repo repo;
    ASSERT_TRUE(repo.ifm().openSyncInterval(5, 9));
    repo.reopen();
    EXPECT_TRUE(repo.ifm().syncIntervalSet());
    EXPECT_FALSE(repo.ifm().openSyncInterval(6, 9));
}

TEST(IndexFileManagerSync, ClosingAnIntervalMovesTheRevisions)
{
    struct Case {
        bool commit;
        uint32_t start, end, cur, closed;
        uint32_t curAfter, closedAfter, startAfter, endAfter;
        uint64_t closedSizeAfter, syncSizeAfter;
    };
    // Committed: current becomes the larger of itself and the end (4 goes to 9, 12 stays). If the
    // interval ends past current, closed takes the end too; otherwise it goes to current - 1, so 4
    // becomes 11, not 9. Aborted: the revisions stay. A start above the current revision (5
    // against 4) clears the header fields; a start of 3 leaves the interval and its size 777
    // recorded.
    const Case cases[] = {
        {true, 5, 9, 4, 4, 9, 9, 0, 0, 777, 0},
        {true, 5, 9, 12, 4, 12, 11, 0, 0, 777, 0},
        {true, 5, 9, 12, 11, 12, 11, 0, 0, 777, 0},
        {true, 2, 3, 12, 11, 12, 11, 0, 0, 777, 0}, // closed not lowered
        {false, 5, 9, 4, 4, 4, 4, 0, 0, 5, 0},
        {false, 3, 9, 4, 2, 4, 2, 3, 9, 5, 777},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.commit) + " " + std::to_string(c.cur));
        Repo repo;
        repo.setRevs(c.cur, c.closed);
        repo.props().setClosedLogicalSize(5);
        repo.props().setSyncLogicalSize(777);
        ASSERT_TRUE(repo.ifm().openSyncInterval(c.start, c.end));
        ASSERT_TRUE(repo.ifm().closeSyncInterval(c.commit));
        EXPECT_EQ(repo.props().getCurRevID(), c.curAfter);
        EXPECT_EQ(repo.props().getClosedRevID(), c.closedAfter);
        EXPECT_EQ(repo.props().getSyncStartRevID(), c.startAfter);
        EXPECT_EQ(repo.props().getSyncEndRevID(), c.endAfter);
        EXPECT_EQ(repo.props().getClosedLogicalSize(), c.closedSizeAfter);
        EXPECT_EQ(repo.props().getSyncLogicalSize(), c.syncSizeAfter);
        // Holds in the last row too, where the header still records 3 to 9: the open state and the
        // recorded interval are separate things.
        EXPECT_FALSE(repo.ifm().syncIntervalSet());
    }
}

TEST(IndexFileManagerSync, CommittingLogsChunksMissingFromTheIndex)
{
    Repo repo;
    repo.setRevs(4, 4);
    ASSERT_TRUE(repo.ifm().openSyncInterval(5, 9));
    StoreDescID missing = makeId(1, 1);
    std::list<ExtStoreDescID> list = {ExtStoreDescID(missing, 6, 1, 100)};
    ASSERT_TRUE(repo.ifm().applyChunkInfo(&list));
    LogCapture log;
    // The chunk was announced by the other replica but not allocated during the interval. Closing
    // still succeeds, so the log line is what tells of it.
    ASSERT_TRUE(repo.ifm().closeSyncInterval(true));
    EXPECT_TRUE(log.contains("ERROR: closeSyncInterval:: Missing chunk " + missing.getFilename() + "\n"));
}

TEST(IndexFileManagerSync, CollectAndReadDeletedRegistries)
{
    Repo repo;
    repo.setRevs(1, 0);
    StoreDescID a = makeId(1, 1), b = makeId(2, 2), keep = makeId(3, 3);
    ClusterFields p;
    ASSERT_TRUE(repo.write(a, 100));
    ASSERT_TRUE(repo.write(b, 100));
    ASSERT_TRUE(repo.write(keep, 100));
    ASSERT_TRUE(repo.ifm().decChunkRef(a, &p, 1, false, true, false));
    ASSERT_TRUE(repo.ifm().decChunkRef(b, &p, 1, false, true, false));
    repo.setRevs(2, 1);
    EXPECT_EQ(repo.ifm().collectDeletedChunks(1), 2u);
    std::string reg = testutil::readFile(repo.idx(".deleted.0"));
    ASSERT_EQ(reg.size(), 64u);
    EXPECT_EQ(memcmp(reg.data(), a.id, 32), 0); // id order: a (key 1) before b (key 2)
    EXPECT_EQ(memcmp(reg.data() + 32, b.id, 32), 0);
    EXPECT_EQ(repo.ifm().zeroRefQueueSize(), 2u);
    EXPECT_EQ(repo.ifm().collectDeletedChunks(0), 0u);

    // Appending, a partial trailing id, stray names and a missing revision.
    std::set<ExtStoreDescID> more = {ExtStoreDescID(keep, 2, 0, 0)};
    repo.setRevs(4, 3);
    ASSERT_TRUE(repo.ifm().appendDeletedRegistry(more));
    // keep (key 3) stays ahead of a (key 1) in the result: id order holds within one append, and a
    // second append goes to the end of the file.
    ASSERT_TRUE(repo.ifm().appendDeletedRegistry({ExtStoreDescID(a, 2, 0, 0)}));
    // The suffixes fit base 36 with the lowest digit first: 04 is 0 + 4 x 36 = 144, and 30 would
    // be 3 + 0 x 36 = 3, whose name is plain 3. The 31 bytes here are one short of an id, so
    // revision 3 yields nothing.
    testutil::writeFile(repo.idx(".deleted.3"), std::string(31, 'x'));
    testutil::writeFile(repo.idx(".deleted.30"), std::string(32, 'y')); // not the name of a number (3 is ".3")
    testutil::writeFile(repo.idx(".deleted.04"), std::string(32, 'w')); // revision 144: above closed
    testutil::writeFile(repo.idx(".deletedX"), std::string(32, 'z'));
    std::list<ExtStoreDescID> list;
    ASSERT_TRUE(repo.ifm().readDeletedRegistry(0, &list));
    std::vector<ExtStoreDescID> got(list.begin(), list.end());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(sameItem(got[0], ExtStoreDescID(keep, 2, 0, 0)));
    EXPECT_TRUE(sameItem(got[1], ExtStoreDescID(a, 2, 0, 0)));
    list.clear();
    ASSERT_TRUE(repo.ifm().readDeletedRegistry(2, &list));
    EXPECT_TRUE(list.empty());
}

TEST(IndexFileManagerSync, RegistryWriteFailureIsReportedAndTheRestWritten)
{
    Repo repo;
    // A directory under the registry's name makes opening it for writing fail even for root, whom
    // file permissions would not stop.
    ASSERT_EQ(::mkdir(repo.idx(".deleted.5").c_str(), 0777), 0);
    std::set<ExtStoreDescID> set = {ExtStoreDescID(makeId(1, 1), 5, 0, 0), ExtStoreDescID(makeId(2, 2), 6, 0, 0)};
    LogCapture log;
    EXPECT_FALSE(repo.ifm().appendDeletedRegistry(set));
    EXPECT_TRUE(log.contains("ERROR: IFM::appendDeletedRegistry Could not open file: .idx/.deleted.5 : "));
    EXPECT_EQ(testutil::readFile(repo.idx(".deleted.6")).size(), 32u);
}

TEST(IndexFileManagerSync, RebuildAfterLosingTheTableOrTheMeta)
{
    // Each kind of damage leaves .entries alone, because ids, places, counts and free regions are
    // rebuilt from it.
    enum Damage { DeleteIndex, TruncateMeta, EmptyMeta, DeleteMeta, Intact };
    for (Damage damage : {DeleteIndex, TruncateMeta, EmptyMeta, DeleteMeta, Intact}) {
        SCOPED_TRACE(int(damage));
        Repo repo;
        std::vector<StoreDescID> ids = populate(repo);
        ASSERT_GT(repo.ifm().bucketCount(), 256u);
        ASSERT_TRUE(repo.countersMatchRecount());
        Snapshot before = snapshot(repo);
        std::map<StoreDescID, uint64_t> stamps;
        for (const StoreDescID &id : ids)
            stamps[id] = repo.meta(repo.ifm().findEntry(id)).lruStamp();
        // A header of 2080 bytes and 32 per record, so 1025 records make 34880. TruncateMeta cuts
        // this to 17440, in the middle of the records, while EmptyMeta loses the header as well.
        uint64_t metaSize = 2080 + 32ull * repo.ifm().entryRecordCount();
        if (damage == Intact) {
            ASSERT_TRUE(repo.ifm().reconstruct());
        } else {
            repo.close();
            if (damage == DeleteIndex)
                ASSERT_EQ(::unlink(repo.idx(".index").c_str()), 0);
            else if (damage == TruncateMeta)
                ASSERT_EQ(::truncate(repo.idx(".meta").c_str(), off_t(metaSize / 2)), 0);
            else if (damage == EmptyMeta)
                ASSERT_EQ(::truncate(repo.idx(".meta").c_str(), 0), 0);
            else
                ASSERT_EQ(::unlink(repo.idx(".meta").c_str()), 0);
            LogCapture log;
            repo.open();
            EXPECT_TRUE(log.contains("WARN: IndexFileManager: index files do not agree"));
        }
        ASSERT_TRUE(repo.ifm().isValid());
        for (const StoreDescID &id : ids)
            ASSERT_NE(repo.ifm().findEntry(id), 0u);
        Snapshot after = snapshot(repo);
        expectSame(before, after);
        EXPECT_EQ(testutil::readFile(repo.idx(".meta")).size(), metaSize);
        EXPECT_TRUE(repo.tableConsistent());
        // Stamps live in .meta, so they can be compared just where that file survived.
        if (damage == DeleteIndex || damage == Intact) {
            for (const StoreDescID &id : ids)
                EXPECT_EQ(repo.meta(repo.ifm().findEntry(id)).lruStamp(), stamps[id]);
        }
        // And it goes on working: a new chunk lands after the last region.
        uint32_t last = repo.ifm().lastInClusterOrder();
        IFMEntriesItem lastEntry = repo.entry(last);
        ClusterFields p;
        // 512 segments, against holes of at most 11. populate wrote fewer than 400 x 11 = 4400
        // segments, so the cluster has room and the offset continues in it instead of starting
        // again in a new one.
        ASSERT_TRUE(repo.write(makeId(99999, 12345), 262144, &p)); // no free region that large
        EXPECT_EQ(p.segOffset, lastEntry.segOffset() + lastEntry.segments());
        EXPECT_TRUE(repo.countersMatchRecount());
    }
}

TEST(IndexFileManagerSync, RebuildReportsDamageInClusterFiles)
{
    struct Case {
        int64_t clusterOneLength; // -1: missing
        const char *message;      // expected in the log, or null for none
    };
    // Cluster 1 should have 127 x 512 + 506 = 65530 segments. Its length is rounded up to whole
    // segments, so 100 bytes less still counts as 65530. Damage is logged, yet reconstruct returns
    // true in each row.
    const Case cases[] = {
        {-1, "ERROR: IndexFileManager::reconstruct Unable to open cluster file .chunks/.1\n"},
        {65530ll * 512, nullptr},
        {65530ll * 512 - 100, nullptr}, // the last segment is partly written
        {65000ll * 512, "ERROR: IndexFileManager::reconstruct mismatch in sizes for cluster file .chunks/.1 - "
                        "expected 65530 segments, have 65000 segments\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.clusterOneLength);
        Repo repo;
        repo.setRevs(1, 0);
        for (uint32_t i = 0; i < 127; i++)
            ASSERT_TRUE(repo.write(makeId(i, i), 262144));
        ASSERT_TRUE(repo.write(makeId(500, 500), 506 * 512));
        ClusterFields p;
        // 2561 bytes need 6 segments (5 x 512 = 2560), and 65530 + 6 = 65536 no longer fits in
        // cluster 1, so the chunk opens cluster 2. No length is set for that one, and the null
        // rows demand silence about it too.
        ASSERT_TRUE(repo.write(makeId(501, 501), 2561, &p));
        ASSERT_EQ(p.cluster, 2u);
        if (c.clusterOneLength >= 0)
            repo.setClusterLength(1, uint64_t(c.clusterOneLength));
        LogCapture log;
        ASSERT_TRUE(repo.ifm().reconstruct());
        if (c.message)
            EXPECT_TRUE(log.contains(c.message)) << log.text();
        else
            EXPECT_EQ(log.text().find("reconstruct"), std::string::npos) << log.text();
        EXPECT_TRUE(repo.countersMatchRecount());
    }
}

TEST(IndexFileManagerSync, RebuildReportsGapsBetweenRegions)
{
    Repo repo;
    repo.setRevs(1, 0);
    StoreDescID a = makeId(1, 1), b = makeId(2, 2), c = makeId(3, 3);
    ASSERT_TRUE(repo.write(a, 2000));
    ASSERT_TRUE(repo.write(b, 2000));
    ASSERT_TRUE(repo.write(c, 2000));
    ASSERT_TRUE(repo.ifm().replaceChunkId(b, makeId(4, 4), 500)); // 4 segments become 1
    LogCapture log;
    // The shortened region leaves 3 segments before c that no record covers. The rebuild reports
    // them and carries on.
    ASSERT_TRUE(repo.ifm().reconstruct());
    EXPECT_TRUE(log.contains("ERROR: IndexFileManager::reconstruct found free segments not marked as chunks in entries\n"));
    EXPECT_FALSE(log.contains("overlaps"));
    EXPECT_TRUE(repo.countersMatchRecount());
}

TEST(IndexFileManagerSync, ReopeningAgreeingFilesDoesNotRebuild)
{
    Repo repo;
    std::vector<StoreDescID> ids = populate(repo);
    repo.close();
    {
        LogCapture log;
        repo.open();
        EXPECT_FALSE(log.contains("do not agree"));
    }
    // A partial record at the end of .entries is cut off by one rebuild.
    repo.close();
    int fd = ::open(repo.idx(".entries").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "0123456789", 10), 10);
    ::close(fd);
    {
        LogCapture log;
        repo.open();
        EXPECT_TRUE(log.contains("do not agree"));
    }
    EXPECT_EQ(testutil::readFile(repo.idx(".entries")).size() % 64, 0u);
    for (const StoreDescID &id : ids)
        EXPECT_NE(repo.ifm().findEntry(id), 0u);
    repo.close();
    LogCapture log;
    repo.open();
    // Silent this time: the earlier rebuild left files that agree, so the repair is not repeated
    // at the next start.
    EXPECT_FALSE(log.contains("do not agree"));
}
