// Deletion, change lists, deletion registries, compaction and the rollback of
// a sync interval in the handle store.
#include "HandleManagerFixture.h"
#include "TmpfsMount.h"

#include <tuple>
#include <unistd.h>

using hmtest::LogCapture;
using hmtest::Repo;
using testutil::fileExists;
using testutil::readFile;

namespace {

// Passed as a revision it stands for the current one, so a write with it lands on the first number
// given to setRevs.
const uint32_t kRevisionsCur = HandleManager::kCurrentRev;

using Item = std::tuple<uint64_t, uint32_t, bool>; // handle, revision, deleted

// Drops the timestamp, which depends on the clock, and keeps the list order, so a comparison also
// checks the order in which descriptors come back.
std::vector<Item> items(const std::list<ExtHandleDesc> &list)
{
    std::vector<Item> out;
    for (const ExtHandleDesc &d : list)
        out.emplace_back(d.handleID, d.revID, d.deleted);
    return out;
}

// Builds the expected bytes of a registry file: ids back to back in the order given, 8 bytes each,
// big-endian, with no header or separator. Two ids make 16 bytes.
std::string beIds(std::initializer_list<uint64_t> ids)
{
    std::string s;
    for (uint64_t id : ids) {
        uint8_t b[8];
        storeBE64(b, id);
        s.append(reinterpret_cast<char *>(b), 8);
    }
    return s;
}

} // namespace

// Revision 4 is current and holds the handle's only entry, so there is no older state for a marker
// to hide. The entry is unlinked and waits in the freed set.
TEST(HandleRevisions, DeleteAtCurrentRevisionRemovesAHandleWrittenOnlyThere)
{
    Repo repo;
    repo.setRevs(4, 3);
    ASSERT_TRUE(repo.write(0x100, kRevisionsCur, 1));
    // The entry number is taken before the delete, because afterwards the index no longer leads to
    // it.
    uint32_t e = repo.hm().findNewest(0x100);
    ASSERT_TRUE(repo.hm().deleteHandle(0x100, kRevisionsCur));
    EXPECT_EQ(repo.hm().findNewest(0x100), 0u);
    EXPECT_EQ(repo.hm().freedEntries().count(e), 1u);
    std::list<ExtHandleDesc> list;
    ASSERT_TRUE(repo.hm().getHandleInfo(0, &list));
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(repo.hm().deleteHandle(0x100, kRevisionsCur)); // nothing left to delete
    EXPECT_TRUE(repo.structureSound());
}

// The handle was written at 2 and is deleted at 5, so reads at 2 to 4 must still give the old
// record. The delete puts a new entry at 5 in front of the old one and leaves that one alone.
TEST(HandleRevisions, DeleteOfAnOlderRevisionAddsAMarker)
{
    Repo repo;
    repo.setRevs(2, 1);
    ASSERT_TRUE(repo.write(0x200, 2, 1));
    repo.setRevs(5, 4);
    ASSERT_TRUE(repo.hm().deleteHandle(0x200, kRevisionsCur));
    EXPECT_TRUE(repo.read(0x200, kRevisionsCur).empty());
    EXPECT_TRUE(repo.read(0x200, 5).empty());
    EXPECT_EQ(repo.read(0x200, 4), Repo::rec(1));
    EXPECT_EQ(repo.read(0x200, 2), Repo::rec(1));
    HandleEntriesItem marker = repo.hm().entryAt(repo.hm().findNewest(0x200));
    EXPECT_EQ(marker.revID(), 5u);
    // A live entry has flags 0x80; the deleted bit 0x01 on top gives 0x81.
    EXPECT_EQ(marker.flags(), 0x81);
    EXPECT_EQ(std::vector<uint8_t>(marker.data(), marker.data() + 128), std::vector<uint8_t>(128, 0));
    std::list<ExtHandleDesc> list;
    // The bound is exclusive: the write at 2 is left out and just the marker at 5 is listed.
    ASSERT_TRUE(repo.hm().getHandleInfo(2, &list));
    EXPECT_EQ(items(list), (std::vector<Item>{{0x200, 5, true}}));
    // A second delete succeeds here, unlike after an outright removal, because the handle still
    // has an entry.
    EXPECT_TRUE(repo.hm().deleteHandle(0x200, kRevisionsCur)); // already a marker
    EXPECT_TRUE(repo.structureSound());
}

