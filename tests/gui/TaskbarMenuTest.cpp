// The status-bar menu built from plain states: every item's label, id and
// whether it is enabled, submenus included.
#include "GuiEnvHelpers.h"
#include "GuiIds.h"
#include "TaskbarMenu.h"

#include <gtest/gtest.h>
#include <memory>
#include <wx/menu.h>

namespace {

// One row per item: "LABEL|ID|on" ("-" for an item without an id of its
// own, "off" when disabled), "---" for a separator; a submenu's items follow
// its row, indented by two blanks.
void menuRows(wxMenu *menu, const std::string &indent, std::vector<std::string> &rows)
{
    for (wxMenuItem *item : menu->GetMenuItems()) {
        if (item->IsSeparator()) {
            rows.push_back(indent + "---");
            continue;
        }
        // The label as the user sees it, with mnemonic marks removed: "a&&b" reads "a&b" here.
        const std::string label = item->GetItemLabelText().utf8_string();
        // wxWidgets gives items made without an id a negative one of its own choosing. That number
        // is not stable, so it is written as "-".
        const std::string id = item->GetId() < 0 ? "-" : std::to_string(item->GetId());
        rows.push_back(indent + label + "|" + (item->IsSubMenu() ? "sub" : id) + "|" +
                       (item->IsEnabled() ? "on" : "off"));
        if (item->IsSubMenu())
            menuRows(item->GetSubMenu(), indent + "  ", rows);
    }
}

// The caller owns the menu createMenu returns, and deleting it deletes its submenus too. The rows
// are plain strings and outlive it.
std::vector<std::string> rowsOf(const MenuState &state, std::map<int, std::string> &items)
{
    std::unique_ptr<wxMenu> menu(TaskbarMenu::createMenu(state, items));
    std::vector<std::string> rows;
    menuRows(menu.get(), "", rows);
    return rows;
}

// Preferences is left out of this common end because its row changes: it is disabled while a
// synchronization runs.
const std::vector<std::string> kFixedEnd = {"---", "Vorrel website|5014|on", "Help|5009|on",
                                            "Report a problem|4219|on", "About Vorrel|4220|on",
                                            "Quit Vorrel|5006|on"};

std::vector<std::string> withEnd(std::vector<std::string> rows)
{
    rows.insert(rows.end(), kFixedEnd.begin(), kFixedEnd.end());
    return rows;
}

constexpr time_t kNow = 1000000000 + 3 * 86400; // three days after Sun Sep  9 01:46:40 2001 UTC

// The first account becomes the active one, and its name is read before the vector is moved from.
// The last session ends at kNow itself, so no "Last time you synchronized" row appears unless a
// case changes that field.
MenuState sessionOf(std::vector<std::pair<std::string, bool>> accounts)
{
    MenuState s;
    s.sessionActive = true;
    s.activeAccount = accounts.empty() ? "" : accounts.front().first;
    s.accounts = std::move(accounts);
    s.virtualBoxInstalled = true;
    s.now = kNow;
    s.lastSessionEnd = uint64_t(kNow);
    return s;
}

} // namespace

