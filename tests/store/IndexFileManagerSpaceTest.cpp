// Chunk index: placing regions in cluster files, free regions, the byte
// counters, giving back space at the end of clusters, and inconsistencies that
// popFree detects.
#include "IndexFileManagerFixture.h"

#include <algorithm>
#include <map>
#include <random>

using namespace ifmtest;

namespace {

// 262144 / 512 gives 512 segments. popFree accepts this size but returns 0 for one byte more, as
// the first test checks.
constexpr uint32_t kBig = 262144; // 512 segments, the largest region

IFMEntriesItem entryOf(Repo &repo, uint32_t e) { return repo.entry(e); }

// Overwrites four bytes in place, high byte first. O_WRONLY without O_TRUNC leaves the rest of the
// file as it was. A failed ASSERT only returns from this helper, so the calling test carries on.
void pokeBE32(const std::string &path, off_t offset, uint32_t value)
{
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    uint8_t word[4];
    storeBE32(word, value);
    ASSERT_EQ(::pwrite(fd, word, 4, offset), 4);
    ::close(fd);
}

// No two regions of one cluster overlap; every region is in cluster order.
::testing::AssertionResult regionsSound(Repo &repo)
{
    std::vector<IFMEntriesItem> regions;
    uint32_t records = repo.ifm().entryRecordCount();
    uint32_t placed = 0;
    // Record 0 is skipped because index 0 means "none": popFree returns it on failure and the
    // lists end with it.
    for (uint32_t i = 1; i < records; i++) {
        IFMEntriesItem e = repo.entry(i);
        // Cluster 0 marks an entry without a region. Free regions keep their cluster number, so
        // they are counted here and must also be in the cluster order.
        if (e.cluster() != 0) {
            regions.push_back(e);
            placed++;
        }
    }
    // Sorting by cluster and then by offset means that comparing neighbours is enough to find an
    // overlap.
    std::sort(regions.begin(), regions.end(), [](const IFMEntriesItem &a, const IFMEntriesItem &b) {
        return a.cluster() != b.cluster() ? a.cluster() < b.cluster() : a.segOffset() < b.segOffset();
    });
    for (size_t i = 1; i < regions.size(); i++) {
        const IFMEntriesItem &a = regions[i - 1], &b = regions[i];
        // Touching regions are fine: one at segment 0 with 2 segments may be followed by one at
        // segment 2, but not by one at segment 1.
        if (a.cluster() == b.cluster() && a.segOffset() + a.segments() > b.segOffset())
            return ::testing::AssertionFailure() << "overlap in cluster " << a.cluster() << " at " << b.segOffset();
        // The limit is 65536 segments of 512 bytes, and a region may end exactly on it. The cast
        // makes the multiplication 64 bits wide before the length is added.
        if (uint64_t(b.segOffset()) * 512 + b.regionBytes() > 0x2000000)
            return ::testing::AssertionFailure() << "region past 32 MiB";
    }
    uint32_t walked = 0;
    // Walks from the last region back through orderPrev. Both 0 and 0xFFFFFFFF end the walk.
    for (uint32_t e = repo.ifm().lastInClusterOrder(); e != 0 && e != 0xFFFFFFFFu; e = repo.meta(e).orderPrev()) {
        // A sound chain has exactly one step per placed region, so one step too many proves a
        // cycle and keeps the walk from running forever.
        if (++walked > placed)
            return ::testing::AssertionFailure() << "cluster order loops";
    }
    // A region that was dropped from the chain shows up here as a walk that ends too early.
    if (walked != placed)
        return ::testing::AssertionFailure() << "cluster order holds " << walked << " of " << placed;
    return ::testing::AssertionSuccess();
}

} // namespace

