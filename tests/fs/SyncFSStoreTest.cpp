// The repository file system as a locking store: checkpoints, the logical
// delta and free space (capacity limits), reads of handle records through the
// store side, older revisions shown read-only, and opening a repository
// without ever replacing its root.
#include "SyncFSFixture.h"

#include "BigEndian.h"
#include "LogCapture.h"
#include "RepositoryProperties.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <functional>
#include <sys/vfs.h>

using namespace fstest;

namespace {

// Opening while a checkpoint is open must behave as a close followed by an open, so nothing cached
// under the old revision may leak into the new one. The test proves this from both sides: the
// store's call counter and revision numbers, then a reopen at the closed revision.
TEST(SyncFSStore, OpenNewCheckpointClosesTheOpenOneFirst)
{
    Repo repo;
    SyncFS &fs = repo.fs();
    const uint32_t first = repo.store().getCurRevID();
    EXPECT_TRUE(fs.isCheckpointOpen());
    ASSERT_TRUE(putFile(fs, "/f", "data"));
    NFSSetAttrib s;
    s.mode = 0600;
    ASSERT_TRUE(fs.setAttr("/f", s)); // only cached so far
    // Counters are compared as differences because building the repository has already made
    // checkpoint calls of its own.
    const int calls = repo.store().checkpointCalls;
    ASSERT_EQ(fs.openNewCheckpoint(), 0);
    EXPECT_EQ(repo.store().checkpointCalls - calls, 2); // close, then open
    EXPECT_EQ(repo.store().getClosedRevID(), first);
    EXPECT_EQ(repo.store().getCurRevID(), first + 1);
    EXPECT_TRUE(repo.store().isDBCheckpointOpen());
    // The full flush wrote the changed record before the revision closed.
    repo.closeFS();
    // The file system is opened at the revision just closed, not at the head. A mode written after
    // the close would belong to first + 1 and would not show here.
    repo.openFS(false, false, int(first));
    NFSFileAttrib *a = repo.fs().getAttr("/f");
    ASSERT_NE(a, nullptr);
    // The mask drops the file type bits, since the attribute carries type and permissions in one
    // number.
    EXPECT_EQ(a->mode & 0777, 0600u);
    delete a;
}

TEST(SyncFSStore, CloseCheckpointWithoutOneCallsNothing)
{
    Repo repo;
    // The repository starts with a checkpoint open, so the file system is closed and opened again
    // with false to get one without.
    repo.closeFS();
    repo.openFS(false);
    SyncFS &fs = repo.fs();
    EXPECT_FALSE(fs.isCheckpointOpen());
    // The three baselines are taken after the reopen, so flushes made while closing and opening do
    // not count. With no checkpoint open, closeCheckpoint() must return success before it reaches
    // the store at all, even for a flush.
    const int calls = repo.store().checkpointCalls, flushes = repo.store().flushCalls;
    const size_t deltas = repo.store().deltas.size();
    EXPECT_EQ(fs.closeCheckpoint(), 0);
    EXPECT_EQ(repo.store().checkpointCalls, calls);
    EXPECT_EQ(repo.store().flushCalls, flushes);
    EXPECT_EQ(repo.store().deltas.size(), deltas);
}

// The delta collects size changes between flushes and is handed over exactly once. Passing it
// twice would make the store's logical size drift away from the sum of the file sizes.
TEST(SyncFSStore, FlushPassesTheLogicalDeltaOnce)
{
    Repo repo;
    SyncFS &fs = repo.fs();
    ASSERT_TRUE(putFile(fs, "/a", std::string(300, 'a')));
    ASSERT_TRUE(putFile(fs, "/b", std::string(300, 'b')));
    ClientFile *f = fs.open("/b", O_RDWR, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->write("BBBB", 4), 4); // inside: no growth
    f->lseek(250, SEEK_SET);
    // The file has 300 bytes and the write covers 250 to 700, so 50 bytes are overwritten and 400
    // are new. With the two files of 300 bytes each, the delta comes to 300 + 300 + 400 = 1000.
    EXPECT_EQ(f->write(std::string(450, 'c').data(), 450), 450); // grows by 400
    delete f;
    EXPECT_EQ(fs.logicalDelta(), 1000);
    ASSERT_TRUE(fs.flush());
    EXPECT_EQ(repo.store().deltas.back(), 1000);
    EXPECT_EQ(fs.logicalDelta(), 0);
    // A second flush still calls the store, but with 0, because the first one reset the counter.
    ASSERT_TRUE(fs.flush());
    EXPECT_EQ(repo.store().deltas.back(), 0);
    RepositoryStruct p;
    repo.store().getRepositoryProperties(&p);
    EXPECT_EQ(p.logicalSize, 1000u);
    // Truncating and removing subtract.
    NFSSetAttrib s;
    s.size = 100;
    ASSERT_TRUE(fs.setAttr("/b", s));
    ASSERT_EQ(fs.rm("/a"), 0);
    // Cutting /b from 700 to 100 bytes gives -600 and removing /a gives -300. The store then holds
    // 1000 - 900 = 100, the size of what is left of /b.
    EXPECT_EQ(fs.logicalDelta(), -600 - 300);
    ASSERT_TRUE(fs.flush());
    repo.store().getRepositoryProperties(&p);
    EXPECT_EQ(p.logicalSize, 100u);
}

// A handle record can be newer in the file system's cache than in the store. Reading it through
// both objects shows the difference, and shows that SyncFS::readHandle() has to write the cached
// record before it reads.
TEST(SyncFSStore, ReadHandleThroughTheStoreSideSeesUnflushedChanges)
{
    Repo repo;
    SyncFS &fs = repo.fs();
    ASSERT_TRUE(putFile(fs, "/f", "x"));
    NFSSetAttrib s;
    s.mode = 0640;
    ASSERT_TRUE(fs.setAttr("/f", s));
    uint64_t h = 0;
    ASSERT_TRUE(fs.path2handle("/f", &h));
    // A copy is used because records are unpacked with other flags than the repository's domain
    // carries. Changing repo.domain() itself would affect the open file system.
    EncryptionDomain meta = repo.domain();
    meta.flags = 0x42;
    uint8_t stored[300], plain[HandleEntry::kPlainRecordSize];
    uint32_t len = 0;
    // The store itself still has the old record...
    ASSERT_TRUE(repo.store().readHandle(h, stored, sizeof(stored), &len, kCur, nullptr, 0));
    ASSERT_TRUE(HandleEntry::unpackHandle(stored, plain, &meta));
    // The mode is a big-endian 16-bit value at offset 11 of the plain record. It must still differ
    // here, or the second read would prove nothing about the flush.
    EXPECT_NE(loadBE16(plain + 11), 0640);
    // ...the file system's store side writes the cached change first.
    ASSERT_TRUE(fs.readHandle(h, stored, sizeof(stored), &len, kCur, nullptr, 0));
    ASSERT_EQ(len, 128u);
    ASSERT_TRUE(HandleEntry::unpackHandle(stored, plain, &meta));
    // The first four bytes tell the record kinds apart: TXFH here for a file, TXDH for the root
    // directory further below.
    EXPECT_EQ(memcmp(plain, "TXFH", 4), 0);
    EXPECT_EQ(loadBE16(plain + 11), 0640);
}

TEST(SyncFSStore, OlderRevisionsAreShownReadOnly)
{
    Repo repo;
    ASSERT_TRUE(putFile(repo.fs(), "/f", "version one"));
    ASSERT_TRUE(putFile(repo.fs(), "/g", "g"));
    ASSERT_EQ(repo.fs().mkdir("/d", 0755), 0);
    // This freezes the first revision with the short /f, with /g and with /d. The changes that
    // follow go to the second revision, so every later check can tell which of the two it sees.
    ASSERT_EQ(repo.fs().openNewCheckpoint(), 0);
    const uint32_t first = repo.store().getClosedRevID();
    ASSERT_TRUE(putFile(repo.fs(), "/f", "version two, longer"));
    ASSERT_EQ(repo.fs().rm("/g"), 0);
    ASSERT_EQ(repo.fs().closeCheckpoint(), 0);
    const uint32_t second = repo.store().getClosedRevID();
    // The oldest kept revision is the lower bound that setActiveRevID() checks, and the last
    // closed one is the upper bound. Both ends are included, so first itself is accepted below.
    repo.store().properties()->setOldestRevID(first);

    repo.closeFS();
    repo.openFS(false);
    SyncFS &fs = repo.fs();
    EXPECT_FALSE(fs.setActiveRevID(first - 1)); // older than the oldest kept
    EXPECT_FALSE(fs.setActiveRevID(second + 1)); // newer than the last closed
    // A refused switch leaves the active revision where it was, here at the head.
    EXPECT_EQ(fs.activeRevID(), kCur);
    ASSERT_TRUE(fs.setActiveRevID(first));
    EXPECT_EQ(getFile(fs, "/f"), "version one");
    EXPECT_EQ(getFile(fs, "/g"), "g");

    struct Case {
        const char *what;
        std::function<bool()> refused;
    };
    // These calls would succeed at the head or fail there with another errno, so EIO shows that
    // the old revision itself is the reason. The sources and targets are chosen to exist in the
    // first revision where the operation needs them.
    const Case cases[] = {
        {"mkdir", [&] { return fs.mkdir("/x", 0755) == -1; }},
        {"rmdir", [&] { return fs.rmdir("/d") == -1; }},
        {"rm", [&] { return fs.rm("/g") == -1; }},
        {"rename", [&] { return fs.rename("/g", "/h") == -1; }},
        {"link", [&] { return !fs.link("/g", "/h"); }},
        {"symlink", [&] { return !fs.symlink("t", "/l"); }},
        {"setAttr", [&] { return !fs.setAttr("/g", NFSSetAttrib()); }},
        {"open O_TRUNC", [&] { return fs.open("/f", O_RDWR | O_TRUNC, 0) == nullptr; }},
    };
    for (const Case &c : cases) {
        // Cleared for each case, so that an EIO left by the case before cannot pass for this one.
        errno = 0;
        EXPECT_TRUE(c.refused()) << c.what;
        EXPECT_EQ(errno, EIO) << c.what;
    }
    // Writable flags are dropped: the file opens, its writes fail with EIO.
    ClientFile *f = fs.open("/f", O_RDWR | O_CREAT, 0644);
    ASSERT_NE(f, nullptr);
    errno = 0;
    EXPECT_EQ(f->write("zz", 2), -1);
    EXPECT_EQ(errno, EIO);
    delete f;
    // Nothing is created.
    EXPECT_EQ(fs.open("/new", O_RDWR | O_CREAT, 0644), nullptr);
    // O_CREAT is dropped together with the writable flags, so a missing name is reported as in a
    // plain open: ENOENT and not EIO.
    EXPECT_EQ(errno, ENOENT);
    // There must be nothing left to write for the old revision, and a flush while it is active has
    // to succeed.
    ASSERT_TRUE(fs.flushAllTlbHandles());

    // Back at the head, objects of both revisions stay apart.
    ASSERT_TRUE(fs.setActiveRevID(kCur));
    EXPECT_EQ(getFile(fs, "/f"), "version two, longer");
    EXPECT_EQ(getFile(fs, "/g"), "<error>");
    // The refusal hangs on the active revision and not on the session: after the switch back to
    // the head, the mkdir that failed above works.
    ASSERT_EQ(fs.mkdir("/x", 0755), 0);
}

TEST(SyncFSStore, LogicalFreeSpaceNeverGoesBelowZero)
{
    // Declared before the repository, so it is destroyed after it and captures messages for the
    // repository's whole life.
    testutil::LogCapture log;
    Repo repo;
    SyncFS &fs = repo.fs();
    ASSERT_TRUE(putFile(fs, "/f", std::string(5000, 'x')));
    ASSERT_TRUE(fs.flush());
    RepositoryStruct p;
    repo.store().getRepositoryProperties(&p);
    // The logical size is 5000, so 1000 - 5000 = -4000 is what the log reports. The result is
    // unsigned and has to be held at 0, or it would wrap to a huge amount of free space.
    p.capacity = 1000; // below the logical size
    ASSERT_TRUE(repo.store().setRepositoryProperties(p));
    ASSERT_TRUE(fs.flush());
    EXPECT_EQ(fs.getLogicalFreeSpace(), 0u);
    EXPECT_TRUE(log.contains("ERROR: SyncFS::getLogicalFreeSpace - got logicalFree of less than zero: -4000"));
    struct statfs st;
    ASSERT_EQ(fs.statFS(&st), 0);
    EXPECT_EQ(st.f_bfree, 0u);
    EXPECT_TRUE(log.contains("ERROR: SyncFS::statFS - got logicalFree of less than zero: -4000"));
}

// The limit is checked against the growth of a write, not its length, and before any byte is
// changed. The file sizes are chosen so that each boundary is hit exactly: one byte too many, an
// exact fit, and nothing left.
TEST(SyncFSStore, AWritePastTheCapacityFailsWithENOSPCAndChangesNothing)
{
    Repo repo;
    SyncFS &fs = repo.fs();
    ASSERT_TRUE(putFile(fs, "/old", std::string(4096, 'o')));
    ASSERT_TRUE(fs.flush());
    RepositoryStruct p;
    repo.store().getRepositoryProperties(&p);
    const uint64_t room = 1 << 20;
    // The 4096 bytes of /old are already counted, so the capacity is set relative to the current
    // logical size and leaves exactly 1 MiB.
    p.capacity = p.logicalSize + room;
    ASSERT_TRUE(repo.store().setRepositoryProperties(p));
    ASSERT_TRUE(fs.flush());
    EXPECT_EQ(fs.getLogicalFreeSpace(), room);

    // This leaves 100 bytes of the limit: 101 more must fail and 100 must fit.
    const std::string first(room - 100, 'a');
    ASSERT_TRUE(putFile(fs, "/a", first));
    ClientFile *f = fs.open("/a", O_RDWR, 0);
    ASSERT_NE(f, nullptr);
    // 101 bytes at the end: one too many.
    f->lseek(0, SEEK_END);
    errno = 0;
    EXPECT_EQ(f->write(std::string(101, 'b').data(), 101), -1);
    EXPECT_EQ(errno, ENOSPC);
    // A gap past the limit: refused before any zero is written.
    f->lseek(room + 5000, SEEK_SET);
    EXPECT_EQ(f->write("z", 1), -1);
    EXPECT_EQ(errno, ENOSPC);
    // An overwrite inside needs no space; exactly up to the limit fits.
    f->lseek(0, SEEK_SET);
    EXPECT_EQ(f->write("AAAA", 4), 4);
    f->lseek(0, SEEK_END);
    EXPECT_EQ(f->write(std::string(100, 'b').data(), 100), 100);
    EXPECT_EQ(fs.getLogicalFreeSpace(), 0u);
    EXPECT_EQ(f->write("c", 1), -1);
    EXPECT_EQ(errno, ENOSPC);
    delete f;
    // The refused writes leave no trace: the file is exactly room bytes long, the overwritten
    // start, the rest of the first content and the 100 bytes that fitted.
    const std::string expected = "AAAA" + first.substr(4) + std::string(100, 'b');
    EXPECT_EQ(getFile(fs, "/a"), expected);

    // Another file counts against the same limit; so does growing by setAttr.
    f = fs.create("/b", 0, 0644);
    // Creating an empty file works with no space left, because only content bytes count against
    // the capacity. The first byte written is refused.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->write("x", 1), -1);
    EXPECT_EQ(errno, ENOSPC);
    delete f;
    NFSSetAttrib s;
    // The file already has room bytes, so this asks for a single byte of growth with 0 left.
    s.size = room + 1;
    errno = 0;
    EXPECT_FALSE(fs.setAttr("/a", s));
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(fileSize(fs, "/a"), room);
    EXPECT_EQ(fileSize(fs, "/b"), 0u);

    // Removing a file gives its space back.
    ASSERT_EQ(fs.rm("/old"), 0);
    // The space returns at once, without a flush, so the pending negative delta must be part of
    // the calculation. /b can then take exactly these 4096 bytes.
    EXPECT_EQ(fs.getLogicalFreeSpace(), 4096u);
    f = fs.open("/b", O_RDWR, 0);
    EXPECT_EQ(f->write(std::string(4096, 'y').data(), 4096), 4096);
    delete f;
    repo.reopen();
    EXPECT_EQ(getFile(repo.fs(), "/a"), expected);
    EXPECT_EQ(getFile(repo.fs(), "/b"), std::string(4096, 'y'));
}

// The same SyncFS serves file operations and record reads, so both must exclude each other. The
// reader would catch a half-written root record as a failed read or a failed unpack, while the
// writer keeps changing files, removing them and switching revisions.
TEST(SyncFSStore, FileSystemAndStoreSideCallsFromTwoThreadsDoNotInterleave)
{
    Repo repo;
    SyncFS &fs = repo.fs();
    ASSERT_EQ(fs.mkdir("/d", 0755), 0);
    std::atomic<bool> done{false};
    std::atomic<int> readerFailures{0};
    // A device-side reader: records and chunk lists while the tree changes.
    std::thread reader([&] {
        std::vector<uint8_t> buf(512);
        EncryptionDomain meta = repo.domain();
        meta.flags = 0x42;
        while (!done) {
            uint32_t len = 0;
            uint8_t plain[HandleEntry::kPlainRecordSize];
            // Handle 0 is the root directory, which exists throughout, so a failure here cannot be
            // explained by a file that was just removed.
            if (!fs.readHandle(0, buf.data(), uint32_t(buf.size()), &len, kCur, nullptr, 0) ||
                !HandleEntry::unpackHandle(buf.data(), plain, &meta))
                readerFailures++;
            std::list<ExtStoreDescID> chunks;
            fs.getChunkInfo(0, &chunks);
            std::list<ExtHandleDesc> handles;
            fs.getHandleInfo(0, &handles);
        }
    });
    for (int i = 0; i < 150; i++) {
        // Only 20 names are used, so later rounds meet files that exist as well as files removed
        // before. Every third file is removed, and a new checkpoint follows rounds 49, 99 and 149.
        const std::string p = "/d/f" + std::to_string(i % 20);
        ASSERT_TRUE(putFile(fs, p, std::string(size_t(i) * 37, char('a' + i % 26))));
        if (i % 3 == 0)
            ASSERT_EQ(fs.rm(p.c_str()), 0);
        if (i % 50 == 49)
            ASSERT_EQ(fs.openNewCheckpoint(), 0);
    }
    // The flag ends the reader's loop, and the join makes sure its last round has been counted
    // before the failures are compared.
    done = true;
    reader.join();
    EXPECT_EQ(readerFailures, 0);
    // The last 20 rounds touch each name once and decide its final state. Round 131 leaves /d/f11
    // with 131 * 37 = 4847 times 'b', while round 132 is divisible by 3 and leaves /d/f12 missing.
    for (int i = 130; i < 150; i++) {
        const std::string p = "/d/f" + std::to_string(i % 20);
        EXPECT_EQ(getFile(fs, p), i % 3 == 0 ? "<error>" : std::string(size_t(i) * 37, char('a' + i % 26))) << p;
    }
}

// ---- Opening a repository ----

TEST(SyncFSOpen, AnEmptyStoreGetsARootDirectory)
{
    testutil::LogCapture log;
    Repo repo;
    EXPECT_EQ(repo.fs().openState(), SyncFS::OpenState::CreatedRoot);
    EXPECT_TRUE(repo.fs().isValid());
    EXPECT_EQ(repo.store().handleRecords(), 1u);
    // The second opening must find the root written by the first. A count of 1 in both cases shows
    // that it was neither missing nor created again.
    repo.reopen();
    EXPECT_EQ(repo.fs().openState(), SyncFS::OpenState::Opened);
    EXPECT_EQ(repo.store().handleRecords(), 1u);
    NFSFileAttrib *a = repo.fs().getAttr("/");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->mode, 040777u);
    delete a;
}

