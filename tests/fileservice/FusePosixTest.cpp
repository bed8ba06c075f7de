// POSIX operations through a real FUSE mount of the bridge, with their
// results: over the repository file system and over a plain folder served by
// LocalClientFS (which isolates the bridge from the store). Also a directory
// of 20,000 entries, du's block counts, and when an unforced unmount is allowed.
#include "FuseFixture.h"

#include "../fs/SyncFSFixture.h"
#include "DirEntry.h"
#include "LocalClientFS.h"

#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

using fusetest::BridgeMount;

namespace {

// The ClientFS behind the mount.
class Backend {
public:
    // Tests hold a backend as std::unique_ptr<Backend>, so it is destroyed through this base and
    // the virtual destructor is what lets the members of the derived class be released.
    virtual ~Backend() = default;
    // The pointer refers to a member of the backend and stays owned by it. It is handed to the
    // mount, so the backend has to outlive the mount.
    virtual ClientFS *fs() = 0;
    // Makes `dir` (a path of the file system) with `count` names in it.
    virtual void fillDirectory(const std::string &dir, int count) = 0;
};

class RepoBackend : public Backend {
public:
    ClientFS *fs() override { return &repo_.fs(); }
    // Each change of a directory rewrites its whole listing, so 20,000 creates
    // one by one would take a minute: the names are added in one go instead,
    // all naming one file.
    void fillDirectory(const std::string &dir, int count) override
    {
        SyncFS &fs = repo_.fs();
        ASSERT_EQ(fs.mkdir(dir.c_str(), 0755), 0);
        // The one real file is created first, because its handle is what every later name is
        // given. That is also why the loop below starts at 1: a count of 20000 yields entry-0 to
        // entry-19999.
        ASSERT_TRUE(fstest::putFile(fs, dir + "/entry-0", ""));
        // The lock is held from the handle lookups until after the flush, as the raw entry pointer
        // is used all through that stretch.
        fs.lockFS();
        uint64_t dirHandle = 0, fileHandle = 0;
        HandleEntry *entry = nullptr;
        // The && chain stops at the first step that fails, so entry is not touched unless it was
        // fetched. The isDirectory() test at its end is what makes the static_cast to DirEntry
        // below valid.
        bool ok = fs.path2handle(dir, &dirHandle) && fs.path2handle(dir + "/entry-0", &fileHandle) &&
                  fs.fetchHandleInfo(dirHandle, &entry, SyncIF::kCurrentRev, 0) && entry->isDirectory();
        for (int i = 1; ok && i < count; i++)
            ok = static_cast<DirEntry *>(entry)->add("entry-" + std::to_string(i), fileHandle);
        // One flush covers all the added names, and it is skipped when a lookup or an add failed.
        ok = ok && entry->flush();
        // The unlock comes before the assertion on purpose: ASSERT_TRUE returns from the function
        // when it fails, which would leave the file system locked.
        fs.unlockFS();
        ASSERT_TRUE(ok);
    }

private:
    fstest::Repo repo_;
};

class FolderBackend : public Backend {
public:
    ClientFS *fs() override { return &fs_; }
    void fillDirectory(const std::string &dir, int count) override
    {
        // dir begins with a slash, as in "/big", so joining the two strings gives the host path
        // without a separator.
        const std::string host = dir_.path() + dir;
        ASSERT_EQ(mkdir(host.c_str(), 0755), 0);
        // The files are made directly in the host folder, not through the mount. mknod with
        // S_IFREG makes an empty file in one call, with no descriptor to close.
        for (int i = 0; i < count; i++)
            ASSERT_EQ(mknod((host + "/entry-" + std::to_string(i)).c_str(), S_IFREG | 0644, 0), 0);
    }

private:
    // Must stay declared before fs_: members are initialised in this order and fs_ takes its root
    // from dir_.path(). Destruction runs the other way, so fs_ is gone before its folder.
    testutil::TempDir dir_;
    LocalClientFS fs_{dir_.path().c_str()};
};

// Takes the test parameter. Any name other than "SyncFS" gives the folder backend, so a third
// backend needs its own branch here as well as a value in the instantiation at the end.
std::unique_ptr<Backend> makeBackend(const std::string &kind)
{
    if (kind == "SyncFS")
        return std::make_unique<RepoBackend>();
    return std::make_unique<FolderBackend>();
}

void put(const std::string &path, const std::string &data)
{
    testutil::writeFile(path, data);
}

// Meant to wrap a system call directly, as in errnoOf(mkdir(...)): the call is evaluated as the
// argument, and errno is read before anything else can overwrite it.
int errnoOf(int r)
{
    return r == 0 ? 0 : errno;
}

// One row of the table, run as setup, run, check, each given the path of the mount. All rows share
// one mount and what they make is not cleared between them, so each row uses file names of its
// own.
struct Case {
    const char *name;
    // Prepares what the operation needs (may be null).
    std::function<void(const std::string &m)> setup;
    // The operation: 0, or the errno it failed with.
    std::function<int(const std::string &m)> run;
    int expectedErrno;
    // What must hold afterwards: empty, or what is wrong.
    std::function<std::string(const std::string &m)> check;
};

// Uses lstat so that a symbolic link is judged as itself and not by its target, which need not
// exist. A perm of 0 means the permission bits are not compared.
std::string expectFileMode(const std::string &path, mode_t type, mode_t perm)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return "cannot stat " + path + ": " + strerror(errno);
    if ((st.st_mode & S_IFMT) != type)
        return "type " + std::to_string(st.st_mode & S_IFMT);
    if (perm != 0 && (st.st_mode & 07777) != perm)
        return "mode 0" + std::to_string(st.st_mode & 07777);
    return "";
}