// Sizes are rounded up to whole 512-byte segments: 1000 and 600 bytes both take 2, so the second
// region starts at segment 2 and the total is 2048 bytes.
TEST(IndexFileManagerSpace, FirstRegionsOfANewRepository)
{
    Repo repo;
    uint32_t a = repo.ifm().popFree(1000);
    ASSERT_NE(a, 0u);
    IFMEntriesItem ea = entryOf(repo, a);
    EXPECT_EQ(ea.cluster(), 1u);
    EXPECT_EQ(ea.segOffset(), 0u);
    EXPECT_EQ(ea.size(), 1000u);
    // The counters are listed as referenced, unreferenced and free bytes. A region fresh from
    // popFree has no reference yet, so its 1024 bytes count as unreferenced.
    EXPECT_EQ(repo.counters(), (Counters{0, 1024, 0}));
    uint32_t b = repo.ifm().popFree(600);
    IFMEntriesItem eb = entryOf(repo, b);
    EXPECT_EQ(eb.cluster(), 1u);
    EXPECT_EQ(eb.segOffset(), 2u);
    EXPECT_EQ(repo.counters(), (Counters{0, 2048, 0}));
    EXPECT_EQ(repo.ifm().lastInClusterOrder(), b);
    EXPECT_EQ(repo.meta(b).orderPrev(), a);
    EXPECT_EQ(repo.meta(a).orderNext(), b);
    EXPECT_EQ(repo.meta(a).orderPrev(), 0u);
    // Zero bytes and anything above the largest region are refused with entry 0.
    EXPECT_EQ(repo.ifm().popFree(0), 0u);
    EXPECT_EQ(repo.ifm().popFree(kBig + 1), 0u);
}

// A region must end before segment 65536, not on it. From 65530, 2560 bytes take 5 segments and
// end at 65535, which fits; 2561 bytes take 6, would end at 65536, and so start cluster 2.
TEST(IndexFileManagerSpace, NewClusterBeforeThirtyTwoMiBWouldBePassed)
{
    struct Case {
        uint32_t size, cluster, segOffset;
    };
    const Case cases[] = {{2560, 1, 65530}, {2561, 2, 0}, {512, 1, 65530}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        Repo repo;
        // 127 regions of 512 segments reach segment 65024, and the 506 segments added below bring
        // the end to 65530, leaving 6 up to the 32 MiB mark.
        for (int i = 0; i < 127; i++)
            ASSERT_NE(repo.ifm().popFree(kBig), 0u);
        uint32_t last = repo.ifm().popFree(506 * 512);
        ASSERT_EQ(entryOf(repo, last).segOffset() + entryOf(repo, last).segments(), 65530u);
        uint32_t e = repo.ifm().popFree(c.size);
        EXPECT_EQ(entryOf(repo, e).cluster(), c.cluster);
        EXPECT_EQ(entryOf(repo, e).segOffset(), c.segOffset);
        EXPECT_TRUE(regionsSound(repo));
    }
}

// Free lists are indexed by segment count minus one. 1100 bytes take 3 segments, or 1536 bytes, so
// the region goes on list 2 and only a request for 3 segments can take it back.
TEST(IndexFileManagerSpace, FreeRegionIsReusedOnlyForItsExactSegmentCount)
{
    Repo repo;
    repo.setRevs(1, 0);
    StoreDescID a = makeId(1, 1), keep = makeId(2, 2);
    ClusterFields pa;
    ASSERT_TRUE(repo.write(a, 1100, &pa));
    ASSERT_TRUE(repo.write(keep, 700));
    ClusterFields ignored;
    // Dropping the last reference keeps the chunk and its region and only moves its bytes to
    // unreferenced. That is why removeChunk below takes 1536 from unreferenced and leaves
    // referenced unchanged.
    ASSERT_TRUE(repo.ifm().decChunkRef(a, &ignored, 1, false, true, false)); // no references left
    uint32_t ea = repo.ifm().findEntry(a);
    Counters before = repo.counters();
    ASSERT_TRUE(repo.ifm().removeChunk(a));
    Counters after = repo.counters();
    EXPECT_EQ(after.freeBytes, before.freeBytes + 1536);
    EXPECT_EQ(after.unreferenced, before.unreferenced - 1536);
    EXPECT_EQ(after.referenced, before.referenced);
    EXPECT_EQ(repo.ifm().freeListHead(2), ea);
    EXPECT_TRUE(repo.meta(ea).isFree());
    EXPECT_FALSE(repo.entry(ea).hasId());
    // Freeing clears the id but keeps the old byte size, from which the segment count of the free
    // region still follows.
    EXPECT_EQ(repo.entry(ea).size(), 1100u);
    EXPECT_TRUE(repo.countersMatchRecount());

    uint32_t two = repo.ifm().popFree(1000); // 2 segments: not list 2
    EXPECT_NE(two, ea);
    EXPECT_EQ(repo.ifm().freeListHead(2), ea);
    uint32_t three = repo.ifm().popFree(1500); // 3 segments: the free region
    EXPECT_EQ(three, ea);
    EXPECT_EQ(entryOf(repo, three).cluster(), pa.cluster);
    EXPECT_EQ(entryOf(repo, three).segOffset(), pa.segOffset);
    // Reuse records the new size, while cluster and offset stay those of the old region. 1500
    // bytes still round up to the same 3 segments.
    EXPECT_EQ(entryOf(repo, three).size(), 1500u);
    EXPECT_EQ(repo.ifm().freeListHead(2), 0u);
    EXPECT_FALSE(repo.meta(three).isFree());
    // The reused region moved from free to unreferenced bytes, like a new one.
    EXPECT_EQ(repo.counters().freeBytes, 0u);
    EXPECT_TRUE(repo.countersMatchRecount());
    EXPECT_TRUE(regionsSound(repo));
}

