// The program's pictures, drawn at run time (no image files to install):
// the 32 x 32 status-bar icon, also the windows' icon, and the 58 x 56
// picture of the yes/no window. GUI thread only.
#pragma once

#include <wx/bitmap.h>
#include <wx/icon.h>

class IconArt {
public:
    static wxIcon appIcon();
    static wxBitmap questionPicture();
};
