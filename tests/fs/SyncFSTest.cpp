// The repository file system through the ClientFS interface: every operation's
// results and errno, and everything read back after the repository is reopened.
#include "SyncFSFixture.h"

#include "DirEntry.h"
#include "SymlinkEntry.h"
#include "SyncFile.h"

#include <cerrno>
#include <functional>
#include <set>
#include <sys/vfs.h>

using namespace fstest;

namespace {

// /dir/f ("hello"), /file (10 bytes), /empty/, /link -> "file", /full/x
void makeTree(SyncFS &fs)
{
    // Tests rely on these exact names and contents. The tree holds one of each kind that an
    // operation may meet: a folder with content, an empty folder, a file and a link.
    ASSERT_EQ(fs.mkdir("/dir", 0755), 0);
    ASSERT_TRUE(putFile(fs, "/dir/f", "hello"));
    ASSERT_TRUE(putFile(fs, "/file", "0123456789"));
    ASSERT_EQ(fs.mkdir("/empty", 0700), 0);
    ASSERT_TRUE(fs.symlink("file", "/link"));
    ASSERT_EQ(fs.mkdir("/full", 0755), 0);
    ASSERT_TRUE(putFile(fs, "/full/x", "x"));
}

// Turns an open into a single number for the case tables: 0 for success, otherwise the errno. A
// file that did open is closed and deleted at once, so no case leaves one open for the next.
int openErrno(SyncFS &fs, const char *path, int flags)
{
    errno = 0;
    ClientFile *f = fs.open(path, flags, 0644);
    if (f != nullptr) {
        f->close();
        delete f;
        return 0;
    }
    return errno;
}

int createErrno(SyncFS &fs, const char *path)
{
    errno = 0;
    ClientFile *f = fs.create(path, 0, 0644);
    if (f != nullptr) {
        f->close();
        delete f;
        return 0;
    }
    return errno;
}

// errno of a call that returns -1/false/null/"" on failure, 0 on success.
int errnoOf(int result)
{
    // The call is evaluated as the argument before this body runs, so errno is read after the
    // operation and not before it.
    return result == 0 ? 0 : errno;
}
// The overload follows the return type of the operation: mkdir and rm return int with 0 for
// success, link and setAttr return bool. Without it, true would convert to 1 and count as a
// failure.
int errnoOf(bool result)
{
    return result ? 0 : errno;
}

// Each case is run on the same tree, which works only because none of them may change it. The
// expected codes are part of the interface, so the table also pins down where operations
// deliberately differ from each other.
TEST(SyncFS, FailingOperationsSetErrnoAndWriteNothing)
{
    Repo repo;
    SyncFS &fs = repo.fs();
    makeTree(fs);
    // Writes the records of the new tree first. Otherwise the flush inside the loop could add them
    // and be blamed on the first case.
    ASSERT_TRUE(fs.flushAllTlbHandles());
    std::string longName(DirEntry::kMaxNameLength + 1, 'n');

    struct Case {
        const char *what;
        std::function<int()> call;
        int expected;
    };
    // The same mistake does not give the same errno everywhere. A missing folder is EBADF for
    // create but ENOENT for mkdir, and a file in the place of a folder is EINVAL for create,
    // ENOTDIR for mkdir and ENOENT for rename. The root gives ENOTEMPTY for rmdir because it has
    // content here.
    const Case cases[] = {
        {"create existing", [&] { return createErrno(fs, "/file"); }, EEXIST},
        {"create over a directory", [&] { return createErrno(fs, "/dir"); }, EEXIST},
        {"create in a missing folder", [&] { return createErrno(fs, "/nope/f"); }, EBADF},
        {"create below a file", [&] { return createErrno(fs, "/file/f"); }, EINVAL},
        {"create the root", [&] { return createErrno(fs, "/"); }, EEXIST},
        {"create a too long name", [&] { return createErrno(fs, ("/" + longName).c_str()); }, ENAMETOOLONG},
        {"open missing", [&] { return openErrno(fs, "/missing", O_RDONLY); }, ENOENT},
        {"open missing for writing", [&] { return openErrno(fs, "/missing", O_RDWR | O_TRUNC); }, ENOENT},
        {"open O_CREAT|O_EXCL existing", [&] { return openErrno(fs, "/file", O_RDWR | O_CREAT | O_EXCL); }, EEXIST},
        {"open a directory", [&] { return openErrno(fs, "/dir", O_RDONLY); }, EISDIR},
        {"open a symbolic link", [&] { return openErrno(fs, "/link", O_RDONLY); }, ELOOP},
        {"mkdir existing directory", [&] { return errnoOf(fs.mkdir("/dir", 0755)); }, EEXIST},
        {"mkdir existing file", [&] { return errnoOf(fs.mkdir("/file", 0755)); }, EEXIST},
        {"mkdir existing link", [&] { return errnoOf(fs.mkdir("/link", 0755)); }, EEXIST},
        {"mkdir in a missing folder", [&] { return errnoOf(fs.mkdir("/nope/d", 0755)); }, ENOENT},
        {"mkdir below a file", [&] { return errnoOf(fs.mkdir("/file/d", 0755)); }, ENOTDIR},
        {"mkdir the root", [&] { return errnoOf(fs.mkdir("/", 0755)); }, EACCES},
        {"rmdir non-empty", [&] { return errnoOf(fs.rmdir("/full")); }, ENOTEMPTY},
        {"rmdir a file", [&] { return errnoOf(fs.rmdir("/file")); }, ENOTDIR},
        {"rmdir missing", [&] { return errnoOf(fs.rmdir("/missing")); }, ENOENT},
        {"rmdir the root", [&] { return errnoOf(fs.rmdir("/")); }, ENOTEMPTY},
        {"rm a directory", [&] { return errnoOf(fs.rm("/dir")); }, EISDIR},
        {"rm missing", [&] { return errnoOf(fs.rm("/missing")); }, ENOENT},
        {"rm the root", [&] { return errnoOf(fs.rm("")); }, EISDIR},
        {"rename into itself", [&] { return errnoOf(fs.rename("/dir", "/dir/sub")); }, EINVAL},
        {"rename onto itself", [&] { return errnoOf(fs.rename("/dir", "/dir")); }, EINVAL},
        {"rename the root", [&] { return errnoOf(fs.rename("/", "/x")); }, EINVAL},
        {"rename a file onto a directory", [&] { return errnoOf(fs.rename("/file", "/empty")); }, EEXIST},
        {"rename a directory onto a file", [&] { return errnoOf(fs.rename("/empty", "/file")); }, EEXIST},
        {"rename onto a non-empty directory", [&] { return errnoOf(fs.rename("/empty", "/full")); }, ENOTEMPTY},
        {"rename missing", [&] { return errnoOf(fs.rename("/missing", "/x")); }, ENOENT},
        {"rename into a missing folder", [&] { return errnoOf(fs.rename("/file", "/nope/x")); }, ENOENT},
        {"rename below a file", [&] { return errnoOf(fs.rename("/dir/f", "/file/x")); }, ENOENT},
        {"link a directory", [&] { return errnoOf(fs.link("/dir", "/d2")); }, EISDIR},
        {"link onto an existing name", [&] { return errnoOf(fs.link("/file", "/dir/f")); }, EEXIST},
        {"link missing", [&] { return errnoOf(fs.link("/missing", "/x")); }, ENOENT},
        {"link into a missing folder", [&] { return errnoOf(fs.link("/file", "/nope/x")); }, ENOENT},
        {"link below a file", [&] { return errnoOf(fs.link("/file", "/file/x")); }, ENOTDIR},
        {"symlink onto a file", [&] { return errnoOf(fs.symlink("t", "/file")); }, EEXIST},
        {"symlink onto a directory", [&] { return errnoOf(fs.symlink("t", "/dir")); }, EEXIST},
        {"symlink onto a link", [&] { return errnoOf(fs.symlink("t", "/link")); }, EEXIST},
        {"symlink in a missing folder", [&] { return errnoOf(fs.symlink("t", "/nope/l")); }, ENOENT},
        {"symlink below a file", [&] { return errnoOf(fs.symlink("t", "/file/l")); }, ENOTDIR},
        {"symlink with an empty target", [&] { return errnoOf(fs.symlink("", "/l0")); }, ENOENT},
        {"readLink of a file", [&] { return fs.readLink("/file").empty() ? errno : 0; }, EINVAL},
        {"readLink missing", [&] { return fs.readLink("/missing").empty() ? errno : 0; }, ENOENT},
        {"getAttr missing", [&] {
             NFSFileAttrib *a = fs.getAttr("/missing");
             // On failure the pointer is null, so the delete does nothing and errno is still the
             // one set by getAttr.
             delete a;
             return a ? 0 : errno;
         }, ENOENT},
        {"readDir of a file", [&] {
             std::list<NFSEntry *> l;
             return errnoOf(fs.readDir("/file", &l));
         }, EINVAL},
        {"readDir missing", [&] {
             std::list<NFSEntry *> l;
             return errnoOf(fs.readDir("/missing", &l));
         }, ENOENT},
        {"setAttr missing", [&] { return errnoOf(fs.setAttr("/missing", NFSSetAttrib())); }, ENOENT},
        {"setAttr size of a directory", [&] {
             NFSSetAttrib s;
             // Size is the only field set, so the refusal can come from nothing else.
             s.size = 7;
             return errnoOf(fs.setAttr("/dir", s));
         }, EISDIR},
    };
    for (const Case &c : cases) {
        const size_t records = repo.store().handleRecords();
        errno = 0;
        EXPECT_EQ(c.call(), c.expected) << c.what;
        // A record that a failed call left in the cache would not show in the store yet. The flush
        // brings it out before the count is compared.
        ASSERT_TRUE(fs.flushAllTlbHandles()) << c.what;
        EXPECT_EQ(repo.store().handleRecords(), records) << c.what << ": wrote a handle record";
    }
    // Nothing changed.
    EXPECT_EQ(listNames(fs, "/"), (std::vector<std::string>{"dir", "empty", "file", "full", "link"}));
    // The record count would miss an existing record that was rewritten, so names, contents and
    // the link target are compared as well.
    EXPECT_EQ(getFile(fs, "/file"), "0123456789");
    EXPECT_EQ(getFile(fs, "/dir/f"), "hello");
    EXPECT_EQ(fs.readLink("/link"), "file");
    EXPECT_EQ(listNames(fs, "/full"), (std::vector<std::string>{"x"}));
}

// Two things are read from the flags: whether the file may be written, and whether the old content
// goes first. Refusal comes at the write and not at the open, so a read-only file still opens even
// with O_CREAT.
TEST(SyncFS, OpenFlagCombinations)
{
    Repo repo;
    SyncFS &fs = repo.fs();
    ASSERT_TRUE(putFile(fs, "/f", "abcdef"));

    struct Case {
        int flags;
        bool writable;
        std::string after; // content after writing "XY" at 0 (when writable)
    };
    // Without O_TRUNC only the first two of six bytes are replaced, which gives XYcdef. With it
    // the file is empty before the write, which leaves XY.
    const Case cases[] = {
        {O_RDONLY, false, "abcdef"},
        {O_WRONLY, true, "XYcdef"},
        {O_RDWR, true, "XYcdef"},
        {O_RDWR | O_CREAT, true, "XYcdef"},
        {O_WRONLY | O_TRUNC, true, "XY"},
        {O_RDWR | O_CREAT | O_TRUNC, true, "XY"},
        {O_RDONLY | O_CREAT, false, "abcdef"},
    };
    for (const Case &c : cases) {
        // Earlier cases have changed the file, so each one starts again from the same six bytes.
        ASSERT_TRUE(putFile(fs, "/f", "abcdef"));
        ClientFile *f = fs.open("/f", c.flags, 0644);
        ASSERT_NE(f, nullptr) << c.flags;
        errno = 0;
        int n = f->write("XY", 2);
        if (c.writable) {
            EXPECT_EQ(n, 2) << c.flags;
        } else {
            EXPECT_EQ(n, -1) << c.flags;
            EXPECT_EQ(errno, EIO) << c.flags;
        }
        EXPECT_EQ(f->close(), 0);
        delete f;
        EXPECT_EQ(getFile(fs, "/f"), c.after) << c.flags;
    }
    // O_CREAT on a new name makes an empty file with the given mode.
    ClientFile *f = fs.open("/new", O_WRONLY | O_CREAT | O_EXCL, 0640);
    ASSERT_NE(f, nullptr);
    // Nothing was written or closed explicitly, so the entry has to exist from the open itself.
    delete f;
    NFSFileAttrib *a = fs.getAttr("/new");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->size, 0u);
    // The mode holds the file type in its upper bits: 0100000 for a regular file, plus the 0640
    // given to open. The separate type field uses the NFS numbers, with 1 for a regular file, 2
    // for a directory and 5 for a symbolic link.
    EXPECT_EQ(a->mode, 0100640u);
    EXPECT_EQ(a->type, 1u);
    delete a;
    // create() of a new name: read-write, mode | 0600.
    f = fs.create("/c", 0, 0044);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->write("zz", 2), 2);
    delete f;
    EXPECT_EQ(getFile(fs, "/c"), "zz");
    a = fs.getAttr("/c");
    // 0044 | 0600 gives 0644. The owner bits are added so that a file can be written through the
    // handle that created it.
    EXPECT_EQ(a->mode & 0777, 0644u);
    delete a;
}

