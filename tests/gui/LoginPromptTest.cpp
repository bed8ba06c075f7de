// The password asked from a session thread with the login window.
#include "GuiEnvHelpers.h"
#include "GuiIds.h"
#include "LoginDialog.h"
#include "LoginPrompt.h"
#include "MessageCatalog.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <wx/textctrl.h>

namespace {

// Drives the password request from both ends: a std::async worker blocks in ask() while the test
// thread pumps GUI events until openWindow() gives the window, acts on it, and pumps again until
// the worker's future is ready. PromptRig gives the prompt a clock the test can move, so a time
// limit is crossed without waiting, and gathers the notice codes it reports. The prompt is
// declared last because its callbacks read the two members before it: they are built earlier and
// destroyed later.
struct PromptRig {
    std::atomic<time_t> now{1000};
    std::vector<int> notices;
    LoginPrompt prompt{nullptr, [this] { return now.load(); }, [this](int code) { notices.push_back(code); }};

    // Null when pumping gives up: EXPECT_TRUE records the failure but does not return, so callers
    // still need their own ASSERT_NE before using the pointer.
    LoginDialog *waitForWindow()
    {
        EXPECT_TRUE(guitest::pumpUntil([&] { return prompt.openWindow() != nullptr; }));
        return prompt.openWindow();
    }
};

// Polls with a zero wait between GUI events. Blocking in get() instead would stop the event loop
// on which the window, and so the answer, depends.
template <typename T>
bool readyAfterPumping(std::future<T> &f)
{
    return guitest::pumpUntil([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
}

} // namespace

TEST(LoginPrompt, EachWayOfClosingTheWindowAnswers)
{
    enum How { Ok, Enter, Cancel, CloseBox, LateOk };
    struct Case {
        const char *name;
        How how;
        std::optional<std::string> password;
        std::vector<int> notices;
    } cases[] = {
        {"Ok", Ok, std::string("päss"), {}},
        {"Enter", Enter, std::string("päss"), {}},
        {"Cancel", Cancel, std::nullopt, {}},
        {"close box or Escape", CloseBox, std::nullopt, {}},
        {"Ok after the time limit", LateOk, std::nullopt, {MessageCatalog::kLoginTimedOut}},
    };
    for (const Case &c : cases) {
        PromptRig rig;
        // Declared after the rig and so destroyed before it. The destructor of a std::async future
        // waits for its task, which keeps ask() from outliving the prompt it runs on.
        auto answer = std::async(std::launch::async, [&] { return rig.prompt.ask("alice", "Pixel"); });
        LoginDialog *window = rig.waitForWindow();
        ASSERT_NE(nullptr, window) << c.name;
        EXPECT_EQ("alice", window->accountField()->GetValue().utf8_string()) << c.name;
        window->passwordField()->SetValue(wxString::FromUTF8("päss"));
        switch (c.how) {
        case Ok:
            guitest::click(guitest::child<wxButton>(window, guiid::kLoginOk));
            break;
        case LateOk:
            // The clock moves before the click, so Ok arrives at 1000 + kLoginSeconds + 1, the
            // first second that is too late.
            rig.now += LoginPrompt::kLoginSeconds + 1;
            guitest::click(guitest::child<wxButton>(window, guiid::kLoginOk));
            break;
        case Enter: {
            // Handed straight to the field's handler, so the case needs neither keyboard focus nor
            // a real key press.
            wxCommandEvent enter(wxEVT_TEXT_ENTER, guiid::kPasswordField);
            enter.SetEventObject(window->passwordField());
            window->passwordField()->GetEventHandler()->ProcessEvent(enter);
            break;
        }
        case Cancel:
            guitest::click(guitest::child<wxButton>(window, guiid::kLoginCancel));
            break;
        case CloseBox:
            window->Close();
            break;
        }
        ASSERT_TRUE(readyAfterPumping(answer)) << c.name;
        EXPECT_EQ(c.password, answer.get()) << c.name;
        EXPECT_EQ(c.notices, rig.notices) << c.name;
        guitest::settle();
        EXPECT_EQ(nullptr, rig.prompt.openWindow()) << c.name;
    }
}

TEST(LoginPrompt, OkJustAtTheTimeLimitStillCounts)
{
    PromptRig rig;
    auto answer = std::async(std::launch::async, [&] { return rig.prompt.ask("alice", "(this computer)"); });
    LoginDialog *window = rig.waitForWindow();
    ASSERT_NE(nullptr, window);
    // Exactly kLoginSeconds after the start is still in time. With the LateOk case, one second
    // later, this fixes the limit as inclusive.
    rig.now += LoginPrompt::kLoginSeconds;
    window->passwordField()->SetValue("secret");
    guitest::click(guitest::child<wxButton>(window, guiid::kLoginOk));
    ASSERT_TRUE(readyAfterPumping(answer));
    EXPECT_EQ(std::optional<std::string>("secret"), answer.get());
    EXPECT_TRUE(rig.notices.empty());
    guitest::settle();
}

TEST(LoginPrompt, TheEndClosesTheWindowAsCancel)
{
    PromptRig rig;
    auto answer = std::async(std::launch::async, [&] { return rig.prompt.ask("alice", "Pixel"); });
    ASSERT_NE(nullptr, rig.waitForWindow());
    rig.prompt.cancelAll();
    ASSERT_TRUE(readyAfterPumping(answer));
    EXPECT_EQ(std::nullopt, answer.get());
    ASSERT_TRUE(guitest::pumpUntil([&] { return rig.prompt.openWindow() == nullptr; }));
    // After the end nothing is shown any more.
    auto later = std::async(std::launch::async, [&] { return rig.prompt.ask("bob", "Pixel"); });
    ASSERT_TRUE(readyAfterPumping(later));
    EXPECT_EQ(std::nullopt, later.get());
    guitest::settle();
    EXPECT_EQ(nullptr, rig.prompt.openWindow());
}

TEST(LoginPrompt, ANewerRequestClosesTheOlderWindow)
{
    PromptRig rig;
    auto older = std::async(std::launch::async, [&] { return rig.prompt.ask("alice", "Pixel"); });
    LoginDialog *first = rig.waitForWindow();
    ASSERT_NE(nullptr, first);
    auto newer = std::async(std::launch::async, [&] { return rig.prompt.ask("bob", "Tab"); });
    ASSERT_TRUE(readyAfterPumping(older));
    EXPECT_EQ(std::nullopt, older.get());
    // During the change openWindow() may be null or still the older window, so the wait also
    // checks the account name. The pointer is fetched anew afterwards, as first may be gone by
    // then.
    ASSERT_TRUE(guitest::pumpUntil([&] {
        return rig.prompt.openWindow() != nullptr &&
               rig.prompt.openWindow()->accountField()->GetValue() == "bob";
    }));
    rig.prompt.openWindow()->passwordField()->SetValue("pw2");
    guitest::click(guitest::child<wxButton>(rig.prompt.openWindow(), guiid::kLoginOk));
    ASSERT_TRUE(readyAfterPumping(newer));
    EXPECT_EQ(std::optional<std::string>("pw2"), newer.get());
    guitest::settle();
}
