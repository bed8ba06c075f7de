// The login item as an XDG autostart entry in a config folder of the test.
#include "HostTestEnv.h"
#include "LoginItem.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace hosttest;
using testutil::fileExists;
using testutil::readFile;
using testutil::writeFile;

namespace {

// A folder that does not exist yet counts as empty, so tests can ask before the first entry is
// made. Names starting with a dot are skipped, which drops "." and "..". readdir gives no fixed
// order, hence the sort.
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
    // HostDirs makes the config folder but no autostart folder in it, so switching off must also
    // succeed when there is nothing to look through.
    EXPECT_EQ(setLoginItemFor(program, false), 0) << "off without an entry";
    EXPECT_TRUE(entries().empty());

    ASSERT_EQ(setLoginItemFor(program, true), 0);
    ASSERT_EQ(setLoginItemFor(program, true), 0);
    ASSERT_EQ(entries(), std::vector<std::string>{"org.vorrel.Vorrel.desktop"});
    // Compared byte for byte: the program path stands in double quotes on the Exec line.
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
    // This entry gets the default file name although it starts another program, so the name alone
    // says nothing about whose entry it is.
    ASSERT_EQ(setLoginItemFor("/opt/unrelated/tool", true), 0); // someone else's entry
    std::string other = getAutostartFolder() + "/zz-mine.desktop";
    writeFile(other, "[Desktop Entry]\nExec=/OPT/Vorrel/BIN/VORREL --hidden\n");
    // The handwritten entry already starts the program, its path differing only in case, so no
    // further file appears.
    ASSERT_EQ(setLoginItemFor(program, true), 0);
    EXPECT_EQ(entries(), (std::vector<std::string>{"org.vorrel.Vorrel.desktop", "zz-mine.desktop"}));
    EXPECT_EQ(findLoginItemFor(program), "zz-mine.desktop");
    // Off goes by the program on the Exec line: it removes zz-mine.desktop and keeps the
    // default-named entry of the unrelated tool.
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
    // Quote, dollar, backslash and percent have a meaning on an Exec line and need escaping. A
    // line break would end the line and let the rest of the path pass for a second Exec key, so it
    // is refused with EINVAL.
    const Case cases[] = {
        {"blank", "/opt/my apps/vorrel", 0},
        {"quote and dollar", "/opt/a\"b$c/vorrel", 0},
        {"backslash and percent", "/opt/a\\b%c/vorrel", 0},
        {"line break", "/opt/a\nExec=/bin/evil", EINVAL},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(setLoginItemFor(c.program, true), c.result) << c.what;
        // A refused path must not leave even a partial entry, and there is nothing to find or
        // switch off after it.
        if (c.result != 0) {
            EXPECT_TRUE(entries().empty()) << c.what;
            continue;
        }
        // The look-up is given the raw path, so it has to undo the escaping that the write
        // applied.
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
    // The closing quote and line break after the name pin it to the end of the path; a longer
    // program name would not match.
    EXPECT_NE(text.find(std::string(VORREL_TEST_PROGRAM) + "\"\n"), std::string::npos) << text;
    ASSERT_EQ(setLoginItem(false), 0);
    EXPECT_TRUE(entries().empty());
}

// Only the entry whose program is ours, whole: a longer path that merely
// begins like ours belongs to another program.
TEST(LoginItem, AnotherProgramWithALongerPathIsNotOurs)
{
    HostDirs dirs;
    const std::string program = "/opt/vorrel/bin/vorrel";
    ASSERT_EQ(setLoginItemFor(program + "-helper", true), 0);
    const std::string helper = getAutostartFolder() + "/org.vorrel.Vorrel.desktop";
    // The helper's entry took the default name. Moving it frees that name for the program's own
    // entry further down.
    ASSERT_EQ(rename(helper.c_str(), (getAutostartFolder() + "/helper.desktop").c_str()), 0);
    // Here the path is only an argument of another program, which must not count as starting it.
    writeFile(getAutostartFolder() + "/args.desktop", "[Desktop Entry]\nExec=/usr/bin/tool " + program + "\n");
    EXPECT_EQ(findLoginItemFor(program), "");
    ASSERT_EQ(setLoginItemFor(program, false), 0);
    EXPECT_EQ(entries(), (std::vector<std::string>{"args.desktop", "helper.desktop"}))
        << "nothing of another's removed";
    ASSERT_EQ(setLoginItemFor(program, true), 0);
    EXPECT_EQ(entries(), (std::vector<std::string>{"args.desktop", "helper.desktop", "org.vorrel.Vorrel.desktop"}));
    EXPECT_EQ(findLoginItemFor(program), "org.vorrel.Vorrel.desktop");
    // Off removes every entry that starts the program, and only those.
    writeFile(getAutostartFolder() + "/again.desktop", "[Desktop Entry]\nExec=\"" + program + "\" --tray\n");
    // Removes two entries, the default one and again.desktop, whose path is quoted and followed by
    // an option.
    ASSERT_EQ(setLoginItemFor(program, false), 0);
    EXPECT_EQ(entries(), (std::vector<std::string>{"args.desktop", "helper.desktop"}));
}

// A hidden entry is off; switching on takes its Hidden line out.
TEST(LoginItem, OnClearsHidden)
{
    HostDirs dirs;
    const std::string program = "/opt/vorrel/bin/vorrel";
    // HostDirs has already made this folder, so "exists" is as good an answer as success.
    ASSERT_EQ(mkdir(dirs.root().c_str(), 0700) == 0 || errno == EEXIST, true);
    ASSERT_EQ(setLoginItemFor("/x", true), 0); // makes the folder
    ASSERT_EQ(setLoginItemFor("/x", false), 0);
    const std::string mine = getAutostartFolder() + "/mine.desktop";
    // The Hidden line stands between others, so taking it out must leave the lines before and
    // after it as they were.
    writeFile(mine, "[Desktop Entry]\nType=Application\nExec=" + program + "\nHidden=true\nName=Mine\n");
    EXPECT_EQ(findLoginItemFor(program), "") << "a hidden entry is not present";
    // The hidden entry is changed in place; a second file under the default name would fail the
    // next check.
    ASSERT_EQ(setLoginItemFor(program, true), 0);
    EXPECT_EQ(entries(), std::vector<std::string>{"mine.desktop"});
    EXPECT_EQ(readFile(mine), "[Desktop Entry]\nType=Application\nExec=" + program + "\nName=Mine\n");
    EXPECT_EQ(findLoginItemFor(program), "mine.desktop");
}

// What is written is what the desktop loads and runs: GLib's own launcher
// starts each entry, whatever the path holds.
TEST(LoginItem, WrittenEntriesLaunch)
{
    if (testutil::runCommand({"gio", "version"}).exitCode != 0)
        GTEST_SKIP() << "needs gio";
    HostDirs dirs;
    // Each name holds something that the quoting or the percent codes of an Exec line would alter.
    // "per%%two" shows that a percent already doubled in the path stays two characters.
    for (const char *sub : {"plain", "with blank", "quote\"dollar$", "back\\slash", "per%cent", "per%%two"}) {
        // A new folder on each pass, so a marker left by an earlier program cannot count for this
        // one.
        testutil::TempDir bin;
        const std::string folder = bin.path() + "/" + sub;
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        const std::string program = folder + "/vorrel";
        // Kept outside the oddly named folder, so the script's own quoting does not have to cope
        // with those characters.
        const std::string marker = bin.file("ran");
        writeFile(program, "#!/bin/sh\necho ran > \"" + marker + "\"\n");
        ASSERT_EQ(chmod(program.c_str(), 0700), 0);
        ASSERT_EQ(setLoginItemFor(program, true), 0) << sub;
        const std::string entry = getAutostartFolder() + "/org.vorrel.Vorrel.desktop";
        testutil::CommandResult r = testutil::runCommand({"gio", "launch", entry});
        EXPECT_EQ(r.exitCode, 0) << sub << ": " << r.err << "\n" << readFile(entry);
        // The launcher's exit does not show that the program has run, so the marker is awaited for
        // up to 30 seconds.
        EXPECT_TRUE(testutil::eventually([&] { return testutil::fileExists(marker); }, std::chrono::seconds(30)))
            << sub << ": " << readFile(entry);
        EXPECT_EQ(findLoginItemFor(program), "org.vorrel.Vorrel.desktop") << sub;
        ASSERT_EQ(setLoginItemFor(program, false), 0);
        EXPECT_TRUE(entries().empty()) << sub;
    }
}

} // namespace
