/*
 * Runs LocalClientFS against real files in a temporary folder and compares what it returns with
 * what plain system calls report. The fixtures build a small tree with direct mkdir, symlink and
 * writeFile calls, the tests act on it through the object, and lstat, readlink or readFile then
 * serve as an independent witness. Many tests are tables of rows run in order over one shared
 * tree, so a row may rely on what earlier rows left behind. Failed calls are judged by their
 * return value and by errno, which is cleared first because a successful call need not reset it.
 * Files, attributes and entries handed out belong to the caller, so the tests delete them or hold
 * them in unique_ptr.
 */
#include "LocalClientFS.h"
#include "LocalClientFile.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <cstddef>
#include <dirent.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#include <utime.h>

namespace {

// Uses lstat, so a symbolic link yields its own inode, size and mode instead of its target's. A
// failure is recorded without stopping the test, and the zeroed struct is returned, so later
// comparisons then run against zeros.
struct stat lstatOf(const std::string &path)
{
    struct stat st;
    memset(&st, 0, sizeof(st));
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Gives the target exactly as stored on disk. fs.readLink cannot serve for this, since it takes
// the root prefix off before returning.
std::string rawLink(const std::string &path)
{
    char buf[4096];
    // readlink writes no terminating zero, so the string must be built from the returned length.
    ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
    return n < 0 ? std::string("<error>") : std::string(buf, size_t(n));
}

// The list holds plain pointers that the caller owns, so clearing it without the deletes would
// leak them. Afterwards the list is empty and can be passed to readDir again.
void freeEntries(std::list<NFSEntry *> &entries)
{
    for (NFSEntry *e : entries)
        delete e;
    entries.clear();
}

// A served folder holding: file "f" ("hello"), folder "d" with "d/x", empty
// folder "e", and symbolic link "l" -> "f".
class LocalClientFSTest : public ::testing::Test {
protected:
    // A failed ASSERT here makes the test framework skip the test body, so tests may take the
    // whole tree for granted. "d" has to exist before "d/x" is written.
    void SetUp() override
    {
        testutil::writeFile(tmp.file("f"), "hello");
        ASSERT_EQ(::mkdir(tmp.file("d").c_str(), 0755), 0);
        testutil::writeFile(tmp.file("d/x"), "x");
        ASSERT_EQ(::mkdir(tmp.file("e").c_str(), 0755), 0);
        ASSERT_EQ(::symlink("f", tmp.file("l").c_str()), 0);
    }

    // Must stay above fs: members are initialised in order of declaration, and the initialiser of
    // fs reads tmp.path().
    testutil::TempDir tmp;
    LocalClientFS fs{tmp.path().c_str()};
};

// Takes one folder through its whole life, once for each way of writing a path. Each pass removes
// what it made; otherwise the mkdir of "n" at the start of the second pass would fail with EEXIST.
TEST_F(LocalClientFSTest, PathsWithAndWithoutLeadingSlashReachTheSameObjects)
{
    for (std::string p : {"", "/"}) {
        SCOPED_TRACE("prefix '" + p + "'");
        ASSERT_EQ(fs.mkdir((p + "n").c_str(), 0755), 0);
        ClientFile *file = fs.create((p + "n/a").c_str(), 0, 0644);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->write("abc", 3), 3);
        EXPECT_EQ(file->close(), 0);
        delete file;
        EXPECT_EQ(testutil::readFile(tmp.file("n/a")), "abc");

        EXPECT_EQ(fs.rename((p + "n/a").c_str(), (p + "n/b").c_str()), 0);
        // After the rename and this link, "n/b" and "n/c" are two names for one inode, which is
        // why the link count is 2 while the size is still the 3 bytes of "abc".
        EXPECT_TRUE(fs.link((p + "n/b").c_str(), (p + "n/c").c_str()));
        std::unique_ptr<NFSFileAttrib> attr(fs.getAttr((p + "n/c").c_str()));
        ASSERT_NE(attr, nullptr);
        EXPECT_EQ(attr->nlink, 2u);
        EXPECT_EQ(attr->size, 3u);

        NFSSetAttrib set;
        // The size is set through "n/c" but read back through "n/b": cutting "abc" to 1 byte under
        // one name must show as "a" under the other.
        set.size = 1;
        EXPECT_TRUE(fs.setAttr((p + "n/c").c_str(), set));
        EXPECT_EQ(testutil::readFile(tmp.file("n/b")), "a");

        std::list<NFSEntry *> entries;
        EXPECT_EQ(fs.readDir((p + "n").c_str(), &entries), 0);
        // The four are ".", "..", "b" and "c"; "a" is gone because of the rename.
        EXPECT_EQ(entries.size(), 4u);
        freeEntries(entries);

        // Both names have to go before rmdir, which accepts only an empty folder.
        EXPECT_EQ(fs.rm((p + "n/b").c_str()), 0);
        EXPECT_EQ(fs.rm((p + "n/c").c_str()), 0);
        EXPECT_EQ(fs.rmdir((p + "n").c_str()), 0);
        EXPECT_FALSE(testutil::fileExists(tmp.file("n")));
    }
}

TEST_F(LocalClientFSTest, RmWithAndWithoutSlashRemovesTheSameFile)
{
    testutil::writeFile(tmp.file("a"), "1");
    EXPECT_EQ(fs.rm("a"), 0);
    EXPECT_FALSE(testutil::fileExists(tmp.file("a")));
    // The file is written again so that the second spelling has something to remove; without it
    // the call would fail with ENOENT.
    testutil::writeFile(tmp.file("a"), "1");
    EXPECT_EQ(fs.rm("/a"), 0);
    EXPECT_FALSE(testutil::fileExists(tmp.file("a")));
    // remove() takes empty folders too.
    EXPECT_EQ(fs.rm("e"), 0);
    EXPECT_FALSE(testutil::fileExists(tmp.file("e")));
}

// A served folder "root" beside a folder "outside" that nothing may reach
// through it. Inside the root: "f", "d/x", a link "in" -> "d", and links that
// lead out: "esc" -> "../outside", "abs" -> the outside folder's absolute
// path, "etc" -> "/etc", "d/up" -> "../../outside/f".
class LocalClientFSBeneathTest : public ::testing::Test {
protected:
    // Relative link targets count from the folder that holds the link, so "d/up" needs two ".."
    // steps to get out while "esc" needs one. The outside folder also gets an empty folder "e" and
    // a link "l", so that rmdir and readLink have real objects that they could act on if a path
    // got through.
    void SetUp() override
    {
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
        testutil::writeFile(outside + "/f", "secret");
        ASSERT_EQ(::mkdir((outside + "/e").c_str(), 0755), 0);
        ASSERT_EQ(::symlink("f", (outside + "/l").c_str()), 0);
        testutil::writeFile(root + "/f", "hello");
        ASSERT_EQ(::mkdir((root + "/d").c_str(), 0755), 0);
        testutil::writeFile(root + "/d/x", "x");
        ASSERT_EQ(::symlink("d", (root + "/in").c_str()), 0);
        ASSERT_EQ(::symlink("../outside", (root + "/esc").c_str()), 0);
        ASSERT_EQ(::symlink(outside.c_str(), (root + "/abs").c_str()), 0);
        ASSERT_EQ(::symlink("/etc", (root + "/etc").c_str()), 0);
        ASSERT_EQ(::symlink("../../outside/f", (root + "/d/up").c_str()), 0);
    }

