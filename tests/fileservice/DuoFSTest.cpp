// DuoFS over two host folders (the same operations log nothing; differences
// log their lines and the first store's result comes back), and over a host
// folder and an NFS client of another folder served by repotool, driven by a
// random sequence of operations that must leave the two folders equal.
#include "DuoFS.h"
#include "LocalClientFS.h"
#include "NFSClientFS.h"
#include "NfsClientKit.h"

#include "LogCapture.h"
#include "TestUtil.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <sys/stat.h>

namespace {

// Members are built in the order declared and before the constructor's body runs, so both stores
// get their paths before the folders exist. dir has to stay first because a and b are made from
// it. Destruction runs the other way: duo goes before the stores it points to, and the folders go
// last.
class TwoFolders : public ::testing::Test {
protected:
    TwoFolders()
    {
        ::mkdir(a.c_str(), 0755);
        ::mkdir(b.c_str(), 0755);
    }
    testutil::TempDir dir;
    std::string a = dir.file("a"), b = dir.file("b");
    LocalClientFS first{a.c_str()}, second{b.c_str()};
    DuoFS duo{&first, &second};
};

// diff exits with 0 only when the trees match, so a difference (1) and trouble reading a tree (2)
// both count as not identical. It compares names and contents, not modes or times.
bool identical(const std::string &x, const std::string &y)
{
    return testutil::runCommand({"diff", "-r", x, y}).exitCode == 0;
}

// The same operations on both stores: nothing logged, the folders equal.
TEST_F(TwoFolders, SameOperationsLogNothing)
{
    testutil::LogCapture log;
    std::vector<uint8_t> data = testutil::randomBytes(50000, 3);
    EXPECT_EQ(duo.mkdir("d", 0755), 0);
    // Both stores refuse the second mkdir in the same way. A shared failure is no difference, and
    // its errno must still reach the caller.
    EXPECT_EQ(duo.mkdir("d", 0755), -1);
    EXPECT_EQ(errno, EEXIST);
    {
        std::unique_ptr<ClientFile> f(duo.create("d/f", 0, 0644));
        ASSERT_TRUE(f);
        EXPECT_EQ(f->write(data.data(), data.size()), int(data.size()));
        EXPECT_EQ(f->lseek(0, SEEK_SET), 0u);
        std::vector<uint8_t> back(data.size());
        EXPECT_EQ(f->read(back.data(), back.size()), int(back.size()));
        EXPECT_EQ(back, data);
        // 5 GiB does not fit in 32 bits, so a position cut short on the way would show here.
        // Seeking alone does not lengthen the file.
        EXPECT_EQ(f->lseek(5ull << 30, SEEK_SET), 5ull << 30);
        // The position is now far past the end, so the 100 bytes can only come from the offset in
        // the request itself.
        int token = f->areadReq(10, 100);
        EXPECT_EQ(f->areadRspAvail(token), 1);
        EXPECT_EQ(f->areadRspWait(token, back.data()), 100);
        EXPECT_EQ(f->flush(), 0);
        EXPECT_EQ(f->close(), 0);
    }
    EXPECT_EQ(duo.create("d/f", O_WRONLY, 0644), nullptr);
    EXPECT_EQ(errno, EEXIST);
    {
        // Opened for appending, so "end" lands behind the 50000 bytes already there and the size
        // checked below is 50003.
        std::unique_ptr<ClientFile> f(duo.open("d/f", O_WRONLY | O_APPEND, 0));
        ASSERT_TRUE(f);
        EXPECT_EQ(f->write("end", 3), 3);
        f->close();
    }
    std::unique_ptr<NFSFileAttrib> attributes(duo.getAttr("d/f"));
    ASSERT_TRUE(attributes);
    EXPECT_EQ(attributes->size, data.size() + 3);
    NFSSetAttrib s;
    s.size = 1000;
    EXPECT_TRUE(duo.setAttr("d/f", s));
    EXPECT_EQ(duo.rename("d/f", "d/g"), 0);
    EXPECT_TRUE(duo.symlink("g", "d/s"));
    EXPECT_EQ(duo.readLink("d/s"), "g");
    EXPECT_TRUE(duo.link("d/g", "d/h"));
    std::list<NFSEntry *> entries;
    EXPECT_EQ(duo.readDir("d", &entries), 0);
    // The three names g, s and h, plus "." and "..".
    EXPECT_EQ(entries.size(), 5u);
    // readDir hands over entries made with new, and the caller has to delete them.
    for (NFSEntry *e : entries)
        delete e;
    // Compared while the folders still hold a file, a hard link and a symbolic link; after the
    // removals below there would be nothing left to compare.
    EXPECT_TRUE(identical(a, b));
    EXPECT_EQ(duo.rm("d/h"), 0);
    EXPECT_EQ(duo.rm("d/s"), 0);
    // d still holds g, so both stores must refuse until that file is gone.
    EXPECT_EQ(duo.rmdir("d"), -1);
    EXPECT_EQ(duo.rm("d/g"), 0);
    EXPECT_EQ(duo.rmdir("d"), 0);
    EXPECT_EQ(duo.rmdir("d"), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(log.contains("Duo")) << log.text();
}

// Differences: the lines logged, and the first store's result and errno.
TEST_F(TwoFolders, DifferencesAreLoggedAndFirstResultReturned)
{
    testutil::writeFile(a + "/only-first", "first");
    testutil::writeFile(b + "/only-second", "second");
    testutil::writeFile(a + "/short", "0123456789");
    testutil::writeFile(b + "/short", "0123");
    testutil::writeFile(a + "/unlike", "abcdef");
    testutil::writeFile(b + "/unlike", "abXdef");
    // The cases run in order and build on each other: the rename needs the rmdir before it to have
    // cleared the second store, setAttr uses the renamed file, and the directory counts depend on
    // all earlier removals.
    struct Case {
        const char *name;
        std::function<long()> run;
        long expected;
        int expectedErrno; // when expected is -1
        // Each string must appear in the log. A line with a pointer in it is split around the
        // address, which differs from run to run; an empty list means that no line with "Duo" may
        // appear.
        std::vector<std::string> logged;
    };
    // Kept outside the cases because the lseek case goes on with the file that the read case
    // opened.
    std::unique_ptr<ClientFile> shortFile;
    const Case cases[] = {
        {"getAttr of a file in the first store only",
         [&] {
             std::unique_ptr<NFSFileAttrib> x(duo.getAttr("only-first"));
             return x ? long(x->size) : -1L;
         },
         5, 0, {"ERROR: DuoFS::getAttr - (resFirst(0x", " != resSecond((nil))); filename[only-first]"}},
        {"getAttr of a file in the second store only",
         [&] {
             std::unique_ptr<NFSFileAttrib> x(duo.getAttr("only-second"));
             return x ? long(x->size) : -1L;
         },
         -1, ENOENT, {"ERROR: DuoFS::getAttr - (resFirst((nil)) != resSecond(0x"}},
        {"getAttr of files of other sizes",
         [&] {
             std::unique_ptr<NFSFileAttrib> x(duo.getAttr("short"));
             return x ? long(x->size) : -1L;
         },
         10, 0, {"ERROR: DuoFS::getAttr - (resFirst->size(10) != resSecond->size(4)); filename[short]"}},
        {"open of a file in the first store only",
         [&] {
             // Here the first store's success is not passed on: with no file in the second store
             // to pair it with, the caller gets null and EIO.
             std::unique_ptr<ClientFile> f(duo.open("only-first", O_RDONLY, 0));
             return f ? 0L : -1L;
         },
         -1, EIO, {"ERROR: DuoFS::open - (firstFile(0x", " != secondFile((nil))); filename[only-first]"}},
        {"rm of a file in the second store only", [&] { return long(duo.rm("only-second")); }, -1, ENOENT,
         {"ERROR: DuoFS::rm - (resFirst(-1) != resSecond(0))"}},
        {"mkdir over a file of the first store only", [&] { return long(duo.mkdir("only-first", 0755)); }, -1,
         EEXIST, {"ERROR: DuoFS::mkdir - (resFirst(-1) != resSecond(0)); dirname(only-first)"}},
        {"rmdir of a folder of the second store only", [&] { return long(duo.rmdir("only-first")); }, -1, ENOTDIR,
         {"ERROR: DuoFS::rmdir - (resFirst(-1) != resSecond(0)), dirname(only-first)"}},
        {"rename of a file of the first store only", [&] { return long(duo.rename("only-first", "moved")); }, 0, 0,
         {"ERROR: DuoFS::rename - (resFirst(0) != resSecond(-1)); oldPath[only-first]; newPath[moved]"}},
        {"setAttr of a file of the first store only",
         [&] {
             NFSSetAttrib s;
             s.size = 1;
             return long(duo.setAttr("moved", s));
         },
         1, 0, {"ERROR: DuoFS::setAttr - (resFirst(1) != resSecond(0)); filename[moved]"}},
        {"read where the second store has fewer bytes",
         [&] {
             // One read of up to 100 bytes gets 10 from the first store and 4 from the second; the
             // caller sees the 10.
             shortFile.reset(duo.open("short", O_RDONLY, 0));
             char buffer[100];
             return shortFile ? long(shortFile->read(buffer, sizeof(buffer))) : -1L;
         },
         10, 0, {"ERROR: DuoClientFile::read - (resFirst(10) != resSecond(4)); len(100)"}},
        {"lseek past 4 GiB from the end of files of other sizes",
         [&] { return long(shortFile->lseek(5ull << 30, SEEK_END)); }, long((5ull << 30) + 10), 0,
         {"ERROR: DuoClientFile::lseek - (resFirst(5368709130) != resSecond(5368709124)); offset(5368709120), "
          "whence(2)"}},
        {"read of the same length with other bytes",
         [&] {
             // Both reads return 6, so only comparing the bytes themselves ("abcdef" against
             // "abXdef") can reveal this difference.
             std::unique_ptr<ClientFile> f(duo.open("unlike", O_RDONLY, 0));
             char buffer[6];
             return f ? long(f->read(buffer, sizeof(buffer))) : -1L;
         },
         6, 0, {"ERROR: DuoClientFile::read - memory read inconsistency (resFirst(6) != resSecond(6))"}},
        {"readDir with other counts",
         [&] {
             // By now the first folder holds moved, short and unlike, the second only short and
             // unlike; with "." and ".." that makes 5 against 4.
             std::list<NFSEntry *> entries;
             int r = duo.readDir("/", &entries);
             long n = long(entries.size());
             for (NFSEntry *e : entries)
                 delete e;
             return r == 0 ? n : -1L;
         },
         5, 0, {"ERROR: DuoFS::readDir - (firstDirEntries(5) != secondDirEntries(4)); dirname[/]"}},
        {"write to the second store's read-only file",
         [&] {
             // The file can still be opened for reading. Both handles are read-only, so both
             // writes fail with EBADF and there is nothing to log. A failed open would give -2,
             // which keeps it apart from the failed write's -1.
             chmod((b + "/unlike").c_str(), 0444);
             std::unique_ptr<ClientFile> f(duo.open("unlike", O_RDONLY, 0));
             return f ? long(f->write("x", 1)) : -2L;
         },
         -1, EBADF, {}},
    };
    for (const Case &c : cases) {
        // A new capture for each case, so a line logged by an earlier case cannot satisfy this
        // one.
        testutil::LogCapture log;
        errno = 0;
        long r = c.run();
        // Saved at once, since the checks and their messages may change errno.
        int err = errno;
        EXPECT_EQ(r, c.expected) << c.name;
        if (c.expected == -1)
            EXPECT_EQ(err, c.expectedErrno) << c.name << ": " << strerror(err);
        for (const std::string &line : c.logged)
            EXPECT_TRUE(log.contains(line)) << c.name << ": " << line << "\nlog: " << log.text();
        if (c.logged.empty())
            EXPECT_FALSE(log.contains("Duo")) << c.name << ": " << log.text();
    }
    shortFile.reset();
    // Equal counts, other names: nothing logged.
    testutil::LogCapture log;
    // These files bring both folders to six entries, counting "." and "..": the first has renamed
    // where the second has other-name. readDir compares the counts, not the names.
    testutil::writeFile(b + "/moved", "");
    testutil::writeFile(a + "/only-second", "");
    ::rename((a + "/only-second").c_str(), (a + "/renamed").c_str());
    testutil::writeFile(b + "/other-name", "");
    std::list<NFSEntry *> entries;
    EXPECT_EQ(duo.readDir("/", &entries), 0);
    for (NFSEntry *e : entries)
        delete e;
    EXPECT_FALSE(log.contains("readDir")) << log.text();
}

// Random operations on a host folder and, through the NFS client, on another
// folder served by repotool: no difference, and the folders end equal.
TEST(DuoFSTest, RandomOperationsOnHostFolderAndNfsClientAgree)
{
    testutil::TempDir dir;
    std::string a = dir.file("a"), b = dir.file("b");
    ::mkdir(a.c_str(), 0755);
    ::mkdir(b.c_str(), 0755);
    // Declared before the client, so the server is still there when the client is destroyed.
    nfsclient::Server server(nfsclient::Server::Folder, b);
    ASSERT_GT(server.port(), 0);
    LocalClientFS local(a.c_str());
    NFSClientFS nfs(server.port(), "127.0.0.1", "/");
    DuoFS duo(&local, &nfs);
    testutil::LogCapture log;

    // Files and folders keep apart names: opening a folder for writing, or
    // rm of a folder, are where the two systems differ by design.
    const char *files[] = {"f0", "f1", "f2", "d0/f3", "d0/f4", "d1/f5"};
    const char *folders[] = {"d0", "d1"};
    // The fixed seed gives the same numbers on each run, so the step named in a failure can be
    // reached again with the same build.
    std::mt19937 random(20261217);
    // Takes the array by reference; passed by value it would decay to a pointer and std::size
    // would not compile.
    auto pick = [&](auto &list) { return list[random() % std::size(list)]; };
    std::vector<uint8_t> buffer(16000), back(16000);
    int opens = 0;
    // Results are ignored on purpose. Many steps fail by chance, such as removing a missing file,
    // and what counts is that both stores fail alike, which the log check after the loop decides.
    for (int step = 0; step < 2000; step++) {
        SCOPED_TRACE("step " + std::to_string(step));
        switch (random() % 10) {
        case 0:
            duo.mkdir(pick(folders), 0755);
            break;
        case 1:
            duo.rmdir(pick(folders));
            break;
        case 2:
            duo.rm(pick(files));
            break;
        case 3:
            // One rename in four moves a folder. Source and target come from the same list, so a
            // file is never renamed onto a folder's name.
            if (random() % 4 == 0)
                duo.rename(pick(folders), pick(folders));
            else
                duo.rename(pick(files), pick(files));
            break;
        case 4:
        case 5: {
            // Some of these create a missing file, some need it to exist, and the last refuses an
            // existing one, so failing opens are compared as well.
            static const int kFlags[] = {O_RDWR | O_CREAT, O_WRONLY | O_CREAT | O_TRUNC, O_WRONLY | O_APPEND,
                                         O_RDWR, O_RDWR | O_CREAT | O_EXCL};
            std::unique_ptr<ClientFile> f(random() % 5 == 0 ? duo.create(pick(files), 0, 0644)
                                                            : duo.open(pick(files), pick(kFlags), 0644));
            if (!f)
                break;
            opens++;
            for (int i = 0, n = int(random() % 4); i < n; i++) {
                size_t length = random() % buffer.size();
                for (size_t j = 0; j < length; j++)
                    buffer[j] = uint8_t(random());
                // A position up to 39999 may lie past the end, and the write then leaves a hole
                // that must read as zeros in both stores. On a handle opened with O_APPEND the
                // data goes to the end regardless.
                if (random() % 2)
                    f->lseek(random() % 40000, SEEK_SET);
                f->write(buffer.data(), length);
            }
            f->close();
            break;
        }
        case 6: {
            std::unique_ptr<ClientFile> f(duo.open(pick(files), O_RDONLY, 0));
            if (!f)
                break;
            // Offsets are never negative, so SEEK_END lands at or past the end and the read should
            // find nothing; SEEK_SET covers reads within the data.
            f->lseek(random() % 40000, random() % 2 ? SEEK_SET : SEEK_END);
            f->read(back.data(), random() % back.size());
            // At most 7999 bytes are asked for, which fits the 16000 of back. The answer is
            // collected before the file is closed.
            int token = f->areadReq(long(random() % 30000), random() % 8000);
            f->areadRspWait(token, back.data());
            f->close();
            break;
        }
        case 7: {
            std::unique_ptr<NFSFileAttrib> x(duo.getAttr(random() % 3 ? pick(files) : pick(folders)));
            break;
        }
        case 8: {
            NFSSetAttrib s;
            // From 0 to 49999, so a file may be cut or lengthened.
            s.size = random() % 50000;
            duo.setAttr(pick(files), s);
            break;
        }
        case 9: {
            std::list<NFSEntry *> entries;
            duo.readDir(random() % 3 ? pick(folders) : "/", &entries);
            for (NFSEntry *e : entries)
                delete e;
            break;
        }
        }
    }
    // Guards against a run that proves nothing: two of the ten choices open for writing, about 400
    // of the 2000 steps, and more than half of those must succeed.
    EXPECT_GT(opens, 200);
    EXPECT_FALSE(log.contains("Duo")) << log.text().substr(0, 4000);
    // Matches files over 1024 bytes, so the comparison below has real contents to look at.
    auto written = testutil::runCommand({"find", a, "-type", "f", "-size", "+1k"});
    EXPECT_FALSE(written.out.empty()) << "the sequence left no file with data";
    // Reads the served folder directly on the host, not through the client, so it sees what the
    // server stored. identical() is not used because the failure message needs diff's output.
    auto diff = testutil::runCommand({"diff", "-r", a, b});
    EXPECT_EQ(diff.exitCode, 0) << diff.out;
}

} // namespace
