// The windows' controls: ids, texts, styles, default buttons, and what their
// buttons, Enter, Escape and the close box report.
#include "AboutWindow.h"
#include "ChangePasswordWindow.h"
#include "GuiEnvHelpers.h"
#include "GuiIds.h"
#include "LoginDialog.h"
#include "NoticeWindow.h"
#include "PreferencesWindow.h"
#include "YesNoWindow.h"

#include <gtest/gtest.h>
#include <wx/display.h>
#include <wx/stattext.h>
#include <wx/checkbox.h>
#include <wx/listbox.h>
#include <wx/textctrl.h>

namespace {

// Only direct children count, in the order they were added to the window, and a button or text
// field fails the cast and is left out. Comparing the whole vector therefore pins the number and
// order of the labels as well as their wording.
std::vector<std::string> staticTexts(wxWindow *window)
{
    std::vector<std::string> out;
    for (wxWindow *c : window->GetChildren())
        if (auto *t = dynamic_cast<wxStaticText *>(c))
            out.push_back(t->GetLabel().utf8_string());
    return out;
}

// Centred on the screen, not at the corner where it was made.
void expectCentred(wxWindow *window, const char *what)
{
    // The unsigned literal picks the constructor that takes a display index; a plain 0 could also
    // be read as a null window pointer.
    const wxRect screen = wxDisplay(0u).GetGeometry();
    const wxRect r = window->GetScreenRect();
    // Midpoints are compared, so the window's own size does not matter. On the 1024x768 test
    // screen the middle is (512, 384): a window 300 wide and 200 high would sit ideally at (362,
    // 284), and may be off by up to 60 pixels in each direction.
    const int dx = (r.x + r.width / 2) - (screen.x + screen.width / 2);
    const int dy = (r.y + r.height / 2) - (screen.y + screen.height / 2);
    EXPECT_LE(std::abs(dx), 60) << what;
    EXPECT_LE(std::abs(dy), 60) << what;
}

// Every label at least as large as its text needs.
void expectLabelsWhole(wxWindow *window, const char *what)
{
    for (wxWindow *c : window->GetChildren())
        if (auto *t = dynamic_cast<wxStaticText *>(c)) {
            // The best size is worked out from the current text and font, while the actual size is
            // what the layout gave. A smaller actual width means the end of the text is cut off.
            // Height is not checked.
            EXPECT_GE(t->GetSize().GetWidth(), t->GetBestSize().GetWidth()) << what << ": " << t->GetLabel();
        }
}

} // namespace

TEST(Windows, LoginDialogControlsAndWhatTheyReport)
{
    // The callbacks write to these locals by reference. Events are processed inside the call that
    // sends them, so each count can be checked straight after a click, without settling first.
    int oks = 0, cancels = 0;
    std::string typed;
    auto *dialog = new LoginDialog(
        nullptr, "Pixel", "jürgen",
        [&](const std::string &p) {
            oks++;
            typed = p;
        },
        [&] { cancels++; });
    dialog->Show();
    guitest::settle();

    EXPECT_EQ("Login", dialog->GetTitle().utf8_string());
    EXPECT_EQ((std::vector<std::string>{"Connect to Pixel", "Name: ", "Password: "}), staticTexts(dialog));
    EXPECT_EQ("jürgen", dialog->accountField()->GetValue().utf8_string());
    EXPECT_FALSE(dialog->accountField()->IsEditable());
    EXPECT_TRUE(dialog->passwordField()->HasFlag(wxTE_PASSWORD));
    EXPECT_EQ(guiid::kPasswordField, dialog->passwordField()->GetId());
    auto *ok = guitest::child<wxButton>(dialog, guiid::kLoginOk);
    auto *cancel = guitest::child<wxButton>(dialog, guiid::kLoginCancel);
    ASSERT_NE(nullptr, ok);
    ASSERT_NE(nullptr, cancel);
    EXPECT_EQ("Ok", ok->GetLabel());
    EXPECT_EQ("Cancel", cancel->GetLabel());
    EXPECT_EQ(ok, dialog->GetDefaultItem());
    // The default escape id: Escape closes the dialog, which reports Cancel.
    EXPECT_EQ(wxID_ANY, dialog->GetEscapeId());
    expectCentred(dialog, "login");
    expectLabelsWhole(dialog, "login");

    // UTF-8 both ways, whatever the locale.
    dialog->passwordField()->SetValue(wxString::FromUTF8("päss wörd"));
    guitest::click(ok);
    EXPECT_EQ(1, oks);
    EXPECT_EQ("päss wörd", typed);
    // Enter in the password field arrives as its own event, not as a click on the default button,
    // so it is built by hand here. It must take the same path as Ok, bringing the count from 1 to
    // 2.
    wxCommandEvent enter(wxEVT_TEXT_ENTER, guiid::kPasswordField);
    enter.SetEventObject(dialog->passwordField());
    dialog->passwordField()->GetEventHandler()->ProcessEvent(enter);
    EXPECT_EQ(2, oks);
    guitest::click(cancel);
    EXPECT_EQ(1, cancels);
    // The close box and Escape arrive as a close request.
    dialog->Close();
    // One cancel from the button and one from the close request; the Ok count must stay at 2.
    // Close() only reports and leaves the dialog alive, which is why the test still has to destroy
    // it.
    EXPECT_EQ(2, cancels);
    EXPECT_EQ(2, oks);
    // Destroying a top-level window only queues it for deletion; settle() runs the idle work that
    // really deletes it.
    dialog->Destroy();
    guitest::settle();
}

