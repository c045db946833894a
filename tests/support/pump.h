#pragma once
// Drives the application's pending events from a test, the way the event loop
// would, until a condition holds or the time runs out.
#include <functional>

namespace tw::test {

// Processes pending events and flushes the log until pred() is true or ms have
// passed. Returns pred()'s last value. The default is for waiting for what
// should happen: it ends as soon as pred() holds, and is long because a loaded
// two-core machine under a sanitizer may take many seconds. A check that
// something does NOT happen passes its own short time.
bool pumpUntil(const std::function<bool()>& pred, int ms = 30000);
// Processes whatever events are pending now.
void pumpPending();

}  // namespace tw::test