TEST(TaskbarMenu, ItemsFollowTheState)
{
    struct Case {
        const char *name;
        MenuState state;
        std::vector<std::string> rows;
    };
    MenuState idle;
    idle.now = kNow;
    MenuState oneAccount = sessionOf({{"alice", true}});
    MenuState twoAccounts = sessionOf({{"a", true}, {"b", false}});
    MenuState syncing = twoAccounts;
    // The percentage is cut, not rounded: 99.9 must show as 99%, as rounding would announce 100%
    // before the end.
    syncing.progress = 0.999f;
    MenuState neverSynced = oneAccount;
    neverSynced.lastSessionEnd = 0;
    MenuState longAgo = oneAccount;
    // kNow less three days, 259200 seconds. The expected date is this moment in UTC, with the day
    // padded to two places.
    longAgo.lastSessionEnd = 1000000000;
    MenuState ahead = oneAccount;
    // 100 seconds after kNow, which gives 01:48:20 instead of 01:46:40. A time in the future still
    // gets its row and is not taken for a recent one.
    ahead.lastSessionEnd = uint64_t(kNow) + 100;
    MenuState noVirtualBox = oneAccount;
    // The launch item must then be missing altogether, not merely disabled.
    noVirtualBox.virtualBoxInstalled = false;
    MenuState signedOut;
    // Without a session even a single account gets the submenu, whereas the session with one
    // account shows none.
    signedOut.accounts = {{"b", false}};
    signedOut.now = kNow;
    MenuState syncingSignedOut = signedOut;
    // As a float this is slightly under 0.42. Multiplied by 100 in float it rounds to 42, but in
    // double it stays just below, and cutting that would give 41.
    syncingSignedOut.progress = 0.42f;

    const std::vector<Case> cases = {
        {"nothing at all", idle, withEnd({"Vorrel is not connected|-|off", "---", "Preferences...|5022|on"})},
        {"session, one account",
         oneAccount,
         withEnd({"Hello alice|-|off", "All files are up to date|-|off", "Open Vorrel folder|5000|on",
                  "Launch VirtualBox on Vorrel|4209|on", "---", "---", "Preferences...|5022|on"})},
        {"session, two accounts",
         twoAccounts,
         withEnd({"Hello a|-|off", "All files are up to date|-|off", "Open Vorrel folder|5000|on",
                  "Launch VirtualBox on Vorrel|4209|on", "---", "Logout |4212|on", "---", "Accounts|sub|on",
                  "  a (available)|4120|on", "  b (not available)|4121|on", "Preferences...|5022|on"})},
        {"syncing at 0.999",
         syncing,
         withEnd({"Hello a|-|off", "Synchronizing with your device: 99% complete|-|off",
                  "Open Vorrel folder|5000|on", "Launch VirtualBox on Vorrel|4209|on", "---", "Logout |4212|off",
                  "---", "Accounts|-|off", "Preferences...|5022|off"})},
        {"never synchronized",
         neverSynced,
         withEnd({"Hello alice|-|off", "All files are up to date|-|off", "Open Vorrel folder|5000|on",
                  "Launch VirtualBox on Vorrel|4209|on", "---",
                  "Last time you synchronized: (never)|-|off", "---", "Preferences...|5022|on"})},
        {"synchronized three days ago",
         longAgo,
         withEnd({"Hello alice|-|off", "All files are up to date|-|off", "Open Vorrel folder|5000|on",
                  "Launch VirtualBox on Vorrel|4209|on", "---",
                  "Last time you synchronized: Sun Sep  9 01:46:40 2001|-|off", "---",
                  "Preferences...|5022|on"})},
        {"a last session end ahead of the clock",
         ahead,
         withEnd({"Hello alice|-|off", "All files are up to date|-|off", "Open Vorrel folder|5000|on",
                  "Launch VirtualBox on Vorrel|4209|on", "---",
                  "Last time you synchronized: Wed Sep 12 01:48:20 2001|-|off", "---",
                  "Preferences...|5022|on"})},
        {"no VirtualBox",
         noVirtualBox,
         withEnd({"Hello alice|-|off", "All files are up to date|-|off", "Open Vorrel folder|5000|on", "---",
                  "Preferences...|5022|on"})},
        {"no session, one account",
         signedOut,
         withEnd({"Vorrel is not connected|-|off", "---", "Accounts|sub|on", "  b (not available)|4120|on",
                  "Preferences...|5022|on"})},
        {"syncing without a session",
         syncingSignedOut,
         withEnd({"Synchronizing with your device: 42% complete|-|off", "---", "Accounts|-|off",
                  "Preferences...|5022|off"})},
    };
    for (const Case &c : cases) {
        // The stale entry must be gone afterwards: createMenu has to replace what the map held,
        // not add to it.
        std::map<int, std::string> items = {{1, "stale"}};
        EXPECT_EQ(c.rows, rowsOf(c.state, items)) << c.name;
        // The account map names exactly the account items shown.
        std::map<int, std::string> expected;
        // Progress of 0 or more means a synchronization is running and no account can be chosen;
        // the negated test also takes NaN as not running. The size condition does not depend on i,
        // so either every account is expected or none: accounts a and b give 4120 and 4121, while
        // one account in a session gives an empty map.
        if (!(c.state.progress >= 0))
            for (size_t i = 0; i < c.state.accounts.size() && (c.state.accounts.size() > 1 || !c.state.sessionActive);
                 i++)
                expected[guiid::kAccountFirst + int(i)] = c.state.accounts[i].first;
        EXPECT_EQ(expected, items) << c.name;
    }
}