// One file object is taken through a fixed sequence, and every step depends on the position left
// by the one before. Reading and writing share that position, and a seek changes neither the size
// nor the content.
TEST(SyncFS, ReadAndWriteAtAndPastTheEnd)
{
    Repo repo;
    SyncFS &fs = repo.fs();
    ClientFile *f = fs.create("/f", 0, 0644);
    ASSERT_NE(f, nullptr);
    char buf[64];
    EXPECT_EQ(f->read(buf, sizeof(buf)), 0); // empty file
    EXPECT_EQ(f->write("0123456789", 10), 10);
    // The write moved the shared position to 10, which is the end, so the result is 0 and not an
    // error.
    EXPECT_EQ(f->read(buf, sizeof(buf)), 0); // at the end
    EXPECT_EQ(f->lseek(0, SEEK_END), 10u);
    EXPECT_EQ(f->lseek(5, SEEK_SET), 5u);
    EXPECT_EQ(f->read(buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "567");
    // The read of three bytes from 5 left the position at 8. An unknown whence returns it and
    // ignores the offset of 99.
    EXPECT_EQ(f->lseek(99, 12345), 8u); // unknown whence keeps the position
    // Seeking past the end is allowed and the file keeps its 10 bytes. Only the write further down
    // fills the range 10 to 99 and ends at 110.
    EXPECT_EQ(f->lseek(100, SEEK_SET), 100u);
    EXPECT_EQ(f->read(buf, sizeof(buf)), 0); // past the end
    EXPECT_EQ(f->write("abcdefghij", 10), 10); // 90 zeros fill the gap
    EXPECT_EQ(f->close(), 0);
    // A closed file object stays usable as an object: its calls return -1 until it is deleted, and
    // the delete is still the caller's task.
    EXPECT_EQ(f->read(buf, 1), -1); // closed
    EXPECT_EQ(f->write("x", 1), -1);
    delete f;
    std::string expected = "0123456789" + std::string(90, '\0') + "abcdefghij";
    EXPECT_EQ(getFile(fs, "/f"), expected);
    EXPECT_EQ(fileSize(fs, "/f"), 110u);
    // A gap beyond 2 GiB is refused and changes nothing.
    f = fs.open("/f", O_RDWR, 0);
    // The distance from the end at 110 is 0x80000001, one byte more than 2 GiB. The write must be
    // refused before it starts to fill in zeros, so the size stays at 110.
    f->lseek(110 + 0x80000001ull, SEEK_SET);
    EXPECT_EQ(f->write("x", 1), -1);
    delete f;
    EXPECT_EQ(fileSize(fs, "/f"), 110u);
    repo.reopen();
    EXPECT_EQ(getFile(repo.fs(), "/f"), expected);
}

// Runs one file through a cut, a growth and attribute changes, and checks both the visible content
// and the accounting behind it. Checkpoints are closed and opened between the steps so that the
// logical size in the store can be read at each stage.
TEST(SyncFS, SetAttrTruncatesUpAndDownAndChangesModeAndTimes)
{
    Repo repo;
    SyncFS &fs = repo.fs();
    // Random data keeps the content from collapsing into a few equal chunks, so the cut has many
    // distinct ones to release. The seed makes the result the same in each run.
    std::vector<uint8_t> data = testutil::randomBytes(3 << 20, 7);
    ASSERT_TRUE(putFile(fs, "/f", std::string(data.begin(), data.end())));
    // Closing the checkpoint passes the pending delta on. Before that, the store's logical size
    // would not yet include the 3 MiB.
    ASSERT_EQ(fs.closeCheckpoint(), 0);
    RepositoryStruct before;
    repo.store().getRepositoryProperties(&before);
    EXPECT_EQ(before.logicalSize, data.size());
    ASSERT_EQ(fs.openNewCheckpoint(), 0);

    // Shrink to 1000 bytes: the cut chunks are released.
    auto chunksOf = [&](const char *path) {
        // Looks up the chunks by way of the handle record, as the file interface does not show
        // them. The set removes repeated ids, so a chunk used twice in the file is examined once.
        uint64_t h = 0;
        HandleEntry *e = nullptr;
        std::list<StoreDescID> ids;
        EXPECT_TRUE(fs.path2handle(path, &h));
        EXPECT_TRUE(fs.fetchHandleInfo(h, &e, kCur, 0));
        EXPECT_TRUE(e->listChunks(&ids));
        return std::set<StoreDescID>(ids.begin(), ids.end());
    };
    std::set<StoreDescID> chunksBefore = chunksOf("/f");
    NFSSetAttrib s;
    s.size = 1000;
    ASSERT_TRUE(fs.setAttr("/f", s));
    EXPECT_EQ(getFile(fs, "/f"), std::string(data.begin(), data.begin() + 1000));
    // The shorter chunk list and the lowered reference counts must be in the store before they are
    // queried there.
    ASSERT_TRUE(fs.flushAllTlbHandles());
    std::set<StoreDescID> chunksAfter = chunksOf("/f");
    size_t released = 0;
    for (const StoreDescID &id : chunksBefore) {
        // A chunk that the shortened file still uses keeps its references, so it is left out of
        // the check.
        if (chunksAfter.count(id))
            continue;
        // Preset to a value that fails the comparison, so a call that leaves it untouched cannot
        // pass for a count of 0.
        uint32_t refs = 99;
        ASSERT_TRUE(repo.store().getChunkRefCount(id, &refs, kCur));
        EXPECT_EQ(refs, 0u) << id.getFilename();
        released++;
    }
    // Guards against an empty check: if no chunk had been dropped, the loop above would have
    // compared nothing.
    EXPECT_GT(released, 5u);
    ASSERT_EQ(fs.closeCheckpoint(), 0);
    RepositoryStruct after;
    repo.store().getRepositoryProperties(&after);
    // The pending delta was 1000 - 3145728 = -3144728, which brings the stored total down to the
    // new size.
    EXPECT_EQ(after.logicalSize, 1000u);
    ASSERT_EQ(fs.openNewCheckpoint(), 0);

    // Grow by 1 MiB: zeros.
    s.size = 1000 + (1 << 20);
    ASSERT_TRUE(fs.setAttr("/f", s));
    // A file that was cut and grown again must not show its old bytes. Everything from 1000 on has
    // to be zero, although the file once held random data there.
    std::string grown = getFile(fs, "/f");
    ASSERT_EQ(grown.size(), 1000u + (1 << 20));
    EXPECT_EQ(grown.substr(0, 1000), std::string(data.begin(), data.begin() + 1000));
    EXPECT_EQ(grown.find_first_not_of('\0', 1000), std::string::npos);

    // Mode (bit 0x1000 cleared) and both times; uid and gid stay.
    NFSSetAttrib m;
    m.mode = 0x1000 | 0640;
    // The call succeeds although it asks for a new owner. The value is ignored, and uid still
    // reads 0 below.
    m.uid = 77;
    m.atime = {1000, 5};
    m.mtime = {2000, 6};
    ASSERT_TRUE(fs.setAttr("/f", m));
    NFSSetAttrib onlyAtime;
    onlyAtime.atime = {3000, 0}; // without a modification time, times are left
    ASSERT_TRUE(fs.setAttr("/f", onlyAtime));
    NFSFileAttrib *a = fs.getAttr("/f");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->mode, 0100640u);
    EXPECT_EQ(a->uid, 0u);
    // The 1000 comes from the first call. The second one asked for 3000, but without a
    // modification time, so it changed nothing.
    EXPECT_EQ(a->atime.seconds, 1000u);
    EXPECT_EQ(a->atime.nseconds, 5u);
    EXPECT_EQ(a->mtime.seconds, 2000u);
    EXPECT_EQ(a->size, 1000u + (1 << 20));
    delete a;
    repo.reopen();
    a = repo.fs().getAttr("/f");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->mode, 0100640u);
    EXPECT_EQ(a->mtime.seconds, 2000u);
    EXPECT_EQ(a->size, 1000u + (1 << 20));
    delete a;
}

