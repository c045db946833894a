// Address mapping, retyping, dispatch and the bridge's own messages.
#include <gtest/gtest.h>

#include <random>

#include "common/bus_values.h"
#include "common/connection_event.h"
#include "common/Log.h"
#include "driver/address_map.h"
#include "driver/windows_client_driver.h"
#include "tests/driver/driver_fixture.h"
#include "tests/driver/reference_address_map.h"
#include "tests/support/pump.h"

using namespace tw;
using tw::test::FakeHost;

namespace {

using tw::test::ReferenceMap;

// A bridge that is never started, with its queue open to the test.
class QueueDriver : public WindowsClientDriver {
 public:
  // Deps{} leaves the collaborators at their defaults. That is enough because the tests here do
  // not call start(), so what the bus and dispatch code enqueue stays put until take() fetches it.
  explicit QueueDriver(DriverHost& host) : WindowsClientDriver(host, false, Deps{}) {}
  // Ownership passes to the caller. The count is checked first because the take below blocks on an
  // empty queue; here an empty queue gives null and leaves *conn untouched.
  MsgPtr take(uint16_t* conn = nullptr) {
    if (queuedEntries() == 0) return nullptr;
    Entry e = driverTxBlockingTake();
    if (conn) *conn = e.connectionId;
    return std::move(e.msg);
  }
  // Puts the key straight into the set under its lock, with no attach message and no mapping in
  // the address map, so the queue stays empty for the test.
  void attach(uint16_t conn, uint32_t server) {
    std::lock_guard<std::mutex> lock(attachedLock);
    attachedDevices.insert(AddressMap::key(conn, server));
  }
};

}  // namespace

TEST(AddressMap, EdgeCases) {
  AddressMap m;
  // Local addresses start at 4, so 0 is free to mean that nothing is mapped, as the lookups below
  // show for 3, 7 and 255.
  EXPECT_EQ(4, m.compress(0x100, 1));
  EXPECT_EQ(5, m.compress(0x200, 1));
  EXPECT_EQ(6, m.compress(0x100, 2));  // same server address, other connection
  EXPECT_EQ(4, m.compress(0x100, 1));  // reuse
  EXPECT_EQ(AddressMap::key(2, 0x100), m.lookup(6));
  EXPECT_EQ(0u, m.lookup(3));
  EXPECT_EQ(0u, m.lookup(255));
  EXPECT_EQ(0u, m.lookup(7));

  AddressMap full;
  // Fills 4 to 254. An even i goes to connection 8 and an odd one to 7, so server 1001 (i = 1) on
  // connection 7 gets address 5.
  for (uint32_t i = 0; i < 251; ++i) EXPECT_EQ(4 + i, full.compress(1000 + i, uint16_t(i % 2 ? 7 : 8)));
  EXPECT_EQ(0, full.compress(5000, 9));  // 251 + 1: none free, nothing stored
  EXPECT_EQ(251u, full.mappedCount());
  full.releaseConnection(8);  // the even addresses 4, 6, ...
  EXPECT_EQ(4, full.compress(5000, 9));
  // The lowest free address is taken: 4 was just given away again and 5 still belongs to
  // connection 7, which leaves 6.
  EXPECT_EQ(6, full.compress(5001, 9));
  EXPECT_EQ(5, full.compress(1001, 7));  // still mapped
}

// The fixed seed makes a failing step repeatable. With 120 servers on 6 connections there are 720
// possible keys for 251 addresses. Releases are 3 in 100 steps, so mappings pile up between them.
TEST(AddressMap, AgreesWithTheScanOverARandomRun) {
  AddressMap fast;
  ReferenceMap ref;
  std::mt19937 rng(12345);
  for (int i = 0; i < 100000; ++i) {
    const unsigned op = rng() % 100;
    const uint16_t conn = uint16_t(rng() % 6);
    if (op < 70) {
      const uint32_t server = 1 + rng() % 120;
      ASSERT_EQ(ref.compress(server, conn), fast.compress(server, conn)) << "step " << i;
    } else if (op < 97) {
      const uint8_t local = uint8_t(rng() % 256);
      ASSERT_EQ(ref.lookup(local), fast.lookup(local)) << "step " << i;
    } else {
      ref.release(conn);
      fast.releaseConnection(conn);
    }
  }
}

// The rows sit on both sides of the limits: 50 becomes 26 at 1.8.1 but stays at 1.8.2, and 36
// becomes 77 at 3.8.0 but not at 3.7.9. For 36, the 1.8.1 row shows that a minor of 8 counts only
// together with its major.
TEST(Retyping, ByServerVersionBytewise) {
  struct Row {
    uint8_t type, major, minor, revision, expected;
  } rows[] = {
      {50, 1, 8, 1, 26}, {50, 1, 8, 2, 50}, {50, 2, 0, 0, 50}, {50, 0, 9, 0, 50},
      {51, 1, 8, 7, 22}, {51, 1, 7, 9, 51}, {51, 1, 8, 2, 22}, {51, 2, 0, 0, 51},
      {36, 3, 7, 9, 36}, {36, 3, 8, 0, 77}, {36, 4, 0, 0, 77}, {36, 1, 8, 1, 36},
      {13, 1, 8, 1, 13},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.expected, retypeForServer(r.type, r.major, r.minor, r.revision))
        << int(r.type) << " to " << int(r.major) << "." << int(r.minor) << "." << int(r.revision);
  }
}

