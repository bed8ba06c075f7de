// The management channel of vorreld in a real session: the account "alice"
// logged in at start-up and mounted through FUSE, the channel asked by a
// client of this user, the password of command 21 from a Secret Service of
// the test's own (a session bus and gnome-keyring-daemon with their own HOME,
// the item stored with secret-tool), VirtualBox a stand-in first on PATH.
#include "ManagementRequest.h"
#include "SecretServiceBus.h"
#include "VorreldFixture.h"

#include <cstdlib>
#include <sys/stat.h>

using namespace vorreldtest;

namespace {

class VorreldManagement : public Vorreld {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "needs root and /dev/fuse";
        if (!testutil::SecretServiceBus::available())
            GTEST_SKIP() << "needs dbus-daemon, gnome-keyring-daemon and secret-tool (scripts/install-deps)";
        Vorreld::SetUp();
        mount_ = data_ + "/alice";
        // The start-up login of the account holding the key token.
        writeFile(data_ + "/settings.cfg", "7 alice\n");
        writeFile(data_ + "/management.cfg", "1,alice\n");
        ASSERT_EQ(0, ::chmod((data_ + "/management.cfg").c_str(), 0600));
        // VirtualBox and its version query, first on PATH.
        bin_ = dir_.file("bin");
        ASSERT_EQ(0, ::mkdir(bin_.c_str(), 0755));
        script("VirtualBox", "printf '%s' \"$VBOX_USER_HOME\" > \"" + dir_.file("home.tmp") + "\"; mv \"" +
                                 dir_.file("home.tmp") + "\" \"" + dir_.file("launched") + "\"");
        script("VBoxManage", "printf '7.0.12r159484\\n'");
        oldPath_ = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
        ::setenv("PATH", (bin_ + ":" + oldPath_).c_str(), 1);
        keyHome_ = dir_.file("home");
        ASSERT_EQ(0, ::mkdir(keyHome_.c_str(), 0700));
        secrets_ = std::make_unique<testutil::SecretServiceBus>(keyHome_);
        ASSERT_TRUE(secrets_->ok()) << secrets_->error();
        ASSERT_TRUE(secrets_->store(kGuid, "secret")) << secrets_->error();
    }
    void TearDown() override
    {
        Vorreld::TearDown();
        secrets_.reset();
        if (!oldPath_.empty())
            ::setenv("PATH", oldPath_.c_str(), 1);
    }
    void script(const std::string &name, const std::string &body)
    {
        writeFile(bin_ + "/" + name, "#!/bin/sh\n" + body + "\n");
        ::chmod((bin_ + "/" + name).c_str(), 0755);
    }
    // Starts vorreld with the channel on a free port; its port.
    void startManaged(bool withPassword = true, std::vector<std::string> extra = {})
    {
        extra.insert(extra.begin(), {"--management", "0"});
        startServer(extra, withPassword);
        ASSERT_TRUE(testutil::eventually([&] { return countPrefix(events(), "management port ") > 0; },
                                         std::chrono::seconds(60)))
            << events();
        std::string e = events();
        size_t at = e.find("management port ");
        ASSERT_NE(std::string::npos, at) << e;
        mport_ = std::stoi(e.substr(at + 16));
    }
    // One request (code and u32 arguments); the reply's words after the id
    // and the code, as bytes.
    std::vector<uint8_t> ask(uint32_t code, std::vector<uint32_t> args = {})
    {
        return testutil::managementRequest(mport_, code, args);
    }
    static uint32_t word(const std::vector<uint8_t> &r, size_t i) { return testutil::replyWord(r, i); }
    static uint64_t word64(const std::vector<uint8_t> &r, size_t i) { return testutil::replyWord64(r, i); }
    static std::string text(const std::vector<uint8_t> &r, size_t i) { return testutil::replyText(r, i); }
    size_t revisionCount()
    {
        auto r = testutil::runCommand({testutil::builtProgram("tools/repotool/repotool"), "revisions", repo_});
        EXPECT_EQ(0, r.exitCode) << r.err;
        return size_t(std::count(r.out.begin(), r.out.end(), '\n'));
    }
    std::map<std::string, uint64_t> info()
    {
        auto r = testutil::runCommand({testutil::builtProgram("tools/repotool/repotool"), "info", repo_});
        EXPECT_EQ(0, r.exitCode) << r.err;
        std::map<std::string, uint64_t> m;
        std::istringstream in(r.out);
        for (std::string name, value; in >> name >> value;)
            m[name] = std::strtoull(value.c_str(), nullptr, 0);
        return m;
    }
    bool mounted() { return readFile("/proc/mounts").find(" " + mount_ + " ") != std::string::npos; }