    // Every name beside and outside the root with its type, mode, size and bytes.
    std::string snapshot() const
    {
        std::string out;
        for (const std::string &dir : {tmp.path(), outside}) {
            std::list<std::string> names;
            DIR *d = opendir(dir.c_str());
            while (struct dirent *e = readdir(d))
                names.push_back(e->d_name);
            closedir(d);
            names.sort();
            for (const std::string &n : names) {
                std::string full = dir + "/" + n;
                struct stat st = lstatOf(full);
                out += full + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                       std::to_string(st.st_mtime) + (S_ISREG(st.st_mode) ? " " + testutil::readFile(full) : "") +
                       "\n";
            }
        }
        return out;
    }

    // The two paths below are computed from tmp, so it must be declared first. They are only names
    // until SetUp creates the folders.
    testutil::TempDir tmp;
    std::string root = tmp.file("root");
    std::string outside = tmp.file("outside");
};

// The rows aim at objects that exist outside the root or at new names there, so an unchecked path
// would mostly succeed. EXDEV is what openat2 gives when a path leaves its starting folder under
// RESOLVE_BENEATH; a row that fails for another reason, such as ENOENT, does not pass.
TEST_F(LocalClientFSBeneathTest, EveryOperationRefusesToLeaveTheRoot)
{
    LocalClientFS fs(root.c_str());
    // When the open is refused the pointer is null and deleting it does nothing, so the errno set
    // by open is still there for the loop to check.
    auto opens = [](LocalClientFS &fs, const char *path, int flags) {
        ClientFile *file = fs.open(path, flags, 0644);
        delete file;
        return file != nullptr;
    };
    auto creates = [](LocalClientFS &fs, const char *path) {
        ClientFile *file = fs.create(path, 0, 0644);
        delete file;
        return file != nullptr;
    };
    auto stats = [](LocalClientFS &fs, const char *path) {
        NFSFileAttrib *attr = fs.getAttr(path);
        delete attr;
        return attr != nullptr;
    };
    // Counts as a success if the call returns 0 or if it left any entry, so a call that reports
    // failure but still hands out names is caught too.
    auto lists = [](LocalClientFS &fs, const char *path) {
        std::list<NFSEntry *> entries;
        int r = fs.readDir(path, &entries);
        bool any = !entries.empty();
        freeEntries(entries);
        return r == 0 || any;
    };
    // Two changes in one request, so that either shows up: size 0 would empty "secret" and mode
    // 0777 would alter the recorded mode.
    NFSSetAttrib truncateAndChmod;
    truncateAndChmod.size = 0;
    truncateAndChmod.mode = 0777;

    // Each case answers whether the operation succeeded; none may.
    struct Case {
        const char *name;
        // The operations signal success in different ways (0, true, a non-null pointer, a
        // non-empty string), so each row turns its own into one bool.
        std::function<bool(LocalClientFS &)> succeeded;
    } cases[] = {
        {"open ../", [&](LocalClientFS &fs) { return opens(fs, "../outside/f", O_RDONLY); }},
        {"open /../", [&](LocalClientFS &fs) { return opens(fs, "/../outside/f", O_RDWR); }},
        {"open d/../../", [&](LocalClientFS &fs) { return opens(fs, "d/../../outside/f", O_RDONLY); }},
        {"open through relative link", [&](LocalClientFS &fs) { return opens(fs, "esc/f", O_RDONLY); }},
        {"open through absolute link", [&](LocalClientFS &fs) { return opens(fs, "abs/f", O_RDONLY); }},
        {"open through /etc link", [&](LocalClientFS &fs) { return opens(fs, "etc/hostname", O_RDONLY); }},
        {"open a link that climbs out", [&](LocalClientFS &fs) { return opens(fs, "d/up", O_RDONLY); }},
        {"open creating through link", [&](LocalClientFS &fs) { return opens(fs, "esc/n", O_CREAT | O_WRONLY); }},
        {"create ../", [&](LocalClientFS &fs) { return creates(fs, "../n"); }},
        {"create through link", [&](LocalClientFS &fs) { return creates(fs, "esc/n"); }},
        {"rm ../", [](LocalClientFS &fs) { return fs.rm("../outside/f") == 0; }},
        {"rm through link", [](LocalClientFS &fs) { return fs.rm("esc/f") == 0; }},
        {"rm ..", [](LocalClientFS &fs) { return fs.rm("..") == 0; }},
        {"rmdir ../", [](LocalClientFS &fs) { return fs.rmdir("../outside/e") == 0; }},
        {"rmdir through link", [](LocalClientFS &fs) { return fs.rmdir("abs/e") == 0; }},
        {"mkdir ../", [](LocalClientFS &fs) { return fs.mkdir("../n", 0755) == 0; }},
        {"mkdir through link", [](LocalClientFS &fs) { return fs.mkdir("esc/new", 0755) == 0; }},
        {"rename from ../", [](LocalClientFS &fs) { return fs.rename("../outside/f", "g") == 0; }},
        {"rename to ../", [](LocalClientFS &fs) { return fs.rename("f", "../moved") == 0; }},
        {"rename through link", [](LocalClientFS &fs) { return fs.rename("esc/f", "g") == 0; }},
        {"rename into link", [](LocalClientFS &fs) { return fs.rename("f", "abs/moved") == 0; }},
        {"link from ../", [](LocalClientFS &fs) { return fs.link("../outside/f", "g"); }},
        {"link to ../", [](LocalClientFS &fs) { return fs.link("f", "../g"); }},
        {"link through link", [](LocalClientFS &fs) { return fs.link("abs/f", "g"); }},
        {"symlink at ../", [](LocalClientFS &fs) { return fs.symlink("f", "../s"); }},
        {"symlink through link", [](LocalClientFS &fs) { return fs.symlink("f", "esc/s"); }},
        {"readLink ../", [](LocalClientFS &fs) { return !fs.readLink("../outside/l").empty(); }},
        {"readLink through link", [](LocalClientFS &fs) { return !fs.readLink("esc/l").empty(); }},
        {"getAttr ../", [&](LocalClientFS &fs) { return stats(fs, "../outside/f"); }},
        {"getAttr ..", [&](LocalClientFS &fs) { return stats(fs, ".."); }},
        {"getAttr d/../..", [&](LocalClientFS &fs) { return stats(fs, "d/../.."); }},
        {"getAttr through relative link", [&](LocalClientFS &fs) { return stats(fs, "esc/f"); }},
        {"getAttr through absolute link", [&](LocalClientFS &fs) { return stats(fs, "abs/f"); }},
        {"setAttr ../", [&](LocalClientFS &fs) { return fs.setAttr("../outside/f", truncateAndChmod); }},
        {"setAttr through link", [&](LocalClientFS &fs) { return fs.setAttr("esc/f", truncateAndChmod); }},
        {"setAttr a link that climbs out", [&](LocalClientFS &fs) { return fs.setAttr("d/up", truncateAndChmod); }},
        {"readDir ..", [&](LocalClientFS &fs) { return lists(fs, ".."); }},
        {"readDir through link", [&](LocalClientFS &fs) { return lists(fs, "esc"); }},
    };
    // Taken once before the loop and compared after every row, which ties a stray change to the
    // row that caused it.
    const std::string before = snapshot();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the EXDEV left by one row would let the next row pass even if it had set
        // no errno.
        errno = 0;
        EXPECT_FALSE(c.succeeded(fs));
        // errno has to be read before snapshot() runs, since the calls made there may overwrite
        // it.
        EXPECT_EQ(errno, EXDEV) << strerror(errno);
        EXPECT_EQ(snapshot(), before);
    }
    // The root's own entries are untouched too.
    EXPECT_EQ(testutil::readFile(root + "/f"), "hello");
    // "g" is the name under which several rows try to bring an outside file in by rename or link.
    // The snapshot does not list names within the root, so this needs its own check.
    EXPECT_FALSE(testutil::fileExists(root + "/g"));
}

