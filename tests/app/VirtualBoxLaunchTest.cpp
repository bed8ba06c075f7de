// Launching VirtualBox for the active account: the version check against the
// home's recorded version, the launch itself and the messages, with stand-ins
// for VBoxManage and VirtualBox on PATH and the real system-call thread.
#include "../host/NewHomeXml.h"
#include "../host/SysCallThreadFixture.h"
#include "AppSettings.h"
#include "Launcher.h"
#include "SyncCallAm.h"
#include "VBoxVersion.h"
#include "VirtualBoxLaunch.h"

#include <sys/stat.h>
#include <vector>

using namespace hosttest;
using testutil::fileExists;
using testutil::readFile;
using testutil::writeFile;

namespace {

// The tests compare how often the log holds this text before and after a launch, so it has to
// match the launcher's wording exactly.
const std::string kQueryFailed = "ERROR: GetVBoxVersion failed. Unable to determine the version of VirtualBox.";

// Each test runs the real launcher and reads the outcome from what is left behind: "queried" if
// VBoxManage ran, "home" if VirtualBox ran, the message codes in shown_ and the log.
class VirtualBoxLaunchTest : public SysCallThreadTest {
protected:
    void SetUp() override
    {
        SysCallThreadTest::SetUp();
        // VirtualBox records the home it was given and ends.
        bin_.add("VirtualBox", "printf '%s' \"$VBOX_USER_HOME\" > \"" + work_.file("home.tmp") + "\"; mv \"" +
                                   work_.file("home.tmp") + "\" \"" + work_.file("home") + "\"");
        setQuery("7.0.12r159484\n");
        start();
    }
    void TearDown() override
    {
        for (int i = 0; i < 1000 && isVirtualBoxRunning(); i++)
            usleep(5000);
        SysCallThreadTest::TearDown();
    }

    // What VBoxManage -v prints; nullptr: there is no VBoxManage. Each query
    // leaves the file "queried".
    void setQuery(const char *output)
    {
        unlink(bin_.file("VBoxManage").c_str());
        // The output lands between single quotes in a shell script, so it must not contain one
        // itself.
        if (output != nullptr)
            bin_.add("VBoxManage", "touch \"" + work_.file("queried") + "\"; printf '%s' '" + output + "'");
    }
    void activate(const std::string &account)
    {
        // The profiles are changed under the settings' mutex. The lock ends with this function, so
        // launch() runs without it.
        SyncCallAm lock(settings_.mutex());
        ASSERT_TRUE(settings_.usrProfiles().setActiveUser(account));
    }
    // The account's mount point, made as a session would.
    std::string mountPoint(const std::string &account)
    {
        // A plain directory stands in for the mounted volume. mkdir fails on an existing one, so
        // an account can be set up only once in a test.
        std::string path = dirs_.appData(account);
        EXPECT_EQ(mkdir(path.c_str(), 0775), 0) << path;
        return path;
    }
    void launch(bool showError)
    {
        // A new launcher for each call, so no state inside it passes from one launch to the next.
        // Codes are appended to shown_; a test that launches repeatedly with different
        // expectations clears it first.
        VirtualBoxLaunch launcher(settings_, [this](int code) { shown_.push_back(code); });
        launcher.launchVirtualBox(showError);
    }
    // The home VirtualBox was last started with.
    std::string launchedHome()
    {
        if (!waitForFile(work_.file("home")))
            return "<not started>";
        std::string home = readFile(work_.file("home"));
        // Removed so that the next call waits for the next launch instead of reading this one
        // again.
        unlink(work_.file("home").c_str());
        return home;
    }

