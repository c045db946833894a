// Bounds and races: a flooding server against a stalled driver, a server
// that reads nothing against a producer that may not block, local
// completions of outgoing isochronous transfers, and withConnection while
// connections come and go.
#include <chrono>
#include <random>
#include <thread>
#include "common/payloads.h"
#include "driver/windows_client_driver.h"
#include "platform/sim_hcd.h"
#include "link/connection_manager.h"
#include "link/protocol_handler.h"
#include "tests/conn/conn_fixture.h"

namespace tw {
namespace {

using test::ConnFixture;
using test::LogCapture;

TEST_F(ConnFixture, FloodAgainstAStalledDriverStaysBoundedAndClosesFast) {
  simhub::SimHub hub(test::hubOptions());
  Connection& c = open(hub.port());
  ASSERT_TRUE(ready(c, hub));
  driver.keep = false;
  driver.closeGate();
  const uint32_t body = 4096 - 33;
  std::vector<std::vector<uint8_t>> batch(200, simhub::buildMessage(MSG_DRIVER_REPLY_14, body));
  for (int i = 0; i < 100; ++i) hub.sendBatch(batch);  // 20,000 messages, 80 MB
  // Wait until the handler's queue stops growing: the link pushes back.
  uint64_t last = 0;
  for (int i = 0; i < 100; ++i) {
    test::pumpUntil([] { return false; }, 50);
    uint64_t now = c.protocolHandler()->queuedBytes();
    if (now == last && now > 0) break;
    last = now;
  }
  const ProtocolHandler* ph = c.protocolHandler();
  EXPECT_GT(ph->queuedCount(), 0u);
  EXPECT_LE(ph->queuedCount(), kLinkQueueEntryLimit);
  EXPECT_LE(ph->peakQueuedBytes(), kLinkQueueByteLimit + 4096);
  EXPECT_LE(driver.queuedEntries(), kDriverQueueMaxEntries);

  driver.openGate();
  const auto start = std::chrono::steady_clock::now();
  busPostInt(BUS_CLOSE_CONNECTION, 1);
  ASSERT_TRUE(reached(1, 8));
  // About a second on an idle machine; the deadline only tells a close that
  // never ends from a slow one on a loaded machine with sanitizers.
  EXPECT_LE(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// A server that takes the link and then reads nothing: a producer that may
// not block (a server's script asking for more) gets no further than the send
// queue's bound, keeps the message it could not queue, and waits no longer
// than it said.
TEST_F(ConnFixture, SendWithinStopsAtTheSendQueuesBound) {
  int port = 0;
  const int listener = test::listenOnLoopback(port);
  ASSERT_GE(listener, 0);
  Connection& c = open(port);
  const int server = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);
  ASSERT_TRUE(test::pumpUntil([&] { return c.state() == 1; }, 30000));

  std::vector<uint8_t> body(256u << 10);
  std::mt19937 random(7);
  for (auto& b : body) b = uint8_t(random());  // nothing for the frames to compress
  size_t taken = 0;
  MsgPtr left;
  while (taken < 4096) {
    MsgPtr m = makeAdminRequest(body);
    if (!c.sendWithin(m, std::chrono::milliseconds(0))) {
      left = std::move(m);
      break;
    }
    ++taken;
  }
  ASSERT_TRUE(left) << "the queue never filled: " << taken << " messages taken";
  // The socket's buffers take some before the queue holds its bound.
  EXPECT_LE(taken * body.size(), kLinkQueueByteLimit + (64u << 20));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.sendWithin(left, std::chrono::milliseconds(200)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_TRUE(left);
  ::close(server);
  ::close(listener);
}

// The real bridge over the in-process controller, whose driver stops taking
// messages while a server streams to a device in use: the handler's thread
// then waits for room in the bridge's queue. Closing the connection must wake
// it, drop what is still queued for that connection and give every thread and
// socket back, while the bridge's own detach still reaches the driver.
TEST(StalledDriver, CloseWakesTheHandlerAndGivesEverythingBack) {
  using namespace std::chrono_literals;
  LogCapture log;
  test::FakeApplication app;
  test::QuietHost host;
  platform::SimHcd sim;
  platform::DriverInfo info;
  ASSERT_TRUE(platform::parseDriverVer("09/30/2017,21.41.2.515", info));
  sim.addDeviceNode(GUID_TW_HCD_INTERFACE, {{info}, true});
  sim.addDeviceNode(GUID_TW_HUB_INTERFACE, {{info}, true});
  test::NoInstaller installer;
  WindowsClientDriver::Deps deps;
  deps.setup = &sim;
  deps.io = &sim;
  deps.installer = &installer;
  deps.infText = [](const std::string&) { return std::string("DriverVer=09/30/2017,21.41.2.515\n"); };
  deps.stopTimeout = 2000ms;
  WindowsClientDriver bridge(host, false, deps);
  ASSERT_TRUE(bridge.start());
  DriverSlot slot{&bridge};
  test::BusCollector<ConnectionEvent> states(BUS_CONNECTION_CHANGED);
  test::pumpUntil([] { return false; }, 50);
  const size_t fdsBefore = test::countEntries("/proc/self/fd");
  const size_t threadsBefore = test::countEntries("/proc/self/task");
  simhub::Options o;
  o.devices = 1;
  simhub::SimHub hub(o);
  const uint32_t device = hub.devices().at(0).address;

  auto c = std::make_unique<Connection>(new TCPTransport(-1, &app, "127.0.0.1", hub.port(), false), &app, "offered",
                                        1, slot);
  ASSERT_TRUE(test::pumpUntil([&] { return c->hasProtocolHandler() && hub.readyClients() == 1; }));
  c->send(makeUseDevice(device));
  ASSERT_TRUE(sim.waitPlugged(1, 10s));
  sim.pauseCompletions();
  hub.stream(device, 1024, 40000);
  // The bridge's queue is at its bound and the handler's queue grows behind it.
  ASSERT_TRUE(test::pumpUntil([&] {
    return bridge.queuedEntries() == kDriverQueueMaxEntries && c->protocolHandler()->queuedCount() > 0;
  }, 30000)) << bridge.queuedEntries() << " entries for the driver";

  busPostInt(BUS_CLOSE_CONNECTION, 1);
  const bool closed = test::pumpUntil([&] { return !states.records().empty() &&
                                                   states.records().back().payload->state == ConnectionEvent::kClosed; },
                                      30000);
  if (!closed) {
    sim.resumeCompletions();  // lets the stuck close finish, so the test can end
    test::pumpUntil([&] { return states.records().back().payload->state == ConnectionEvent::kClosed; }, 60000);
  }
  ASSERT_TRUE(closed) << "the close waited for the stalled driver";
  c.reset();
  EXPECT_EQ(log.count("queued for the driver"), 1) << log.all();

  size_t before = 0;
  while (auto m = sim.nextWritten(0ms)) ++before;
  sim.resumeCompletions();
  ASSERT_TRUE(test::pumpUntil([&] { return sim.plugged().empty(); }, 30000)) << "the device stayed plugged";
  size_t replies = 0;
  while (auto m = sim.nextWritten(0ms))
    if ((*m)[0] == MSG_DRIVER_REPLY_14) ++replies;
  EXPECT_LE(replies, 1u) << "only the write that was under way when the driver stalled goes out";

  hub.stop();  // the hub keeps its side of a closed client until it stops
  EXPECT_TRUE(test::pumpUntil([&] {
    return test::countEntries("/proc/self/fd") == fdsBefore && test::countEntries("/proc/self/task") == threadsBefore;
  }, 20000)) << test::countEntries("/proc/self/fd") << " fds (was " << fdsBefore << "), "
             << test::countEntries("/proc/self/task") << " threads (was " << threadsBefore << ")";
  bridge.stop();
}

std::unique_ptr<Msg> isochTransfer(bool in, uint32_t packets, uint32_t bodyLength) {
  auto m = std::make_unique<Msg>(MSG_ISOCH_TRANSFER, bodyLength, 0x33);
  m->putU32(5, 0xAABBCCDD);
  m->putU8(33, in ? 0x81 : 0x01);
  m->putU32(46, packets);
  for (uint32_t i = 0; i < packets && 50 + 12 * i + 4 <= m->size(); ++i) m->putU32(50 + 12 * i, 100 + i);
  return m;
}

TEST_F(ConnFixture, OutTransfersAreCompletedLocally) {
  LogCapture log;
  app.set("/General/OptimizeIsoOut", "1");
  simhub::SimHub hub(test::hubOptions());
  Connection& c = open(hub.port());
  ASSERT_TRUE(ready(c, hub));
  const auto sent = std::chrono::steady_clock::now();
  c.send(isochTransfer(false, 3, 17 + 36));
  c.send(isochTransfer(true, 3, 17 + 36));
  c.send(isochTransfer(false, 70000, 17 + 36));  // more packets than the block holds
  ASSERT_TRUE(test::pumpUntil([&] { return driver.count() == 1 && countType(hub, MSG_ISOCH_TRANSFER) == 3; }));
  test::pumpUntil([] { return false; }, 50);
  ASSERT_EQ(driver.count(), 1u) << "IN and oversized transfers get no local completion";
  auto e = driver.entries()[0];
  EXPECT_GE(e.at - sent, std::chrono::milliseconds(5));
  const auto& b = e.bytes;
  ASSERT_EQ(b.size(), 45u + 36u);
  EXPECT_EQ(b[0], MSG_ISOCH_COMPLETE);
  EXPECT_EQ(b[25], 0x33);
  EXPECT_EQ(b[5], 0xDD);
  EXPECT_EQ(b[29], 48);
  EXPECT_EQ(b[33], 100 + 101 + 102 - 256);  // low byte of 303
  EXPECT_EQ(b[45], 100);
  EXPECT_EQ(b[49], 100);
  EXPECT_TRUE(log.has("not completed locally"));
}

// Connections open, close and are deleted while another thread keeps finding
// them and queueing messages.
TEST(ManagerRace, WithConnectionWhileConnectionsComeAndGo) {
  test::FakeApplication app;
  app.set("/General/AutoRefreshLookupPeriod", "0");
  DriverSlot slot{nullptr};
  test::BusCollector<ConnectionEvent> states(BUS_CONNECTION_CHANGED);
  auto manager = std::make_unique<ConnectionManager>(&app, slot);
  test::TestLookup lookup(&app);
  simhub::SimHub hub(test::hubOptions());
  std::atomic<bool> done{false};
  std::atomic<long> found{0};
  std::thread sender([&] {
    while (!done.load()) {
      for (uint16_t id = 1; id <= 12; ++id)
        if (manager->withConnection(id, [](Connection& c) { c.send(makePing()); })) ++found;
      // A connection's send queue takes whatever it is given; a sender that
      // never pauses outruns the writer and fills memory, which is not the
      // race this test is about.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 3; ++i)
      lookup.offer(new TCPTransport(-1, &app, "127.0.0.1", hub.port(), false), wxString::Format("r%d", round));
    ASSERT_TRUE(test::pumpUntil([&] { return manager->getConnectionCount() == 1; }));
    test::pumpUntil([] { return false; }, 30);
    busPostInt(BUS_CLOSE_CONNECTION, -1);
    ASSERT_TRUE(test::pumpUntil([&] { return manager->getConnectionCount() == 0; }));
  }
  done = true;
  sender.join();
  EXPECT_GT(found.load(), 0);
  test::BusCollector<> stopped(BUS_CONNECTION_MANAGER_STOPPED);
  busPost(BUS_DRIVER_BRIDGE_STOPPED);
  ASSERT_TRUE(test::pumpUntil([&] { return stopped.size() == 1; }));
  manager.reset();
}

}  // namespace
}  // namespace tw