// Every file-system operation fails with EIO and nothing is written.
void expectRefusesEverything(Repo &repo)
{
    // The file system must already be open in a refused state. It is closed on return, so callers
    // open the repository again before they go on.
    SyncFS &fs = repo.fs();
    EXPECT_FALSE(fs.isValid());
    const int writes = repo.store().handleWrites;
    const size_t records = repo.store().handleRecords();
    std::list<NFSEntry *> entries;
    struct Case {
        const char *what;
        std::function<bool()> refused;
    };
    const Case cases[] = {
        {"mkdir", [&] { return fs.mkdir("/x", 0755) == -1; }},
        {"create", [&] { return fs.create("/x", 0, 0644) == nullptr; }},
        {"open", [&] { return fs.open("/file", O_RDONLY, 0) == nullptr; }},
        {"readDir", [&] { return fs.readDir("/", &entries) == -1; }},
        {"getAttr", [&] { return fs.getAttr("/") == nullptr; }},
        {"symlink", [&] { return !fs.symlink("t", "/l"); }},
        {"rm", [&] { return fs.rm("/file") == -1; }},
        {"openNewCheckpoint", [&] { return fs.openNewCheckpoint() == -1; }},
    };
    for (const Case &c : cases) {
        errno = 0;
        EXPECT_TRUE(c.refused()) << c.what;
        EXPECT_EQ(errno, EIO) << c.what;
    }
    // Closing comes before the comparison, because a close may still flush cached records. Only
    // then do the counters show that nothing reached the store.
    repo.closeFS();
    EXPECT_EQ(repo.store().handleWrites, writes);
    EXPECT_EQ(repo.store().handleRecords(), records);
}