// The later rows form one story and must keep their order: "n" is made, "n/c" created in it, moved
// to "in/c" (which is "d/c"), linked as "c2", emptied, listed and removed, and then "n" is
// removed.
TEST_F(LocalClientFSBeneathTest, DotDotSlashesAndLinksInsideTheRootStillWork)
{
    LocalClientFS fs(root.c_str());
    // The buffer is zeroed and larger than the text, so after reading 5 bytes a zero still follows
    // and std::string(buf) stops at "hello".
    auto readsHello = [](LocalClientFS &fs, const char *path) {
        ClientFile *file = fs.open(path, O_RDONLY, 0);
        char buf[8] = {};
        bool ok = file != nullptr && file->read(buf, sizeof(buf)) == 5 && std::string(buf) == "hello";
        delete file;
        return ok;
    };
    // Comparing inode numbers proves that the path reached this very file and not another with the
    // same content.
    auto isX = [&](LocalClientFS &fs, const char *path) {
        std::unique_ptr<NFSFileAttrib> attr(fs.getAttr(path));
        return attr != nullptr && attr->fileid == lstatOf(root + "/d/x").st_ino;
    };
    struct Case {
        const char *name;
        std::function<bool(LocalClientFS &)> works;
    } cases[] = {
        {"open d/../f", [&](LocalClientFS &fs) { return readsHello(fs, "d/../f"); }},
        {"open //d/..///f", [&](LocalClientFS &fs) { return readsHello(fs, "//d/..///f"); }},
        {"getAttr through a link inside", [&](LocalClientFS &fs) { return isX(fs, "in/x"); }},
        {"getAttr //d//x", [&](LocalClientFS &fs) { return isX(fs, "//d//x"); }},
        {"getAttr d/.. is the root",
         [&](LocalClientFS &fs) {
             // A ".." step is fine as long as it does not climb above the root; here it lands
             // exactly on the root.
             std::unique_ptr<NFSFileAttrib> attr(fs.getAttr("d/.."));
             return attr != nullptr && attr->fileid == lstatOf(root).st_ino;
         }},
        {"getAttr of a link that leaves describes the link",
         [&](LocalClientFS &fs) {
             // Only the last name is a link here, and it is described without being followed, so
             // nothing leaves the root. In "esc/f" the link would have to be walked through, which
             // the previous test expects to fail. Type 5 is a symbolic link.
             std::unique_ptr<NFSFileAttrib> attr(fs.getAttr("esc"));
             return attr != nullptr && attr->type == 5u;
         }},
        {"readLink of leaving links gives their text",
         [&](LocalClientFS &fs) { return fs.readLink("esc") == "../outside" && fs.readLink("etc") == "/etc"; }},
        {"mkdir d/../n", [](LocalClientFS &fs) { return fs.mkdir("d/../n", 0755) == 0; }},
        {"create in/../n/c", [](LocalClientFS &fs) {
             ClientFile *file = fs.create("in/../n/c", 0, 0644);
             delete file;
             return file != nullptr;
         }},
        {"rename n/c to in/c", [](LocalClientFS &fs) { return fs.rename("n/c", "in/c") == 0; }},
        {"link in/c to d/../c2", [](LocalClientFS &fs) { return fs.link("in/c", "d/../c2"); }},
        {"setAttr through a link inside", [&](LocalClientFS &fs) {
             NFSSetAttrib set;
             set.size = 0;
             return fs.setAttr("in/c", set);
         }},
        {"readDir in", [](LocalClientFS &fs) {
             std::list<NFSEntry *> entries;
             // "c" is there because of the rename row, and "up" because the row that removes it
             // comes later.
             bool ok = fs.readDir("in", &entries) == 0 && entries.size() == 5; // . .. x up c
             freeEntries(entries);
             return ok;
         }},
        {"rm a link that leaves removes only the link", [](LocalClientFS &fs) { return fs.rm("d/up") == 0; }},
        {"rm in/c and c2", [](LocalClientFS &fs) { return fs.rm("in/c") == 0 && fs.rm("/c2") == 0; }},
        {"rmdir d/../n", [](LocalClientFS &fs) { return fs.rmdir("d/../n") == 0; }},
        {"symlink with an absolute target", [](LocalClientFS &fs) { return fs.symlink("/d/x", "d/../sl"); }},
    };
    const std::string before = snapshot();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.works(fs)) << strerror(errno);
    }
    // Removing "d/up" must delete the link alone; following it would have deleted the outside "f".
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(testutil::readFile(outside + "/f"), "secret");
    // An absolute target is stored with the root's path in front, so the link also works for
    // programs outside the served view. readLink takes that prefix off again, giving back the
    // "/d/x" that was passed in.
    EXPECT_EQ(rawLink(root + "/sl"), root + "/d/x");
    EXPECT_EQ(fs.readLink("sl"), "/d/x");
    EXPECT_FALSE(testutil::fileExists(root + "/d/up"));
    EXPECT_TRUE(testutil::fileExists(root + "/esc"));
    EXPECT_TRUE(testutil::fileExists(root + "/d/x"));
}