    AppSettings settings_;
    std::vector<int> shown_;
};

TEST_F(VirtualBoxLaunchTest, VersionCheckAgainstTheRecordedVersion)
{
    struct Case {
        const char *what;
        const char *query;    // VBoxManage's output; nullptr: not installed
        const char *recorded; // the home's version file before; nullptr: none
        std::vector<int> shown;
        const char *after;    // the home's version file after; nullptr: none
    };
    // The revision after the line break decides. 93733 against a recorded 95000 shows message 22
    // and keeps the record; 159484 against 93733 replaces it silently. A record without a usable
    // revision, such as "beta" or "garbage", is replaced too, while a failed query leaves
    // everything as it was.
    const Case cases[] = {
        {"first record", "7.0.12r159484\n", nullptr, {}, "7.0.12\n159484"},
        {"older VirtualBox here", "6.1.50r93733\n", "7.1.0\n95000", {22}, "7.1.0\n95000"},
        {"same revision", "7.0.12r159484\n", "7.0.12\n159484", {}, "7.0.12\n159484"},
        {"newer VirtualBox here", "7.0.12r159484\n", "6.1.50\n93733", {}, "7.0.12\n159484"},
        {"recorded revision not a number", "7.0.12r159484\n", "7.0.12\nbeta", {}, "7.0.12\n159484"},
        {"recorded file without separator", "7.0.12r159484\n", "garbage", {}, "7.0.12\n159484"},
        {"recorded file with binary bytes", "7.0.12r159484\n", "7\n9\x01", {}, "7.0.12\n159484"},
        {"recorded revision past 64 bits", "7.0.12r159484\n", "9\n184467440737095516160", {22},
         "9\n184467440737095516160"},
        {"query without r", "7.0.12\n", nullptr, {}, nullptr},
        {"query without r keeps the record", "7.0.12\n", "7.1.0\n95000", {}, "7.1.0\n95000"},
        {"VBoxManage not installed", nullptr, "7.1.0\n95000", {}, "7.1.0\n95000"},
    };
    // Each case gets an account of its own (acc0, acc1, ...), so no home or version file carries
    // over.
    int account = 0;
    for (const Case &c : cases) {
        std::string name = "acc" + std::to_string(account++);
        std::string home = mountPoint(name) + "/Virtualbox";
        ASSERT_EQ(mkdir(home.c_str(), 0775), 0);
        std::string file = home + "/VBoxVersion.vrl";
        if (c.recorded != nullptr)
            writeFile(file, c.recorded);
        setQuery(c.query);
        activate(name);
        shown_.clear();
        // The log still holds the failures of earlier cases, so only the increase counts.
        size_t failedQueries = log_.count(kQueryFailed);

        launch(true);
        EXPECT_EQ(shown_, c.shown) << c.what;
        if (c.after != nullptr)
            EXPECT_EQ(readFile(file), c.after) << c.what;
        else
            EXPECT_FALSE(fileExists(file)) << c.what;
        // The query needs the "r" between version and revision: "7.0.12r159484" splits into 7.0.12
        // and 159484, while "7.0.12" alone counts as failed, like a missing VBoxManage.
        bool queryFails = c.query == nullptr || std::string(c.query).find('r') == std::string::npos;
        EXPECT_EQ(log_.count(kQueryFailed), failedQueries + (queryFails ? 1 : 0)) << c.what;
        EXPECT_EQ(launchedHome(), home) << c.what << ": VirtualBox is launched in every case";
        EXPECT_FALSE(fileExists(dirs_.appData("VBoxVersion.vrl"))) << c.what << ": the query file stays";
    }
}

// A new account's home does not exist yet: it is made with a VirtualBox.xml
// and the version is recorded at the next launch.
TEST_F(VirtualBoxLaunchTest, FirstLaunchOfANewAccountMakesTheHome)
{
    // The folder carries these characters as they are, but inside the XML they must appear as
    // entities.
    const std::string name = "q&<>\"x";
    std::string mount = mountPoint(name);
    std::string home = mount + "/Virtualbox";
    activate(name);

    launch(true);
    EXPECT_EQ(launchedHome(), home);
    EXPECT_TRUE(shown_.empty());
    EXPECT_FALSE(fileExists(home + "/VBoxVersion.vrl"));
    // Only text for the expected XML; no folder of this name is made.
    std::string escapedHome = dirs_.appData("q&amp;&lt;&gt;&quot;x") + "/Virtualbox";
    const std::string xml = newHomeXml(escapedHome);
    EXPECT_EQ(readFile(home + "/VirtualBox.xml"), xml);

    launch(true);
    EXPECT_EQ(launchedHome(), home);
    EXPECT_EQ(readFile(home + "/VBoxVersion.vrl"), "7.0.12\n159484");
    EXPECT_EQ(readFile(home + "/VirtualBox.xml"), xml) << "an existing home is left as it is";
}

TEST_F(VirtualBoxLaunchTest, NoActiveAccountDoesNothing)
{
    // The folder exists but no account is activated, so a folder alone must not trigger a launch.
    mountPoint("alice");
    std::string before = log_.text();
    launch(true);
    EXPECT_TRUE(shown_.empty());
    EXPECT_FALSE(fileExists(work_.file("queried"))) << "VirtualBox was asked for its version";
    EXPECT_FALSE(fileExists(dirs_.appData("alice") + "/Virtualbox"));
    usleep(200000);
    EXPECT_FALSE(fileExists(work_.file("home"))) << "VirtualBox was started";
    EXPECT_EQ(log_.text(), before);
}

// Without VirtualBox the failure is logged always and shown only when asked.
TEST_F(VirtualBoxLaunchTest, FailedLaunchIsLoggedAndShownWhenAsked)
{
    unlink(bin_.file("VirtualBox").c_str());
    ASSERT_FALSE(isVirtualBoxInstalled()) << "a VirtualBox outside the test is on PATH";
    std::string home = mountPoint("alice") + "/Virtualbox";
    ASSERT_EQ(mkdir(home.c_str(), 0775), 0);
    activate("alice");
    const std::string line = "ERROR: TarvenixGUIApp::OnLaunchVBox - launchVBox returned " +
                             std::to_string(kVirtualBoxNotFound);
    for (bool showError : {true, false}) {
        shown_.clear();
        size_t logged = log_.count(line);
        launch(showError);
        EXPECT_EQ(log_.count(line), logged + 1) << showError;
        EXPECT_EQ(shown_, showError ? std::vector<int>{17} : std::vector<int>{}) << showError;
    }
    // VBoxManage is still in place, so the record is written although the launch itself fails.
    EXPECT_EQ(readFile(home + "/VBoxVersion.vrl"), "7.0.12\n159484") << "the version check still ran";
}

// A stopped system-call thread fails the version query instead of holding
// the launch for ever; VirtualBox still starts and the record stays.
TEST_F(VirtualBoxLaunchTest, StoppedSystemCallThreadStillLaunches)
{
    std::string home = mountPoint("alice") + "/Virtualbox";
    ASSERT_EQ(mkdir(home.c_str(), 0775), 0);
    // A working query would replace this record, since 159484 is above 95000; finding it unchanged
    // shows that no version was obtained.
    writeFile(home + "/VBoxVersion.vrl", "7.1.0\n95000");
    activate("alice");
    ASSERT_TRUE(stopSysCallThread(10000));
    launch(true);
    EXPECT_TRUE(log_.contains(kQueryFailed));
    // The query fails before VBoxManage is even run.
    EXPECT_FALSE(fileExists(work_.file("queried")));
    EXPECT_EQ(launchedHome(), home);
    EXPECT_TRUE(shown_.empty());
    EXPECT_EQ(readFile(home + "/VBoxVersion.vrl"), "7.1.0\n95000");
}

TEST(VirtualBoxLaunch, RevisionsCompareByTheirLeadingDigits)
{
    struct Case {
        const char *a, *b;
        int sign;
    };
    // Text without a leading digit counts as 0, including " 5" and "-5", and "12abc" counts as 12.
    // "9" is below "10", so the order is numeric, not alphabetical. The last two pairs exceed 64
    // bits; capping them at the maximum would make them equal.
    const Case cases[] = {
        {"93733", "95000", -1},
        {"95000", "93733", 1},
        {"159484", "159484", 0},
        {"0012", "12", 0},
        {"", "0", 0},
        {"beta", "0", 0},
        {"12abc", "12", 0},
        {" 5", "0", 0},
        {"-5", "0", 0},
        {"9", "10", -1},
        {"184467440737095516160", "18446744073709551615", 1},
        {"99999999999999999999999999", "99999999999999999999999998", 1},
    };
    for (const Case &c : cases) {
        int r = VirtualBoxLaunch::compareRevisions(c.a, c.b);
        // Reduces the result to -1, 0 or 1, as only its sign matters.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << "'" << c.a << "' vs '" << c.b << "'";
    }
}

} // namespace
