// vorreld's sessions on this computer: the account that holds the key token
// is logged in at start-up and its volume mounted (FUSE, or --nfs the NFS
// server on loopback); SIGTERM ends the session with a new revision; a kill
// while mounted is repaired at the next start; a device not checked in this
// run cannot end the session without the password.
#include "VorreldFixture.h"

#include <cstring>
#include <sys/stat.h>

using namespace vorreldtest;

namespace {

#define FUSE_MOUNT_OR_SKIP()                                                                                   \
    if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0)                                         \
    GTEST_SKIP() << "needs root and /dev/fuse"

class VorreldSession : public Vorreld {
protected:
    void SetUp() override
    {
        Vorreld::SetUp();
        // The last account, holding the key token: logged in at start-up.
        writeFile(data_ + "/settings.cfg", "7 alice\n");
        mount_ = data_ + "/alice";
        content_ = readFile(dir_.file("f"));
    }
    std::string revisions()
    {
        auto r = testutil::runCommand({testutil::builtProgram("tools/repotool/repotool"), "revisions", repo_});
        return r.out;
    }
    std::string get(const std::string &path)
    {
        auto r = testutil::runCommand(
            {testutil::builtProgram("tools/repotool/repotool"), "get", repo_, path, "--password-file", password_});
        return r.exitCode == 0 ? r.out : "<" + r.err + ">";
    }
    // The position of `line` in the events, npos when missing.
    size_t at(const std::string &line)
    {
        std::string e = "\n" + events();
        size_t p = e.find("\n" + line + "\n");
        return p;
    }

    std::string mount_, content_;
};

TEST_F(VorreldSession, StartUpMountsAndSigtermCommitsTheSession)
{
    FUSE_MOUNT_OR_SKIP();
    const std::string before = revisions();
    startServer();
    ASSERT_TRUE(waitFor("mounted alice " + mount_, 6000)) << events();
    EXPECT_EQ(1u, countLines(events(), "login alice ok"));
    EXPECT_TRUE(readFile(mount_ + "/a") == content_);
    auto big = testutil::randomBytes(10 << 20, 19);
    const std::string written(big.begin(), big.end());
    writeFile(mount_ + "/big", written);
    EXPECT_TRUE(readFile(mount_ + "/big") == written);
    EXPECT_EQ(0, stopServer());
    EXPECT_EQ(1u, countLines(events(), "unmounted alice")) << events();
    EXPECT_EQ(std::string::npos, readFile("/proc/mounts").find(" " + mount_ + " "));
    EXPECT_TRUE(get("/big") == written);
    EXPECT_NE(before, revisions()) << "the session's revision";
}

TEST_F(VorreldSession, SighupWhileMountedEndsTheSessionAsSigtermDoes)
{
    FUSE_MOUNT_OR_SKIP();
    startServer();
    ASSERT_TRUE(waitFor("mounted alice " + mount_, 6000)) << events();
    // Taken by the waiting main thread, never by libfuse's loop (which would
    // end under a session still counted as mounted) or the default action.
    ::kill(pid_, SIGHUP);
    int status = 0;
    // A guard against hanging: with SIGHUP taken by libfuse the loop ended
    // and the program never did.
    const bool ended = testutil::eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; },
                                            std::chrono::seconds(120));
    if (!ended) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    ASSERT_TRUE(ended) << "still running two minutes after SIGHUP\n" << events();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ(1u, countLines(events(), "unmounted alice")) << events();
    EXPECT_EQ(std::string::npos, readFile("/proc/mounts").find(" " + mount_ + " "));
}

