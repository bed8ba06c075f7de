// Chunk index: reference counts by revision, purge, return to the last closed
// state, mark-and-sweep, and the undo of a chunk whose write failed.
#include "IndexFileManagerFixture.h"

using namespace ifmtest;

namespace {

// Revision argument that getChunkRefCount and setChunkRefCount take to mean the current state. It
// is the value of -1 as a uint32_t, so it stands apart from the numbered revisions used here.
constexpr uint32_t kRefsCur = 0xFFFFFFFFu;

// Expected or initial counters of one entry, written as {n, s, p, m, r}: n is the committed count,
// s holds two per sync reference plus a low bit, p is the signed count pending at revision r, and
// m is the marker revision, at or below which changes are ignored. The number of references is n +
// s/2 + p.
struct Fields {
    uint32_t n;
    int32_t s, p;
    uint32_t m, r;
};

// Builds an entry that has only these five fields set. The rest of the record stays zero, so the
// entry tests need no repository.
IFMEntriesItem makeEntry(const Fields &f)
{
    IFMEntriesItem e{};
    e.setRefCount(f.n);
    e.setSyncCount(f.s);
    e.setPendingCount(f.p);
    e.setMarkerRev(f.m);
    e.setPendingRev(f.r);
    return e;
}

::testing::AssertionResult hasFields(const IFMEntriesItem &e, const Fields &f)
{
    if (e.refCount() == f.n && e.syncCount() == f.s && e.pendingCount() == f.p && e.markerRev() == f.m &&
        e.pendingRev() == f.r)
        return ::testing::AssertionSuccess();
    // Prints all five fields, because a wrong fold usually moves a count and a revision together.
    return ::testing::AssertionFailure() << "N " << e.refCount() << " S " << e.syncCount() << " P "
                                         << e.pendingCount() << " M " << e.markerRev() << " R " << e.pendingRev();
}

// For ids that are in the index only: findEntry gives 0 for an unknown id, and this would then
// read record 0.
IFMEntriesItem entryOf(Repo &repo, const StoreDescID &id) { return repo.entry(repo.ifm().findEntry(id)); }

} // namespace

TEST(IndexFileManagerRefs, SignedTwentyFourBitFields)
{
    IFMEntriesItem e{};
    // Bytes 53 to 55 hold the pending count in 24 bits, so -1 has to fill all three and be
    // sign-extended on reading.
    e.setPendingCount(-1);
    EXPECT_EQ(e.bytes[53], 0xFF);
    EXPECT_EQ(e.bytes[54], 0xFF);
    EXPECT_EQ(e.bytes[55], 0xFF);
    EXPECT_EQ(e.pendingCount(), -1);
    e.setSyncCount(-5);
    EXPECT_EQ(e.syncCount(), -5);
    EXPECT_EQ(e.syncCount() >> 1, -3); // S / 2 keeps the sign
    e.setSyncCount(0x7FFFFF);
    EXPECT_EQ(e.syncCount(), 0x7FFFFF);
    e.setSyncCount(0x800000); // only the low 24 bits are stored
    // Bit 23 is the sign bit: 0x800000 does not fit as a positive value and reads back as
    // -8388608.
    EXPECT_EQ(e.syncCount(), -0x800000);
}

