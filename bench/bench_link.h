#pragma once
// What the benchmarks that run a real server link share: a lookup that offers
// the transports a benchmark opens, an event pump for the bench's own main
// loop, and the orderly stop of the connection manager.
#include <chrono>
#include <functional>
#include <thread>

#include <wx/app.h>

#include "common/bus.h"
#include "lookup/lookup_service.h"

namespace tw::bench {

class OfferLookup : public LookupService {
 public:
  explicit OfferLookup(Application* app) : LookupService(app, "Bench", "Bench") {}
  void start() override {}
  void stop() override {}
  void refresh() override {}
  void offer(Transport* t) { postFoundServer(t, "bench"); }
};

// Runs the bench's pending events until done() holds or ms have passed.
inline bool pumpFor(const std::function<bool()>& done, int ms = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    wxAppConsole::GetInstance()->ProcessPendingEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The connection manager closes its connections once the driver bridge says
// it has stopped; waiting for its answer keeps the manager's threads from
// outliving the objects a benchmark gave them.
inline void stopConnections(LookupService& lookup) {
  bool stopped = false;
  struct Stop {
    bool* flag;
    void on(BusEvent&) { *flag = true; }
  } stop{&stopped};
  busBind(BUS_CONNECTION_MANAGER_STOPPED, &stop, &Stop::on);
  busPost(BUS_DRIVER_BRIDGE_STOPPED);
  pumpFor([&] { return stopped; });
  busUnbind(BUS_CONNECTION_MANAGER_STOPPED, &stop, &Stop::on);
  lookup.shutdown();
}

}  // namespace tw::bench
