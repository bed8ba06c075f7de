/*
 * Shows one text in a frame sized to fit it and ends through a single path: the button, Escape and
 * a close request all call dismiss(), which hides the frame, asks for its deletion and then runs
 * the follow-up.
 */
#include "NoticeWindow.h"

#include "IconArt.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

NoticeWindow::NoticeWindow(const std::string &caption, const std::string &text, std::function<void()> onDismiss)
    : wxFrame(nullptr, wxID_ANY, wxString::FromUTF8(caption.empty() ? "Vorrel" : caption.c_str()),
              wxDefaultPosition, wxDefaultSize, wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX, "frame"),
      text_(text), onDismiss_(std::move(onDismiss))
{
    SetIcon(IconArt::appIcon());
    auto *sizer = new wxBoxSizer(wxVERTICAL);
    auto *label = new wxStaticText(this, wxID_ANY, wxString::FromUTF8(text.c_str()), wxDefaultPosition,
                                   wxDefaultSize, 0, "staticText");
    // Wrapped before the fit below, which takes the frame's size from the label.
    label->Wrap(360);
    sizer->Add(label, 0, wxALL, 16);
    auto *ok = new wxButton(this, wxID_OK, "OK", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "button");
    ok->SetDefault();
    sizer->Add(ok, 0, wxALIGN_RIGHT | wxLEFT | wxRIGHT | wxBOTTOM, 12);
    SetSizerAndFit(sizer);
    ok->Bind(wxEVT_BUTTON, [this](wxCommandEvent &) { dismiss(); });
    Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent &e) {
        if (e.GetKeyCode() == WXK_ESCAPE)
            dismiss();
        else
            e.Skip();
    });
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent &) { dismiss(); });
    CentreOnScreen();
}

void NoticeWindow::dismiss()
{
    if (IsBeingDeleted())
        return;
    // Taken out of the member first, so a second dismissal finds nothing to run and the call below
    // does not depend on the window.
    std::function<void()> done = std::move(onDismiss_);
    onDismiss_ = nullptr;
    Hide();
    Destroy();
    if (done)
        done();
}
