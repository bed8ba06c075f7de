/*
 * Checks a versioned store of chunks and handle records in a temporary folder, both through its
 * own calls and by reading or damaging the files beneath it. Writes normally happen between
 * opening and closing a checkpoint, and closing is what makes a revision count as closed. A write
 * is a request followed by a response, and the response carries the outcome. Further tests cover
 * exclusive writing, read-only access beside a writer, failed syncs, rebuilding lost indexes and
 * finding damage. The last test forks a writer, kills it at a random moment and verifies the
 * revisions it had closed.
 */
#include "ClusterManager.h"
#include "EncryptionDomain.h"
#include "HandleManager.h"
#include "LocalClientFS.h"
#include "LocalSyncIF.h"
#include "PackedData.h"
#include "RepositoryProperties.h"
#include "SyncRecords.h"
#include "SysCalls.h"
#include "TestUtil.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <poll.h>
#include <random>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

using testutil::TempDir;

namespace {

// Stands for the current revision in reads and writes, but getHandleInfo takes it as the closed
// one.
constexpr uint32_t kCur = SyncIF::kCurrentRev;

using testutil::Chunk;
using testutil::handleRecord;
using testutil::makeChunk;

class LocalSyncIFTest : public ::testing::Test {
protected:
    void SetUp() override { open(); }
    void open(LocalSyncIF::Mode mode = LocalSyncIF::Mode::ReadWrite)
    {
        // The old store has to go first. Assigning the new one directly would construct it while
        // the old one still holds the folder, and a second writer is refused.
        store.reset();
        store = std::make_unique<LocalSyncIF>(&fs, mode);
        ASSERT_TRUE(store->isUsable());
    }
    void reopen() { open(); }

    // True needs both halves: an accepted request alone says nothing about success, since a block
    // that does not match its id is reported by the response.
    bool writeChunk(const Chunk &c, uint32_t rev = kCur)
    {
        return store->awriteChunkReq(c.id, c.block.data(), uint32_t(c.block.size()), rev) &&
               store->awriteChunkRsp(c.id, rev);
    }
    bool writeHandle(uint64_t h, uint32_t rev, const std::vector<uint8_t> &rec)
    {
        return store->awriteHandleReq(h, rec.data(), uint32_t(rec.size()), rev, 0) && store->awriteHandleRsp(h, rev);
    }
    // Returns an empty vector when the read fails, so tests can compare the result with an
    // expected record or ask whether it is empty.
    std::vector<uint8_t> readHandle(uint64_t h, uint32_t rev)
    {
        std::vector<uint8_t> buf(128);
        uint32_t len = 0;
        uint64_t ts = 0;
        if (!store->readHandle(h, buf.data(), 128, &len, rev, &ts, 0))
            return {};
        buf.resize(len);
        return buf;
    }
    uint32_t refCount(const StoreDescID &id)
    {
        uint32_t count = 0;
        EXPECT_TRUE(store->getChunkRefCount(id, &count, kCur));
        return count;
    }