TEST(SyncFS, MkdirRmdirAndReadDir)
{
    Repo repo;
    SyncFS &fs = repo.fs();
    ASSERT_EQ(fs.mkdir("/d", 0750), 0);
    // The handle serves as the directory's fileid, which both its own "." entry and getAttr must
    // report.
    uint64_t d = 0;
    ASSERT_TRUE(fs.path2handle("/d", &d));

    // An empty directory lists exactly "." and "..", cookies 0 and 1.
    std::list<NFSEntry *> entries;
    // The entries are handed to the caller, who deletes each one and clears the list before it is
    // used for the next directory.
    ASSERT_EQ(fs.readDir("/d", &entries), 0);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries.front()->name, ".");
    EXPECT_EQ(entries.front()->fileid, d);
    EXPECT_EQ(entries.front()->cookie, 0u);
    EXPECT_EQ(entries.back()->name, "..");
    // The parent of /d is the root, and the root is handle 0.
    EXPECT_EQ(entries.back()->fileid, 0u);
    EXPECT_EQ(entries.back()->cookie, 1u);
    for (NFSEntry *e : entries)
        delete e;
    entries.clear();
    // The root's ".." is the root.
    ASSERT_EQ(fs.readDir("/", &entries), 0);
    EXPECT_EQ(entries.front()->fileid, 0u);
    EXPECT_EQ((*std::next(entries.begin()))->fileid, 0u);
    for (NFSEntry *e : entries)
        delete e;
    entries.clear();

    // Names come in byte order with cookies from 2.
    for (const char *n : {"b", "a", "C", "a\\b"})
        ASSERT_TRUE(putFile(fs, std::string("/d/") + n, n));
    // The files were created in another order, so the sorting is the directory's own. Bytes are
    // compared without regard to case: C comes before a, and a before a\b, since a prefix sorts
    // first.
    ASSERT_EQ(fs.readDir("/d", &entries), 0);
    std::vector<std::string> names;
    uint64_t cookie = 0;
    for (NFSEntry *e : entries) {
        // A cookie is the position in the listing. The first name after the two dot entries
        // therefore has 2 and the last of the four has 5.
        EXPECT_EQ(e->cookie, cookie++);
        names.push_back(e->name);
        delete e;
    }
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "C", "a", "a\\b", "b"}));

    NFSFileAttrib *a = fs.getAttr("/d");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->type, 2u);
    EXPECT_EQ(a->mode, 040750u);
    EXPECT_EQ(a->fileid, d);
    delete a;

    EXPECT_EQ(fs.rmdir("/d"), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    for (const char *n : {"b", "a", "C", "a\\b"})
        ASSERT_EQ(fs.rm((std::string("/d/") + n).c_str()), 0);
    ASSERT_EQ(fs.rmdir("/d"), 0);
    EXPECT_EQ(listNames(fs, "/"), std::vector<std::string>{});
    // The path had been resolved and used before, so this also shows that removing a directory
    // drops what was remembered about it.
    EXPECT_FALSE(fs.path2handle("/d", &d));
    // The empty root has no parent to leave.
    EXPECT_EQ(fs.rmdir("/"), -1);
    // EACCES is given only for an empty root. A root with content fails earlier with ENOTEMPTY, so
    // the check for entries comes first.
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(listNames(fs, "/"), std::vector<std::string>{});
}