// In a child whose openat2 answers ENOSYS (as on a system without it), paths
// below the root are refused rather than served unchecked.
TEST_F(LocalClientFSBeneathTest, WithoutOpenat2PathsBelowTheRootFail)
{
    // A seccomp filter cannot be removed from a process once installed, so it goes into a child
    // and the later tests keep a working openat2.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Loads the system call number and compares it with openat2. On a match the jump skips 0
        // instructions and reaches the ENOSYS return; otherwise it skips 1 and reaches the allow.
        // The offsets count instructions, so inserting one between the jump and its targets means
        // adjusting them.
        struct sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        struct sock_fprog prog = {sizeof(filter) / sizeof(filter[0]), filter};
        // A process without privileges may install a filter only after setting no_new_privs, so
        // the order matters. Exit code 2 tells a failed setup apart from a wrong result, which
        // gives 1.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
            _exit(2);
        // Built with the filter already in place, so its constructor also runs without openat2.
        LocalClientFS fs(root.c_str());
        // Counts the calls that failed in the expected way, so 4 is the wanted result. "d/x" lies
        // properly inside the root and must be refused as well, since the path cannot be checked.
        int failures = 0;
        ClientFile *file = fs.open("esc/f", O_RDONLY, 0);
        failures += file == nullptr && errno == ENOSYS;
        delete file;
        file = fs.open("d/x", O_RDONLY, 0);
        failures += file == nullptr && errno == ENOSYS;
        delete file;
        NFSFileAttrib *attr = fs.getAttr("abs/f");
        failures += attr == nullptr && errno == ENOSYS;
        delete attr;
        failures += fs.mkdir("esc/new", 0755) == -1 && errno == ENOSYS;
        // _exit ends the child without running the fixture's destructors or flushing output
        // buffers copied from the parent. The exit code is the only way the result gets back, as
        // assertions made in the child would not be counted in the parent.
        _exit(failures == 4 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // WEXITSTATUS has a meaning only after a normal exit; a child killed by a signal stops the
    // test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(testutil::fileExists(outside + "/new"));
}

// Each call is expected to fail in its own way (-1, null, false or "") with errno.
struct FailureCase {
    const char *name;
    // Here true means that the call failed as expected, the reverse of the "succeeded" column in
    // the earlier table.
    std::function<bool(LocalClientFS &)> failed;
    int expectedErrno;
};

// The errno shows which step of a path went wrong. In "m/n" the parent is missing, which gives
// ENOENT, while in "f/n" the parent is a file, which gives ENOTDIR. Because no row may change the
// tree, their order does not matter.
TEST_F(LocalClientFSTest, FailuresReportTheSystemErrno)
{
    auto openFails = [](LocalClientFS &fs, const char *path, int flags) {
        ClientFile *file = fs.open(path, flags, 0644);
        delete file;
        return file == nullptr;
    };
    auto createFails = [](LocalClientFS &fs, const char *path) {
        ClientFile *file = fs.create(path, 0, 0644);
        delete file;
        return file == nullptr;
    };
    auto getAttrFails = [](LocalClientFS &fs, const char *path) {
        NFSFileAttrib *attr = fs.getAttr(path);
        delete attr;
        return attr == nullptr;
    };
    // Wants both -1 and an empty list, so a failed call may not leave entries for the caller to
    // free.
    auto readDirFails = [](LocalClientFS &fs, const char *path) {
        std::list<NFSEntry *> entries;
        int r = fs.readDir(path, &entries);
        bool empty = entries.empty();
        freeEntries(entries);
        return r == -1 && empty;
    };
    NFSSetAttrib sizeOnly;
    sizeOnly.size = 0;

    const FailureCase cases[] = {
        {"rm missing", [](LocalClientFS &fs) { return fs.rm("missing") == -1; }, ENOENT},
        {"rm full folder", [](LocalClientFS &fs) { return fs.rm("d") == -1; }, ENOTEMPTY},
        {"mkdir existing", [](LocalClientFS &fs) { return fs.mkdir("d", 0755) == -1; }, EEXIST},
        {"mkdir under a file", [](LocalClientFS &fs) { return fs.mkdir("f/n", 0755) == -1; }, ENOTDIR},
        {"mkdir under missing", [](LocalClientFS &fs) { return fs.mkdir("m/n", 0755) == -1; }, ENOENT},
        {"rmdir missing", [](LocalClientFS &fs) { return fs.rmdir("missing") == -1; }, ENOENT},
        {"rmdir full folder", [](LocalClientFS &fs) { return fs.rmdir("d") == -1; }, ENOTEMPTY},
        {"rmdir a file", [](LocalClientFS &fs) { return fs.rmdir("f") == -1; }, ENOTDIR},
        {"rename missing", [](LocalClientFS &fs) { return fs.rename("missing", "n") == -1; }, ENOENT},
        {"rename folder onto full folder", [](LocalClientFS &fs) { return fs.rename("e", "d") == -1; }, ENOTEMPTY},
        {"rename file onto folder", [](LocalClientFS &fs) { return fs.rename("f", "e") == -1; }, EISDIR},
        {"rename folder onto file", [](LocalClientFS &fs) { return fs.rename("e", "f") == -1; }, ENOTDIR},
        {"open missing", [&](LocalClientFS &fs) { return openFails(fs, "missing", O_RDONLY); }, ENOENT},
        {"open folder for writing", [&](LocalClientFS &fs) { return openFails(fs, "d", O_WRONLY); }, EISDIR},
        {"open exclusive existing", [&](LocalClientFS &fs) { return openFails(fs, "f", O_CREAT | O_EXCL | O_RDWR); },
         EEXIST},
        {"create existing", [&](LocalClientFS &fs) { return createFails(fs, "f"); }, EEXIST},
        {"create over a link", [&](LocalClientFS &fs) { return createFails(fs, "l"); }, EEXIST},
        {"create under a file", [&](LocalClientFS &fs) { return createFails(fs, "f/n"); }, ENOTDIR},
        {"readDir missing", [&](LocalClientFS &fs) { return readDirFails(fs, "missing"); }, ENOENT},
        {"readDir a file", [&](LocalClientFS &fs) { return readDirFails(fs, "f"); }, ENOTDIR},
        {"getAttr missing", [&](LocalClientFS &fs) { return getAttrFails(fs, "missing"); }, ENOENT},
        {"getAttr through a file", [&](LocalClientFS &fs) { return getAttrFails(fs, "f/x"); }, ENOTDIR},
        {"setAttr missing", [&](LocalClientFS &fs) { return !fs.setAttr("missing", sizeOnly); }, ENOENT},
        {"setAttr size of a folder", [&](LocalClientFS &fs) { return !fs.setAttr("d", sizeOnly); }, EISDIR},
        {"readLink missing", [](LocalClientFS &fs) { return fs.readLink("missing").empty(); }, ENOENT},
        {"readLink a file", [](LocalClientFS &fs) { return fs.readLink("f").empty(); }, EINVAL},
        {"link missing", [](LocalClientFS &fs) { return !fs.link("missing", "n"); }, ENOENT},
        {"link onto existing", [](LocalClientFS &fs) { return !fs.link("f", "d/x"); }, EEXIST},
        {"link a folder", [](LocalClientFS &fs) { return !fs.link("d", "n"); }, EPERM},
        {"symlink onto existing", [](LocalClientFS &fs) { return !fs.symlink("f", "d"); }, EEXIST},
        {"symlink under missing", [](LocalClientFS &fs) { return !fs.symlink("/f", "m/n"); }, ENOENT},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_TRUE(c.failed(fs));
        EXPECT_EQ(errno, c.expectedErrno) << strerror(errno);
    }
    // Nothing was changed by the failures.
    EXPECT_EQ(testutil::readFile(tmp.file("f")), "hello");
    EXPECT_EQ(testutil::readFile(tmp.file("d/x")), "x");
    EXPECT_EQ(rawLink(tmp.file("l")), "f");
    // "n" is the new name in the failing rename and link rows, so it would exist if one of them
    // had half succeeded.
    EXPECT_FALSE(testutil::fileExists(tmp.file("n")));
}

TEST_F(LocalClientFSTest, StatFSOfAMissingRootFails)
{
    // Building the object on a missing folder reports nothing; the missing root comes to light
    // with the first call that uses it.
    LocalClientFS missing(tmp.file("missing").c_str());
    struct statfs out;
    errno = 0;
    EXPECT_EQ(missing.statFS(&out), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(LocalClientFSTest, OpenUsesFlagsAndModeAndCreateAddsItsOwn)
{
    // The umask is fixed so that the expected modes do not depend on who runs the test. It belongs
    // to the whole process, hence the restore after the loop.
    mode_t oldMask = umask(022);
    struct Case {
        const char *name;
        bool useCreate;
        int flags;
        mode_t mode;
        // For create this is the given mode with 0600 added and then the umask taken off: 0040
        // becomes 0640, 0 becomes 0600, and 0777 becomes 0755 because 022 is removed. open passes
        // its mode on without adding bits.
        mode_t expectedMode;
    } cases[] = {
        {"open creating 0640", false, O_CREAT | O_WRONLY, 0640, 0640},
        {"create adds owner read/write", true, 0, 0040, 0640},
        {"create with no mode", true, 0, 0, 0600},
        {"create keeps other bits, umask applies", true, 0, 0777, 0755},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The row's index gives the names new-0 to new-3, so each row creates a fresh file; create
        // would fail on a name that exists.
        std::string name = std::string("new-") + std::to_string(&c - cases);
        ClientFile *file = c.useCreate ? fs.create(name.c_str(), c.flags, c.mode) : fs.open(name.c_str(), c.flags, c.mode);
        ASSERT_NE(file, nullptr);
        // create opens for reading and writing.
        EXPECT_EQ(file->write("xy", 2), 2);
        // Only create promises reading as well; the open row uses O_WRONLY, so a read there would
        // fail.
        if (c.useCreate) {
            EXPECT_EQ(file->lseek(0, SEEK_SET), 0u);
            char buf[2];
            EXPECT_EQ(file->read(buf, 2), 2);
        }
        EXPECT_EQ(file->close(), 0);
        delete file;
        // The mask drops the file type bits and leaves the permissions with the setuid, setgid and
        // sticky bits.
        EXPECT_EQ(lstatOf(tmp.file(name)).st_mode & 07777, c.expectedMode);
    }
    umask(oldMask);

    // O_TRUNC is part of create; an open without it keeps the content.
    ClientFile *file = fs.open("f", O_RDWR, 0);
    ASSERT_NE(file, nullptr);
    char buf[5];
    EXPECT_EQ(file->read(buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(file->close(), 0);
    delete file;
}

TEST_F(LocalClientFSTest, ReadDirOfAnEmptyFolderGivesDotAndDotDot)
{
    std::list<NFSEntry *> entries;
    ASSERT_EQ(fs.readDir("e", &entries), 0);
    ASSERT_EQ(entries.size(), 2u);
    // Folder order is up to the file system, so the entries are looked up by name and not by
    // position.
    std::map<std::string, NFSEntry *> byName;
    uint64_t cookie = 0;
    for (NFSEntry *e : entries) {
        // Cookies number the entries 0, 1 and so on in the order in which they were listed.
        EXPECT_EQ(e->cookie, cookie++);
        EXPECT_EQ(e->attributes, nullptr);
        byName[e->name] = e;
    }
    // These checks must stop the test first: byName[] on a missing name would insert a null
    // pointer, which the lines below would then follow.
    ASSERT_EQ(byName.count("."), 1u);
    ASSERT_EQ(byName.count(".."), 1u);
    EXPECT_EQ(byName["."]->fileid, lstatOf(tmp.file("e")).st_ino);
    EXPECT_EQ(byName[".."]->fileid, lstatOf(tmp.path()).st_ino);
    freeEntries(entries);
}

TEST_F(LocalClientFSTest, ReadDirAppendsEveryEntryWithInodeAndPosition)
{
    std::list<NFSEntry *> entries;
    // Stands for entries the caller already had. readDir must add behind it and leave it alone.
    entries.push_back(new NFSEntry(7, "already there", 99));
    // The root, reached both as "" and as "/".
    for (const char *path : {"", "/"}) {
        SCOPED_TRACE(path);
        ASSERT_EQ(fs.readDir(path, &entries), 0);
        ASSERT_EQ(entries.size(), 1u + 6u); // . .. f d e l
        EXPECT_EQ(entries.front()->name, "already there");
        std::set<std::string> names;
        // Numbering starts at 0 for the first entry added, although the list already holds one:
        // the cookie is a position in this folder's listing, not in the caller's list.
        uint64_t cookie = 0;
        for (auto it = std::next(entries.begin()); it != entries.end(); ++it) {
            NFSEntry *e = *it;
            EXPECT_EQ(e->cookie, cookie++);
            EXPECT_EQ(e->attributes, nullptr);
            names.insert(e->name);
            // Even at the root, ".." carries the inode of the real parent folder, which lies
            // outside what is served.
            std::string full = e->name == "." ? tmp.path() : e->name == ".." ? tmp.path() + "/.." : tmp.file(e->name);
            EXPECT_EQ(e->fileid, lstatOf(full).st_ino) << e->name;
        }
        EXPECT_EQ(names, (std::set<std::string>{".", "..", "f", "d", "e", "l"}));
        // Trims the list back to the first entry, so that the second spelling starts from the same
        // state and again ends with 7 entries.
        while (entries.size() > 1) {
            delete entries.back();
            entries.pop_back();
        }
    }
    freeEntries(entries);
}

TEST_F(LocalClientFSTest, GetAttrOfSlashAndOfTheEmptyPathDescribeTheRoot)
{
    struct stat rootSt = lstatOf(tmp.path());
    for (const char *path : {"/", ""}) {
        SCOPED_TRACE(std::string("path '") + path + "'");
        std::unique_ptr<NFSFileAttrib> attr(fs.getAttr(path));
        ASSERT_NE(attr, nullptr);
        EXPECT_EQ(attr->type, 2u);
        EXPECT_EQ(attr->fileid, uint64_t(rootSt.st_ino));
    }
    // A root given with a trailing slash still works for "/".
    LocalClientFS slashRoot((tmp.path() + "/").c_str());
    std::unique_ptr<NFSFileAttrib> attr(slashRoot.getAttr("/"));
    ASSERT_NE(attr, nullptr);
    EXPECT_EQ(attr->fileid, uint64_t(rootSt.st_ino));

    // "/" is the root string itself, "" the root followed by "/": for a root that
    // is a symbolic link the first describes the link, the second its folder.
    LocalClientFS linkRoot(tmp.file("dlink").c_str());
    ASSERT_EQ(::symlink("d", tmp.file("dlink").c_str()), 0);
    std::unique_ptr<NFSFileAttrib> self(linkRoot.getAttr("/"));
    std::unique_ptr<NFSFileAttrib> folder(linkRoot.getAttr(""));
    ASSERT_NE(self, nullptr);
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(self->type, 5u);
    EXPECT_EQ(self->fileid, uint64_t(lstatOf(tmp.file("dlink")).st_ino));
    EXPECT_EQ(folder->type, 2u);
    EXPECT_EQ(folder->fileid, uint64_t(lstatOf(tmp.file("d")).st_ino));
}

// Rows that name the same file build on each other, because a chmod lasts into the following rows.
TEST_F(LocalClientFSTest, GetAttrMapsTypesAndPermissions)
{
    ASSERT_EQ(mkfifo(tmp.file("fifo").c_str(), 0644), 0);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    std::string sockPath = tmp.file("sock");
    // sun_path is a short fixed array, so the length is checked before strcpy; a deep temporary
    // folder fails here instead of writing past the end.
    ASSERT_LT(sockPath.size(), sizeof(addr.sun_path));
    strcpy(addr.sun_path, sockPath.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)), 0);
    // bind has created the socket's name in the folder, and closing the descriptor does not remove
    // it, so getAttr can still find it.
    close(sock);
    // Creating device nodes usually needs privileges. If either call fails, both device rows are
    // skipped and not counted as failures.
    bool haveDevices = mknod(tmp.file("chr").c_str(), S_IFCHR | 0620, makedev(1, 3)) == 0 &&
                       mknod(tmp.file("blk").c_str(), S_IFBLK | 0640, makedev(7, 0)) == 0;

    struct Case {
        const char *name;
        mode_t chmodTo; // 0: leave as created
        // The rows expect 1 for a file, 2 for a folder, 3 for a block device, 4 for a character
        // device and 5 for a symbolic link, with 0 for a fifo or socket.
        uint32_t type;
        // The type bits plus permissions in which the owner's bits are also given to group and
        // others. 0412 becomes 0456: the owner's 4 joins 1 to make 5 and joins 2 to make 6. With
        // no owner bits nothing is added, so 0070 stays. Setuid shows as 0x800 and setgid as
        // 0x400, while the sticky bit of 01777 is dropped. Fifos and sockets get no type bits.
        uint32_t mode;
    } cases[] = {
        {"f", 0600, 1, 0x8000 | 0666},
        {"d", 0750, 2, 0x4000 | 0777},
        {"l", 0, 5, 0xA000 | 0777},
        {"fifo", 0644, 0, 0666},
        {"sock", 0700, 0, 0777},
        {"d/x", 04755, 1, 0x8000 | 0x800 | 0777},
        {"d/x", 02710, 1, 0x8000 | 0x400 | 0777},
        {"d/x", 06000, 1, 0x8000 | 0xC00},
        {"e", 01777, 2, 0x4000 | 0777},
        {"e", 0070, 2, 0x4000 | 0070},
        {"e", 0, 2, 0x4000 | 0070}, // unchanged from the previous row
        {"d/x", 0412, 1, 0x8000 | 0456},
        {"chr", 0, 4, 0x2000 | 0666},
        {"blk", 0, 3, 0x6000 | 0666},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " chmod " + std::to_string(c.chmodTo));
        if ((strcmp(c.name, "chr") == 0 || strcmp(c.name, "blk") == 0) && !haveDevices)
            continue;
        // chmod follows links, so changing "l" would really change "f"; the 0 in that row avoids
        // this. It also means that a row cannot ask for mode 0.
        if (c.chmodTo) {
            ASSERT_EQ(chmod(tmp.file(c.name).c_str(), c.chmodTo), 0);
        }
        std::unique_ptr<NFSFileAttrib> attr(fs.getAttr(c.name));
        ASSERT_NE(attr, nullptr);
        EXPECT_EQ(attr->type, c.type);
        EXPECT_EQ(attr->mode, c.mode);
    }
    if (!haveDevices)
        GTEST_LOG_(INFO) << "device rows skipped: mknod not permitted here";
}

TEST_F(LocalClientFSTest, GetAttrFillsTheOtherFieldsFromTheStatus)
{
    testutil::writeFile(tmp.file("g"), std::string(10000, 'z'));
    ASSERT_EQ(::link(tmp.file("g").c_str(), tmp.file("g2").c_str()), 0);
    // utimbuf holds whole seconds, which is why the nanoseconds of atime and mtime are expected to
    // be 0 further down.
    struct utimbuf times = {1000000001, 1200000002};
    ASSERT_EQ(utime(tmp.file("g").c_str(), &times), 0);
    // Owner and group are always reported as 0.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(tmp.file("g").c_str(), 1234, 5678), 0);
    }
    // Taken last, because the link, utime and chown calls above all move ctime.
    struct stat st = lstatOf(tmp.file("g"));

    std::unique_ptr<NFSFileAttrib> attr(fs.getAttr("g"));
    ASSERT_NE(attr, nullptr);
    EXPECT_EQ(attr->nlink, 2u);
    EXPECT_EQ(attr->uid, 0u);
    EXPECT_EQ(attr->gid, 0u);
    EXPECT_EQ(attr->size, 10000u);
    // "used" repeats the size in bytes and is not worked out from the allocated blocks.
    EXPECT_EQ(attr->used, 10000u);
    EXPECT_EQ(attr->blocksize, uint32_t(st.st_blksize));
    EXPECT_EQ(attr->blocks, uint32_t(st.st_blocks));
    EXPECT_EQ(attr->rdevMajor, 0u);
    EXPECT_EQ(attr->rdevMinor, 0u);
    EXPECT_EQ(attr->fsid, 0u);
    EXPECT_EQ(attr->fileid, uint64_t(st.st_ino));
    EXPECT_EQ(attr->atime.seconds, 1000000001u);
    EXPECT_EQ(attr->mtime.seconds, 1200000002u);
    EXPECT_EQ(attr->ctime.seconds, uint32_t(st.st_ctime));
    EXPECT_EQ(attr->atime.nseconds, 0u);
    EXPECT_EQ(attr->mtime.nseconds, 0u);
    EXPECT_EQ(attr->ctime.nseconds, uint32_t(st.st_ctim.tv_nsec)) << "times keep their nanoseconds";

    // A symbolic link describes itself, not its target.
    std::unique_ptr<NFSFileAttrib> link(fs.getAttr("l"));
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->size, 1u); // the length of "f"
    EXPECT_EQ(link->fileid, uint64_t(lstatOf(tmp.file("l")).st_ino));
}

