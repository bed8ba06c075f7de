// What several window tests share: finding controls by id inside a window,
// pressing a button as a click would.
#pragma once

#include "GuiTestEnv.h"

#include <string>
#include <wx/button.h>
#include <wx/window.h>

namespace guitest {

template <typename T = wxWindow>
T *child(wxWindow *parent, int id)
{
    return dynamic_cast<T *>(parent->FindWindow(id));
}

// The click's event, sent to the button as the toolkit sends it.
inline void click(wxWindow *button)
{
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(event);
}

} // namespace guitest
