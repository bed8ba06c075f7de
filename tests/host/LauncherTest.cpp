// Opening links and files through xdg-open, and launching and watching
// VirtualBox, with stand-in programs on PATH.
#include "HostTestEnv.h"
#include "Launcher.h"
#include "PlatformUtils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace hosttest;
using testutil::fileExists;
using testutil::readFile;
using testutil::TempDir;

namespace {

// The arguments a stand-in received, NUL-terminated each.
std::string joined(const std::vector<std::string> &args)
{
    // The terminator is added as a one-character string, because a "\0" literal would be read as
    // an empty C string and add nothing.
    std::string s;
    for (const std::string &a : args)
        s += a + std::string(1, '\0');
    return s;
}

// Stands in for xdg-open and VirtualBox with scripts that leave their findings in files of the
// test. A test launches, waits for the file and compares it; the gate keeps VirtualBox alive until
// the test lets it go.
class Launcher : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each stand-in writes its arguments (and VBOX_USER_HOME) to a file
        // of the test, then waits at a gate the test opens.
        ASSERT_EQ(mkfifo(dir_.file("gate").c_str(), 0600), 0);
        // printf repeats its format for each argument, so two arguments x and y give "x\0y\0", the
        // form joined() builds. Writing to a temporary name and renaming means the test never
        // reads a half-written file.
        std::string record = "printf '%s\\0' \"$@\" > \"" + dir_.file("args.tmp") + "\"; mv \"" +
                             dir_.file("args.tmp") + "\" \"" + dir_.file("args") + "\"";
        bin_.add("xdg-open", record);
        // Reading from the FIFO blocks until someone writes to it, so the script goes on running
        // until openGate().
        bin_.add("VirtualBox", "printf '%s' \"$VBOX_USER_HOME\" > \"" + dir_.file("home.tmp") + "\"; mv \"" +
                                   dir_.file("home.tmp") + "\" \"" + dir_.file("home") + "\"; read x < \"" +
                                   dir_.file("gate") + "\"");
    }
    // Removes the file after reading it, so each case sees only its own launch. The text returned
    // on a timeout has no terminator at its end and so cannot equal a joined() result.
    std::string argsSeen()
    {
        if (!waitForFile(dir_.file("args")))
            return "<not started>";
        std::string s = readFile(dir_.file("args"));
        unlink(dir_.file("args").c_str());
        return s;
    }
    void openGate() { testutil::writeFile(dir_.file("gate"), "go\n"); }

    TempDir dir_;
    FakeBin bin_;
};

TEST_F(Launcher, OpenPassesOneArgumentUnchanged)
{
    struct Case {
        const char *what;
        bool url;
        std::string text;
        bool opens;
        std::string arg;
    };
    // If a shell ever saw the texts with a semicolon, it would run touch and create the file
    // "pwned", which is looked for at the end. A relative name that begins with a dash gets "./"
    // in front, so that xdg-open cannot take it for an option.
    const Case cases[] = {
        {"https link", true, "https://example.org/a?dest=x&y=1", true, "https://example.org/a?dest=x&y=1"},
        {"mail link", true, "mailto:help@example.org", true, "mailto:help@example.org"},
        {"link with a shell character", true, "https://e.org/;touch$IFS" "pwned", true,
         "https://e.org/;touch$IFS" "pwned"},
        {"not a link", true, "just text", false, ""},
        {"option-like text", true, "-x", false, ""},
        {"scheme only", true, "https:", false, ""},
        {"empty", true, "", false, ""},
        {"no scheme", true, "://x", false, ""},
        {"a folder with blanks", false, "/tmp/a b;touch pwned", true, "/tmp/a b;touch pwned"},
        {"a relative name like an option", false, "-rf", true, "./-rf"},
        {"empty path", false, "", false, ""},
    };
    for (const Case &c : cases) {
        bool opened = c.url ? openURL(c.text) : openFile(c.text);
        EXPECT_EQ(opened, c.opens) << c.what;
        // The file is removed after each case that opens, so one found after a refused case would
        // mean that something was started.
        if (c.opens)
            EXPECT_EQ(argsSeen(), joined({c.arg})) << c.what;
        else
            EXPECT_FALSE(fileExists(dir_.file("args"))) << c.what;
    }
    EXPECT_FALSE(fileExists("pwned"));
}