// updateMarkers(a) moves an entry up to the closed revision a. It leaves entries with a sync count
// or with M >= a alone. Pending counts with R <= a join N; counts of a later R stay pending.
TEST(IndexFileManagerRefs, UpdateMarkersFoldsPendingCountsOfClosedRevisions)
{
    struct Case {
        const char *name;
        Fields before;
        // The newest closed revision, so a + 1 is the open one.
        uint32_t a;
        Fields after;
    };
    const Case cases[] = {
        {"sync count set", {1, 2, 1, 2, 3}, 5, {1, 2, 1, 2, 3}},
        {"marker at a", {1, 0, 1, 5, 5}, 5, {1, 0, 1, 5, 5}},
        {"nothing to fold", {0, 0, 0, 2, 3}, 5, {0, 0, 0, 2, 3}},
        {"fold a closed reference", {1, 0, 1, 2, 3}, 5, {2, 0, 0, 5, 6}},
        {"last reference went away at R", {1, 0, -1, 2, 4}, 5, {0, 0, 0, 4, 6}},
        {"no pending: marker moves on", {3, 0, 0, 2, 3}, 5, {3, 0, 0, 5, 6}},
        // The pending count belongs to revision 6, still open: nothing of it is committed.
        {"pending of an open revision", {0, 0, 1, 3, 6}, 5, {0, 0, 1, 3, 6}},
        {"committed count stays valid", {2, 0, 1, 3, 6}, 5, {2, 0, 1, 5, 6}},
        {"release in an open revision", {1, 0, -1, 3, 6}, 5, {1, 0, -1, 5, 6}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        IFMEntriesItem e = makeEntry(c.before);
        // For {1, 0, 1, 2, 3} and a = 5, R = 3 is closed, so N becomes 1 + 1 = 2, P becomes 0, M
        // becomes 5 and R becomes 6. When the fold leaves N = 0, M takes the old R instead of a,
        // which records when the last reference went away (4 in the fifth case).
        e.updateMarkers(c.a);
        EXPECT_TRUE(hasFields(e, c.after));
    }
}

// The result tells the caller about crossings of zero: 1 when the total leaves zero, -1 when it
// reaches zero, 0 for everything else, including calls that change nothing.
TEST(IndexFileManagerRefs, EntryIncrementAndDecrement)
{
    struct Case {
        const char *name;
        Fields before;
        // inc chooses between increment and decrement; sync makes the change go to S in steps of 2
        // instead of to P; update folds earlier revisions first.
        bool inc, sync, update;
        uint32_t a;
        int result;
        Fields after;
    };
    const Case cases[] = {
        {"inc at or below marker", {1, 0, 0, 4, 5}, true, false, true, 4, 0, {1, 0, 0, 4, 5}},
        {"inc sync", {0, 0, 0, 0, 3}, true, true, true, 3, 1, {0, 2, 0, 0, 3}},
        {"inc folds earlier revisions", {1, 0, 1, 1, 2}, true, false, true, 4, 0, {2, 0, 1, 3, 4}},
        {"inc without update", {1, 0, 1, 1, 2}, true, false, false, 4, 0, {1, 0, 2, 1, 4}},
        {"inc from zero", {0, 0, 0, 2, 2}, true, false, true, 3, 1, {0, 0, 1, 2, 3}},
        {"dec to zero", {0, 0, 1, 2, 3}, false, false, true, 3, -1, {0, 0, 0, 2, 3}},
        {"dec never below zero", {0, 0, 0, 2, 3}, false, false, true, 3, 0, {0, 0, 0, 2, 3}},
        {"dec sync", {0, 2, 0, 0, 3}, false, true, true, 3, -1, {0, 0, 0, 0, 3}},
        {"dec sync at zero", {0, 0, 0, 0, 3}, false, true, true, 3, 0, {0, 0, 0, 0, 3}},
        {"dec at or below marker", {1, 0, 0, 4, 5}, false, false, true, 3, 0, {1, 0, 0, 4, 5}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        IFMEntriesItem e = makeEntry(c.before);
        // With update set, the entry is first folded at a - 1. {1, 0, 1, 1, 2} at a = 4 folds to
        // {2, 0, 0, 3, 4} and then gets P = 1. Without update P grows from 1 to 2 and R moves to
        // 4, so the older pending reference now counts as one of revision 4.
        int result = c.inc ? e.incRefCount(c.a, c.sync, c.update) : e.decRefCount(c.a, c.sync, c.update);
        EXPECT_EQ(result, c.result);
        EXPECT_TRUE(hasFields(e, c.after));
    }
}

TEST(IndexFileManagerRefs, SyncOpsOnAnEntry)
{
    IFMEntriesItem e = makeEntry({1, 4, 0, 2, 3});
    e.closeSyncOp(2); // at the marker: nothing
    EXPECT_TRUE(hasFields(e, {1, 4, 0, 2, 3}));
    // Closing commits S/2 references: N = 1 + 4/2 = 3, S is cleared and M moves to 7. R is left at
    // 3, since no pending count is involved.
    e.closeSyncOp(7);
    EXPECT_TRUE(hasFields(e, {3, 0, 0, 7, 3}));
    e = makeEntry({0, 2, 0, 0, 3});
    // Replaces S by the given value. The only reference was S = 2, so the total reaches zero and
    // the result is -1.
    EXPECT_EQ(e.resetSyncOp(5, 0), -1);
    EXPECT_EQ(e.syncCount(), 0);
    // S = 1 is the low bit alone and S/2 is still 0, so no crossing of zero is reported.
    EXPECT_EQ(e.resetSyncOp(5, 1), 0);
    EXPECT_EQ(e.syncCount(), 1);
    e.setMarkerRev(5);
    // With M = 5 a reset for revision 5 is already covered by the marker, so S keeps its 1.
    EXPECT_EQ(e.resetSyncOp(5, 0), 0);
    EXPECT_EQ(e.syncCount(), 1);
    // An entry counts as zero for revision 3 only if all counts are 0 and M is not above 3. The
    // low bit of S alone is enough to keep it from being zero.
    EXPECT_TRUE(makeEntry({0, 0, 0, 3, 0}).refIsZero(3));
    EXPECT_FALSE(makeEntry({0, 0, 0, 4, 0}).refIsZero(3));
    EXPECT_FALSE(makeEntry({0, 1, 0, 0, 0}).refIsZero(3));
}

TEST(IndexFileManagerRefs, WrittenAndReleasedInRevisionOneIsPurged)
{
    Repo repo;
    repo.setRevs(1, 0);
    StoreDescID a = makeId(1, 1);
    ClusterFields place, p;
    ASSERT_TRUE(repo.write(a, 1000, &place));
    ASSERT_TRUE(repo.ifm().decChunkRef(a, &p, 1, false, true, false));
    // With revision 0 as the closed one, M stays 0 through write and release. That makes the chunk
    // free even for the oldest revision.
    EXPECT_TRUE(hasFields(entryOf(repo, a), {0, 0, 0, 0, 1}));
    std::list<ClusterFields> places;
    ASSERT_TRUE(repo.ifm().purgeZeroRefChunks(&places));
    // The purge hands the region back to the caller with the size as written, 1000, not the
    // rounded one.
    ASSERT_EQ(places.size(), 1u);
    EXPECT_EQ(places.front().cluster, place.cluster);
    EXPECT_EQ(places.front().segOffset, place.segOffset);
    EXPECT_EQ(places.front().size, 1000u);
    EXPECT_EQ(repo.ifm().findEntry(a), 0u);
    EXPECT_EQ(repo.ifm().zeroRefQueueSize(), 0u);
    // The 1000 bytes occupy 1024. They have moved from the first counter (referenced) to the third
    // (free space) and do not remain in the second (unreferenced but still stored).
    EXPECT_EQ(repo.counters(), (Counters{0, 0, 1024}));
}

TEST(IndexFileManagerRefs, ReleasedInALaterRevisionStaysForTheOldestRevision)
{
    Repo repo;
    repo.setRevs(3, 2);
    StoreDescID a = makeId(1, 1);
    ClusterFields p;
    ASSERT_TRUE(repo.write(a, 1000));
    // The total is 0 now, but the entry was written with M = 2, which is later than the oldest
    // revision. The purge therefore has to leave it in place.
    ASSERT_TRUE(repo.ifm().decChunkRef(a, &p, 3, false, true, false));
    std::list<ClusterFields> places;
    ASSERT_TRUE(repo.ifm().purgeZeroRefChunks(&places));
    EXPECT_TRUE(places.empty());
    ASSERT_NE(repo.ifm().findEntry(a), 0u);
    EXPECT_EQ(entryOf(repo, a).markerRev(), 2u);
    // The space is still taken, so it is counted as unreferenced and not as free.
    EXPECT_EQ(repo.counters(), (Counters{0, 1024, 0}));
}

TEST(IndexFileManagerRefs, IncrementAtOrBelowTheMarkerChangesNothing)
{
    Repo repo;
    repo.setRevs(5, 4);
    StoreDescID a = makeId(1, 1);
    ClusterFields place;
    ASSERT_TRUE(repo.write(a, 1000, &place)); // M = 4
    IFMEntriesItem before = entryOf(repo, a);
    // One revision equal to the marker and one below it. Both calls must succeed and fill in the
    // place, although nothing is counted.
    for (uint32_t rev : {4u, 2u}) {
        ClusterFields p;
        ASSERT_TRUE(repo.ifm().incChunkRef(a, &p, rev, false, true));
        EXPECT_EQ(p.cluster, place.cluster);
        EXPECT_EQ(p.segOffset, place.segOffset);
        EXPECT_EQ(p.size, place.size);
        // Bytes 36 to 63 include the counters, so a change to any of the five fields shows up
        // here.
        EXPECT_EQ(memcmp(entryOf(repo, a).bytes + 36, before.bytes + 36, 28), 0);
    }
    ClusterFields p;
    EXPECT_FALSE(repo.ifm().incChunkRef(makeId(2, 2), &p, 5, false, true));
}

// Each case starts from two references, one by the write and one by the increment, and sets an
// absolute count from there.
TEST(IndexFileManagerRefs, SetChunkRefCountAtTheCurrentRevision)
{
    struct Case {
        uint32_t cur, closed; // chunk written at cur
        uint32_t count;
        int64_t total;
        // Whether the chunk must be waiting in the zero reference queue afterwards. A total of 0
        // is not enough; the marker must also allow the purge.
        bool queued;
    };
    const Case cases[] = {
        {1, 0, 0, 0, true},   // T = 2 down to 0; M = 0: free for the oldest revision
        {3, 2, 0, 0, false},  // M = 2 > oldest: not queued
        {1, 0, 5, 5, false},  // up from 2
        {1, 0, 2, 2, false},  // equal: only a fold
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.cur) + " " + std::to_string(c.count));
        Repo repo;
        repo.setRevs(c.cur, c.closed);
        StoreDescID a = makeId(1, 1);
        ClusterFields p;
        ASSERT_TRUE(repo.write(a, 1000));
        ASSERT_TRUE(repo.ifm().incChunkRef(a, &p, c.cur, false, true));
        ASSERT_EQ(repo.total(a), 2);
        ASSERT_TRUE(repo.ifm().setChunkRefCount(a, c.count, kRefsCur));
        EXPECT_EQ(repo.total(a), c.total);
        // 99 is the result of no case, so a query that leaves the output untouched fails the
        // comparison below.
        uint32_t count = 99;
        ASSERT_TRUE(repo.ifm().getChunkRefCount(a, &count, kRefsCur));
        EXPECT_EQ(int64_t(count), c.total);
        EXPECT_EQ(repo.ifm().zeroRefQueueSize(), c.queued ? 1u : 0u);
        EXPECT_TRUE(repo.countersMatchRecount());
    }
}

