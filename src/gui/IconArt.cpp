#include "IconArt.h"

#include <wx/image.h>

namespace {

// A filled disc in `fill` with a ring in `ring` on a transparent ground, and
// a vertical bar in the middle (a "V"-like mark is more than a picture
// needs).
wxImage disc(int width, int height, unsigned char fr, unsigned char fg, unsigned char fb)
{
    wxImage image(width, height);
    image.InitAlpha();
    const double cx = (width - 1) / 2.0, cy = (height - 1) / 2.0;
    const double r = std::min(width, height) / 2.0 - 1;
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            const double dx = x - cx, dy = y - cy;
            const double d2 = dx * dx + dy * dy;
            const bool inside = d2 <= r * r;
            const bool ring = inside && d2 >= (r - 2) * (r - 2);
            const bool mark = inside && std::abs(dx + dy * 0.35) < r * 0.12 && dy < r * 0.55 && dy > -r * 0.6;
            if (ring || mark)
                image.SetRGB(x, y, 255, 255, 255);
            else
                image.SetRGB(x, y, fr, fg, fb);
            image.SetAlpha(x, y, inside ? 255 : 0);
        }
    }
    return image;
}

} // namespace

wxIcon IconArt::appIcon()
{
    wxIcon icon;
    icon.CopyFromBitmap(wxBitmap(disc(32, 32, 0x2a, 0x6f, 0xb0)));
    return icon;
}

wxBitmap IconArt::questionPicture()
{
    return wxBitmap(disc(58, 56, 0x2a, 0x6f, 0xb0));
}
