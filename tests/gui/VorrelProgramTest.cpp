// The desktop program as its own process on this test program's display:
// its first start, its end on each stop signal, and a start whose DNS-SD
// advertisement fails.
#include "VorrelProcess.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/stat.h>

using guitest::VorrelProcess;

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