TEST_F(VorreldSession, KilledWhileMountedIsRepairedAtTheNextStart)
{
    FUSE_MOUNT_OR_SKIP();
    startServer();
    ASSERT_TRUE(waitFor("mounted alice " + mount_, 6000)) << events();
    writeFile(mount_ + "/during", std::string(300000, 'x'));
    killServer();
    EXPECT_EQ(std::string::npos, events().find("status 1"));

    startServer();
    ASSERT_TRUE(waitFor("mounted alice " + mount_, 6000)) << events();
    const size_t s1 = at("status 1"), s2 = at("status 2"), m = at("mounted alice " + mount_);
    ASSERT_NE(std::string::npos, s1) << events();
    ASSERT_NE(std::string::npos, s2) << events();
    EXPECT_LT(s1, s2);
    EXPECT_LT(s2, m);
    EXPECT_TRUE(readFile(mount_ + "/a") == content_);
    EXPECT_EQ(0, stopServer());
    auto check = testutil::runCommand({testutil::builtProgram("tools/repotool/repotool"), "check", repo_, "--level",
                                       "2", "--password-file", password_});
    EXPECT_EQ(0, check.exitCode) << check.out << check.err;
}

// A restore or connect-back from a device whose password was not checked in
// this run: a wrong password leaves the running session as it was; the right
// one ends it and hands the copy over.
TEST_F(VorreldSession, UncheckedDeviceNeedsThePasswordToEndTheSession)
{
    FUSE_MOUNT_OR_SKIP();
    startServer();
    ASSERT_TRUE(waitFor("mounted alice " + mount_, 6000)) << events();
    writeFile(mount_ + "/work", "unsaved work");

    struct Case {
        const char *name;
        const char *step;
        const char *reply;
    } refused[] = {{"restore", "restore", "89 0 " }, {"connect-back", "connect-back", "85 0"}};
    writeFile(password_, "guess\n");
    for (const Case &c : refused) {
        std::string out = device("127.0.0.2", {c.step, "ready", "close"});
        EXPECT_EQ(0u, out.rfind(c.reply, 0)) << c.name << ": " << out;
        EXPECT_NE(std::string::npos, out.find("ready 2\n")) << c.name << ": " << out;
        EXPECT_EQ(0u, countLines(events(), "unmounted alice")) << c.name << events();
        EXPECT_EQ("unsaved work", readFile(mount_ + "/work")) << c.name;
    }
    EXPECT_EQ(2u, countLines(events(), "login alice wrong-password")) << events();

    writeFile(password_, "secret\n");
    std::string out = device("127.0.0.2", {"connect-back", "ready", "auth", "close"});
    EXPECT_EQ("85 0\nready 0\nauth ok\nclosed\n", out);
    ASSERT_TRUE(waitFor("unmounted alice")) << events();
    EXPECT_EQ(2u, countLines(events(), "login alice ok")) << events();
    EXPECT_EQ(0, stopServer());
    EXPECT_EQ("unsaved work", get("/work"));
}

TEST_F(VorreldSession, NfsServesTheVolumeOnLoopback)
{
    startServer({"--nfs"});
    ASSERT_TRUE(waitFor("login alice ok", 6000)) << events();
    std::string e;
    size_t p = std::string::npos;
    for (int i = 0; i < 6000 && p == std::string::npos; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        e = events();
        p = e.find("mounted alice ");
    }
    ASSERT_NE(std::string::npos, p) << e;
    std::string where = e.substr(p + 14, e.find('\n', p) - p - 14);
    int port = 0;
    if (where.rfind("nfs://127.0.0.1:", 0) == 0)
        port = std::stoi(where.substr(16));
    else
        GTEST_SKIP() << "the kernel mounted the NFS volume at " << where;
    ASSERT_GT(port, 0) << where;
    std::string ps = std::to_string(port);
    auto cat = testutil::runCommand(
        {"nfs-cat", "nfs://127.0.0.1//a?version=3&nfsport=" + ps + "&mountport=" + ps});
    ASSERT_EQ(0, cat.exitCode) << cat.err;
    EXPECT_TRUE(cat.out == content_);
    EXPECT_EQ(0, stopServer());
    EXPECT_EQ(1u, countLines(events(), "unmounted alice")) << events();
}

} // namespace

