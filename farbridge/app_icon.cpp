#include "farbridge/app_icon.h"

#include <wx/icon.h>
#include <wx/image.h>

#include <algorithm>
#include <cmath>

namespace farbridge {
namespace {

struct Rgba {
  double r = 0, g = 0, b = 0, a = 0;
};

// Colour of the picture at (x, y) in the unit square.
Rgba sample(double x, double y) {
  // Rounded square background.
  const double m = 0.06, rr = 0.18;
  double qx = std::max({m + rr - x, x - (1 - m - rr), 0.0}), qy = std::max({m + rr - y, y - (1 - m - rr), 0.0});
  if (std::sqrt(qx * qx + qy * qy) > rr) return {};
  // The arch: a ring around (0.5, 0.95).
  const double dx = x - 0.5, dy = y - 0.95;
  const double d = std::sqrt(dx * dx + dy * dy);
  if (y < 0.95 && d > 0.50 && d < 0.60) return {1.0, 0.78, 0.20, 1};
  // The deck.
  if (y > 0.50 && y < 0.58 && x > 0.12 && x < 0.88) return {1, 1, 1, 1};
  // Two piers.
  if (y >= 0.58 && y < 0.90 && (std::fabs(x - 0.30) < 0.04 || std::fabs(x - 0.70) < 0.04)) return {1, 1, 1, 1};
  return {0.10, 0.55, 0.45, 1};
}

}  // namespace

wxBitmap MakeAppBitmap(int size) {
  wxImage image(size, size);
  image.InitAlpha();
  const int ss = 4;
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      Rgba sum;
      for (int sy = 0; sy < ss; ++sy) {
        for (int sx = 0; sx < ss; ++sx) {
          Rgba c = sample((px + (sx + 0.5) / ss) / size, (py + (sy + 0.5) / ss) / size);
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

wxIconBundle MakeAppIcons() {
  wxIconBundle icons;
  for (int size : {16, 32, 48}) {
    wxIcon icon;
    icon.CopyFromBitmap(MakeAppBitmap(size));
    icons.AddIcon(icon);
  }
  return icons;
}

}  // namespace farbridge
