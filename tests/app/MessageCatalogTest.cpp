// The notice and question catalogues, the product's strings and the small
// texts of the desktop program, as tables.
#include "CoreEvent.h"
#include "LogCapture.h"
#include "MessageCatalog.h"
#include "ProductInfo.h"
#include "TextFormat.h"

#include <gtest/gtest.h>

TEST(MessageCatalog, StatusNoticesTakeTheActiveAccountAsCaption)
{
    // Each notice is fetched with and without an account: the account's name becomes the caption,
    // "Error" takes its place when the name is empty, and the text must be the same both times.
    for (int code = 1; code <= 5; code++) {
        auto withAccount = MessageCatalog::statusNotice(code, "work");
        auto without = MessageCatalog::statusNotice(code, "");
        // The notices are optional values, so both are tested before they are dereferenced; a
        // failure here ends the test instead of reading an empty one.
        ASSERT_TRUE(withAccount && without) << code;
        EXPECT_EQ("work", withAccount->caption) << code;
        EXPECT_EQ("Error", without->caption) << code;
        EXPECT_EQ(withAccount->text, without->text) << code;
    }
    EXPECT_EQ("File system repair is complete", MessageCatalog::statusNotice(2, "")->text);
    // A match at position 0 means that the text starts with these words; the rest is not compared.
    EXPECT_EQ(0u, MessageCatalog::statusNotice(3, "")->text.find("The files on your mobile device have been"));
}

TEST(MessageCatalog, AppNoticesByNumber)
{
    // One row for each code from 1 to 22. Short texts are compared whole; rows with prefix set
    // compare only the beginning, so a change further on in those texts does not fail here.
    struct Case {
        int code;
        const char *caption;
        const char *text; // the whole text, or its start when `prefix`
        bool prefix;
    } cases[] = {
        {1, "", "Passwords do not match", false},
        {2, "", "Your password needs to have at least 6 characters", false},
        {3, "Remove a Vorrel account", "You need to first select the account you'd like to remove", false},
        {4, "", "Sorry, but the Vorrel settings have been corrupted.", true},
        {5, "", "There was an internal problem in the application and it will not terminate. Could not start SyncIF server.", false},
        {6, "", "There was an internal problem in the application and it will not terminate. Could not start one of the required threads (system call thread).", false},
        {7, "work", "The most recent version of files for this account are not present", true},
        {8, "work", "The file system needs checking before you can connect", true},
        {9, "", "Your session has timed out. Please try again", false},
        {10, "", "Incorrect password", false},
        {11, "", "You've provided incorrect passwords for too many times!", false},
        {12, "", "Could not establish authentication with your device due to a network connection problem", false},
        {13, "", "Could not authenticate due to an internal error. Please report this to support@example.org", false},
        {14, "", "Your password has been changed", false},
        {15, "", "Your password could not be changed. Please report this error.", false},
        {16, "", "Incorrect password. Please try again...", false},
        {17, "", "Could not launch VirtualBox", false},
        {18, "Vorrel: VirtualBox is not installed", "Welcome to Vorrel! Vorrel uses VirtualBox", true},
        {19, "", "Your Vorrel files could not be mounted in the system. Cannot continue.", false},
        {20, "Account name conflict", "Account name 'work' is registered for another user in this computer. If the other account is not being used, remove it and try again.", false},
        {21, "Vorrel: Zero-conf service is not running", "Vorrel requires the a zero-conf service", true},
        {22, "", "You have previously used newer versions of VirtualBox.", true},
    };
    for (const Case &c : cases) {
        // Every code gets the same account and conflict text, which also shows that most notices
        // ignore them. The account appears as the caption of 7 and 8 only, and the conflict text
        // is the whole of 20.
        auto notice = MessageCatalog::appNotice(c.code, "work", MessageCatalog::accountConflictText("work"));
        ASSERT_TRUE(notice) << c.code;
        EXPECT_EQ(c.caption, notice->caption) << c.code;
        if (c.prefix)
            EXPECT_EQ(0u, notice->text.find(c.text)) << c.code << ": " << notice->text;
        else
            EXPECT_EQ(c.text, notice->text) << c.code;
    }
    // The VirtualBox download page closes notice 18.
    const std::string t18 = MessageCatalog::appNotice(18)->text;
    // The address must begin exactly its own length before the end, which means that nothing
    // follows it. If it were absent, find would return npos and the comparison would fail.
    EXPECT_EQ(t18.size() - std::string("https://www.virtualbox.org/wiki/Linux_Downloads").size(),
              t18.find("https://www.virtualbox.org/wiki/Linux_Downloads"));
}