TEST_F(LocalClientFSTest, SetAttrAppliesOnlyTheGivenFields)
{
    // These values mark a field as not given. They differ from 0, which is a real request: size 0
    // empties a file.
    const uint32_t U = NFSSetAttrib::kUnset32;
    const uint64_t U64 = NFSSetAttrib::kUnset64;
    struct Case {
        const char *name;
        // Only the low permission bits count: 0x8000 | 0755 is applied as 0755, and 0x1000 | 0640
        // as 0640.
        uint32_t mode;
        uint32_t uid;
        uint64_t size;
        uint32_t atime;
        // The two times take effect only as a pair. With atime 300000 and mtime unset the file
        // keeps 100000 and 200000; with 300000 and 400000 given, both are set.
        uint32_t mtime;
        mode_t expectedMode;
        off_t expectedSize;
        time_t expectedAtime;
        // 0 stands for "no longer 200000". Changing the size sets mtime to the current time, which
        // a table cannot state in advance.
        time_t expectedMtime;
    } cases[] = {
        // Before each row: mode 0600, "hello", atime 100000, mtime 200000.
        {"nothing", U, U, U64, U, U, 0600, 5, 100000, 200000},
        {"mode alone", 0644, U, U64, U, U, 0644, 5, 100000, 200000},
        {"mode with type bits", 0x8000 | 0755, U, U64, U, U, 0755, 5, 100000, 200000},
        {"mode with bit 0x1000", 0x1000 | 0640, U, U64, U, U, 0640, 5, 100000, 200000},
        {"size shrinks", U, U, 2, U, U, 0600, 2, 100000, 0},
        {"size grows", U, U, 9, U, U, 0600, 9, 100000, 0},
        {"atime alone changes nothing", U, U, U64, 300000, U, 0600, 5, 100000, 200000},
        {"mtime alone changes nothing", U, U, U64, U, 400000, 0600, 5, 100000, 200000},
        {"both times", U, U, U64, 300000, 400000, 0600, 5, 300000, 400000},
        {"owner is not applied", U, 1234, U64, U, U, 0600, 5, 100000, 200000},
        {"everything", 0640, 1234, 3, 500000, 600000, 0640, 3, 500000, 600000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(chmod(tmp.file("f").c_str(), 0600), 0);
        testutil::writeFile(tmp.file("f"), "hello");
        // The times have to be set after writing "hello", since the write itself moves mtime.
        struct utimbuf before = {100000, 200000};
        ASSERT_EQ(utime(tmp.file("f").c_str(), &before), 0);
        uid_t uidBefore = lstatOf(tmp.file("f")).st_uid;

        NFSSetAttrib set;
        set.mode = c.mode;
        set.uid = c.uid;
        set.gid = c.uid;
        set.size = c.size;
        set.atime.seconds = c.atime;
        set.mtime.seconds = c.mtime;
        // The last row gives size and times together and expects mtime 600000. That holds only if
        // the times are set after the truncate, which would otherwise overwrite them with the
        // current time.
        EXPECT_TRUE(fs.setAttr("f", set));

        struct stat st = lstatOf(tmp.file("f"));
        EXPECT_EQ(st.st_mode & 07777, c.expectedMode);
        EXPECT_EQ(st.st_size, c.expectedSize);
        EXPECT_EQ(st.st_atime, c.expectedAtime);
        if (c.expectedMtime != 0) {
            EXPECT_EQ(st.st_mtime, c.expectedMtime);
        } else {
            EXPECT_NE(st.st_mtime, 200000); // truncate touched it
        }
        EXPECT_EQ(st.st_uid, uidBefore);
    }
    // Depends on the last row, whose size of 3 cuts "hello" to "hel"; a row added after it changes
    // what is read here.
    EXPECT_EQ(testutil::readFile(tmp.file("f")).substr(0, 3), "hel");
}

TEST_F(LocalClientFSTest, SetAttrStopsAtTheFirstFailure)
{
    // chmod succeeds, truncate of a folder fails, the times are never set.
    struct utimbuf before = {100000, 200000};
    ASSERT_EQ(utime(tmp.file("d").c_str(), &before), 0);
    NFSSetAttrib set;
    set.mode = 0700;
    set.size = 0;
    set.atime.seconds = 300000;
    set.mtime.seconds = 400000;
    errno = 0;
    EXPECT_FALSE(fs.setAttr("d", set));
    EXPECT_EQ(errno, EISDIR);
    struct stat st = lstatOf(tmp.file("d"));
    // The call returned false, yet the new mode stays: steps that were already done are not
    // undone. chmod moves only ctime, so atime and mtime still hold the values set at the start.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_atime, 100000);
    EXPECT_EQ(st.st_mtime, 200000);
}

TEST_F(LocalClientFSTest, SymlinkJoinsAbsoluteTargetsToTheRoot)
{
    // A link may be made before its target exists; nothing is called "x" at this point.
    ASSERT_TRUE(fs.symlink("/x", "lx"));
    EXPECT_EQ(rawLink(tmp.file("lx")), tmp.path() + "/x");
    EXPECT_EQ(fs.readLink("lx"), "/x");
    // The link leads to root/x once it exists.
    testutil::writeFile(tmp.file("x"), "inside");
    EXPECT_EQ(testutil::readFile(tmp.file("lx")), "inside");

    // A relative target is stored unchanged, since it is resolved from the link's own folder and
    // needs no root in front.
    ASSERT_TRUE(fs.symlink("x", "/l2"));
    EXPECT_EQ(rawLink(tmp.file("l2")), "x");
    EXPECT_EQ(fs.readLink("/l2"), "x");

    // The link sits in "d", but an absolute target still counts from the root: the stored text is
    // the root plus "/d/x", not a path below "d".
    ASSERT_TRUE(fs.symlink("/d/x", "d/up"));
    EXPECT_EQ(rawLink(tmp.file("d/up")), tmp.path() + "/d/x");
    EXPECT_EQ(fs.readLink("d/up"), "/d/x");
}

TEST_F(LocalClientFSTest, ReadLinkStripsOnlyTheRootPrefix)
{
    std::string longTarget(1500, 'a');
    struct Case {
        const char *name;
        std::string target; // stored as is with symlink(2)
        // For a link to the root itself nothing is left once the prefix is off. That empty string
        // is also what a failed readLink returns, so the text alone does not tell the two apart.
        std::string expected;
    } cases[] = {
        {"relative", "f", "f"},
        {"relative with dots", "../d/x", "../d/x"},
        {"absolute outside the root", "/etc/passwd", "/etc/passwd"},
        {"absolute inside the root", tmp.path() + "/d/x", "/d/x"},
        {"the root itself", tmp.path(), ""},
        {"long target is cut to 1023 bytes", longTarget, longTarget.substr(0, 1023)},
    };
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = "rl" + std::to_string(i++);
        // Made with the system call because fs.symlink would put the root in front of absolute
        // targets, and "/etc/passwd" could then not be stored as it stands.
        ASSERT_EQ(::symlink(c.target.c_str(), tmp.file(name).c_str()), 0);
        EXPECT_EQ(fs.readLink(name.c_str()), c.expected);
    }
}

