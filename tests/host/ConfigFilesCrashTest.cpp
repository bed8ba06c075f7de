// A writer of "usr.cfg" and "settings.cfg" killed at its Nth write system
// call, for every N until it finishes: each file is afterwards one whole
// version, never older than the last save that returned, never a part.
#include "DesktopUtils.h"
#include "HostTestEnv.h"
#include "PlatformUtils.h"
#include "Process.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <sstream>

using namespace hosttest;

namespace {

constexpr int kVersions = 6;
const std::string kCrashGuid = "0F8A3C2E-1B2D-4E5F-8A9B-0C1D2E3F4A5B";

UsrProfilesMap accountsOf(int version)
{
    UsrProfilesMap m;
    for (int i = 0; i < 20 + version * 10; i++)
        m["user" + std::to_string(version) + "_" + std::to_string(i)] = {kCrashGuid, i % 2 == 0};
    return m;
}

PreferencesMap prefsOf(int version)
{
    PreferencesMap m;
    for (int i = 0; i < 20 + version * 10; i++)
        m[i] = "v" + std::to_string(version);
    return m;
}

// The writer, run in a child program: saves version 1, 2, ... and reports
// each save that returned with "saved N" on its standard output.
TEST(ConfigFilesCrash, Writer)
{
    if (getenv("VORREL_CONFIG_WRITER") == nullptr)
        GTEST_SKIP() << "run by ConfigFilesCrash.KilledWriterLeavesWholeFiles";
    for (int v = 1; v <= kVersions; v++) {
        ASSERT_TRUE(saveUsrProfiles(accountsOf(v)));
        ASSERT_TRUE(setTarvenixPreferences(prefsOf(v)));
        printf("saved %d\n", v);
        fflush(stdout);
    }
}

// The version a file holds (0 for the one written before the run), or -1
// when it is none of them.
template <class Map>
int versionOf(const Map &read, Map (*of)(int))
{
    for (int v = 0; v <= kVersions; v++)
        if (read == of(v))
            return v;
    return -1;
}

TEST(ConfigFilesCrash, KilledWriterLeavesWholeFiles)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizer runtime's own writes move "the Nth write" and make every
    // traced run crawl; the plain build runs this test.
    GTEST_SKIP() << "kill points are not exact under a sanitizer runtime";
#endif
    if (findOnPath("strace").empty())
        GTEST_SKIP() << "needs strace";
    HostDirs dirs;
    bool finished = false;
    for (int n = 1; n < 2000 && !finished; n++) {
        ASSERT_TRUE(saveUsrProfiles(accountsOf(0)));
        ASSERT_TRUE(setTarvenixPreferences(prefsOf(0)));
        ScopedEnv writer("VORREL_CONFIG_WRITER", "1");
        auto r = testutil::runCommand({"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=write", "-e",
                                       "inject=write:signal=KILL:when=" + std::to_string(n), getProgramPath(),
                                       "--gtest_filter=ConfigFilesCrash.Writer"});
        finished = r.exitCode == 0;
        int acknowledged = 0;
        std::istringstream out(r.out);
        std::string word;
        int v;
        while (out >> word)
            if (word == "saved" && out >> v)
                acknowledged = v;

        UsrProfilesMap accounts;
        getUsrProfiles(accounts);
        PreferencesMap prefs;
        getTarvenixPreferences(prefs);
        int usrVersion = versionOf(accounts, accountsOf);
        int prefsVersion = versionOf(prefs, prefsOf);
        EXPECT_GE(usrVersion, acknowledged) << "killed at write " << n;
        EXPECT_LE(usrVersion, acknowledged + 1) << "killed at write " << n;
        EXPECT_GE(prefsVersion, acknowledged) << "killed at write " << n;
        EXPECT_LE(prefsVersion, acknowledged + 1) << "killed at write " << n;
        if (finished)
            EXPECT_EQ(acknowledged, kVersions);
    }
    EXPECT_TRUE(finished);
}

} // namespace