TEST(IndexFileManagerRefs, RefCountQueriesNeedTheCurrentRevision)
{
    Repo repo;
    repo.setRevs(2, 1);
    StoreDescID a = makeId(1, 1);
    ASSERT_TRUE(repo.write(a, 100));
    uint32_t count = 0;
    // Even the number of the current revision, 2, is refused; the query has to be made with
    // kRefsCur.
    EXPECT_FALSE(repo.ifm().getChunkRefCount(a, &count, 2));
    EXPECT_FALSE(repo.ifm().getChunkRefCount(a, &count, 0));
    EXPECT_TRUE(repo.ifm().getChunkRefCount(a, &count, kRefsCur));
    EXPECT_EQ(count, 1u);
    EXPECT_FALSE(repo.ifm().getChunkRefCount(makeId(2, 2), &count, kRefsCur));
    EXPECT_FALSE(repo.ifm().setChunkRefCount(a, 3, 2)); // no interval open
}

TEST(IndexFileManagerRefs, DiscardingTheOpenRevision)
{
    Repo repo;
    repo.setRevs(3, 2);
    StoreDescID a = makeId(1, 1);
    ASSERT_TRUE(repo.write(a, 1000));
    EXPECT_TRUE(hasFields(entryOf(repo, a), {0, 0, 1, 2, 3}));
    EXPECT_EQ(repo.counters(), (Counters{1024, 0, 0}));
    // Only P = 1 at R = 3 is taken away. N was 0 before, so the chunk ends without references and
    // its 1024 bytes move to the second counter. The result is the number of entries changed,
    // hence 0 for the repeated call.
    EXPECT_EQ(repo.ifm().discardUncommitted(false, true), 1u);
    EXPECT_EQ(repo.total(a), 0);
    EXPECT_EQ(repo.counters(), (Counters{0, 1024, 0}));
    EXPECT_EQ(repo.ifm().discardUncommitted(false, true), 0u);
    EXPECT_TRUE(repo.countersMatchRecount());
}