    // The order of these three matters. The store keeps a pointer to fs and may still write when
    // destroyed, so it is declared last and goes first, while the folder still exists.
    TempDir dir;
    LocalClientFS fs{dir.path().c_str()};
    std::unique_ptr<LocalSyncIF> store;
};

TEST_F(LocalSyncIFTest, NewFolderHasStoresAndAFreshHeader)
{
    for (const char *folder : {".chunks", ".handles", ".idx"})
        EXPECT_TRUE(testutil::fileExists(dir.file(folder))) << folder;
    EXPECT_EQ(store->getCurRevID(), 0u);
    EXPECT_EQ(store->getClosedRevID(), 0u);
    EXPECT_EQ(store->getOldestRevID(), 0u);
    EXPECT_FALSE(store->isDBCheckpointOpen());
    // Starting at 1 shows that the call sets both values to 0 even though it returns false.
    uint32_t s = 1, e = 1;
    EXPECT_FALSE(store->getSyncInterval(&s, &e));
    EXPECT_EQ(s, 0u);
    EXPECT_EQ(e, 0u);
    // A new handle store: 2064-byte index, 256-byte entries file.
    EXPECT_EQ(testutil::readFile(dir.file(".handles/.index")).size(), 2064u);
    // That is room for one 256-byte entry, number 0. Real records come after it, which lets
    // findNewest use 0 for a handle it does not find.
    EXPECT_EQ(testutil::readFile(dir.file(".handles/.entries")).size(), 256u);
    EXPECT_EQ(testutil::readFile(dir.file(".handles/.index")).substr(0, 4), "TXHI");
}

// While one read-write store is open, a second read-write or maintenance open
// of the folder (another object of this process here) is refused, naming this
// process, and changes nothing; a read-only open works beside it and reads
// chunks and handles. Once the first closes, the folder opens again.
TEST_F(LocalSyncIFTest, ASecondWriterIsRefusedAndReadersWorkBesideTheFirst)
{
    ASSERT_TRUE(store->openNewDBCheckpoint());
    Chunk c = makeChunk(7);
    ASSERT_TRUE(writeChunk(c));
    ASSERT_TRUE(writeHandle(5, kCur, handleRecord(5, 1)));
    ASSERT_TRUE(store->closeDBCheckpoint());
    // Taken after the checkpoint is closed, when the first store has nothing left to write, so a
    // difference later would come from one of the other openers.
    const std::string header = testutil::readFile(dir.file(".repository"));

    for (LocalSyncIF::Mode mode : {LocalSyncIF::Mode::ReadWrite, LocalSyncIF::Mode::Maintenance}) {
        SCOPED_TRACE(mode == LocalSyncIF::Mode::ReadWrite ? "read-write" : "maintenance");
        LocalClientFS other(dir.path().c_str());
        LocalSyncIF second(&other, mode);
        EXPECT_FALSE(second.isUsable());
        // The holder is this same process, so its own id is expected. An opener that was not
        // refused gets -1.
        EXPECT_EQ(second.inUseBy(), int(getpid()));
        // An object that failed to open can still be called, and it answers false.
        EXPECT_FALSE(second.openNewDBCheckpoint());
    }
    EXPECT_EQ(testutil::readFile(dir.file(".repository")), header);

    {
        LocalClientFS other(dir.path().c_str());
        LocalSyncIF reader(&other, LocalSyncIF::Mode::ReadOnly);
        ASSERT_TRUE(reader.isUsable());
        EXPECT_EQ(reader.inUseBy(), -1);
        std::vector<uint8_t> buf(c.block.size());
        uint32_t len = 0;
        ASSERT_TRUE(reader.readChunk(c.id, buf.data(), uint32_t(buf.size()), &len, true));
        EXPECT_EQ(buf, c.block);
        std::vector<uint8_t> rec(128);
        uint64_t ts = 0;
        ASSERT_TRUE(reader.readHandle(5, rec.data(), 128, &len, kCur, &ts, 0));
        EXPECT_EQ(rec, handleRecord(5, 1));
    }
    EXPECT_EQ(testutil::readFile(dir.file(".repository")), header);

    store.reset();
    LocalClientFS other(dir.path().c_str());
    LocalSyncIF again(&other);
    EXPECT_TRUE(again.isUsable());
    EXPECT_EQ(again.inUseBy(), -1);
}

TEST_F(LocalSyncIFTest, CheckpointCycleWritesRevisionsAndMarker)
{
    ASSERT_TRUE(store->openNewDBCheckpoint());
    EXPECT_TRUE(store->isDBCheckpointOpen());
    ASSERT_TRUE(store->closeDBCheckpoint());
    EXPECT_EQ(store->getCurRevID(), 1u);
    EXPECT_EQ(store->getClosedRevID(), 1u);
    // Records take 12 bytes and are placed by revision number, so revision 1 covers bytes 12 to 23
    // and the file ends at 24.
    EXPECT_EQ(testutil::readFile(dir.file(".marker")).size(), 24u); // record 1 at offset 12

    // Opening while one is open closes it first.
    ASSERT_TRUE(store->openNewDBCheckpoint());
    ASSERT_TRUE(store->openNewDBCheckpoint());
    // The first cycle ended at revision 1. The next open starts 2, and the one after it closes 2
    // and starts 3, leaving 2 as the closed revision.
    EXPECT_EQ(store->getCurRevID(), 3u);
    EXPECT_EQ(store->getClosedRevID(), 2u);
}

TEST_F(LocalSyncIFTest, OpenCheckpointAfterRecordedIntervalStartsAboveIt)
{
    store->properties()->setCurRevID(3);
    ASSERT_TRUE(store->openSyncInterval(4, 9));
    ASSERT_TRUE(store->openNewDBCheckpoint());
    // The new revision is one above the interval's end, 9 + 1, and not one above the current
    // revision, 3 + 1. Starting at 4 would reuse numbers that the interval covers.
    EXPECT_EQ(store->getCurRevID(), 10u);
}

TEST_F(LocalSyncIFTest, ChunkWritesKeepResultsForTheResponse)
{
    Chunk c = makeChunk(1);
    ASSERT_TRUE(store->openNewDBCheckpoint());
    EXPECT_TRUE(store->awriteChunkRsp(c.id, kCur)) << "no request: nothing to report";
    ASSERT_TRUE(writeChunk(c));
    EXPECT_EQ(refCount(c.id), 1u);
    // Writing the same chunk again succeeds and raises its reference count from 1 to 2.
    ASSERT_TRUE(writeChunk(c));
    EXPECT_EQ(refCount(c.id), 2u);

    // A block that does not hash to its id is refused and reported in the response.
    Chunk bad = makeChunk(2);
    bad.block[10] ^= 1;
    // The request still returns true for the damaged block. A caller that skips the response would
    // miss the refusal.
    EXPECT_TRUE(store->awriteChunkReq(bad.id, bad.block.data(), uint32_t(bad.block.size()), kCur));
    EXPECT_FALSE(store->awriteChunkRsp(bad.id, kCur));
    EXPECT_FALSE(store->isChunkPresent(bad.id));

    // One byte too small: the read fails but still reports the full size, so a caller can tell how
    // large a buffer it needs.
    std::vector<uint8_t> buf(c.block.size() - 1);
    uint32_t len = 0;
    EXPECT_FALSE(store->readChunk(c.id, buf.data(), uint32_t(buf.size()), &len, true));
    EXPECT_EQ(len, c.block.size());
    uint32_t count = 0;
    // Revision 1 is the one open at this point, yet asking for it by number is refused; the count
    // is given for kCur.
    EXPECT_FALSE(store->getChunkRefCount(c.id, &count, 1));
}

TEST_F(LocalSyncIFTest, HandlesByRevisionAndChangeLists)
{
    ASSERT_TRUE(store->openNewDBCheckpoint());
    ASSERT_TRUE(writeHandle(7, kCur, handleRecord(7, 1)));
    ASSERT_TRUE(store->closeDBCheckpoint());
    ASSERT_TRUE(store->openNewDBCheckpoint());
    ASSERT_TRUE(writeHandle(7, kCur, handleRecord(7, 2)));
    ASSERT_TRUE(store->closeDBCheckpoint());

    EXPECT_EQ(readHandle(7, kCur), handleRecord(7, 2));
    EXPECT_EQ(readHandle(7, 1), handleRecord(7, 1));
    // Revision 0 lies before the first write of handle 7, so there is no version to return.
    EXPECT_TRUE(readHandle(7, 0).empty());

    // A record must be exactly 128 bytes.
    std::vector<uint8_t> shortRec(100, 1);
    ASSERT_TRUE(store->openNewDBCheckpoint());
    EXPECT_TRUE(store->awriteHandleReq(8, shortRec.data(), 100, kCur, 0));
    EXPECT_FALSE(store->awriteHandleRsp(8, kCur));

    std::list<ExtHandleDesc> all, closedAfter1;
    // The list holds versions newer than the given revision. From 0 it has both versions of handle
    // 7, and from 1 just the one written in revision 2. The refused short record does not appear.
    ASSERT_TRUE(store->getHandleInfo(0, &all));
    EXPECT_EQ(all.size(), 2u);
    ASSERT_TRUE(store->getHandleInfo(1, &closedAfter1));
    ASSERT_EQ(closedAfter1.size(), 1u);
    EXPECT_EQ(closedAfter1.front().revID, 2u);
    std::list<ExtHandleDesc> viaClosed;
    ASSERT_TRUE(store->getHandleInfo(kCur, &viaClosed));
    EXPECT_TRUE(viaClosed.empty()) << "-1 means the closed revision (2)";
    std::list<ExtStoreDescID> chunks;
    EXPECT_TRUE(store->getChunkInfo(kCur, &chunks));
    EXPECT_TRUE(chunks.empty());
}

TEST_F(LocalSyncIFTest, ResetIndexReturnsToTheStateBeforeTheInterval)
{
    store->properties()->setCurRevID(8);
    store->properties()->setClosedRevID(7);
    ASSERT_TRUE(store->openSyncInterval(5, 9));
    store->properties()->setSyncLogicalSize(1234);
    // Revision 6 lies inside the interval 5 to 9, so the reset has to remove this record. Both
    // revision numbers then become 4, one below the interval's start, whatever they were before.
    ASSERT_TRUE(writeHandle(3, 6, handleRecord(3, 6)));
    store->resetIndex(true, true);
    EXPECT_EQ(store->getClosedRevID(), 4u);
    EXPECT_EQ(store->getCurRevID(), 4u);
    EXPECT_EQ(store->properties()->getSyncLogicalSize(), 0u);
    EXPECT_TRUE(readHandle(3, kCur).empty());
}

TEST_F(LocalSyncIFTest, DestroyingWithOpenCheckpointClosesIt)
{
    ASSERT_TRUE(store->openNewDBCheckpoint());
    // The old store is destroyed before the new one reads the header, so the new one finds
    // revision 1 already closed.
    reopen();
    EXPECT_FALSE(store->isDBCheckpointOpen());
    EXPECT_EQ(store->getClosedRevID(), 1u);
}

TEST_F(LocalSyncIFTest, ReadOnlyLookupBesideLiveWriterChangesNothing)
{
    uint8_t salt[16];
    memset(salt, 0x5a, sizeof(salt));
    ASSERT_TRUE(store->setSalt(salt));
    ASSERT_TRUE(store->openNewDBCheckpoint());
    ASSERT_TRUE(writeHandle(0, kCur, handleRecord(0, 1)));
    Chunk c = makeChunk(11);
    ASSERT_TRUE(writeChunk(c));
    ASSERT_TRUE(store->closeDBCheckpoint());
    // Left open while the reader works, so the header carries the open mark that a careless reader
    // might clear. The flush puts the state on disk before the snapshots are taken.
    ASSERT_TRUE(store->openNewDBCheckpoint());
    ASSERT_TRUE(store->flush());
    std::string headerBefore = testutil::readFile(dir.file(".repository"));
    std::string entriesBefore = testutil::readFile(dir.file(".handles/.entries"));
    // Maps path to content, so a file that is added, removed or changed makes the comparison fail.
    auto indexFiles = [&] {
        std::map<std::string, std::string> files;
        for (const auto &e : std::filesystem::directory_iterator(dir.file(".idx")))
            files[e.path().string()] = testutil::readFile(e.path().string());
        return files;
    };
    const auto indexBefore = indexFiles();

    {
        LocalClientFS otherFs(dir.path().c_str());
        LocalSyncIF reader(&otherFs, LocalSyncIF::Mode::ReadOnly);
        ASSERT_TRUE(reader.isUsable());
        uint8_t got[16];
        ASSERT_TRUE(reader.getSalt(got));
        EXPECT_EQ(memcmp(got, salt, 16), 0);
        std::vector<uint8_t> rec(128);
        uint32_t len = 0;
        uint64_t ts = 0;
        // Handle 0 is an ordinary handle number and must be found like others.
        ASSERT_TRUE(reader.readHandle(0, rec.data(), 128, &len, kCur, &ts, 0));
        EXPECT_EQ(rec, handleRecord(0, 1));
        EXPECT_TRUE(reader.isDBCheckpointOpen());
        // The chunk list, as a device serving its repository hands it out.
        std::list<ExtStoreDescID> chunks;
        ASSERT_TRUE(reader.getChunkInfo(0, &chunks));
        ASSERT_EQ(chunks.size(), 1u);
        EXPECT_TRUE(chunks.front().id == c.id);
        // Everything that would change the repository is refused.
        EXPECT_FALSE(reader.openNewDBCheckpoint());
        EXPECT_FALSE(reader.closeDBCheckpoint());
        EXPECT_FALSE(reader.flush());
        EXPECT_FALSE(reader.awriteHandleReq(9, rec.data(), 128, kCur, 0));
        EXPECT_FALSE(reader.deleteHandle(0, kCur));
        EXPECT_FALSE(reader.setSalt(salt));
    }
    // The writer's checkpoint bit and files are as it left them.
    EXPECT_TRUE(store->isDBCheckpointOpen());
    EXPECT_EQ(testutil::readFile(dir.file(".repository")), headerBefore);
    EXPECT_EQ(testutil::readFile(dir.file(".handles/.entries")), entriesBefore);
    EXPECT_TRUE(indexFiles() == indexBefore);
    EXPECT_TRUE(store->closeDBCheckpoint());
}

TEST_F(LocalSyncIFTest, ReadOnlyOpenOfAMissingRepositoryCreatesNothing)
{
    // A second folder is needed because the fixture has already created a repository in its own.
    TempDir empty;
    LocalClientFS otherFs(empty.path().c_str());
    LocalSyncIF reader(&otherFs, LocalSyncIF::Mode::ReadOnly);
    EXPECT_FALSE(reader.isUsable());
    EXPECT_FALSE(testutil::fileExists(empty.file(".repository")));
    EXPECT_FALSE(testutil::fileExists(empty.file(".handles")));
}

TEST_F(LocalSyncIFTest, FailedFsyncFailsFlushAndCheckpointClose)
{
    ASSERT_TRUE(store->openNewDBCheckpoint());
    ASSERT_TRUE(writeHandle(5, kCur, handleRecord(5, 1)));
    ASSERT_TRUE(writeChunk(makeChunk(3)));
    // Both results are stored and the fault is cleared before anything is checked, so the retry
    // below and the store's destructor run with fsync working again.
    setFsyncFaultForTesting(EIO);
    bool flushed = store->flush();
    bool closed = store->closeDBCheckpoint();
    setFsyncFaultForTesting(0);
    EXPECT_FALSE(flushed);
    EXPECT_FALSE(closed);
    EXPECT_TRUE(store->isDBCheckpointOpen()) << "a revision is never reported durable after an I/O error";
    EXPECT_EQ(store->getClosedRevID(), 0u);
    // The failed close left revision 1 open, so the same checkpoint can be closed again. The
    // closed revision moves from 0 to 1 at this point and not before.
    EXPECT_TRUE(store->closeDBCheckpoint());
    EXPECT_EQ(store->getClosedRevID(), 1u);
}

TEST_F(LocalSyncIFTest, ReconstructAfterIndexLossFindsEverything)
{
    ASSERT_TRUE(store->openNewDBCheckpoint());
    std::vector<Chunk> chunks;
    for (uint32_t i = 0; i < 40; i++) {
        chunks.push_back(makeChunk(100 + i));
        ASSERT_TRUE(writeChunk(chunks.back()));
        ASSERT_TRUE(writeHandle(1000 + i, kCur, handleRecord(1000 + i, 1)));
    }
    ASSERT_TRUE(store->closeDBCheckpoint());
    // The store is destroyed before its index files are deleted, so closing it cannot write them
    // back. The chunk data and the handle entries stay, and reconstruct has to rebuild both
    // indexes from them.
    store.reset();
    ASSERT_EQ(unlink(dir.file(".idx/.index").c_str()), 0);
    ASSERT_EQ(unlink(dir.file(".handles/.index").c_str()), 0);
    open(LocalSyncIF::Mode::Maintenance);
    ASSERT_TRUE(store->reconstruct(1));
    for (uint32_t i = 0; i < 40; i++) {
        EXPECT_TRUE(store->isChunkPresent(chunks[i].id));
        EXPECT_EQ(readHandle(1000 + i, kCur), handleRecord(1000 + i, 1));
    }
    std::vector<std::string> problems;
    // The condition keeps front() from being called on an empty vector when the check fails
    // without naming a problem.
    EXPECT_TRUE(store->check(1, &problems)) << (problems.empty() ? "" : problems.front());
}

TEST_F(LocalSyncIFTest, CheckNamesADamagedChunkAndABadHandleRecord)
{
    ASSERT_TRUE(store->openNewDBCheckpoint());
    Chunk a = makeChunk(7), b = makeChunk(8);
    ASSERT_TRUE(writeChunk(a));
    ASSERT_TRUE(writeChunk(b));
    ASSERT_TRUE(writeHandle(42, kCur, handleRecord(42, 1)));
    ASSERT_TRUE(store->closeDBCheckpoint());
    std::vector<std::string> problems;
    // A passing check before the damage ties the two problems found later to the two flipped
    // bytes.
    ASSERT_TRUE(store->check(1, &problems));

    // Flip one byte of chunk b in its cluster file and one byte of the handle record.
    ClusterFields place;
    // Lookups go through the open store, so both positions are fetched before it is destroyed.
    ASSERT_TRUE(store->clusterManager()->index()->lookupChunk(b.id, &place, false));
    std::string clusterPath = dir.file(".chunks/.1");
    std::string cluster = testutil::readFile(clusterPath);
    // segOffset counts units of 512 bytes. An offset of 3 would put the changed byte at 3 * 512 +
    // 100 = 1636 in the cluster file.
    cluster[place.segOffset * 512 + 100] ^= 0x40;
    testutil::writeFile(clusterPath, cluster);
    uint32_t entry = store->handleManager()->findNewest(42);
    ASSERT_NE(entry, 0u);
    store.reset();
    std::string entries = testutil::readFile(dir.file(".handles/.entries"));
    // Entries are 256 bytes long with the 128-byte record in the second half, so for entry 1 this
    // changes byte 256 + 128 + 5 = 389. The file is edited after the store is gone, so that
    // closing it cannot write over the change.
    entries[entry * 256 + 128 + 5] ^= 1;
    testutil::writeFile(dir.file(".handles/.entries"), entries);
    open(LocalSyncIF::Mode::Maintenance);

    problems.clear();
    EXPECT_FALSE(store->check(1, &problems));
    ASSERT_EQ(problems.size(), 2u);
    // Handle 42 is 2a in hexadecimal, printed with 16 digits. Problems with handles are listed
    // before those with chunks.
    EXPECT_NE(problems[0].find("handle 000000000000002a revision 1: record fails its CRC"), std::string::npos)
        << problems[0];
    EXPECT_EQ(problems[1], "chunk " + b.id.getFilename() + ": content does not match its id");
    problems.clear();
    // Either a passing check or exactly one problem is accepted, which leaves open whether the
    // handle's CRC is tested at this level.
    EXPECT_TRUE(store->check(0, &problems) || problems.size() == 1) << "level 0 does not read chunk bytes";
}

// A writer killed at a random moment: every revision it had closed reads back
// after the next open repairs the store.
TEST(LocalSyncIFCrash, KilledWriterLosesNoClosedRevision)
{
    constexpr int kRounds = 50;
    constexpr uint64_t kHandles = 40;
    // The fixed seed repeats the same series of delays, though where a kill lands still depends on
    // scheduling.
    std::mt19937 rng(20261217);
    // One folder serves all rounds, so a writer continues from the store the previous round left.
    // A fixture store would hold this folder open and keep the writer out.
    TempDir dir;
    // Revisions that a repair closed after a crash hold only part of what the
    // writer meant to write; the others must read back whole.
    std::set<uint32_t> repaired;
    int repairs = 0, verified = 0;
    for (int round = 0; round < kRounds; round++) {
        // The writer reports each closed revision through a pipe, so the kill
        // lands after it got going however slowly a loaded machine starts it.
        int progress[2];
        ASSERT_EQ(pipe(progress), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The child leaves through _exit or the kill and does not return into the test framework.
        // A normal return would also run the destructor of its copy of dir, which refers to the
        // folder the parent still uses.
        if (pid == 0) {
            close(progress[0]);
            LocalClientFS fs(dir.path().c_str());
            LocalSyncIF store(&fs);
            for (;;) {
                if (!store.openNewDBCheckpoint())
                    _exit(3);
                uint32_t rev = store.getCurRevID();
                for (uint64_t h = 1; h <= kHandles; h++) {
                    auto rec = handleRecord(h, rev);
                    store.awriteHandleReq(h, rec.data(), 128, kCur, 0);
                    store.awriteHandleRsp(h, kCur);
                    if (h % 8 == 0) {
                        // Handles stop at 40, so the numbers do not collide between revisions:
                        // revision 3 with handle 16 gives 316. The parent can rebuild the expected
                        // content from revision and handle alone, without data from the child.
                        Chunk c = makeChunk(rev * 100 + uint32_t(h), 2000);
                        store.awriteChunkReq(c.id, c.block.data(), uint32_t(c.block.size()), kCur);
                        store.awriteChunkRsp(c.id, kCur);
                    }
                }
                if (!store.closeDBCheckpoint())
                    _exit(4);
                if (write(progress[1], "r", 1) != 1)
                    _exit(5);
            }
        }
        // With the parent's write end closed, a child that dies early ends the poll at once
        // through the hang-up instead of after 30 seconds. The check of its exit status then
        // reports it.
        close(progress[1]);
        pollfd pfd{progress[0], POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, 30000), 1) << "writer closed no revision in round " << round;
        usleep(useconds_t(rng() % 30000));
        // SIGKILL cannot be caught, so no destructor runs in the child and an open checkpoint
        // stays open on disk.
        kill(pid, SIGKILL);
        int status = 0;
        // Waiting comes before the parent opens the store, because the writer must be gone to
        // release its hold on the folder. The status also separates a kill from one of the child's
        // own exit codes.
        waitpid(pid, &status, 0);
        close(progress[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped on its own in round " << round;

        LocalClientFS fs(dir.path().c_str());
        LocalSyncIF store(&fs, LocalSyncIF::Mode::Maintenance);
        ASSERT_TRUE(store.isUsable());
        // The checkpoint bit shows the writer did not finish: rebuild as the next
        // session would. A record torn by the kill in the open revision may be
        // reported; the closed revisions must hold whatever it says.
        if (store.isDBCheckpointOpen()) {
            repairs++;
            store.reconstruct(1);
        }
        uint32_t closed = store.getClosedRevID();
        for (uint32_t rev = 1; rev <= closed; rev++) {
            if (repaired.count(rev))
                continue;
            // Counts checks and not distinct revisions: those closed in earlier rounds are read
            // again in later ones, so damage done by a later crash or repair would show too.
            verified++;
            for (uint64_t h = 1; h <= kHandles; h++) {
                std::vector<uint8_t> buf(128);
                uint32_t len = 0;
                uint64_t ts = 0;
                ASSERT_TRUE(store.readHandle(h, buf.data(), 128, &len, rev, &ts, 0))
                    << "round " << round << " handle " << h << " revision " << rev;
                ASSERT_EQ(buf, handleRecord(h, rev)) << "round " << round << " revision " << rev;
            }
            for (uint64_t h = 8; h <= kHandles; h += 8) {
                Chunk c = makeChunk(rev * 100 + uint32_t(h), 2000);
                std::vector<uint8_t> buf(c.block.size());
                uint32_t len = 0;
                ASSERT_TRUE(store.readChunk(c.id, buf.data(), uint32_t(buf.size()), &len, false))
                    << "round " << round << " revision " << rev;
                ASSERT_EQ(buf, c.block);
            }
        }
        // Close the repaired store the way the next session would: a clean checkpoint.
        if (store.isDBCheckpointOpen()) {
            // Noted before the close, while this is still the open revision. Closing makes it
            // count as closed although the kill may have left it incomplete, and later rounds
            // would otherwise expect all 40 handles in it.
            repaired.insert(store.getCurRevID());
            ASSERT_TRUE(store.closeDBCheckpoint());
        }
    }
    // With 50 rounds the limit is 12, so at least 13 kills must have hit an open checkpoint. Fewer
    // would mean that the repair path was hardly tested.
    EXPECT_GT(repairs, kRounds / 4) << "kills should often land inside an open revision";
    EXPECT_GT(verified, kRounds) << "the writer should close revisions between kills";
}

} // namespace
