#include "netknot/app_icon.h"

#include <algorithm>
#include <cmath>

#include "gui/drawn_icon.h"

namespace netknot {
namespace {

using Rgba = tw::IconColour;

// Colour of the picture at (x, y) in the unit square.
Rgba sample(double x, double y) {
  const double cx = 0.46, cy = 0.46, radius = 0.42;
  const double dx = x - cx, dy = y - cy;
  const double d = std::sqrt(dx * dx + dy * dy);
  // Gateway dot, bottom right, drawn over the globe.
  const double gx = x - 0.78, gy = y - 0.78;
  const double gd = std::sqrt(gx * gx + gy * gy);
  if (gd < 0.17) return gd > 0.12 ? Rgba{1, 1, 1, 1} : Rgba{0.95, 0.55, 0.10, 1};
  if (d > radius) return {};
  if (d > radius - 0.05) return {0.05, 0.25, 0.55, 1};  // rim
  // Meridian, equator and two parallels in white.
  const double line = 0.028;
  const double ex = dx / radius, ey = dy / radius;
  const double ellipse = std::fabs(std::sqrt(ex * ex / 0.25 + ey * ey) - 1.0) * radius * 0.5;
  if (std::fabs(dx) < line || std::fabs(dy) < line || ellipse < line * 0.6 ||
      std::fabs(std::fabs(dy) - radius * 0.5) < line * 0.8)
    return {0.92, 0.96, 1.0, 1};
  return {0.16, 0.50, 0.86, 1};
}

}  // namespace

wxBitmap MakeAppBitmap(int size) { return tw::drawIcon(size, sample); }

wxIconBundle MakeAppIcons() { return tw::drawIconBundle(sample); }

}  // namespace netknot