// A chunk written in a revision that is now closed keeps its reference when the
// next open revision is discarded, even though nothing folded it yet.
TEST(IndexFileManagerRefs, DiscardKeepsCountsOfClosedRevisions)
{
    Repo repo;
    repo.setRevs(1, 0);
    StoreDescID a = makeId(1, 1);
    ASSERT_TRUE(repo.write(a, 1000)); // P = 1 at R = 1
    repo.setRevs(2, 1);                // revision 1 closed, 2 open
    // Closing a revision touches no entry. The count is still pending at R = 1, and only the
    // comparison with the closed revision shows that it must be kept.
    ASSERT_EQ(entryOf(repo, a).pendingCount(), 1);
    repo.ifm().discardUncommitted(false, true);
    EXPECT_EQ(repo.total(a), 1);
    EXPECT_TRUE(repo.countersMatchRecount());
    // Revision 2 takes and gives back a reference; the purge must keep the chunk
    // that the closed revision 1 still uses.
    ClusterFields p;
    // The increment first folds at 1, giving N = 1 and M = 1, and then adds P = 1 at R = 2. The
    // decrement takes back that pending part only, so the total stays at 1.
    ASSERT_TRUE(repo.ifm().incChunkRef(a, &p, 2, false, true));
    ASSERT_TRUE(repo.ifm().decChunkRef(a, &p, 2, false, true, false));
    std::list<ClusterFields> places;
    repo.ifm().purgeZeroRefChunks(&places);
    EXPECT_TRUE(places.empty());
    EXPECT_NE(repo.ifm().findEntry(a), 0u);
    EXPECT_EQ(repo.total(a), 1);
    // Discarding with sync counts too keeps it.
    repo.ifm().discardUncommitted(true, true);
    EXPECT_EQ(repo.total(a), 1);
}

