#include "farbridge/app_icon.h"

#include <algorithm>
#include <cmath>

#include "gui/drawn_icon.h"

namespace farbridge {
namespace {

using Rgba = tw::IconColour;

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

wxBitmap MakeAppBitmap(int size) { return tw::drawIcon(size, sample); }

wxIconBundle MakeAppIcons() { return tw::drawIconBundle(sample); }

}  // namespace farbridge
