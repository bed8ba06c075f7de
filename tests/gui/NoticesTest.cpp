// Notices from other threads, and the sync-error rules: one open at a time,
// none within 11 s of the last one's dismissal.
#include "GuiEnvHelpers.h"
#include "LogCapture.h"
#include "NoticeWindow.h"
#include "Notices.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

TEST(Notices, AnotherThreadsNoticeOpensModelessOnTheGuiThread)
{
    testutil::LogCapture log;
    Notices notices([] { return time_t(0); });
    std::thread([&] { notices.show({"alice", "File system repair is complete"}); }).join();
    ASSERT_TRUE(guitest::pumpUntil([&] { return notices.openWindows().size() == 1; }));
    EXPECT_EQ("alice", notices.openWindows()[0]->GetTitle().utf8_string());
    EXPECT_TRUE(log.contains("notice: alice: File system repair is complete"));
    notices.closeAll();
    EXPECT_TRUE(notices.openWindows().empty());
    guitest::settle();
}

TEST(Notices, SyncErrorsComeOneAtATimeAndNotTooOften)
{
    std::atomic<time_t> now{5000};
    Notices notices([&] { return now.load(); });
    int followUps = 0;
    auto raise = [&] {
        bool shown = false;
        std::thread([&] { shown = notices.showSyncError({"alice", "network"}, [&] { followUps++; }); }).join();
        return shown;
    };
    EXPECT_TRUE(raise());
    // While it is open another one is dropped, however much later.
    now += 100;
    EXPECT_FALSE(raise());
    ASSERT_TRUE(guitest::pumpUntil([&] { return notices.openWindows().size() == 1; }));
    notices.openWindows()[0]->dismiss();
    EXPECT_EQ(1, followUps);
    // Within 11 s of the dismissal: dropped; 11 s after: shown.
    now += 10;
    EXPECT_FALSE(raise());
    now += 1;
    EXPECT_TRUE(raise());
    ASSERT_TRUE(guitest::pumpUntil([&] { return notices.openWindows().size() == 1; }));
    notices.closeAll();
    EXPECT_EQ(2, followUps);
    guitest::settle();
}