// Counts pending in the open revision are never committed as of the closed
// revision, so discarding the open revision takes all of them away.
TEST(IndexFileManagerRefs, FoldsNeverCommitTheOpenRevision)
{
    // Three ways to make the entry go through a fold at closed revision 3 while its pending count
    // belongs to open revision 4.
    enum How { TwoIncrements, SetCountEqualFolds, PurgeFolds };
    for (How how : {TwoIncrements, SetCountEqualFolds, PurgeFolds}) {
        SCOPED_TRACE(int(how));
        Repo repo;
        StoreDescID a = makeId(1, 1);
        ClusterFields p;
        // Written in 1, released in 2, folded as "released at 2" when 3 was open.
        repo.setRevs(1, 0);
        ASSERT_TRUE(repo.write(a, 1000));
        repo.setRevs(2, 1);
        // The decrement folds the written reference at 1 (N = 1, M = 1) and leaves P = -1 at R =
        // 2.
        ASSERT_TRUE(repo.ifm().decChunkRef(a, &p, 2, false, true, false));
        repo.setRevs(3, 2);
        std::list<ClusterFields> places;
        // Here the purge folds at 2: N = 1 - 1 = 0, M takes R = 2 and R becomes 3. The marker 2
        // keeps the chunk from being purged, so it can be referenced again below.
        repo.ifm().purgeZeroRefChunks(&places);
        ASSERT_TRUE(places.empty());
        ASSERT_TRUE(hasFields(entryOf(repo, a), {0, 0, 0, 2, 3}));

        repo.setRevs(4, 3); // revision 4 open
        // Gives P = 1 at R = 4 with N = 0. A fold at 3 must not touch this, because 4 is not
        // closed.
        ASSERT_TRUE(repo.ifm().incChunkRef(a, &p, 4, false, true));
        switch (how) {
        case TwoIncrements: ASSERT_TRUE(repo.ifm().incChunkRef(a, &p, 4, false, true)); break;
        // The total is already 1, so no reference is added or removed and just the fold is left.
        case SetCountEqualFolds: ASSERT_TRUE(repo.ifm().setChunkRefCount(a, 1, kRefsCur)); break;
        case PurgeFolds:
            ASSERT_TRUE(repo.ifm().incChunkRef(a, &p, 4, false, true));
            ASSERT_TRUE(repo.ifm().decChunkRef(a, &p, 4, false, true, false));
            repo.ifm().purgeZeroRefChunks(&places);
            break;
        }
        EXPECT_EQ(entryOf(repo, a).refCount(), 0u); // nothing committed at 3
        // Discarding removes pending counts only. A reference moved into N too early would survive
        // it and keep the total above 0.
        repo.ifm().discardUncommitted(false, true);
        EXPECT_EQ(repo.total(a), 0);
        EXPECT_TRUE(repo.countersMatchRecount());
    }
}