TEST(MessageCatalog, UnknownCodesShowNothingAndAreLogged)
{
    testutil::LogCapture log;
    // 0 and 23 lie just outside the app notices' range of 1 to 22, as 0 and 6 do for the status
    // notices' range of 1 to 5.
    EXPECT_FALSE(MessageCatalog::appNotice(0));
    EXPECT_FALSE(MessageCatalog::appNotice(23));
    EXPECT_FALSE(MessageCatalog::statusNotice(6, "work"));
    EXPECT_FALSE(MessageCatalog::statusNotice(0, ""));
    // Both catalogues log the same wording. Code 0 was asked of both, so a single line for it
    // satisfies this check and does not tell which one wrote it.
    for (int code : {0, 23, 6})
        EXPECT_TRUE(log.contains("ERROR: reportMessageFn - no specified message for code " + std::to_string(code) + "\n"))
            << code;
}

TEST(MessageCatalog, SyncErrorTextsByCode)
{
    const std::string open = "Please connect your mobile device to resume synchronizing before using your account";
    const std::string network =
        "A network error has occured during synchronization. Please check your network and try again.";
    const std::string internal = "An unexpected internal error has occured. We apologise for any inconvenience.";
    // The rows refer to the strings above instead of copying them, so those must outlive the
    // table. Code 5 asks for the device, 1 and 2 report the network, and the other codes tried,
    // the negative one included, fall back to the internal error.
    struct Case {
        int code;
        const std::string &text;
    } cases[] = {{5, open}, {1, network}, {2, network}, {0, internal}, {7, internal}, {-1, internal}};
    for (const Case &c : cases) {
        EXPECT_EQ(c.text, MessageCatalog::syncErrorNotice(c.code, "work").text) << c.code;
        // The caption follows the same rule as for status notices: the account if there is one,
        // else "Error".
        EXPECT_EQ("work", MessageCatalog::syncErrorNotice(c.code, "work").caption) << c.code;
        EXPECT_EQ("Error", MessageCatalog::syncErrorNotice(c.code, "").caption) << c.code;
    }
}

TEST(MessageCatalog, Questions)
{
    // The first three questions take the wanted account, its device and the current user in that
    // order; three different names make swapped arguments visible. noIsDefault is true only for
    // quitting while VirtualBox runs, so a new question has to state its choice here.
    struct Case {
        Question q;
        const char *caption;
        const char *text;
        bool noIsDefault;
    } cases[] = {
        {MessageCatalog::loginAccount("bob", "Pixel", "alice"), "Login account",
         "In order to start using bob (from device Pixel), the current user, alice, needs to logout. Do you want to proceeed with logout?", false},
        {MessageCatalog::synchronizeAccount("bob", "Pixel", "alice"), "Synchronize account",
         "In order to synchronize account bob (from device Pixel), the current user, alice, needs to be logged out. Do you want to proceeed with logout?", false},
        {MessageCatalog::restoreAccount("bob", "Pixel", "alice"), "Restore account",
         "In order to restore account bob to device Pixel, the current user, alice, needs to be logged out. Do you want to proceeed with logout?", false},
        {MessageCatalog::virtualBoxStillRunning(), "Vorrel",
         "VirtualBox is still running from Vorrel. Are you sure you want to disconnect Vorrel?", false},
        {MessageCatalog::filesStillOpen(), "Vorrel",
         "Some Vorrel files or directories may still be open. Ending this session could loose data. Continue anyway?", false},
        {MessageCatalog::confirmSwitch("alice", "bob"), "Confirm",
         "You're about to log out alice and login bob. Do you want to continue?", false},
        {MessageCatalog::confirmLogout("alice"), "Confirm", "You're about to log out alice. Do you want to continue?", false},
        {MessageCatalog::quitWhileSyncing(), "",
         "Files are currently synchronizing. Data may be lost when the application terminates. Are you sure you want to quit?", false},
        {MessageCatalog::quitWhileVirtualBoxRuns(), "Message",
         "VirtualBox is still running from Vorrel. Are you sure you want to quit Vorrel?", true},
        {MessageCatalog::removeAccount("bob"), "", "Are you sure you want to remove bob", false},
    };
    for (const Case &c : cases) {
        // The question's text labels the failure, since captions such as "Vorrel" and "Confirm"
        // occur more than once.
        EXPECT_EQ(c.caption, c.q.caption) << c.text;
        EXPECT_EQ(c.text, c.q.text);
        EXPECT_EQ(c.noIsDefault, c.q.noIsDefault) << c.text;
    }
}

