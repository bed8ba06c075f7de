// The status-bar icon. Every click builds a new menu (`makeMenu`); menu
// commands arrive as wxEVT_MENU events on this object.
//
// Under X11 the icon needs a system tray: without one IsAvailable() is false
// though SetIcon succeeds; the icon stays set and a tray started later takes
// it. GTK reports a left click only as wxEVT_TASKBAR_LEFT_DOWN, so that pops
// the menu up too (the toolkit does it for the right button itself).
//
// GUI thread only.
#pragma once

#include <functional>
#include <wx/taskbar.h>

class TaskbarIcon : public wxTaskBarIcon {
public:
    explicit TaskbarIcon(std::function<wxMenu *()> makeMenu);

protected:
    wxMenu *CreatePopupMenu() override;

private:
    std::function<wxMenu *()> makeMenu_;
};