TEST(IndexFileManagerRefs, DecrementWithDiscardDropsEveryReference)
{
    Repo repo;
    repo.setRevs(3, 2);
    StoreDescID a = makeId(1, 1);
    ClusterFields p;
    ASSERT_TRUE(repo.write(a, 1000));
    // Adds a sync reference, so the entry holds both kinds (P = 1, S = 2) when everything is
    // dropped at once.
    ASSERT_TRUE(repo.ifm().incChunkRef(a, &p, 3, true, true));
    ASSERT_TRUE(repo.ifm().decChunkRef(a, &p, 3, false, true, true));
    IFMEntriesItem e = entryOf(repo, a);
    EXPECT_EQ(e.refCount(), 0u);
    EXPECT_EQ(e.syncCount(), 0);
    EXPECT_EQ(e.pendingCount(), 0);
    // An ordinary release would leave M at 2 and so hold the chunk back. With discard the marker
    // is cleared too, which lets the very next purge take it.
    EXPECT_EQ(e.markerRev(), 0u);
    EXPECT_EQ(repo.ifm().zeroRefQueueSize(), 1u);
    EXPECT_TRUE(repo.countersMatchRecount());
    std::list<ClusterFields> places;
    repo.ifm().purgeZeroRefChunks(&places);
    EXPECT_EQ(places.size(), 1u);
    EXPECT_EQ(repo.ifm().findEntry(a), 0u);
}

TEST(IndexFileManagerRefs, SyncReferencesCommittedOrDiscardedWithTheInterval)
{
    // The same steps run twice, so that the two ways of ending the interval can be compared on
    // equal entries.
    for (bool commit : {true, false}) {
        SCOPED_TRACE(commit);
        Repo repo;
        repo.setRevs(4, 4);
        ASSERT_TRUE(repo.ifm().openSyncInterval(5, 9));
        StoreDescID a = makeId(1, 1), b = makeId(2, 2);
        ClusterFields p;
        ASSERT_TRUE(repo.ifm().allocChunk(a, 1000, 6, true, false, &p));
        EXPECT_TRUE(hasFields(entryOf(repo, a), {0, 2, 0, 0, 6}));
        ASSERT_TRUE(repo.ifm().incChunkRef(a, &p, 7, true, false));
        EXPECT_EQ(entryOf(repo, a).syncCount(), 4);
        // b has no sync reference yet: setting its count for a revision of the
        // interval enters it into the sync map with stamp 0.
        ASSERT_TRUE(repo.ifm().allocChunk(b, 1000, 6, false, false, &p));
        EXPECT_TRUE(hasFields(entryOf(repo, b), {0, 0, 1, 0, 6}));
        ASSERT_TRUE(repo.ifm().setChunkRefCount(b, 3, 7)); // inside the interval
        // The count 3 is stored as 2 * 3 + 1 = 7. S/2 still gives 3.
        EXPECT_EQ(entryOf(repo, b).syncCount(), 7);
        EXPECT_EQ(repo.total(b), 4); // N + S/2 = 3, plus the pending local reference
        EXPECT_EQ(repo.meta(repo.ifm().findEntry(b)).lruStamp(), 0u);
        EXPECT_FALSE(repo.ifm().setChunkRefCount(b, 3, 10)); // outside the interval, not -1
        EXPECT_TRUE(repo.countersMatchRecount());

        ASSERT_TRUE(repo.ifm().closeSyncInterval(commit));
        if (commit) {
            // The sync references become committed at the end of the interval: S = 4 gives N = 2
            // and M = 9.
            EXPECT_TRUE(hasFields(entryOf(repo, a), {2, 0, 0, 9, 6}));
            // 7/2 gives N = 3. The local reference pending at 6 is not part of the sync and stays
            // in P.
            EXPECT_TRUE(hasFields(entryOf(repo, b), {3, 0, 1, 9, 6}));
        } else {
            EXPECT_EQ(repo.total(a), 0);
            // Discarding clears S, low bit included, and leaves N, P and M as they were before the
            // interval touched them.
            EXPECT_TRUE(hasFields(entryOf(repo, b), {0, 0, 1, 0, 6}));
        }
        EXPECT_TRUE(repo.countersMatchRecount());
    }
}

