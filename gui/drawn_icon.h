#pragma once
// A program icon drawn from a picture function rather than shipped as files:
// the picture gives the colour at any point of the unit square, and each
// pixel averages 4x4 samples of it so the edges come out smooth at every
// size. Header-only, so the small tools can draw theirs without the client's
// window library.
#include <wx/bitmap.h>
#include <wx/icon.h>
#include <wx/iconbndl.h>
#include <wx/image.h>

#include <algorithm>

namespace tw {

struct IconColour {
  double r = 0, g = 0, b = 0, a = 0;
};

// picture(x, y): the colour at (x, y), both from 0 to 1; alpha 0 is clear.
template <class Picture>
wxBitmap drawIcon(int size, const Picture& picture) {
  wxImage image(size, size);
  image.InitAlpha();
  const int ss = 4;
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      IconColour sum;
      for (int sy = 0; sy < ss; ++sy) {
        for (int sx = 0; sx < ss; ++sx) {
          const IconColour c = picture((px + (sx + 0.5) / ss) / size, (py + (sy + 0.5) / ss) / size);
          sum.r += c.r * c.a, sum.g += c.g * c.a, sum.b += c.b * c.a, sum.a += c.a;
        }
      }
      const double a = sum.a / (ss * ss);
      auto channel = [&](double v) {
        return static_cast<unsigned char>(std::clamp(sum.a > 0 ? v / sum.a : 0.0, 0.0, 1.0) * 255);
      };
      image.SetRGB(px, py, channel(sum.r), channel(sum.g), channel(sum.b));
      image.SetAlpha(px, py, static_cast<unsigned char>(a * 255));
    }
  }
  return wxBitmap(image);
}

// The window icons at 16, 32 and 48 pixels.
template <class Picture>
wxIconBundle drawIconBundle(const Picture& picture) {
  wxIconBundle icons;
  for (int size : {16, 32, 48}) {
    wxIcon icon;
    icon.CopyFromBitmap(drawIcon(size, picture));
    icons.AddIcon(icon);
  }
  return icons;
}

}  // namespace tw