TEST(Windows, YesNoWindowDisablesTheOthersUntilReleased)
{
    // A second top-level window is needed, because disabling the others can only be observed on a
    // window that existed before the question was made.
    auto *other = new wxFrame(nullptr, wxID_ANY, "other");
    other->Show();
    std::vector<bool> answers;
    auto *window = new YesNoWindow("Confirm", "Go on?", false, [&](bool yes) { answers.push_back(yes); });
    window->Show();
    guitest::settle();
    EXPECT_FALSE(other->IsEnabled());
    EXPECT_EQ((std::vector<std::string>{"Confirm", "Go on?"}), staticTexts(window));
    auto *yes = guitest::child<wxButton>(window, guiid::kYes);
    auto *no = guitest::child<wxButton>(window, guiid::kNo);
    ASSERT_NE(nullptr, yes);
    ASSERT_NE(nullptr, no);
    EXPECT_EQ("Yes", yes->GetLabel());
    EXPECT_EQ("No", no->GetLabel());
    EXPECT_EQ(yes, window->GetDefaultItem());
    // Without a close box the user has no button for it, but a close request can still come from
    // elsewhere, so Close() is tried below as well.
    EXPECT_FALSE(window->HasFlag(wxCLOSE_BOX));
    expectCentred(window, "yes/no");
    expectLabelsWhole(window, "yes/no");
    guitest::click(yes);
    guitest::click(no);
    window->Close();
    // Yes, then No, then the close request, which counts as No. The window stays open and reports
    // each of them, so it is up to its owner to release and destroy it after an answer.
    EXPECT_EQ((std::vector<bool>{true, false, false}), answers);
    window->release();
    // Checked before Destroy(), so that it is release() itself that gives the other windows back
    // and not the deletion of this one.
    EXPECT_TRUE(other->IsEnabled());
    window->Destroy();
    other->Destroy();
    guitest::settle();

    // The third argument moves the default button from Yes to No. The callback may be null here
    // because nothing is clicked or closed. The window is released although it was never shown, so
    // that no other window stays disabled for the tests that follow.
    auto *noDefault = new YesNoWindow("Message", "Quit?", true, nullptr);
    EXPECT_EQ(guitest::child<wxButton>(noDefault, guiid::kNo), noDefault->GetDefaultItem());
    noDefault->release();
    noDefault->Destroy();
    guitest::settle();
}

