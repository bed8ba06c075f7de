/*
 * Lays out the password window at fixed positions and turns its events into two callbacks. Ok and
 * Enter both pass through ok(), which reads the field and hands the text to onOk_; Cancel and a
 * close request run onCancel_. No handler here hides or destroys the dialog, so it stays on screen
 * until its owner, told through a callback, takes it down.
 */
#include "LoginDialog.h"

#include "GuiIds.h"

#include <wx/button.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

LoginDialog::LoginDialog(wxWindow *parent, const std::string &device, const std::string &account,
                         std::function<void(const std::string &)> onOk, std::function<void()> onCancel)
    : wxDialog(parent, wxID_ANY, "Login", wxPoint(1, 1), wxSize(280, 180), wxCAPTION | wxSYSTEM_MENU, "dialog"),
      onOk_(std::move(onOk)), onCancel_(std::move(onCancel))
{
    new wxStaticText(this, wxID_ANY, wxString::FromUTF8(("Connect to " + device).c_str()), wxPoint(20, 20),
                     wxDefaultSize, wxALIGN_CENTRE_HORIZONTAL, "staticText");
    new wxStaticText(this, wxID_ANY, "Name: ", wxPoint(32, 60), wxDefaultSize, wxALIGN_RIGHT, "staticText");
    // Read-only because the account is fixed by the request: no callback hands this field's text
    // back.
    account_ = new wxTextCtrl(this, wxID_ANY, wxString::FromUTF8(account.c_str()), wxPoint(90, 60),
                              wxSize(169, -1), wxTE_READONLY, wxDefaultValidator, "text");
    new wxStaticText(this, wxID_ANY, "Password: ", wxPoint(10, 90), wxDefaultSize, wxALIGN_RIGHT, "staticText");
    // wxTE_PROCESS_ENTER makes the field send wxEVT_TEXT_ENTER; without it the binding below would
    // get no event.
    password_ = new wxTextCtrl(this, guiid::kPasswordField, "", wxPoint(90, 90), wxSize(169, -1),
                               wxTE_PASSWORD | wxTE_PROCESS_ENTER, wxDefaultValidator, "text");
    auto *cancel = new wxButton(this, guiid::kLoginCancel, "Cancel", wxPoint(80, 120), wxSize(79, -1), 0,
                                wxDefaultValidator, "button");
    auto *okButton = new wxButton(this, guiid::kLoginOk, "Ok", wxPoint(175, 120), wxSize(79, -1), 0,
                                  wxDefaultValidator, "button");
    okButton->SetDefault();
    password_->SetFocus();

    okButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent &) { ok(); });
    password_->Bind(wxEVT_TEXT_ENTER, [this](wxCommandEvent &) { ok(); });
    cancel->Bind(wxEVT_BUTTON, [this](wxCommandEvent &) {
        if (onCancel_)
            onCancel_();
    });
    // Escape (no wxID_CANCEL button here) and the close box.
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent &) {
        if (onCancel_)
            onCancel_();
    });
    CentreOnScreen();
}

std::string LoginDialog::password() const
{
    // Kept in a named string: the buffer of a temporary's utf8_str() dies
    // with it (in the C locale mb_str() would give nothing for "ä").
    const wxString value = password_->GetValue();
    return value.utf8_string();
}

void LoginDialog::ok()
{
    // An empty field is passed on as an empty string. The receiver can tell it from a cancel,
    // which comes through onCancel_ instead.
    if (onOk_)
        onOk_(password());
}
