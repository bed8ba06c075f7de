// The application's preferences: what each key reads as, which writes erase,
// the login item switched by key 2, and "settings.cfg" after every change.
#include "AppSettings.h"
#include "HostTestEnv.h"
#include "LogCapture.h"
#include "LoginItem.h"

#include <gtest/gtest.h>

using namespace hosttest;
using testutil::readFile;

namespace {

// Puts AppSettings to work in a temporary data folder and checks three views of a preference: the
// raw entry in preferencesMap(), what getPreference makes of it, and the bytes of "settings.cfg".
// Reading rules are tested by filling the map directly, writing rules by going through
// setPreference. HostDirs comes before the AppSettings object in each test, because the object
// loads its files while it is being built.
TEST(AppSettings, WhatEachKeyReadsAs)
{
    HostDirs dirs;
    struct Case {
        const char *what;
        int key;
        const char *stored; // nullptr: absent
        std::string reads;
    };
    // Key 2 is true unless it is exactly "false", so "FALSE", "no" and "" all read as "true". Key
    // 4 is the mirror: only exactly "true" counts, so "TRUE" reads as "false".
    const Case cases[] = {
        {"1 stored", 1, "x", "x"},
        {"1 absent", 1, nullptr, ""},
        {"2 false", 2, "false", "false"},
        {"2 true", 2, "true", "true"},
        {"2 FALSE", 2, "FALSE", "true"},
        {"2 other", 2, "no", "true"},
        {"2 empty", 2, "", "true"},
        {"2 absent", 2, nullptr, "true"},
        {"3 false", 3, "false", "false"},
        {"3 absent", 3, nullptr, "true"},
        {"4 true", 4, "true", "true"},
        {"4 TRUE", 4, "TRUE", "false"},
        {"4 empty", 4, "", "false"},
        {"4 absent", 4, nullptr, "false"},
        {"5 stored", 5, "0F8A3C2E-1B2D-4E5F-8A9B-0C1D2E3F4A5B", "0F8A3C2E-1B2D-4E5F-8A9B-0C1D2E3F4A5B"},
        {"5 absent", 5, nullptr, ""},
        {"6 stored", 6, "1765950000", "1765950000"},
        {"6 absent", 6, nullptr, ""},
        {"7 stored", 7, "alice", "alice"},
        {"7 absent", 7, nullptr, ""},
    };
    AppSettings s;
    for (const Case &c : cases) {
        // A new capture for each row: the message logged by "1 absent" must not be found again
        // when "2 false" is checked.
        testutil::LogCapture log;
        s.preferencesMap().clear();
        if (c.stored != nullptr)
            s.preferencesMap()[c.key] = c.stored;
        EXPECT_EQ(s.getPreference(c.key), c.reads) << c.what;
        // Compares two conditions, so it also fails when a row other than "1 absent" logs the
        // message.
        EXPECT_EQ(log.contains("ERROR: do not use SAVED_PREF_PATH"), c.key == 1 && c.stored == nullptr) << c.what;
    }
}

TEST(AppSettings, WritesEraseOrStoreAndRewriteTheFile)
{
    HostDirs dirs;
    struct Case {
        const char *what;
        int key;
        std::string value;
        std::string file; // "settings.cfg" afterwards, starting from "4 true\n7 bob\n"
        std::string reads;
    };
    // An empty value erases key 7 but is kept for keys 4 and 5, as a line with the key and a
    // space. A new key 6 lands between 4 and 7, since the file follows key order.
    const Case cases[] = {
        {"7 empty erases", 7, "", "4 true\n", ""},
        {"7 set", 7, "carol", "4 true\n7 carol\n", "carol"},
        {"4 empty is stored empty", 4, "", "4 \n7 bob\n", "false"},
        {"6 set", 6, "1765950000", "4 true\n6 1765950000\n7 bob\n", "1765950000"},
        {"5 empty is stored", 5, "", "4 true\n5 \n7 bob\n", ""},
    };
    for (const Case &c : cases) {
        AppSettings s;
        // Assigning the whole map drops whatever was loaded from the file the previous row left
        // behind.
        s.preferencesMap() = {{4, "true"}, {7, "bob"}};
        EXPECT_TRUE(s.setPreference(c.key, c.value)) << c.what;
        EXPECT_EQ(readFile(dirs.appData("settings.cfg")), c.file) << c.what;
        EXPECT_EQ(s.getPreference(c.key), c.reads) << c.what;
    }
}

TEST(AppSettings, KeyTwoSwitchesTheLoginItemFirst)
{
    HostDirs dirs;
    AppSettings s;
    std::vector<std::pair<bool, std::string>> calls; // the switch and the file as it was then
    s.setLoginItemSwitch([&](bool on) {
        // The file is read before the login item is touched, so each recorded pair shows what was
        // on disk when the switch was called.
        calls.push_back({on, readFile(dirs.appData("settings.cfg"))});
        return setLoginItemFor("/opt/vorrel/bin/vorrel", on);
    });
    ASSERT_TRUE(s.setPreference(2, "true"));
    EXPECT_EQ(findLoginItemFor("/opt/vorrel/bin/vorrel"), "org.vorrel.Vorrel.desktop");
    EXPECT_EQ(readFile(dirs.appData("settings.cfg")), "2 true\n");
    ASSERT_TRUE(s.setPreference(2, "false"));
    EXPECT_EQ(findLoginItemFor("/opt/vorrel/bin/vorrel"), "");
    EXPECT_EQ(readFile(dirs.appData("settings.cfg")), "2 false\n");
    // Empty erases key 2: its line goes and it reads as "true" again, while the switch is called
    // with false, as calls[2] shows.
    ASSERT_TRUE(s.setPreference(2, ""));
    EXPECT_EQ(readFile(dirs.appData("settings.cfg")), "");
    EXPECT_EQ(s.getPreference(2), "true");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], std::make_pair(true, std::string("")));
    EXPECT_EQ(calls[1], std::make_pair(false, std::string("2 true\n"))) << "switched before the file is written";
    EXPECT_EQ(calls[2], std::make_pair(false, std::string("2 false\n")));
}

