// The application data folder and the paths inside it, the checks on account
// names and GUIDs that guard them, and UUID strings.
#include "AccountNames.h"
#include "AppPaths.h"
#include "HostTestEnv.h"
#include "Uuid.h"

#include <gtest/gtest.h>
#include <set>

using hosttest::ScopedEnv;

namespace {

// A well-formed id of 36 characters, with hyphens at offsets 8, 13, 18 and 23.
const char *kGuid = "0F8A3C2E-1B2D-4E5F-8A9B-0C1D2E3F4A5B";

TEST(AppPaths, FolderFollowsTheUsersDataFolder)
{
    struct Case {
        const char *what;
        const char *home;
        const char *xdgData;
        std::string expected;
    };
    // A null value means the variable is unset, which is a different case from an empty one; both
    // must fall back to the folder under HOME, as must a relative path.
    const Case cases[] = {
        {"XDG_DATA_HOME set", "/h/u", "/d/x", "/d/x/org.vorrel.Vorrel"},
        {"XDG_DATA_HOME unset", "/h/u", nullptr, "/h/u/.local/share/org.vorrel.Vorrel"},
        {"XDG_DATA_HOME empty", "/h/u", "", "/h/u/.local/share/org.vorrel.Vorrel"},
        {"XDG_DATA_HOME relative is ignored", "/h/u", "rel/x", "/h/u/.local/share/org.vorrel.Vorrel"},
    };
    for (const Case &c : cases) {
        ScopedEnv home("HOME", c.home);
        ScopedEnv data("XDG_DATA_HOME", c.xdgData);
        // The environment changes with each case within one process, so the path has to be worked
        // out on every call; a cached first result would fail from the second row on.
        EXPECT_EQ(getAppDataPath(), c.expected) << c.what;
        EXPECT_EQ(getAppDataPath("settings.cfg"), c.expected + "/settings.cfg") << c.what;
        EXPECT_EQ(getRepositoryPath(), c.expected + "/Vorrel") << c.what;
        EXPECT_EQ(getRepositoryPath(kGuid), c.expected + "/Vorrel/" + kGuid) << c.what;
        // Mount points lie directly in the data folder, next to settings.cfg and the repositories'
        // folder. That is why an account may not carry the name of either.
        EXPECT_EQ(getMountPointPath("alice"), c.expected + "/alice") << c.what;
    }
}

TEST(AppPaths, HomeFallsBackToThePasswordDatabase)
{
    ScopedEnv home("HOME", nullptr);
    std::string h = getUserHomePath();
    // The real folder depends on who runs the tests, so only an absolute path is asked for.
    EXPECT_FALSE(h.empty());
    EXPECT_EQ(h[0], '/');
}

// Names and GUIDs that would leave their own folder give an empty path, so
// that nothing is created, mounted or removed there.
TEST(AppPaths, PathsRefuseNamesThatLeaveTheirFolder)
{
    // Must come before the table, whose paths are computed as it is built. With a valid base
    // folder set, an empty result can only be due to the name.
    ScopedEnv data("XDG_DATA_HOME", "/d");
    struct Case {
        const char *what;
        std::string path;
    };
    const Case cases[] = {
        {"app data ..", getAppDataPath("..")},
        {"app data .", getAppDataPath(".")},
        {"app data with a slash", getAppDataPath("a/b")},
        {"repository of ..", getRepositoryPath("..")},
        {"repository of a non-GUID", getRepositoryPath("alice")},
        {"repository of a GUID with a slash", getRepositoryPath("0F8A3C2E-1B2D-4E5F-8A9B-0C1D2E3F4A/b")},
        {"mount point ..", getMountPointPath("..")},
        {"mount point of the repositories' folder", getMountPointPath("Vorrel")},
        {"mount point of settings.cfg", getMountPointPath("settings.cfg")},
        {"mount point empty", getMountPointPath("")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.path, "") << c.what;
}

TEST(AccountNames, GuidShape)
{
    struct Case {
        std::string guid;
        bool valid;
    };
    // Several of the wrong rows are exactly 36 characters long, such as the misplaced hyphen, the
    // G and the line break at the end, so checking the length alone would let them through.
    // Lower-case digits are accepted.
    const Case cases[] = {
        {kGuid, true},
        {"0f8a3c2e-1b2d-4e5f-8a9b-0c1d2e3f4a5b", true},
        {"", false},
        {"..", false},
        {"0F8A3C2E-1B2D-4E5F-8A9B-0C1D2E3F4A5", false},   // 35
        {"0F8A3C2E-1B2D-4E5F-8A9B-0C1D2E3F4A5BB", false}, // 37
        {"0F8A3C2E1B2D-4E5F-8A9B-0C1D2E3F4A5B-", false},  // hyphen misplaced
        {"0F8A3C2G-1B2D-4E5F-8A9B-0C1D2E3F4A5B", false},  // G
        {"0F8A3C2E-1B2D-4E5F-8A9B-0C1D2E3F4A5\n", false},
        {"../../../../../../../../../../home/x", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(isValidGuid(c.guid), c.valid) << "'" << c.guid << "'";
}

TEST(AccountNames, AccountNameIsOneSafeComponent)
{
    struct Case {
        std::string name;
        bool valid;
    };
    // The limit is 127 bytes. Reserved names are refused because a mount point of that name would
    // land on the program's own entries, and "vorrel" shows that case does not help. The name with
    // a NUL is built with its length, since a plain literal would end at the NUL and test the
    // valid name "a".
    const Case cases[] = {
        {"alice", true},
        {"a", true},
        {std::string(127, 'n'), true},
        {"J\xc3\xa9r\xc3\xb4me", true}, // UTF-8 letters
        {"a-b_c.d@e", true},
        {"", false},
        {std::string(128, 'n'), false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"/", false},
        {"a b", false},
        {"a\tb", false},
        {"a\nb", false},
        {"alice\n1 true", false},
        {std::string("a\0b", 3), false},
        {"a\x7f", false},
        {"a\x01", false},
        {"Vorrel", false},
        {"vorrel", false},
        {"settings.cfg", false},
        {"usr.cfg", false},
        {"usr.cfg.tmp", false},
        {"debug.log", false},
        {"debug.log.old", false},
        {"VBoxVersion.vrl", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(isValidAccountName(c.name), c.valid) << "'" << c.name << "'";
}

TEST(Uuid, CanonicalUpperCaseAndUnique)
{
    std::set<std::string> seen;
    // A fixed or poorly seeded generator would soon repeat itself within a thousand ids; the set
    // refuses an id it already holds, which fails the insert check.
    for (int i = 0; i < 1000; i++) {
        std::string u = createUUIDString();
        ASSERT_EQ(u.size(), 36u) << u;
        EXPECT_TRUE(isValidGuid(u)) << u;
        // isValidGuid() also takes lower case, so upper case has to be checked character by
        // character.
        for (char c : u)
            EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << u;
        EXPECT_TRUE(seen.insert(u).second) << "repeated " << u;
    }
}

} // namespace