namespace {

// A device asks for a session of another account while one runs: the
// question "Login account" decides; No keeps the running session, and so
// does Yes for a device whose check fails.
TEST_F(VorreldSession, AnotherAccountsConnectAsksFirst)
{
    FUSE_MOUNT_OR_SKIP();
    struct Case {
        const char *name;
        const char *answer;
        const char *event;
        bool sessionKept;
    } cases[] = {{"answer no", "no", "login bob refused", true},
                 // Yes, but bob's device cannot be checked: nothing changes.
                 {"answer yes", "yes", "login bob unreachable", true}};
    for (const Case &c : cases) {
        writeFile(data_ + "/settings.cfg", "7 alice\n");
        writeFile(data_ + "/usr.cfg", "alice " + kGuid + " 1\n");
        startServer({"--answer", c.answer});
        ASSERT_TRUE(waitFor("mounted alice " + mount_, 6000)) << c.name << events();
        std::string out = device("127.0.0.2", {"connect"},
                                 {"--account", "bob", "--guid", "6f9619ff-8b86-d011-b42d-00c04fc964ff"});
        EXPECT_EQ("81 0\n", out) << c.name;
        ASSERT_TRUE(waitFor(c.event, 6000)) << c.name << events();
        EXPECT_EQ(c.sessionKept ? 0u : 1u, countLines(events(), "unmounted alice")) << c.name << events();
        if (c.sessionKept)
            EXPECT_TRUE(readFile(mount_ + "/a") == content_) << c.name;
        EXPECT_EQ(0, stopServer()) << c.name;
        EXPECT_EQ(std::string::npos, readFile("/proc/mounts").find(" " + mount_ + " ")) << c.name;
    }
}

// Connects that fail their check change nothing: no account is renamed,
// added or removed, no folder made, and the running session (a writer
// holding a file open on it) goes on. From another address, under another
// name with alice's GUID, as new accounts, as alice, as alice with another
// GUID.
TEST_F(VorreldSession, RefusedConnectsChangeNothing)
{
    FUSE_MOUNT_OR_SKIP();
    startServer();
    ASSERT_TRUE(waitFor("mounted alice " + mount_, 6000)) << events();
    const std::string users = readFile(data_ + "/usr.cfg");
    auto folders = [&] {
        return testutil::runCommand({"ls", "-a", data_ + "/Vorrel", data_}).out;
    };
    const std::string foldersBefore = folders();
    int held = ::open((mount_ + "/held").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(held, 0);
    struct Case {
        const char *from, *account, *guid, *event;
    } cases[] = {
        {"127.0.0.9", "mallory", kGuid.c_str(), "login mallory unreachable"},
        {"127.0.0.3", "eve1", "6f9619ff-8b86-d011-b42d-00c04fc96401", "login eve1 unreachable"},
        {"127.0.0.3", "eve2", "6f9619ff-8b86-d011-b42d-00c04fc96402", "login eve2 unreachable"},
        {"127.0.0.4", "eve3", "6f9619ff-8b86-d011-b42d-00c04fc96403", "login eve3 unreachable"},
        {"127.0.0.9", "alice", kGuid.c_str(), "login alice unreachable"},
        {"127.0.0.9", "alice", "6f9619ff-8b86-d011-b42d-00c04fc96404", "login alice refused"},
    };
    int line = 0;
    for (const Case &c : cases) {
        const size_t seen = countLines(events(), c.event);
        std::string out = device(c.from, {"connect"}, {"--account", c.account, "--guid", c.guid});
        EXPECT_EQ("81 0\n", out) << c.account << " from " << c.from;
        for (int i = 0; i < 6000 && countLines(events(), c.event) == seen; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(seen + 1, countLines(events(), c.event)) << c.account << events();
        EXPECT_EQ(users, readFile(data_ + "/usr.cfg")) << c.account;
        EXPECT_EQ(foldersBefore, folders()) << c.account;
        const std::string text = "line " + std::to_string(++line) + "\n";
        EXPECT_EQ(ssize_t(text.size()), ::write(held, text.data(), text.size())) << c.account << strerror(errno);
    }
    EXPECT_EQ(0, ::close(held));
    EXPECT_EQ(0u, countLines(events(), "unmounted alice")) << events();
    EXPECT_TRUE(readFile(mount_ + "/a") == content_);
    EXPECT_EQ(0, stopServer());
    EXPECT_EQ("line 1\nline 2\nline 3\nline 4\nline 5\nline 6\n", get("/held"));
}

} // namespace

namespace {

// The end of vorreld is bounded and never leaves the volume behind: with
// "--answer no" and a file held open it unmounts by force; during a device
// check whose device never gets ready it gives the check up. Both exit 0.
struct VorreldEndCase {
    const char *name;
    bool deviceWaits;
};

class VorreldEnd : public VorreldSession {
protected:
    void run(const VorreldEndCase &c);
};

TEST_F(VorreldEnd, AFileHeldOpenIsUnmountedByForceWithAnswerNo)
{
    FUSE_MOUNT_OR_SKIP();
    run({"a file held open, answer no", false});
}

// About 15 s: the running check is given that long to give way.
TEST_F(VorreldEnd, ADeviceCheckThatNeverEndsIsLeftBehindHeavy)
{
    FUSE_MOUNT_OR_SKIP();
    run({"a device that never gets ready", true});
}

void VorreldEnd::run(const VorreldEndCase &c)
{
    {
        SCOPED_TRACE(c.name);
        writeFile(data_ + "/settings.cfg", "7 alice\n");
        startServer({"--answer", c.deviceWaits ? "yes" : "no"});
        ASSERT_TRUE(waitFor("mounted alice " + mount_, 6000)) << events();
        int held = ::open((mount_ + "/held").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(held, 0);
        ASSERT_EQ(5, ::write(held, "kept\n", 5));
        pid_t device = -1;
        const std::string deviceRepo = dir_.file("bobdevice");
        if (c.deviceWaits) {
            repotool({"init", deviceRepo, "--password-file", password_});
            const std::string e = events();
            const size_t at = e.find("\nid ");
            ASSERT_NE(std::string::npos, at);
            const std::string id = e.substr(at + 4, e.find('\n', at + 4) - at - 4);
            std::vector<std::string> args = {testutil::builtProgram("tools/devicesim/devicesim"),
                                             "session", deviceRepo, "127.0.0.1:" + std::to_string(port_),
                                             "--from", "127.0.0.2", "--account", "bob", "--guid",
                                             "6f9619ff-8b86-d011-b42d-00c04fc964ff", "--device", "phone",
                                             "--password-file", password_, "--computer-id", id, "--ready-pending"};
            device = testutil::spawnToFiles(args, "/dev/null", "/dev/null");
            ASSERT_GE(device, 0);
            // The check has begun once the operation is logged.
            bool checking = false;
            for (int i = 0; i < 6000 && !checking; i++) {
                checking = readFile(data_ + "/debug.log").find("SessionCore::createSession(bob") != std::string::npos;
                if (!checking)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ASSERT_TRUE(checking) << events();
        }
        ::kill(pid_, SIGTERM);
        // A guard against hanging only: the device check alone would wait 180 s.
        int status = -1;
        pid_t ended = 0;
        for (int i = 0; i < 6000 && ended == 0; i++) {
            ended = ::waitpid(pid_, &status, WNOHANG);
            if (ended == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (device > 0) {
            ::kill(device, SIGKILL);
            ::waitpid(device, nullptr, 0);
        }
        ASSERT_EQ(pid_, ended) << "still running after 60 s" << events();
        pid_ = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ::close(held);
        EXPECT_EQ(std::string::npos, readFile("/proc/mounts").find(" " + mount_ + " "));
        if (!c.deviceWaits)
            EXPECT_EQ("kept\n", get("/held"));
        testutil::runCommand({"rm", "-rf", deviceRepo});
    }
}

} // namespace