TEST(AppSettings, ValuesThatWouldForgeALineAreRefused)
{
    HostDirs dirs;
    AppSettings s;
    ASSERT_TRUE(s.setPreference(4, "true"));
    // The last value needs its explicit length of 3; built from the literal alone it would end at
    // the NUL and be a plain "a".
    for (const std::string &v : {std::string("bob\n2 false"), std::string("a b"), std::string(128, 'x'),
                                 std::string("x\r"), std::string("a\0b", 3)}) {
        EXPECT_FALSE(s.setPreference(7, v)) << v;
        EXPECT_FALSE(s.setPreference(2, v)) << v;
    }
    EXPECT_EQ(readFile(dirs.appData("settings.cfg")), "4 true\n");
    // 127 bytes is the longest value accepted, one less than the refused 128.
    EXPECT_TRUE(s.setPreference(7, std::string(127, 'x')));
}

TEST(AppSettings, LoadsAtStartAndMakesAComputerIdEntry)
{
    HostDirs dirs;
    // Both files must exist before the object is built. The empty line in the middle must not hide
    // key 7 after it.
    testutil::writeFile(dirs.appData("settings.cfg"), "4 true\n\n7 bob\n");
    testutil::writeFile(dirs.appData("usr.cfg"), "bob 0F8A3C2E-1B2D-4E5F-8A9B-0C1D2E3F4A5B 1\n");
    AppSettings s;
    EXPECT_EQ(s.getPreference(7), "bob");
    EXPECT_EQ(s.getPreference(4), "true");
    EXPECT_TRUE(s.usrProfiles().hasKeyToken("bob"));
    EXPECT_EQ(s.getComputerId(), "");
    // Key 5 has an entry now although the file has no line for it; its value is still empty.
    EXPECT_EQ(s.preferencesMap().count(5), 1u);
}

// A preference whose save failed is not kept: the next save of another key
// would write it after all.
TEST(AppSettings, AChangeThatCouldNotBeSavedIsNotKept)
{
    HostDirs dirs;
    AppSettings s;
    s.setLoginItemSwitch(nullptr);
    ASSERT_TRUE(s.setPreference(6, "100"));
    const std::string folder = dirs.appData();
    ASSERT_EQ(rename(folder.c_str(), (folder + ".away").c_str()), 0);
    // With a plain file where the folder was, nothing can be created below that path. Unlike
    // taking away permissions, this also stops root.
    testutil::writeFile(folder, "");
    EXPECT_FALSE(s.setPreference(6, "200"));
    EXPECT_FALSE(s.setPreference(7, "bob"));
    // A failed save puts back the old value of a key that had one, and a key that was new reads as
    // absent again.
    EXPECT_EQ(s.getPreference(6), "100");
    EXPECT_EQ(s.getPreference(7), "");
    // The plain file has to go first, as a folder cannot be renamed onto it.
    ASSERT_EQ(unlink(folder.c_str()), 0);
    ASSERT_EQ(rename((folder + ".away").c_str(), folder.c_str()), 0);
    // Saving key 4 writes the whole map, so a "200" or "bob" left in memory would show up in the
    // file.
    ASSERT_TRUE(s.setPreference(4, "true"));
    EXPECT_EQ(readFile(dirs.appData("settings.cfg")), "4 true\n6 100\n");
}

} // namespace
