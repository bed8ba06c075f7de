/*
 * Lays out a password form and hands its contents to the caller as UTF-8 strings. The two buttons
 * only run the caller's callbacks: neither calls validate() or closes the frame, so the change
 * callback has to call validate() itself before using the texts. The old password is returned as
 * typed and is not checked here.
 */
#include "ChangePasswordWindow.h"

#include "GuiIds.h"
#include "IconArt.h"
#include "MessageCatalog.h"

#include <wx/button.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace {

std::string utf8Of(const wxTextCtrl *field)
{
    // Kept in a named string: the buffer of a temporary's utf8_str() dies
    // with it.
    const wxString value = field->GetValue();
    return value.utf8_string();
}

} // namespace

ChangePasswordWindow::ChangePasswordWindow(const std::string &account, std::function<void()> onChange,
                                           std::function<void()> onCancel, std::function<void(int)> showNotice)
    : wxFrame(nullptr, wxID_ANY, "Change password...", wxPoint(1, 1), wxSize(280, 220), wxCAPTION | wxSYSTEM_MENU,
              "frame"),
      showNotice_(std::move(showNotice))
{
    SetIcon(IconArt::appIcon());
    new wxStaticText(this, wxID_ANY, wxString::FromUTF8(("User:  " + account).c_str()), wxPoint(72, 20),
                     wxDefaultSize, 0, "staticText");
    new wxStaticText(this, wxID_ANY, "Old password:", wxPoint(14, 50), wxDefaultSize, 0, "staticText");
    // The frame is the parent and deletes its child controls, so the three stored field pointers
    // are valid only as long as the window is.
    old_ = new wxTextCtrl(this, wxID_ANY, "", wxPoint(115, 50), wxSize(149, -1), wxTE_PASSWORD, wxDefaultValidator,
                          "text");
    new wxStaticText(this, wxID_ANY, "New password:", wxPoint(10, 80), wxDefaultSize, 0, "staticText");
    new_ = new wxTextCtrl(this, wxID_ANY, "", wxPoint(115, 80), wxSize(149, -1), wxTE_PASSWORD, wxDefaultValidator,
                          "text");
    new wxStaticText(this, wxID_ANY, "Verify:", wxPoint(64, 110), wxDefaultSize, 0, "staticText");
    verify_ = new wxTextCtrl(this, wxID_ANY, "", wxPoint(115, 110), wxSize(149, -1), wxTE_PASSWORD,
                             wxDefaultValidator, "text");
    auto *cancel = new wxButton(this, guiid::kPasswordChangeCancel, "Cancel", wxPoint(40, 150), wxSize(69, -1), 0,
                                wxDefaultValidator, "button");
    auto *change = new wxButton(this, guiid::kPasswordChangeOk, "Change password", wxPoint(115, 150),
                                wxSize(139, -1), 0, wxDefaultValidator, "button");
    change->SetDefault();
    change->Bind(wxEVT_BUTTON, [onChange](wxCommandEvent &) {
        if (onChange)
            onChange();
    });
    cancel->Bind(wxEVT_BUTTON, [onCancel](wxCommandEvent &) {
        if (onCancel)
            onCancel();
    });
    CentreOnScreen();
}

std::string ChangePasswordWindow::oldPassword() const
{
    return utf8Of(old_);
}

std::string ChangePasswordWindow::newPassword() const
{
    return utf8Of(new_);
}

std::string ChangePasswordWindow::verifyPassword() const
{
    return utf8Of(verify_);
}

// Tests equality first, so at most one notice is raised: "abc" against "abd" reports the
// difference, not the length. Two empty fields are equal and then fail as too short. Length counts
// characters rather than UTF-8 bytes, so with a minimum of six "abcdé" fails although it takes six
// bytes. The result is the same when no notice callback was given.
bool ChangePasswordWindow::validate()
{
    int notice = 0;
    if (new_->GetValue() != verify_->GetValue())
        notice = MessageCatalog::kPasswordsDiffer;
    else if (verify_->GetValue().length() < size_t(MessageCatalog::kMinPasswordLength))
        notice = MessageCatalog::kPasswordTooShort;
    if (notice != 0 && showNotice_)
        showNotice_(notice);
    return notice == 0;
}
