#pragma once
// Drives the application's pending events from a test, the way the event loop
// would, until a condition holds or the time runs out.
#include <functional>

namespace tw::test {

// Processes pending events and flushes the log until pred() is true or ms have
// passed. Returns pred()'s last value.
bool pumpUntil(const std::function<bool()>& pred, int ms = 5000);
// Processes whatever events are pending now.
void pumpPending();

}  // namespace tw::test
