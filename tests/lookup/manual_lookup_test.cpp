// The manual hub list: the list rules through the bus handlers, the walk
// that turns entries into transports, and the control event that reaches
// all six services.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "common/bus_guard.h"
#include "common/payloads.h"
#include "common/utils.h"
#include "lookup/hub_list.h"
#include "lookup/lite_lookup_service.h"
#include "lookup/lookup_service.h"
#include "lookup/manual_lookup_service.h"
#include "lookup/reverse_lookup_service.h"
#include "lookup/skyreach_lookup.h"
#include "tests/lookup/lookup_fixture.h"
#include "tests/support/pump.h"

namespace tw {
namespace {

// A real rendezvous address: 22 Base58 characters of the id, "-", the PIN's 5.
const char* const kRendezvous = "JxF12TrwUP45BMd4xQ7Ltf-3xwRM";

struct ManualLookupTest : ::testing::Test {
  void SetUp() override {
    // No one-shot walk interferes: its post is dropped while the guard is closed.
    BusGuard::instance().close();
    ASSERT_TRUE(isRendezvousAddress(kRendezvous));
    service = std::make_unique<ManualLookupService>(&app);
  }
  void TearDown() override {
    service->shutdown();
    service.reset();
  }
  void post(int id, const wxString& host, int port) {
    HostPortPayload p;
    p.host = host;
    p.port = port;
    const size_t seen = events.size();
    busPost(id, p);
    ASSERT_TRUE(test::pumpUntil([&] { return events.size() > seen; }));
  }
  void walk(const wxString& list) {
    app.set("/Settings/ManualHubs", list);
    found.clear();
    service->refreshManualHubs();
    test::pumpPending();
  }