// An unreadable root and an absent root must lead to different results. If a failed read counted
// as an empty store, a fresh root would replace the old one and every file below it would be out
// of reach.
TEST(SyncFSOpen, AFailedRootReadOfAStoreWithHandlesMakesNoNewRoot)
{
    testutil::LogCapture log;
    Repo repo;
    ASSERT_TRUE(putFile(repo.fs(), "/file", "precious"));
    ASSERT_EQ(repo.fs().mkdir("/dir", 0755), 0);
    repo.closeFS();

    repo.store().refuseRootRead = true; // a passing I/O or network error
    repo.openFS();
    EXPECT_EQ(repo.fs().openState(), SyncFS::OpenState::RootUnreadable);
    EXPECT_TRUE(log.contains("not creating a new root"));
    expectRefusesEverything(repo);

    repo.store().refuseRootRead = false;
    // With the read working again, the same store opens normally. This is the proof that the
    // refused session left the root and its entries as they were.
    repo.openFS();
    EXPECT_EQ(repo.fs().openState(), SyncFS::OpenState::Opened);
    EXPECT_EQ(getFile(repo.fs(), "/file"), "precious");
    EXPECT_EQ(listNames(repo.fs(), "/"), (std::vector<std::string>{"dir", "file"}));
}

TEST(SyncFSOpen, AWrongKeyIsRefusedBeforeAnythingIsWritten)
{
    testutil::LogCapture log;
    Repo repo;
    ASSERT_TRUE(putFile(repo.fs(), "/file", "precious"));
    repo.close();
    // Only the password differs, so the store, its handles and the root record are all present and
    // readable. What fails is the decryption, and the state must say so instead of reporting an
    // unreadable root.
    repo.open("not the password");
    EXPECT_EQ(repo.fs().openState(), SyncFS::OpenState::WrongKey);
    EXPECT_TRUE(log.contains("does not decrypt with the account key"));
    expectRefusesEverything(repo);
    repo.reopen();
    EXPECT_EQ(getFile(repo.fs(), "/file"), "precious");
}