// The steps build on each other. One file starts as /a and passes through /b, /bb and /b to /e/b2,
// with /e/b3 as a second name, and the final reopen must still find its one byte there.
TEST(SyncFS, RenameFilesAndDirectories)
{
    Repo repo;
    SyncFS &fs = repo.fs();
    ASSERT_TRUE(putFile(fs, "/a", "A"));
    ASSERT_TRUE(putFile(fs, "/b", "BB"));
    ASSERT_EQ(fs.mkdir("/d", 0755), 0);
    ASSERT_TRUE(putFile(fs, "/d/inner", "in"));
    ASSERT_EQ(fs.mkdir("/e", 0755), 0);
    ASSERT_EQ(fs.closeCheckpoint(), 0);
    // The pair of calls settles the sizes of the files made so far, so the delta starts at 0 and
    // what follows comes from the renames alone.
    ASSERT_EQ(fs.openNewCheckpoint(), 0);

    // A file onto an existing file replaces it (its size leaves the logical size).
    ASSERT_EQ(fs.rename("/a", "/b"), 0);
    EXPECT_EQ(getFile(fs, "/b"), "A");
    // The two bytes of the old /b are gone, while the moved file keeps its size and counts for
    // nothing.
    EXPECT_EQ(fs.logicalDelta(), -2);
    // /a to /ab is not "into itself".
    ASSERT_EQ(fs.rename("/b", "/bb"), 0);
    ASSERT_EQ(fs.rename("/bb", "/b"), 0);
    // A directory onto an empty directory replaces it, its subtree moves along.
    uint64_t inner = 0;
    // The path is resolved before the move on purpose, so that it is in the path cache. A cache
    // that is not cleared for the whole subtree would still answer for /d/inner afterwards.
    ASSERT_TRUE(fs.path2handle("/d/inner", &inner));
    ASSERT_EQ(fs.rename("/d", "/e"), 0);
    EXPECT_EQ(getFile(fs, "/e/inner"), "in");
    uint64_t moved = 0;
    ASSERT_TRUE(fs.path2handle("/e/inner", &moved));
    // The handle stays the same, so the move changes directory entries and does not copy the files
    // below.
    EXPECT_EQ(moved, inner);
    EXPECT_FALSE(fs.path2handle("/d/inner", &moved)); // no stale cache entry
    EXPECT_FALSE(fs.isPathCached("/d/inner"));
    // Into another directory and back under a new name.
    ASSERT_EQ(fs.rename("/b", "/e/b2"), 0);
    EXPECT_EQ(listNames(fs, "/e"), (std::vector<std::string>{"b2", "inner"}));
    // Two names of one file: nothing happens.
    ASSERT_TRUE(fs.link("/e/b2", "/e/b3"));
    // Success with both names left in place is the rule for rename when source and target are the
    // same file. Removing the source would lose a name without need.
    ASSERT_EQ(fs.rename("/e/b2", "/e/b3"), 0);
    EXPECT_EQ(listNames(fs, "/e"), (std::vector<std::string>{"b2", "b3", "inner"}));
    // The ".." of a moved directory follows its path.
    ASSERT_EQ(fs.mkdir("/e/sub", 0755), 0);
    ASSERT_EQ(fs.rename("/e/sub", "/sub"), 0);
    std::list<NFSEntry *> entries;
    ASSERT_EQ(fs.readDir("/sub", &entries), 0);
    // The directory is empty, so the last entry is "..". Its parent was /e before the move and is
    // the root, handle 0, now.
    EXPECT_EQ(entries.back()->fileid, 0u);
    for (NFSEntry *e : entries)
        delete e;

    repo.reopen();
    EXPECT_EQ(listNames(repo.fs(), "/"), (std::vector<std::string>{"e", "sub"}));
    EXPECT_EQ(getFile(repo.fs(), "/e/b3"), "A");
    EXPECT_EQ(getFile(repo.fs(), "/e/inner"), "in");
}