TEST(Windows, NoticeWindowIsModelessAndDismissedOnce)
{
    auto *other = new wxFrame(nullptr, wxID_ANY, "other");
    other->Show();
    int dismissed = 0;
    // An empty title falls back to the program's name, checked below. Unlike the yes/no window,
    // this one must leave the other frame enabled.
    auto *notice = new NoticeWindow("", "Incorrect password", [&] { dismissed++; });
    notice->Show();
    guitest::settle();
    EXPECT_TRUE(other->IsEnabled());
    EXPECT_EQ("Vorrel", notice->GetTitle().utf8_string());
    EXPECT_EQ((std::vector<std::string>{"Incorrect password"}), staticTexts(notice));
    ASSERT_NE(nullptr, guitest::child<wxButton>(notice, wxID_OK));
    guitest::click(guitest::child<wxButton>(notice, wxID_OK));
    // A second dismissal must not call back again, so the count stays at 1. No settle() may come
    // between the click and this call: it runs pending deletions, and the test holds the notice
    // only by a plain pointer.
    notice->dismiss();
    EXPECT_EQ(1, dismissed);
    other->Destroy();
    guitest::settle();
}

TEST(Windows, AboutWindowNamesThePlatformAndForgetsItselfWhenClosed)
{
    int acks = 0, closed = 0;
    auto *about = new AboutWindow(nullptr, [&] { acks++; }, [&] { closed++; });
    about->Show();
    guitest::settle();
    EXPECT_EQ("About Vorrel", about->GetTitle().utf8_string());
    EXPECT_EQ((std::vector<std::string>{"Vorrel for Linux", "Version: 1.1"}), staticTexts(about));
    auto *ack = guitest::child<wxButton>(about, guiid::kAckPage);
    ASSERT_NE(nullptr, ack);
    EXPECT_EQ("Acknowledgements", ack->GetLabel());
    guitest::click(ack);
    EXPECT_EQ(1, acks);
    expectLabelsWhole(about, "about");
    // The test does not touch the window after this call and never destroys it; the close callback
    // is the owner's cue to drop its pointer.
    about->Close();
    EXPECT_EQ(1, closed);
    guitest::settle();
}

TEST(Windows, ChangePasswordWindowValidatesTheNewPassword)
{
    // Each row gives both fields and the notice expected: 1 when they differ, 2 when they match
    // but are too short. Five characters fail and six pass, so "äöüßéx" is valid with six
    // characters in eleven bytes. No row is both short and mismatched, so which notice would win
    // is not fixed here.
    struct Case {
        const char *newPassword;
        const char *verify;
        int notice; // 0: valid
    } cases[] = {
        {"secret1", "secret2", 1}, {"abcde", "abcde", 2}, {"abcdef", "abcdef", 0}, {"", "", 2},
        // Characters, not bytes: five of them in ten UTF-8 bytes are too few.
        {"äöüßé", "äöüßé", 2},     {"äöüßéx", "äöüßéx", 0},
    };
    for (const Case &c : cases) {
        std::vector<int> notices;
        int changes = 0;
        auto *window = new ChangePasswordWindow(
            "alice", [&] { changes++; }, nullptr, [&](int code) { notices.push_back(code); });
        window->newField()->SetValue(wxString::FromUTF8(c.newPassword));
        window->verifyField()->SetValue(wxString::FromUTF8(c.verify));
        EXPECT_EQ(c.notice == 0, window->validate()) << c.newPassword;
        // Compared as a whole list, so a rejected password gives exactly one notice and a valid
        // one gives none.
        EXPECT_EQ(c.notice == 0 ? std::vector<int>{} : std::vector<int>{c.notice}, notices) << c.newPassword;
        EXPECT_EQ(c.verify, window->verifyPassword());
        auto *change = guitest::child<wxButton>(window, guiid::kPasswordChangeOk);
        ASSERT_NE(nullptr, change);
        EXPECT_EQ(change, window->GetDefaultItem());
        guitest::click(change);
        // This holds for the rejected rows too: the button only reports the click, and whoever
        // handles it has to call validate() before using the password.
        EXPECT_EQ(1, changes);
        window->Destroy();
    }
    guitest::settle();
}

