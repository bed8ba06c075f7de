// The session core in this process, its questions answered by a script: the
// start-up login with wrong passwords, the menu's Logout, account switch and
// Remove, a device's connect under a name another account holds, and the
// end while a question is open. The volume is a real FUSE mount; devices
// are devicesim.
#include "../host/HostTestEnv.h"
#include "AppSettings.h"
#include "MountPathPlaceholder.h"
#include "SessionCore.h"
#include "SyncCallAm.h"
#include "SysCallThread.h"
#include "TestUtil.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

const std::string kAliceGuid = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
const std::string kBobGuid = "6f9619ff-8b86-d011-b42d-00c04fc964ff";

#define SESSION_CORE_FUSE_OR_SKIP()                                                                            \
    if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0)                                         \
    GTEST_SKIP() << "needs root and /dev/fuse"

// Answers from a script; records what was asked. A question with no scripted
// answer waits until cancel() (the end), then is No.
class ScriptedAsker : public SessionAsker {
public:
    struct PasswordCall {
        std::string account, device;
        uint32_t previous;
    };

    void notice(int code, const std::string &caption, const std::string &) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        notices_.push_back(std::to_string(code) + (caption.empty() ? "" : " " + caption));
        changed_.notify_all();
    }
    bool question(const Question &q) override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        questions_.push_back(q.caption);
        changed_.notify_all();
        changed_.wait(lock, [this] { return cancelled_ || !answers_.empty(); });
        if (answers_.empty())
            return false;
        const bool yes = answers_.front();
        answers_.pop_front();
        return yes;
    }
    std::optional<std::string> password(const std::string &account, const std::string &device,
                                        uint32_t previous) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        passwordCalls_.push_back({account, device, previous});
        if (cancelled_ || passwords_.empty())
            return std::nullopt;
        std::optional<std::string> p = passwords_.front();
        passwords_.pop_front();
        return p;
    }
    void cancel() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
        changed_.notify_all();
    }

    void script(std::deque<std::optional<std::string>> passwords, std::deque<bool> answers = {})
    {
        std::lock_guard<std::mutex> lock(mutex_);
        passwords_ = std::move(passwords);
        answers_ = std::move(answers);
        cancelled_ = false;
        changed_.notify_all();
        passwordCalls_.clear();
        questions_.clear();
        notices_.clear();
    }
    std::vector<PasswordCall> passwordCalls()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return passwordCalls_;
    }
    std::vector<std::string> questions()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return questions_;
    }
    std::vector<std::string> notices()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return notices_;
    }
    // Waits (a guard of 60 s) until `n` questions were asked.
    bool waitForQuestions(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return questions_.size() >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::optional<std::string>> passwords_;
    std::deque<bool> answers_;
    std::vector<PasswordCall> passwordCalls_;
    std::vector<std::string> questions_, notices_;
    bool cancelled_ = false;
};

