/*
 * Builds a fixed-layout window from values the owner passes in and reports what the user does
 * through Handlers; it stores no setting itself. Ticks, list choices and buttons go out as they
 * happen, and new data comes back in through showSizes() and setAccounts(). Closing cuts the link
 * to the owner before the window is destroyed.
 */
#include "PreferencesWindow.h"

#include "GuiIds.h"
#include "IconArt.h"
#include "TextFormat.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/listbox.h>
#include <wx/statline.h>
#include <wx/stattext.h>

namespace {

wxArrayString toItems(const std::vector<std::string> &names)
{
    wxArrayString items;
    // A name that is not valid UTF-8 becomes an empty item rather than being left out, so list
    // positions still match the vector.
    for (const std::string &n : names)
        items.Add(wxString::FromUTF8(n.c_str()));
    return items;
}

} // namespace

PreferencesWindow::PreferencesWindow(bool startAtLogin, bool launchVirtualBox,
                                     const std::vector<std::string> &accounts, Handlers handlers)
    : wxFrame(nullptr, wxID_ANY, "Vorrel preferences", wxPoint(1, 1), wxSize(400, 220),
              wxCAPTION | wxCLOSE_BOX | wxSYSTEM_MENU, "frame"),
      handlers_(std::move(handlers))
{
    SetIcon(IconArt::appIcon());
    startAtLogin_ = new wxCheckBox(this, guiid::kStartOnBoot, "Start Vorrel on system startup", wxPoint(20, 20),
                                   wxDefaultSize, 0, wxDefaultValidator, "check");
    launchVirtualBox_ = new wxCheckBox(this, guiid::kLaunchVBoxCheck, "Launch VirtualBox when Vorrel is connected",
                                       wxPoint(20, 40), wxDefaultSize, 0, wxDefaultValidator, "check");
    // SetValue() sends no wxEVT_CHECKBOX, so filling in the initial state does not report a change
    // to the owner.
    startAtLogin_->SetValue(startAtLogin);
    launchVirtualBox_->SetValue(launchVirtualBox);
    new wxStaticLine(this, wxID_ANY, wxPoint(20, 74), wxSize(350, 4), wxLI_HORIZONTAL, "staticLine");
    new wxStaticText(this, wxID_ANY, "Vorrel accounts on this computer:", wxPoint(20, 85), wxDefaultSize,
                     wxALIGN_RIGHT, "staticText");
    // Without wxLB_SORT the list keeps the order given, so the index passed to select and remove
    // is the account's place in the vector.
    accounts_ = new wxListBox(this, guiid::kAccountList, wxPoint(24, 110), wxSize(160, 70), toItems(accounts),
                              wxLB_SINGLE, wxDefaultValidator, "listBox");
    compressed_ = new wxStaticText(this, wxID_ANY, "Compressed size   : ", wxPoint(190, 110), wxDefaultSize, 0,
                                   "staticText");
    uncompressed_ = new wxStaticText(this, wxID_ANY, "Uncompressed size: ", wxPoint(190, 130), wxDefaultSize, 0,
                                     "staticText");
    auto *remove = new wxButton(this, guiid::kRemoveAccount, "Remove...", wxPoint(188, 150), wxSize(80, 20), 0,
                                wxDefaultValidator, "button");
    // With an empty label and a stock id, the toolkit supplies the button's text.
    auto *help = new wxButton(this, wxID_HELP, "", wxPoint(355, 155), wxDefaultSize, 0, wxDefaultValidator,
                              "button");
    accounts_->SetFocus();

    startAtLogin_->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent &) {
        // A handler may be left empty, and calling an empty std::function would throw.
        if (handlers_.startAtLogin)
            handlers_.startAtLogin(startAtLogin_->GetValue());
    });
    launchVirtualBox_->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent &) {
        if (handlers_.launchVirtualBox)
            handlers_.launchVirtualBox(launchVirtualBox_->GetValue());
    });
    accounts_->Bind(wxEVT_LISTBOX, [this](wxCommandEvent &) {
        if (handlers_.select)
            handlers_.select(accounts_->GetSelection());
    });
    remove->Bind(wxEVT_BUTTON, [this](wxCommandEvent &) {
        if (handlers_.remove)
            handlers_.remove(accounts_->GetSelection());
    });
    help->Bind(wxEVT_BUTTON, [this](wxCommandEvent &) {
        if (handlers_.help)
            handlers_.help();
    });
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent &) {
        std::function<void()> closed = std::move(handlers_.closed);
        // Controls may still send events until the window is really deleted; with the handlers
        // emptied, these no longer reach the owner. The closed callback has to be moved out before
        // this line, which would drop it.
        handlers_ = Handlers();
        if (closed)
            closed();
        Destroy();
    });
    CentreOnScreen();
}

void PreferencesWindow::showSizes(uint64_t compressed, uint64_t uncompressed)
{
    compressed_->SetLabel(wxString::FromUTF8(("Compressed size   : " + formatSize(compressed)).c_str()));
    uncompressed_->SetLabel(wxString::FromUTF8(("Uncompressed size: " + formatSize(uncompressed)).c_str()));
    // No sizer manages these labels, so each is resized by hand to fit its new text.
    compressed_->SetSize(compressed_->GetBestSize());
    uncompressed_->SetSize(uncompressed_->GetBestSize());
}

void PreferencesWindow::setAccounts(const std::vector<std::string> &accounts)
{
    // Set() replaces the items and drops the selection, so GetSelection() gives -1 until an
    // account is picked again. The size labels keep their last text.
    accounts_->Set(toItems(accounts));
}
