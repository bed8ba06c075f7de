// "settings.cfg" and "usr.cfg": byte-exact writing, reading line by line
// (empty and bad lines skipped, never the lines after them), entries that
// would forge a line left out, and a failed write that keeps the old file.
#include "AppSettings.h"
#include "DesktopUtils.h"
#include "HostTestEnv.h"
#include "SyncCallAm.h"
#include "LogCapture.h"
#include "SysCallThread.h"
#include "TmpfsMount.h"

#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace hosttest;
using testutil::readFile;
using testutil::writeFile;

namespace {

// Checks the reader and writer of each file against exact bytes and against maps, first round
// trip, then bad input, then failing disks and unreadable files. The two readers differ:
// getTarvenixPreferences adds to the map it is given, while getUsrProfiles empties it first. The
// writers leave out entries the format cannot carry and still succeed; they return false when the
// file itself cannot be written. The last test goes through AppSettings, where a failed load also
// blocks later saves.
TEST(ConfigFiles, WrittenByteExactInKeyAndNameOrder)
{
    HostDirs dirs;
    // Keys sort as numbers, not as text: -3 comes first and 257 after 7, though "257" would sort
    // before "7" as a string.
    PreferencesMap prefs = {{7, "bob"}, {2, "true"}, {257, kG1}, {4, ""}, {-3, "neg"}, {5, kG2}};
    ASSERT_TRUE(setTarvenixPreferences(prefs));
    EXPECT_EQ(readFile(dirs.appData("settings.cfg")),
              "-3 neg\n2 true\n4 \n5 " + kG2 + "\n7 bob\n257 " + kG1 + "\n");

    // Names sort by byte value and case matters, so "Alice" and "alice" are two accounts and the
    // capital one comes first.
    UsrProfilesMap accounts = {{"bob", {kG2, true}}, {"Alice", {kG1, false}}, {"alice", {kG1, false}}};
    ASSERT_TRUE(saveUsrProfiles(accounts));
    EXPECT_EQ(readFile(dirs.appData("usr.cfg")),
              "Alice " + kG1 + " 0\nalice " + kG1 + " 0\nbob " + kG2 + " 1\n");

    // And read back as written (an empty value does not survive, as the
    // format cannot hold one).
    PreferencesMap back;
    getTarvenixPreferences(back);
    prefs.erase(4);
    EXPECT_EQ(back, prefs);
    UsrProfilesMap accountsBack;
    getUsrProfiles(accountsBack);
    EXPECT_EQ(accountsBack, accounts);
    EXPECT_FALSE(testutil::fileExists(dirs.appData("settings.cfg.tmp")));
    EXPECT_FALSE(testutil::fileExists(dirs.appData("usr.cfg.tmp")));
}

TEST(ConfigFiles, PreferencesReaderTakesEveryGoodLine)
{
    HostDirs dirs;
    struct Case {
        const char *what;
        std::string file;
        PreferencesMap expected; // read into a map holding {9: "kept"}
    };
    // The two sides of the length limit: 127 bytes are kept, and at 128 the whole line is skipped,
    // not cut short.
    const std::string longValue(128, 'v');
    const std::string maxValue(127, 'v');
    // A line needs a whole number that fits an int and then a value. "2x" fails as a key, and so
    // does 99999999999, which is beyond 2147483647. A line without a value changes nothing: after
    // "6 123" and "6 " key 6 is still "123".
    const Case cases[] = {
        {"plain", "2 true\n4 false\n", {{2, "true"}, {4, "false"}, {9, "kept"}}},
        {"an empty line does not end the file", "2 true\n\n4 false\n", {{2, "true"}, {4, "false"}, {9, "kept"}}},
        {"blank lines and no final newline", "  \n2 true\n\t\n4 false", {{2, "true"}, {4, "false"}, {9, "kept"}}},
        {"key without value stores nothing", "6 123\n6 \n", {{6, "123"}, {9, "kept"}}},
        {"no value carried over", "2 true\n6 \n", {{2, "true"}, {9, "kept"}}},
        {"only the first token", "2 true extra words\n", {{2, "true"}, {9, "kept"}}},
        {"not a number", "abc def\nx2 true\n2x true\n4 yes\n", {{4, "yes"}, {9, "kept"}}},
        {"key out of range", "99999999999 x\n4 yes\n", {{4, "yes"}, {9, "kept"}}},
        {"later line wins", "2 a\n2 b\n", {{2, "b"}, {9, "kept"}}},
        {"file value replaces", "9 new\n", {{9, "new"}}},
        {"127 bytes kept", "5 " + maxValue + "\n", {{5, maxValue}, {9, "kept"}}},
        {"128 bytes skipped, next line read", "5 " + longValue + "\n7 bob\n", {{7, "bob"}, {9, "kept"}}},
        {"carriage returns are white space", "2 true\r\n4 x\r\n", {{2, "true"}, {4, "x"}, {9, "kept"}}},
        {"empty file", "", {{9, "kept"}}},
    };
    for (const Case &c : cases) {
        writeFile(dirs.appData("settings.cfg"), c.file);
        // Key 9 is there beforehand to show that the reader merges: it survives each file that
        // does not name it, and "9 new" replaces it.
        PreferencesMap prefs = {{9, "kept"}};
        getTarvenixPreferences(prefs);
        EXPECT_EQ(prefs, c.expected) << c.what;
    }
}

TEST(ConfigFiles, AccountsReaderTakesEveryGoodLine)
{
    HostDirs dirs;
    struct Case {
        const char *what;
        std::string file;
        UsrProfilesMap expected;
    };
    // The flag is read as a leading number, so "1x" counts as 1, although "2x" is no valid key in
    // "settings.cfg". 0 means no token, -1 drops the line, and other numbers such as 2 or -7 mean
    // the token is held.
    const Case cases[] = {
        {"plain", "alice " + kG1 + " 0\nbob " + kG2 + " 1\n", {{"alice", {kG1, false}}, {"bob", {kG2, true}}}},
        {"an empty line does not end the file", "alice " + kG1 + " 0\n\n\nbob " + kG2 + " 1\n",
         {{"alice", {kG1, false}}, {"bob", {kG2, true}}}},
        {"flags other than 0 and 1 hold the token", "a " + kG1 + " 2\nb " + kG1 + " -7\nc " + kG1 + " 1x\n",
         {{"a", {kG1, true}}, {"b", {kG1, true}}, {"c", {kG1, true}}}},
        {"flag -1 skipped", "a " + kG1 + " -1\nb " + kG1 + " 0\n", {{"b", {kG1, false}}}},
        {"flag missing skipped", "a " + kG1 + "\nb " + kG1 + " 0\n", {{"b", {kG1, false}}}},
        {"flag not a number skipped", "a " + kG1 + " x\nb " + kG1 + " 0\n", {{"b", {kG1, false}}}},
        {"later line for a name wins", "a " + kG1 + " 0\na " + kG2 + " 1\n", {{"a", {kG2, true}}}},
        {"GUID not of the UUID shape skipped", "a .. 0\nb  0\nc " + kG1 + "x 0\nd " + kG1 + " 0\n",
         {{"d", {kG1, false}}}},
        {"names the folder uses for itself skipped",
         "Vorrel " + kG1 + " 0\nsettings.cfg " + kG1 + " 0\n.. " + kG1 + " 0\nok " + kG1 + " 1\n",
         {{"ok", {kG1, true}}}},
        {"a name longer than 127 bytes skipped", std::string(128, 'n') + " " + kG1 + " 0\nok " + kG1 + " 0\n",
         {{"ok", {kG1, false}}}},
        {"extra fields ignored", "a " + kG1 + " 1 more\n", {{"a", {kG1, true}}}},
        {"empty file", "", {}},
    };
    for (const Case &c : cases) {
        writeFile(dirs.appData("usr.cfg"), c.file);
        // The stale entry is in none of the expected maps: accounts missing from the file must
        // disappear, even when the file is empty.
        UsrProfilesMap accounts = {{"stale", {kG2, true}}};
        getUsrProfiles(accounts);
        EXPECT_EQ(accounts, c.expected) << c.what;
    }
}

TEST(ConfigFiles, MissingFilesAreLoggedOnce)
{
    HostDirs dirs;
    testutil::LogCapture log;
    PreferencesMap prefs = {{2, "false"}};
    getTarvenixPreferences(prefs);
    // A missing file leaves the preferences as they were, so defaults set by the caller survive,
    // whereas the accounts below are emptied.
    EXPECT_EQ(prefs, (PreferencesMap{{2, "false"}}));
    UsrProfilesMap accounts = {{"a", {kG1, true}}};
    getUsrProfiles(accounts);
    EXPECT_TRUE(accounts.empty());
    EXPECT_EQ(log.count("ERROR: getTarvenixPreferences: Could not open file " + dirs.appData("settings.cfg")), 1u);
    EXPECT_EQ(log.count("ERROR: getUsrProfiles: Could not open file " + dirs.appData("usr.cfg")), 1u);
}

// A value or name with a line break would add a line of its own to the file:
// such an entry is left out, and nothing is forged.
TEST(ConfigFiles, EntriesThatWouldForgeALineAreLeftOut)
{
    HostDirs dirs;
    testutil::LogCapture log;
    PreferencesMap prefs = {{2, "false"}, {7, "bob\n2 true"}, {5, "a b"}, {6, std::string(128, '1')}};
    // Leaving entries out is not a failure: the save returns true and writes the one entry that is
    // good.
    ASSERT_TRUE(setTarvenixPreferences(prefs));
    EXPECT_EQ(readFile(dirs.appData("settings.cfg")), "2 false\n");
    UsrProfilesMap accounts = {{"eve\nmallory", {kG1, true}}, {"ok", {kG2 + "\nx " + kG1 + " 1", false}},
                               {"Vorrel", {kG1, true}}, {"bob", {kG2, false}}};
    ASSERT_TRUE(saveUsrProfiles(accounts));
    EXPECT_EQ(readFile(dirs.appData("usr.cfg")), "bob " + kG2 + " 0\n");
    // Three from each map: keys 5, 6 and 7, then "eve\nmallory", "ok" with its broken GUID, and
    // the reserved name "Vorrel".
    EXPECT_EQ(log.count("left out"), 6u);
}

// The new file replaces the old one whole: on a full disk the write fails
// and the old file is still there, byte for byte.
TEST(ConfigFiles, AFailedWriteKeepsTheOldFile)
{
    TMPFS_OR_SKIP(disk, "size=64k");
    // Moves the data folder onto the small disk. HostDirs is not used here, so the folder has to
    // be made by hand on the next line.
    ScopedEnv data("XDG_DATA_HOME", disk.path().c_str());
    ASSERT_EQ(mkdir(getAppDataPath().c_str(), 0775), 0);
    PreferencesMap small = {{2, "true"}, {7, "bob"}};
    UsrProfilesMap few = {{"bob", {kG1, true}}};
    ASSERT_TRUE(setTarvenixPreferences(small));
    ASSERT_TRUE(saveUsrProfiles(few));
    // The old contents are read before the disk is filled, to have something to compare with after
    // the failed saves.
    std::string settingsBefore = readFile(getAppDataPath("settings.cfg"));
    std::string usrBefore = readFile(getAppDataPath("usr.cfg"));
    testutil::fillUp(disk.file("filler"));

    PreferencesMap many;
    UsrProfilesMap lots;
    // Both maps are larger than the whole 64k disk, so neither could fit even with the filler
    // gone: the preferences take 2000 lines of 106 bytes, 212000 in all, and the accounts at least
    // 45 bytes a line, over 90000.
    for (int i = 0; i < 2000; i++) {
        many[1000 + i] = std::string(100, 'v');
        lots["user" + std::to_string(i)] = {kG2, false};
    }
    testutil::LogCapture log;
    EXPECT_FALSE(setTarvenixPreferences(many));
    EXPECT_FALSE(saveUsrProfiles(lots));
    EXPECT_EQ(readFile(getAppDataPath("settings.cfg")), settingsBefore);
    EXPECT_EQ(readFile(getAppDataPath("usr.cfg")), usrBefore);
    EXPECT_FALSE(testutil::fileExists(getAppDataPath("settings.cfg.tmp")));
    EXPECT_FALSE(testutil::fileExists(getAppDataPath("usr.cfg.tmp")));
    EXPECT_TRUE(log.contains("ERROR: saveUsrProfiles: could not write"));
}

TEST(DesktopUtils, SmallHelpers)
{
    HostDirs dirs;
    testutil::LogCapture log;
    std::string folder = dirs.appData("made");
    EXPECT_EQ(mkDir(folder), 0);
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    // The folder exists already, which mkDir reports as a failure and not as success; errno 17 in
    // the log is EEXIST.
    EXPECT_EQ(mkDir(folder), -1);
    EXPECT_TRUE(log.contains("ERROR: Could not complete mkdir. errno=17, strerror=File exists"));
    EXPECT_EQ(mkDir(dirs.appData("a") + "/b"), -1) << "no missing parents";
    EXPECT_EQ(rmDir(folder, false), 0);
    // The first call removed the folder, so a second one has nothing to remove and fails.
    EXPECT_EQ(rmDir(folder, false), -1);

    std::string value = "untouched";
    ScopedEnv set("VORREL_TEST_VAR", "v a l");
    ScopedEnv unset("VORREL_TEST_UNSET", nullptr);
    EXPECT_TRUE(getEnv("VORREL_TEST_VAR", value));
    EXPECT_EQ(value, "v a l");
    // An unset variable leaves the output alone, so a caller can put a default in it beforehand.
    EXPECT_FALSE(getEnv("VORREL_TEST_UNSET", value));
    EXPECT_EQ(value, "v a l");
    // One second of slack, since the clock may tick over between the two calls.
    EXPECT_LE(std::abs(long(getCurrentTime() - time(nullptr))), 1);

    struct NameCase {
        std::string path, expected;
    };
    // Only the last extension goes, and a dot in a folder name does not count. A name that begins
    // with its only dot becomes empty. Without a slash the text comes back whole, so "file.txt"
    // keeps its extension.
    const NameCase names[] = {
        {"/a/b/file.tar.gz", "file.tar"}, {"/a/b/file", "file"},   {"/a.b/file", "file"},
        {"file.txt", "file.txt"},         {"/a/.hidden", ""},      {"/a/b/", ""},
    };
    for (const NameCase &c : names)
        EXPECT_EQ(getFileNameNoExt(c.path), c.expected) << c.path;

    struct TrimCase {
        std::string text;
        size_t first, last, wantFirst, wantLast;
        int blank;
    };
    // Both positions are inclusive: "  ab  " goes from 0..5 to 2..3. When all is blank, first runs
    // up to last, giving 3..3 for four spaces, and the return value is 1 instead of 0.
    const TrimCase trims[] = {
        {"  ab  ", 0, 5, 2, 3, 0},
        {"ab", 0, 1, 0, 1, 0},
        {"    ", 0, 3, 3, 3, 1},
        {" x ", 0, 2, 1, 1, 0},
    };
    for (const TrimCase &c : trims) {
        // trimRange moves both positions in place, so it gets copies and the row keeps its start
        // values.
        size_t f = c.first, l = c.last;
        EXPECT_EQ(trimRange(c.text, f, l), c.blank) << "'" << c.text << "'";
        EXPECT_EQ(f, c.wantFirst) << "'" << c.text << "'";
        EXPECT_EQ(l, c.wantLast) << "'" << c.text << "'";
    }
}

// A settings file that exists but cannot be read stops the start and is
// never written over: not a FIFO (which used to hang the start), not a link,
// a folder, a file too large or one the reader may not open.
TEST(ConfigFilesUnreadable, ReportedAndNeverWrittenOver)
{
    struct Case {
        const char *what;
        std::function<void(const std::string &)> make;
        std::string error; // what the report says after the path
    };
    // 1048577 bytes, one more than 1 MiB, so the file is just over the limit.
    const std::string bigLine = std::string((1 << 20) + 1, '7');
    const Case cases[] = {
        {"a FIFO", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
        {"a link",
         [](const std::string &p) {
             writeFile(p + ".real", "2 true\n");
             ASSERT_EQ(symlink((p + ".real").c_str(), p.c_str()), 0);
         },
         "a symbolic link"},
        {"a folder", [](const std::string &p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }, "not a regular file"},
        {"larger than 1 MiB", [&](const std::string &p) { writeFile(p, bigLine); }, "larger than"},
        {"no permission",
         [](const std::string &p) {
             writeFile(p, "alice " + kG1 + " 1\n");
             // Write-only for its owner: the file can be found and examined with lstat, but
             // opening it for reading fails.
             ASSERT_EQ(chmod(p.c_str(), 0200), 0);
         },
         "Permission denied"},
    };
    for (const char *file : {"settings.cfg", "usr.cfg"}) {
        for (const Case &c : cases) {
            if (std::string(c.what) == "no permission" && geteuid() == 0)
                continue; // root reads it anyway; vorreld's test runs it as another user
            // A fresh folder for each case, so that the other file is absent and only the one
            // under test is unreadable.
            HostDirs dirs;
            const std::string path = dirs.appData(file);
            c.make(path);
            struct stat before;
            // lstat and not stat: for the link case the link itself must be unchanged, not just
            // the file it points to.
            ASSERT_EQ(lstat(path.c_str(), &before), 0);
            // Contents are taken only from a regular file and only as root. Opening the FIFO here
            // would block, and an ordinary user could not read the write-only file. In the other
            // cases the string stays empty and the inode, mode and size have to do.
            std::string bytes = S_ISREG(before.st_mode) && geteuid() == 0 ? readFile(path) : "";
            {
                // The inner block ends the life of the settings object before the file is examined
                // again, so a write made while it is destroyed would be noticed too.
                testutil::LogCapture log;
                AppSettings settings;
                settings.setLoginItemSwitch(nullptr);
                const std::string error = settings.loadError();
                // Searching backwards from position 0 can only match at the start, so this checks
                // that the report begins with the path.
                EXPECT_EQ(error.rfind("cannot read " + path + ": ", 0), 0u) << error;
                EXPECT_NE(error.find(c.error), std::string::npos) << file << ", " << c.what << ": " << error;
                // Declared after settings and so destroyed before it, while the mutex it was given
                // still exists.
                SyncCallAm lock(settings.mutex());
                // Each file is tried through its own owner, once with a change and once with a
                // plain save. Both must be refused, or the little that is in memory would replace
                // what could not be read.
                if (std::string(file) == "settings.cfg") {
                    EXPECT_FALSE(settings.setPreference(5, kG2)) << c.what;
                    EXPECT_FALSE(settings.savePreferences()) << c.what;
                } else {
                    EXPECT_FALSE(settings.usrProfiles().addUser("bob", kG2)) << c.what;
                    EXPECT_FALSE(settings.usrProfiles().save()) << c.what;
                }
            }
            struct stat after;
            ASSERT_EQ(lstat(path.c_str(), &after), 0) << c.what;
            // A file replaced by renaming a new one over it would have another inode, even with
            // equal contents. Mode and size, compared next, would give away many changes made in
            // place.
            EXPECT_EQ(after.st_ino, before.st_ino) << file << ", " << c.what;
            EXPECT_EQ(after.st_mode, before.st_mode) << file << ", " << c.what;
            EXPECT_EQ(after.st_size, before.st_size) << file << ", " << c.what;
            if (!bytes.empty())
                EXPECT_EQ(readFile(path), bytes) << file << ", " << c.what;
        }
    }
}

} // namespace
