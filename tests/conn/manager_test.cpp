// The ConnectionManager: offers become connections unless already connected,
// ids, closing on request and suspend, periodic refresh and the drain.
#include <algorithm>
#include <fcntl.h>

#include "common/payloads.h"
#include "link/connection_manager.h"
#include "lookup/skyreach_lookup.h"
#include "tests/conn/conn_fixture.h"

namespace tw {
namespace {

// Long enough for connections to come up on a loaded two-core machine under
// ThreadSanitizer; a wait that succeeds ends early.
constexpr int kWaitMs = 30000;

// Every test gets a fake application, a recording driver and collectors that exist before any
// manager, so no early event is missed. Tests feed servers in through lookup and read the outcome
// from the manager or from the collected bus events. The manager is built on demand and drained in
// TearDown.
struct ManagerTest : ::testing::Test {
  void SetUp() override {
    slot = &driver;
    // RefreshEverySecond replaces this with 1, which has to happen before makeManager().
    app.set("/General/AutoRefreshLookupPeriod", "0");
  }
  // Kept out of SetUp so that a test can change settings first and choose which collectors are
  // bound before or after the manager.
  void makeManager() { manager = std::make_unique<ConnectionManager>(&app, slot); }
  void TearDown() override { shutdown(); }
  // The bridge has stopped: the manager drains and reports itself stopped.
  void shutdown() {
    // A test that never made a manager, or has already drained and reset it, has nothing left to
    // stop.
    if (!manager) return;
    busPost(BUS_DRIVER_BRIDGE_STOPPED);
    EXPECT_TRUE(test::pumpUntil([&] { return stopped.size() == 1; }, 20000));
    // The manager goes before the lookup. Plain member destruction would run the other way, since
    // lookup is declared last.
    manager.reset();
    lookup.reset();
  }
  void offer(int port, const wxString& name, const wxString& host = "127.0.0.1") {
    // The -1 says that there is no socket yet. The test keeps no pointer to the transport and
    // never deletes it.
    lookup->offer(new TCPTransport(-1, &app, host, port, false), name);
  }
  // Reads the history of events, not the present state: an id stays in the result after its
  // connection has closed, so the size counts the links that ever came up.
  std::vector<uint16_t> upIds() {
    std::vector<uint16_t> ids;
    for (const auto& r : states.records())
      if (r.payload->state == 3) ids.push_back(r.payload->connectionId);
    std::sort(ids.begin(), ids.end());  // links come up in any order
    return ids;
  }