class SessionCoreAsking : public ::testing::Test {
protected:
    void SetUp() override
    {
        data_ = dirs_.appData();
        passwordFile_ = work_.file("pw");
        testutil::writeFile(passwordFile_, "secret\n");
        ASSERT_EQ(0, ::mkdir((data_ + "/Vorrel").c_str(), 0700));
        makeRepository(kAliceGuid);
        testutil::writeFile(data_ + "/usr.cfg", "alice " + kAliceGuid + " 1\n");
        testutil::writeFile(data_ + "/settings.cfg", "7 alice\n");
    }
    void TearDown() override
    {
        core_.reset();
        settings_.reset();
        for (const char *account : {"alice", "bob"}) {
            const std::string mount = dirs_.appData(account);
            if (testutil::readFile("/proc/mounts").find(" " + mount + " ") != std::string::npos)
                testutil::runCommand({"umount", "-l", mount});
        }
    }
    void makeRepository(const std::string &guid)
    {
        auto r = testutil::runCommand({testutil::builtProgram("tools/repotool/repotool"), "init",
                                       (data_ + "/Vorrel/" + guid), "--password-file", passwordFile_});
        ASSERT_EQ(0, r.exitCode) << r.err;
    }
    std::string repotool(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {testutil::builtProgram("tools/repotool/repotool")};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back("--password-file");
        argv.push_back(passwordFile_);
        auto r = testutil::runCommand(argv);
        EXPECT_EQ(0, r.exitCode) << r.err;
        return r.out;
    }
    void start()
    {
        settings_ = std::make_unique<AppSettings>();
        core_ = std::make_unique<SessionCore>(
            *settings_,
            [this](const std::string &line) {
                std::lock_guard<std::mutex> lock(linesMutex_);
                lines_.push_back(line);
                linesChanged_.notify_all();
            },
            asker_);
        std::string error;
        port_ = core_->bind("127.0.0.1", 0, error);
        ASSERT_GT(port_, 0) << error;
    }
    // Waits (a guard of 60 s) until the core printed `line`.
    bool waitFor(const std::string &line)
    {
        std::unique_lock<std::mutex> lock(linesMutex_);
        return linesChanged_.wait_for(lock, std::chrono::seconds(60), [&] {
            return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
        });
    }
    size_t count(const std::string &line)
    {
        std::lock_guard<std::mutex> lock(linesMutex_);
        return size_t(std::count(lines_.begin(), lines_.end(), line));
    }
    std::string lines()
    {
        std::lock_guard<std::mutex> lock(linesMutex_);
        std::string all;
        for (const std::string &l : lines_)
            all += l + "\n";
        return all;
    }
    // Every operation posted before has ended.
    void drain()
    {
        auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
        auto flag = std::make_shared<bool>(false);
        core_->post([done, flag] {
            std::lock_guard<std::mutex> lock(done->first);
            *flag = true;
            done->second.notify_all();
        });
        std::unique_lock<std::mutex> lock(done->first);
        ASSERT_TRUE(done->second.wait_for(lock, std::chrono::seconds(60), [&] { return *flag; }));
    }
    std::string preference7()
    {
        return settings_->getPreference(7);
    }
    bool mounted(const std::string &account)
    {
        return testutil::readFile("/proc/mounts").find(" " + dirs_.appData(account) + " ") != std::string::npos;
    }
    std::string devicesimConnect(const std::string &account, const std::string &guid)
    {
        auto r = testutil::runCommand({testutil::builtProgram("tools/devicesim/devicesim"), "call",
                                       "127.0.0.1:" + std::to_string(port_), "--from", "127.0.0.2", "--account",
                                       account, "--guid", guid, "--password-file", passwordFile_, "connect"});
        EXPECT_EQ(0, r.exitCode) << r.err;
        return r.out;
    }

    hosttest::HostDirs dirs_;
    testutil::TempDir work_;
    std::string data_, passwordFile_;
    ScriptedAsker asker_;
    std::unique_ptr<AppSettings> settings_;
    std::unique_ptr<SessionCore> core_;
    int port_ = 0;
    std::mutex linesMutex_;
    std::condition_variable linesChanged_;
    std::vector<std::string> lines_;
};

