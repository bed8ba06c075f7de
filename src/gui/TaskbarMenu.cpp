/*
 * Turns a MenuState snapshot into a wxMenu. createMenu empties the id-to-name map, adds the lines
 * for a running or missing session, and leaves the account part to createAccountMenu, which fills
 * the map so that a menu id can be turned back into an account name. Both use escapeLabel for
 * account names, directly or through addLine.
 */
#include "TaskbarMenu.h"

#include "GuiIds.h"
#include "Launcher.h"
#include "TextFormat.h"

#include <cstdlib>
#include <wx/menu.h>

namespace {

wxString utf8(const std::string &text)
{
    return wxString::FromUTF8(text.c_str());
}

void addLine(wxMenu *menu, const std::string &text)
{
    // Escaping happens here, so callers pass plain text; text already escaped would show its "&"
    // twice.
    wxMenuItem *item = menu->Append(wxID_ANY, utf8(TaskbarMenu::escapeLabel(text)));
    item->Enable(false);
}

} // namespace

std::string TaskbarMenu::escapeLabel(const std::string &text)
{
    std::string out;
    for (char c : text) {
        // "R&D" becomes "R&&D", which the toolkit draws as "R&D".
        out.push_back(c);
        if (c == '&')
            out.push_back('&');
    }
    return out;
}

uint64_t TaskbarMenu::parseLastSessionEnd(const std::string &value)
{
    // strtoull itself would accept leading blanks and a sign, and turn "-1" into a huge number, so
    // the first character must be a digit. "12x" passes this check but gives 0 below, because
    // parsing stops at the "x".
    if (value.empty() || value[0] < '0' || value[0] > '9')
        return 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(value.c_str(), &end, 10);
    return *end == '\0' ? uint64_t(v) : 0;
}

wxMenu *TaskbarMenu::createAccountMenu(const MenuState &state, std::map<int, std::string> &accountItems)
{
    accountItems.clear();
    if (state.accounts.empty() || (state.accounts.size() == 1 && state.sessionActive))
        return nullptr;
    wxMenu *menu = new wxMenu;
    int id = guiid::kAccountFirst;
    for (const auto &[name, holdsToken] : state.accounts) {
        // With 23 accounts the ids 4120 to 4139 go to the first twenty; the next id, 4140, fails
        // this test, so the line "3 more: see Preferences..." is added and the loop ends.
        if (id > guiid::kAccountLast) {
            addLine(menu, std::to_string(state.accounts.size() - kMaxAccountItems) +
                              " more: see Preferences...");
            break;
        }
        accountItems[id] = name;
        menu->Append(id, utf8(escapeLabel(name + (holdsToken ? " (available)" : " (not available)"))));
        id++;
    }
    return menu;
}

wxMenu *TaskbarMenu::createMenu(const MenuState &state, std::map<int, std::string> &accountItems)
{
    const bool syncing = state.progress >= 0;
    const std::string progress = syncing ? syncProgressText(state.progress) : "";
    wxMenu *menu = new wxMenu;
    // Cleared here too, because createAccountMenu is not reached while syncing or without
    // accounts, and names of the previous menu would stay in the map.
    accountItems.clear();
    if (state.sessionActive) {
        if (!state.activeAccount.empty())
            addLine(menu, "Hello " + state.activeAccount);
        addLine(menu, syncing ? progress : "All files are up to date");
        menu->Append(guiid::kOpenFolder, "Open Vorrel folder");
        if (state.virtualBoxInstalled) {
            menu->Append(guiid::kLaunchVBox, "Launch VirtualBox on Vorrel");
            menu->AppendSeparator();
        }
        // Unsigned, so a stored time ahead of the clock counts as long ago.
        if (uint64_t(state.now) - state.lastSessionEnd > kDaySeconds)
            addLine(menu, "Last time you synchronized: " + lastSyncText(state.lastSessionEnd));
        if (state.accounts.size() >= 2)
            menu->Append(guiid::kLogout, "Logout ")->Enable(!syncing);
    } else {
        addLine(menu, syncing ? progress : "Vorrel is not connected");
    }
    menu->AppendSeparator();
    if (!state.accounts.empty()) {
        if (syncing)
            addLine(menu, "Accounts");
        else if (wxMenu *accounts = createAccountMenu(state, accountItems))
            menu->AppendSubMenu(accounts, "Accounts");
    }
    menu->Append(guiid::kPreferences, "Preferences...")->Enable(!syncing);
    menu->AppendSeparator();
    menu->Append(guiid::kWebsite, "Vorrel website");
    menu->Append(guiid::kHelp, "Help");
    menu->Append(guiid::kReportProblem, "Report a problem");
    menu->Append(guiid::kAbout, "About Vorrel");
    menu->Append(guiid::kQuit, "Quit Vorrel");
    bringToFront();
    return menu;
}
