// The bridge's start, I/O threads and stop on the in-process controller, and
// against the hcdsim daemon through the Linux layer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "common/connection_event.h"
#include "driver/windows_client_driver.h"
#include "platform/hcd_linux.h"
#include "platform/sim_hcd.h"
#include "tests/driver/driver_fixture.h"
#include "tests/hcd/hcdsim_process.h"
#include "tests/support/bus_collector.h"
#include "tests/support/pump.h"

using namespace tw;
using namespace tw::platform;
using namespace std::chrono_literals;
using tw::test::FakeHost;
using tw::test::LogCapture;

namespace {

// The two texts differ on purpose in spacing, line ending and section header, so the parser has to
// cope with both. This version equals the one Bridge installs by default, which makes "up to date"
// the starting point for the other tests.
const char* const kUsb3Inf = "[Version]\nSignature=x\nDriverVer = 11/16/2018,18.15.19.112\n";
const char* const kUsb2Inf = "DriverVer=09/30/2017,21.41.2.515\r\n";

DriverInfo driver(const char* text) {
  DriverInfo d;
  // A non-fatal EXPECT is needed because the fatal ASSERT macros cannot be used in a function that
  // returns a value.
  EXPECT_TRUE(parseDriverVer(text, d)) << text;
  return d;
}

// Acts on the simulated controller's device nodes instead of a real system, so the bridge sees the
// effect of an installation when it looks at the nodes again.
class FakeInstaller : public DriverInstaller {
 public:
  explicit FakeInstaller(SimHcd& sim) : sim_(sim) {}
  int installs = 0, upgrades = 0, enumerations = 0;
  bool installWorks = true;
  bool enumeratorHelps = true;
  std::string guid = GUID_TW_USB3_HCD_INTERFACE;
  bool installOrUpgradeDrivers(bool upgrade) override {
    (upgrade ? upgrades : installs)++;
    if (installWorks) {
      // The old node goes first, so that an upgrade replaces the outdated driver instead of
      // standing beside it.
      sim_.clearDeviceNodes(guid);
      sim_.addDeviceNode(guid, {{driver("11/16/2018,18.15.19.112")}, true});
    }
    // The counter above has already moved, so a failing installation still shows up as one
    // attempt.
    return installWorks;
  }
  void runEnumerator() override {
    ++enumerations;
    if (enumeratorHelps) sim_.setInterfacePresent(guid, true);
  }

 private:
  // Not owned. Bridge declares its SimHcd before the installer, so this reference is valid for the
  // installer's whole life.
  SimHcd& sim_;
};

// One bridge with its surroundings. The driver pointer is the last member and so is destroyed
// first, while the host, controller and installer it uses still exist. Time-outs and the INF text
// have to be changed before start(), which hands them over through deps().
struct Bridge {
  FakeHost host;
  SimHcd sim;
  FakeInstaller installer{sim};
  LogCapture log;
  std::vector<std::string> infAsked;
  std::string usb3Inf = kUsb3Inf;
  std::chrono::milliseconds stopTimeout = 400ms;
  // Long enough for a loaded machine; the rows about a silent driver set it short.
  std::chrono::milliseconds loginTimeout = 30000ms;
  std::unique_ptr<WindowsClientDriver> d;

  Bridge() { sim.addDeviceNode(GUID_TW_USB3_HCD_INTERFACE, {{driver("11/16/2018,18.15.19.112")}, true}); }
  ~Bridge() {
    if (d) d->stop();
  }
  WindowsClientDriver::Deps deps() {
    WindowsClientDriver::Deps deps;
    deps.setup = &sim;
    deps.io = &sim;
    deps.installer = &installer;
    // Captures this, so a Bridge must stay where it was built. The names asked for are recorded to
    // let a test see which INF file the bridge chose.
    deps.infText = [this](const std::string& name) {
      infAsked.push_back(name);
      return name == "twusb3hc.inf" ? usb3Inf : std::string(kUsb2Inf);
    };
    deps.loginTimeout = loginTimeout;
    deps.stopTimeout = stopTimeout;
    deps.resourceRetryDelay = 20ms;
    return deps;
  }
  bool start() {
    d = std::make_unique<WindowsClientDriver>(host, false, deps());
    bool ok = d->start();
    // After a failed start d is null, so tests may use it only when start() returned true.
    if (!ok) d.reset();
    return ok;
  }
  // The next written message, skipping none.
  std::vector<uint8_t> written() {
    auto m = sim.nextWritten(30s);
    // Thirty seconds without a write give an empty vector, which a caller can tell from a real
    // message by its size.
    return m ? *m : std::vector<uint8_t>{};
  }
  // A server's granted attach for (connection, server address).
  static MsgPtr attach(uint32_t server, size_t size = kAttachMinSize) {
    auto m = std::make_unique<Msg>(MSG_DEVICE_ATTACH, static_cast<uint32_t>(size - 33), server);
    m->putU32(33, 1);
    return m;
  }
  // Plugs a device of connection 1 at local address 4 and drains the writes.
  std::shared_ptr<tw::test::FakePeer> plugOne(uint32_t server = 0x77) {
    auto peer = host.addPeer(1);
    const int attached = d->getAttachedDeviceCount();
    d->sendToDriver(attach(server), 1);
    EXPECT_TRUE(sim.waitPlugged(1, 30s));
    // The bridge counts the device once the write has completed, which the
    // controller may report before the bridge's writer has seen it.
    EXPECT_TRUE(tw::test::pumpUntil([&] { return d->getAttachedDeviceCount() == attached + 1; }, 30000));
    // Throws away the login and the attach, so the next written() returns the message the test
    // itself causes.
    while (sim.nextWritten(0ms)) {
    }
    return peer;
  }
  bool waitLog(const std::string& text) {
    return tw::test::pumpUntil([&] { return log.has(text); }, 30000);
  }
};

// Gives 0 for a message too short to hold the field, so a missing write shows as a failed
// comparison and not as a read past the end. In this protocol's messages offset 25 holds the
// address and 33 is the first body byte.
uint32_t u32(const std::vector<uint8_t>& m, size_t off) {
  uint32_t v = 0;
  if (m.size() >= off + 4) std::memcpy(&v, &m[off], 4);
  return v;
}

}  // namespace