// Counterpart to the test above: here the chunk still has its reference when it is removed, so the
// 1536 bytes go straight from referenced to free.
TEST(IndexFileManagerSpace, RemovingAReferencedChunkTakesItsSpaceFromReferencedBytes)
{
    Repo repo;
    repo.setRevs(1, 0);
    StoreDescID a = makeId(1, 1);
    ASSERT_TRUE(repo.write(a, 1100));
    EXPECT_EQ(repo.counters(), (Counters{1536, 0, 0}));
    ASSERT_TRUE(repo.ifm().removeChunk(a));
    EXPECT_EQ(repo.counters(), (Counters{0, 0, 1536}));
    EXPECT_TRUE(repo.countersMatchRecount());
}

TEST(IndexFileManagerSpace, AddToFreeListRefusesChunksAndFreeRegions)
{
    Repo repo;
    StoreDescID a = makeId(1, 1);
    ASSERT_TRUE(repo.write(a, 100));
    uint32_t e = repo.ifm().findEntry(a);
    EXPECT_FALSE(repo.ifm().addToFreeList(e)); // still has an id
    // removeChunk puts the region on its free list itself, so the explicit call that follows must
    // be refused or the entry would be linked twice.
    ASSERT_TRUE(repo.ifm().removeChunk(a));
    EXPECT_FALSE(repo.ifm().addToFreeList(e)); // already free
    uint32_t vacant = repo.ifm().firstFreeEntry();
    EXPECT_FALSE(repo.ifm().addToFreeList(vacant)); // no region
}

TEST(IndexFileManagerSpace, RecomputeStatsRestoresZeroedCounters)
{
    Repo repo;
    repo.setRevs(2, 1);
    ClusterFields p;
    for (uint32_t i = 0; i < 20; i++)
        ASSERT_TRUE(repo.write(makeId(i, i * 7919), 300 + i * 97, &p));
    // Chunk 6 is in both loops, so it is removed after losing its reference, while 1, 11 and 16
    // are removed with theirs. Both ways into the free bytes are therefore part of the totals.
    for (uint32_t i = 0; i < 20; i += 3)
        ASSERT_TRUE(repo.ifm().decChunkRef(makeId(i, i * 7919), &p, 2, false, true, false));
    for (uint32_t i = 1; i < 20; i += 5)
        ASSERT_TRUE(repo.ifm().removeChunk(makeId(i, i * 7919)));
    Counters incremental = repo.counters();
    // Each counter must be nonzero before it is cleared; otherwise a recount that skipped it would
    // still compare equal.
    EXPECT_NE(incremental.referenced, 0u);
    EXPECT_NE(incremental.unreferenced, 0u);
    EXPECT_NE(incremental.freeBytes, 0u);
    repo.props().setReferencedBytes(0);
    repo.props().setUnreferencedBytes(0);
    repo.props().setFreeBytes(0);
    repo.ifm().recomputeStats();
    EXPECT_EQ(repo.counters(), incremental);
}

