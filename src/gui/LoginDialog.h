// The login window: "Connect to DEVICE", the account's name (read-only) and
// a password field, Cancel (4201) and Ok (4200, the default button). Enter
// in the password field (4217) counts as Ok; Escape and the close box count
// as Cancel (the dialog keeps its default escape id, so both arrive as a
// close request). Modeless: the program's other windows and the status-bar
// menu stay usable while it waits.
//
// Texts are UTF-8 both ways. GUI thread only; the owner (LoginPrompt)
// destroys it.
#pragma once

#include <functional>
#include <string>
#include <wx/dialog.h>

class wxTextCtrl;

class LoginDialog : public wxDialog {
public:
    // `onOk` gets the password as UTF-8; `onCancel` runs for Cancel, Escape
    // and the close box.
    LoginDialog(wxWindow *parent, const std::string &device, const std::string &account,
                std::function<void(const std::string &password)> onOk, std::function<void()> onCancel);

    std::string password() const;
    wxTextCtrl *accountField() const { return account_; }
    wxTextCtrl *passwordField() const { return password_; }

private:
    void ok();

    wxTextCtrl *account_;
    wxTextCtrl *password_;
    std::function<void(const std::string &)> onOk_;
    std::function<void()> onCancel_;
};