TEST(ClientDriverBus, ConnectionClosedQueuesDetachesThenTheMarker) {
  FakeHost host;
  QueueDriver d(host);
  d.attach(3, 0x30);
  d.attach(2, 0x99);
  d.attach(3, 0x10);
  ConnectionEvent closed;
  closed.connectionId = 3;
  closed.state = ConnectionEvent::kClosed;
  busPost(BUS_CONNECTION_CHANGED, closed);
  ConnectionEvent other = closed;
  other.connectionId = 5;  // nothing attached: only the marker
  busPost(BUS_CONNECTION_CHANGED, other);
  ConnectionEvent alive = closed;
  // A state other than kClosed must queue nothing, so the total stays at 4: two detaches and a
  // marker for connection 3, and one marker for connection 5.
  alive.state = 3;
  busPost(BUS_CONNECTION_CHANGED, alive);
  ASSERT_TRUE(tw::test::pumpUntil([&] { return d.queuedEntries() == 4; }));
  uint16_t conn = 0;
  auto m = d.take(&conn);
  EXPECT_EQ(MSG_DEVICE_DETACH, m->type());
  // Detaches follow key order, not the order of attaching: 0x10 comes out before 0x30 although it
  // was attached last.
  EXPECT_EQ(0x10u, m->address());
  EXPECT_EQ(3, conn);
  m = d.take();
  EXPECT_EQ(0x30u, m->address());
  m = d.take(&conn);
  EXPECT_EQ(MSG_CONNECTION_CLOSED, m->type());
  EXPECT_EQ(3u, m->address());
  EXPECT_EQ(33u, m->size());
  m = d.take(&conn);
  EXPECT_EQ(MSG_CONNECTION_CLOSED, m->type());
  EXPECT_EQ(5, conn);
  EXPECT_EQ(1, d.getAttachedDeviceCount());
}

TEST(ClientDriverBus, DriverCommandsAndDebugLevel) {
  FakeHost host;
  QueueDriver d(host);
  auto post = [](const char* text) { busPostText(BUS_DRIVER_COMMAND, text); };
  post("set address_instanceid");
  tw::test::pumpUntil([&] { return d.queuedEntries() == 1; });
  // count() is asked here because operator[] would create the entry and hide whether the
  // lower-case command stored something.
  EXPECT_EQ(0u, host.config.count("/General/SetAddressInstanceId"));
  post("SET ADDRESS_INSTANCEID");
  tw::test::pumpUntil([&] { return d.queuedEntries() == 2; });
  EXPECT_TRUE(host.config["/General/SetAddressInstanceId"]);
  auto m = d.take();
  EXPECT_EQ(MSG_DRIVER_COMMAND, m->type());
  // The text has 22 characters and its terminator travels too, at offset 33 + 22 = 55.
  EXPECT_EQ(22u + 1, m->bodyLength());
  EXPECT_EQ(0, m->u8(33 + 22));
  EXPECT_EQ(0u, m->address());
  d.take();

  SetDebugLevelPayload p;
  p.level = 1;
  p.name = wxString(std::string(40, 'n'));
  busPost(BUS_DRIVER_DEBUG_LEVEL, p);
  ASSERT_TRUE(tw::test::pumpUntil([&] { return d.queuedEntries() == 1; }));
  m = d.take();
  // 33 header bytes, 1 level byte and 32 name bytes: the 40-character name is cut and leaves no
  // room for a terminator.
  ASSERT_EQ(66u, m->size());
  EXPECT_EQ(1, m->u8(33));
  for (size_t i = 34; i < 66; ++i) EXPECT_EQ('n', m->u8(i));
}

TEST(ClientDriverDispatch, UnknownTypesAndUnmappedAddresses) {
  FakeHost host;
  tw::test::LogCapture log;
  QueueDriver d(host);
  auto peer = host.addPeer(0);
  d.handleDriverRxMsg(std::make_unique<Msg>(255, 0), 1);
  d.handleDriverRxMsg(std::make_unique<Msg>(60, 0), 1);
  EXPECT_TRUE(log.has("ClientDriver no handler function for msg 255"));
  EXPECT_TRUE(log.has("ClientDriver no handler function for msg 60"));
  EXPECT_EQ("driver", log.componentOf("ClientDriver no handler function for msg 255"));
  // An unmapped local address gives connection 0, which must not be reached
  // unless it exists; here it does, so the request goes there unchanged.
  auto m = std::make_unique<Msg>(13, 0, 9);
  uint16_t conn = d.decompressAddress(*m);
  EXPECT_EQ(0, conn);
  EXPECT_EQ(0u, m->address());
  // The trace is debugging output: it needs the switch and the log's gate,
  // which the application opens with it.
  host.trace = true;
  tw::log::setDebugOutput(true);
  d.handleDriverRxMsg(std::move(m), 7);  // no connection 7: dropped silently
  tw::log::setDebugOutput(false);
  EXPECT_EQ(0u, peer->count());
  // The trace line appears although the message is dropped for want of connection 7.
  EXPECT_TRUE(log.has("d->u:13 00"));
}
