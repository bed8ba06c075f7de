// The yes/no window of a question asked off the GUI thread: a picture, the
// caption in bold, the text, "No" (4215) and "Yes" (4214), the default
// button as the question says. While it is open every other window of the
// program is disabled; they are enabled again when it closes (release()).
// It has no close box; a close request (Alt+F4) counts as No.
//
// GUI thread only; the owner (Questions) destroys it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <wx/frame.h>

class wxWindowDisabler;

class YesNoWindow : public wxFrame {
public:
    YesNoWindow(const std::string &caption, const std::string &text, bool noIsDefault,
                std::function<void(bool yes)> onAnswer);
    ~YesNoWindow() override;

    // Enables the other windows again (before the deferred destruction).
    void release();

private:
    std::unique_ptr<wxWindowDisabler> disabler_;
    std::function<void(bool)> onAnswer_;
};