// Each row changes the machine before the start and then checks the outcome, a log line and how
// often the installer was called. The counts tell apart paths with the same result, such as
// installing and upgrading.
TEST(BridgeStart, Table) {
  struct Row {
    const char* name;
    std::function<void(Bridge&)> setup;
    bool ok;
    const char* logLine;
    int installs, upgrades, enumerations;
  } rows[] = {
      {"fresh machine",
       [](Bridge& b) { b.sim.clearDeviceNodes(GUID_TW_USB3_HCD_INTERFACE); }, true,
       "No drivers found, they will be installed", 1, 0, 0},
      {"up to date", [](Bridge&) {}, true, "Drivers are up-to-date", 0, 0, 0},
      {"upgrade",
       [](Bridge& b) {
         b.sim.clearDeviceNodes(GUID_TW_USB3_HCD_INTERFACE);
         // Same date as the carried driver but a last version number of 111 against 112, so the
         // version decides when the dates are equal.
         b.sim.addDeviceNode(GUID_TW_USB3_HCD_INTERFACE,
                             {{driver("11/16/2018,18.15.19.111")}, true});
       },
       true, "Drivers are old, they will be upgraded", 0, 1, 0},
      {"newer date, smaller version",
       [](Bridge& b) {
         b.sim.clearDeviceNodes(GUID_TW_USB3_HCD_INTERFACE);
         b.sim.addDeviceNode(GUID_TW_USB3_HCD_INTERFACE,
                             {{driver("01/01/2017,1.0.0.0"), driver("11/17/2018,1.0.0.0")}, true});
       },
       true, "Drivers are up-to-date", 0, 0, 0},
      {"empty driver list",
       [](Bridge& b) {
         b.sim.clearDeviceNodes(GUID_TW_USB3_HCD_INTERFACE);
         // A node without drivers is treated like a missing one and leads to an installation, not
         // to an upgrade.
         b.sim.addDeviceNode(GUID_TW_USB3_HCD_INTERFACE, {{}, true});
       },
       true, "WARNING Installed drivers are corrupted", 1, 0, 0},
      {"installation fails",
       [](Bridge& b) {
         b.sim.clearDeviceNodes(GUID_TW_USB3_HCD_INTERFACE);
         b.installer.installWorks = false;
       },
       false, "No drivers found", 1, 0, 0},
      {"interface missing", [](Bridge& b) { b.sim.setInterfacePresent(GUID_TW_USB3_HCD_INTERFACE, false); },
       true, "SetupDiEnumDeviceInterfaces failed", 0, 0, 1},
      {"enumerator does not help",
       [](Bridge& b) {
         b.sim.setInterfacePresent(GUID_TW_USB3_HCD_INTERFACE, false);
         // One enumerator run is tried. When the interface is still absent the start fails with
         // 0x103, which is ERROR_NO_MORE_ITEMS.
         b.installer.enumeratorHelps = false;
       },
       false, "Hub failed to open error, no more items (0x00000103)", 0, 0, 1},
      {"driver protocol 3", [](Bridge& b) { b.sim.setLoginAckVersion(3); }, false,
       "Installed driver is version 3, this client supports version 2 only", 0, 0, 0},
      {"silent driver",
       [](Bridge& b) {
         // Shortens the wait for the acknowledgement that the next line suppresses; with the
         // default this row would take 30 seconds.
         b.loginTimeout = 400ms;
         b.sim.setLoginAckVersion(std::nullopt);
       },
       false,
       "Driver did not answer the login within 400 ms", 0, 0, 0},
      {"short login acknowledgement", [](Bridge& b) { b.sim.setLoginAckLength(34); }, false,
       "Dropped a login acknowledgement of 34 bytes", 0, 0, 0},
      {"enumeration fails",
       [](Bridge& b) { b.sim.addFault({HcdOp::GetClassDevs, 1, 1, ERROR_ACCESS_DENIED, 0}); },
       false, "Error enumerating drivers, access denied (0x00000005)", 0, 0, 0},
      {"invalid carried DriverVer", [](Bridge& b) { b.usb3Inf = "DriverVer=02/30/2018,1.2.3.4\n"; },
       false, "Invalid DriverVer in twusb3hc.inf", 0, 0, 0},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    Bridge b;
    r.setup(b);
    // Has to exist before the start, or the first label would be missed.
    tw::test::BusCollector<> labels(BUS_SET_TREE_ROOT_LABEL);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(r.ok, b.start());
    // Bounded by the login time-out, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, b.loginTimeout + 20s);
    EXPECT_TRUE(b.log.has(r.logLine)) << b.log.all();
    EXPECT_EQ(r.installs, b.installer.installs);
    EXPECT_EQ(r.upgrades, b.installer.upgrades);
    EXPECT_EQ(r.enumerations, b.installer.enumerations);
    // Both outcomes must give two labels: the loading text and then an empty one, so a failed
    // start does not leave the tree saying that it is still loading.
    tw::test::pumpUntil([&] { return labels.size() == 2; }, 30000);
    ASSERT_EQ(2u, labels.size());
    EXPECT_EQ("(Please wait, loading driver...)", labels.at(0).text);
    EXPECT_EQ("", labels.at(1).text);
    if (r.ok) {
      EXPECT_EQ(2, b.d->driverVersion());
      // Done only for a successful start, because Bridge::start() has dropped the driver
      // otherwise.
      b.d->stop();
      EXPECT_EQ(1u, b.sim.counters().stops);
    }
    // Nothing is left running or open after a failed start.
    EXPECT_EQ(0u, b.sim.counters().misrouted);
  }
}

