// The management channel of the desktop program: vorrel --management on this
// test program's display, the account "alice" logged in at start-up with the
// password typed into its Login window (xdotool), the channel asked by a
// client of this user, a Secret Service of the test's own on a session bus
// of its own, VirtualBox a stand-in first on PATH.
#include "ManagementRequest.h"
#include "SecretServiceBus.h"
#include "VorrelProcess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

const std::string kGuiGuid = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

class VorrelManagementGui : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "needs root and /dev/fuse";
        if (!testutil::SecretServiceBus::available() || ::access("/usr/bin/xdotool", X_OK) != 0)
            GTEST_SKIP() << "needs dbus-daemon, gnome-keyring-daemon, secret-tool and xdotool (scripts/install-deps)";
        data_ = vorrel_.data();
        mount_ = data_ + "/alice";
        repo_ = data_ + "/Vorrel/" + kGuiGuid;
        ASSERT_EQ(0, testutil::runCommand({"mkdir", "-p", "-m", "0700", data_ + "/Vorrel"}).exitCode);
        password_ = vorrel_.file("pw");
        testutil::writeFile(password_, "secret\n");
        ASSERT_EQ(0, ::chmod(password_.c_str(), 0600));
        repotool({"init", repo_, "--password-file", password_});
        testutil::writeFile(vorrel_.file("f"), "a file of alice's\n");
        repotool({"put", repo_, "/a", vorrel_.file("f"), "--password-file", password_});
        testutil::writeFile(data_ + "/usr.cfg", "alice " + kGuiGuid + " 1\n");
        // Not a first run: the computer id is there; the start-up login of
        // the account holding the key token.
        testutil::writeFile(data_ + "/settings.cfg",
                            "2 false\n4 false\n5 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\n7 alice\n");
        testutil::writeFile(data_ + "/management.cfg", "1,alice\n");
        ASSERT_EQ(0, ::chmod((data_ + "/management.cfg").c_str(), 0600));
        // Records its home and its pid, then ends.
        script("VirtualBox", "printf '%s' \"$VBOX_USER_HOME\" > \"" + vorrel_.file("home.tmp") + "\"; echo $$ > \"" +
                                 vorrel_.file("pid") + "\"; mv \"" + vorrel_.file("home.tmp") + "\" \"" +
                                 vorrel_.file("launched") + "\"");
        script("VBoxManage", "printf '7.0.12r159484\\n'");
        const std::string keyHome = vorrel_.file("keyring");
        ASSERT_EQ(0, ::mkdir(keyHome.c_str(), 0700));
        secrets_ = std::make_unique<testutil::SecretServiceBus>(keyHome);
        ASSERT_TRUE(secrets_->ok()) << secrets_->error();
        ASSERT_TRUE(secrets_->store(kGuiGuid, "secret")) << secrets_->error();
    }
    void TearDown() override
    {
        vorrel_.stop(SIGKILL);
        // A volume left by a killed program.
        if (mounted())
            testutil::runCommand({"umount", "-l", mount_});
        secrets_.reset();
    }
    void repotool(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {testutil::builtProgram("tools/repotool/repotool")};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = testutil::runCommand(argv);
        ASSERT_EQ(0, r.exitCode) << r.err;
    }
    void script(const std::string &name, const std::string &body)
    {
        testutil::writeFile(vorrel_.bin() + "/" + name, "#!/bin/sh\n" + body + "\n");
        ::chmod((vorrel_.bin() + "/" + name).c_str(), 0755);
    }
    bool mounted() { return testutil::readFile("/proc/mounts").find(" " + mount_ + " ") != std::string::npos; }
    std::vector<uint8_t> ask(uint32_t code) { return testutil::managementRequest(mport_, code); }
    uint32_t answer(uint32_t code) { return testutil::replyWord(ask(code), 1); }
    // The Login window's id once it shows; empty past the guard.
    std::string loginWindow()
    {
        std::string id;
        testutil::eventually(
            [&] {
                auto r = testutil::runCommand({"xdotool", "search", "--onlyvisible", "--name", "^Login$"});
                id = r.exitCode == 0 ? r.out.substr(0, r.out.find('\n')) : "";
                return !id.empty();
            },
            std::chrono::seconds(60));
        return id;
    }

    guitest::VorrelProcess vorrel_;
    std::string data_, mount_, repo_, password_;
    std::unique_ptr<testutil::SecretServiceBus> secrets_;
    int mport_ = 0;
};