// Runs first in this program: nothing was launched yet.
TEST_F(Launcher, LaunchSetsTheHomeAndIsWatchedUntilItEnds)
{
    EXPECT_FALSE(isVirtualBoxRunning());
    EXPECT_TRUE(isVirtualBoxInstalled());

    std::string home = dir_.file("acc") + "/Virtualbox";
    ASSERT_EQ(mkdir(dir_.file("acc").c_str(), 0700), 0);
    // Counts the calls, because prepare may run only for a home that was just created.
    int prepared = 0;
    auto prepare = [&](const std::string &h) {
        prepared++;
        testutil::writeFile(h + "/VirtualBox.xml", "x");
    };
    ASSERT_EQ(launchVirtualBoxApp(home, prepare), 0);
    EXPECT_TRUE(isExistingDirectory(home));
    EXPECT_EQ(prepared, 1);
    EXPECT_TRUE(fileExists(home + "/VirtualBox.xml"));
    ASSERT_TRUE(waitForFile(dir_.file("home")));
    EXPECT_EQ(readFile(dir_.file("home")), home);
    EXPECT_TRUE(isVirtualBoxRunning());

    openGate();
    bool ended = false;
    // The script needs a moment to exit once the gate opens, so this polls for up to 1000 * 5 ms,
    // about five seconds.
    for (int i = 0; i < 1000 && !ended; i++) {
        ended = !isVirtualBoxRunning();
        usleep(5000);
    }
    EXPECT_TRUE(ended) << "a VirtualBox that quit still reads as running";

    // An existing home gets nothing written.
    unlink(dir_.file("home").c_str());
    // The record of the first run was removed above, so the wait below can only be met by this
    // second launch.
    ASSERT_EQ(launchVirtualBoxApp(home, prepare), 0);
    EXPECT_EQ(prepared, 1);
    ASSERT_TRUE(waitForFile(dir_.file("home")));
    openGate();
    for (int i = 0; i < 1000 && isVirtualBoxRunning(); i++)
        usleep(5000);
    EXPECT_FALSE(isVirtualBoxRunning());
}

TEST_F(Launcher, LaunchFailures)
{
    EXPECT_EQ(launchVirtualBoxApp(""), kVirtualBoxEnvironmentFailed);
    // FakeBin puts its folder in front of the existing PATH, so the test counts on no other
    // VirtualBox further along it.
    unlink(bin_.file("VirtualBox").c_str());
    EXPECT_FALSE(isVirtualBoxInstalled());
    // Not found: the home is still prepared, nothing is started.
    std::string home = dir_.file("h2");
    EXPECT_EQ(launchVirtualBoxApp(home), kVirtualBoxNotFound);
    EXPECT_TRUE(isExistingDirectory(home));
    EXPECT_FALSE(isVirtualBoxRunning());
}

TEST(PlatformUtils, SmallQueries)
{
    TempDir dir;
    testutil::writeFile(dir.file("f"), "x");
    EXPECT_EQ(platformInit(), 0);
    EXPECT_TRUE(isExistingDirectory(dir.path()));
    EXPECT_FALSE(isExistingDirectory(dir.file("f")));
    EXPECT_FALSE(isExistingDirectory(dir.file("missing")));
    EXPECT_FALSE(isExistingDirectory(""));
    // Filled beforehand to show that the call empties the list and does not just leave it alone.
    std::vector<std::string> recent = {"x", "y"};
    EXPECT_EQ(getRecentDocuments(recent), 0);
    EXPECT_TRUE(recent.empty());
    // Only the last part of the path is compared, since the build folder differs from machine to
    // machine.
    EXPECT_EQ(getProgramPath().substr(getProgramPath().rfind('/') + 1), VORREL_TEST_PROGRAM);
    EXPECT_EQ(getResourcePath("no-such-resource"), "");
    EXPECT_EQ(getResourcePath("../x"), "");
    EXPECT_FALSE(getMountNfsHelperPath().empty());
}

} // namespace
