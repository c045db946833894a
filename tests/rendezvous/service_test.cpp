// The rendezvous lookup service: its own id and PIN, the walks of the hub
// list, the bus ids it binds, and its shutdown with attempts still running.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>

#include "common/base58.h"
#include "common/bus_guard.h"
#include "common/bus_values.h"
#include "common/payloads.h"
#include "common/utils.h"
#include "lookup/skyreach_lookup.h"
#include "lookup/skyreach_transport.h"
#include "tests/link/link_test_util.h"
#include "tests/lookup/lookup_fixture.h"
#include "tests/rendezvous/rdv_peers.h"
#include "tests/support/proc_counts.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/bus_collector.h"
#include "tests/support/pump.h"

namespace tw {
namespace {

using namespace rendezvous;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using test::countEntries;

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

RendezvousTimings quick() {
  RendezvousTimings t;
  t.firstWalkDelay = milliseconds(50);
  t.walkSteps = 4;
  t.walkStep = milliseconds(100);
  t.attemptSteps = 4;
  t.attemptStep = milliseconds(250);
  return t;
}

struct ServiceTest : ::testing::Test {
  void SetUp() override {
    BusGuard::instance().open();
    test::showOnlyAddress("127.0.0.2");
  }
  void TearDown() override {
    if (service) service->shutdown();
    service.reset();
    platform::setInterfaceSource([](std::vector<platform::InterfaceRecord>&) { return true; });
  }
  void make(SkyreachLookupService::Options options = {}) {
    if (options.timings.walkSteps == RendezvousTimings{}.walkSteps) options.timings = quick();
    service = std::make_unique<SkyreachLookupService>(&app, options);
  }
  wxString list() { return app.configReadString("/Settings/ManualHubs", ""); }

