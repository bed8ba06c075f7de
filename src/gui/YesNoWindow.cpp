/*
 * Builds the yes/no frame and reports the answer through onAnswer_, without closing itself. The
 * buttons and the close request only call that callback, so the window stays until its owner acts.
 * The owner calls release() first, then destroys the window.
 */
#include "YesNoWindow.h"

#include "GuiIds.h"
#include "IconArt.h"

#include <wx/button.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/utils.h>

YesNoWindow::YesNoWindow(const std::string &caption, const std::string &text, bool noIsDefault,
                         std::function<void(bool yes)> onAnswer)
    : wxFrame(nullptr, wxID_ANY, "", wxPoint(1, 1), wxSize(420, 180), wxCAPTION | wxSYSTEM_MENU, "frame"),
      onAnswer_(std::move(onAnswer))
{
    CentreOnScreen();
    new wxStaticBitmap(this, wxID_ANY, IconArt::questionPicture(), wxPoint(25, 25), wxDefaultSize, 0,
                       "staticBitmap");
    auto *captionLabel = new wxStaticText(this, wxID_ANY, wxString::FromUTF8(caption.c_str()), wxPoint(100, 20),
                                          wxDefaultSize, 0, "staticText");
    wxFont bold = captionLabel->GetFont();
    bold.MakeBold();
    captionLabel->SetFont(bold);
    // At least its best size: a fixed 100 pixels cut longer captions.
    wxSize captionSize = captionLabel->GetBestSize();
    // IncTo only raises a side that is too small: 180 x 17 becomes 180 x 20.
    captionSize.IncTo(wxSize(100, 20));
    captionLabel->SetSize(captionSize);
    auto *textLabel = new wxStaticText(this, wxID_ANY, wxString::FromUTF8(text.c_str()), wxPoint(100, 45),
                                       wxDefaultSize, 0, "staticText");
    wxFont small = textLabel->GetFont();
    // The 0.5 rounds to the nearest size: 9 points give 7.56, which becomes 8 and not 7.
    small.SetPointSize(int(small.GetPointSize() * 0.84 + 0.5));
    textLabel->SetFont(small);
    // Wrapping comes before the size is measured, as it changes the number of lines. Text from x =
    // 100 then ends by 390, inside the frame's 420.
    textLabel->Wrap(290);
    wxSize textSize = textLabel->GetBestSize();
    textSize.IncTo(wxSize(100, 20));
    textLabel->SetSize(textSize);
    auto *yes = new wxButton(this, guiid::kYes, "Yes", wxPoint(315, 115), wxSize(80, -1), 0, wxDefaultValidator,
                             "button");
    auto *no = new wxButton(this, guiid::kNo, "No", wxPoint(220, 115), wxSize(80, -1), 0, wxDefaultValidator,
                            "button");
    (noIsDefault ? no : yes)->SetDefault();
    (noIsDefault ? no : yes)->SetFocus();
    yes->Bind(wxEVT_BUTTON, [this](wxCommandEvent &) {
        if (onAnswer_)
            onAnswer_(true);
    });
    no->Bind(wxEVT_BUTTON, [this](wxCommandEvent &) {
        if (onAnswer_)
            onAnswer_(false);
    });
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent &) {
        if (onAnswer_)
            onAnswer_(false);
    });
    // Modal for the program: every other top-level window is disabled.
    disabler_ = std::make_unique<wxWindowDisabler>(this);
}

// Defined here because the header only declares wxWindowDisabler, and unique_ptr needs the
// complete type to delete it.
YesNoWindow::~YesNoWindow() = default;

void YesNoWindow::release()
{
    disabler_.reset();
    // The handlers test onAnswer_, so an event that arrives between release() and the destruction
    // gives no second answer.
    onAnswer_ = nullptr;
}
