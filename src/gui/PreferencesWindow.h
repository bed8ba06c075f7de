// The preferences window: two checkboxes (start at login, 4203; launch
// VirtualBox when connected, 4210), the accounts of this computer in a list
// (4213) with the selected account's stored sizes, "Remove..." (4206) and
// the help button (the toolkit's stock help id).
//
// What the window does is the owner's: it reports each tick, selection and
// button through the callbacks; sizeTexts() fills the two size labels.
// GUI thread only. Closing it destroys it and runs `onClosed` first, so the
// owner forgets it before a newer command could show it again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#include <wx/frame.h>

class wxCheckBox;
class wxListBox;
class wxStaticText;

class PreferencesWindow : public wxFrame {
public:
    struct Handlers {
        std::function<void(bool)> startAtLogin;
        std::function<void(bool)> launchVirtualBox;
        std::function<void(int index)> select;
        std::function<void(int index)> remove; // -1: nothing selected
        std::function<void()> help;
        std::function<void()> closed;
    };

    PreferencesWindow(bool startAtLogin, bool launchVirtualBox, const std::vector<std::string> &accounts,
                      Handlers handlers);

    // "Compressed size   : " and "Uncompressed size: " followed by the
    // formatted sizes.
    void showSizes(uint64_t compressed, uint64_t uncompressed);
    // Replaces the list (after a removal).
    void setAccounts(const std::vector<std::string> &accounts);

    wxCheckBox *startAtLoginBox() const { return startAtLogin_; }
    wxCheckBox *launchVirtualBoxBox() const { return launchVirtualBox_; }
    wxListBox *accountList() const { return accounts_; }
    wxStaticText *compressedLabel() const { return compressed_; }
    wxStaticText *uncompressedLabel() const { return uncompressed_; }

private:
    wxCheckBox *startAtLogin_;
    wxCheckBox *launchVirtualBox_;
    wxListBox *accounts_;
    wxStaticText *compressed_;
    wxStaticText *uncompressed_;
    Handlers handlers_;
};
