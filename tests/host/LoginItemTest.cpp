// The login item as an XDG autostart entry in a config folder of the test.
#include "HostTestEnv.h"
#include "LoginItem.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace hosttest;
using testutil::fileExists;
using testutil::readFile;
using testutil::writeFile;

namespace {

std::vector<std::string> entries()
{
    std::vector<std::string> names;
    DIR *d = opendir(getAutostartFolder().c_str());
    if (d == nullptr)
        return names;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

TEST(LoginItem, OnTwiceLeavesOneEntryOffRemovesIt)
{
    HostDirs dirs;
    const std::string program = "/opt/vorrel/bin/vorrel";
    EXPECT_EQ(getAutostartFolder(), dirs.root() + "/config/autostart");
    EXPECT_EQ(setLoginItemFor(program, false), 0) << "off without an entry";
    EXPECT_TRUE(entries().empty());

    ASSERT_EQ(setLoginItemFor(program, true), 0);
    ASSERT_EQ(setLoginItemFor(program, true), 0);
    ASSERT_EQ(entries(), std::vector<std::string>{"org.vorrel.Vorrel.desktop"});
    EXPECT_EQ(readFile(getAutostartFolder() + "/org.vorrel.Vorrel.desktop"),
              "[Desktop Entry]\nType=Application\nName=Vorrel\nExec=\"/opt/vorrel/bin/vorrel\"\n"
              "X-GNOME-Autostart-enabled=true\n");
    EXPECT_EQ(findLoginItemFor(program), "org.vorrel.Vorrel.desktop");
    EXPECT_EQ(findLoginItemFor("/opt/other/bin/other"), "");

    ASSERT_EQ(setLoginItemFor(program, false), 0);
    EXPECT_TRUE(entries().empty());
}

TEST(LoginItem, AnEntryNamingTheProgramInAnotherCaseCountsAsPresent)
{
    HostDirs dirs;
    const std::string program = "/opt/vorrel/bin/vorrel";
    ASSERT_EQ(setLoginItemFor("/opt/unrelated/tool", true), 0); // someone else's entry
    std::string other = getAutostartFolder() + "/zz-mine.desktop";
    writeFile(other, "[Desktop Entry]\nExec=/OPT/Vorrel/BIN/VORREL --hidden\n");
    ASSERT_EQ(setLoginItemFor(program, true), 0);
    EXPECT_EQ(entries(), (std::vector<std::string>{"org.vorrel.Vorrel.desktop", "zz-mine.desktop"}));
    EXPECT_EQ(findLoginItemFor(program), "zz-mine.desktop");
    ASSERT_EQ(setLoginItemFor(program, false), 0);
    EXPECT_FALSE(fileExists(other));
    EXPECT_EQ(findLoginItemFor("/opt/unrelated/tool"), "org.vorrel.Vorrel.desktop");
}

TEST(LoginItem, PathsWithQuotingCharactersRoundTrip)
{
    HostDirs dirs;
    struct Case {
        const char *what;
        std::string program;
        int result;
    };
    const Case cases[] = {
        {"blank", "/opt/my apps/vorrel", 0},
        {"quote and dollar", "/opt/a\"b$c/vorrel", 0},
        {"backslash and percent", "/opt/a\\b%c/vorrel", 0},
        {"line break", "/opt/a\nExec=/bin/evil", EINVAL},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(setLoginItemFor(c.program, true), c.result) << c.what;
        if (c.result != 0) {
            EXPECT_TRUE(entries().empty()) << c.what;
            continue;
        }
        EXPECT_EQ(findLoginItemFor(c.program), "org.vorrel.Vorrel.desktop") << c.what;
        EXPECT_EQ(setLoginItemFor(c.program, false), 0) << c.what;
        EXPECT_TRUE(entries().empty()) << c.what;
    }
}

TEST(LoginItem, TheInstalledProgramIsTheRunningOne)
{
    HostDirs dirs;
    ASSERT_EQ(setLoginItem(true), 0);
    std::string text = readFile(getAutostartFolder() + "/org.vorrel.Vorrel.desktop");
    EXPECT_NE(text.find(std::string(VORREL_TEST_PROGRAM) + "\"\n"), std::string::npos) << text;
    ASSERT_EQ(setLoginItem(false), 0);
    EXPECT_TRUE(entries().empty());
}

} // namespace