TEST(BridgeStart, AddressInstanceIdFollowsTheLoginAndUsb2Mode) {
  Bridge b;
  b.host.config["/General/SetAddressInstanceId"] = true;
  ASSERT_TRUE(b.start());
  // The login has to be the first write; the stored setting is sent as a command right behind it.
  EXPECT_EQ(MSG_HUB_LOGIN, b.written()[0]);
  auto cmd = b.written();
  ASSERT_EQ(MSG_DRIVER_COMMAND, cmd[0]);
  // Building the string from a bare pointer relies on the terminator that the command carries in
  // its body.
  EXPECT_EQ("SET ADDRESS_INSTANCEID", std::string(reinterpret_cast<char*>(&cmd[33])));
  // Address 0 marks a command to the driver itself; devices start at 4.
  EXPECT_EQ(0u, u32(cmd, 25));

  Bridge usb2;
  usb2.host.usb3 = false;
  usb2.sim.clearDeviceNodes(GUID_TW_USB3_HCD_INTERFACE);
  // In USB 2 mode the two roles are split: this node supplies the driver version, while the hub
  // node below has an empty driver list and supplies the interface to open. Reading the version
  // from the hub would report corrupted drivers.
  usb2.sim.addDeviceNode(GUID_TW_HCD_INTERFACE, {{driver("09/30/2017,21.41.2.515")}, false});
  usb2.sim.addDeviceNode(GUID_TW_HUB_INTERFACE, {{}, true});
  ASSERT_TRUE(usb2.start()) << usb2.log.all();
  // Comparing the whole list also shows that the USB 3 file was not asked for.
  EXPECT_EQ(std::vector<std::string>{"twhcd.inf"}, usb2.infAsked);
  EXPECT_TRUE(usb2.log.has("Drivers are up-to-date"));
}

TEST(BridgeIo, MessagesFlowBothWaysWithTranslatedAddresses) {
  Bridge b;
  ASSERT_TRUE(b.start());
  auto peer = b.plugOne(0x00010002);
  auto p = b.sim.plugged();
  ASSERT_EQ(1u, p.size());
  EXPECT_EQ(4, p[0].local);
  EXPECT_EQ(1, p[0].connectionId);
  EXPECT_EQ(0x00010002u, p[0].serverAddress);
  EXPECT_EQ(1, b.d->getAttachedDeviceCount());
  // A second server's device gets the next address.
  b.host.addPeer(2);
  // The same server address as the first device, but on another connection, so it must get a local
  // address of its own.
  b.d->sendToDriver(Bridge::attach(0x00010002), 2);
  ASSERT_TRUE(b.sim.waitPlugged(2, 30s));
  EXPECT_EQ(5, b.sim.plugged()[1].local);
  while (b.sim.nextWritten(0ms)) {
  }

  // Driver -> server, with a 6000-byte request: the buffer grows and stays.
  SimHcd::Tag tag{};
  // The tag starts at offset 5 of the message, so its element 3 is the byte checked at offset 8
  // below.
  tag[3] = 0x5A;
  b.sim.submitRequest(4, 13, tag, std::vector<uint8_t>(6000 - 33, 7));
  b.sim.submitRequest(4, 50, tag, {});
  ASSERT_TRUE(tw::test::pumpUntil([&] { return peer->count() == 2; }));
  {
    // The list is filled on the bridge's reading thread, so it is read under the peer's lock.
    std::lock_guard<std::mutex> lock(peer->mutex);
    EXPECT_EQ(6000u, peer->sent[0]->size());
    EXPECT_EQ(0x00010002u, peer->sent[0]->address());
    EXPECT_EQ(0x5A, peer->sent[0]->u8(8));
    EXPECT_EQ(50, peer->sent[1]->type());  // a 2.0.0 server keeps 50
  }
  ASSERT_TRUE(b.sim.waitCalls(HcdOp::ReceiveComplete, b.sim.calls(HcdOp::ReceiveComplete), 30s));
  // The small second request did not shrink the buffer that the 6000-byte one had enlarged.
  EXPECT_EQ(6000u, b.sim.lastReceiveSize());

  // Server -> driver: the reply goes to local address 4 with its tag.
  auto reply = std::make_unique<Msg>(14, 8, 0x00010002);
  reply->putU8(8, 0x5A);
  b.d->sendToDriver(std::move(reply), 1);
  auto w = b.written();
  ASSERT_EQ(14, w[0]);
  EXPECT_EQ(4u, u32(w, 25));
  EXPECT_EQ(0x5A, w[8]);

  // The connection closes: its device is unplugged, its address freed.
  ConnectionEvent closed;
  closed.connectionId = 1;
  closed.state = ConnectionEvent::kClosed;
  busPost(BUS_CONNECTION_CHANGED, closed);
  // The close event takes effect when the bus is pumped; without this the detach would not be
  // queued.
  tw::test::pumpPending();
  ASSERT_TRUE(b.sim.waitPlugged(1, 30s));
  EXPECT_EQ(5, b.sim.plugged()[0].local);
  b.host.addPeer(3);
  b.d->sendToDriver(Bridge::attach(0x42), 3);
  ASSERT_TRUE(b.sim.waitPlugged(2, 30s));
  // The new device stands before the one at 5 although it was plugged later, which shows that the
  // list is in address order.
  EXPECT_EQ(4, b.sim.plugged()[0].local);  // the lowest free address again
  auto c = b.sim.counters();
  // The counters are unsigned, so a sum of 0 means that each of the three is 0.
  EXPECT_EQ(0u, c.misrouted + c.protocolErrors + c.unknownDetaches);
}

