// The whole session, vorreld and devicesim as separate processes: a device
// on 127.0.0.2 asks a computer that has never seen its account for a session;
// vorreld registers it, checks the password against the device, mounts the
// volume while the device's copy is mirrored (the second connection stalled,
// so reads come on demand) and the files read back byte for byte, on the
// FUSE mount or through the NFS server with libnfs's nfs-cat. Then the device
// takes the computer's copy back with the project's sync engine.
#include "VorreldFixture.h"

#include <filesystem>
#include <functional>
#include <sys/stat.h>

using namespace vorreldtest;

namespace {

class VorreldFlow : public Vorreld {
protected:
    void SetUp() override
    {
        Vorreld::SetUp();
        // A computer that has never seen the account.
        testutil::runCommand({"rm", "-rf", repo_, data_ + "/Vorrel", data_ + "/usr.cfg"});
        deviceRepo_ = dir_.file("device");
        repotool({"init", deviceRepo_, "--password-file", password_});
        files_ = {{"/f1", testutil::randomBytes(3 << 20, 3)}, {"/d/f2", testutil::randomBytes(400000, 4)},
                  {"/d/empty", {}}};
        repotool({"mkdir", deviceRepo_, "/d", "--password-file", password_});
        for (auto &[name, bytes] : files_) {
            writeFile(dir_.file("put"), std::string(bytes.begin(), bytes.end()));
            repotool({"put", deviceRepo_, name, dir_.file("put"), "--password-file", password_});
        }
        mount_ = data_ + "/alice";
    }
    void TearDown() override
    {
        stopDevice();
        Vorreld::TearDown();
    }

