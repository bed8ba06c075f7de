// A notice: its caption as the title ("Vorrel" when it has none), the text
// and an OK button. Modeless, unlike the toolkit's message box, which would
// block every other window of the program while it is open: a notice raised
// by a device's request must not freeze the login window or the menu.
//
// GUI thread only. Closing it (OK, Escape, the close box) runs `onDismiss`
// once and destroys it.
#pragma once

#include <functional>
#include <string>
#include <wx/frame.h>

class NoticeWindow : public wxFrame {
public:
    NoticeWindow(const std::string &caption, const std::string &text, std::function<void()> onDismiss);

    const std::string &text() const { return text_; }
    void setOnDismiss(std::function<void()> onDismiss) { onDismiss_ = std::move(onDismiss); }
    // As if OK was pressed.
    void dismiss();

private:
    std::string text_;
    std::function<void()> onDismiss_;
};
