/*
 * Pops up a freshly built menu on a left click and deletes it once PopupMenu returns; an empty
 * makeMenu_ or a null menu shows nothing.
 */
#include "TaskbarIcon.h"

#include <memory>
#include <wx/menu.h>

TaskbarIcon::TaskbarIcon(std::function<wxMenu *()> makeMenu)
    : wxTaskBarIcon(wxTBI_CUSTOM_STATUSITEM), makeMenu_(std::move(makeMenu))
{
    Bind(wxEVT_TASKBAR_LEFT_DOWN, [this](wxTaskBarIconEvent &) {
        std::unique_ptr<wxMenu> menu(CreatePopupMenu());
        if (menu)
            PopupMenu(menu.get());
    });
}

wxMenu *TaskbarIcon::CreatePopupMenu()
{
    return makeMenu_ ? makeMenu_() : nullptr;
}
