// The multicast DNS lookup in process: settings read at construction, the
// search label, stopping, and what happens without addresses. Queries go out
// only on loopback (an injected 127.0.0.2); answers are the namespace test's.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <net/if.h>
#include <netinet/in.h>

#include "common/bus_values.h"
#include "lookup/lite_lookup_service.h"
#include "platform/netif.h"
#include "tests/link/link_test_util.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/bus_collector.h"
#include "tests/support/pump.h"

namespace tw {
namespace {

using Clock = std::chrono::steady_clock;

platform::InterfaceRecord loopbackAlias() {
  platform::InterfaceRecord r;
  r.name = "lo";
  r.flags = IFF_UP | IFF_RUNNING | IFF_LOOPBACK;
  r.family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.2", &r.address);
  return r;
}

struct LiteTest : ::testing::Test {
  void TearDown() override {
    platform::setInterfaceSource([](std::vector<platform::InterfaceRecord>&) { return true; });
  }
  void source(std::vector<platform::InterfaceRecord> records, bool ok = true) {
    platform::setInterfaceSource([records, ok](std::vector<platform::InterfaceRecord>& out) {
      out = records;
      return ok;
    });
  }
  test::FakeApplication app;
  test::LogCapture log;
};

TEST_F(LiteTest, SettingsReadAtConstruction) {
  struct Case {
    const char* autoFind;  // nullptr: not set
    bool startupDefault;
    const char* timeout;
    bool running;
    int lookupTimeout;
  } cases[] = {
      {nullptr, true, nullptr, true, 4},  {nullptr, false, "258", false, 2}, {"1", false, "0", true, 0},
      {"0", true, "4", false, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.autoFind ? c.autoFind : "unset") + (c.startupDefault ? " -e absent" : " -e"));
    test::FakeApplication a;
    if (c.autoFind) a.set("/General/AutoFind", c.autoFind);
    else a.erase("/General/AutoFind");
    if (c.timeout) a.set("/General/BonjourLookupTimeout", c.timeout);
    a.autoFindDefault = c.startupDefault;
    LiteLookupService s(&a, "Bonjour", "Bonjour", "_twusb._tcp");
    EXPECT_EQ(s.isRunning(), c.running);
    EXPECT_EQ(s.lookupTimeout(), c.lookupTimeout);
    s.shutdown();
    EXPECT_FALSE(s.isRunning());
  }
}

TEST_F(LiteTest, WithoutAddressesNothingIsSentAndStopIsPrompt) {
  app.set("/General/AutoFind", "0");
  for (bool listed : {true, false}) {
    SCOPED_TRACE(listed ? "no IPv4 address but 127.0.0.1" : "the list cannot be had");
    platform::InterfaceRecord own = loopbackAlias();
    ::inet_pton(AF_INET, "127.0.0.1", &own.address);
    platform::InterfaceRecord down = loopbackAlias();
    down.flags = IFF_UP;  // not running
    source({own, down}, listed);
    log.clear();
    LiteLookupService s(&app, "Bonjour", "Bonjour", "_twusb._tcp");
    s.start();
    test::pumpUntil([] { return false; }, 1500);
    EXPECT_EQ(log.has("Failed to get network adapter addresses for quering mDNS"), !listed);
    const auto before = Clock::now();
    s.stop();
    EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(500)) << "the idle pause sees the stop";
    EXPECT_TRUE(log.has("Auto-find (Bonjour) on"));
    EXPECT_TRUE(log.has("Auto-find (Bonjour) stopped"));
  }
}

// The flag behind the label is process-wide: this is the only test here that
// lets a pass end.
TEST_F(LiteTest, SearchLabelThenOneEmptyLabelAfterTheFirstPass) {
  app.set("/General/AutoFind", "0");
  app.set("/General/BonjourLookupTimeout", "1");
  source({loopbackAlias()});
  test::BusCollector<> labels(BUS_SET_TREE_ROOT_LABEL);
  LiteLookupService plain(&app, "Bonjour", "Bonjour", "_twusb._tcp");
  LiteLookupService secure(&app, "Bonjour SSL", "Bonjour SSL", "_ssl_twusb._tcp");
  plain.start();
  secure.start();
  // Both instances finish a few passes of about a second each.
  ASSERT_TRUE(test::pumpUntil([&] {
    int empty = 0;
    for (const auto& r : labels.records()) empty += r.text.empty();
    return empty >= 1;
  }, 30000));
  test::pumpUntil([] { return false; }, 3000);
  const auto before = Clock::now();
  plain.stop();
  secure.stop();
  // Each stop waits out at most the poll in progress, as long as these
  // one-second passes; that a stop cuts a long pass short is shown where the
  // pass is minutes long. Here the bound only tells a hang.
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(30));
  ASSERT_GE(labels.size(), 2u);
  EXPECT_EQ(labels.at(0).text, "(Please wait, searching for hubs...)");
  int empty = 0;
  for (const auto& r : labels.records()) empty += r.text.empty();
  EXPECT_EQ(empty, 1);
  EXPECT_TRUE(labels.records().back().text.empty());
}

}  // namespace
}  // namespace tw
