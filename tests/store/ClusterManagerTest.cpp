// ClusterManager on a real repository folder: storing, reading, references by
// revision, slots of open cluster files, the chunk check, rebuilds, the
// overwrite of re-encryption, refused and failed writes, byte counters.
#include "ClusterManagerFixture.h"
#include "SysCalls.h"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

using cmtest::Chunk;
using cmtest::LogCapture;
using cmtest::makeChunk;
using cmtest::TempRepo;

namespace {

constexpr uint32_t kClusterCur = ClusterManager::kCurrentRev;

uint64_t fileLength(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// Changes one byte of a file in place.
void flipByte(const std::string &path, uint64_t offset)
{
    int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << path;
    uint8_t b = 0;
    ASSERT_EQ(::pread(fd, &b, 1, off_t(offset)), 1);
    b ^= 0x5A;
    ASSERT_EQ(::pwrite(fd, &b, 1, off_t(offset)), 1);
    ::close(fd);
}

std::string readRange(const std::string &path, uint64_t offset, size_t n)
{
    std::string all = testutil::readFile(path);
    return offset < all.size() ? all.substr(offset, n) : std::string();
}

TEST(ClusterManager, SameIdTwiceIsStoredOnceWithTwoReferences)
{
    TempRepo repo;
    repo->setRevs(1, 0);
    Chunk a = makeChunk(1000, 1);
    ASSERT_TRUE(repo->write(a));
    ASSERT_TRUE(repo->write(a));
    EXPECT_EQ(fileLength(repo->cluster(1)), 1000u); // the bytes once, nothing after them
    EXPECT_EQ(repo->total(a.id), 2);
    EXPECT_TRUE(repo->readsBack(a));
    EXPECT_EQ(repo->counters().referenced, 1024u);
}

TEST(ClusterManager, SyncFilesSyncsOnlyClusterFilesWrittenSinceTheirLastSync)
{
    TempRepo repo;
    repo->setRevs(1, 0);
    Chunk a = makeChunk(1000, 1), b = makeChunk(1000, 2), c = makeChunk(1000, 3);
    ASSERT_TRUE(repo->write(a));
    ASSERT_TRUE(repo->cm().syncFiles());
    auto fsyncsOf = [&](auto sync) {
        const unsigned long before = fsyncCallsForTesting();
        EXPECT_TRUE(sync());
        return fsyncCallsForTesting() - before;
    };
    auto fsyncsOfSync = [&] { return fsyncsOf([&] { return repo->cm().syncFiles(); }); };
    // A sync with no cluster file to make durable costs what the index's own files do.
    const unsigned long idle = fsyncsOf([&] { return repo->ifm().syncFiles(); });
    EXPECT_EQ(fsyncsOfSync(), idle);

    // A read only touches the index's own files; its cluster file has nothing
    // to make durable.
    EXPECT_TRUE(repo->readsBack(a));
    EXPECT_TRUE(repo->ifm().syncFiles());
    EXPECT_EQ(fsyncsOfSync(), idle);

    ASSERT_TRUE(repo->write(b));
    EXPECT_GE(fsyncsOfSync(), idle + 1);
    EXPECT_EQ(fsyncsOfSync(), idle);

    // A failed fsync leaves the cluster file to the next sync.
    ASSERT_TRUE(repo->write(c));
    setFsyncFaultForTesting(EIO);
    {
        LogCapture log;
        EXPECT_FALSE(repo->cm().syncFiles());
    }
    setFsyncFaultForTesting(0);
    EXPECT_GE(fsyncsOfSync(), idle + 1);
    EXPECT_EQ(fsyncsOfSync(), idle);
    EXPECT_TRUE(repo->readsBack(b));
    EXPECT_TRUE(repo->readsBack(c));
}

TEST(ClusterManager, AnEntryWithoutItsBytesNeverSatisfiesDeduplication)
{
    // What a writer killed between the index update and the cluster write
    // leaves: an entry whose bytes are missing or not the block's.
    struct Case {
        const char *name;
        void (*damage)(const std::string &cluster);
    };
    const Case cases[] = {
        {"bytes missing", [](const std::string &cluster) { ASSERT_EQ(::truncate(cluster.c_str(), 0), 0); }},
        {"bytes of another chunk",
         [](const std::string &cluster) {
             std::string bytes = testutil::readFile(cluster);
             bytes[100] = char(bytes[100] ^ 0x5A);
             testutil::writeFile(cluster, bytes);
         }},
    };
    for (const Case &c : cases) {
        TempRepo repo;
        repo->setRevs(1, 0);
        Chunk a = makeChunk(40000, 7);
        ASSERT_TRUE(repo->write(a)) << c.name;
        repo->reopen();
        c.damage(repo->cluster(1));
        EXPECT_TRUE(repo->write(a)) << c.name;
        EXPECT_TRUE(repo->readsBack(a)) << c.name;
        EXPECT_EQ(repo->total(a.id), 2) << c.name;
    }
}

// One flipped bit in a cluster file: the read fails with EIO and one log line
// naming the chunk, instead of handing back the wrong bytes; the neighbour in
// the same file still reads, and the stored bytes stay visible to checks.
TEST(ClusterManager, ReadOfAChunkWhoseBytesChangedOnDiskFailsWithEIO)
{
    TempRepo repo;
    repo->setRevs(1, 0);
    Chunk a = makeChunk(4000, 1);
    Chunk b = makeChunk(3000, 2);
    ASSERT_TRUE(repo->write(a));
    ASSERT_TRUE(repo->write(b));
    const size_t flips[] = {0, 1234, 3999}; // first, middle and last byte of a
    for (size_t at : flips) {
        SCOPED_TRACE("byte " + std::to_string(at));
        std::string file = testutil::readFile(repo->cluster(1));
        file[at] = char(file[at] ^ 0x10);
        testutil::writeFile(repo->cluster(1), file);
        LogCapture log;
        std::vector<uint8_t> buf(ClusterManager::kCheckBufferSize);
        uint32_t got = 99;
        errno = 0;
        EXPECT_FALSE(repo->cm().readChunk(a.id, buf.data(), uint32_t(buf.size()), &got, false));
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(log.text(), "ERROR: ClusterManager::readChunk - chunk " + a.id.getFilename() +
                                  " does not match its id\n\n");
        EXPECT_TRUE(repo->readsBack(b));
        ASSERT_TRUE(repo->cm().readStoredChunk(a.id, buf.data(), uint32_t(buf.size()), &got, false));
        EXPECT_EQ(got, 4000u);
        EXPECT_EQ(buf[at], uint8_t(a.data[at] ^ 0x10));
        file[at] = char(file[at] ^ 0x10);
        testutil::writeFile(repo->cluster(1), file);
        EXPECT_TRUE(repo->readsBack(a));
    }
}

TEST(ClusterManager, RefusesBlockThatDoesNotHashToItsId)
{
    TempRepo repo;
    repo->setRevs(1, 0);
    LogCapture log;
    Chunk a = makeChunk(4000, 1);
    Chunk other = makeChunk(4000, 2);

    // A new id with foreign bytes: nothing reaches the index or a cluster file.
    EXPECT_FALSE(repo->cm().writeChunk(a.id, other.data.data(), uint32_t(other.data.size()), kClusterCur));
    EXPECT_TRUE(log.contains("ERROR: ClusterManager::writeChunk - block does not match its id " +
                             a.id.getFilename() + "\n"));
    EXPECT_FALSE(repo->cm().isChunkPresent(a.id));
    EXPECT_FALSE(testutil::fileExists(repo->cluster(1)));
    EXPECT_EQ(repo->counters(), (cmtest::Counters{0, 0, 0}));

    // A stored id with foreign bytes gains no reference and keeps its bytes.
    ASSERT_TRUE(repo->write(a));
    EXPECT_FALSE(repo->cm().writeChunk(a.id, other.data.data(), uint32_t(other.data.size()), kClusterCur));
    EXPECT_FALSE(repo->cm().writeChunk(a.id, a.data.data(), uint32_t(a.data.size() - 1), kClusterCur));
    EXPECT_EQ(repo->total(a.id), 1);
    EXPECT_TRUE(repo->readsBack(a));
}

TEST(ClusterManager, ReadChunkReportsSizeForShortBufferAndZeroForUnknownId)
{
    TempRepo repo;
    repo->setRevs(1, 0);
    Chunk a = makeChunk(3000, 1);
    ASSERT_TRUE(repo->write(a));
    std::vector<uint8_t> buf(4000);
    uint32_t got = 12345;
    EXPECT_FALSE(repo->cm().readChunk(a.id, buf.data(), 2999, &got, false));
    EXPECT_EQ(got, 3000u);
    got = 12345;
    EXPECT_TRUE(repo->cm().readChunk(a.id, buf.data(), 3000, &got, false));
    EXPECT_EQ(got, 3000u);
    EXPECT_EQ(memcmp(buf.data(), a.data.data(), 3000), 0);

    got = 12345;
    EXPECT_FALSE(repo->cm().readChunk(makeChunk(10, 9).id, buf.data(), uint32_t(buf.size()), &got, true));
    EXPECT_EQ(got, 0u);
}

// The revision flags taken from the header: outside an interval a write is a
// pending reference of its revision; inside one it is a sync reference.
TEST(ClusterManager, WriteTakesRevisionFlagsFromHeader)
{
    struct Case {
        const char *name;
        uint32_t start, end, cur, rev;
        int32_t syncCount, pendingCount;
        uint32_t markerRev, pendingRev;
    } cases[] = {
        {"no interval, current", 0, 0, 3, kClusterCur, 0, 1, 2, 3},
        {"no interval, explicit", 0, 0, 3, 3, 0, 1, 2, 3},
        {"inside interval", 5, 9, 3, 7, 2, 0, 0, 7},
        {"interval recorded, current outside", 5, 9, 3, kClusterCur, 0, 1, 0, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempRepo repo;
        repo->setRevs(c.cur, c.cur - 1);
        repo->props().setSyncStartRevID(c.start);
        repo->props().setSyncEndRevID(c.end);
        Chunk a = makeChunk(700, 1);
        ASSERT_TRUE(repo->write(a, c.rev));
        IFMEntriesItem e = repo->entry(a.id);
        EXPECT_EQ(e.syncCount(), c.syncCount);
        EXPECT_EQ(e.pendingCount(), c.pendingCount);
        EXPECT_EQ(e.markerRev(), c.markerRev);
        EXPECT_EQ(e.pendingRev(), c.pendingRev);
        EXPECT_TRUE(repo->countersMatchRecount());
    }
}

TEST(ClusterManager, DecChunkRefOfAbsentChunkLogsOnlyAtCurrentRevision)
{
    TempRepo repo;
    repo->setRevs(4, 3);
    Chunk a = makeChunk(100, 1);
    {
        LogCapture log;
        EXPECT_FALSE(repo->cm().decChunkRef(a.id, 2));
        EXPECT_EQ(log.text(), "");
    }
    LogCapture log;
    EXPECT_FALSE(repo->cm().decChunkRef(a.id, kClusterCur));
    EXPECT_TRUE(log.contains("ERROR: ERROR: unable to decChunkRef of " + a.id.getFilename() + "\n"));
    ASSERT_TRUE(repo->write(a));
    EXPECT_TRUE(repo->cm().decChunkRef(a.id, kClusterCur));
    EXPECT_EQ(repo->total(a.id), 0);
}

// Eight slots of open cluster files, slot 0 taken first; the ninth cluster
// takes the slot of the least recently used one, whose file is closed; reading
// a chunk of the closed cluster opens it again.
TEST(ClusterManager, NinthClusterReusesLeastRecentlyUsedSlot)
{
    TempRepo repo;
    repo->setRevs(1, 0);
    Chunk a = makeChunk(5000, 1);
    ASSERT_TRUE(repo->write(a)); // cluster 1
    EXPECT_EQ(repo->cm().slotOf(1), 0);

    std::vector<ClientFile *> files;
    for (uint32_t n = 2; n <= 8; n++)
        files.push_back(repo->cm().openCluster(n));
    for (int slot = 0; slot < ClusterManager::kSlots; slot++)
        EXPECT_EQ(repo->cm().slotCluster(slot), uint32_t(slot + 1));
    EXPECT_EQ(repo->openClusterDescriptors(), 8);
    EXPECT_EQ(repo->cm().openCluster(2), files[0]); // an open cluster is only touched

    // Cluster 1 is now the least recently used: 9 takes its slot.
    ASSERT_NE(repo->cm().openCluster(9), nullptr);
    EXPECT_EQ(repo->cm().slotOf(1), -1);
    EXPECT_EQ(repo->cm().slotOf(9), 0);
    EXPECT_EQ(repo->openClusterDescriptors(), 8);

    // Reading from cluster 1 reopens it, in the slot of cluster 3 (now oldest).
    EXPECT_TRUE(repo->readsBack(a));
    EXPECT_EQ(repo->cm().slotOf(1), 2);
    EXPECT_EQ(repo->cm().slotOf(3), -1);
    EXPECT_EQ(repo->openClusterDescriptors(), 8);

    repo->close();
    EXPECT_EQ(repo->openClusterDescriptors(), 0);
}

// The chunk check names exactly the damaged chunk; with drop it takes its
// references away. Level 1 looks only at unreferenced chunks.
TEST(ClusterManager, CheckChunksFindsFlippedByteAndDropsReferences)
{
    TempRepo repo;
    repo->setRevs(1, 0);
    Chunk a = makeChunk(3000, 1), b = makeChunk(1500, 2), c = makeChunk(700, 3);
    for (const Chunk *ch : {&a, &b, &c})
        ASSERT_TRUE(repo->write(*ch));
    // b loses its reference in revision 1; a and c are committed when it closes.
    ASSERT_TRUE(repo->cm().decChunkRef(b.id, kClusterCur));
    repo->setRevs(2, 1);

    flipByte(repo->cluster(1), uint64_t(repo->place(a.id).segOffset) * 512 + 100);
    flipByte(repo->cluster(1), uint64_t(repo->place(b.id).segOffset) * 512 + b.data.size() - 1);
    const std::string failed = "ERROR: RECONSTRUCT: checkChunks: chunk failed integrity test - ";

    {
        LogCapture log;
        EXPECT_TRUE(repo->cm().checkChunks(1, false));
        EXPECT_EQ(log.text(), failed + b.id.getFilename() + "\n\n");
    }
    EXPECT_EQ(repo->total(a.id), 1); // referenced: not verified at level 1

    {
        LogCapture log;
        EXPECT_TRUE(repo->cm().checkChunks(2, true));
        std::string text = log.text();
        EXPECT_EQ(log.count(failed), 2u) << text;
        EXPECT_TRUE(log.contains(failed + a.id.getFilename() + "\n"));
        EXPECT_TRUE(log.contains(failed + b.id.getFilename() + "\n"));
        EXPECT_FALSE(log.contains(c.id.getFilename()));
    }
    EXPECT_EQ(repo->total(a.id), 0);
    EXPECT_EQ(repo->total(c.id), 1);
    IFMEntriesItem e = repo->entry(a.id);
    EXPECT_EQ(e.refCount(), 0u);
    EXPECT_EQ(e.markerRev(), 0u);

    // Dropped chunks go at the next purge; the intact one stays readable.
    EXPECT_TRUE(repo->cm().purgeZeroRefChunks());
    EXPECT_FALSE(repo->cm().isChunkPresent(a.id));
    EXPECT_FALSE(repo->cm().isChunkPresent(b.id));
    EXPECT_TRUE(repo->readsBack(c));
    EXPECT_TRUE(repo->countersMatchRecount());
}

TEST(ClusterManager, CheckChunksReportsUnreadableChunk)
{
    TempRepo repo;
    repo->setRevs(1, 0);
    Chunk a = makeChunk(3000, 1);
    ASSERT_TRUE(repo->write(a));
    repo->close();
    // The cluster file becomes a folder: the chunk cannot be read at all.
    ASSERT_EQ(::rename(repo->cluster(1).c_str(), (repo->cluster(1) + "x").c_str()), 0);
    ASSERT_EQ(::mkdir(repo->cluster(1).c_str(), 0700), 0);
    repo->open();
    LogCapture log;
    EXPECT_TRUE(repo->cm().checkChunks(2, true));
    EXPECT_TRUE(log.contains("ERROR: RECONSTRUCT: failed to read chunk - " + a.id.getFilename() + "\n"));
    EXPECT_TRUE(log.contains("ERROR: unable to open on read chunk 2: "));
    EXPECT_EQ(repo->total(a.id), 1);
}

// A failed cluster write must leave nothing behind: a retry of the same id
// has to write again instead of counting a reference to missing bytes.
TEST(ClusterManager, FailedWriteUndoesItsEntry)
{
    TempRepo repo;
    repo->setRevs(1, 0);
    Chunk a = makeChunk(20000, 1), b = makeChunk(20000, 2);
    ASSERT_TRUE(repo->write(a));
    cmtest::Counters before = repo->counters();
    repo->close();
    const std::string saved = repo->cluster(1) + ".saved";
    ASSERT_EQ(::rename(repo->cluster(1).c_str(), saved.c_str()), 0);
    ASSERT_EQ(::mkdir(repo->cluster(1).c_str(), 0700), 0);
    repo->open();

    {
        LogCapture log;
        for (int attempt = 0; attempt < 2; attempt++) {
            EXPECT_FALSE(repo->write(b)) << "attempt " << attempt;
            EXPECT_FALSE(repo->cm().isChunkPresent(b.id));
        }
        EXPECT_TRUE(log.contains("ERROR: ClusterManager::openCluster Failed to open file .chunks/.1: "));
        EXPECT_TRUE(log.contains("ERROR: unable to open on write chunk 2: "));
        EXPECT_TRUE(log.contains(" at cluster 1 at offset 40\n"));
    }
    EXPECT_EQ(repo->total(b.id), -1);
    EXPECT_EQ(repo->counters().referenced, before.referenced);
    EXPECT_TRUE(repo->countersMatchRecount());

    // With the file back, the same id is really written and reads back.
    ASSERT_EQ(::rmdir(repo->cluster(1).c_str()), 0);
    ASSERT_EQ(::rename(saved.c_str(), repo->cluster(1).c_str()), 0);
    ASSERT_TRUE(repo->write(b));
    EXPECT_TRUE(repo->readsBack(b));
    EXPECT_TRUE(repo->readsBack(a));
    EXPECT_EQ(repo->place(b.id).segOffset, 40u); // the freed region was taken again
    EXPECT_EQ(repo->total(b.id), 1);
    EXPECT_TRUE(repo->countersMatchRecount());
}

// After the index files are lost or damaged, reopening rebuilds them from the
// entries: every chunk keeps its place and counts, and reads back.
TEST(ClusterManager, RebuildRestoresPlacesCountsAndReads)
{
    struct Case {
        const char *name;
        void (*damage)(cmtest::Repo &);
    } cases[] = {
        {"index deleted", [](cmtest::Repo &r) { ASSERT_EQ(::unlink(r.path(".idx/.index").c_str()), 0); }},
        {"meta truncated", [](cmtest::Repo &r) { ASSERT_EQ(::truncate(r.path(".idx/.meta").c_str(), 3000), 0); }},
        {"explicit rebuild", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempRepo repo;
        repo->setRevs(1, 0);
        std::vector<Chunk> chunks;
        for (uint32_t i = 0; i < 300; i++)
            chunks.push_back(makeChunk(100 + (i * 7919) % 9000, i + 1));
        for (size_t i = 0; i < chunks.size(); i++) {
            ASSERT_TRUE(repo->write(chunks[i]));
            if (i % 3 == 0) {
                ASSERT_TRUE(repo->write(chunks[i]));
            }
            if (i % 5 == 0) {
                ASSERT_TRUE(repo->cm().decChunkRef(chunks[i].id, kClusterCur));
            }
        }
        repo->setRevs(2, 1);
        for (size_t i = 0; i < chunks.size(); i += 4)
            ASSERT_TRUE(repo->cm().incChunkRef(chunks[i].id, kClusterCur));
        ASSERT_TRUE(repo->cm().purgeZeroRefChunks()); // leaves free regions behind
        ASSERT_TRUE(repo->cm().syncFiles());

        std::vector<const Chunk *> live;
        std::vector<ClusterFields> places;
        std::vector<IFMEntriesItem> entries;
        for (const Chunk &ch : chunks) {
            if (!repo->cm().isChunkPresent(ch.id))
                continue;
            live.push_back(&ch);
            places.push_back(repo->place(ch.id));
            entries.push_back(repo->entry(ch.id));
        }
        ASSERT_GT(live.size(), 200u);
        ASSERT_LT(live.size(), chunks.size());
        cmtest::Counters counters = repo->counters();

        repo->close();
        if (c.damage)
            c.damage(*repo);
        repo->open();
        if (!c.damage) {
            EXPECT_TRUE(repo->cm().reconstruct(0));
        }

        for (size_t i = 0; i < live.size(); i++) {
            SCOPED_TRACE(i);
            ClusterFields p = repo->place(live[i]->id);
            EXPECT_EQ(p.cluster, places[i].cluster);
            EXPECT_EQ(p.segOffset, places[i].segOffset);
            EXPECT_EQ(p.size, places[i].size);
            IFMEntriesItem e = repo->entry(live[i]->id);
            EXPECT_EQ(memcmp(e.bytes + 36, entries[i].bytes + 36, 4), 0); // refCount
            EXPECT_EQ(memcmp(e.bytes + 50, entries[i].bytes + 50, 14), 0); // sync, pending, marker, pendingRev
            EXPECT_TRUE(repo->readsBack(*live[i]));
        }
        EXPECT_EQ(repo->counters(), counters);
        // A new chunk still goes where the index says and reads back.
        Chunk extra = makeChunk(5000, 999);
        ASSERT_TRUE(repo->write(extra));
        EXPECT_TRUE(repo->readsBack(extra));
        EXPECT_TRUE(repo->countersMatchRecount());
    }
}

// Re-encryption: a new chunk that fits the old 16-byte rounding replaces the
// old bytes and id in place; a longer one moves to a new region, takes over the
// references, and the old region is overwritten and freed.
TEST(ClusterManager, InternalOverwriteChunkInPlaceOrMoved)
{
    struct Case {
        const char *name;
        uint32_t oldSize, newSize;
        bool moves;
    } cases[] = {
        {"same size", 1000, 1000, false},
        {"smaller", 1000, 990, false},
        {"up to the old rounding", 1000, 1008, false},
        {"16 bytes past the old rounding", 1000, 1024, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempRepo repo;
        repo->setRevs(1, 0);
        Chunk before = makeChunk(600, 7), old = makeChunk(c.oldSize, 1), after = makeChunk(600, 8);
        Chunk replacement = makeChunk(c.newSize, 2);
        ASSERT_TRUE(repo->write(before));
        ASSERT_TRUE(repo->write(old));
        ASSERT_TRUE(repo->write(old));
        ASSERT_TRUE(repo->write(after));
        ClusterFields oldPlace = repo->place(old.id);
        IFMEntriesItem oldEntry = repo->entry(old.id);

        LogCapture log;
        ASSERT_TRUE(repo->cm().internalOverwriteChunk(old.id, replacement.id, replacement.data.data(),
                                                      c.newSize));
        EXPECT_EQ(log.contains("WARNING ClusterManager::internalOverwriteChunk - incompatible chunk sizes - was " +
                               std::to_string(c.oldSize) + ", requested " + std::to_string(c.newSize) + "\n"),
                  c.moves);
        std::string oldRegion = readRange(repo->cluster(1), uint64_t(oldPlace.segOffset) * 512, c.oldSize);
        if (c.moves) {
            EXPECT_FALSE(repo->cm().isChunkPresent(old.id));
            ClusterFields p = repo->place(replacement.id);
            EXPECT_NE(p.segOffset, oldPlace.segOffset);
            EXPECT_EQ(repo->total(replacement.id), 2);
            // Nothing of the old bytes remains; the region is free.
            EXPECT_EQ(oldRegion, std::string(replacement.data.begin(), replacement.data.begin() + c.oldSize));
            EXPECT_EQ(repo->counters().freeBytes, 1024u);
        } else {
            // In place: the entry keeps its chain until the next rebuild.
            EXPECT_FALSE(repo->cm().isChunkPresent(replacement.id));
            EXPECT_TRUE(repo->cm().reconstruct(0));
            EXPECT_FALSE(repo->cm().isChunkPresent(old.id));
            ClusterFields p = repo->place(replacement.id);
            EXPECT_EQ(p.segOffset, oldPlace.segOffset);
            EXPECT_EQ(p.size, c.newSize);
            EXPECT_EQ(memcmp(repo->entry(replacement.id).bytes + 36, oldEntry.bytes + 36, 4), 0);
            EXPECT_EQ(repo->total(replacement.id), 2);
        }
        EXPECT_TRUE(repo->readsBack(replacement));
        EXPECT_TRUE(repo->readsBack(before));
        EXPECT_TRUE(repo->readsBack(after));
        EXPECT_TRUE(repo->countersMatchRecount());
    }
}

TEST(ClusterManager, InternalOverwriteChunkRefusals)
{
    TempRepo repo;
    repo->setRevs(1, 0);
    Chunk a = makeChunk(1000, 1), b = makeChunk(1000, 2), absent = makeChunk(1000, 3), c = makeChunk(1000, 4);
    ASSERT_TRUE(repo->write(a));
    ASSERT_TRUE(repo->write(b));
    auto overwrite = [&](const Chunk &from, const Chunk &to, const std::vector<uint8_t> &bytes) {
        return repo->cm().internalOverwriteChunk(from.id, to.id, bytes.data(), uint32_t(bytes.size()));
    };
    EXPECT_TRUE(overwrite(a, a, a.data));       // equal ids: nothing to do
    EXPECT_FALSE(overwrite(a, b, b.data));      // the new id is already stored
    EXPECT_FALSE(overwrite(absent, c, c.data)); // the old id is not
    LogCapture log;
    EXPECT_FALSE(overwrite(a, c, b.data)); // bytes that are not the new id's
    EXPECT_TRUE(log.contains("ERROR: ClusterManager::internalOverwriteChunk - block does not match its id " +
                             c.id.getFilename() + "\n"));
    EXPECT_TRUE(repo->readsBack(a));
    EXPECT_TRUE(repo->readsBack(b));
}

// The three byte counters, kept incrementally, equal a full recount after a
// mixed random sequence of writes, references, purges and closed revisions.
TEST(ClusterManager, CountersMatchRecountAfterRandomOperations)
{
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        TempRepo repo;
        repo->setRevs(1, 0);
        std::mt19937 rng(seed);
        std::vector<Chunk> pool;
        for (uint32_t i = 0; i < 60; i++)
            pool.push_back(makeChunk(1 + rng() % 6000, seed * 1000 + i));
        for (int step = 0; step < 1500; step++) {
            const Chunk &ch = pool[rng() % pool.size()];
            uint32_t cur = repo->props().getCurRevID();
            switch (rng() % 10) {
            case 0:
            case 1:
            case 2:
                ASSERT_TRUE(repo->write(ch));
                break;
            case 3:
                repo->cm().incChunkRef(ch.id, kClusterCur);
                break;
            case 4:
            case 5:
                repo->cm().decChunkRef(ch.id, kClusterCur);
                break;
            case 6:
                repo->cm().decChunkRef(ch.id, cur > 1 ? cur - 1 : cur);
                break;
            case 7:
                repo->cm().setChunkRefCount(ch.id, rng() % 3, kClusterCur);
                break;
            case 8:
                ASSERT_TRUE(repo->cm().purgeZeroRefChunks());
                break;
            case 9:
                if (rng() % 4 == 0) {
                    uint32_t oldest = rng() % 2 ? cur - 1 : repo->props().getOldestRevID();
                    repo->setRevs(cur + 1, cur, oldest);
                }
                break;
            }
            if (step % 100 == 99) {
                ASSERT_TRUE(repo->countersMatchRecount()) << "step " << step;
            }
        }
        ASSERT_TRUE(repo->countersMatchRecount());
        for (const Chunk &ch : pool) {
            if (repo->cm().isChunkPresent(ch.id)) {
                EXPECT_TRUE(repo->readsBack(ch));
            }
        }
    }
}

} // namespace