  test::FakeApplication app;
  test::LogCapture log;
  std::unique_ptr<SkyreachLookupService> service;
};

TEST_F(ServiceTest, OwnIdAndPinMadeOnceAndStoredAsBase58) {
  struct Case {
    const char* name;
    const char* id;  // nullptr: absent
    const char* pin;
    bool drbgFails;
    bool idKept, pinKept;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"first start", nullptr, nullptr, false, false, false, nullptr},
      {"empty", "", "", false, false, false, nullptr},
      {"undecodable id", "0OIl", "2", false, false, true, "Cannot decode your skyReachId, regenerating..."},
      {"undecodable pin", "5Hue", "zzzzzzzzz", false, true, false, "Cannot decode your skyReachPin, regenerating..."},
      {"stored all-zero PIN stays", "5Hue", "1111", false, true, true, nullptr},
      {"failing generator", nullptr, nullptr, true, false, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app.erase("/Transport/SkyreachId");
    app.erase("/Transport/SkyreachPin");
    if (c.id) app.set("/Transport/SkyreachId", c.id);
    if (c.pin) app.set("/Transport/SkyreachPin", c.pin);
    app.clearJournal();
    log.clear();
    SkyreachLookupService::Options o;
    if (c.drbgFails) o.random = [](unsigned char*, size_t) { return -0x34; };
    make(o);
    const wxString id = app.configReadString("/Transport/SkyreachId", "");
    const wxString pin = app.configReadString("/Transport/SkyreachPin", "");
    if (c.idKept) {
      EXPECT_EQ(id, c.id);
    }
    if (c.pinKept) {
      EXPECT_EQ(pin, c.pin);
    }
    EXPECT_LE(id.length(), 22u);
    EXPECT_LE(pin.length(), 6u);
    if (!c.idKept && !c.pinKept) {
      EXPECT_TRUE(isRendezvousAddress(id + "-" + pin)) << id << "-" << pin;
    }
    Id decodedId{};
    Pin decodedPin{};
    EXPECT_TRUE(base58Decode(id.ToStdString(), decodedId.data(), 16));
    EXPECT_TRUE(base58Decode(pin.ToStdString(), decodedPin.data(), 4));
    EXPECT_EQ(decodedId, service->shared()->ownId);
    EXPECT_EQ(decodedPin, service->shared()->ownPin);
    if (!c.pinKept) {
      EXPECT_NE(decodedPin, Pin{}) << "a new PIN is never all zero";
    }
    if (!c.idKept) {
      EXPECT_EQ(decodedId[6] >> 4, 4) << "a version-4 UUID";
    }
    size_t writes = size_t(!c.idKept) + size_t(!c.pinKept);
    EXPECT_EQ(app.journal().size(), writes);
    if (c.error) {
      EXPECT_TRUE(log.has(c.error)) << log.all();
    }
    service->shutdown();
    service.reset();
  }
}

TEST_F(ServiceTest, HubAddAndRemoveByWholeEntryPassedOn) {
  // Bound before: runs after the service, so it sees what was passed on.
  test::BusCollector<StringPayload> added(BUS_RENDEZVOUS_HUB_ADD), removed(BUS_RENDEZVOUS_HUB_REMOVE);
  make();
  app.set("/Settings/ManualHubs", "h:1,abcdefghijkmnopqrstuv-XYZ");
  auto post = [](int id, const char* text) {
    StringPayload p;
    p.string = text;
    busPost(id, p);
  };
  post(BUS_RENDEZVOUS_HUB_ADD, "abcdefghijkmnopqrst-XY");  // a prefix of a listed one
  post(BUS_RENDEZVOUS_HUB_ADD, "abcdefghijkmnopqrst-XY");
  ASSERT_TRUE(test::pumpUntil([&] { return added.size() == 2; }));
  EXPECT_EQ(list(), "h:1,abcdefghijkmnopqrstuv-XYZ,abcdefghijkmnopqrst-XY");
  post(BUS_RENDEZVOUS_HUB_REMOVE, "abcdefghijkmnopqrstuv-XYZ");
  post(BUS_RENDEZVOUS_HUB_REMOVE, "abcdefghijkmnopqrstuv-XY");  // not listed
  ASSERT_TRUE(test::pumpUntil([&] { return removed.size() == 2; }));
  EXPECT_EQ(list(), "h:1,abcdefghijkmnopqrst-XY");
}

TEST_F(ServiceTest, WalksSkipConnectedUndecodableAndHostEntries) {
  test::RdvServer server;
  ASSERT_TRUE(server.start("127.0.0.1:0")) << server.program.error();
  test::RdvPunch target;  // registered, so the server introduces it
  target.id = {0x00, 0x00, 0x07, 0x01};
  target.pin = {1, 2, 3, 4};
  ASSERT_TRUE(target.start("127.0.0.1:" + std::to_string(server.port), "127.0.0.3:0", "silent"));
  Id connected{};
  connected.fill(0x42);
  app.setRendezvousConnected(connected, true);
  const std::string connectedText = base58Encode(connected.data(), 16);
  app.set("/Transport/SkyreachHostname", "127.0.0.1");
  app.set("/Transport/SkyreachPort", std::to_string(server.port));
  app.set("/Settings/ManualHubs", "h:7575," + connectedText + "-2," + "0OIl0OIl0OIl0OIl0OIl-2," +
                                      target.idText() + "-" + target.pinText());
  make();
  ASSERT_TRUE(server.program.waitLine(
      [&](const std::string& l) { return l.rfind("RX 6 ", 0) == 0 && l.find(target.idText()) != std::string::npos; },
      20000));
  ASSERT_TRUE(test::pumpUntil([&] { return log.count("Skyreach failed to decode '0OIl0OIl0OIl0OIl0OIl'") >= 2; },
                              20000))
      << "logged at every walk";
  for (const auto& l : server.datagrams("RX", 6)) EXPECT_EQ(l.find(connectedText), std::string::npos) << l;
  EXPECT_EQ(target.program.linesStarting("RX 7 ").size(), server.datagrams("RX", 6).size())
      << "each connect request introduced the target";
}

TEST_F(ServiceTest, NothingTriedWithoutServerOrWithSettingsThatDoNotFit) {
  struct Case {
    std::string host, port, line;
  };
  const std::vector<Case> cases = {
      {"", "443", "No rendezvous server is set (/Transport/SkyreachHostname); rendezvous addresses are not tried"},
      {std::string(255, 'h'), "443", "Rendezvous server setting too long"},
      {"127.0.0.1", "123456789", "Rendezvous server setting too long"},
  };
  app.set("/Settings/ManualHubs", "abcdefghijkmnopqrstuv-XYZ");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    log.clear();
    app.set("/Transport/SkyreachHostname", c.host);
    app.set("/Transport/SkyreachPort", c.port);
    make();
    // Three walks at least.
    test::pumpUntil([] { return false; }, 800);
    EXPECT_EQ(log.count(c.line), 1);
    EXPECT_EQ(service->runningAttempts(), 0);
    service->shutdown();
    service.reset();
  }
}

TEST_F(ServiceTest, ConnectionAvailableBecomesARendezvousTransport) {
  test::BusCollector<LookupStateChangePayload> found(BUS_SERVER_FOUND);
  test::BusCollector<SkyreachRendezvousConnectionAvailablePayload> leaked(BUS_RENDEZVOUS_CONNECTION_AVAILABLE);
  make();
  auto postAvailable = [](int fd) {
    SkyreachRendezvousConnectionAvailablePayload p;
    p.socket = SocketHandOver(fd);
    auto* peer = reinterpret_cast<sockaddr_in*>(&p.peerAddress);
    peer->sin_family = AF_INET;
    peer->sin_port = htons(40123);
    peer->sin_addr.s_addr = inet_addr("198.51.100.7");
    p.rendezvousId.fill(0x17);
    p.serverName = "hub-seven";
    p.mode = 1;
    busPost(BUS_RENDEZVOUS_CONNECTION_AVAILABLE, p);
  };
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  postAvailable(fd);
  ASSERT_TRUE(test::pumpUntil([&] { return found.size() == 1; }));
  EXPECT_EQ(leaked.size(), 0u) << "consumed, not passed on";
  EXPECT_EQ(found.at(0).payload->serverName, "hub-seven");
  auto* t = dynamic_cast<SkyreachTransport*>(found.at(0).payload->transport.peek());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->getHost(), "198.51.100.7");
  EXPECT_EQ(t->getPort(), 40123);
  EXPECT_FALSE(t->isSecure());
  EXPECT_EQ(t->mode(), 1);
  EXPECT_EQ(t->getTransportId()[0], 0x17);
  EXPECT_TRUE(t->isClosed());
  EXPECT_TRUE(isOpen(fd));
  // Nobody connects to it: the link gives up and its host closes the socket.
  std::array<uint8_t, 16> id;
  id.fill(0x17);
  EXPECT_EQ(t->connect(), "(Client Mode) Connection to Skyreach peer " + base58Encode(id.data(), id.size()) +
                              " timed out");
  EXPECT_FALSE(isOpen(fd));
  t->close();
  // A later socket under the same number is not closed a second time.
  const int again = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  found.clear();
  EXPECT_TRUE(isOpen(again));
  ::close(again);