// Each row injects a fault into a running bridge and states which of the two I/O threads survives.
// A fault names the operation, the number of the first call it hits, how many calls in a row, the
// error and a size; call numbers are taken relative to the calls made so far.
TEST(BridgeIo, FaultTable) {
  struct Row {
    const char* name;
    std::function<void(Bridge&)> act;
    const char* logLine;
    bool rxAlive, txAlive;
  } rows[] = {
      {"buffer shrinks under resource shortage",
       [](Bridge& b) {
         unsigned k = b.sim.calls(HcdOp::ReceiveComplete);
         // Three failures in a row: the buffer goes from 16384 to 8192 to 4096, and the third
         // finds it at its floor, where it stays. The second request then proves that reading goes
         // on.
         b.sim.addFault({HcdOp::ReceiveComplete, k + 2, 3, ERROR_NO_SYSTEM_RESOURCES, 0});
         b.sim.submitRequest(4, 13, {}, std::vector<uint8_t>(16384 - 33));
         ASSERT_TRUE(b.waitLog("shrinking buffer 4096 -> 4096"));
         EXPECT_TRUE(b.log.has("shrinking buffer 16384 -> 8192"));
         EXPECT_TRUE(b.log.has("shrinking buffer 8192 -> 4096"));
         b.sim.submitRequest(4, 13, {}, {});
         ASSERT_TRUE(tw::test::pumpUntil([&] { return b.host.peers[1]->count() == 2; }));
       },
       "Warning driver rx (Overlapped) resources exhausted", true, true},
      {"receive fails at once with 1450",
       [](Bridge& b) {
         b.sim.addFault({HcdOp::ReceiveIssue, b.sim.calls(HcdOp::ReceiveIssue) + 1, 1, 1450, 0});
         b.sim.submitRequest(4, 13, {}, {});  // completes the pending one
         // The receive issued after the first request is the one that fails, so this request
         // arrives only if the bridge tries again.
         b.sim.submitRequest(4, 13, {}, {});
         ASSERT_TRUE(tw::test::pumpUntil([&] { return b.host.peers[1]->count() == 2; }));
       },
       "Warning driver rx (deviceIo) resources exhausted!", true, true},
      {"send fails at once and on completion with 1450",
       [](Bridge& b) {
         b.sim.addFault({HcdOp::SendIssue, b.sim.calls(HcdOp::SendIssue) + 1, 1, 1450, 0});
         // One message meets both faults, first when the write is issued and then when it
         // completes, and must still come out after the retries.
         b.sim.addFault({HcdOp::SendComplete, b.sim.calls(HcdOp::SendComplete) + 1, 1, 1450, 0});
         b.d->sendToDriver(std::make_unique<Msg>(14, 0, 0x77), 1);
         EXPECT_EQ(14, b.written()[0]);
         EXPECT_TRUE(b.log.has("Warning tx (overlapped) resources exhausted"));
       },
       "Warning tx (deviceIo) resources exhausted!", true, true},
      {"immediate completions",
       [](Bridge& b) {
         // Error 0 means that the call succeeds at once instead of staying pending, a path on
         // which no completion may be waited for twice or lost. The two messages must keep their
         // order.
         b.sim.addFault({HcdOp::SendIssue, b.sim.calls(HcdOp::SendIssue) + 1, 2, 0, 0});
         b.d->sendToDriver(std::make_unique<Msg>(14, 0, 0x77), 1);
         b.d->sendToDriver(std::make_unique<Msg>(19, 0, 0x77), 1);
         EXPECT_EQ(14, b.written()[0]);
         EXPECT_EQ(19, b.written()[0]);
         b.sim.addFault({HcdOp::ReceiveIssue, b.sim.calls(HcdOp::ReceiveIssue) + 1, 2, 0, 0});
         for (int i = 0; i < 3; ++i) b.sim.submitRequest(4, 13, {}, {});
         ASSERT_TRUE(tw::test::pumpUntil([&] { return b.host.peers[1]->count() == 3; }));
       },
       "", true, true},
      {"short attach", [](Bridge& b) {
         b.d->sendToDriver(Bridge::attach(0x88, 100), 1);
         // Serves as a marker: because this is the first message written, the short attach before
         // it did not reach the driver. The count stays at the one device from plugOne().
         b.d->sendToDriver(std::make_unique<Msg>(14, 0, 0x77), 1);
         EXPECT_EQ(14, b.written()[0]);
         EXPECT_EQ(1, b.d->getAttachedDeviceCount());
       },
       "Dropped a device attach of 100 bytes", true, true},
      {"lying body length", [](Bridge& b) {
         std::vector<uint8_t> raw(40, 0);
         raw[0] = 13;
         raw[25] = 4;
         // Claims 100 body bytes although 40 received bytes leave 7 behind the header. Byte 25
         // addresses the mapped device 4, so the length alone is the reason for dropping it.
         raw[29] = 100;
         b.sim.submitRaw(raw);
         // Shorter than the 33-byte header, so not even its fields can be read.
         b.sim.submitRaw(std::vector<uint8_t>(20, 0));
         // A valid request behind the two bad ones shows that the reader dropped them and went on;
         // the peer sees just this one.
         b.sim.submitRequest(4, 13, {}, {});
         ASSERT_TRUE(tw::test::pumpUntil([&] { return b.host.peers[1]->count() == 1; }));
         EXPECT_TRUE(b.log.has("Dropped a driver message of 20 bytes"));
       },
       "its body length 100 exceeds the 40 bytes received", true, true},
      {"1784 with size 0", [](Bridge& b) {
         // With 1784 the driver names the buffer size it wants, given by the last field. A size of
         // 0 could not make progress, so the reader ends, while the writer keeps running.
         b.sim.addFault({HcdOp::ReceiveComplete, b.sim.calls(HcdOp::ReceiveComplete) + 1, 1, 1784, 0});
         b.sim.submitRequest(4, 13, {}, {});
       },
       "The driver asked for a receive buffer of 0 bytes", false, true},
      {"1784 with 100 MB", [](Bridge& b) {
         // 100u << 20 is 104857600 bytes. The request is refused instead of allocated, so a bad
         // size from the driver ends the reader and not the process.
         b.sim.addFault({HcdOp::ReceiveComplete, b.sim.calls(HcdOp::ReceiveComplete) + 1, 1, 1784, 100u << 20});
         b.sim.submitRequest(4, 13, {}, {});
       },
       "The driver asked for a receive buffer of 104857600 bytes", false, true},
      {"receive completion fails", [](Bridge& b) {
         // 31 is a general device failure (0x1f). Unlike 1450 it is not retried.
         b.sim.addFault({HcdOp::ReceiveComplete, b.sim.calls(HcdOp::ReceiveComplete) + 1, 1, 31, 0});
         b.sim.submitRequest(4, 13, {}, {});
       },
       "rx GetOverlappedResult failed, device failure (0x0000001f)", false, true},
      {"receive fails at once", [](Bridge& b) {
         b.sim.addFault({HcdOp::ReceiveIssue, b.sim.calls(HcdOp::ReceiveIssue) + 1, 1, 31, 0});
         b.sim.submitRequest(4, 13, {}, {});
       },
       "Failed to send rxtxbuffer to driver, device failure (0x0000001f)", false, true},
      {"send completion fails", [](Bridge& b) {
         b.sim.addFault({HcdOp::SendComplete, b.sim.calls(HcdOp::SendComplete) + 1, 1, 31, 0});
         b.d->sendToDriver(std::make_unique<Msg>(14, 0, 0x77), 1);
         ASSERT_TRUE(b.waitLog("tx GetOverlappedResult failed"));
         // A dead bridge frees what it gets, with one error line.
         // The two may come before the failed writer has closed the queue.
         b.d->sendToDriver(std::make_unique<Msg>(14, 0, 0x77), 1);
         b.d->sendToDriver(std::make_unique<Msg>(14, 0, 0x77), 1);
         ASSERT_TRUE(b.waitLog("messages for the driver are dropped"));
         EXPECT_TRUE(tw::test::pumpUntil([&] { return !b.d->writeThreadRunning(); }, 30000));
         // Counted after the writer has ended, when the drops are over, so a second error line
         // would be seen here.
         EXPECT_EQ(1u, b.log.count("messages for the driver are dropped"));
       },
       "tx GetOverlappedResult failed, device failure (0x0000001f)", true, false},
      {"send fails at once", [](Bridge& b) {
         b.sim.addFault({HcdOp::SendIssue, b.sim.calls(HcdOp::SendIssue) + 1, 1, 31, 0});
         b.d->sendToDriver(std::make_unique<Msg>(14, 0, 0x77), 1);
       },
       "tx GetLastError() != ERROR_IO_PENDING, error device failure (0x0000001f)", true, false},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    Bridge b;
    ASSERT_TRUE(b.start());
    b.plugOne();
    // Lets the reader settle first; otherwise the call numbers read in the row could move on
    // before its fault is in place.
    ASSERT_TRUE(b.sim.waitCalls(HcdOp::ReceiveComplete, 2, 30s));
    // An ASSERT that fails inside a row's function returns from that function only, so the checks
    // below still run.
    r.act(b);
    if (*r.logLine) {
      EXPECT_TRUE(b.waitLog(r.logLine)) << b.log.all();
    }
    // A dying thread needs time and is waited for, whereas a surviving one is simply checked below
    // after the row's log line has appeared.
    if (!r.rxAlive) {
      EXPECT_TRUE(tw::test::pumpUntil([&] { return !b.d->readThreadRunning(); }, 30000));
    }
    if (!r.txAlive) {
      EXPECT_TRUE(tw::test::pumpUntil([&] { return !b.d->writeThreadRunning(); }, 30000));
    }
    EXPECT_EQ(r.rxAlive, b.d->readThreadRunning());
    EXPECT_EQ(r.txAlive, b.d->writeThreadRunning());
    // Stop returns whatever state the threads are in: a stop that waited on a
    // dead or stuck thread would never return. The deadline is for a loaded
    // machine; how fast it returns is the benchmarks' business.
    auto t0 = std::chrono::steady_clock::now();
    b.d->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    // Covers the survivor as well: whichever thread the fault spared has to be ended by stop().
    EXPECT_FALSE(b.d->readThreadRunning());
    EXPECT_FALSE(b.d->writeThreadRunning());
  }
}

