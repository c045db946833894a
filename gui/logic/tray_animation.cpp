#include "gui/logic/tray_animation.h"

namespace tw {

int TrayAnimation::counter_ = 1;
bool TrayAnimation::firstDone_ = false;

TrayAnimation::Tick TrayAnimation::tick() {
  Tick t;
  t.frame = counter_ % 4;
  int cycle;
  if (counter_ == 0) {
    t.stop = true;
    firstDone_ = true;
    cycle = 4;
  } else {
    // The first run after start lasts longer, so the user sees where the
    // window went.
    cycle = firstDone_ ? 4 : 30;
  }
  counter_ = (counter_ + 1) % cycle;
  return t;
}

void TrayAnimation::reset() {
  counter_ = 1;
  firstDone_ = false;
}

}  // namespace tw