// The outcome depends on the chain. With {2, 6}, deleting at 6 sets the flag on the entry already
// there; with {2} it adds an entry at 6; with {6} alone nothing older could show through, so the
// handle goes completely.
TEST(HandleRevisions, DeleteAtAnExplicitRevision)
{
    struct Case {
        const char *name;
        std::vector<uint32_t> written;
        uint32_t deleteAt;
        bool removed; // the handle has no entry afterwards
    } cases[] = {
        {"no entry there: a zero marker", {2}, 6, false},
        {"no entry at all: a zero marker", {}, 6, false},
        {"the entry there is marked", {2, 6}, 6, false},
        {"the only entry is removed", {6}, 6, true},
        {"an older entry is marked in place", {2, 6}, 2, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Repo repo;
        repo.setRevs(9, 8);
        const uint64_t h = 0x300;
        // The revision doubles as the record's seed, so the bytes expected at c.deleteAt can be
        // rebuilt below.
        for (uint32_t rev : c.written)
            ASSERT_TRUE(repo.write(h, rev, rev));
        ASSERT_TRUE(repo.hm().deleteHandle(h, c.deleteAt));
        if (c.removed) {
            EXPECT_EQ(repo.hm().findNewest(h), 0u);
            continue;
        }
        uint32_t e = repo.hm().findRevision(h, c.deleteAt, true);
        ASSERT_NE(e, 0u);
        EXPECT_EQ(repo.hm().entryAt(e).flags(), 0x81);
        EXPECT_TRUE(repo.read(h, c.deleteAt).empty());
        // Separates a marker added by the delete, whose 128 data bytes are zero, from a written
        // entry that just had its flag set.
        bool hadEntry = std::find(c.written.begin(), c.written.end(), c.deleteAt) != c.written.end();
        HandleEntriesItem it = repo.hm().entryAt(e);
        EXPECT_EQ(std::vector<uint8_t>(it.data(), it.data() + 128),
                  hadEntry ? Repo::rec(c.deleteAt) : std::vector<uint8_t>(128, 0)); // a marked entry keeps its bytes
        EXPECT_TRUE(repo.structureSound());
    }
}

TEST(HandleRevisions, HandleInfoListsLiveEntriesThenRegistries)
{
    Repo repo;
    repo.setRevs(6, 5);
    ASSERT_TRUE(repo.write(0xA, 1, 1));
    ASSERT_TRUE(repo.write(0xA, 3, 2));
    ASSERT_TRUE(repo.write(0xB, 4, 3));
    // This copy takes entry 4; the copy in entry 3 must not be listed, so 0xB appears once at
    // revision 4.
    ASSERT_TRUE(repo.write(0xB, 4, 4)); // replaces: the first copy is pending release
    ASSERT_TRUE(repo.hm().deleteHandle(0xC, 5));
    uint32_t fourth = repo.hm().findNewest(0xB);
    // One set is split by revision over three files. The one for 7 lies beyond the current
    // revision 6 and shows up in none of the cases.
    ASSERT_TRUE(repo.hm().appendDeletedRegistry({{0xD, 3, 0, true}, {0xE, 5, 0, true}, {0xF, 7, 0, true}}));

    struct Case {
        // Exclusive lower bound: after 4, the entries and registry ids of revisions 3 and 4 drop
        // out and those of 5 remain.
        uint32_t after;
        std::vector<Item> expect;
    } cases[] = {
        {0, {{0xA, 1, false}, {0xA, 3, false}, {0xB, 4, false}, {0xC, 5, true}, {0xD, 3, true}, {0xE, 5, true}}},
        {2, {{0xA, 3, false}, {0xB, 4, false}, {0xC, 5, true}, {0xD, 3, true}, {0xE, 5, true}}},
        {4, {{0xC, 5, true}, {0xE, 5, true}}},
        {kRevisionsCur, {}}, // after the closed revision (5)
        {5, {}},
    };
    for (const Case &c : cases) {
        std::list<ExtHandleDesc> list;
        ASSERT_TRUE(repo.hm().getHandleInfo(c.after, &list));
        EXPECT_EQ(items(list), c.expect) << "after " << c.after;
    }
    std::list<ExtHandleDesc> list;
    ASSERT_TRUE(repo.hm().getHandleInfo(3, &list));
    for (const ExtHandleDesc &d : list)
        if (d.handleID == 0xB)
            EXPECT_EQ(d.timestamp, repo.hm().entryAt(fourth).timestampSeconds());
}

// The suffix is the revision in base 36, lowest digit first: 10 gives "a", 37 = 1 + 1 * 36 gives
// "11", and 36 = 0 + 1 * 36 gives "01".
TEST(HandleRevisions, RegistryFilesAreNamedAndAppendedInOrder)
{
    struct Case {
        uint32_t rev;
        const char *file;
    } cases[] = {{0, ".deleted.0"}, {10, ".deleted.a"}, {37, ".deleted.11"}, {36, ".deleted.01"}};
    Repo repo;
    for (const Case &c : cases) {
        // The ids of one call go out in set order, so 0x30 and 0x10 are stored as 0x10, 0x30. The
        // next call appends 0x20 behind them without sorting the file again.
        ASSERT_TRUE(repo.hm().appendDeletedRegistry({{0x30, c.rev, 0, true}, {0x10, c.rev, 0, true}}));
        ASSERT_TRUE(repo.hm().appendDeletedRegistry({{0x20, c.rev, 0, true}}));
        EXPECT_EQ(readFile(repo.handles(c.file)), beIds({0x10, 0x30, 0x20})) << c.file;
    }
    // Trailing bytes that make no whole id are ignored when read.
    repo.setRevs(11, 10);
    testutil::writeFile(repo.handles(".deleted.9"), beIds({0x99}) + "abc");
    std::list<ExtHandleDesc> list;
    // Covers revisions 9 and 10. The files for 0, 36 and 37 left by the loop above fall outside
    // the range after 8 and up to the closed revision 10.
    ASSERT_TRUE(repo.hm().readDeletedRegistry(8, &list));
    EXPECT_EQ(items(list), (std::vector<Item>{{0x99, 9, true}, {0x10, 10, true}, {0x30, 10, true}, {0x20, 10, true}}));
}

TEST(HandleRevisions, RegistryThatCannotBeOpenedIsLoggedAndOthersWritten)
{
    LogCapture log;
    Repo repo;
    // A directory under the registry's name makes the open fail even for root, which permission
    // bits would not do.
    ASSERT_EQ(::mkdir(repo.registry(4).c_str(), 0777), 0);
    EXPECT_FALSE(repo.hm().appendDeletedRegistry({{1, 4, 0, true}, {2, 5, 0, true}}));
    EXPECT_TRUE(log.contains("ERROR: IFM::appendDeletedRegistry Could not open file: " + repo.registry(4) + " : "));
    EXPECT_EQ(readFile(repo.registry(5)), beIds({2}));
    repo.setRevs(5, 5);
    std::list<ExtHandleDesc> list;
    ASSERT_TRUE(repo.hm().getHandleInfo(3, &list)); // the unreadable registry adds nothing
    EXPECT_EQ(items(list), (std::vector<Item>{{2, 5, true}}));
}

// A registry write that runs out of space: a folder on a small tmpfs.
TEST(HandleRevisions, RegistryWriteFailureIsLogged)
{
    testutil::TmpfsMount mnt("size=256k");
    if (!mnt.mounted())
        GTEST_SKIP() << "needs root and a tmpfs mount";
    {
        LogCapture log;
        LocalClientFS fs(mnt.path().c_str());
        RepositoryProperties props(&fs);
        ::mkdir((mnt.path() + "/.handles").c_str(), 0777);
        HandleManager hm(&fs, &props);
        ASSERT_TRUE(hm.isOpen());
        std::set<ExtHandleDesc> many;
        // 100,000 ids of 8 bytes need 800,000 bytes and the mount holds 262,144, so the file of
        // revision 3 cannot be completed.
        for (uint64_t i = 0; i < 100000; i++)
            many.insert(ExtHandleDesc(i, 3, 0, true));
        // Revision 2 has a file of its own, which must come out whole although the other one
        // fails.
        many.insert(ExtHandleDesc(7, 2, 0, true));
        EXPECT_FALSE(hm.appendDeletedRegistry(many));
        EXPECT_TRUE(log.contains("ERROR: IFM::appendDeletedRegistry Could not write to file: " + mnt.path() +
                                 "/.handles/.deleted.3 : "));
        EXPECT_EQ(readFile(mnt.path() + "/.handles/.deleted.2"), beIds({7}));
    }
}

// The interval includes both ends. With 5 to 7, "inside" removes 5, 6 and 7, and "after" removes
// 8. A start and end of 0 mean no interval, and then nothing is removed even with both flags set.
TEST(HandleRevisions, ResetIndexRemovesTheInterval)
{
    struct Case {
        bool inside, after;
        uint32_t start, end;
        int removed;
        std::vector<uint32_t> left; // revisions of the handle left
    } cases[] = {
        {true, false, 5, 7, 3, {8, 4}},
        {false, true, 5, 7, 1, {7, 6, 5, 4}},
        {true, true, 5, 7, 4, {4}},
        {true, true, 0, 0, 0, {8, 7, 6, 5, 4}},
        {false, false, 5, 7, 0, {8, 7, 6, 5, 4}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.inside << c.after << " [" << c.start << ", " << c.end << "]");
        Repo repo;
        for (uint32_t rev = 4; rev <= 8; rev++)
            ASSERT_TRUE(repo.write(0x77, rev, rev));
        ASSERT_TRUE(repo.write(0x78, 6, 60));
        repo.props().setSyncStartRevID(c.start);
        repo.props().setSyncEndRevID(c.end);
        // Handle 0x78 has its one entry at 6, inside 5 to 7, so it adds one removal to those of
        // 0x77 whenever "inside" applies.
        EXPECT_EQ(repo.hm().resetIndex(c.inside, c.after), c.removed + (c.inside && c.start ? 1 : 0));
        std::list<uint32_t> revs;
        repo.hm().listRevisions(0x77, &revs);
        EXPECT_EQ(std::vector<uint32_t>(revs.begin(), revs.end()), c.left);
        EXPECT_EQ(repo.read(0x77, kRevisionsCur), Repo::rec(c.left.front()));
        EXPECT_TRUE(repo.structureSound());
    }
}

TEST(HandleRevisions, ApplyHandleInfoKeepsWhatMustBeFetched)
{
    Repo repo;
    // The third number, 5, is the oldest revision, against which the descriptors below are judged.
    repo.setRevs(10, 9, 5);
    ASSERT_TRUE(repo.write(0x1, 6, 1)); // local newest at 6
    ASSERT_TRUE(repo.write(0x2, 3, 2)); // local newest at 3
    std::list<ExtHandleDesc> list = {
        {0x1, 4, 0, false}, // at or below oldest, below local newest: dropped
        {0x1, 7, 0, false}, // newer: kept
        {0x2, 3, 0, false}, // not below the local newest: kept
        {0x3, 2, 0, false}, // no local entry: kept
        {0x4, 8, 0, true},  // deletion: applied and dropped
        {0x2, 5, 0, false}, // at oldest, above local newest: kept
    };
    // A descriptor is dropped when it is at or below the oldest revision and also below the local
    // newest: 0x1 at 4 passes both tests (4 <= 5, 4 < 6), 0x2 at 3 fails the second (3 < 3). The
    // list is edited in place and keeps its order.
    ASSERT_TRUE(repo.hm().applyHandleInfo(&list));
    EXPECT_EQ(items(list), (std::vector<Item>{{0x1, 7, false}, {0x2, 3, false}, {0x3, 2, false}, {0x2, 5, false}}));
    // The deletion is stored at its own revision 8, not at the current 10, though the handle had
    // no entry before.
    uint32_t e = repo.hm().findRevision(0x4, 8, true);
    ASSERT_NE(e, 0u);
    EXPECT_TRUE(repo.hm().entryAt(e).isDeleted());
}

TEST(HandleRevisions, EraseUpToRevCompactsHistory)
{
    Repo repo;
    repo.setRevs(9, 8);
    // h1: 1, 2, 5 -> keeps 2 (its state at 4) and 5.
    // h2: 1, marker at 3 -> everything below 4 goes; the marker goes to the registry of 3.
    // h3: 4 only -> untouched.
    for (uint32_t rev : {1u, 2u, 5u})
        ASSERT_TRUE(repo.write(0x1, rev, rev));
    ASSERT_TRUE(repo.write(0x2, 1, 21));
    ASSERT_TRUE(repo.hm().deleteHandle(0x2, 3));
    ASSERT_TRUE(repo.write(0x3, 4, 34));
    // The three are revision 1 of 0x1, and revision 1 and the marker of 0x2.
    EXPECT_EQ(repo.hm().eraseUpToRev(4), 3);
    std::list<uint32_t> revs;
    repo.hm().listRevisions(0x1, &revs);
    EXPECT_EQ(std::vector<uint32_t>(revs.begin(), revs.end()), (std::vector<uint32_t>{5, 2}));
    EXPECT_EQ(repo.hm().findNewest(0x2), 0u);
    EXPECT_EQ(repo.read(0x3, kRevisionsCur), Repo::rec(34));
    EXPECT_EQ(readFile(repo.registry(3)), beIds({0x2}));
    std::list<ExtHandleDesc> list;
    // The deletion of 0x2 is still reported, now from the registry, although its marker has left
    // the entries.
    ASSERT_TRUE(repo.hm().getHandleInfo(2, &list));
    EXPECT_EQ(items(list), (std::vector<Item>{{0x1, 5, false}, {0x3, 4, false}, {0x2, 3, true}}));
    EXPECT_TRUE(repo.structureSound());
}
