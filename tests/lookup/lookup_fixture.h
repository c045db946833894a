#pragma once
// Settings that count their writes, and the servers a lookup offers, for the
// lookup tests.
#include <map>

#include "common/bus_values.h"
#include "link/transport.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/bus_collector.h"

namespace tw::test {

class CountingApplication : public FakeApplication {
 public:
  bool configWriteString(const wxString& key, const wxString& value) override {
    ++writes[key];
    return FakeApplication::configWriteString(key, value);
  }
  std::map<wxString, int> writes;
};

struct Offered {
  wxString host;
  int port;
  bool secure;
  wxString name;
};

// What the found-server events carried, in order. The records keep the
// transports alive until the collector goes.
inline std::vector<Offered> offered(const BusCollector<LookupStateChangePayload>& found) {
  std::vector<Offered> out;
  for (const auto& r : found.records()) {
    if (!r.payload) continue;
    Transport* t = r.payload->transport.peek();
    if (t) out.push_back({t->getHost(), t->getPort(), t->isSecure(), r.payload->serverName});
  }
  return out;
}

}  // namespace tw::test