// Checks that stop() unplugs the devices of both connections before it sends the stop message, so
// the driver is not left holding a device when the bridge goes away.
TEST(BridgeStop, DetachesEverythingThenStops) {
  Bridge b;
  ASSERT_TRUE(b.start());
  b.plugOne(0x20);
  b.host.addPeer(2);
  b.d->sendToDriver(Bridge::attach(0x10), 2);
  ASSERT_TRUE(b.sim.waitPlugged(2, 30s));
  while (b.sim.nextWritten(0ms)) {
  }
  b.d->stop();
  auto w1 = b.written(), w2 = b.written(), w3 = b.written();
  EXPECT_EQ(MSG_DEVICE_DETACH, w1[0]);
  EXPECT_EQ(4u, u32(w1, 25));  // key (1, 0x20) before (2, 0x10)
  EXPECT_EQ(MSG_DEVICE_DETACH, w2[0]);
  EXPECT_EQ(5u, u32(w2, 25));
  EXPECT_EQ(MSG_DRIVER_STOP, w3[0]);
  EXPECT_EQ(0u, b.sim.plugged().size());
  EXPECT_EQ(0, b.d->getAttachedDeviceCount());
  b.d->stop();  // a second stop does nothing
  auto c = b.sim.counters();
  EXPECT_EQ(1u, c.stops);
  EXPECT_EQ(0u, c.uncleanDisconnects + c.unknownDetaches + c.misrouted);
}

