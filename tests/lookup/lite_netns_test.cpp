// The multicast DNS lookup on a network of its own: the client runs in the
// first namespace of with-netns.sh on the system's interfaces (192.0.2.1 and
// 198.51.100.1); mdnsresp and simhub run in the second (192.0.2.2).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>

#include "common/bus_values.h"
#include "common/connection_event.h"
#include "link/connection_manager.h"
#include "lookup/lite_lookup_service.h"
#include "platform/netif.h"
#include "tests/conn/conn_fixture.h"
#include "tests/link/link_test_util.h"
#include "tests/lookup/lookup_fixture.h"
#include "tests/lookup/mdns_cases.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/bus_collector.h"
#include "tests/support/netns_program.h"
#include "tests/support/pump.h"

namespace tw {
namespace {

using Clock = std::chrono::steady_clock;

struct LiteNetnsTest : ::testing::Test {
  void SetUp() override {
    if (!std::getenv("NK_GW_NETNS")) GTEST_SKIP() << "not run under with-netns.sh";
    platform::setInterfaceSource({});  // the namespace's own interfaces
    app.set("/General/AutoFind", "0");
    app.set("/General/AutoRefreshLookupPeriod", "0");
    char tmpl[] = "/tmp/mdnsnetns.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    responder.stop();
    platform::setInterfaceSource([](std::vector<platform::InterfaceRecord>&) { return true; });
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
  }
  bool respond(std::vector<std::string> args) {
    std::vector<std::string> all = {MDNSRESP_BIN, "--addr", "192.0.2.2", "--addr", "198.51.100.2",
                                    "--max-seconds", "200"};
    all.insert(all.end(), args.begin(), args.end());
    bool ok = responder.start(all);
    EXPECT_TRUE(ok) << responder.error();
    return ok;
  }
  // QUERY lines of the responder: source address, id and the name asked for.
  struct Query {
    std::string source;
    std::string id;
    std::string name;
    Clock::time_point at;
  };
  std::vector<Query> queries() {
    static const std::regex re("^QUERY ([0-9.]+):[0-9]+ id=([0-9]+) class=0x8001 name=(\\S+)$");
    std::vector<Query> out;
    auto lines = responder.lines();
    auto times = responder.arrivals();
    for (size_t i = 0; i < lines.size(); ++i) {
      std::smatch m;
      if (std::regex_match(lines[i], m, re)) out.push_back({m[1], m[2], m[3], times[i]});
    }
    return out;
  }
  std::string writeFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  test::FakeApplication app;
  test::LogCapture log;
  test::NetnsProgram responder;
  std::string dir;
};

TEST_F(LiteNetnsTest, FindsPlainAndTlsServersFromEveryAddress) {
  if (test::pkiDir().empty()) GTEST_SKIP() << "no test PKI (TW_TEST_PKI)";
  test::NetnsProgram plainHub, tlsHub;
  ASSERT_TRUE(plainHub.start({SIMHUB_BIN, "--listen", "192.0.2.2:0", "--serial", "SIM-PLAIN"})) << plainHub.error();
  ASSERT_TRUE(tlsHub.start({SIMHUB_BIN, "--listen", "192.0.2.2:0", "--serial", "SIM-TLS", "--tls", "--cert",
                            test::pki("server.pem"), "--key", test::pki("server.key")}))
      << tlsHub.error();
  auto port = [](const test::NetnsProgram& p) { return p.lines().at(0).substr(std::string("LISTENING ").size()); };
  ASSERT_TRUE(respond({"--service", "_twusb._tcp=" + port(plainHub) + ",SIM-PLAIN", "--service",
                       "_ssl_twusb._tcp=" + port(tlsHub) + ",SIM-TLS"}));

  app.set("/General/AutoFind", "1");
  app.set("/General/SSLCAFile", wxString::FromUTF8(test::pki("ca.pem").c_str()));
  test::BusCollector<ConnectionEvent> states(BUS_CONNECTION_CHANGED);
  test::BusCollector<> labels(BUS_SET_TREE_ROOT_LABEL);
  test::BusCollector<> stopped(BUS_CONNECTION_MANAGER_STOPPED);
  test::RecordingDriver driver;
  DriverSlot slot{&driver};
  auto manager = std::make_unique<ConnectionManager>(&app, slot);
  auto upSecure = [&](const std::string& serial) -> int {
    for (const auto& r : states.records())
      if (r.payload->state == 3 && r.payload->serverSerial.utf8_string() == serial) return r.payload->secure;
    return -1;
  };
  EXPECT_TRUE(test::pumpUntil([&] { return upSecure("SIM-PLAIN") >= 0 && upSecure("SIM-TLS") >= 0; }, 20000))
      << log.all();
  EXPECT_EQ(upSecure("SIM-PLAIN"), 0);
  EXPECT_EQ(upSecure("SIM-TLS"), 1);
  for (const auto& r : states.records()) {
    if (r.payload->state == 3) {
      EXPECT_EQ(r.payload->host, "192.0.2.2");
    }
  }

  // Each pass asks from both addresses of the first namespace.
  std::set<std::pair<std::string, std::string>> asked;
  for (const auto& q : queries()) asked.insert({q.source, q.name});
  const std::set<std::pair<std::string, std::string>> expected = {{"192.0.2.1", "_twusb._tcp.local"},
                                                                  {"198.51.100.1", "_twusb._tcp.local"},
                                                                  {"192.0.2.1", "_ssl_twusb._tcp.local"},
                                                                  {"198.51.100.1", "_ssl_twusb._tcp.local"}};
  EXPECT_EQ(asked, expected);

  // The label: the search text, then one empty label after the first pass.
  ASSERT_TRUE(test::pumpUntil([&] { return labels.size() >= 2 && labels.records().back().text.empty(); }, 30000));
  EXPECT_EQ(labels.at(0).text, "(Please wait, searching for hubs...)");

  busPost(BUS_DRIVER_BRIDGE_STOPPED);
  EXPECT_TRUE(test::pumpUntil([&] { return stopped.size() == 1; }, 20000));
  manager.reset();
}

TEST_F(LiteNetnsTest, BadAnswersOfferNothingAndTheNextGoodOneStillDoes) {
  app.set("/General/BonjourLookupTimeout", "1");
  test::BusCollector<LookupStateChangePayload> found(BUS_SERVER_FOUND);
  LiteLookupService lookup(&app, "Bonjour", "Bonjour", "_twusb._tcp");
  const auto cases = test::mdnsAnswerCases();
  auto caseBytes = [&](const std::string& label) {
    for (const auto& c : cases)
      if (c.label == label) return c.bytes;
    return std::vector<uint8_t>();
  };
  std::vector<uint8_t> big = caseBytes("answer_section");
  big.resize(3000, 0);  // a good answer in a datagram over the buffer
  test::DnsBytes loop;
  loop.header(0, 0, 2).u16(0xC00C).u16(33).u16(1).u32(0).u16(8).u32(0).u16(7575).u16(0xC00C);
  // Addresses that are never a hub, each refused with a line of its own.
  auto naming = [](const std::string& address) {
    return std::vector<std::string>{"--service", "_twusb._tcp=7575,hub," + address};
  };
  struct Case {
    const char* label;
    std::vector<std::string> args;
    const char* logged;  // nullptr: nothing
  } bad[] = {
      {"multicast reply", {"--service", "_twusb._tcp=7575,hub", "--multicast-reply"}, nullptr},
      {"wrong id", {"--service", "_twusb._tcp=7575,hub", "--wrong-id"}, nullptr},
      {"pointer loop", {"--reply-file", writeFile("loop", loop.b)}, nullptr},
      {"counts 65535", {"--reply-file", writeFile("counts", caseBytes("counts_65535_in_60_bytes"))}, nullptr},
      {"3000 bytes", {"--reply-file", writeFile("big", big)}, nullptr},
      {"loopback", naming("a=127.0.0.1"), "Ignoring mDNS answer address 127.0.0.1 (loopback)"},
      {"multicast", naming("a=224.0.0.1"), "Ignoring mDNS answer address 224.0.0.1 (multicast)"},
      {"broadcast", naming("a=255.255.255.255"), "Ignoring mDNS answer address 255.255.255.255 (broadcast)"},
      // The broadcast of the first namespace's 192.0.2.1/24, answered on
      // both of its addresses.
      {"subnet broadcast", naming("a=192.0.2.255"), "Ignoring mDNS answer address 192.0.2.255 (subnet broadcast)"},
      {"this network", naming("a=0.0.0.1"), "Ignoring mDNS answer address 0.0.0.1 (this network)"},
      {"IPv6 loopback", naming("aaaa=::1"), "Ignoring mDNS answer address ::1 (loopback)"},
      {"IPv6 multicast", naming("aaaa=ff02::1"), "Ignoring mDNS answer address ff02::1 (multicast)"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.label);
    log.clear();
    ASSERT_TRUE(respond(c.args));
    lookup.start();
    // Two passes' worth of queries from both addresses, each answered.
    ASSERT_TRUE(test::pumpUntil([&] { return queries().size() >= 4; }, 30000));
    test::pumpUntil([] { return false; }, 1500);
    lookup.stop();
    test::pumpPending();
    EXPECT_EQ(found.size(), 0u);
    if (c.logged) {
      EXPECT_TRUE(log.has(c.logged)) << log.all();
      // Once a pass, though the answers to both addresses name it.
      int passes = 0;
      for (const auto& q : queries()) passes += q.source == "192.0.2.1";
      EXPECT_LE(log.count(c.logged), passes) << log.all();
    }
  }
  ASSERT_TRUE(respond({"--service", "_twusb._tcp=7575,hub1"}));
  lookup.start();
  ASSERT_TRUE(test::pumpUntil([&] { return found.size() >= 1; }, 30000));
  lookup.stop();
  auto offers = test::offered(found);
  EXPECT_EQ(offers.at(0).host, "192.0.2.2");
  EXPECT_EQ(offers.at(0).port, 7575);
  EXPECT_FALSE(offers.at(0).secure);
  EXPECT_EQ(offers.at(0).name, "hub1");
}

TEST_F(LiteNetnsTest, PassTimingStopAndRefresh) {
  // Nothing of its type answers: a pass lasts the lookup timeout.
  ASSERT_TRUE(respond({"--service", "_other._tcp=7575,x"}));
  struct Case {
    const char* timeout;
    double low, high;
  } cases[] = {{nullptr, 3.0, 6.0}, {"258", 1.0, 3.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout ? c.timeout : "default");
    if (c.timeout) app.set("/General/BonjourLookupTimeout", c.timeout);
    LiteLookupService lookup(&app, "Bonjour", "Bonjour", "_twusb._tcp");
    const size_t before = queries().size();
    lookup.start();
    auto fromFirst = [&] {
      std::vector<Query> out;
      auto all = queries();
      for (size_t i = before; i < all.size(); ++i)
        if (all[i].source == "192.0.2.1") out.push_back(all[i]);
      return out;
    };
    ASSERT_TRUE(test::pumpUntil([&] { return fromFirst().size() >= 2; }, 30000));
    auto q = fromFirst();
    const double gap = std::chrono::duration<double>(q[1].at - q[0].at).count();
    EXPECT_GE(gap, c.low);
    EXPECT_LE(gap, c.high);
    EXPECT_NE(q[0].id, q[1].id);
    lookup.stop();
  }

  // Refresh and stop cut the pass short. The longest timeout makes a pass
  // last over four minutes, so one that waited it out shows as minutes, not
  // as a few hundred milliseconds a loaded machine can also take.
  app.set("/General/BonjourLookupTimeout", "255");
  LiteLookupService lookup(&app, "Bonjour", "Bonjour", "_twusb._tcp");
  auto fromFirst = [&] {
    std::vector<Query> out;
    for (const auto& q : queries())
      if (q.source == "192.0.2.1") out.push_back(q);
    return out;
  };
  const size_t before = fromFirst().size();
  lookup.start();
  ASSERT_TRUE(test::pumpUntil([&] { return fromFirst().size() > before; }, 30000));
  const size_t seen = fromFirst().size();
  const auto refreshAt = Clock::now();
  app.set("/General/AutoFind", "1");
  lookup.refresh();
  ASSERT_TRUE(test::pumpUntil([&] { return fromFirst().size() > seen; }, 30000)) << "no new pass after the refresh";
  EXPECT_LT(Clock::now() - refreshAt, std::chrono::seconds(30));
  auto q = fromFirst();
  EXPECT_NE(q[seen].id, q[seen - 1].id) << "a refresh's pass has a new id";
  app.set("/General/AutoFind", "0");

  const auto stopAt = Clock::now();
  lookup.stop();
  EXPECT_LT(Clock::now() - stopAt, std::chrono::seconds(30));
}

}  // namespace
}  // namespace tw
