// The desktop program as its own process on this test program's display:
// its first start, its end on each stop signal, and a start whose DNS-SD
// advertisement fails.
#include "GuiTestEnv.h"
#include "TestUtil.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

class VorrelProcess {
public:
    // A fresh home without any data folder; PATH holds only a fake xdg-open
    // that records what it was asked to open.
    VorrelProcess()
    {
        home_ = dir_.file("home");
        ::mkdir(home_.c_str(), 0700);
        bin_ = dir_.file("bin");
        ::mkdir(bin_.c_str(), 0700);
        testutil::writeFile(bin_ + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"" + dir_.file("opened") +
                                                     "\"\n");
        ::chmod((bin_ + "/xdg-open").c_str(), 0755);
    }
    ~VorrelProcess() { stop(SIGKILL); }

    // Runs in another process's home (its data folder) from the next start.
    void useHomeOf(const VorrelProcess &other) { home_ = other.home_; }
    pid_t pid() const { return pid_; }
    std::string data() const { return home_ + "/.local/share/org.vorrel.Vorrel"; }
    std::string out() const { return testutil::readFile(dir_.file("out")); }
    std::string log() const { return testutil::readFile(data() + "/debug.log"); }
    std::string opened() const { return testutil::readFile(dir_.file("opened")); }

    void start(const std::vector<std::string> &extraEnv = {}, const std::vector<std::string> &args = {})
    {
        std::vector<std::string> env;
        for (char **e = environ; *e != nullptr; e++) {
            const std::string s = *e;
            for (const char *drop : {"HOME=", "XDG_", "PATH=", "DBUS_", "LANG=", "LC_"})
                if (s.rfind(drop, 0) == 0)
                    goto skip;
            env.push_back(s);
        skip:;
        }
        env.push_back("HOME=" + home_);
        // Only the fakes: no VirtualBox, whatever this machine has installed.
        env.push_back("PATH=" + bin_);
        env.push_back("DISPLAY=" + guitest::display());
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        std::vector<std::string> argv = {testutil::builtProgram("tools/vorrel/vorrel"), "--listen", "127.0.0.1",
                                         "--port", "0"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char *> cargv, cenv;
        for (auto &a : argv)
            cargv.push_back(a.data());
        cargv.push_back(nullptr);
        for (auto &e : env)
            cenv.push_back(e.data());
        cenv.push_back(nullptr);
        const std::string outPath = dir_.file("out"), errPath = dir_.file("err");
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::closefrom(3);
            ::execve(cargv[0], cargv.data(), cenv.data());
            ::_exit(127);
        }
    }

    // Waits (a guard of a minute) for `text` in the program's output.
    bool waitForOutput(const std::string &text)
    {
        return testutil::eventually([&] { return out().find(text) != std::string::npos || exited(); },
                                    std::chrono::seconds(60)) &&
               out().find(text) != std::string::npos;
    }
    bool waitForLog(const std::string &text)
    {
        return testutil::eventually([&] { return log().find(text) != std::string::npos || exited(); },
                                    std::chrono::seconds(60)) &&
               log().find(text) != std::string::npos;
    }

    // Sends the signal and waits for the exit: the status, or 1000 + the
    // signal that ended it, or -1 when it did not end within two minutes.
    int stop(int signal)
    {
        if (pid_ <= 0)
            return status_;
        ::kill(pid_, signal);
        return waitExit(std::chrono::seconds(120));
    }

    int waitExit(std::chrono::seconds limit)
    {
        if (pid_ <= 0)
            return status_;
        if (!testutil::eventually([&] { return exited(); }, limit)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return -1;
        }
        return status_;
    }

    std::string errors() const { return testutil::readFile(dir_.file("err")); }

private:
    bool exited()
    {
        if (pid_ <= 0)
            return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_)
            return false;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
        pid_ = -1;
        return true;
    }

    testutil::TempDir dir_;
    std::string home_, bin_;
    pid_t pid_ = -1;
    int status_ = -1;
};

} // namespace

