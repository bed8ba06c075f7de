// Open files of the repository file system over a real store: reads and
// writes at and past the end, zero-filled gaps, the logical-space checks and
// bookkeeping, truncation both ways, the open flags, closed files, eviction of
// the entry between calls, and close reporting a flush that did not reach the
// store (refused writes, and a full tmpfs of our own).
#include "EntryFixture.h"

#include "FileContainerFile.h"
#include "SyncFile.h"
#include "TmpfsMount.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace entrytest;

namespace {

// A new empty file in the store.
void createFile(Repo &repo, uint64_t handle)
{
    // No flush follows, so reset itself has to put the new record into the store where later opens
    // find it. The ASSERT macros return from the enclosing function, which is why this helper
    // returns void; a failure here ends the helper, not the calling test.
    auto f = repo.make<FileEntry>(handle);
    ASSERT_TRUE(f->reset());
}

// Moves the shared file position: afterwards it stands at offset plus the bytes read. A read at or
// past the end gives an empty string, while a failed read gives the marker text, so the two cannot
// be confused.
std::string readAt(SyncFile &f, uint64_t offset, size_t n)
{
    std::string out(n, '\0');
    f.lseek(offset, SEEK_SET);
    int got = f.read(&out[0], n);
    if (got < 0)
        return "<error>";
    out.resize(size_t(got));
    return out;
}

// The file's content as a fresh object opened from the store sees it.
std::string storedContent(Repo &repo, uint64_t handle)
{
    // The object comes from the repository and not from a host's cache, so changes that are still
    // unflushed in a cached entry do not show up here.
    auto e = repo.open(handle);
    if (!e || !e->isFile())
        return "<no file>";
    auto *f = static_cast<FileEntry *>(e.get());
    std::string out(f->syncSize(), '\0');
    size_t at = 0;
    // A read may return fewer bytes than asked for, so the loop continues from where it stopped.
    // Getting nothing before the recorded size is reached means that record and content disagree,
    // and is reported by a marker instead of a shortened string.
    while (at < out.size()) {
        int n = f->read(at, &out[at], out.size() - at);
        if (n <= 0)
            return "<short>";
        at += size_t(n);
    }
    return out;
}

TEST(FileEntry, ReadsAtAndPastTheEndAndTruncationBothWays)
{
    Repo repo;
    auto f = repo.make<FileEntry>(10);
    ASSERT_TRUE(f->reset());
    char buf[16];
    EXPECT_EQ(f->read(0, buf, 16), 0) << "empty file";
    ASSERT_EQ(f->write(0, "0123456789", 10), 10);
    EXPECT_EQ(f->read(10, buf, 16), 0) << "at the end";
    EXPECT_EQ(f->read(11, buf, 16), 0) << "past the end";
    EXPECT_EQ(f->read(1u << 30, buf, 16), 0);
    EXPECT_EQ(f->read(6, buf, 16), 4);
    EXPECT_EQ(std::string(buf, 4), "6789");
    errno = 0;
    // The size is 10, so offset 10 would append but 12 would leave two undefined bytes. FileEntry
    // refuses this; filling such a gap with zeros is left to SyncFile::write.
    EXPECT_EQ(f->write(12, "x", 1), -1) << "no holes inside an entry";

    ASSERT_TRUE(f->truncate(4));
    EXPECT_EQ(f->syncSize(), 4u);
    // Growing again after the cut must give zeros at 4 to 7, not the old "4567" that was there
    // before.
    ASSERT_TRUE(f->truncate(8));
    EXPECT_EQ(f->read(0, buf, 16), 8);
    EXPECT_EQ(std::string(buf, 8), std::string("0123") + std::string(4, '\0'));
    EXPECT_FALSE(f->isDirty()) << "truncate writes the record";
    EXPECT_EQ(storedContent(repo, 10), std::string("0123") + std::string(4, '\0'));

    ASSERT_TRUE(f->truncate(0));
    EXPECT_EQ(f->read(0, buf, 16), 0) << "end of file after truncation to 0";
    EXPECT_EQ(storedContent(repo, 10), "");
    NFSFileAttrib a;
    f->getAttr(&a);
    EXPECT_EQ(a.size, 0u);
    // 0x8000 is the regular-file type bit of a POSIX mode, so the attributes carry the file type
    // together with the permissions.
    EXPECT_EQ(a.mode, 0777u | 0x8000u);
}

TEST(FileEntry, ResetOfAnExistingFileReleasesItsChunks)
{
    Repo repo;
    auto f = repo.make<FileEntry>(11);
    ASSERT_TRUE(f->reset());
    std::vector<uint8_t> data = testutil::randomBytes(600000, 5);
    ASSERT_EQ(f->write(0, data.data(), data.size()), int64_t(data.size()));
    f->attr.mode = 0640;
    ASSERT_TRUE(f->flush());
    // The ids must be collected before the reset, because afterwards the file no longer lists
    // them. The random content is used by no other file in this repository, so each count has to
    // fall to 0 and not just by one.
    std::list<StoreDescID> held;
    ASSERT_TRUE(f->listChunks(&held));
    ASSERT_GT(held.size(), 1u);
    ASSERT_TRUE(f->reset());
    for (const StoreDescID &id : held)
        EXPECT_EQ(repo.refCount(id), 0u);
    EXPECT_EQ(f->attr.mode, 0640) << "an existing file keeps its attributes";
    EXPECT_EQ(storedContent(repo, 11), "");
}

TEST(SyncFile, OpenFlagsDecideWriting)
{
    Repo repo;
    TestHost host(repo);
    createFile(repo, 20);
    // Writing depends on the access mode alone: O_CREAT added to O_RDONLY does not make the file
    // writable.
    struct {
        int flags;
        bool writable;
    } cases[] = {{O_RDONLY, false}, {O_WRONLY, true}, {O_RDWR, true}, {O_RDONLY | O_CREAT, false},
                 {O_RDWR | O_TRUNC, true}};
    for (const auto &c : cases) {
        SyncFile f(&host, 20, c.flags);
        EXPECT_EQ(f.isWritable(), c.writable) << c.flags;
        EXPECT_EQ(f.flushOnClose(), c.writable);
        EXPECT_TRUE(f.isOpen());
        // The cases share one handle, so from the third case on the file already holds "abc" from
        // an earlier write, and the position must still start at 0.
        EXPECT_EQ(f.position(), 0u);
        errno = 0;
        int n = f.write("abc", 3);
        if (c.writable) {
            EXPECT_EQ(n, 3);
        } else {
            EXPECT_EQ(n, -1);
            // The refusal is EIO, where a POSIX write on a read-only descriptor would give EBADF.
            // errno is cleared before each write so that a value from an earlier case cannot pass
            // for this one.
            EXPECT_EQ(errno, EIO);
        }
        EXPECT_EQ(f.close(), 0);
    }
}

TEST(SyncFile, WritePastTheEndZeroFillsAndCountsTheGrowth)
{
    Repo repo;
    TestHost host(repo);
    createFile(repo, 21);
    SyncFile f(&host, 21, O_RDWR);
    // Seeking past the end is allowed and does not change the size; the file grows only with the
    // write that follows.
    EXPECT_EQ(f.lseek(100, SEEK_SET), 100u);
    ASSERT_EQ(f.write("0123456789", 10), 10);
    EXPECT_EQ(f.position(), 110u);
    // The gap counts as growth too: 100 zero bytes plus 10 written bytes make 110.
    EXPECT_EQ(host.logicalDelta, 110);
    EXPECT_EQ(f.lseek(0, SEEK_END), 110u);
    EXPECT_EQ(readAt(f, 0, 200), std::string(100, '\0') + "0123456789");
    EXPECT_EQ(readAt(f, 110, 10), "") << "at the end";
    EXPECT_EQ(readAt(f, 500, 10), "") << "past the end";

    // A gap of more than one zero-fill piece.
    const uint64_t far = 110 + 3 * SyncFile::kZeroFillPiece + 17;
    // The gap is three full pieces plus 17 bytes, so both the repeated full piece and the shorter
    // last one are exercised.
    f.lseek(far, SEEK_SET);
    ASSERT_EQ(f.write("z", 1), 1);
    // The delta adds up over all writes since the file was empty, so it equals the file size: far
    // bytes before the "z" and one for it.
    EXPECT_EQ(host.logicalDelta, int64_t(far + 1));
    EXPECT_EQ(readAt(f, 110, far - 110), std::string(far - 110, '\0'));

    // An overwrite inside the file needs no space and counts nothing.
    host.freeSpace = 0;
    // Bytes 5 and 6 lie inside the file, so the growth is 0 and passes the space check even with
    // nothing free.
    ASSERT_EQ(f.lseek(5, SEEK_SET), 5u);
    ASSERT_EQ(f.write("ab", 2), 2);
    EXPECT_EQ(host.logicalDelta, int64_t(far + 1));
    EXPECT_EQ(f.close(), 0);
    std::string stored = storedContent(repo, 21);
    ASSERT_EQ(stored.size(), far + 1);
    EXPECT_EQ(stored.substr(0, 12), std::string(5, '\0') + "ab" + std::string(5, '\0'));
}

TEST(SyncFile, GrowthBeyondTheFreeSpaceFailsWithEnospcAndChangesNothing)
{
    Repo repo;
    TestHost host(repo);
    createFile(repo, 22);
    SyncFile f(&host, 22, O_RDWR);
    ASSERT_EQ(f.write("12345", 5), 5);
    host.freeSpace = 10;

    // The order matters, as each case builds on the size and space left by the one before. From
    // size 5 with 10 free, the first case grows by exactly 10 and fits, leaving 0 free at size 15.
    // One more byte then fails, rewriting all 15 bytes needs no space and succeeds, and a byte at
    // 16 fails because it grows the file by 2, gap included.
    struct {
        uint64_t position;
        size_t length;
        bool ok;
    } cases[] = {{5, 10, true}, {15, 1, false}, {0, 15, true}, {16, 1, false}};
    for (const auto &c : cases) {
        // Asking for the size moves the position to the end, so the seek to the case's own
        // position has to come after it.
        const uint64_t size = f.lseek(0, SEEK_END);
        f.lseek(c.position, SEEK_SET);
        std::string data(c.length, 'w');
        errno = 0;
        int64_t before = host.logicalDelta;
        int n = f.write(data.data(), data.size());
        if (c.ok) {
            EXPECT_EQ(n, int(c.length));
        } else {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(errno, ENOSPC);
            EXPECT_EQ(f.lseek(0, SEEK_END), size) << "size unchanged";
            EXPECT_EQ(host.logicalDelta, before);
        }
        // The free space is lowered here by hand from the counted growth: 10 - 10 = 0 after the
        // first case, and unchanged after the overwrite.
        if (c.ok)
            host.freeSpace -= uint64_t(host.logicalDelta - before);
    }

    // A growth of 2^31 bytes or more fails whatever the free space.
    host.freeSpace = uint64_t(1) << 40;
    // The written byte counts as well, so from size 15 the growths are 0x80000002 and 0x80000001
    // bytes. Both exceed a signed 32-bit integer, and both are refused although 2^40 bytes are
    // free.
    for (uint64_t gap : {uint64_t(0x80000001), uint64_t(0x80000000)}) {
        f.lseek(f.lseek(0, SEEK_END) + gap, SEEK_SET);
        errno = 0;
        EXPECT_EQ(f.write("x", 1), -1);
        EXPECT_EQ(errno, ENOSPC);
    }
    // The refusal comes before any zero filling, so not even a part of the gap is left in the
    // file.
    EXPECT_EQ(f.lseek(0, SEEK_END), 15u);
}

TEST(SyncFile, LseekWhences)
{
    Repo repo;
    TestHost host(repo);
    createFile(repo, 23);
    SyncFile f(&host, 23, O_RDWR);
    ASSERT_EQ(f.write("0123456789", 10), 10);
    EXPECT_EQ(f.lseek(0, SEEK_END), 10u);
    EXPECT_EQ(f.lseek(3, SEEK_SET), 3u);
    EXPECT_EQ(f.lseek(4, SEEK_CUR), 7u);
    // The offset is unsigned, so a step back is passed as its wrapped value: 7 + (2^64 - 2) wraps
    // around to 5.
    EXPECT_EQ(f.lseek(uint64_t(-2), SEEK_CUR), 5u);
    EXPECT_EQ(f.lseek(99, 12345), 5u) << "unknown whence leaves the position";
    EXPECT_EQ(f.lseek(2, SEEK_END), 12u);
}

TEST(SyncFile, TruncateCountsTheChangeAndTruncationToZeroReadsEndOfFile)
{
    Repo repo;
    TestHost host(repo);
    createFile(repo, 24);
    SyncFile f(&host, 24, O_RDWR);
    std::vector<uint8_t> data = testutil::randomBytes(300000, 9);
    ASSERT_EQ(f.write(data.data(), data.size()), int(data.size()));
    EXPECT_EQ(host.logicalDelta, 300000);

    ASSERT_TRUE(f.truncate(1000));
    // Shrinking lowers the delta again, here by 299000, so it keeps matching the file size.
    EXPECT_EQ(host.logicalDelta, 1000);
    EXPECT_EQ(readAt(f, 0, 2000), std::string(data.begin(), data.begin() + 1000));
    ASSERT_TRUE(f.truncate(1500));
    EXPECT_EQ(host.logicalDelta, 1500);
    EXPECT_EQ(readAt(f, 1000, 1000), std::string(500, '\0'));
    // Truncating to the current size is a successful no-op for the bookkeeping.
    ASSERT_TRUE(f.truncate(1500));
    EXPECT_EQ(host.logicalDelta, 1500);

    host.freeSpace = 10;
    errno = 0;
    // Growing from 1500 to 1600 needs 100 bytes and only 10 are free. Truncation upwards is held
    // to the same space check as a write.
    EXPECT_FALSE(f.truncate(1600));
    EXPECT_EQ(errno, ENOSPC);

    ASSERT_TRUE(f.truncate(0));
    EXPECT_EQ(host.logicalDelta, 0);
    // The last readAt left the position at 1500, so it is set back to look at the start of the
    // emptied file.
    f.lseek(0, SEEK_SET);
    char buf[8];
    EXPECT_EQ(f.read(buf, sizeof(buf)), 0) << "end of file, not an error";
    EXPECT_EQ(f.lseek(0, SEEK_END), 0u);
    EXPECT_EQ(f.read(buf, sizeof(buf)), 0);
    EXPECT_EQ(storedContent(repo, 24), "");
}

TEST(SyncFile, ClosedFileAnswersMinusOneWithoutErrno)
{
    Repo repo;
    TestHost host(repo);
    createFile(repo, 25);
    SyncFile f(&host, 25, O_RDWR);
    ASSERT_EQ(f.write("data", 4), 4);
    // The request is made while the file is open, so that the calls after close can be tried with
    // a token that was once valid.
    int token = f.areadReq(0, 4);
    ASSERT_GT(token, 0);
    ASSERT_EQ(f.close(), 0);
    EXPECT_EQ(storedContent(repo, 25), "data") << "close of a writable file writes it";
    EXPECT_FALSE(f.isOpen());

    // No call below may touch errno, so it gets a value that no real error uses and is checked
    // once after all of them.
    errno = 4242;
    char buf[4];
    EXPECT_EQ(f.read(buf, 4), -1);
    EXPECT_EQ(f.write("x", 1), -1);
    // The return type is unsigned, so failure is the largest 64-bit value and a test for less than
    // zero would never catch it.
    EXPECT_EQ(f.lseek(0, SEEK_SET), uint64_t(-1));
    EXPECT_EQ(f.flush(), -1);
    EXPECT_EQ(f.close(), -1);
    EXPECT_FALSE(f.truncate(0));
    EXPECT_EQ(f.areadReq(0, 1), -1);
    EXPECT_EQ(f.areadRspAvail(token), -1);
    EXPECT_EQ(f.areadRspWait(token, buf), -1);
    EXPECT_EQ(errno, 4242);
}

TEST(SyncFile, AsynchronousReads)
{
    Repo repo;
    TestHost host(repo);
    createFile(repo, 26);
    SyncFile f(&host, 26, O_RDWR);
    ASSERT_EQ(f.write("0123456789", 10), 10);
    int a = f.areadReq(2, 3), b = f.areadReq(8, 10);
    ASSERT_GT(a, 0);
    ASSERT_NE(a, b);
    // Asking whether a result is available does not use it up: the same token still delivers its
    // bytes below.
    EXPECT_EQ(f.areadRspAvail(a), 1);
    char buf[16] = {};
    // The results are taken in the opposite order of the requests, so they must be matched by
    // token. This one asked for 10 bytes at offset 8 of a 10-byte file and gets the 2 that exist.
    EXPECT_EQ(f.areadRspWait(b, buf), 2);
    EXPECT_EQ(std::string(buf, 2), "89");
    EXPECT_EQ(f.areadRspWait(a, buf), 3);
    EXPECT_EQ(std::string(buf, 3), "234");
    EXPECT_EQ(f.areadRspWait(a, buf), -1) << "already taken";
}

TEST(SyncFile, SurvivesEvictionOfItsEntryAndTheDestructorFlushes)
{
    Repo repo;
    TestHost host(repo);
    createFile(repo, 27);
    {
        SyncFile f(&host, 27, O_WRONLY);
        ASSERT_EQ(f.write("first", 5), 5);
        ASSERT_TRUE(host.evict(27));
        EXPECT_EQ(host.cached(27), nullptr);
        // The entry is gone from the cache, so this write has to bring it back from the store,
        // including "first". The position 5 survives because it belongs to the SyncFile and not to
        // the entry.
        ASSERT_EQ(f.write("+second", 7), 7);
        EXPECT_EQ(f.lseek(0, SEEK_END), 12u);
        EXPECT_TRUE(host.cached(27)->isDirty());
    }
    // The entry stays cached after the SyncFile is gone, and it is fetched anew since eviction may
    // have replaced the object.
    EXPECT_FALSE(host.cached(27)->isDirty()) << "the destructor closed and flushed";
    EXPECT_EQ(storedContent(repo, 27), "first+second");

    // A read-only file never writes its record on close.
    SyncFile r(&host, 27, O_RDONLY);
    // Taken after the open, so a difference at the end can only come from the read or the close.
    const int writes = repo.store().handleWrites;
    EXPECT_EQ(readAt(r, 0, 5), "first");
    EXPECT_EQ(r.close(), 0);
    EXPECT_EQ(repo.store().handleWrites, writes);
}

TEST(SyncFile, HandlesThatAreNotFilesAreRefused)
{
    Repo repo;
    TestHost host(repo);
    auto dir = repo.make<DirEntry>(28);
    dir->attr.init(2, 0755);
    dir->markDirty();
    ASSERT_TRUE(dir->flush());
    // Opening a directory's handle reports nothing yet; the error appears with the first call that
    // needs the file.
    SyncFile f(&host, 28, O_RDWR);
    char buf[4];
    errno = 0;
    EXPECT_EQ(f.read(buf, 4), -1);
    EXPECT_EQ(errno, EISDIR);
    SyncFile missing(&host, 999, O_RDONLY);
    EXPECT_EQ(missing.read(buf, 4), -1);
    EXPECT_EQ(missing.close(), 0) << "nothing to flush";
}

TEST(SyncFile, EveryCallHoldsTheFileSystemMutex)
{
    Repo repo;
    TestHost host(repo);
    createFile(repo, 29);
    SyncFile f(&host, 29, O_RDWR);
    std::atomic<bool> done{false};
    // The mutex is taken before the thread starts, so its write cannot get through early.
    host.lockFS();
    std::thread t([&] {
        f.write("abc", 3);
        done = true;
    });
    // The pause gives the thread time to reach the mutex. If it starts late, the check below still
    // passes, so a slow machine cannot make the test fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done) << "the write waited for the mutex";
    host.unlockFS();
    // Joining before the unlock would deadlock, as the thread would wait for a mutex held by the
    // thread waiting for it.
    t.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(readAt(f, 0, 3), "abc");
}

// ---- A flush that does not reach the store ----

TEST(SyncFile, CloseReportsARefusedFlushAndTheEntryKeepsItsChanges)
{
    Repo repo;
    TestHost host(repo);
    createFile(repo, 30);
    std::vector<uint8_t> data = testutil::randomBytes(200000, 3);
    // A flush writes content chunks and the entry's record, and either can be refused, so each is
    // made to fail alone.
    struct {
        const char *what;
        bool chunks, record;
    } cases[] = {{"chunk writes refused", true, false}, {"record write refused", false, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SyncFile f(&host, 30, O_RDWR);
        ASSERT_EQ(f.write(data.data(), data.size()), int(data.size()));
        repo.store().refuseChunkWrites = c.chunks;
        repo.store().refuseHandleWrites = c.record;
        errno = 0;
        EXPECT_EQ(f.flush(), -1);
        EXPECT_EQ(errno, EIO);
        errno = 0;
        // The failed flush must not have dropped the changes: close tries again and reports the
        // failure a second time.
        EXPECT_EQ(f.close(), -1);
        EXPECT_EQ(errno, EIO);
        HandleEntry *e = host.cached(30);
        ASSERT_NE(e, nullptr);
        EXPECT_TRUE(e->isDirty()) << "what was not written stays";
        EXPECT_FALSE(host.evict(30)) << "an entry whose flush failed is kept";
        ASSERT_NE(host.cached(30), nullptr);

        repo.store().refuseChunkWrites = false;
        repo.store().refuseHandleWrites = false;
        // Eviction flushes the entry itself, so once the store accepts writes the content arrives
        // without another call on the SyncFile.
        ASSERT_TRUE(host.evict(30));
        EXPECT_EQ(storedContent(repo, 30), std::string(data.begin(), data.end()));
        // The next case needs different bytes; with the same ones the final comparison would pass
        // on what this case had already stored.
        data = testutil::randomBytes(200000, 4);
    }
}

TEST(SyncFile, CloseOnAFullDiskFailsAndARetryAfterwardsStoresEverything)
{
    TMPFS_OR_SKIP(fs, "size=8m");
    const std::string root = fs.file("repo");
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    // Random bytes do not compress, so the content really needs its 3 MiB: one flushed before the
    // disk is filled and two after.
    std::vector<uint8_t> data = testutil::randomBytes(3 << 20, 11);
    {
        Repo repo(root);
        TestHost host(repo);
        createFile(repo, 40);
        SyncFile f(&host, 40, O_RDWR);
        ASSERT_EQ(f.write(data.data(), 1 << 20), 1 << 20);
        ASSERT_EQ(f.flush(), 0);
        testutil::fillUp(fs.file("filler"));
        // The write is accepted although the disk is full; the shortage only shows when close has
        // to flush.
        ASSERT_EQ(f.write(data.data() + (1 << 20), 2 << 20), 2 << 20);

        errno = 0;
        EXPECT_EQ(f.close(), -1);
        // Either error is accepted, since the failure may come through as the system's own code or
        // as a general write error.
        EXPECT_TRUE(errno == ENOSPC || errno == EIO) << errno;
        ASSERT_NE(host.cached(40), nullptr);
        EXPECT_TRUE(host.cached(40)->isDirty());
        EXPECT_FALSE(host.evict(40));
        EXPECT_EQ(storedContent(repo, 40).size(), size_t(1) << 20) << "the store still has the last good state";

        ASSERT_EQ(::unlink(fs.file("filler").c_str()), 0);
        // The cached entry still holds all changes, so with the filler gone this retry stores the
        // full 3 MiB.
        ASSERT_TRUE(host.evict(40));
        EXPECT_EQ(storedContent(repo, 40), std::string(data.begin(), data.end()));
    }
}

TEST(FileContainerFile, StreamsOverATree)
{
    Repo repo;
    ChunkTree tree;
    ASSERT_TRUE(tree.init(repo.cache(), nullptr, nullptr, 0, &repo.meta));
    FileContainerFile f;
    // The null buffer is never used, because a file that is not open is refused first.
    EXPECT_EQ(f.read(nullptr, 1), -1) << "not open yet";
    // The file works on a tree it is given by pointer, so the tree has to outlive its use here.
    f.tree = &tree;
    f.open = true;
    ASSERT_EQ(f.write("hello world", 11), 11);
    EXPECT_EQ(f.lseek(0, SEEK_END), 11u);
    EXPECT_EQ(f.lseek(6, SEEK_SET), 6u);
    char buf[16] = {};
    EXPECT_EQ(f.read(buf, 16), 5);
    EXPECT_EQ(std::string(buf, 5), "world");
    EXPECT_EQ(f.read(buf, 16), 0) << "end";
    // An unknown whence returns the position unchanged, which is 11 after reading to the end.
    EXPECT_EQ(f.lseek(1, 77), 11u);
    int token = f.areadReq(0, 5);
    EXPECT_EQ(f.areadRspAvail(token), 1);
    EXPECT_EQ(f.areadRspWait(token, buf), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(f.flush(), 0);
    EXPECT_FALSE(tree.isDirty());
    // After the flush the tree is clean, so close would have nothing to write. This byte makes it
    // dirty and lets the refused chunk write be noticed.
    ASSERT_EQ(f.write("!", 1), 1);
    repo.store().refuseChunkWrites = true;
    EXPECT_EQ(f.close(), -1);
    EXPECT_TRUE(f.open) << "a failed close leaves the file open";
    repo.store().refuseChunkWrites = false;
    // Because the file stayed open, the same close can simply be repeated once the store accepts
    // writes.
    EXPECT_EQ(f.close(), 0);
    EXPECT_FALSE(f.open);
    EXPECT_EQ(f.write("x", 1), -1);
    EXPECT_EQ(f.areadReq(0, 1), -1);
}

} // namespace
