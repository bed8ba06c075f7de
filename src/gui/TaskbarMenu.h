// The status-bar icon's popup menu, built afresh for every click from a
// plain snapshot of the program's state (MenuState), so the same function
// serves the icon and the tests.
//
// Layout, top to bottom (text lines are disabled and carry no id of their
// own):
//   with a session: "Hello A"; the progress or "All files are up to date";
//     "Open Vorrel folder"; "Launch VirtualBox on Vorrel" and a separator
//     when VirtualBox is installed; "Last time you synchronized: ..." when
//     the last session end lies more than a day back (or ahead); "Logout "
//     with two accounts or more, disabled while syncing;
//   without: the progress or "Vorrel is not connected";
//   a separator; "Accounts" (a disabled line while syncing, else the
//   submenu, which is left out with no account, or with one while a session
//   runs); "Preferences..." (disabled while syncing); a separator; "Vorrel
//   website", "Help", "Report a problem", "About Vorrel", "Quit Vorrel".
// Account items are "NAME (available)" or "NAME (not available)" in name
// order with ids from 4120; only 4120-4139 are ever given out: past twenty
// accounts a disabled line points to the preferences, which list them all.
// A "&" in a name shows as itself (escaped from the toolkit's mnemonics).
//
// GUI thread only.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

class wxMenu;

struct MenuState {
    bool sessionActive = false;
    float progress = -1;            // -1: no sync runs
    std::string activeAccount;      // empty: none
    // Every account in name order, with whether it holds its key token.
    std::vector<std::pair<std::string, bool>> accounts;
    bool virtualBoxInstalled = false;
    uint64_t lastSessionEnd = 0;    // preference 6, 0 when absent or unreadable
    time_t now = 0;
};

class TaskbarMenu {
public:
    static constexpr uint64_t kDaySeconds = 86400;
    static constexpr int kMaxAccountItems = 20;

    // The menu (the caller owns it); `accountItems` is refilled with menu
    // id -> account name.
    static wxMenu *createMenu(const MenuState &state, std::map<int, std::string> &accountItems);
    // The accounts submenu, or null (see above).
    static wxMenu *createAccountMenu(const MenuState &state, std::map<int, std::string> &accountItems);
    // A label shown as `text` (every "&" doubled).
    static std::string escapeLabel(const std::string &text);
    // Preference 6 read as "%lu"; 0 when absent or not a number.
    static uint64_t parseLastSessionEnd(const std::string &value);
};