// Lambdas with several return statements of different types, such as a literal and a std::string,
// spell out "-> std::string", because a deduced return type would have to be the same in all of
// them.
const Case kCases[] = {
    {"mkdir", nullptr, [](auto &m) { return errnoOf(mkdir((m + "/d").c_str(), 0755)); }, 0,
     [](auto &m) { return expectFileMode(m + "/d", S_IFDIR, 0); }},
    {"rmdir of a non-empty directory",
     [](auto &m) {
         mkdir((m + "/full").c_str(), 0755);
         put(m + "/full/f", "x");
     },
     [](auto &m) { return errnoOf(rmdir((m + "/full").c_str())); }, ENOTEMPTY,
     [](auto &m) { return testutil::readFile(m + "/full/f") == "x" ? "" : "the file went"; }},
    {"rmdir of an empty directory", [](auto &m) { mkdir((m + "/empty").c_str(), 0755); },
     [](auto &m) { return errnoOf(rmdir((m + "/empty").c_str())); }, 0,
     [](auto &m) { return testutil::fileExists(m + "/empty") ? "still there" : ""; }},
    {"rename over a file",
     [](auto &m) {
         // The two files differ in content, so the check can tell which one is left under the name
         // b.
         put(m + "/a", "content of a");
         put(m + "/b", "content of b");
     },
     [](auto &m) { return errnoOf(rename((m + "/a").c_str(), (m + "/b").c_str())); }, 0,
     [](auto &m) -> std::string {
         if (testutil::fileExists(m + "/a"))
             return "the old name stays";
         return testutil::readFile(m + "/b") == "content of a" ? "" : "b holds " + testutil::readFile(m + "/b");
     }},
    {"rename over a directory",
     [](auto &m) {
         // The target directory is left empty, since POSIX lets a directory be renamed over
         // another one only if that one is empty. The file inside the source shows that the
         // content came along.
         mkdir((m + "/from").c_str(), 0755);
         put(m + "/from/inside", "moved");
         mkdir((m + "/to").c_str(), 0755);
     },
     [](auto &m) { return errnoOf(rename((m + "/from").c_str(), (m + "/to").c_str())); }, 0,
     [](auto &m) -> std::string {
         if (testutil::fileExists(m + "/from"))
             return "the old name stays";
         return testutil::readFile(m + "/to/inside") == "moved" ? "" : "the content did not move";
     }},
    {"link", [](auto &m) { put(m + "/orig", "shared bytes"); },
     [](auto &m) { return errnoOf(link((m + "/orig").c_str(), (m + "/second").c_str())); }, 0,
     [](auto &m) -> std::string {
         if (testutil::readFile(m + "/second") != "shared bytes")
             return "the second name reads " + testutil::readFile(m + "/second");
         // Equal content alone could also come from a copy. Writing through the second name and
         // reading through the first shows that both lead to one file.
         put(m + "/second", "changed");
         return testutil::readFile(m + "/orig") == "changed" ? "" : "not the same file";
     }},
    {"symlink and readlink", nullptr,
     [](auto &m) { return errnoOf(symlink("some/where/else", (m + "/sl").c_str())); }, 0,
     [](auto &m) -> std::string {
         // readlink does not terminate what it writes. The zeroed buffer and the byte held back
         // keep buf printable as a C string, while the comparison uses the returned length.
         char buf[256] = {};
         ssize_t n = readlink((m + "/sl").c_str(), buf, sizeof(buf) - 1);
         if (n < 0)
             return std::string("readlink: ") + strerror(errno);
         if (std::string(buf, size_t(n)) != "some/where/else")
             return std::string("target ") + buf;
         return expectFileMode(m + "/sl", S_IFLNK, 0);
     }},
    // The owner's bits are given to group and others: 0640 shows as 0666.
    {"chmod", [](auto &m) { put(m + "/cm", "x"); },
     [](auto &m) { return errnoOf(chmod((m + "/cm").c_str(), 0640)); }, 0,
     [](auto &m) { return expectFileMode(m + "/cm", S_IFREG, 0666); }},
    {"truncate up", [](auto &m) { put(m + "/tu", "abc"); },
     [](auto &m) { return errnoOf(truncate((m + "/tu").c_str(), 10)); }, 0,
     [](auto &m) {
         // The length of 10 is given because a string built from the bare literal would end at the
         // first zero byte: 3 bytes of text plus 7 zeros added by the truncate.
         return testutil::readFile(m + "/tu") == std::string("abc\0\0\0\0\0\0\0", 10) ? "" : "wrong bytes";
     }},
    {"truncate down", [](auto &m) { put(m + "/td", "abcdef"); },
     [](auto &m) { return errnoOf(truncate((m + "/td").c_str(), 2)); }, 0,
     [](auto &m) { return testutil::readFile(m + "/td") == "ab" ? "" : "reads " + testutil::readFile(m + "/td"); }},
    {"utimens", [](auto &m) { put(m + "/ut", "x"); },
     [](auto &m) {
         // Element 0 is the access time and element 1 the modification time. They differ so that a
         // swap of the two would show.
         struct timespec ts[2] = {{1000000000, 0}, {1200000000, 0}};
         return errnoOf(utimensat(AT_FDCWD, (m + "/ut").c_str(), ts, 0));
     },
     0,
     [](auto &m) -> std::string {
         struct stat st;
         stat((m + "/ut").c_str(), &st);
         if (st.st_atime != 1000000000 || st.st_mtime != 1200000000)
             return "times " + std::to_string(st.st_atime) + " " + std::to_string(st.st_mtime);
         return "";
     }},
    {"unlink", [](auto &m) { put(m + "/gone", "x"); }, [](auto &m) { return errnoOf(unlink((m + "/gone").c_str())); },
     0, [](auto &m) { return testutil::fileExists(m + "/gone") ? "still there" : ""; }},
    // Every node made is a regular file. The kernel then answers EIO, as the
    // node it gets back is not the kind it asked for; the file stays.
    {"mknod of a FIFO", nullptr, [](auto &m) { return errnoOf(mknod((m + "/fifo").c_str(), S_IFIFO | 0644, 0)); },
     EIO, [](auto &m) { return expectFileMode(m + "/fifo", S_IFREG, 0); }},
    {"chown", [](auto &m) { put(m + "/own", "x"); },
     [](auto &m) { return errnoOf(chown((m + "/own").c_str(), 1, 1)); }, EPERM,
     [](auto &m) -> std::string {
         struct stat st;
         stat((m + "/own").c_str(), &st);
         return st.st_uid == 0 && st.st_gid == 0 ? "" : "owner changed";
     }},
    // To the owner and group every file shows: nothing to change, no error.
    {"chown to the shown owner", [](auto &m) { put(m + "/own0", "x"); },
     [](auto &m) {
         // Two forms are tried: both ids given, then a uid of -1, which asks for the owner to be
         // left as it is. The second runs only if the first succeeded.
         int r = chown((m + "/own0").c_str(), 0, 0);
         return r != 0 ? errno : errnoOf(lchown((m + "/own0").c_str(), uid_t(-1), 0));
     },
     0, [](auto &m) { return testutil::readFile(m + "/own0") == "x" ? "" : "content changed"; }},
    // A name of the length statvfs gives works, one byte more is refused, and
    // pathconf agrees.
    {"name length of statvfs", nullptr,
     [](auto &m) {
         struct statvfs sv;
         return errnoOf(statvfs(m.c_str(), &sv));
     },
     0,
     [](auto &m) -> std::string {
         struct statvfs sv;
         statvfs(m.c_str(), &sv);
         if (sv.f_namemax < 255)
             return "f_namemax " + std::to_string(sv.f_namemax);
         if (pathconf(m.c_str(), _PC_NAME_MAX) != long(sv.f_namemax))
             return "pathconf " + std::to_string(pathconf(m.c_str(), _PC_NAME_MAX));
         // With f_namemax at 255 this name has 255 bytes, and the second open below, with one more
         // "n", asks for 256.
         const std::string longest = m + "/" + std::string(sv.f_namemax, 'n');
         int fd = open(longest.c_str(), O_CREAT | O_WRONLY, 0644);
         if (fd < 0)
             return std::string("the longest name: ") + strerror(errno);
         close(fd);
         errno = 0;
         fd = open((longest + "n").c_str(), O_CREAT | O_WRONLY, 0644);
         if (fd >= 0) {
             // Closed even though the case has failed, as a file left open would stand in the way
             // of the unmount at the end of the test.
             close(fd);
             return "one byte more was taken";
         }
         return errno == ENAMETOOLONG ? "" : std::string("one byte more: ") + strerror(errno);
     }},
    // touch -m: the access time stays.
    {"utimens of one time", [](auto &m) { put(m + "/touch", "x"); },
     [](auto &m) {
         struct timespec ts[2] = {{1000000000, 0}, {1100000000, 0}};
         if (utimensat(AT_FDCWD, (m + "/touch").c_str(), ts, 0) != 0)
             return errno;
         // With UTIME_OMIT the seconds beside it are ignored. The first call has set both times to
         // known values, so afterwards the access time must still be 1000000000 while the
         // modification time goes from 1100000000 to 1200000000.
         ts[0].tv_nsec = UTIME_OMIT;
         ts[1].tv_sec = 1200000000;
         return errnoOf(utimensat(AT_FDCWD, (m + "/touch").c_str(), ts, 0));
     },
     0,
     [](auto &m) -> std::string {
         struct stat st;
         stat((m + "/touch").c_str(), &st);
         if (st.st_atime != 1000000000 || st.st_mtime != 1200000000)
             return "times " + std::to_string(st.st_atime) + " " + std::to_string(st.st_mtime);
         return "";
     }},
    // A write moves the modification time to the moment of the write (make
    // and backups rely on it); chmod leaves the times alone.
    {"a write sets the modification time",
     [](auto &m) {
         put(m + "/written", "old");
         // The times are set back after put, since put is itself a write and would move them
         // again. The mode 0600 then still lets the owner open the file for writing.
         struct timespec ts[2] = {{1000000000, 0}, {1000000000, 0}};
         utimensat(AT_FDCWD, (m + "/written").c_str(), ts, 0);
         chmod((m + "/written").c_str(), 0600);
     },
     [](auto &m) {
         int fd = open((m + "/written").c_str(), O_WRONLY);
         if (fd < 0)
             return errno;
         // The errno is taken before close, which could change it. Three bytes at offset 0 replace
         // the whole of "old".
         int r = pwrite(fd, "new", 3, 0) == 3 ? 0 : errno;
         close(fd);
         return r;
     },
     0,
     [](auto &m) -> std::string {
         struct stat st;
         stat((m + "/written").c_str(), &st);
         // Allows ten minutes between the file's time and the clock read here. The old value of
         // 1000000000 lies far outside that, so an unmoved time is still caught.
         if (st.st_mtime < time(nullptr) - 600)
             return "mtime " + std::to_string(st.st_mtime);
         return testutil::readFile(m + "/written") == "new" ? "" : "reads " + testutil::readFile(m + "/written");
     }},
    {"chmod keeps the times",
     [](auto &m) {
         put(m + "/kept", "x");
         struct timespec ts[2] = {{1000000000, 5000}, {1100000000, 7000}};
         utimensat(AT_FDCWD, (m + "/kept").c_str(), ts, 0);
     },
     [](auto &m) { return errnoOf(chmod((m + "/kept").c_str(), 0600)); }, 0,
     [](auto &m) -> std::string {
         struct stat st;
         stat((m + "/kept").c_str(), &st);
         if (st.st_atime != 1000000000 || st.st_mtime != 1100000000)
             return "times " + std::to_string(st.st_atime) + " " + std::to_string(st.st_mtime);
         return "";
     }},
    {"chmod of a folder", [](auto &m) { mkdir((m + "/cmd").c_str(), 0755); },
     [](auto &m) { return errnoOf(chmod((m + "/cmd").c_str(), 0700)); }, 0,
     [](auto &m) { return expectFileMode(m + "/cmd", S_IFDIR, 0777); }},
    // Every name of a file shows one inode, and a listing shows what stat does.
    {"inode numbers", [](auto &m) { put(m + "/ino1", "x"); },
     [](auto &m) { return errnoOf(link((m + "/ino1").c_str(), (m + "/ino2").c_str())); }, 0,
     [](auto &m) -> std::string {
         struct stat a, b;
         stat((m + "/ino1").c_str(), &a);
         stat((m + "/ino2").c_str(), &b);
         if (a.st_ino != b.st_ino)
             return "two names, inodes " + std::to_string(a.st_ino) + " and " + std::to_string(b.st_ino);
         DIR *d = opendir(m.c_str());
         if (d == nullptr)
             return "opendir";
         // Stays as it is if the loop never meets the name, so a missing entry is reported too and
         // not just a wrong number.
         std::string wrong = "not listed";
         while (struct dirent *e = readdir(d))
             if (std::string(e->d_name) == "ino1")
                 wrong = e->d_ino == a.st_ino ? "" : "listed as " + std::to_string(e->d_ino);
         closedir(d);
         return wrong;
     }},
    // du adds st_blocks: 512-byte units of the bytes held.
    {"st_blocks in 512-byte units", [](auto &m) { put(m + "/du", std::string(100000, 'd')); },
     [](auto &m) {
         struct stat st;
         return errnoOf(stat((m + "/du").c_str(), &st));
     },
     0,
     [](auto &m) -> std::string {
         struct stat st;
         stat((m + "/du").c_str(), &st);
         // Rounded up to whole units: (100000 + 511) / 512 = 196, where plain division would give
         // 195.
         if (st.st_blocks != (100000 + 511) / 512)
             return "st_blocks " + std::to_string(st.st_blocks);
         return "";
     }},
    {"fsync", [](auto &m) { put(m + "/fs", "x"); },
     [](auto &m) {
         int fd = open((m + "/fs").c_str(), O_RDWR);
         if (fd < 0)
             return errno;
         // Writing "yz" at offset 1 after the "x" gives "xyz". A write that falls short skips
         // fsync and counts as a failure.
         int r = pwrite(fd, "yz", 2, 1) == 2 ? fsync(fd) : -1;
         int e = errnoOf(r);
         close(fd);
         return e;
     },
     0, [](auto &m) { return testutil::readFile(m + "/fs") == "xyz" ? "" : "reads " + testutil::readFile(m + "/fs"); }},
};