  test::FakeApplication app;
  test::RecordingDriver driver;
  DriverSlot slot{nullptr};
  test::BusCollector<ConnectionEvent> states{BUS_CONNECTION_CHANGED};
  test::BusCollector<> stopped{BUS_CONNECTION_MANAGER_STOPPED};
  std::unique_ptr<ConnectionManager> manager;
  std::unique_ptr<test::TestLookup> lookup = std::make_unique<test::TestLookup>(&app);
};

TEST_F(ManagerTest, OneConnectionPerServerWithIdsInOrder) {
  makeManager();
  auto o2 = test::hubOptions();
  o2.serverSerial = "SIM-0002";
  // hub1 and hub3 share the same options and differ only in port; hub2 has its own serial.
  simhub::SimHub hub1(test::hubOptions()), hub2(o2), hub3(test::hubOptions());
  offer(hub1.port(), "first");
  ASSERT_TRUE(test::pumpUntil([&] { return upIds().size() == 1; }, kWaitMs));
  EXPECT_EQ(manager->getConnectionCount(), 1u);
  // Kept from when the link came up, not read from a socket a close may free.
  EXPECT_EQ(manager->getConnectionIpAsString(1), "127.0.0.1");
  EXPECT_EQ(manager->getConnectionIpAsString(9), "");

  // The same host and port again, and another address under the first
  // server's serial (known since its hello): no second connection. An
  // accepted socket of a duplicate is closed with its transport.
  auto [client, server] = test::loopbackPair();
  lookup->offer(new TCPTransport(client, &app, "127.0.0.1", hub1.port(), false), "again");
  // The offered name is what gets compared with the known serial. hub2 itself says SIM-0002, and
  // it does connect below when offered as "second".
  offer(hub2.port(), "SIM-0001");
  // Nothing signals that an offer was turned down, so the test pumps for a fixed 200 ms to give an
  // unwanted connection time to show.
  test::pumpUntil([] { return false; }, 200);
  EXPECT_EQ(manager->getConnectionCount(), 1u);
  // F_GETFD fails with -1 on a descriptor that is no longer open.
  EXPECT_EQ(::fcntl(client, F_GETFD), -1) << "the duplicate's socket is closed";
  ::close(server);

  offer(hub2.port(), "second");
  offer(hub3.port(), "third");
  ASSERT_TRUE(test::pumpUntil([&] { return upIds().size() == 3; }, kWaitMs));
  // The two refused offers used up no ids, so the next servers get 2 and 3.
  EXPECT_EQ(upIds(), (std::vector<uint16_t>{1, 2, 3}));

  // A failed handshake on an accepted socket makes no connection.
  auto [c2, s2] = test::loopbackPair();
  ::close(s2);
  // The peer end is closed before the transport is built, so its setup has already failed when it
  // is offered.
  auto* failed = new TCPTransport(c2, &app, "127.0.0.1", 1, true);
  EXPECT_TRUE(failed->setupFailed());
  lookup->offer(failed, "failed");
  test::pumpUntil([] { return false; }, 200);
  EXPECT_EQ(manager->getConnectionCount(), 3u);

  bool found = manager->withConnection(2, [](Connection& c) { c.send(makeUseDevice(7)); });
  EXPECT_TRUE(found);
  EXPECT_FALSE(manager->withConnection(9, [](Connection&) {}));
  // The message sent through id 2 arrives at hub2, which ties the id to the order of the offers;
  // the sorted list alone could not show that.
  EXPECT_TRUE(test::pumpUntil([&] { return test::ConnFixture::hasType(hub2, MSG_USE_DEVICE); }, kWaitMs));
}

TEST_F(ManagerTest, IdsWrapPastTheReservedOnes) {
  makeManager();
  simhub::SimHub a(test::hubOptions()), b(test::hubOptions()), c(test::hubOptions());
  manager->setNextConnectionId(1);
  offer(a.port(), "a");  // takes 1
  ASSERT_TRUE(test::pumpUntil([&] { return upIds().size() == 1; }, kWaitMs));
  // From here the counter runs 0xFFFE, 0xFFFF, 0, 1, 2. The first and the last of these go to the
  // two new servers.
  manager->setNextConnectionId(0xFFFE);
  offer(b.port(), "b");
  offer(c.port(), "c");
  ASSERT_TRUE(test::pumpUntil([&] { return upIds().size() == 3; }, kWaitMs));
  EXPECT_EQ(upIds(), (std::vector<uint16_t>{1, 2, 0xFFFE})) << "0xFFFF, 0 and the live 1 are skipped";
}

TEST_F(ManagerTest, SuspendAndHubRemoveClose) {
  makeManager();
  simhub::SimHub a(test::hubOptions()), b(test::hubOptions());
  offer(a.port(), "a");
  offer(b.port(), "b");
  ASSERT_TRUE(test::pumpUntil([&] { return upIds().size() == 2; }, kWaitMs));
  test::BusCollector<> closes(BUS_CLOSE_CONNECTION);
  HostPortPayload hp;
  hp.host = "127.0.0.1";
  hp.port = b.port();
  // The request names a host and port. The manager turns it into a close for the matching id, here
  // 2 because b was offered second.
  busPost(BUS_MANUAL_HUB_REMOVE, hp);
  ASSERT_TRUE(test::pumpUntil([&] { return manager->getConnectionCount() == 1; }, kWaitMs));
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes.at(0).integer, 2);
  busPost(BUS_SYSTEM_SUSPENDING);
  ASSERT_TRUE(test::pumpUntil([&] { return manager->getConnectionCount() == 0; }, kWaitMs));
  ASSERT_EQ(closes.size(), 2u);
  // Suspend posts one close with -1 in place of an id, and the remaining connection goes with it.
  EXPECT_EQ(closes.at(1).integer, -1);
  EXPECT_EQ(manager->lookupServices().size(), 6u) << "suspend leaves the lookups";
}

TEST_F(ManagerTest, RefreshEverySecond) {
  app.set("/General/AutoRefreshLookupPeriod", "1");
  makeManager();
  // Bound after the manager, so they see the events before it consumes them.
  test::BusCollector<> refresh(BUS_AUTO_REFRESH_LOOKUPS);
  test::BusCollector<LookupStateControlEvent> control(BUS_LOOKUP_STATE_CONTROL);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(test::pumpUntil([&] { return refresh.size() == 2; }));
  auto took = std::chrono::steady_clock::now() - start;
  // Two periods of one second, less 100 ms because the clock starts only after the manager was
  // made. The upper bound leaves room for a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LE(took, std::chrono::milliseconds(3500));
  ASSERT_GE(control.size(), 1u);
  EXPECT_EQ(control.at(0).payload->action, 2);
  EXPECT_EQ(control.at(0).payload->serviceName, "");
  // Index 5 depends on the order of the services, which DrainsInOrderAndDropsLateOffers checks by
  // name.
  auto* skyreach = dynamic_cast<SkyreachLookupService*>(manager->lookupServices()[5].get());
  ASSERT_NE(skyreach, nullptr);
  EXPECT_TRUE(skyreach->isRunning()) << "a refresh leaves the rendezvous lookup running";
}

TEST_F(ManagerTest, DrainsInOrderAndDropsLateOffers) {
  makeManager();
  test::BusCollector<> drained(BUS_CONNECTIONS_DRAINED);
  const char* names[] = {"Bonjour", "Bonjour SSL", "Manual", "Reverse", "SSLReverse", "Skyreach Lookup"};
  ASSERT_EQ(manager->lookupServices().size(), 6u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(manager->lookupServices()[i]->name(), names[i]);
  EXPECT_EQ(manager->lookupServices()[2]->description(), "Manually specify servers");
  simhub::SimHub a(test::hubOptions()), late(test::hubOptions());
  offer(a.port(), "a");
  ASSERT_TRUE(test::pumpUntil([&] { return upIds().size() == 1; }, kWaitMs));
  // Bound only now, so the count of one below covers just what the drain posts.
  test::BusCollector<LookupStateControlEvent> control(BUS_LOOKUP_STATE_CONTROL);
  busPost(BUS_DRIVER_BRIDGE_STOPPED);
  ASSERT_TRUE(test::pumpUntil([&] { return control.size() == 1; }, kWaitMs));
  EXPECT_EQ(control.at(0).payload->action, 1) << "the lookups are stopped first";
  offer(late.port(), "late");  // arrives while draining
  ASSERT_TRUE(test::pumpUntil([&] { return stopped.size() == 1; }, 30000));
  ASSERT_EQ(drained.size(), 1u);
  EXPECT_EQ(manager->getConnectionCount(), 0u);
  EXPECT_TRUE(manager->lookupServices().empty());
  EXPECT_EQ(late.clientsSeen(), 0) << "a server offered during the drain is not connected";
  int closed = 0;
  // The comparison adds 0 or 1, so this counts the records with state 8: the one live link reports
  // its close once.
  for (const auto& r : states.records()) closed += r.payload->state == 8;
  EXPECT_EQ(closed, 1);
  // With the manager gone, TearDown returns early and does not post the stop a second time.
  manager.reset();
}

}  // namespace
}  // namespace tw