// A key for the stored root record whose block padding check gives
// `paddingPasses`: about one random key in 256 decrypts the last block into
// valid padding. Searched over seeded keys, so the test does not depend on the
// repository's random salt.
StoreDescID wrongKeyFor(Repo &repo, bool paddingPasses)
{
    uint8_t stored[300], plain[HandleEntry::kPlainRecordSize];
    uint32_t length = 0;
    // EXPECT is used here and below because ASSERT returns without a value and works only in
    // functions that return void.
    EXPECT_TRUE(repo.store().readHandle(0, stored, sizeof(stored), &length, kCur, nullptr, 0));
    EXPECT_EQ(length, uint32_t(HandleEntry::kStoredRecordSize));
    EncryptionDomain meta = repo.domain();
    meta.flags = HandleEntry::kRecordFlags;
    for (uint32_t seed = 1; seed < 1000000; seed++) {
        auto key = testutil::randomBytes(32, seed);
        memcpy(meta.secondKey.id, key.data(), 32);
        // With false, nearly any first key will do. With true, about 256 keys are tried on
        // average, so the bound of a million is far beyond what is needed.
        if (HandleEntry::unpackHandle(stored, plain, &meta) == paddingPasses) {
            // Even when the padding passes, the plain record does not start with the directory
            // mark. That mark is what remains to tell a wrong key from the right one.
            EXPECT_NE(memcmp(plain, "TXDH", 4), 0);
            return meta.secondKey;
        }
    }
    ADD_FAILURE() << "no such key found";
    return meta.secondKey;
}