TEST(IndexFileManagerRefs, SingleChunkSyncOps)
{
    Repo repo;
    repo.setRevs(4, 4);
    ASSERT_TRUE(repo.ifm().openSyncInterval(5, 9));
    StoreDescID a = makeId(1, 1);
    ClusterFields p;
    ASSERT_TRUE(repo.ifm().allocChunk(a, 1000, 6, true, false, &p));
    ASSERT_TRUE(repo.ifm().closeChunkSyncOp(a));
    // Closing a single chunk commits its one reference with the last revision of the interval as
    // marker, before the interval itself is closed.
    EXPECT_TRUE(hasFields(entryOf(repo, a), {1, 0, 0, 9, 6}));
    // The marker is 9 now, so 10 is the first revision that still counts; the reset below needs it
    // for the same reason.
    ASSERT_TRUE(repo.ifm().incChunkRef(a, &p, 10, true, false));
    ASSERT_TRUE(repo.ifm().resetChunkSyncOp(a, 10));
    EXPECT_EQ(entryOf(repo, a).syncCount(), 0);
    EXPECT_FALSE(repo.ifm().resetChunkSyncOp(makeId(3, 3), 10));
    EXPECT_FALSE(repo.ifm().closeChunkSyncOp(makeId(3, 3)));
    EXPECT_TRUE(repo.countersMatchRecount());
}

TEST(IndexFileManagerRefs, MarkAndSweep)
{
    Repo repo;
    repo.setRevs(1, 0);
    StoreDescID a = makeId(1, 1), b = makeId(2, 2), c = makeId(3, 3);
    ClusterFields p;
    ASSERT_TRUE(repo.write(a, 100));
    ASSERT_TRUE(repo.write(b, 100));
    ASSERT_TRUE(repo.write(c, 100));
    // b gets a second reference to show that the sweep takes a chunk to 0 from any count, not just
    // one reference down.
    ASSERT_TRUE(repo.ifm().incChunkRef(b, &p, 1, false, true));

    repo.ifm().clearMarks();
    for (const StoreDescID &id : {a, b, c})
        ASSERT_TRUE(repo.ifm().markChunk(id));
    EXPECT_FALSE(repo.ifm().markChunk(makeId(4, 4)));
    std::string entriesBefore = testutil::readFile(repo.idx(".entries"));
    EXPECT_EQ(repo.ifm().sweepUnmarked(), 0u);
    // With everything marked, the sweep must not write to the entries at all, so the file has to
    // be equal byte for byte.
    EXPECT_EQ(testutil::readFile(repo.idx(".entries")), entriesBefore);

    // Without this the marks of the first pass would still protect b and c.
    repo.ifm().clearMarks();
    ASSERT_TRUE(repo.ifm().markChunk(a));
    EXPECT_EQ(repo.ifm().sweepUnmarked(), 2u); // b (T = 2) and c (T = 1) brought to 0, M = 0
    EXPECT_EQ(repo.total(a), 1);
    EXPECT_EQ(repo.total(b), 0);
    EXPECT_EQ(repo.total(c), 0);
    EXPECT_TRUE(repo.countersMatchRecount());
    std::list<ClusterFields> places;
    repo.ifm().purgeZeroRefChunks(&places);
    // Revision 0 was the closed one, so the swept chunks have M = 0 and can be purged at once.
    EXPECT_EQ(places.size(), 2u);
    EXPECT_NE(repo.ifm().findEntry(a), 0u);
}