TEST(TextFormat, SizesAndPercentages)
{
    // The unit changes slightly before its full size: 1022 is still given in bytes, while 1023 /
    // 1024 = 0.999 already shows as 1.0 kB. Likewise 1047551 bytes are 1022.999 kB and round to
    // 1023.0 kB, but 1048575, one byte short of 1024 kB, is shown as 1.0 MiB. This way a text such
    // as "1024.0 kB" does not appear.
    struct Case {
        uint64_t bytes;
        const char *text;
    } sizes[] = {{0, "0 bytes"},          {1022, "1022 bytes"},          {1023, "1.0 kB"},
                 {1047551, "1023.0 kB"},  {1048575, "1.0 MiB"}, {1048576, "1.0 MiB"},          {1073741824, "1.0 GiB"},
                 {5368709120ull, "5.0 GiB"}, {1536, "1.5 kB"}};
    for (const Case &c : sizes)
        EXPECT_EQ(c.text, formatSize(c.bytes)) << c.bytes;
    // 0.999 must stay at 99, so plain rounding is wrong. Plain cutting has its own trap: 0.29f is
    // stored a little below 0.29, and its product in double precision would be cut to 28. Values
    // outside 0 to 1 are held at 0 and 100.
    struct Percent {
        float progress;
        int percent;
    } percents[] = {{0.42f, 42}, {0.999f, 99}, {0.0f, 0}, {1.0f, 100}, {-1.0f, 0}, {2.0f, 100}, {0.29f, 29}};
    for (const Percent &p : percents)
        EXPECT_EQ(p.percent, progressPercent(p.progress)) << p.progress;
    EXPECT_EQ("Synchronizing with your device: 42% complete", syncProgressText(0.42f));
    // A time of 0 means that no synchronization has taken place, not the start of 1970.
    EXPECT_EQ("(never)", lastSyncText(0));
    // Texts made by ctime end with a line break, which must not reach the display. The date itself
    // is not compared.
    EXPECT_EQ(std::string::npos, lastSyncText(1000000000).find('\n'));
}

TEST(ProductInfo, LinksNameThisPlatformAndHoldNoBlank)
{
    EXPECT_EQ("https://www.example.org/redirect?dest=vrlhome", product::redirectorUrl("vrlhome"));
    const std::string report = product::problemReportUrl();
    // Only the beginning is fixed here, up to the first words of the body. Blanks and the comma
    // have to appear as %20 and %2C in the subject.
    EXPECT_EQ(0u, report.find("mailto:support@example.org?subject=Support%20for%20Vorrel%20for%20Linux%2C%20version%201.1&body=Please%20describe"));
    for (char c : report)
        EXPECT_GT(static_cast<unsigned char>(c), 0x20) << report;
    EXPECT_EQ("Vorrel for Linux", product::productLine());
    EXPECT_EQ("Version: 1.1", product::versionLine());
}

TEST(CoreEvent, LinesOfTheCoreReadBack)
{
    // The code is the number at the end of the line where there is one: "login alice failed -1"
    // gives -1, and without a number it is 0. For a transfer it tells the outcome, 0 for ok and 1
    // for failed, and the account "-" is kept as it stands. A line that is unknown, cut short or
    // has a bad number, such as "sync-error x", becomes Other with no account and code 0.
    struct Case {
        const char *line;
        CoreEvent::Kind kind;
        const char *account;
        int code;
    } cases[] = {
        {"login alice ok", CoreEvent::LoginOk, "alice", 0},
        {"login alice wrong-password", CoreEvent::WrongPassword, "alice", 0},
        {"login alice given-up", CoreEvent::GivenUp, "alice", 0},
        {"login alice unreachable", CoreEvent::Unreachable, "alice", 0},
        {"login alice failed -1", CoreEvent::LoginFailed, "alice", -1},
        {"login alice failed", CoreEvent::LoginFailed, "alice", 0},
        {"login alice refused", CoreEvent::LoginRefused, "alice", 0},
        {"login alice cancelled", CoreEvent::LoginCancelled, "alice", 0},
        {"mount alice failed", CoreEvent::MountFailed, "alice", 0},
        {"unmounted alice", CoreEvent::Unmounted, "alice", 0},
        {"unmount alice failed", CoreEvent::UnmountFailed, "alice", 0},
        {"transfer alice ok", CoreEvent::TransferEnded, "alice", 0},
        {"transfer - failed", CoreEvent::TransferEnded, "-", 1},
        {"status 3", CoreEvent::Status, "", 3},
        {"sync-error 2", CoreEvent::SyncError, "", 2},
        {"sync-error x", CoreEvent::Other, "", 0},
        {"request connect alice", CoreEvent::Other, "", 0},
        {"", CoreEvent::Other, "", 0},
        {"login", CoreEvent::Other, "", 0},
    };
    for (const Case &c : cases) {
        const CoreEvent e = CoreEvent::parse(c.line);
        EXPECT_EQ(c.kind, e.kind) << c.line;
        EXPECT_EQ(c.account, e.account) << c.line;
        EXPECT_EQ(c.code, e.code) << c.line;
    }
    // The path is the rest of the line after the account, so blanks in it must survive; splitting
    // the line into words would lose all but "/home/u/data/alice".
    const CoreEvent mounted = CoreEvent::parse("mounted alice /home/u/data/alice with blank");
    EXPECT_EQ(CoreEvent::Mounted, mounted.kind);
    EXPECT_EQ("/home/u/data/alice with blank", mounted.path);
    const CoreEvent progress = CoreEvent::parse("progress 0.42");
    EXPECT_EQ(CoreEvent::Progress, progress.kind);
    // Compared with a small tolerance, since the number read from text need not match the literal
    // to the last bit.
    EXPECT_FLOAT_EQ(0.42f, progress.progress);
}