// The parameter is the backend's name, so every TEST_P below runs once over each backend.
class FusePosix : public ::testing::TestWithParam<std::string> {};

TEST_P(FusePosix, EachOperationGivesItsResult)
{
    FUSE_OR_SKIP();
    // Declared before the mount so that it is destroyed after it: the mount works on the file
    // system the backend owns.
    auto backend = makeBackend(GetParam());
    BridgeMount mount(backend->fs());
    ASSERT_TRUE(mount.mounted());
    const std::string &m = mount.path();
    for (const Case &c : kCases) {
        if (c.setup)
            c.setup(m);
        errno = 0;
        int got = c.run(m);
        // EXPECT and not ASSERT, so one failing case does not hide the results of those after it.
        // The case name in the message tells which row it was.
        EXPECT_EQ(got, c.expectedErrno) << c.name << ": " << strerror(got);
        std::string wrong = c.check(m);
        EXPECT_EQ(wrong, "") << c.name;
    }
    EXPECT_TRUE(mount.unmount());
}

// A directory of 20,000 entries lists every name once.
TEST_P(FusePosix, ABigDirectoryListsEveryEntry)
{
    FUSE_OR_SKIP();
    auto backend = makeBackend(GetParam());
    constexpr int kEntries = 20000;
    // Filled before mounting and straight through the backend, so the bridge is exercised by the
    // listing alone.
    backend->fillDirectory("/big", kEntries);
    BridgeMount mount(backend->fs());
    ASSERT_TRUE(mount.mounted());
    const std::string dir = mount.file("big");
    DIR *d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    // The set and the counter catch different faults: if one name came twice and another were
    // lost, listed would still be 20000 but the set would hold 19999.
    std::set<std::string> names;
    size_t listed = 0;
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..")
            continue;
        names.insert(n);
        listed++;
    }
    closedir(d);
    EXPECT_EQ(listed, size_t(kEntries)) << "every name once";
    EXPECT_EQ(names.size(), size_t(kEntries));
    EXPECT_TRUE(names.count("entry-0") && names.count("entry-19999"));
}