// A held write lets the test line up the queue exactly: 14 is in progress, the detach and the stop
// wait, and 19 arrives last.
TEST(BridgeStop, MessagesQueuedBehindTheStopAreNotWritten) {
  Bridge b;
  b.stopTimeout = 5000ms;  // the stop waits for the held write, however loaded the machine
  ASSERT_TRUE(b.start());
  b.plugOne();
  b.sim.pauseCompletions();
  b.d->sendToDriver(std::make_unique<Msg>(14, 0, 0x77), 1);
  ASSERT_TRUE(b.sim.waitCalls(HcdOp::SendComplete, b.sim.calls(HcdOp::SendComplete) + 0, 30s));
  // Runs on another thread because stop() waits for the held write, which this thread has to
  // release.
  auto stopped = std::async(std::launch::async, [&] { b.d->stop(); });
  // Without waiting for both entries, 19 could slip in ahead of the stop and would then rightly be
  // written.
  ASSERT_TRUE(tw::test::pumpUntil([&] { return b.d->queuedEntries() == 2; }));  // detach, stop
  b.d->sendToDriver(std::make_unique<Msg>(19, 0, 0x77), 1);
  b.sim.resumeCompletions();
  stopped.get();
  std::vector<int> types;
  while (auto m = b.sim.nextWritten(0ms)) types.push_back((*m)[0]);
  // 7 is the detach and 5 the stop; 19 is absent.
  EXPECT_EQ((std::vector<int>{14, 7, 5}), types);
  EXPECT_TRUE(b.log.count("did not stop") == 0);
}

TEST(BridgeStop, SilentDriverStillStopsWithinTheBound) {
  Bridge b;
  ASSERT_TRUE(b.start());
  b.sim.setAnswerStop(false);
  auto t0 = std::chrono::steady_clock::now();
  b.d->stop();
  auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound shows that the driver was given its full 400 ms, and was not abandoned at
  // once.
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 30s);  // it gives up rather than wait for the silent driver
  EXPECT_TRUE(b.log.has("The driver did not stop within 400 ms"));
  // Giving up on the answer must still end the reader, which has a receive pending that the driver
  // will not complete.
  EXPECT_FALSE(b.d->readThreadRunning());
}