    std::string mount_, bin_, oldPath_, keyHome_;
    std::unique_ptr<testutil::SecretServiceBus> secrets_;
    int mport_ = 0;
};

TEST_F(VorreldManagement, WatchesDrivesAndEndsASession)
{
    startManaged();
    ASSERT_TRUE(waitFor("mounted alice " + mount_, 6000)) << events();
    EXPECT_EQ(1u, word(ask(17), 1)) << "a session is active";
    auto r = ask(10);
    EXPECT_EQ(0u, word(r, 0));
    EXPECT_EQ(mount_, text(r, 1));
    r = ask(11);
    EXPECT_EQ(0u, word(r, 0));
    EXPECT_EQ(repo_, text(r, 1));
    r = ask(4);
    EXPECT_EQ(0u, word(r, 0));
    EXPECT_EQ(1u, word(r, 1)) << "alice holds the key token";
    EXPECT_EQ("alice", text(r, 2));
    EXPECT_EQ(kGuid, text(r, 5));
    EXPECT_EQ(0xFFFFFFFFu, word(ask(20), 0)) << "no transfer runs";
    EXPECT_EQ(0xFFFFFFFFu, word(ask(20), 1));
    EXPECT_EQ(12u, ask(14).size()) << "status, whole and hundredths";

    // 19 opens a checkpoint: 16 grows by one; 18's figures are the store's.
    const uint32_t before = word(ask(16), 1);
    ASSERT_NE(0xFFFFFFFFu, before);
    EXPECT_EQ(0u, word(ask(19), 0));
    EXPECT_EQ(before + 1, word(ask(16), 1));
    r = ask(18);
    ASSERT_EQ(4u + 68u, r.size());
    EXPECT_EQ(0u, word(r, 0));
    auto figures = info();
    EXPECT_EQ(figures["version"], word(r, 1));
    // The capacity follows the disk's free space at the moment it is asked
    // for, which other programs change: only its floor is fixed.
    EXPECT_GE(word64(r, 2), figures["referenced_bytes"]);
    EXPECT_EQ(figures["data_flags"], word(r, 6));
    EXPECT_EQ(figures["used_flags"], word(r, 7));
    EXPECT_EQ(figures["logical_size"], word64(r, 10));
    EXPECT_EQ(figures["referenced_bytes"], word64(r, 12));
    EXPECT_EQ(figures["unreferenced_bytes"], word64(r, 14));
    EXPECT_EQ(figures["free_bytes"], word64(r, 16));
    EXPECT_EQ(figures["current_rev"], word(ask(16), 1));

    // 21 beside the open session: the store's lock refuses it, nothing changes.
    const size_t revisions = revisionCount();
    EXPECT_EQ(0xFFFFFFFFu, word(ask(21, {3}), 0));
    EXPECT_EQ(revisions, revisionCount());

    // 7 launches VirtualBox with the account's home on the volume.
    EXPECT_EQ(0u, word(ask(7), 0));
    ASSERT_TRUE(testutil::eventually([&] { return testutil::fileExists(dir_.file("launched")); },
                                     std::chrono::seconds(60)))
        << events();
    EXPECT_EQ(mount_ + "/Virtualbox", readFile(dir_.file("launched")));

    // 3 logs out: nothing mounted, no session.
    EXPECT_EQ(0u, word(ask(3), 0));
    ASSERT_TRUE(waitFor("unmounted alice", 6000)) << events();
    ASSERT_TRUE(testutil::eventually([&] { return word(ask(17), 1) == 0; }, std::chrono::seconds(60)));
    EXPECT_FALSE(mounted());
    EXPECT_EQ(0xFFFFFFFFu, word(ask(10), 0));
    EXPECT_EQ(0xFFFFFFFFu, word(ask(16), 1));

    // 21 with 3 on the closed account: three more revisions, all readable.
    const size_t closed = revisionCount();
    EXPECT_EQ(0u, word(ask(21, {3}), 0)) << events();
    EXPECT_EQ(closed + 3, revisionCount());
    auto check = testutil::runCommand({testutil::builtProgram("tools/repotool/repotool"), "check", repo_, "--level",
                                       "2", "--password-file", password_});
    EXPECT_EQ(0, check.exitCode) << check.out << check.err;

    // -1 answers, then the worker stops: it takes no more tasks.
    r = ask(0xFFFFFFFFu);
    ASSERT_EQ(4u, r.size());
    EXPECT_EQ(0u, word(r, 0));
    EXPECT_EQ(1u, word(ask(3), 0));
    EXPECT_EQ(0u, word(ask(17), 0)) << "the reads still answer";
    EXPECT_EQ(0, stopServer());
}