TEST_F(VorrelManagementGui, LoginWatchedThenVirtualBoxAndLogoutThroughTheChannel)
{
    vorrel_.start({"DBUS_SESSION_BUS_ADDRESS=" + secrets_->address(),
                   "PATH=" + vorrel_.bin() + ":/usr/sbin:/usr/bin:/sbin:/bin"},
                  {"--no-dnssd", "--management", "0"});
    ASSERT_TRUE(vorrel_.waitForOutput("management port ")) << vorrel_.out() << vorrel_.errors();
    const std::string out = vorrel_.out();
    mport_ = std::stoi(out.substr(out.find("management port ") + 16));

    // The start-up login waits for its password in the Login window: 12
    // answers 1 all that time, and no session is active yet.
    ASSERT_TRUE(testutil::eventually([&] { return answer(12) == 1; }, std::chrono::seconds(60)))
        << vorrel_.out() << vorrel_.log();
    EXPECT_EQ(0u, answer(17));
    const std::string window = loginWindow();
    ASSERT_FALSE(window.empty()) << vorrel_.log();
    EXPECT_EQ(1u, answer(12));
    // The password from a file: never on a command line.
    const std::string typed = vorrel_.file("typed");
    testutil::writeFile(typed, "secret");
    ASSERT_EQ(0, ::chmod(typed.c_str(), 0600));
    // "type" takes every word after it as text: Return is a call of its own.
    // A guard of a minute on each.
    auto keys = testutil::runCommand(
        {"timeout", "60", "xdotool", "windowfocus", "--sync", window, "type", "--file", typed});
    ASSERT_EQ(0, keys.exitCode) << keys.err;
    keys = testutil::runCommand({"timeout", "60", "xdotool", "key", "Return"});
    ASSERT_EQ(0, keys.exitCode) << keys.err;
    ASSERT_TRUE(vorrel_.waitForOutput("mounted alice " + mount_ + "\n")) << vorrel_.out() << vorrel_.log();
    EXPECT_TRUE(testutil::eventually([&] { return answer(12) == 0; }, std::chrono::seconds(60)));
    EXPECT_EQ(1u, answer(17)) << "a session is active";
    EXPECT_TRUE(mounted());

    // 7 launches VirtualBox with the account's home on the volume.
    EXPECT_EQ(0u, testutil::replyWord(ask(7), 0));
    ASSERT_TRUE(testutil::eventually([&] { return testutil::fileExists(vorrel_.file("launched")); },
                                     std::chrono::seconds(60)))
        << vorrel_.out() << vorrel_.log();
    EXPECT_EQ(mount_ + "/Virtualbox", testutil::readFile(vorrel_.file("launched")));
    // VirtualBox has ended (gone, or a zombie the program reaps when it
    // looks): a logout while it runs would ask first.
    const std::string statPath = "/proc/" + std::to_string(std::stol(testutil::readFile(vorrel_.file("pid")))) + "/stat";
    ASSERT_TRUE(testutil::eventually(
        [&] {
            const std::string st = testutil::fileExists(statPath) ? testutil::readFile(statPath) : "";
            const size_t paren = st.rfind(')');
            return st.empty() || (paren != std::string::npos && paren + 2 < st.size() && st[paren + 2] == 'Z');
        },
        std::chrono::seconds(60)));

    // 3 logs out: no session, nothing mounted.
    EXPECT_EQ(0u, testutil::replyWord(ask(3), 0));
    ASSERT_TRUE(vorrel_.waitForOutput("unmounted alice\n")) << vorrel_.out() << vorrel_.log();
    EXPECT_TRUE(testutil::eventually([&] { return answer(17) == 0; }, std::chrono::seconds(60)));
    EXPECT_TRUE(testutil::eventually([&] { return answer(13) == 0; }, std::chrono::seconds(60)));
    EXPECT_FALSE(mounted());
    EXPECT_EQ(0xFFFFFFFFu, answer(16)) << "no revision without a session";
    EXPECT_EQ(0, vorrel_.stop(SIGTERM)) << vorrel_.errors();
}

TEST_F(VorrelManagementGui, APortThatIsNotOneStopsTheStart)
{
    vorrel_.start({}, {"--no-dnssd", "--management", "65536"});
    EXPECT_EQ(2, vorrel_.waitExit(std::chrono::seconds(120)));
    EXPECT_NE(std::string::npos, vorrel_.errors().find("not a port: 65536")) << vorrel_.errors();
}

} // namespace