TEST_F(LocalClientFSTest, LinkMakesASecondName)
{
    ASSERT_TRUE(fs.link("f", "/d/h"));
    // The same inode under both names shows a real hard link and not a copy.
    EXPECT_EQ(lstatOf(tmp.file("d/h")).st_ino, lstatOf(tmp.file("f")).st_ino);
    EXPECT_EQ(lstatOf(tmp.file("f")).st_nlink, 2u);
}

TEST_F(LocalClientFSTest, StatFSDescribesTheRootsFileSystem)
{
    struct statfs mine, expected;
    memset(&mine, 0, sizeof(mine));
    ASSERT_EQ(fs.statFS(&mine), 0);
    ASSERT_EQ(statfs(tmp.path().c_str(), &expected), 0);
    // Only the type, block size and totals are compared. Free counts may move between the two
    // calls when other programs use the same file system.
    EXPECT_EQ(mine.f_type, expected.f_type);
    EXPECT_EQ(mine.f_bsize, expected.f_bsize);
    EXPECT_EQ(mine.f_blocks, expected.f_blocks);
    EXPECT_EQ(mine.f_files, expected.f_files);
}

TEST_F(LocalClientFSTest, KeepsNoCheckpoints)
{
    // Held as a ClientFS, so the calls below go through the interface that other callers would
    // use.
    ClientFS *base = new LocalClientFS(tmp.path().c_str());
    EXPECT_EQ(base->openNewCheckpoint(), 0);
    EXPECT_EQ(base->closeCheckpoint(), 0);
    // Still true right after closeCheckpoint: opening and closing both report success, but closing
    // does not change this answer.
    EXPECT_TRUE(base->isCheckpointOpen());
    EXPECT_TRUE(base->flush());
    delete base; // through the interface
    EXPECT_EQ(fs.root(), tmp.path());
}

} // namespace