TEST_F(VorreldManagement, IncrementAfterAKillRepairsFirst)
{
    startManaged();
    ASSERT_TRUE(waitFor("mounted alice " + mount_, 6000)) << events();
    writeFile(mount_ + "/new", "written before the kill");
    killServer();
    testutil::runCommand({"umount", "-l", mount_});
    // No start-up login this time: the repository stays as the kill left it.
    writeFile(data_ + "/settings.cfg", "");
    const size_t revisions = revisionCount();
    auto left = info();
    ASSERT_NE(left["current_rev"], left["closed_rev"]) << "the kill left a revision open";
    startManaged(false);
    EXPECT_EQ(0u, word(ask(17), 1));
    EXPECT_EQ(0u, word(ask(21, {3}), 0)) << events();
    // The revision left open was repaired and closed first, then three more.
    auto now = info();
    EXPECT_EQ(now["current_rev"], now["closed_rev"]);
    EXPECT_EQ(left["current_rev"] + 3, now["closed_rev"]);
    EXPECT_LE(revisions + 3, revisionCount());
    auto check = testutil::runCommand({testutil::builtProgram("tools/repotool/repotool"), "check", repo_, "--level",
                                       "2", "--password-file", password_});
    EXPECT_EQ(0, check.exitCode) << check.out << check.err;
    // The wrong password in the keychain changes nothing and answers -1.
    ASSERT_TRUE(secrets_->store(kGuid, "guess"));
    const size_t after = revisionCount();
    EXPECT_EQ(0xFFFFFFFFu, word(ask(21, {2}), 0));
    EXPECT_EQ(after, revisionCount());
}

// The channel's logout follows the session's rules: with a file open on the
// volume and the program answering No, the session is kept.
TEST_F(VorreldManagement, LogoutKeepsWhatTheAnswersKeep)
{
    startManaged(true, {"--answer", "no"});
    ASSERT_TRUE(waitFor("mounted alice " + mount_, 6000)) << events();
    EXPECT_EQ(0u, word(ask(13), 1)) << "no logout runs";
    int held = ::open((mount_ + "/a").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    // The logout waits a few seconds for the file before it is kept: 13
    // answers 1 meanwhile. A poll that missed that wait asks for another.
    bool seen = false;
    for (size_t tries = 1; tries <= 10 && !seen; tries++) {
        EXPECT_EQ(0u, word(ask(3), 0));
        ASSERT_TRUE(testutil::eventually(
            [&] {
                seen = seen || word(ask(13), 1) == 1;
                return countLines(events(), "management logout kept") >= tries;
            },
            std::chrono::seconds(120)))
            << events();
    }
    EXPECT_TRUE(seen) << "13 never answered 1 while the logout ran\n" << events();
    EXPECT_EQ(0u, word(ask(13), 1)) << "the kept logout is over";
    EXPECT_EQ(1u, word(ask(17), 1));
    EXPECT_EQ(0u, word(ask(13), 1));
    EXPECT_TRUE(mounted());
    ::close(held);
    // Without the open file the same request ends the session.
    EXPECT_EQ(0u, word(ask(3), 0));
    ASSERT_TRUE(waitFor("management logout ok", 12000)) << events();
    EXPECT_EQ(0u, word(ask(17), 1));
    EXPECT_FALSE(mounted());
}

} // namespace

