// The change-password window: "User:  NAME", the old password, the new one
// and its repetition, Cancel (4208) and "Change password" (4207, the default
// button). validate() checks the new password before anything is asked of
// the account: the two texts must be equal (else notice 1) and at least six
// characters long (else notice 2).
//
// Nothing in the program opens it yet: a change must check the old password
// against the account's copy without touching the live session, and the
// account controller cannot change a password (see GuiApp). Texts are UTF-8.
// GUI thread only.
#pragma once

#include <functional>
#include <string>
#include <wx/frame.h>

class wxTextCtrl;

class ChangePasswordWindow : public wxFrame {
public:
    // `onChange` and `onCancel` run for the two buttons; `showNotice` raises
    // an app notice by number.
    ChangePasswordWindow(const std::string &account, std::function<void()> onChange, std::function<void()> onCancel,
                         std::function<void(int)> showNotice);

    std::string oldPassword() const;
    std::string newPassword() const;
    std::string verifyPassword() const;
    bool validate();

    wxTextCtrl *oldField() const { return old_; }
    wxTextCtrl *newField() const { return new_; }
    wxTextCtrl *verifyField() const { return verify_; }

private:
    wxTextCtrl *old_;
    wxTextCtrl *new_;
    wxTextCtrl *verify_;
    std::function<void(int)> showNotice_;
};
