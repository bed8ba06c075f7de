// The about window: "Vorrel for Linux", "Version: 1.1" and the
// Acknowledgements button (4218), which opens the acknowledgements page
// installed beside the program. GUI thread only; it destroys itself when
// closed and then runs `onClosed` (the owner forgets it).
#pragma once

#include <functional>
#include <wx/frame.h>

class AboutWindow : public wxFrame {
public:
    AboutWindow(wxWindow *parent, std::function<void()> onAcknowledgements, std::function<void()> onClosed);

private:
    std::function<void()> onClosed_;
};