TEST(IndexFileManagerRefs, ListingChunks)
{
    Repo repo;
    repo.setRevs(1, 0);
    StoreDescID a = makeId(1, 1), b = makeId(2, 2), c = makeId(3, 3), d = makeId(4, 4);
    ClusterFields p;
    ASSERT_TRUE(repo.write(a, 100)); // folded at closed revision 2 below: M = 2
    repo.setRevs(3, 2);
    ASSERT_TRUE(repo.write(b, 100)); // M = 2, referenced
    ASSERT_TRUE(repo.write(c, 100));
    ASSERT_TRUE(repo.ifm().decChunkRef(c, &p, 3, false, true, true)); // all references dropped: M = 0
    ASSERT_TRUE(repo.ifm().allocChunk(d, 100, 3, true, false, &p));  // sync reference: M = 0, referenced
    std::list<StoreDescID> unreferenced, all;
    repo.ifm().listUnreferencedChunks(&unreferenced);
    repo.ifm().listAllChunks(&all);
    // The selection goes by marker 0, not by the count: d is listed although it holds S = 2,
    // because a sync count keeps the fold from moving its marker.
    EXPECT_EQ(unreferenced, (std::list<StoreDescID>{c, d}));
    EXPECT_EQ(all, (std::list<StoreDescID>{a, b, c, d}));
    // a had M = 0 and P = 1 at R = 1 until the listing folded it at 2. Without that fold it would
    // have been listed with c and d.
    EXPECT_EQ(entryOf(repo, a).markerRev(), 2u);
}

// The cluster manager's undo of a chunk whose cluster write failed.
TEST(IndexFileManagerRefs, UndoAllocChunk)
{
    Repo repo;
    repo.setRevs(1, 0);
    StoreDescID a = makeId(1, 1), b = makeId(2, 2);
    ClusterFields pa, pb;
    ASSERT_TRUE(repo.write(a, 1100, &pa));
    ASSERT_TRUE(repo.write(b, 1100, &pb)); // the last region
    // Taken before the undo, since the id can no longer be looked up afterwards.
    uint32_t eb = repo.ifm().findEntry(b);
    ASSERT_TRUE(repo.ifm().undoAllocChunk(b));
    EXPECT_EQ(repo.ifm().findEntry(b), 0u);
    EXPECT_FALSE(repo.ifm().undoAllocChunk(b));
    // The record is not lost: it becomes the head of free list 2, from where its region can be
    // given out again.
    EXPECT_EQ(repo.ifm().freeListHead(2), eb);
    // Each chunk of 1100 bytes occupies 1536. One is still referenced, the other is free space.
    EXPECT_EQ(repo.counters(), (Counters{1536, 0, 1536}));
    EXPECT_TRUE(repo.countersMatchRecount());
    EXPECT_TRUE(repo.tableConsistent());
    // The same chunk written again reuses the region.
    ClusterFields again;
    ASSERT_TRUE(repo.write(b, 1100, &again));
    EXPECT_EQ(again.cluster, pb.cluster);
    EXPECT_EQ(again.segOffset, pb.segOffset);
    EXPECT_EQ(repo.counters(), (Counters{3072, 0, 0}));
    EXPECT_TRUE(repo.countersMatchRecount());
    // Nothing is queued or marked for the undone entry.
    ClusterFields p;
    // Brings a to zero with M = 0, which queues it for the purge before it is undone.
    ASSERT_TRUE(repo.ifm().decChunkRef(a, &p, 1, false, true, false));
    ASSERT_TRUE(repo.ifm().undoAllocChunk(a));
    std::list<ClusterFields> places;
    repo.ifm().purgeZeroRefChunks(&places);
    // If the queue still led to a, the purge would hand out a region that the undo has already
    // freed.
    EXPECT_TRUE(places.empty());
    EXPECT_TRUE(repo.countersMatchRecount());
}