    std::string revisions(const std::string &repo)
    {
        return testutil::runCommand({testutil::builtProgram("tools/repotool/repotool"), "revisions", repo}).out;
    }
    std::string computerId()
    {
        std::string e = events();
        size_t at = e.find("\nid ");
        return at == std::string::npos ? "" : e.substr(at + 4, e.find('\n', at + 4) - at - 4);
    }
    // devicesim session as a child process; its output in a file.
    void startDevice(const std::vector<std::string> &extra)
    {
        std::vector<std::string> args = {testutil::builtProgram("tools/devicesim/devicesim"),
                                         "session",
                                         deviceRepo_,
                                         "127.0.0.1:" + std::to_string(port_),
                                         "--from",
                                         "127.0.0.2",
                                         "--account",
                                         "alice",
                                         "--guid",
                                         kGuid,
                                         "--device",
                                         "phone",
                                         "--password-file",
                                         password_,
                                         "--computer-id",
                                         computerId()};
        args.insert(args.end(), extra.begin(), extra.end());
        deviceLog_ = dir_.file("device.out");
        writeFile(deviceLog_, "");
        devicePid_ = testutil::spawnToFiles(args, deviceLog_, deviceLog_);
        ASSERT_GE(devicePid_, 0);
    }
    // The exit code once the device ended by itself (or was ended).
    int stopDevice(bool wait = false)
    {
        if (devicePid_ <= 0)
            return -1;
        int status = 0;
        if (wait) {
            for (int i = 0; i < 3000 && ::waitpid(devicePid_, &status, WNOHANG) == 0; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (::waitpid(devicePid_, &status, WNOHANG) == 0) {
            ::kill(devicePid_, SIGTERM);
            ::waitpid(devicePid_, &status, 0);
        }
        devicePid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    bool deviceSaid(const std::string &line, int steps = 6000)
    {
        for (int i = 0; i < steps; i++) {
            if (countLines(readFile(deviceLog_), line) > 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Every file of the device's copy, read through `read`, byte for byte.
    void compareAll(const std::function<std::string(const std::string &)> &read, const std::string &when)
    {
        for (auto &[name, bytes] : files_)
            EXPECT_TRUE(read(name) == std::string(bytes.begin(), bytes.end())) << name << " " << when;
    }

    // The device's session ended by itself once the background transfer was
    // done; the copy reads back whole and the account holds the key token.
    void checkSessionEnded(const std::function<std::string(const std::string &)> &read)
    {
        ASSERT_TRUE(deviceSaid("complete 0")) << readFile(deviceLog_);
        EXPECT_EQ(0, stopDevice(true)) << readFile(deviceLog_);
        EXPECT_EQ("serving", readFile(deviceLog_).substr(0, 7));
        for (const char *line : {"81 0", "outcome 0", "ready 0"})
            EXPECT_EQ(1u, countLines(readFile(deviceLog_), line)) << line << readFile(deviceLog_);
        // The computer's root record fits the password, or is not mirrored yet.
        EXPECT_EQ(1u, countLines(readFile(deviceLog_), "auth ok") + countLines(readFile(deviceLog_), "auth none"))
            << readFile(deviceLog_);
        ASSERT_TRUE(waitFor("transfer alice ok", 6000)) << events();
        EXPECT_EQ(1u, countLines(events(), "progress -1.00")) << events();
        compareAll(read, "after the transfer");
        // The account now holds the key token here; no transfer key is left.
        EXPECT_EQ("alice " + kGuid + " 1\n", readFile(data_ + "/usr.cfg"));
        EXPECT_EQ(std::string::npos, readFile(data_ + "/settings.cfg").find("257 "));
    }
    // The device takes this computer's copy back, `written` at /big among it:
    // the session ends (a new revision), the device checked in this run is let
    // in without the password, and the post-sync work closes the account here.
    void syncBackAndCheck(const std::string &written)
    {
        const std::string before = revisions(data_ + "/Vorrel/" + kGuid);
        auto back = testutil::runCommand({testutil::builtProgram("tools/devicesim/devicesim"), "sync-back",
                                          deviceRepo_, "127.0.0.1:" + std::to_string(port_), "--from", "127.0.0.2",
                                          "--account", "alice", "--guid", kGuid, "--device", "phone",
                                          "--password-file", password_});
        EXPECT_EQ(0, back.exitCode) << back.out << back.err;
        EXPECT_EQ("85 0\nready 0\nauth ok\npulled complete\n93 0\nclosed\n", back.out) << back.err;
        ASSERT_TRUE(waitFor("unmounted alice", 6000)) << events();
        EXPECT_EQ(2u, countLines(events(), "login alice ok")) << events();
        ASSERT_TRUE(waitFor("transfer alice ok", 6000)) << events();
        for (int i = 0; i < 3000 && countLines(events(), "transfer alice ok") < 2; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(2u, countLines(events(), "transfer alice ok")) << "one post-sync work per transfer\n" << events();
        EXPECT_NE(before, revisions(data_ + "/Vorrel/" + kGuid)) << "the session's revision";
        EXPECT_EQ("alice " + kGuid + " 0\n", readFile(data_ + "/usr.cfg")) << "the device took the key token";
        EXPECT_EQ(std::string::npos, readFile(data_ + "/settings.cfg").find("257 "));
        EXPECT_EQ(std::string::npos, readFile(data_ + "/settings.cfg").find("7 alice"));
        auto deviceGet = [&](const std::string &name) {
            auto r = testutil::runCommand({testutil::builtProgram("tools/repotool/repotool"), "get", deviceRepo_,
                                           name, "--password-file", password_});
            return r.exitCode == 0 ? r.out : "<" + r.err + ">";
        };
        EXPECT_TRUE(deviceGet("/big") == written) << "the device holds the new file byte for byte";
        compareAll(deviceGet, "on the device after the sync-back");
        EXPECT_EQ(0, stopServer());
        EXPECT_EQ(1u, countLines(events(), "unmounted alice")) << events();
    }

    std::string deviceRepo_, deviceLog_, mount_;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files_;
    pid_t devicePid_ = -1;
};

TEST_F(VorreldFlow, DeviceSessionMirroredAndMountedThroughFuse)
{
    if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "needs root and /dev/fuse";
    startServer();
    // The second connection (the background transfer) stalls a while: the
    // first reads of the mount are served on demand.
    startDevice({"--conn", "2", "--stall-after", "3,4"});
    ASSERT_TRUE(waitFor("mounted alice " + mount_, 6000)) << events() << readFile(deviceLog_);
    EXPECT_EQ(1u, countLines(events(), "login alice ok"));
    EXPECT_EQ(1u, countLines(events(), "request connect alice phone 127.0.0.2"));
    compareAll([&](const std::string &name) { return readFile(mount_ + name); }, "while the transfer runs");
    auto onMount = [&](const std::string &name) { return readFile(mount_ + name); };
    checkSessionEnded(onMount);

    auto big = testutil::randomBytes(10 << 20, 29);
    const std::string written(big.begin(), big.end());
    writeFile(mount_ + "/big", written);
    EXPECT_TRUE(onMount("/big") == written);
    syncBackAndCheck(written);
}

TEST_F(VorreldFlow, DeviceSessionServedOverNfs)
{
    startServer({"--nfs"});
    startDevice({"--conn", "2", "--stall-after", "3,4"});
    ASSERT_TRUE(waitFor("login alice ok", 6000)) << events() << readFile(deviceLog_);
    std::string e;
    size_t p = std::string::npos;
    for (int i = 0; i < 6000 && p == std::string::npos; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        e = events();
        p = e.find("mounted alice ");
    }
    ASSERT_NE(std::string::npos, p) << e;
    std::string where = e.substr(p + 14, e.find('\n', p) - p - 14);
    if (where.rfind("nfs://127.0.0.1:", 0) != 0)
        GTEST_SKIP() << "the kernel mounted the NFS volume at " << where;
    const std::string ps = std::to_string(std::stoi(where.substr(16)));
    auto nfsCat = [&](const std::string &name) {
        auto r = testutil::runCommand(
            {"nfs-cat", "nfs://127.0.0.1/" + name + "?version=3&nfsport=" + ps + "&mountport=" + ps});
        return r.exitCode == 0 ? r.out : "<" + r.err + ">";
    };
    compareAll(nfsCat, "while the transfer runs");
    checkSessionEnded(nfsCat);

    // The new file goes onto the volume over NFS as well, with libnfs's nfs-cp.
    auto big = testutil::randomBytes(10 << 20, 29);
    const std::string written(big.begin(), big.end());
    writeFile(dir_.file("big"), written);
    auto cp = testutil::runCommand({"nfs-cp", dir_.file("big"),
                                    "nfs://127.0.0.1//big?version=3&nfsport=" + ps + "&mountport=" + ps});
    ASSERT_EQ(0, cp.exitCode) << cp.out << cp.err;
    EXPECT_TRUE(nfsCat("/big") == written);
    syncBackAndCheck(written);
}

// The device's first connection fails while the sync starts (cut, or silent
// until the computer gives up): the sync error is reported, the device hears
// its outcome where it can, nothing is mounted and no account is left; the
// next fault-free session mirrors everything.
TEST_F(VorreldFlow, FailedSyncStartMountsNothing)
{
    startServer();
    struct Case {
        const char *name;
        std::vector<std::string> faults;
        bool deviceHearsIt;
    } cases[] = {{"first connection cut", {"--conn", "1", "--cut-after", "10"}, false},
                 {"first connection silent", {"--conn", "1", "--stall-after", "10"}, true}};
    size_t failures = 0;
    for (const Case &c : cases) {
        startDevice(c.faults);
        failures++;
        for (int i = 0; i < 12000 && countLines(events(), "login alice failed 167") < failures; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(failures, countLines(events(), "login alice failed 167")) << c.name << events()
                                                                             << readFile(deviceLog_);
        EXPECT_EQ(failures, countPrefix(events(), "login alice failed")) << c.name << events();
        EXPECT_EQ(failures, countPrefix(events(), "sync-error ")) << c.name << events();
        if (c.deviceHearsIt)
            EXPECT_TRUE(deviceSaid("complete 1")) << c.name << readFile(deviceLog_);
        EXPECT_NE(0, stopDevice(c.deviceHearsIt)) << c.name << readFile(deviceLog_);
        EXPECT_EQ(0u, countPrefix(events(), "mounted ")) << c.name << events();
        EXPECT_EQ(std::string::npos, readFile("/proc/mounts").find(" " + mount_ + " ")) << c.name;
        // The account made for the connect is taken back once the login ended.
        for (int i = 0; i < 6000 && (readFile(data_ + "/usr.cfg").find("alice") != std::string::npos ||
                                     std::filesystem::exists(data_ + "/Vorrel/" + kGuid));
             i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(std::string::npos, readFile(data_ + "/usr.cfg").find("alice")) << c.name;
        EXPECT_FALSE(std::filesystem::exists(data_ + "/Vorrel/" + kGuid)) << c.name;
    }
    startDevice({});
    ASSERT_TRUE(waitFor("login alice ok", 6000)) << events() << readFile(deviceLog_);
    ASSERT_TRUE(deviceSaid("complete 0")) << readFile(deviceLog_);
    EXPECT_EQ(0, stopDevice(true)) << readFile(deviceLog_);
    ASSERT_TRUE(waitFor("transfer alice ok", 6000)) << events();
    EXPECT_EQ(0, stopServer());
    auto copyGet = [&](const std::string &name) {
        auto r = testutil::runCommand({testutil::builtProgram("tools/repotool/repotool"), "get",
                                       data_ + "/Vorrel/" + kGuid, name, "--password-file", password_});
        return r.exitCode == 0 ? r.out : "<" + r.err + ">";
    };
    compareAll(copyGet, "in the copy after the clean session");
}

// The same device (its GUID and repository) comes back under a free name:
// the account is renamed in place, keeping its GUID, key token and copy,
// and mounted under the new name.
TEST_F(VorreldFlow, AKnownDeviceUnderAFreeNameIsRenamedInPlace)
{
    startServer();
    startDevice({});
    ASSERT_TRUE(deviceSaid("complete 0")) << readFile(deviceLog_) << events();
    EXPECT_EQ(0, stopDevice(true)) << readFile(deviceLog_);
    ASSERT_TRUE(waitFor("transfer alice ok", 6000)) << events();
    ASSERT_EQ("alice " + kGuid + " 1\n", readFile(data_ + "/usr.cfg"));
    startDevice({"--account", "carol"});
    ASSERT_TRUE(waitFor("mounted carol " + data_ + "/carol", 6000)) << events() << readFile(deviceLog_);
    EXPECT_EQ("carol " + kGuid + " 1\n", readFile(data_ + "/usr.cfg"));
    EXPECT_EQ(1u, countLines(events(), "unmounted alice")) << events();
    EXPECT_EQ(kGuid + "\n", testutil::runCommand({"ls", data_ + "/Vorrel"}).out);
    const auto &[name, bytes] = files_.front();
    EXPECT_TRUE(readFile(data_ + "/carol" + name) == std::string(bytes.begin(), bytes.end()));
    stopDevice();
    EXPECT_EQ(0, stopServer());
    EXPECT_EQ(std::string::npos, readFile("/proc/mounts").find(" " + data_ + "/carol "));
}

// A second device with the same account, GUID and password but a repository
// of its own (its own salt) is refused with its own outcome; this computer's
// copy is kept untouched and still opens with the password.
TEST_F(VorreldFlow, AnotherDevicesRepositoryIsRefused)
{
    startServer();
    startDevice({});
    ASSERT_TRUE(deviceSaid("complete 0")) << readFile(deviceLog_) << events();
    EXPECT_EQ(0, stopDevice(true)) << readFile(deviceLog_);
    ASSERT_TRUE(waitFor("transfer alice ok", 6000)) << events();
    const std::string copy = data_ + "/Vorrel/" + kGuid;
    const std::string before = revisions(copy);

    // The other device: made separately, one more revision than the first.
    deviceRepo_ = dir_.file("other-device");
    repotool({"init", deviceRepo_, "--password-file", password_});
    for (int i = 0; i < 8; i++)
        repotool({"mkdir", deviceRepo_, "/o" + std::to_string(i), "--password-file", password_});
    startDevice({});
    ASSERT_TRUE(waitFor("login alice other-repository", 6000)) << events() << readFile(deviceLog_);
    EXPECT_TRUE(deviceSaid("outcome 165")) << readFile(deviceLog_);
    // A refused device waits on (the computer may still let it in): ended here.
    EXPECT_EQ(1, stopDevice()) << readFile(deviceLog_);
    EXPECT_EQ(1u, countPrefix(events(), "login alice ok")) << events();
    EXPECT_EQ(0, stopServer());
    // The copy holds the first device's revisions (and the session's own),
    // none of the other's.
    EXPECT_EQ(0u, revisions(copy).rfind(before, 0)) << revisions(copy);
    auto ls = testutil::runCommand(
        {testutil::builtProgram("tools/repotool/repotool"), "ls", copy, "/", "--password-file", password_});
    EXPECT_EQ(0, ls.exitCode) << ls.err;
    EXPECT_EQ(std::string::npos, ls.out.find("o0")) << ls.out;
    auto verify = testutil::runCommand({testutil::builtProgram("tools/repotool/repotool"), "verify-password", copy,
                                        "--password-file", password_});
    EXPECT_EQ(0, verify.exitCode) << verify.out << verify.err;
}

// The transfer's connection ends while the volume is mounted: the sync error
// is reported and the session logged out (unmounted, its revision closed),
// keeping what was written on the volume.
TEST_F(VorreldFlow, SyncErrorLogsTheSessionOut)
{
    if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "needs root and /dev/fuse";
    startServer();
    // The transfer stalls for ever after its third reply.
    startDevice({"--conn", "2", "--stall-after", "3"});
    ASSERT_TRUE(waitFor("mounted alice " + mount_, 6000)) << events() << readFile(deviceLog_);
    writeFile(mount_ + "/work", "written while the transfer stalls");
    // The device goes away: both connections end.
    ::kill(devicePid_, SIGKILL);
    EXPECT_NE(0, stopDevice(true));
    ASSERT_TRUE(waitFor("unmounted alice", 12000)) << events();
    EXPECT_EQ(1u, countPrefix(events(), "sync-error ")) << events();
    EXPECT_EQ(std::string::npos, readFile("/proc/mounts").find(" " + mount_ + " "));
    EXPECT_EQ(0, stopServer());
    auto work = testutil::runCommand({testutil::builtProgram("tools/repotool/repotool"), "get",
                                      data_ + "/Vorrel/" + kGuid, "/work", "--password-file", password_});
    EXPECT_EQ("written while the transfer stalls", work.out) << work.err;
}

// A peer that replays the device's check (same salt and root record, as if
// recorded) cannot show the chunks of this computer's copy: refused with its
// own outcome, and the running session is kept. The real device gets in.
TEST_F(VorreldFlow, ReplayedDeviceCheckIsRefused)
{
    startServer();
    startDevice({});
    ASSERT_TRUE(deviceSaid("complete 0")) << readFile(deviceLog_) << events();
    EXPECT_EQ(0, stopDevice(true)) << readFile(deviceLog_);
    ASSERT_TRUE(waitFor("transfer alice ok", 6000)) << events();

    // The replayer: the device's check replies, none of its chunks.
    const std::string real = deviceRepo_;
    deviceRepo_ = dir_.file("replayer");
    ASSERT_EQ(0, testutil::runCommand({"cp", "-a", real, deviceRepo_}).exitCode);
    ASSERT_EQ(0, testutil::runCommand({"find", deviceRepo_ + "/.chunks", "-type", "f", "-exec", "truncate", "-s",
                                       "0", "{}", "+"})
                     .exitCode);
    startDevice({});
    ASSERT_TRUE(waitFor("login alice device-mismatch", 6000)) << events() << readFile(deviceLog_);
    EXPECT_TRUE(deviceSaid("outcome 166")) << readFile(deviceLog_);
    // A refused device waits on (the computer may still let it in): ended here.
    EXPECT_EQ(1, stopDevice()) << readFile(deviceLog_);
    EXPECT_EQ(1u, countLines(events(), "login alice ok")) << events();
    EXPECT_EQ(0u, countPrefix(events(), "unmounted alice")) << events();

    deviceRepo_ = real;
    startDevice({});
    ASSERT_TRUE(deviceSaid("complete 0")) << readFile(deviceLog_) << events();
    EXPECT_EQ(0, stopDevice(true)) << readFile(deviceLog_);
    EXPECT_EQ(2u, countLines(events(), "login alice ok")) << events();
    EXPECT_EQ(0, stopServer());
}

} // namespace