// A hard link is a second directory entry for the same handle. Only the link count decides when
// the content, the logical size and the record go away, and the test follows that count from 2 to
// 0.
TEST(SyncFS, HardLinksShareContentUntilTheLastNameGoes)
{
    Repo repo;
    SyncFS &fs = repo.fs();
    ASSERT_TRUE(putFile(fs, "/f", std::string(1000, 'q')));
    ASSERT_TRUE(fs.flushAllTlbHandles());
    ASSERT_TRUE(fs.link("/f", "/g"));
    NFSFileAttrib *a = fs.getAttr("/g");
    EXPECT_EQ(a->nlink, 2u);
    // Kept so that the surviving name can be compared with it, and so that the record can be
    // looked up once no name leads to it.
    uint64_t fileid = a->fileid;
    delete a;
    ASSERT_TRUE(putFile(fs, "/g", "changed")); // one file behind both names
    EXPECT_EQ(getFile(fs, "/f"), "changed");
    ASSERT_TRUE(fs.flushAllTlbHandles());

    ASSERT_EQ(fs.rm("/f"), 0);
    // The flush above left the delta at 0, and removing one of two names frees nothing. Only the
    // last rm subtracts the 7 bytes of "changed".
    EXPECT_EQ(fs.logicalDelta(), 0);
    a = fs.getAttr("/g");
    EXPECT_EQ(a->nlink, 1u);
    EXPECT_EQ(a->fileid, fileid);
    delete a;
    EXPECT_EQ(getFile(fs, "/g"), "changed");
    ASSERT_EQ(fs.rm("/g"), 0);
    EXPECT_EQ(fs.logicalDelta(), -7);
    EXPECT_EQ(fs.getAttr("/g"), nullptr);
    uint8_t buf[256];
    uint32_t len = 0;
    // The store is asked directly by handle. A failed getAttr shows only that the name is gone,
    // while this shows that the record is gone too.
    EXPECT_FALSE(repo.store().readHandle(fileid, buf, sizeof(buf), &len, kCur, nullptr, 0));
}