// With completions held, nothing leaves the queue, so a producer that wants to send 9000 messages
// has to block once the queue is full.
TEST(BridgeQueue, BackPressureStopsProducersAtTheBound) {
  Bridge b;
  ASSERT_TRUE(b.start());
  b.plugOne();
  b.sim.pauseCompletions();
  std::atomic<int> produced{0};
  auto producer = std::async(std::launch::async, [&] {
    for (int i = 0; i < 9000; ++i) {
      b.d->sendToDriver(std::make_unique<Msg>(14, 0, 0x77), 1);
      ++produced;
    }
  });
  ASSERT_TRUE(tw::test::pumpUntil([&] { return b.d->queuedEntries() == kDriverQueueMaxEntries; }));
  // Gives a producer that is not really blocked time to go past the bound before the count is read
  // again.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(kDriverQueueMaxEntries, b.d->queuedEntries());
  EXPECT_LT(produced.load(), 9000);
  // Stop frees the blocked producer; what it still brings is freed.
  b.d->stop();
  EXPECT_EQ(std::future_status::ready, producer.wait_for(30s));
  // Sending after the stop returns normally, so the loop runs to its end even though those
  // messages go nowhere.
  EXPECT_EQ(9000, produced.load());
}

// A server's reply is written by the thread that brings it only while nothing
// is queued or being written; replies that arrive while earlier ones wait for
// a held controller go behind them. Either way the device sees them in the
// order they were sent.
TEST(BridgeQueue, RepliesKeepTheirOrderWhetherWrittenAtOnceOrQueued) {
  Bridge b;
  ASSERT_TRUE(b.start());
  b.plugOne();
  uint32_t next = 0;
  // Numbers the replies in their body. The counter is a plain integer: this thread uses it before
  // the producer starts and after producer.get(), so the two do not touch it at the same time.
  auto reply = [&] {
    auto m = std::make_unique<Msg>(14, 4, 0x77);
    m->putU32(33, next++);
    return m;
  };
  std::vector<std::vector<uint8_t>> seen;
  // With the controller idle a reply goes out without the write thread.
  bool direct = false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The write thread may still be busy with earlier work, in which case a reply is queued like
  // others. The loop therefore repeats until one goes out directly.
  while (!direct && std::chrono::steady_clock::now() < deadline) {
    const unsigned issued = b.sim.calls(HcdOp::SendIssue);
    b.d->sendToDriver(reply(), 1);
    // Waits for the write before the calls are compared: only then does an unchanged SendIssue
    // count mean that the write thread was not used.
    seen.push_back(b.written());
    direct = b.sim.calls(HcdOp::SendIssue) == issued;
  }
  EXPECT_TRUE(direct);

  // The controller holds the next write; what follows queues behind it.
  b.sim.pauseCompletions();
  const unsigned issued = b.sim.calls(HcdOp::SendIssue);
  b.d->sendToDriver(reply(), 1);
  // The held reply must have left the queue before more follow, or the count below could be 51
  // instead of 50.
  ASSERT_TRUE(b.sim.waitCalls(HcdOp::SendIssue, issued + 1, 30s));
  for (int i = 0; i < 50; ++i) b.d->sendToDriver(reply(), 1);
  EXPECT_EQ(50u, b.d->queuedEntries());
  // More replies arrive while the queue drains, and after it has drained.
  auto producer = std::async(std::launch::async, [&] {
    for (int i = 0; i < 2000; ++i) b.d->sendToDriver(reply(), 1);
  });
  b.sim.resumeCompletions();
  producer.get();
  while (seen.size() < next) {
    auto w = b.written();
    // A write that fails to arrive ends the loop, and the size comparison below reports the loss.
    if (w.empty()) break;
    seen.push_back(std::move(w));
  }
  ASSERT_EQ(next, seen.size());
  for (uint32_t i = 0; i < next; ++i) {
    ASSERT_EQ(14, seen[i][0]) << i;
    ASSERT_EQ(4u, u32(seen[i], 25)) << i;
    // Position and number have to agree, so this catches a lost, doubled or overtaking reply. The
    // replies written directly at the start are included.
    ASSERT_EQ(i, u32(seen[i], 33)) << "out of order at " << i;
  }
  EXPECT_EQ(0u, b.sim.counters().misrouted);
}

// --- against the daemon ---

namespace {

// A server that answers each driver request with the paired reply type.
class EchoPeer : public DriverPeer {
 public:
  // Takes a reference to the pointer, not its value, because the host is built before the driver.
  // The pointer has to be set before the first request comes in.
  EchoPeer(ClientDriver*& d, uint16_t id) : d_(d), id_(id) {}
  uint8_t serverMajor() const override { return 2; }
  uint8_t serverMinor() const override { return 0; }
  uint8_t serverRevision() const override { return 0; }
  void send(MsgPtr msg) override {
    // Request type 13 gives reply type 14. The address is already the server's here, and
    // sendToDriver() maps it back to the local one.
    auto reply = std::make_unique<Msg>(msg->type() + 1, 4, msg->address());
    // The requester matches replies by this tag, so it is copied unchanged.
    reply->putBytes(MSG_OFF_REQUEST_TAG, msg->data() + MSG_OFF_REQUEST_TAG, MSG_REQUEST_TAG_SIZE);
    d_->sendToDriver(std::move(reply), id_);
  }