TEST(VorrelProgram, FirstStartMakesItsFolderSettingsAndId)
{
    VorrelProcess vorrel;
    vorrel.start({}, {"--no-dnssd"});
    ASSERT_TRUE(vorrel.waitForOutput("\nid ")) << vorrel.out() << vorrel.errors();
    const std::string out = vorrel.out();
    const size_t at = out.find("\nid ") + 4;
    const std::string id = out.substr(at, out.find('\n', at) - at);
    EXPECT_EQ(36u, id.size()) << id;
    struct stat st;
    ASSERT_EQ(0, ::stat(vorrel.data().c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    const std::string settings = testutil::readFile(vorrel.data() + "/settings.cfg");
    EXPECT_NE(std::string::npos, settings.find("2 true\n")) << settings;
    EXPECT_NE(std::string::npos, settings.find("4 false\n")) << settings;
    EXPECT_NE(std::string::npos, settings.find("5 " + id + "\n")) << settings;
    // The welcome page through the redirector; no VirtualBox on this PATH.
    ASSERT_TRUE(vorrel.waitForLog("notice: Vorrel: VirtualBox is not installed: Welcome to Vorrel!"));
    EXPECT_TRUE(testutil::eventually([&] { return !vorrel.opened().empty(); }, std::chrono::seconds(60)));
    EXPECT_EQ("https://www.example.org/redirect?dest=vrlhelpwelcome\n", vorrel.opened());
    // This display has no system tray: the icon is made and waits for one.
    EXPECT_TRUE(vorrel.waitForLog("no system tray is running")) << vorrel.log();
    EXPECT_EQ(0, vorrel.stop(SIGTERM)) << vorrel.errors();
}

TEST(VorrelProgram, EachStopSignalEndsItWithStatusZero)
{
    struct Case {
        int sent;
        int logged;
    } cases[] = {{SIGTERM, 15}, {SIGINT, 15}, {SIGHUP, 1}, {SIGABRT, 6}};
    for (const Case &c : cases) {
        VorrelProcess vorrel;
        vorrel.start({}, {"--no-dnssd"});
        ASSERT_TRUE(vorrel.waitForOutput("\nid ")) << c.sent << vorrel.errors();
        // The start is over once the program logs its own icon's state or
        // runs its loop; the signal may come at any point after the start.
        EXPECT_EQ(0, vorrel.stop(c.sent)) << c.sent << "\n" << vorrel.errors();
        EXPECT_NE(std::string::npos,
                  vorrel.log().find("Terminating application from OnExitHandler(" + std::to_string(c.logged) + ")"))
            << c.sent << "\n"
            << vorrel.log();
    }
}

TEST(VorrelProgram, AFailedDnsSdStartShowsNotice21AndEndsWith255)
{
    VorrelProcess vorrel;
    // No system bus: the zero-configuration daemon cannot be reached.
    vorrel.start({"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/bus"});
    ASSERT_TRUE(vorrel.waitForLog("notice: Vorrel: Zero-conf service is not running: ")) << vorrel.log();
    EXPECT_NE(std::string::npos, vorrel.log().find("error launching the zeroconf thread"));
    EXPECT_EQ(std::string::npos, vorrel.out().find("advertised"));
    // The start stopped before the icon was made.
    EXPECT_EQ(std::string::npos, vorrel.log().find("no system tray is running"));
    // It waits for the notice to be read; a stop signal ends it as failed.
    EXPECT_EQ(255, vorrel.stop(SIGTERM)) << vorrel.errors();
}

TEST(VorrelProgram, AFolderInUseOrUnreadableSettingsStopTheStart)
{
    VorrelProcess first;
    first.start({}, {"--no-dnssd"});
    ASSERT_TRUE(first.waitForOutput("\nid ")) << first.errors();
    const std::string firstLog = first.log();

    VorrelProcess second;
    second.useHomeOf(first);
    second.start({}, {"--no-dnssd"});
    EXPECT_EQ(1, second.waitExit(std::chrono::seconds(120)));
    EXPECT_NE(std::string::npos, second.errors().find("in use by process " + std::to_string(first.pid())))
        << second.errors();
    // The first one's log was neither moved aside nor cut.
    EXPECT_FALSE(testutil::fileExists(first.data() + "/debug.log.old"));
    EXPECT_EQ(0u, first.log().rfind(firstLog, 0));
    EXPECT_EQ(0, first.stop(SIGTERM)) << first.errors();

    // Settings that cannot be read (a folder in the file's place) are left
    // alone and end the start.
    const std::string settings = first.data() + "/settings.cfg";
    ASSERT_EQ(0, ::unlink(settings.c_str()));
    ASSERT_EQ(0, ::mkdir(settings.c_str(), 0700));
    VorrelProcess third;
    third.useHomeOf(first);
    third.start({}, {"--no-dnssd"});
    EXPECT_EQ(1, third.waitExit(std::chrono::seconds(120)));
    EXPECT_NE(std::string::npos, third.errors().find("settings.cfg")) << third.errors();
    struct stat st;
    ASSERT_EQ(0, ::stat(settings.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}