// Checks targets before and after a reopen, so that a result from the cache cannot hide one that
// was stored wrongly.
TEST(SyncFS, SymbolicLinksInlineAndInATree)
{
    Repo repo;
    SyncFS &fs = repo.fs();
    // The 73-byte target differs from the others in its last byte, so a target cut at 72 bytes
    // would be noticed by content as well as length.
    const std::string t72(72, 'a'), t73 = std::string(72, 'b') + "c", t4000(4000, 'z');
    ASSERT_TRUE(fs.symlink(t72.c_str(), "/l72"));
    ASSERT_TRUE(fs.symlink(t73.c_str(), "/l73"));
    ASSERT_TRUE(fs.symlink(t4000.c_str(), "/l4000"));
    // The target is kept byte for byte. It is neither resolved nor checked for existence, and the
    // backslash is not turned into a slash.
    ASSERT_TRUE(fs.symlink("../x\\y", "/rel"));
    EXPECT_EQ(fs.readLink("/l72"), t72);
    EXPECT_EQ(fs.readLink("/l73"), t73);
    NFSFileAttrib *a = fs.getAttr("/l73");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->type, 5u);
    EXPECT_EQ(a->mode, 0120777u);
    delete a;
    repo.reopen();
    EXPECT_EQ(repo.fs().readLink("/l72"), t72);
    EXPECT_EQ(repo.fs().readLink("/l73"), t73);
    EXPECT_EQ(repo.fs().readLink("/l4000"), t4000);
    EXPECT_EQ(repo.fs().readLink("/rel"), "../x\\y");
    // A long target's tree goes with the link.
    ASSERT_EQ(repo.fs().rm("/l4000"), 0);
    ASSERT_EQ(repo.fs().rm("/l73"), 0);
    // An empty string is the failure value of readLink, which works because a link with an empty
    // target cannot be created.
    EXPECT_EQ(repo.fs().readLink("/l4000"), "");
    EXPECT_EQ(errno, ENOENT);
}