TEST(TaskbarMenu, TwentyOneAccountsTakeOnlyTheAccountIds)
{
    MenuState state;
    state.now = kNow;
    // One account more than there are ids: the twenty run from kAccountFirst, 4120, to
    // kAccountLast, 4139.
    for (int i = 0; i < 21; i++) {
        char name[16];
        std::snprintf(name, sizeof name, "user%02d", i);
        state.accounts.emplace_back(name, i % 2 == 0);
    }
    std::map<int, std::string> items;
    std::unique_ptr<wxMenu> menu(TaskbarMenu::createMenu(state, items));
    wxMenu *accounts = nullptr;
    for (wxMenuItem *item : menu->GetMenuItems())
        if (item->IsSubMenu())
            accounts = item->GetSubMenu();
    ASSERT_NE(nullptr, accounts);
    // A reference into the submenu, valid only while menu is alive.
    const auto &list = accounts->GetMenuItems();
    ASSERT_EQ(21u, list.size());
    int n = 0;
    for (wxMenuItem *item : list) {
        if (n < 20) {
            EXPECT_EQ(guiid::kAccountFirst + n, item->GetId()) << n;
            EXPECT_TRUE(item->IsEnabled()) << n;
            EXPECT_EQ(state.accounts[n].first + (n % 2 == 0 ? " (available)" : " (not available)"),
                      item->GetItemLabelText().utf8_string());
        } else {
            // The twenty-first has no item of its own: a disabled pointer to
            // the preferences, with no id of the program's.
            EXPECT_FALSE(item->IsEnabled());
            EXPECT_LT(item->GetId(), 0);
            EXPECT_EQ("1 more: see Preferences...", item->GetItemLabelText().utf8_string());
        }
        n++;
    }
    // The row for the remaining account must not enter the map. As std::map is sorted by key, the
    // first and last entries are the lowest and highest ids used.
    ASSERT_EQ(20u, items.size());
    EXPECT_EQ(guiid::kAccountFirst, items.begin()->first);
    EXPECT_EQ(guiid::kAccountLast, items.rbegin()->first);
    EXPECT_EQ("user19", items.rbegin()->second);
}

TEST(TaskbarMenu, AnAmpersandInANameShowsAsItself)
{
    // Two accounts are needed here, since a session with only one has no Accounts submenu to look
    // into.
    MenuState state = sessionOf({{"a&b", true}, {"c", true}});
    std::map<int, std::string> items;
    std::unique_ptr<wxMenu> menu(TaskbarMenu::createMenu(state, items));
    std::vector<std::string> rows;
    menuRows(menu.get(), "", rows);
    EXPECT_EQ("Hello a&b|-|off", rows.at(0));
    EXPECT_NE(rows.end(), std::find(rows.begin(), rows.end(), "  a&b (available)|4120|on"));
    EXPECT_EQ("a&b", items.at(4120));
    // FindItem also searches submenus, so the account item is found from the top menu.
    wxMenuItem *item = menu->FindItem(4120);
    ASSERT_NE(nullptr, item);
    // The raw label keeps the doubled ampersand; a single one would be taken as a mnemonic mark
    // and vanish. The map holds the plain name, "a&b".
    EXPECT_EQ("a&&b (available)", item->GetItemLabel().utf8_string());
}

TEST(TaskbarMenu, LastSessionEndIsReadAsDecimalSeconds)
{
    struct Case {
        const char *value;
        // Anything but digits throughout gives 0, the value the menu shows as "(never)". A bare
        // strtoull would take 12 from "12x", skip the blank in " 7" and wrap "-5" to a huge
        // number. The largest 64-bit value must still come through whole.
        uint64_t seconds;
    } cases[] = {{"", 0}, {"1000000000", 1000000000}, {"12x", 0}, {"-5", 0}, {" 7", 0}, {"18446744073709551615", 18446744073709551615ull}};
    for (const Case &c : cases)
        EXPECT_EQ(c.seconds, TaskbarMenu::parseLastSessionEnd(c.value)) << c.value;
}