namespace {

// A device's first session on this computer, its background transfer slowed
// (every read of the second connection answered 1.5 s late), watched through
// the channel.
class VorreldManagementTransfer : public VorreldManagement {
protected:
    void SetUp() override
    {
        VorreldManagement::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        testutil::runCommand({"rm", "-rf", repo_, data_ + "/Vorrel", data_ + "/usr.cfg"});
        writeFile(data_ + "/settings.cfg", "");
        deviceRepo_ = dir_.file("device");
        repotool({"init", deviceRepo_, "--password-file", password_});
        writeFile(dir_.file("put"), std::string(3 << 20, 'x') + std::string(reinterpret_cast<const char *>(
                                                                   testutil::randomBytes(1 << 20, 5).data()),
                                                               1 << 20));
        repotool({"put", deviceRepo_, "/f", dir_.file("put"), "--password-file", password_});
    }
    void TearDown() override
    {
        stopDevice();
        VorreldManagement::TearDown();
    }
    // A device session; by default its background transfer slowed (every
    // read reply of its second connection 1.5 s late).
    void startDevice(std::vector<std::string> faults = {"--conn", "2", "--delay", "1500"})
    {
        std::string e = events();
        size_t at = e.find("\nid ");
        ASSERT_NE(std::string::npos, at);
        const std::string id = e.substr(at + 4, e.find('\n', at + 4) - at - 4);
        std::vector<std::string> args = {testutil::builtProgram("tools/devicesim/devicesim"),
                                         "session", deviceRepo_, "127.0.0.1:" + std::to_string(port_), "--from",
                                         "127.0.0.2", "--account", "alice", "--guid", kGuid, "--device", "phone",
                                         "--password-file", password_, "--computer-id", id};
        args.insert(args.end(), faults.begin(), faults.end());
        deviceLog_ = dir_.file("device.out");
        devicePid_ = testutil::spawnToFiles(args, deviceLog_, deviceLog_);
        ASSERT_GE(devicePid_, 0);
    }

    void stopDevice()
    {
        if (devicePid_ <= 0)
            return;
        ::kill(devicePid_, SIGTERM);
        ::waitpid(devicePid_, nullptr, 0);
        devicePid_ = -1;
    }