TEST(SyncFS, StatFSReportsTheLogicalSpace)
{
    Repo repo;
    SyncFS &fs = repo.fs();
    RepositoryStruct p;
    repo.store().getRepositoryProperties(&p);
    // 10 MiB are 20480 blocks of 512 bytes. The 5120 bytes of the file take 10 of them, so 20470
    // are free.
    p.capacity = 10 << 20;
    ASSERT_TRUE(repo.store().setRepositoryProperties(p));
    ASSERT_TRUE(putFile(fs, "/f", std::string(5120, 'x')));
    struct statfs st;
    ASSERT_EQ(fs.statFS(&st), 0);
    EXPECT_EQ(st.f_bsize, 512);
    EXPECT_EQ(st.f_blocks, (10u << 20) / 512);
    // The file has not been flushed yet, so the store does not know its size. The free space is
    // right only if the pending delta is added to the stored size.
    EXPECT_EQ(st.f_bfree, ((10u << 20) - 5120) / 512);
    EXPECT_EQ(st.f_bavail, st.f_bfree);
    EXPECT_EQ(st.f_files, 65536u);
    EXPECT_EQ(st.f_ffree, 65536u);
    EXPECT_EQ(st.f_type, 0x6969);
    int fsid[2];
    // The members of fsid_t have no portable names, so its bytes are copied into two integers for
    // the comparison.
    memcpy(fsid, &st.f_fsid, sizeof(fsid));
    EXPECT_EQ(uint32_t(fsid[0]), 0xF0171EADu);
    EXPECT_EQ(uint32_t(fsid[1]), 0xF0171EADu);
    // The name length is the longest name a folder takes.
    EXPECT_EQ(st.f_namelen, 65535);
    // The reported limit is tested against real calls: a name of 65535 bytes is accepted and one
    // byte more is refused.
    ASSERT_EQ(fs.mkdir(("/" + std::string(size_t(st.f_namelen), 'n')).c_str(), 0755), 0);
    errno = 0;
    EXPECT_NE(fs.mkdir(("/" + std::string(size_t(st.f_namelen) + 1, 'n')).c_str(), 0755), 0);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // The figures are the same after the delta went to the store.
    ASSERT_TRUE(fs.flush());
    ASSERT_EQ(fs.statFS(&st), 0);
    // The flush moves the 5120 bytes from the delta into the stored size. Counting them in both
    // places or in neither would change the result. The directory made above adds nothing.
    EXPECT_EQ(st.f_bfree, ((10u << 20) - 5120) / 512);
}