// The start-up login keeps asking after a wrong password, each time with
// the result before it, until the controller gives up (160); a cancel or
// a given-up login erases preference 7.
TEST_F(SessionCoreAsking, WrongPasswordsAskAgainUntilTheControllerGivesUp)
{
    SESSION_CORE_FUSE_OR_SKIP();
    struct Case {
        const char *name;
        std::deque<std::optional<std::string>> passwords;
        const char *outcome;
        std::vector<uint32_t> previous;
    } cases[] = {
        {"right at the third", {"x", "y", "secret"}, "mounted", {0, 161, 161}},
        {"cancelled at once", {std::nullopt}, "login alice cancelled", {0}},
        {"cancelled after a wrong one", {"x", std::nullopt}, "login alice wrong-password", {0, 161}},
        {"given up", {"1", "2", "3", "4", "5", "6", "7"}, "login alice given-up", {0, 161, 161, 161, 161, 161}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testutil::writeFile(data_ + "/settings.cfg", "7 alice\n");
        asker_.script(c.passwords);
        start();
        core_->startUp();
        const std::string outcome =
            std::string(c.outcome) == "mounted" ? "mounted alice " + dirs_.appData("alice") : c.outcome;
        ASSERT_TRUE(waitFor(outcome)) << lines();
        drain();
        std::vector<uint32_t> previous;
        for (const auto &call : asker_.passwordCalls()) {
            previous.push_back(call.previous);
            EXPECT_EQ("alice", call.account);
            EXPECT_EQ("(this computer)", call.device);
        }
        EXPECT_EQ(c.previous, previous) << lines();
        const bool ok = std::string(c.outcome) == "mounted";
        EXPECT_EQ(ok, mounted("alice"));
        EXPECT_EQ(ok ? "alice" : "", preference7());
        core_.reset();
        settings_.reset();
        lines_.clear();
        EXPECT_FALSE(mounted("alice"));
    }
}

// The menu: Logout and a switch ask "Confirm" (No keeps the session); an
// account without its key token gets message 7 and no question; the
// active account asks nothing; Yes to a switch logs out and asks the
// other account's password for this computer.
TEST_F(SessionCoreAsking, LogoutAndSwitchAskFirst)
{
    SESSION_CORE_FUSE_OR_SKIP();
    makeRepository(kBobGuid);
    testutil::writeFile(data_ + "/usr.cfg", "alice " + kAliceGuid + " 1\nbob " + kBobGuid + " 0\n");
    asker_.script({"secret"}, {false, false});
    start();
    core_->startUp();
    ASSERT_TRUE(waitFor("mounted alice " + dirs_.appData("alice"))) << lines();
    core_->requestLogout();
    core_->requestSwitch("bob");
    core_->requestSwitch("alice");
    drain();
    EXPECT_EQ(std::vector<std::string>{"Confirm"}, asker_.questions());
    EXPECT_EQ(std::vector<std::string>{"7 bob"}, asker_.notices());
    EXPECT_TRUE(mounted("alice"));
    EXPECT_EQ(0u, count("unmounted alice"));

    {
        SyncCallAm lock(settings_->mutex());
        ASSERT_TRUE(settings_->usrProfiles().setKeyToken("bob", kBobGuid, true));
    }
    asker_.script({"secret"}, {false});
    core_->requestSwitch("bob");
    drain();
    EXPECT_EQ(std::vector<std::string>{"Confirm"}, asker_.questions());
    EXPECT_TRUE(mounted("alice"));

    asker_.script({"secret"}, {true});
    core_->requestSwitch("bob");
    ASSERT_TRUE(waitFor("mounted bob " + dirs_.appData("bob"))) << lines();
    EXPECT_EQ(1u, count("unmounted alice"));
    ASSERT_EQ(1u, asker_.passwordCalls().size());
    EXPECT_EQ("(this computer)", asker_.passwordCalls()[0].device);
    EXPECT_FALSE(mounted("alice"));

    asker_.script({}, {true});
    core_->requestLogout();
    ASSERT_TRUE(waitFor("unmounted bob")) << lines();
    drain();
    EXPECT_EQ("", preference7());
}

// Remove of the active account: a session the person keeps (files open, No)
// keeps the account whole; Yes removes its line and its folder only.
TEST_F(SessionCoreAsking, RemoveKeepsAKeptSessionAndRemovesOnlyItsAccount)
{
    SESSION_CORE_FUSE_OR_SKIP();
    makeRepository(kBobGuid);
    testutil::writeFile(data_ + "/usr.cfg", "alice " + kAliceGuid + " 1\nbob " + kBobGuid + " 1\n");
    asker_.script({"secret"}, {false});
    start();
    core_->startUp();
    const std::string mount = dirs_.appData("alice");
    ASSERT_TRUE(waitFor("mounted alice " + mount)) << lines();
    int held = ::open((mount + "/held").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(held, 0);
    const std::string users = testutil::readFile(data_ + "/usr.cfg");
    std::optional<bool> removed;
    core_->requestRemove("alice", [&](bool r) { removed = r; });
    drain();
    ASSERT_EQ(std::optional<bool>(false), removed);
    EXPECT_EQ(std::vector<std::string>{"Vorrel"}, asker_.questions());
    EXPECT_EQ(users, testutil::readFile(data_ + "/usr.cfg"));
    EXPECT_TRUE(mounted("alice"));
    EXPECT_EQ(3, ::write(held, "abc", 3));
    EXPECT_EQ(0, ::close(held));

    asker_.script({}, {true});
    core_->requestRemove("alice", [&](bool r) { removed = r; });
    ASSERT_TRUE(waitFor("removed alice")) << lines();
    drain();
    // The folder goes on the system-call thread, after the tasks before it.
    SysCallTask barrier;
    barrier.type = SysCallTask::kIdle;
    barrier.id = nextSysCallTaskId();
    barrier.wantResult = true;
    ASSERT_TRUE(pushSysCallTask(barrier));
    int result = -1;
    ASSERT_TRUE(waitSysCallTaskRes(barrier.id, result));
    EXPECT_EQ(std::optional<bool>(true), removed);
    EXPECT_EQ("bob " + kBobGuid + " 1\n", testutil::readFile(data_ + "/usr.cfg"));
    EXPECT_FALSE(testutil::fileExists((data_ + "/Vorrel/" + kAliceGuid)));
    EXPECT_TRUE(testutil::fileExists((data_ + "/Vorrel/" + kBobGuid)));
    EXPECT_FALSE(mounted("alice"));
    EXPECT_EQ("", preference7());
}

// A device asks for a name another account holds (under another GUID, or
// its own GUID known under another name while the name is taken): message
// 20, the device refused, no password asked, nothing changed.
TEST_F(SessionCoreAsking, ANameAnotherAccountHoldsGetsNotice20)
{
    makeRepository(kBobGuid);
    testutil::writeFile(data_ + "/usr.cfg", "alice " + kAliceGuid + " 1\nbob " + kBobGuid + " 1\n");
    testutil::writeFile(data_ + "/settings.cfg", "");
    asker_.script({});
    start();
    const std::string users = testutil::readFile(data_ + "/usr.cfg");
    const std::string fresh = "6f9619ff-8b86-d011-b42d-00c04fc96499";
    for (const auto &[account, guid] : {std::pair{std::string("bob"), kAliceGuid}, std::pair{std::string("alice"), fresh}}) {
        SCOPED_TRACE(account + " " + guid);
        const size_t before = count("login " + account + " refused");
        devicesimConnect(account, guid);
        ASSERT_TRUE(waitFor("message 20")) << lines();
        drain();
        EXPECT_EQ(before + 1, count("login " + account + " refused")) << lines();
        EXPECT_EQ(users, testutil::readFile(data_ + "/usr.cfg"));
        EXPECT_TRUE(asker_.passwordCalls().empty());
    }
    EXPECT_EQ(2u, count("message 20"));
    EXPECT_FALSE(testutil::fileExists((data_ + "/Vorrel/" + fresh)));
}

// The end while a question is open: the question is answered No at once,
// and the session ends without another question (the open file is
// unmounted by force).
TEST_F(SessionCoreAsking, TheEndAnswersAnOpenQuestionNoAndAsksNothing)
{
    SESSION_CORE_FUSE_OR_SKIP();
    asker_.script({"secret"}, {});
    start();
    core_->startUp();
    const std::string mount = dirs_.appData("alice");
    ASSERT_TRUE(waitFor("mounted alice " + mount)) << lines();
    int held = ::open((mount + "/held").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(held, 0);
    core_->requestLogout();
    ASSERT_TRUE(asker_.waitForQuestions(1));
    EXPECT_TRUE(core_->shutdown());
    EXPECT_EQ(1u, asker_.questions().size());
    EXPECT_EQ(1u, count("unmounted alice")) << lines();
    ::close(held);
    EXPECT_FALSE(mounted("alice"));
}

// The password change checks the old password beside the live session
// without touching it; a right one still changes nothing (message 15).
TEST_F(SessionCoreAsking, APasswordChangeChangesNothing)
{
    SESSION_CORE_FUSE_OR_SKIP();
    asker_.script({"secret"});
    start();
    core_->startUp();
    const std::string mount = dirs_.appData("alice");
    ASSERT_TRUE(waitFor("mounted alice " + mount)) << lines();
    testutil::writeFile(mount + "/note", "written\n");
    core_->requestPasswordChange("alice", "guess", "another1");
    core_->requestPasswordChange("alice", "secret", "another1");
    drain();
    EXPECT_EQ((std::vector<std::string>{"16", "15"}), asker_.notices());
    EXPECT_EQ("written\n", testutil::readFile(mount + "/note"));
    asker_.script({}, {true});
    core_->requestLogout();
    ASSERT_TRUE(waitFor("unmounted alice")) << lines();
    drain();
    core_.reset();
    EXPECT_EQ("written\n", repotool({"get", data_ + "/Vorrel/" + kAliceGuid, "/note"}));
}

// At the mount the VirtualBox files name the mount path and VirtualBox is
// launched (preference 4) with its home on the volume; before the unmount
// the placeholder goes back, so the repository never holds the path.
TEST_F(SessionCoreAsking, VirtualBoxFilesFollowTheMountAndVirtualBoxStarts)
{
    SESSION_CORE_FUSE_OR_SKIP();
    hosttest::FakeBin bin;
    bin.add("VBoxManage", "printf '7.0.12r159484\\n'");
    bin.add("VirtualBox", "printf '%s' \"$VBOX_USER_HOME\" > \"" + work_.file("home.tmp") + "\"; mv \"" +
                              work_.file("home.tmp") + "\" \"" + work_.file("home") + "\"");
    const std::string repo = data_ + "/Vorrel/" + kAliceGuid;
    const std::string xml = std::string("<VirtualBox><Global><MachineRegistry><MachineEntry src=\"") +
                            kMountPathPlaceholder + "/Virtualbox/m/m.vbox\"/></MachineRegistry></Global></VirtualBox>\n";
    testutil::writeFile(work_.file("xml"), xml);
    repotool({"mkdir", repo, "/Virtualbox"});
    repotool({"put", repo, "/Virtualbox/VirtualBox.xml", work_.file("xml")});
    testutil::writeFile(data_ + "/settings.cfg", "4 true\n7 alice\n");
    // Yes to "Confirm", and to "VirtualBox is still running" should the
    // stand-in not have ended yet.
    asker_.script({"secret"}, {true, true});
    start();
    core_->startUp();
    const std::string mount = dirs_.appData("alice");
    ASSERT_TRUE(waitFor("mounted alice " + mount)) << lines();
    drain();
    std::string shown = testutil::readFile(mount + "/Virtualbox/VirtualBox.xml");
    EXPECT_NE(std::string::npos, shown.find(mount + "/Virtualbox/m/m.vbox")) << shown;
    EXPECT_EQ(std::string::npos, shown.find(kMountPathPlaceholder)) << shown;
    // The stand-in leaves the home it was given.
    for (int i = 0; i < 6000 && !testutil::fileExists(work_.file("home")); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(mount + "/Virtualbox", testutil::readFile(work_.file("home")));
    core_->requestLogout();
    ASSERT_TRUE(waitFor("unmounted alice")) << lines();
    drain();
    core_.reset();
    EXPECT_EQ(xml, repotool({"get", repo, "/Virtualbox/VirtualBox.xml"}));
}

} // namespace
