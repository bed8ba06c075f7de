// vorreld's start on a data folder it must not use: another program holds
// it, or a settings file there exists but cannot be read. Either ends the
// start with one error line and status 1, and every file stays as it was.
#include "DataFolderLock.h"
#include "TestUtil.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using testutil::readFile;
using testutil::writeFile;

// The usr.cfg lines of both settings tests are built from this one value, so the bytes written and
// the bytes expected back stay equal.
const std::string kStartGuid = "0F8A3C2E-1B2D-4E5F-8A9B-0C1D2E3F4A5B";

// Runs the built vorreld to its end on the folder data and hands back its exit code, output and
// error text. What is given in before goes in front of the program's path, so a launcher such as
// setpriv becomes the command and vorreld with its options becomes the launcher's arguments.
testutil::CommandResult startVorreld(const std::string &data, const std::vector<std::string> &before = {})
{
    std::vector<std::string> argv = before;
    argv.insert(argv.end(), {testutil::builtProgram("tools/vorreld/vorreld"), "--data", data, "--no-dnssd", "--port",
                             "0", "--listen", "127.0.0.1"});
    return testutil::runCommand(argv);
}

TEST(VorreldStart, SecondInstanceOnOneFolderSaysWhoHoldsItAndExits1)
{
    testutil::TempDir dir;
    const std::string data = dir.file("org.vorrel.Vorrel");
    ASSERT_EQ(mkdir(data.c_str(), 0700), 0);
    writeFile(data + "/settings.cfg", "2 true\n");
    // The test process itself takes the lock, which is why the message is expected to name
    // getpid(). held has to stay in scope until the command has returned, or the second start
    // would find the folder free.
    DataFolderLock held;
    std::string error;
    ASSERT_EQ(held.acquire(data, error), 0) << error;
    testutil::CommandResult r = startVorreld(data);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("in use by process " + std::to_string(getpid())), std::string::npos) << r.err;
    // No "port " text on standard output means the start ended before it announced a port.
    EXPECT_EQ(r.out.find("port "), std::string::npos) << r.out;
    EXPECT_EQ(readFile(data + "/settings.cfg"), "2 true\n");
}

TEST(VorreldStart, UnreadableSettingsStopTheStart)
{
    // One way to make a settings file unreadable: make gets the full path of file and puts
    // something there that is not a plain file, and why is the reason the error line has to give.
    struct Case {
        const char *what;
        const char *file;
        std::function<void(const std::string &)> make;
        const char *why;
    };
    const Case cases[] = {
        {"settings.cfg a FIFO", "settings.cfg", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
         "not a regular file"},
        {"usr.cfg a FIFO", "usr.cfg", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
         "not a regular file"},
        {"usr.cfg a folder", "usr.cfg", [](const std::string &p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); },
         "not a regular file"},
        {"settings.cfg a link", "settings.cfg",
         [](const std::string &p) {
             // The link points at a well-formed settings file, so the refusal must come from the
             // link itself and not from a missing or broken target.
             writeFile(p + ".real", "2 false\n");
             ASSERT_EQ(symlink((p + ".real").c_str(), p.c_str()), 0);
         },
         "a symbolic link"},
    };
    for (const Case &c : cases) {
        testutil::TempDir dir;
        const std::string data = dir.file("org.vorrel.Vorrel");
        ASSERT_EQ(mkdir(data.c_str(), 0700), 0);
        // Both files start out valid and one is then replaced, so the other cannot be the cause of
        // the failure.
        writeFile(data + "/usr.cfg", "alice " + kStartGuid + " 1\n");
        writeFile(data + "/settings.cfg", "2 true\n4 true\n");
        const std::string path = data + "/" + c.file;
        // mkfifo, mkdir and symlink all fail with EEXIST when the name is taken, so the valid file
        // has to go first.
        unlink(path.c_str());
        c.make(path);
        struct stat before;
        // lstat looks at a link itself, where stat would report its target. An ASSERT inside make
        // leaves just the lambda, so this check is also what ends the test if nothing was made.
        ASSERT_EQ(lstat(path.c_str(), &before), 0);
        testutil::CommandResult r = startVorreld(data);
        EXPECT_EQ(r.exitCode, 1) << c.what << ": " << r.out << r.err;
        EXPECT_NE(r.err.find("error: cannot read " + path + ": " + c.why), std::string::npos) << c.what << r.err;
        struct stat after;
        ASSERT_EQ(lstat(path.c_str(), &after), 0) << c.what;
        // The same inode number and mode after the run show that the object was not replaced by a
        // new file and not given other permissions.
        EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
        EXPECT_EQ(after.st_mode, before.st_mode) << c.what;
        // Contents are compared for the file that was left alone, since opening a FIFO for reading
        // would block without a writer. With c.file "usr.cfg" this picks settings.cfg and expects
        // "2 true\n4 true\n".
        const std::string other = std::string(c.file) == "usr.cfg" ? "settings.cfg" : "usr.cfg";
        EXPECT_EQ(readFile(data + "/" + other),
                  other == "usr.cfg" ? "alice " + kStartGuid + " 1\n" : std::string("2 true\n4 true\n"))
            << c.what;
    }
}

// A file its reader may not open (owned by root, mode 0600, vorreld run as
// another user): the start stops and owner, mode and bytes stay.
TEST(VorreldStart, SettingsItsReaderMayNotOpenStopTheStart)
{
    // Changing to another user id and giving the folder away both need root.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run vorreld as another user";
    if (testutil::runCommand({"setpriv", "--version"}).exitCode != 0)
        GTEST_SKIP() << "needs setpriv";
    // The same number stands as text in the setpriv options below; the two must change together.
    const uid_t nobody = 65534;
    for (const char *file : {"usr.cfg", "settings.cfg"}) {
        testutil::TempDir dir;
        // The other user has to pass through the temporary folder to reach the data folder inside
        // it.
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        const std::string data = dir.file("org.vorrel.Vorrel");
        ASSERT_EQ(mkdir(data.c_str(), 0700), 0);
        // The folder goes to the user vorreld runs as while the file below stays root's, so the
        // file is the one thing that user is denied.
        ASSERT_EQ(chown(data.c_str(), nobody, nobody), 0);
        const std::string path = data + "/" + file;
        const std::string bytes = std::string(file) == "usr.cfg"
                                      ? "alice " + kStartGuid + " 1\nbob " + kStartGuid + " 0\n"
                                      : std::string("2 true\n4 true\n");
        writeFile(path, bytes);
        ASSERT_EQ(chmod(path.c_str(), 0600), 0);
        // The program must be reachable by that user at all.
        testutil::CommandResult probe =
            testutil::runCommand({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                  testutil::builtProgram("tools/vorreld/vorreld"), "--data", "/nonexistent/org.vorrel.Vorrel"});
        // The probe names a folder that does not exist. A vorreld that really ran complains about
        // that folder; other error text means it could not be run as this user, and the test is
        // skipped instead of failing for the wrong reason.
        if (probe.err.find("no such folder") == std::string::npos)
            GTEST_SKIP() << "the built vorreld cannot be run as uid 65534 here: " << probe.err;
        testutil::CommandResult r =
            startVorreld(data, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        EXPECT_EQ(r.exitCode, 1) << file << ": " << r.out << r.err;
        EXPECT_NE(r.err.find("error: cannot read " + path + ": Permission denied"), std::string::npos)
            << file << ": " << r.err;
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << file;
        // The mask drops the file type bits and keeps the permissions with the setuid, setgid and
        // sticky bits.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
        EXPECT_EQ(readFile(path), bytes) << file;
    }
}

} // namespace