// An unforced unmount is refused while a file or a directory other than the
// root is open, and succeeds once they are closed.
TEST_P(FusePosix, UnmountWaitsForOpenFiles)
{
    FUSE_OR_SKIP();
    auto backend = makeBackend(GetParam());
    BridgeMount mount(backend->fs());
    ASSERT_TRUE(mount.mounted());
    put(mount.file("open"), "held");
    ASSERT_EQ(mkdir(mount.file("sub").c_str(), 0755), 0);
    // Releases reach the bridge shortly after close returns.
    auto settled = [] { return fusetest::waitFor([] { return canUnmountFuse(); }); };
    // put has just written and closed a file through the mount, so its release may still be on the
    // way. Without this wait the checks below could see that file as open.
    ASSERT_TRUE(settled());

    DIR *root = opendir(mount.path().c_str());
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(canUnmountFuse()) << "only the root is open";
    DIR *sub = opendir(mount.file("sub").c_str());
    ASSERT_NE(sub, nullptr);
    EXPECT_FALSE(canUnmountFuse()) << "the root and another directory are open";
    // Both directories are closed and their releases awaited before the file is opened, so that
    // the next refusal can be put down to the file alone.
    closedir(sub);
    closedir(root);
    ASSERT_TRUE(settled());

    int fd = open(mount.file("open").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(canUnmountFuse());
    // Cleared so that the EBUSY expected below can only come from this unmount attempt.
    errno = 0;
    EXPECT_FALSE(unmountFuse(false)) << "a file is open";
    EXPECT_EQ(errno, EBUSY);
    EXPECT_TRUE(isFuseMounted());
    char buf[8] = {};
    // The buffer holds 8 bytes but the file only the 4 of "held", so a full read returns 4. It
    // uses the descriptor opened before the refused unmount.
    EXPECT_EQ(read(fd, buf, sizeof(buf)), 4) << "the mount still serves";
    close(fd);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(mount.unmount());
    EXPECT_FALSE(isFuseMounted());
}

// The strings must match what makeBackend compares with. They also become the suffix of the test
// names, where GoogleTest accepts only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, FusePosix, ::testing::Values("SyncFS", "LocalClientFS"),
                         [](const auto &info) { return info.param; });

} // namespace