// Only free regions behind the last chunk of a cluster can be given back. Cluster 2 loses regions
// 125 and 126 but keeps the free region 50, because chunks follow it; cluster 3 holds nothing but
// free regions, so its file goes away.
TEST(IndexFileManagerSpace, FreeupSpaceTruncatesAndRemovesClusterTails)
{
    Repo repo;
    repo.setRevs(1, 0);
    // 127 regions of 512 segments fill a cluster: clusters 1 and 2 full, 3 chunks in cluster 3.
    std::vector<StoreDescID> ids;
    std::map<uint32_t, std::vector<StoreDescID>> byCluster;
    for (uint32_t i = 0; i < 127 * 2 + 3; i++) {
        ids.push_back(makeId(i, i * 2654435761u));
        ClusterFields p;
        ASSERT_TRUE(repo.write(ids.back(), kBig, &p));
        byCluster[p.cluster].push_back(ids.back());
    }
    ASSERT_EQ(byCluster[1].size(), 127u);
    ASSERT_EQ(byCluster[2].size(), 127u);
    ASSERT_EQ(byCluster[3].size(), 3u);
    // The files get the lengths their regions add up to, so the stat calls below show exactly what
    // freeupSpace cut off.
    repo.setClusterLength(1, 127ull * kBig);
    repo.setClusterLength(2, 127ull * kBig);
    repo.setClusterLength(3, 3ull * kBig);

    uint32_t middle = repo.ifm().findEntry(byCluster[2][50]);
    ASSERT_TRUE(repo.ifm().removeChunk(byCluster[2][50])); // stays a free region
    ASSERT_TRUE(repo.ifm().removeChunk(byCluster[2][126]));
    ASSERT_TRUE(repo.ifm().removeChunk(byCluster[2][125]));
    for (const StoreDescID &id : byCluster[3])
        ASSERT_TRUE(repo.ifm().removeChunk(id));
    EXPECT_EQ(repo.ifm().freeupSpace(), 0);

    struct stat st;
    ASSERT_EQ(::stat(repo.cluster(1).c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), 127ull * kBig);
    ASSERT_EQ(::stat(repo.cluster(2).c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), 125ull * kBig);
    EXPECT_NE(::stat(repo.cluster(3).c_str(), &st), 0);
    EXPECT_EQ(repo.counters().freeBytes, uint64_t(kBig)); // only the region inside cluster 2
    EXPECT_TRUE(repo.countersMatchRecount());
    // The regions given back must leave the cluster order too, which makes chunk 124 of cluster 2
    // the last one again.
    EXPECT_EQ(repo.ifm().lastInClusterOrder(), repo.ifm().findEntry(byCluster[2][124]));
    EXPECT_TRUE(regionsSound(repo));
    EXPECT_TRUE(repo.tableConsistent());
    // Six regions of 512 segments were freed onto list 511. The five given back must be unlinked
    // from it, leaving the middle one as the sole member.
    EXPECT_EQ(repo.ifm().freeListHead(511), middle);
    EXPECT_EQ(repo.meta(middle).freeNext(), 0u);

    // The next new region follows the last chunk of cluster 2.
    uint32_t e = repo.ifm().popFree(100);
    EXPECT_EQ(repo.entry(e).cluster(), 2u);
    EXPECT_EQ(repo.entry(e).segOffset(), 125u * 512);
    EXPECT_TRUE(regionsSound(repo));
    // The free region inside cluster 2 is still there for an exact fit.
    uint32_t reuse = repo.ifm().popFree(kBig);
    EXPECT_EQ(repo.entry(reuse).cluster(), 2u);
    EXPECT_EQ(repo.entry(reuse).segOffset(), 50u * 512);
}