 private:
  ClientDriver*& d_;
  uint16_t id_;
};

class EchoHost : public FakeHost {
 public:
  ClientDriver* driver = nullptr;
  // Declared after driver, whose address it refers to, and bound to connection 1, the one id that
  // withConnection() accepts.
  EchoPeer peer{driver, 1};
  bool withConnection(uint16_t id, const std::function<void(DriverPeer&)>& fn) override {
    if (id != 1) return false;
    fn(peer);
    return true;
  }
};

// The dependencies are kept as pointers, so the caller has to declare them before the driver and
// let them outlive it.
WindowsClientDriver::Deps linuxDeps(LinuxDeviceSetupApi& setup, LinuxDeviceIo& io,
                                    DriverInstaller& installer,
                                    std::chrono::milliseconds loginTimeout = 30000ms) {
  WindowsClientDriver::Deps deps;
  deps.setup = &setup;
  deps.io = &io;
  deps.installer = &installer;
  deps.infText = [](const std::string&) { return std::string(kUsb3Inf); };
  deps.loginTimeout = loginTimeout;
  deps.stopTimeout = 1000ms;
  return deps;
}

}  // namespace

TEST(BridgeWithHcdsim, RequestsComeBackMatchedAndStopIsClean) {
  tw::test::HcdsimDaemon daemon;
  ASSERT_TRUE(daemon.ready());
  EchoHost host;
  LinuxDeviceSetupApi setup(daemon.dir());
  LinuxDeviceIo io;
  UnavailableDriverInstaller installer;
  WindowsClientDriver d(host, false, linuxDeps(setup, io, installer));
  // Must come before the start, since EchoPeer uses this pointer to answer.
  host.driver = &d;
  ASSERT_TRUE(d.start());
  d.sendToDriver(Bridge::attach(0x00030004), 1);
  EXPECT_EQ(0, daemon.command({"wait-plugged", "1", "--timeout", "5000"}).exitCode);
  EXPECT_EQ("local=4 connection=1 server=0x00030004\n", daemon.command({"plugged"}).text);
  auto out = daemon.command({"request", "--local", "4", "--type", "13", "--count", "1000",
                             "--body", "64", "--window", "8"});
  EXPECT_EQ(0, out.exitCode) << out.text;
  // The count of wrong replies matters as much as the matches: with 8 requests under way at once,
  // a mixed-up tag or address would show here.
  EXPECT_NE(std::string::npos, out.text.find("matched 1000\nwrong 0\n")) << out.text;
  // A large request: the receive buffer grows to it.
  out = daemon.command({"request", "--local", "4", "--type", "13", "--count", "1", "--body",
                        "19967"});
  // The body of 19967 bytes and the 33-byte header make a message of exactly 20000 bytes.
  EXPECT_NE(std::string::npos, out.text.find("matched 1\n")) << out.text;
  d.stop();
  // Asked after the stop, so the figures cover the whole session including its end.
  std::string stats = daemon.command({"stats"}).text;
  EXPECT_NE(std::string::npos, stats.find("stops 1\n")) << stats;
  EXPECT_NE(std::string::npos, stats.find("unclean_disconnects 0\n")) << stats;
  EXPECT_NE(std::string::npos, stats.find("misrouted 0\n")) << stats;
  EXPECT_EQ("none\n", daemon.command({"plugged"}).text);
}

TEST(BridgeWithHcdsim, NoDaemonOrASilentOneFailsTheStartInTime) {
  LogCapture log;
  FakeHost host;
  {
    // A writable array, because mkdtemp replaces the X characters in place. The new directory is
    // empty, so the setup layer finds no daemon in it.
    char tmpl[] = "/tmp/hcd-none-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    LinuxDeviceSetupApi setup(tmpl);
    LinuxDeviceIo io;
    UnavailableDriverInstaller installer;
    WindowsClientDriver d(host, false, linuxDeps(setup, io, installer));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(d.start());
    // Nothing to log in to: the start fails without waiting for a login.
    EXPECT_FALSE(log.has("did not answer the login")) << log.all();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    // Without a device the bridge turns to the installer, and this one refuses, which ends the
    // start.
    EXPECT_TRUE(log.has("Driver installation is not available in this build"));
    ::rmdir(tmpl);
  }
  tw::test::HcdsimDaemon silent({"--no-login-ack"});
  ASSERT_TRUE(silent.ready());
  LinuxDeviceSetupApi setup(silent.dir());
  LinuxDeviceIo io;
  UnavailableDriverInstaller installer;
  WindowsClientDriver d(host, false, linuxDeps(setup, io, installer, 1000ms));
  EXPECT_FALSE(d.start());
  EXPECT_TRUE(log.has("Driver did not answer the login within 1000 ms"));
  // The login did arrive at the daemon, so the failure comes from the missing answer and not from
  // a connection that was not made.
  EXPECT_NE(std::string::npos, silent.command({"stats"}).text.find("logins 1\n"));
}
