/*
 * Builds a fixed-layout frame whose button and close event pass control back to the owner through
 * two callbacks. The constructor does all the work: it creates the child controls, which the frame
 * then owns, binds both handlers and centres the frame. An empty callback is skipped.
 */
#include "AboutWindow.h"

#include "GuiIds.h"
#include "IconArt.h"
#include "ProductInfo.h"

#include <wx/button.h>
#include <wx/stattext.h>

AboutWindow::AboutWindow(wxWindow *parent, std::function<void()> onAcknowledgements, std::function<void()> onClosed)
    : wxFrame(parent, wxID_ANY, "About Vorrel", wxPoint(1, 1), wxSize(200, 110),
              wxCAPTION | wxCLOSE_BOX | wxSYSTEM_MENU, "frame"),
      onClosed_(std::move(onClosed))
{
    SetIcon(IconArt::appIcon());
    new wxStaticText(this, wxID_ANY, wxString::FromUTF8(product::productLine().c_str()), wxPoint(10, 10),
                     wxDefaultSize, wxALIGN_RIGHT, "staticText");
    new wxStaticText(this, wxID_ANY, wxString::FromUTF8(product::versionLine().c_str()), wxPoint(10, 30),
                     wxDefaultSize, wxALIGN_RIGHT, "staticText");
    auto *ack = new wxButton(this, guiid::kAckPage, "Acknowledgements", wxPoint(20, 50), wxSize(150, 30), 0,
                             wxDefaultValidator, "button");
    ack->Bind(wxEVT_BUTTON, [onAcknowledgements](wxCommandEvent &) {
        if (onAcknowledgements)
            onAcknowledgements();
    });
    // The owner forgets the window before it is destroyed: a command that
    // comes meanwhile makes a new one instead of showing this one again.
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent &) {
        // Moving the callback into a local and clearing the member lets it run at most once, even
        // if a second close event arrives before wxWidgets carries out the deferred destruction.
        std::function<void()> closed = std::move(onClosed_);
        onClosed_ = nullptr;
        if (closed)
            closed();
        Destroy();
    });
    CentreOnScreen();
}