// Writes many small files, one large file and both kinds of links, then reads all of it through a
// new file system that has nothing cached.
TEST(SyncFS, ReopeningTheRepositoryShowsEverything)
{
    Repo repo;
    {
        SyncFS &fs = repo.fs();
        ASSERT_EQ(fs.mkdir("/docs", 0755), 0);
        ASSERT_EQ(fs.mkdir("/docs/deep", 0700), 0);
        for (int i = 0; i < 50; i++) {
            // The sizes run from 0 for the first file to 49 * 997 = 48853 bytes. The index is also
            // the seed, so the second loop can produce the same bytes again and need not keep
            // them.
            auto data = testutil::textBytes(size_t(i) * 997, uint32_t(i));
            ASSERT_TRUE(putFile(fs, "/docs/deep/f" + std::to_string(i), std::string(data.begin(), data.end())));
        }
        auto big = testutil::randomBytes(5 << 20, 99);
        ASSERT_TRUE(putFile(fs, "/big", std::string(big.begin(), big.end())));
        ASSERT_TRUE(fs.symlink("docs/deep/f1", "/l"));
        ASSERT_TRUE(fs.link("/big", "/docs/big2"));
    }
    repo.reopen();
    // Fetched again, because the reference from the block above belongs to the file system that
    // reopen() has closed.
    SyncFS &fs = repo.fs();
    for (int i = 0; i < 50; i++) {
        auto data = testutil::textBytes(size_t(i) * 997, uint32_t(i));
        EXPECT_EQ(getFile(fs, "/docs/deep/f" + std::to_string(i)), std::string(data.begin(), data.end())) << i;
    }
    auto big = testutil::randomBytes(5 << 20, 99);
    EXPECT_EQ(getFile(fs, "/docs/big2"), std::string(big.begin(), big.end()));
    EXPECT_EQ(fs.readLink("/l"), "docs/deep/f1");
    EXPECT_EQ(listNames(fs, "/"), (std::vector<std::string>{"big", "docs", "l"}));
    NFSFileAttrib *a = fs.getAttr("/docs/deep");
    EXPECT_EQ(a->mode, 040700u);
    delete a;
    a = fs.getAttr("/big");
    EXPECT_EQ(a->nlink, 2u);
    delete a;
    RepositoryStruct p;
    repo.store().getRepositoryProperties(&p);
    uint64_t expected = 5 << 20;
    for (int i = 0; i < 50; i++)
        expected += uint64_t(i) * 997;
    // The large file counts once although it has two names, and directories and the symbolic link
    // count nothing. The total is 5242880 + 1225 * 997 = 6464205.
    EXPECT_EQ(p.logicalSize, expected);
}

// A path is split at slashes only. /a/b and /a\b are therefore two files in two directories, and
// the folder /a is there so that a mix-up would hit an existing file.
TEST(SyncFS, BackslashIsAnOrdinaryNameByte)
{
    Repo repo;
    SyncFS &fs = repo.fs();
    ASSERT_EQ(fs.mkdir("/a", 0755), 0);
    ASSERT_TRUE(putFile(fs, "/a/b", "slash"));
    ASSERT_TRUE(putFile(fs, "/a\\b", "backslash"));
    EXPECT_EQ(getFile(fs, "/a\\b"), "backslash");
    EXPECT_EQ(getFile(fs, "/a/b"), "slash");
    EXPECT_EQ(listNames(fs, "/"), (std::vector<std::string>{"a", "a\\b"}));
    uint64_t h1 = 0, h2 = 0;
    ASSERT_TRUE(fs.path2handle("/a/b", &h1));
    ASSERT_TRUE(fs.path2handle("/a\\b", &h2));
    EXPECT_NE(h1, h2);
}

} // namespace

namespace {

// rm, rmdir and rename when the directory's new record cannot be written (as
// on a full disk): each fails with the store's own cause and leaves the file
// or directory whole under its old name, also after a reopen; with writes
// back, the same call works.
TEST(SyncFSRemoval, AFailedDirectoryWriteLeavesTheEntryWhole)
{
    // The call takes the file system as an argument because it runs twice, on the session with
    // refused writes and on the one opened after it.
    struct Case {
        const char *name;
        std::function<int(SyncFS &)> call;
        const char *kept;    // still there after the failure
        const char *removed; // gone after the retry
    } cases[] = {
        {"rm", [](SyncFS &fs) { return fs.rm("/d/f"); }, "/d/f", "/d/f"},
        {"rmdir", [](SyncFS &fs) { return fs.rmdir("/e"); }, "/e", "/e"},
        {"rename across", [](SyncFS &fs) { return fs.rename("/d/f", "/g"); }, "/d/f", "/d/f"},
        {"rename within", [](SyncFS &fs) { return fs.rename("/d/f", "/d/h"); }, "/d/f", "/d/f"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Repo repo;
        SyncFS &fs = repo.fs();
        ASSERT_EQ(fs.mkdir("/d", 0755), 0);
        ASSERT_EQ(fs.mkdir("/e", 0755), 0);
        ASSERT_TRUE(putFile(fs, "/d/f", "whole content"));
        // Everything made so far is written while that still works, so the only writes left to
        // fail are those of the operation itself.
        ASSERT_TRUE(fs.flushAllTlbHandles());

        repo.store().refuseHandleWrites = true;
        errno = 0;
        EXPECT_EQ(c.call(fs), -1);
        EXPECT_EQ(errno, EIO) << strerror(errno);
        // Writes are allowed again before the checks, as the reopen closes the file system and
        // must be able to save its state.
        repo.store().refuseHandleWrites = false;
        std::unique_ptr<NFSFileAttrib> attr(fs.getAttr(c.kept));
        EXPECT_NE(attr, nullptr);
        repo.reopen();
        SyncFS &again = repo.fs();
        // The first look may be answered from the cache. This one reads what the store holds, and
        // so finds an entry that was lost or half removed there.
        attr.reset(again.getAttr(c.kept));
        ASSERT_NE(attr, nullptr) << c.kept << " lost after the failure";
        // Checked in every case, as a rename or rm that gives up the content before the directory
        // is written would leave a name with nothing behind it.
        EXPECT_EQ(getFile(again, "/d/f"), "whole content");

        // The failed attempt must leave nothing behind that blocks a retry, such as a target name
        // that already exists.
        EXPECT_EQ(c.call(again), 0) << strerror(errno);
        attr.reset(again.getAttr(c.removed));
        EXPECT_EQ(attr, nullptr);
    }
}

} // namespace