    std::string deviceRepo_, deviceLog_;
    pid_t devicePid_ = -1;
};

TEST_F(VorreldManagementTransfer, ProgressDuringTheTransferAndItsRateAfter)
{
    startManaged();
    startDevice();
    ASSERT_TRUE(waitFor("mounted alice " + mount_, 6000)) << events() << readFile(deviceLog_);
    // While the transfer runs: 20 answers 0 and a percentage, 8 answers 0.
    std::vector<uint8_t> progress;
    ASSERT_TRUE(testutil::eventually(
        [&] {
            progress = ask(20);
            return word(progress, 0) == 0 || countLines(events(), "transfer alice ok") > 0;
        },
        std::chrono::seconds(120)))
        << events();
    ASSERT_EQ(0u, word(progress, 0)) << "the transfer ended before the channel saw it\n" << events();
    EXPECT_LE(word(progress, 1), 100u);
    ASSERT_TRUE(waitFor("transfer alice ok", 12000)) << events() << readFile(deviceLog_);
    ASSERT_TRUE(testutil::eventually([&] { return word(ask(20), 0) == 0xFFFFFFFFu; }, std::chrono::seconds(60)));
    auto idle = ask(20);
    EXPECT_EQ(0xFFFFFFFFu, word(idle, 1));
    EXPECT_EQ(1u, word(ask(8), 0));
    // The finished transfer's rate: bytes per second and hundredths.
    auto rate = ask(14);
    ASSERT_EQ(12u, rate.size());
    EXPECT_GT(word(rate, 1), 0u) << "a transfer of several seconds reports its rate";
    EXPECT_LT(word(rate, 2), 100u);
    EXPECT_EQ(1u, word(ask(17), 1));
}

// A device's login whose first connection goes silent after its tenth reply
// runs until the computer gives up on it (its receive time-outs, a few
// seconds): 12 answers 1 meanwhile and 0 once it failed. A poll that missed
// that wait has the device come again. Then a device without faults logs in.
TEST_F(VorreldManagementTransfer, LoginRunningWhileTheDeviceLoginRuns)
{
    startManaged();
    EXPECT_EQ(0u, word(ask(12), 1)) << "no login runs";
    bool seen = false;
    for (size_t tries = 1; tries <= 10 && !seen; tries++) {
        startDevice({"--conn", "1", "--stall-after", "10"});
        ASSERT_TRUE(testutil::eventually(
            [&] {
                seen = seen || word(ask(12), 1) == 1;
                return countLines(events(), "login alice failed 167") >= tries;
            },
            std::chrono::seconds(120)))
            << events() << readFile(deviceLog_);
        stopDevice();
    }
    EXPECT_TRUE(seen) << "12 never answered 1 while the login ran\n" << events();
    EXPECT_EQ(0u, word(ask(12), 1)) << "the failed login is over";
    EXPECT_EQ(0u, word(ask(17), 1));
    EXPECT_FALSE(mounted());

    startDevice();
    ASSERT_TRUE(waitFor("mounted alice " + mount_, 6000)) << events() << readFile(deviceLog_);
    // The login ends just after its mount.
    EXPECT_TRUE(testutil::eventually([&] { return word(ask(12), 1) == 0; }, std::chrono::seconds(60)));
    EXPECT_EQ(1u, word(ask(17), 1));
}

// 19 while the device's revisions are still coming in is refused and changes
// nothing: the store counts no revision closed before the transfer's end,
// and one closed meanwhile would stay listed without a readable tree. After
// the transfer 19 opens one; every revision listed reads back, what was
// written before and after it is kept, the repository checks clean.
TEST_F(VorreldManagementTransfer, CheckpointWaitsForTheTransfersEnd)
{
    startManaged();
    startDevice();
    ASSERT_TRUE(waitFor("mounted alice " + mount_, 6000)) << events() << readFile(deviceLog_);
    ASSERT_TRUE(testutil::eventually(
        [&] { return word(ask(20), 0) == 0 || countLines(events(), "transfer alice ok") > 0; },
        std::chrono::seconds(120)))
        << events();
    ASSERT_EQ(0u, word(ask(20), 0)) << "the transfer ended before the channel saw it\n" << events();
    writeFile(mount_ + "/before", "written before the checkpoint");
    const uint32_t revision = word(ask(16), 1);
    EXPECT_EQ(0xFFFFFFFFu, word(ask(19), 0)) << events();
    EXPECT_EQ(revision, word(ask(16), 1));
    ASSERT_TRUE(waitFor("transfer alice ok", 12000)) << events() << readFile(deviceLog_);
    ASSERT_TRUE(testutil::eventually([&] { return word(ask(20), 0) == 0xFFFFFFFFu; }, std::chrono::seconds(60)));
    EXPECT_EQ(0u, word(ask(19), 0));
    EXPECT_EQ(revision + 1, word(ask(16), 1));
    writeFile(mount_ + "/after", "written after it");
    EXPECT_EQ(0u, word(ask(3), 0));
    ASSERT_TRUE(waitFor("unmounted alice", 12000)) << events();

    auto repotoolRun = [&](std::vector<std::string> args) {
        args.insert(args.begin(), testutil::builtProgram("tools/repotool/repotool"));
        args.insert(args.end(), {"--password-file", password_});
        return testutil::runCommand(args);
    };
    EXPECT_EQ(revision + 1, info()["closed_rev"]);
    auto listed = testutil::runCommand({testutil::builtProgram("tools/repotool/repotool"), "revisions", repo_});
    std::istringstream revisions(listed.out);
    for (std::string rev; std::getline(revisions, rev);) {
        auto ls = repotoolRun({"ls", repo_, "/", "--rev", rev});
        EXPECT_EQ(0, ls.exitCode) << "revision " << rev << ": " << ls.err;
    }
    auto get = [&](const std::string &name, uint32_t rev) {
        auto r = repotoolRun({"get", repo_, name, "--rev", std::to_string(rev)});
        return r.exitCode == 0 ? r.out : "<" + r.err + ">";
    };
    EXPECT_EQ("written before the checkpoint", get("/before", revision));
    EXPECT_EQ('<', get("/after", revision).at(0)) << "not in the revision closed by 19";
    EXPECT_EQ("written before the checkpoint", get("/before", revision + 1));
    EXPECT_EQ("written after it", get("/after", revision + 1));
    EXPECT_TRUE(get("/f", revision + 1) == readFile(dir_.file("put"))) << "the device's file, whole";
    auto check = repotoolRun({"check", repo_, "--level", "2"});
    EXPECT_EQ(0, check.exitCode) << check.out << check.err;
}

} // namespace
