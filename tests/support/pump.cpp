#include "tests/support/pump.h"

#include <chrono>
#include <thread>
#include <wx/app.h>
#include <wx/log.h>

namespace tw::test {

void pumpPending() {
  if (wxAppConsole::GetInstance()) wxAppConsole::GetInstance()->ProcessPendingEvents();
  wxLog::FlushActive();
}

bool pumpUntil(const std::function<bool()>& pred, int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    pumpPending();
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace tw::test