// Inconsistencies popFree can see are logged, rebuilt and retried.
TEST(IndexFileManagerSpace, PopFreeRebuildsOnInconsistentMeta)
{
    // Each kind of damage breaks one thing that popFree checks before it trusts a free list head
    // or the entry bound in the meta file.
    enum Damage { HeadIsChunk, HeadHasWrongLength, MetaHeadZero, MetaHeadOutOfRange };
    struct Case {
        Damage damage;
        const char *message;
    };
    const Case cases[] = {
        {HeadIsChunk, "ERROR: IndexFileManager::popFree attempted to pop off a non-free item!\n"},
        {HeadHasWrongLength, "ERROR: IndexFileManager:popFree Mismatch in bucket sizes!\n"},
        {MetaHeadZero, "ERROR: IndexFileManager::popFree lastChunkIdx exceeded bounds!\n"},
        {MetaHeadOutOfRange, "ERROR: IndexFileManager::popFree lastChunkIdx exceeded bounds!\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        Repo repo;
        repo.setRevs(1, 0);
        StoreDescID a = makeId(1, 1), b = makeId(2, 2), gone = makeId(3, 3);
        ASSERT_TRUE(repo.write(a, 1000));
        ASSERT_TRUE(repo.write(gone, 1500));
        ASSERT_TRUE(repo.write(b, 1000));
        ASSERT_TRUE(repo.ifm().removeChunk(gone)); // a free region of 3 segments
        uint32_t ea = repo.ifm().findEntry(a);
        uint32_t freeRegion = repo.ifm().freeListHead(2);
        ASSERT_NE(freeRegion, 0u);
        std::string meta = repo.idx(".meta");
        // List heads start at byte 32 with four bytes each, so 32 + 4 * 1 is list 1, the one a
        // 1000-byte request reads. Chunk a has the right 2 segments but is not free; the free
        // region is free but has 3 segments. The word at offset 0 is the bound, wrong both as 0
        // and as 999999.
        switch (c.damage) {
        case HeadIsChunk: pokeBE32(meta, 32 + 4 * 1, ea); break;
        case HeadHasWrongLength: pokeBE32(meta, 32 + 4 * 1, freeRegion); break;
        case MetaHeadZero: pokeBE32(meta, 0, 0); break;
        case MetaHeadOutOfRange: pokeBE32(meta, 0, 999999); break;
        }
        LogCapture log;
        uint32_t e = repo.ifm().popFree(1000);
        ASSERT_NE(e, 0u);
        EXPECT_TRUE(log.contains(c.message));
        EXPECT_NE(e, ea);
        EXPECT_EQ(repo.entry(e).segOffset(), 7u); // after a (2), the free region (3) and b (2)
        // The damaged head pointed at chunk a in the first case, so this shows that its region was
        // not handed out and its id survived the rebuild.
        EXPECT_TRUE(repo.entry(ea).idEquals(a));
        // The rebuild has to find the 3-segment region again and put it back on list 2, not on the
        // list the damage named.
        EXPECT_EQ(repo.ifm().freeListHead(2), freeRegion);
        EXPECT_TRUE(regionsSound(repo));
        EXPECT_TRUE(repo.countersMatchRecount());
        EXPECT_TRUE(repo.tableConsistent());
    }
}

// Bytes in a cluster file beyond what the index knows may be data, so popFree logs an error and
// starts a new cluster instead of writing over them.
TEST(IndexFileManagerSpace, ClusterFileLongerThanTheIndexIsLeftAlone)
{
    struct Case {
        bool firstRegion;       // the index has no region yet
        uint32_t expectCluster; // where the new region goes
    };
    for (const Case &c : {Case{true, 2}, Case{false, 2}}) {
        SCOPED_TRACE(c.firstRegion);
        Repo repo;
        if (!c.firstRegion) {
            for (uint32_t i = 0; i < 3; i++)
                ASSERT_TRUE(repo.write(makeId(i, i), 1000)); // 6 segments in cluster 1
            repo.reopen(); // forget which cluster was compared
            // The indexed regions end at 6 * 512 = 3072 bytes and one segment of slack allows
            // 3584, so 4096 is too long.
            repo.setClusterLength(1, 8 * 512);             // one segment more than the slack allows
        } else {
            // With no region in the index the slack does not apply: even 10 bytes in cluster 1
            // push the first region to cluster 2.
            repo.setClusterLength(1, 10);
        }
        LogCapture log;
        uint32_t e = repo.ifm().popFree(1000);
        ASSERT_NE(e, 0u);
        EXPECT_TRUE(log.contains(
            "ERROR: IndexFileManager::popFree - allocating bytes in file - but region already exists in file!..."));
        EXPECT_EQ(repo.entry(e).cluster(), c.expectCluster);
        EXPECT_EQ(repo.entry(e).segOffset(), 0u);
        EXPECT_TRUE(regionsSound(repo));
        EXPECT_TRUE(repo.countersMatchRecount());
        // The next region follows in the new cluster without a further complaint.
        uint32_t next = repo.ifm().popFree(1000);
        EXPECT_EQ(repo.entry(next).cluster(), c.expectCluster);
        EXPECT_EQ(repo.entry(next).segOffset(), 2u);
    }
    // Exactly one segment of slack is accepted.
    Repo repo;
    for (uint32_t i = 0; i < 3; i++)
        ASSERT_TRUE(repo.write(makeId(i, i), 1000));
    repo.reopen();
    // 3584 bytes is just within the slack. The new region still starts at segment 6, right behind
    // the indexed regions, not at the end of the file.
    repo.setClusterLength(1, 7 * 512);
    uint32_t e = repo.ifm().popFree(1000);
    EXPECT_EQ(repo.entry(e).cluster(), 1u);
    EXPECT_EQ(repo.entry(e).segOffset(), 6u);
}

// Freeing b leaves a as the only chunk, so the recomputed counter must fall back to the stamp of a
// even though b was used later.
TEST(IndexFileManagerSpace, RecomputeLruStampIgnoresFreeRegions)
{
    Repo repo;
    StoreDescID a = makeId(1, 1), b = makeId(2, 2);
    ASSERT_TRUE(repo.write(a, 100));
    ASSERT_TRUE(repo.write(b, 100));
    ClusterFields p;
    ASSERT_TRUE(repo.ifm().lookupChunk(b, &p, true)); // b has the highest stamp, 3
    uint64_t stampA = repo.meta(repo.ifm().findEntry(a)).lruStamp();
    ASSERT_TRUE(repo.ifm().removeChunk(b));
    repo.ifm().recomputeLruStamp();
    EXPECT_EQ(repo.ifm().lruCounter(), stampA);
}

// The incremental counters equal a full recount after any mixed sequence.
TEST(IndexFileManagerSpace, CountersMatchRecountAfterRandomMixedSequence)
{
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        Repo repo;
        repo.setRevs(1, 0);
        // Fixed seeds make a failing run repeatable; the trace names the seed and the assertion
        // below names the step.
        std::mt19937 rng(seed);
        std::vector<StoreDescID> live;
        uint32_t next = 0;
        // Needs a nonempty live list, since the modulus would otherwise be zero. The first branch
        // below ensures this by allocating whenever live is empty.
        auto pick = [&]() -> StoreDescID { return live[rng() % live.size()]; };
        for (int step = 0; step < 2500; step++) {
            uint32_t op = rng() % 100;
            uint32_t cur = repo.props().getCurRevID();
            ClusterFields p;
            if (op < 30 || live.empty()) {
                // About a quarter of the sizes range up to the largest region. The rest stay
                // within 4000 bytes, at most 8 segments, so that freed regions often match a later
                // request exactly.
                uint32_t size = (rng() % 4 == 0) ? 1 + rng() % kBig : 1 + rng() % 4000;
                StoreDescID id = makeId(next, next * 2654435761u);
                next++;
                bool sync = rng() % 8 == 0;
                if (repo.ifm().allocChunk(id, size, cur, sync, !sync, &p))
                    live.push_back(id);
            } else if (op < 45) {
                repo.ifm().incChunkRef(pick(), &p, cur, rng() % 8 == 0, true);
            } else if (op < 62) {
                repo.ifm().decChunkRef(pick(), &p, cur, rng() % 8 == 0, true, false);
            } else if (op < 65) {
                repo.ifm().decChunkRef(pick(), &p, cur, false, true, true);
            } else if (op < 72) {
                std::list<ClusterFields> places;
                repo.ifm().purgeZeroRefChunks(&places);
                // The purge chooses its own victims, so live is brought back in line by asking the
                // index which ids it still knows.
                live.erase(std::remove_if(live.begin(), live.end(),
                                          [&](const StoreDescID &id) { return repo.ifm().findEntry(id) == 0; }),
                           live.end());
            } else if (op < 76) {
                // Live is not filtered after this call or after sweepUnmarked, as both are
                // expected to change references but keep the entries.
                repo.ifm().discardUncommitted(rng() % 2 == 0, rng() % 2 == 0);
            } else if (op < 80) {
                size_t i = rng() % live.size();
                EXPECT_TRUE(repo.ifm().removeChunk(live[i]));
                live.erase(live.begin() + i);
            } else if (op < 83) {
                size_t i = rng() % live.size();
                EXPECT_TRUE(repo.ifm().undoAllocChunk(live[i]));
                live.erase(live.begin() + i);
            } else if (op < 90) {
                repo.ifm().setChunkRefCount(pick(), rng() % 4, 0xFFFFFFFFu);
            } else if (op < 93) {
                repo.ifm().sweepUnmarked();
            } else if (op < 95) {
                repo.ifm().freeupSpace();
            } else {
                repo.setRevs(cur + 1, cur); // close the revision, open the next
            }
            // Recounting after every step ties a wrong counter to the operation that caused it.
            ASSERT_TRUE(repo.countersMatchRecount()) << "step " << step << " op " << op;
        }
        EXPECT_TRUE(regionsSound(repo));
        EXPECT_TRUE(repo.tableConsistent());
        for (const StoreDescID &id : live)
            EXPECT_NE(repo.ifm().findEntry(id), 0u);
        // A rebuild agrees with what the incremental bookkeeping produced.
        Counters incremental = repo.counters();
        // Runs last because it replaces the incremental state, which the checks above have to see
        // first.
        ASSERT_TRUE(repo.ifm().reconstruct());
        EXPECT_EQ(repo.counters(), incremental);
    }
}
