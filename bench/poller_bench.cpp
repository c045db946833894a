// The front-end's poller on a near-limit client-state report: milliseconds per
// applyServiceState (parse, one substring search per element in the previous
// text, key lists, vanished walk) beside tinyxml2 parsing the same report
// alone. Two cases: the report unchanged (every search finds its element) and
// every device changed (every device search scans the whole previous text).
// Posts are dropped (the bus is closed), so only the comparison is measured.
// Report only.
//   poller_bench [passes per case, default 100]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <tinyxml2.h>
#include <wx/init.h>

#include "common/connection_event.h"
#include "common/device_event.h"
#include "control/frontend/state_poller.h"
#include "platform/ipc.h"

namespace {

using namespace tw;
using Clock = std::chrono::steady_clock;

// Servers of 16 devices until the next server would pass the reply limit;
// the nicknames carry the tag, so two tags give two reports of equal size
// that differ in every device.
std::string report(int servers, const char* tag) {
  tinyxml2::XMLDocument doc;
  auto* root = doc.NewElement("clientState");
  doc.InsertEndChild(root);
  for (int s = 1; s <= servers; ++s) {
    auto* server = doc.NewElement("server");
    root->InsertEndChild(server);
    ConnectionEvent c;
    c.connectionId = static_cast<uint16_t>(s);
    c.serverName = wxString::Format("Hub %d", s);
    c.serverSerial = wxString::Format("SERIAL%04d", s);
    c.hostname = wxString::Format("hub%d.example", s);
    c.state = 3;
    server->InsertEndChild(c.toXml(doc));
    for (int d = 0; d < 16; ++d) {
      DeviceEvent e;
      e.connectionId = c.connectionId;
      e.address = static_cast<uint32_t>(s * 100 + d);
      e.vendor = "SanDisk Corporation";
      e.product = "Ultra Fit USB 3.1 Flash Drive";
      e.nickname = wxString::Format("%s device %d", tag, d);
      e.deviceSerial = wxString::Format("4C530001%08d", s * 100 + d);
      e.state = DeviceEvent::kPresent;
      server->InsertEndChild(e.toXml(doc));
    }
  }
  tinyxml2::XMLPrinter printer(nullptr, false);
  doc.Print(&printer);
  return std::string(printer.CStr(), static_cast<size_t>(printer.CStrSize() - 1));
}

template <class Fn>
double msPer(int passes, Fn fn) {
  auto start = Clock::now();
  for (int i = 0; i < passes; ++i) fn(i);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / passes;
}

}  // namespace

int main(int argc, char** argv) {
  wxInitializer init;
  const int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  int servers = 1;
  while (report(servers + 1, "b").size() <= platform::IPC_MAX_REPLY) ++servers;
  const std::string a = report(servers, "a"), b = report(servers, "b");

  StatePoller poller({});
  double parse = msPer(passes, [&](int) {
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    doc.Parse(a.c_str(), a.size());
  });
  poller.applyServiceState(a);
  double same = msPer(passes, [&](int) { poller.applyServiceState(a); });
  double changed = msPer(passes, [&](int i) { poller.applyServiceState(i % 2 ? a : b); });

  std::printf("poller_bench: %d servers, %d devices, %zu bytes, %d passes per case (report only)\n", servers,
              servers * 16, a.size(), passes);
  std::printf("%-34s %10s %14s %7s\n", "case", "ms/report", "parse alone ms", "ratio");
  std::printf("%-34s %10.3f %14.3f %7.2f\n", "unchanged report", same, parse, same / parse);
  std::printf("%-34s %10.3f %14.3f %7.2f\n", "every device changed", changed, parse, changed / parse);
  return 0;
}