  // After shutdown nobody takes it: the event's holder closes it.
  service->shutdown();
  const int late = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  postAvailable(late);
  ASSERT_TRUE(test::pumpUntil([&] { return leaked.size() == 1; }));
  leaked.clear();
  test::pumpPending();
  EXPECT_FALSE(isOpen(late));
}

TEST_F(ServiceTest, ShutdownWithAttemptsInFlightLeavesNothingBehind) {
  // Nobody answers at this port: every attempt waits in its registration.
  const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr("127.0.0.1");
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  const size_t tasks = countEntries("/proc/self/task");
  const size_t fds = countEntries("/proc/self/fd");
  app.set("/Transport/SkyreachHostname", "127.0.0.1");
  app.set("/Transport/SkyreachPort", std::to_string(ntohs(a.sin_port)));
  app.set("/Settings/ManualHubs", "abcdefghijkmnopqrstuv-XYZ,bcdefghijkmnopqrstuv-XYZ,cdefghijkmnopqrstuv-XYZ");
  SkyreachLookupService::Options o;
  o.timings = quick();
  // Attempts that end on their own only after a minute, and a shutdown that
  // would wait that long for them: a shutdown that did not stop them shows as
  // a minute, far from what a loaded machine adds to a prompt one.
  o.timings.attemptSteps = 240;
  o.timings.walkSteps = 600;
  o.timings.shutdownWait = std::chrono::seconds(60);
  make(o);
  ASSERT_TRUE(test::pumpUntil([&] { return service->runningAttempts() == 3; }));
  // Each is waiting for an answer to its key.
  int keys = 0;
  ASSERT_TRUE(test::pumpUntil([&] {
    char buf[128];
    while (::recv(silent, buf, sizeof buf, MSG_DONTWAIT) > 0) ++keys;
    return keys == 3;
  }));
  const auto start = Clock::now();
  service->shutdown();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(service->runningAttempts(), 0);
  service.reset();
  EXPECT_TRUE(test::pumpUntil([&] { return countEntries("/proc/self/task") == tasks; }, 30000));
  EXPECT_EQ(countEntries("/proc/self/fd"), fds);
  ::close(silent);
}

}  // namespace
}  // namespace tw