  test::CountingApplication app;
  std::unique_ptr<ManualLookupService> service;
  test::BusCollector<LookupStateChangePayload> found{BUS_SERVER_FOUND};
  test::BusCollector<> events{BUS_MANUAL_HUB_ADD};
  test::BusCollector<> removes{BUS_MANUAL_HUB_REMOVE};
};

TEST_F(ManualLookupTest, AddAndRemoveWorkOnWholeEntries) {
  const wxString R = kRendezvous;
  struct Case {
    wxString before;
    int id;
    wxString host;
    int port;
    std::optional<wxString> after;  // none: the setting is not written
  };
  const auto unwritten = std::nullopt;
  const Case cases[] = {
      {"", BUS_MANUAL_HUB_ADD, "hub", 7575, "hub:7575"},
      {"myhub:7575", BUS_MANUAL_HUB_ADD, "hub", 7575, "myhub:7575,hub:7575"},
      {"hub:7575,myhub:7575", BUS_MANUAL_HUB_REMOVE, "hub", 7575, "myhub:7575"},
      {"110.0.0.1:75750", BUS_MANUAL_HUB_ADD, "10.0.0.1", 7575, "110.0.0.1:75750,10.0.0.1:7575"},
      {"a:1,b:2", BUS_MANUAL_HUB_REMOVE, "a", 1, "b:2"},
      {"b:2,a:1", BUS_MANUAL_HUB_REMOVE, "a", 1, "b:2"},
      {"b:2,a:1,x:3", BUS_MANUAL_HUB_REMOVE, "a", 1, "b:2,x:3"},
      {"b:2", BUS_MANUAL_HUB_REMOVE, "a", 1, unwritten},
      {"a:1,,b:2", BUS_MANUAL_HUB_REMOVE, "b", 2, "a:1"},
      {"a:1,a:1", BUS_MANUAL_HUB_REMOVE, "a", 1, ""},
      {"[::1]:7575", BUS_MANUAL_HUB_ADD, "[::1]", 7575, unwritten},
      {"[::1]:7575,hub:7575", BUS_MANUAL_HUB_REMOVE, "[::1]", 7575, "hub:7575"},
      {R + ",hub:7575", BUS_MANUAL_HUB_REMOVE, "hub", 7575, R},
      {R, BUS_MANUAL_HUB_ADD, "hub", 7575, R + ",hub:7575"},
      // Ports outside 1-65535 are refused; an old bad entry can still go.
      {"a:1", BUS_MANUAL_HUB_ADD, "h", 0, unwritten},
      {"a:1", BUS_MANUAL_HUB_ADD, "h", 70000, unwritten},
      {"a:1", BUS_MANUAL_HUB_ADD, "h", -5, unwritten},
      {"h:99999,a:1", BUS_MANUAL_HUB_REMOVE, "h", 99999, "a:1"},
  };
  for (const Case& c : cases) {
    const bool written = c.after.has_value();
    const wxString after = c.after.value_or(c.before);
    SCOPED_TRACE((c.id == BUS_MANUAL_HUB_ADD ? "add " : "remove ") + hubEntry(c.host, c.port) + " to \"" +
                 c.before + "\"");
    app.set("/Settings/ManualHubs", c.before);
    app.writes.clear();
    found.clear();
    if (c.id == BUS_MANUAL_HUB_ADD) {
      post(c.id, c.host, c.port);
    } else {
      const size_t seen = removes.size();
      HostPortPayload p;
      p.host = c.host;
      p.port = c.port;
      busPost(c.id, p);
      ASSERT_TRUE(test::pumpUntil([&] { return removes.size() > seen; }));
    }
    EXPECT_EQ(app.configReadString("/Settings/ManualHubs", "?"), after);
    EXPECT_EQ(app.writes["/Settings/ManualHubs"], written ? 1 : 0);
    // An add that wrote offers the new server at once; nothing else offers.
    const auto offers = test::offered(found);
    if (c.id == BUS_MANUAL_HUB_ADD && written) {
      ASSERT_EQ(offers.size(), 1u);
      EXPECT_EQ(offers[0].host, c.host);
      EXPECT_EQ(offers[0].port, c.port);
      EXPECT_EQ(offers[0].name, hubEntry(c.host, c.port));
    } else {
      EXPECT_TRUE(offers.empty());
    }
  }
}

TEST_F(ManualLookupTest, WalkOffersServerEntriesAndSkipsTheRest) {
  struct Case {
    const char* entry;
    const char* sslPorts;  // nullptr: the default
    const char* host;      // nullptr: skipped
    int port;
    bool secure;
  };
  const Case cases[] = {
      {"10.0.0.5:7574", nullptr, "10.0.0.5", 7574, true},
      {"10.0.0.5:7575", nullptr, "10.0.0.5", 7575, false},
      {"host:8443", "7574,8443", "host", 8443, true},
      {"host:7574", "7574,8443", "host", 7574, true},
      {"host:7574", " 7574", "host", 7574, false},  // parts are whole numbers
      {"fe80::1:7575", nullptr, "fe80::1", 7575, false},
      {"[fe80::1]:7575", nullptr, "[fe80::1]", 7575, false},
      {"host:abc", nullptr, nullptr, 0, false},
      {"host", nullptr, nullptr, 0, false},
      {"host:0", nullptr, nullptr, 0, false},
      {"host:65536", nullptr, nullptr, 0, false},
      {"host:-5", nullptr, nullptr, 0, false},
      {"host: 7575", nullptr, nullptr, 0, false},
      {"host:99999999999999999999", nullptr, nullptr, 0, false},
      {"", nullptr, nullptr, 0, false},
      {kRendezvous, nullptr, nullptr, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(wxString("entry \"") + c.entry + "\"");
    if (c.sslPorts) app.set("/General/SSLPort", c.sslPorts);
    else app.erase("/General/SSLPort");
    // Between two good entries, so a skip neither stops the walk nor shifts it.
    walk(wxString("a:1,") + c.entry + ",b:2");
    const auto offers = test::offered(found);
    ASSERT_EQ(offers.size(), c.host ? 3u : 2u);
    EXPECT_EQ(offers.front().name, "a:1");
    EXPECT_EQ(offers.back().name, "b:2");
    if (!c.host) continue;
    EXPECT_EQ(offers[1].host, c.host);
    EXPECT_EQ(offers[1].port, c.port);
    EXPECT_EQ(offers[1].secure, c.secure);
    EXPECT_EQ(offers[1].name, c.entry);
  }
  walk("");
  EXPECT_TRUE(found.records().empty());
  EXPECT_EQ(app.writes["/Settings/ManualHubs"], 0) << "a walk never writes the list";
}

TEST_F(ManualLookupTest, RefreshAndStartWalkStopDoesNothingAndShutdownUnbinds) {
  app.set("/Settings/ManualHubs", "h:1");
  LookupStateControlEvent control;
  control.serviceName = "Manual";
  for (int action : {LookupStateControlEvent::kStart, LookupStateControlEvent::kRefresh,
                     LookupStateControlEvent::kStop}) {
    control.action = action;
    busPost(BUS_LOOKUP_STATE_CONTROL, control);
  }
  ASSERT_TRUE(test::pumpUntil([&] { return found.size() == 2; }));
  test::pumpPending();
  EXPECT_EQ(found.size(), 2u);

  service->shutdown();
  found.clear();
  busPost(BUS_MANUAL_LOOKUP_REFRESH);
  post(BUS_MANUAL_HUB_ADD, "x", 5);
  busPost(BUS_LOOKUP_STATE_CONTROL, control);
  test::pumpPending();
  EXPECT_EQ(found.size(), 0u);
  EXPECT_EQ(app.configReadString("/Settings/ManualHubs", ""), "h:1");
}

// The six services of the client, on the real base, in the manager's order.
struct ControlDispatchTest : ::testing::Test {
  void SetUp() override {
    BusGuard::instance().close();
    app.set("/Settings/ManualHubs", "h:1");
    app.set("/General/AutoFind", "0");
    // Port 0: the listeners run without binding anything.
    app.set("/General/ReverseLookupPort", "0");
    app.set("/General/SSLReverseLookupPort", "0");
    services.push_back(std::make_unique<LiteLookupService>(&app, "Bonjour", "Bonjour", "_twusb._tcp"));
    services.push_back(std::make_unique<LiteLookupService>(&app, "Bonjour SSL", "Bonjour SSL", "_ssl_twusb._tcp"));
    services.push_back(std::make_unique<ManualLookupService>(&app));
    services.push_back(std::make_unique<ReverseLookupService>(&app));
    services.push_back(std::make_unique<SSLReverseLookupService>(&app));
    services.push_back(std::make_unique<SkyreachLookupService>(&app));
  }
  void TearDown() override {
    for (auto& s : services) s->shutdown();
  }
  // The manual one's walks, and whether the others run.
  std::vector<std::vector<wxString>> calls() const {
    std::vector<std::vector<wxString>> out;
    for (const auto& s : services) {
      if (dynamic_cast<ManualLookupService*>(s.get())) out.push_back(std::vector<wxString>(found.size(), "walk"));
      else out.push_back({s->isRunning() ? "on" : "off"});
    }
    return out;
  }

  test::FakeApplication app;
  // Bound before the services, so it runs last: it sees what they passed on.
  test::BusCollector<LookupStateControlEvent> delivered{BUS_LOOKUP_STATE_CONTROL};
  test::BusCollector<LookupStateChangePayload> found{BUS_SERVER_FOUND};
  std::vector<std::unique_ptr<LookupService>> services;
};

TEST_F(ControlDispatchTest, ByNameOrAllPassedOnToEveryBinder) {
  using V = std::vector<wxString>;
  struct Case {
    const char* name;
    int action;
    std::vector<V> after;  // each service's calls
  };
  const V none, on{"on"}, off{"off"}, walk{"walk"};
  const std::vector<Case> cases = {
      // The rendezvous lookup starts itself; a refresh leaves it as it is.
      {"", 2, {off, off, walk, off, off, on}},
      {"bonjour", 0, {off, off, none, off, off, on}},
      {"Bonjour", 0, {on, off, none, off, off, on}},
      {"SSLReverse", 0, {on, off, none, off, on, on}},
      {"SSLReverse", 1, {on, off, none, off, off, on}},
      {"Skyreach Lookup", 1, {on, off, none, off, off, off}},
      {"Manual", 0, {on, off, walk, off, off, off}},
      {"", 3, {on, off, none, off, off, off}},
      {"Skyreach Lookup", 7, {on, off, none, off, off, off}},
      {"Skyreach Lookup", 0, {on, off, none, off, off, on}},
      {"", 0, {on, on, walk, on, on, on}},
      {"", 1, {off, off, none, off, off, off}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(wxString::Format("\"%s\", %d", c.name, c.action));
    found.clear();
    delivered.clear();
    LookupStateControlEvent control;
    control.serviceName = c.name;
    control.action = c.action;
    busPost(BUS_LOOKUP_STATE_CONTROL, control);
    ASSERT_TRUE(test::pumpUntil([&] { return delivered.size() == 1; }));
    test::pumpPending();
    EXPECT_EQ(calls(), c.after);
  }
}

}  // namespace
}  // namespace tw
