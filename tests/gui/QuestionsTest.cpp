// Questions asked from other threads: the window on the GUI thread, the
// answer through a condition variable, the time-out's No, questions in turn.
#include "GuiEnvHelpers.h"
#include "GuiIds.h"
#include "LogCapture.h"
#include "Questions.h"
#include "YesNoWindow.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <wx/stattext.h>

namespace {

// Asks yes/no questions from worker threads while the test thread plays the GUI: it pumps until
// openWindow() is set, clicks a button or lets the question end by itself, then reads the worker's
// future. Static labels are joined with a bar after each, as in "A|first|", which lets a test tell
// whose question is on show. Where the answer needs GUI events the tests poll and pump; where it
// must come without them they block on the future instead.
std::string windowText(YesNoWindow *window)
{
    std::string text;
    for (wxWindow *c : window->GetChildren())
        if (auto *t = dynamic_cast<wxStaticText *>(c))
            text += t->GetLabel().utf8_string() + "|";
    return text;
}

} // namespace

TEST(Questions, YesFromTheWindowReachesTheAskingThread)
{
    Questions questions;
    auto *other = new wxFrame(nullptr, wxID_ANY, "other");
    // A second top-level window, there to show that an open question disables the program's other
    // windows and that they are enabled again afterwards.
    other->Show();
    std::future<bool> answer =
        std::async(std::launch::async, [&] { return questions.ask({"Confirm", "Log out alice?", false}); });
    ASSERT_TRUE(guitest::pumpUntil([&] { return questions.openWindow() != nullptr; }));
    YesNoWindow *window = questions.openWindow();
    EXPECT_EQ("Confirm|Log out alice?|", windowText(window));
    EXPECT_FALSE(other->IsEnabled());
    guitest::click(guitest::child<wxButton>(window, guiid::kYes));
    // The answer comes without the GUI thread doing anything more.
    EXPECT_EQ(std::future_status::ready, answer.wait_for(std::chrono::seconds(60)));
    EXPECT_TRUE(answer.get());
    // Checked with no pumping since the click: by the time the answer is out, the window is
    // already forgotten and the other one enabled.
    EXPECT_EQ(nullptr, questions.openWindow());
    EXPECT_TRUE(other->IsEnabled());
    other->Destroy();
    guitest::settle();
}

TEST(Questions, ATimeOutAnswersNoAndClosesTheWindow)
{
    testutil::LogCapture log;
    Questions questions;
    auto *other = new wxFrame(nullptr, wxID_ANY, "other");
    other->Show();
    std::future<bool> answer = std::async(std::launch::async, [&] { return questions.ask({"", "Quit?"}, 1); });
    // The window may come up before the time-out or not at all; either way it
    // is gone after the answer and the other window works again.
    ASSERT_TRUE(guitest::pumpUntil([&] {
        return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
    EXPECT_FALSE(answer.get());
    // The answer can be ready before the GUI thread has handled the closing, so the window and the
    // re-enabling get a wait of their own.
    ASSERT_TRUE(guitest::pumpUntil([&] { return questions.openWindow() == nullptr && other->IsEnabled(); }));
    EXPECT_TRUE(log.contains("showYesNoMessageDlg: timed out after 1 seconds"));
    other->Destroy();
    guitest::settle();
}

TEST(Questions, TwoThreadsAreAskedInTurn)
{
    Questions questions;
    std::future<bool> first = std::async(std::launch::async, [&] { return questions.ask({"A", "first"}); });
    ASSERT_TRUE(guitest::pumpUntil([&] { return questions.openWindow() != nullptr; }));
    std::future<bool> second = std::async(std::launch::async, [&] { return questions.ask({"B", "second"}); });
    const std::string shownFirst = windowText(questions.openWindow());
    // The next wait only looks for a window that is not null, so it counts on this click having
    // dropped the first one already. Otherwise it would find the old window again, and the
    // comparison of the two texts would fail.
    guitest::click(guitest::child<wxButton>(questions.openWindow(), guiid::kNo));
    // The other question's window comes only now, with its own text.
    ASSERT_TRUE(guitest::pumpUntil([&] { return questions.openWindow() != nullptr; }));
    const std::string shownSecond = windowText(questions.openWindow());
    EXPECT_NE(shownFirst, shownSecond);
    guitest::click(guitest::child<wxButton>(questions.openWindow(), guiid::kYes));
    ASSERT_TRUE(guitest::pumpUntil([&] {
        return first.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
               second.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
    // Whichever thread came first got the No.
    const bool a = first.get(), b = second.get();
    // The No went to the window shown first and the Yes to the second. With "A|first|" shown
    // first, a must be false and b true; in the other order both turn round.
    EXPECT_EQ(shownFirst == "A|first|" ? false : true, a);
    EXPECT_EQ(shownFirst == "A|first|" ? true : false, b);
    guitest::settle();
    EXPECT_EQ(nullptr, questions.openWindow());
}

TEST(Questions, CancelAllAnswersTheOpenQuestionAndLaterOnesNo)
{
    Questions questions;
    std::future<bool> open = std::async(std::launch::async, [&] { return questions.ask({"", "Keep?"}, 0); });
    ASSERT_TRUE(guitest::pumpUntil([&] { return questions.openWindow() != nullptr; }));
    questions.cancelAll();
    ASSERT_TRUE(guitest::pumpUntil([&] {
        return open.wait_for(std::chrono::seconds(0)) == std::future_status::ready && questions.openWindow() == nullptr;
    }));
    EXPECT_FALSE(open.get());
    std::future<bool> later = std::async(std::launch::async, [&] { return questions.ask({"", "Again?"}); });
    // Blocks the GUI thread on purpose: after cancelAll() a question must be answered without a
    // window or any event being handled.
    ASSERT_EQ(std::future_status::ready, later.wait_for(std::chrono::seconds(60)));
    EXPECT_FALSE(later.get());
    guitest::settle();
    EXPECT_EQ(nullptr, questions.openWindow());
}