TEST(Windows, PreferencesWindowShowsTheStateAndReportsEachControl)
{
    // All handlers write to one list, so the final comparison checks their order and that nothing
    // extra was reported, not just that each one ran.
    std::vector<std::string> events;
    PreferencesWindow::Handlers h;
    h.startAtLogin = [&](bool on) { events.push_back(std::string("login ") + (on ? "on" : "off")); };
    h.launchVirtualBox = [&](bool on) { events.push_back(std::string("vbox ") + (on ? "on" : "off")); };
    h.select = [&](int i) { events.push_back("select " + std::to_string(i)); };
    h.remove = [&](int i) { events.push_back("remove " + std::to_string(i)); };
    h.help = [&] { events.push_back("help"); };
    h.closed = [&] { events.push_back("closed"); };
    auto *window = new PreferencesWindow(true, false, {"alice", "bob & co", "jürgen"}, h);
    window->Show();
    guitest::settle();
    EXPECT_EQ("Vorrel preferences", window->GetTitle().utf8_string());
    EXPECT_EQ(guiid::kStartOnBoot, window->startAtLoginBox()->GetId());
    EXPECT_EQ("Start Vorrel on system startup", window->startAtLoginBox()->GetLabel().utf8_string());
    EXPECT_TRUE(window->startAtLoginBox()->GetValue());
    EXPECT_EQ(guiid::kLaunchVBoxCheck, window->launchVirtualBoxBox()->GetId());
    EXPECT_FALSE(window->launchVirtualBoxBox()->GetValue());
    ASSERT_EQ(3u, window->accountList()->GetCount());
    EXPECT_EQ("jürgen", window->accountList()->GetString(2).utf8_string());
    EXPECT_EQ(guiid::kAccountList, window->accountList()->GetId());
    // Until showSizes() is called, the label holds only its caption, with the trailing space.
    EXPECT_EQ("Compressed size   : ", window->compressedLabel()->GetLabel().utf8_string());
    ASSERT_NE(nullptr, guitest::child<wxButton>(window, guiid::kRemoveAccount));
    ASSERT_NE(nullptr, guitest::child<wxButton>(window, wxID_HELP));
    expectCentred(window, "preferences");
    expectLabelsWhole(window, "preferences");

    // Each control as the toolkit reports it.
    guitest::click(guitest::child<wxButton>(window, guiid::kRemoveAccount));
    // Setting the value from code sends no event, so the event is made by hand. Its own integer
    // stays 0, yet "vbox on" is expected: the window has to read the state from the box and not
    // from the event.
    window->launchVirtualBoxBox()->SetValue(true);
    wxCommandEvent tick(wxEVT_CHECKBOX, guiid::kLaunchVBoxCheck);
    tick.SetEventObject(window->launchVirtualBoxBox());
    window->launchVirtualBoxBox()->GetEventHandler()->ProcessEvent(tick);
    window->startAtLoginBox()->SetValue(false);
    wxCommandEvent untick(wxEVT_CHECKBOX, guiid::kStartOnBoot);
    untick.SetEventObject(window->startAtLoginBox());
    window->startAtLoginBox()->GetEventHandler()->ProcessEvent(untick);
    // This selection is what the second Remove click reports. The first one came before any
    // selection and gave -1.
    window->accountList()->SetSelection(1);
    wxCommandEvent select(wxEVT_LISTBOX, guiid::kAccountList);
    select.SetEventObject(window->accountList());
    select.SetInt(1);
    window->accountList()->GetEventHandler()->ProcessEvent(select);
    guitest::click(guitest::child<wxButton>(window, guiid::kRemoveAccount));
    guitest::click(guitest::child<wxButton>(window, wxID_HELP));
    // Sizes are shown with one decimal: 1048576 is 1024 * 1024 and gives 1.0 MiB, while 1023 is
    // already shown as 1.0 kB and not as bytes.
    window->showSizes(1048576, 1023);
    EXPECT_EQ("Compressed size   : 1.0 MiB", window->compressedLabel()->GetLabel().utf8_string());
    EXPECT_EQ("Uncompressed size: 1.0 kB", window->uncompressedLabel()->GetLabel().utf8_string());
    // The texts have grown since the first layout, so labels that kept their old width would be
    // cut off now.
    expectLabelsWhole(window, "preferences with sizes");
    // The new list replaces the old one, going from three entries to one. Neither this nor
    // showSizes() may call a handler, since nothing stands between "help" and "closed" below.
    window->setAccounts({"alice"});
    EXPECT_EQ(1u, window->accountList()->GetCount());
    window->Close();
    EXPECT_EQ((std::vector<std::string>{"remove -1", "vbox on", "login off", "select 1", "remove 1", "help", "closed"}),
              events);
    guitest::settle();
}