TEST(SyncFSOpen, AWrongKeyIsRefusedWhetherOrNotItsPaddingFits)
{
    struct Case {
        const char *name;
        bool paddingPasses;
    };
    const Case cases[] = {
        {"the padding refuses the key", false},
        {"the padding lets the key through", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testutil::LogCapture log;
        Repo repo;
        ASSERT_TRUE(putFile(repo.fs(), "/file", "precious"));
        repo.closeFS();
        const StoreDescID right = repo.domain().secondKey;
        // The key is replaced in the domain while no file system is open, so the next openFS()
        // starts with it. The search itself works on a copy and reads the record directly from the
        // store.
        repo.domain().secondKey = wrongKeyFor(repo, c.paddingPasses);
        ASSERT_FALSE(repo.domain().secondKey == right);
        repo.openFS();
        EXPECT_EQ(repo.fs().openState(), SyncFS::OpenState::WrongKey);
        EXPECT_TRUE(log.contains("does not decrypt with the account key"));
        expectRefusesEverything(repo);
        // The domain still holds the wrong key at this point, so a successful opening depends on
        // reopen() setting up the right one again.
        repo.reopen();
        EXPECT_EQ(repo.fs().openState(), SyncFS::OpenState::Opened);
        EXPECT_EQ(getFile(repo.fs(), "/file"), "precious");
    }
}

// The parts are put together by hand, because Repo creates its root while it is constructed,
// before writes could be refused. Declaration order matters: the file system goes first at the
// end, then the domain, the store and the directory below it.
TEST(SyncFSOpen, AnEmptyStoreWhoseRootCannotBeWrittenIsNotValid)
{
    testutil::TempDir dir;
    LocalClientFS clientFS(dir.path().c_str());
    TestStore store(&clientFS);
    ASSERT_TRUE(store.isUsable());
    EncryptionDomain domain;
    const uint8_t salt[16] = {1, 2, 3};
    ASSERT_TRUE(domain.generateFromPassword("pw", salt, kDataFlags, 0));
    store.refuseHandleWrites = true;
    {
        // The inner block destroys this file system while writes are still refused, so it cannot
        // add a root on its way out. The store stays empty, and the next opening is again a first
        // one.
        SyncFS fs(&store, &domain);
        EXPECT_EQ(fs.openState(), SyncFS::OpenState::RootNotWritten);
        EXPECT_FALSE(fs.isValid());
    }
    store.refuseHandleWrites = false;
    SyncFS fs(&store, &domain);
    EXPECT_EQ(fs.openState(), SyncFS::OpenState::CreatedRoot);
    EXPECT_EQ(store.handleRecords(), 1u);
}

} // namespace
