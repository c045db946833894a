// The virtual host controller's platform layer: date and version parsing, the
// in-process simulator with its fault plan, and the Linux layer against the
// hcdsim daemon as a process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/hcd.h"
#include "platform/hcd_linux.h"
#include "platform/sim_hcd.h"
#include "tests/hcd/hcdsim_process.h"

using namespace tw::platform;
using namespace std::chrono_literals;

namespace {

const std::string GUID_USB3 = "{cd0ba15e-1596-4bc3-8327-e94ee9ea84f1}";

std::vector<uint8_t> msg(uint8_t type, uint32_t address, uint32_t bodyLength) {
  std::vector<uint8_t> m(33 + bodyLength, 0);
  m[0] = type;
  std::memcpy(&m[25], &address, 4);
  std::memcpy(&m[29], &bodyLength, 4);
  return m;
}

uint32_t u32At(const std::vector<uint8_t>& m, size_t off) {
  uint32_t v;
  std::memcpy(&v, &m[off], 4);
  return v;
}

// One opened simulator handle with a request per direction.
struct SimFixture {
  SimHcd sim;
  DeviceHandle h = INVALID_DEVICE_HANDLE;
  IoRequest tx = 0, rx = 0;
  SimFixture() {
    sim.addDeviceNode(GUID_USB3, {});
    EXPECT_EQ(ERROR_SUCCESS, sim.open(SimHcd::devicePath(GUID_USB3), h));
    EXPECT_EQ(ERROR_SUCCESS, sim.createRequest(h, tx));
    EXPECT_EQ(ERROR_SUCCESS, sim.createRequest(h, rx));
  }
  // Issue and, when pending, wait: the final code and byte count.
  std::pair<ErrorCode, uint32_t> send(const std::vector<uint8_t>& m) {
    uint32_t bytes = 0;
    ErrorCode rc = sim.ioctl(h, tx, IOCTL_HCD_SEND, m.data(), static_cast<uint32_t>(m.size()),
                             nullptr, 0, bytes);
    if (rc == ERROR_IO_PENDING) rc = sim.wait(h, tx, bytes);
    return {rc, bytes};
  }
  std::pair<ErrorCode, uint32_t> receive(std::vector<uint8_t>& buf) {
    uint32_t bytes = 0;
    ErrorCode rc = sim.ioctl(h, rx, IOCTL_HCD_RECEIVE, nullptr, 0, buf.data(),
                             static_cast<uint32_t>(buf.size()), bytes);
    if (rc == ERROR_IO_PENDING) rc = sim.wait(h, rx, bytes);
    return {rc, bytes};
  }
};

}  // namespace

TEST(DriverDate, ParsesDriverVerValues) {
  struct Row {
    const char* text;
    bool ok;
    uint64_t date;
    uint64_t version;
  } rows[] = {
      {"11/16/2018,18.15.19.112", true, 131868000000000000ULL, 0x0012000F00130070ULL},
      {"01/01/1601,0.0.0.1", true, 0, 1},
      {"01/01/1970,1.2.3.4", true, 116444736000000000ULL, 0x0001000200030004ULL},
      {"02/29/2000,1.0.0.0", true, 125962560000000000ULL, 0x0001000000000000ULL},
      {"02/29/1900,1.0.0.0", false, 0, 0},
      {"02/29/2019,1.0.0.0", false, 0, 0},
      {"13/01/2018,1.0.0.0", false, 0, 0},
      {"00/10/2018,1.0.0.0", false, 0, 0},
      {"12/31/1600,1.0.0.0", false, 0, 0},
      {"11/16/2018", false, 0, 0},
      {"11/16/2018,1.2.3", false, 0, 0},
      {"11/16/2018,1.2.3.4.5", false, 0, 0},
      {"11/16/2018,1.2.3.70000", false, 0, 0},
      {"11/x6/2018,1.2.3.4", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& r : rows) {
    DriverInfo info;
    EXPECT_EQ(r.ok, parseDriverVer(r.text, info)) << r.text;
    if (r.ok) {
      EXPECT_EQ(r.date, info.driverDate) << r.text;
      EXPECT_EQ(r.version, info.driverVersion) << r.text;
    }
  }
  EXPECT_EQ("no more items (0x00000103)", errorText(259));
}

TEST(SimHcd, AnswersLoginStopAndTracksDevices) {
  SimFixture f;
  EXPECT_EQ(ERROR_SUCCESS, f.send(msg(3, 0, 0)).first);
  std::vector<uint8_t> buf(4096);
  auto [rc, n] = f.receive(buf);
  ASSERT_EQ(ERROR_SUCCESS, rc);
  EXPECT_EQ(35u, n);
  EXPECT_EQ(4, buf[0]);
  EXPECT_EQ(2, buf[34]);

  auto attach = msg(39, 4, 65719 - 33);
  attach[65713] = 7;  // connection 7
  uint32_t server = 0x00010002;
  std::memcpy(&attach[65715], &server, 4);
  EXPECT_EQ(ERROR_SUCCESS, f.send(attach).first);
  ASSERT_TRUE(f.sim.waitPlugged(1, 1s));
  EXPECT_EQ(7, f.sim.plugged()[0].connectionId);
  EXPECT_EQ(server, f.sim.plugged()[0].serverAddress);

  f.send(msg(39, 5, 100));          // too short: a protocol error, nothing plugged
  f.send(msg(7, 9, 0));             // unknown detach
  f.send(msg(13, 0, 0));            // a device message without an address
  f.send(msg(46, 4, 33));           // a control message with one
  auto lying = msg(13, 4, 10);
  lying.resize(20);
  EXPECT_EQ(ERROR_INVALID_PARAMETER, f.send(lying).first);
  f.send(msg(7, 4, 0));
  EXPECT_TRUE(f.sim.waitPlugged(0, 1s));

  EXPECT_EQ(ERROR_SUCCESS, f.send(msg(5, 0, 0)).first);
  ASSERT_EQ(ERROR_SUCCESS, f.receive(buf).first);
  EXPECT_EQ(6, buf[0]);
  auto c = f.sim.counters();
  EXPECT_EQ(1u, c.logins);
  EXPECT_EQ(1u, c.stops);
  EXPECT_EQ(2u, c.protocolErrors);
  EXPECT_EQ(1u, c.unknownDetaches);
  EXPECT_EQ(2u, c.misrouted);
  // Every accepted write is recorded in order.
  EXPECT_EQ(3, (*f.sim.nextWritten(0ms))[0]);
  f.sim.close(f.h);
  EXPECT_EQ(0u, f.sim.counters().uncleanDisconnects);
}

TEST(SimHcd, ReceiveTooSmallKeepsTheMessage) {
  SimFixture f;
  SimHcd::Tag tag{};
  tag[0] = 0xAB;
  f.sim.submitRequest(4, 13, tag, std::vector<uint8_t>(5967, 1));
  std::vector<uint8_t> small(4096);
  EXPECT_EQ(std::make_pair(ERROR_INSUFFICIENT_BUFFER_SIZE, 6000u), f.receive(small));
  std::vector<uint8_t> big(6000);
  ASSERT_EQ(std::make_pair(ERROR_SUCCESS, 6000u), f.receive(big));
  EXPECT_EQ(0xAB, big[5]);
  EXPECT_EQ(4u, u32At(big, 25));
  EXPECT_EQ(6000u, f.sim.lastReceiveSize());
}

TEST(SimHcd, FaultPlan) {
  struct Row {
    const char* name;
    HcdFault fault;
    bool sendSide;
    ErrorCode first;
    uint32_t firstBytes;
  } rows[] = {
      {"send fails at once", {HcdOp::SendIssue, 1, 1, 1450, 0}, true, 1450, 0},
      {"send completes at once", {HcdOp::SendIssue, 1, 1, 0, 0}, true, 0, 33},
      {"send fails on completion", {HcdOp::SendComplete, 1, 1, 1450, 0}, true, 1450, 0},
      {"receive fails at once", {HcdOp::ReceiveIssue, 1, 1, 31, 0}, false, 31, 0},
      {"receive completes at once", {HcdOp::ReceiveIssue, 1, 1, 0, 0}, false, 0, 35},
      {"1784 with size 0", {HcdOp::ReceiveComplete, 1, 1, 1784, 0}, false, 1784, 0},
      {"1784 with 100 MB", {HcdOp::ReceiveComplete, 1, 1, 1784, 100u << 20}, false, 1784,
       100u << 20},
      {"completion fails", {HcdOp::ReceiveComplete, 1, 1, 31, 0}, false, 31, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    SimFixture f;
    f.sim.addFault(r.fault);
    std::vector<uint8_t> buf(4096);
    if (r.sendSide) {
      EXPECT_EQ(std::make_pair(r.first, r.firstBytes), f.send(msg(3, 0, 0)));
    } else {
      f.send(msg(3, 0, 0));
      EXPECT_EQ(std::make_pair(r.first, r.firstBytes), f.receive(buf));
    }
    // The next request of the same kind behaves normally, and nothing was lost.
    if (r.sendSide) {
      EXPECT_EQ(ERROR_SUCCESS, f.send(msg(3, 0, 0)).first);
      EXPECT_EQ(r.first == 0 ? 2u : 1u, f.sim.counters().logins);
    } else {
      f.send(msg(3, 0, 0));
      EXPECT_EQ(std::make_pair(ERROR_SUCCESS, 35u), f.receive(buf));
    }
  }
  // A burst: three failed creations, then a good one.
  SimFixture f;
  f.sim.addFault({HcdOp::CreateRequest, f.sim.calls(HcdOp::CreateRequest) + 1, 3,
                  ERROR_NO_SYSTEM_RESOURCES, 0});
  IoRequest r;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ERROR_NO_SYSTEM_RESOURCES, f.sim.createRequest(f.h, r));
  EXPECT_EQ(ERROR_SUCCESS, f.sim.createRequest(f.h, r));
}

TEST(SimHcd, CancelAllCompletesPendingRequestsWith995) {
  SimFixture f;
  f.sim.pauseCompletions();
  std::vector<uint8_t> buf(4096);
  auto login = msg(3, 0, 0);
  auto rx = std::async(std::launch::async, [&] { return f.receive(buf).first; });
  auto tx = std::async(std::launch::async, [&] { return f.send(login).first; });
  ASSERT_TRUE(f.sim.waitCalls(HcdOp::SendComplete, 1, 2s));
  ASSERT_TRUE(f.sim.waitCalls(HcdOp::ReceiveComplete, 1, 2s));
  f.sim.cancelAll(f.h);
  EXPECT_EQ(ERROR_OPERATION_ABORTED, rx.get());
  EXPECT_EQ(ERROR_OPERATION_ABORTED, tx.get());
  EXPECT_EQ(0u, f.sim.counters().logins);
  f.sim.close(f.h);
  EXPECT_EQ(1u, f.sim.counters().uncleanDisconnects);
}

TEST(SimHcd, DeviceSetupStore) {
  SimHcd sim;
  DriverInfo a{100, 1}, b{200, 2};
  sim.addDeviceNode(GUID_USB3, {{a, b}, false});
  DevInfoSet set;
  ASSERT_EQ(ERROR_SUCCESS, sim.getClassDevs(GUID_USB3, false, set));
  EXPECT_EQ(ERROR_SUCCESS, sim.firstDevice(set));
  EXPECT_EQ(ERROR_SUCCESS, sim.buildDriverList(set));
  DriverInfo got;
  EXPECT_EQ(ERROR_SUCCESS, sim.enumDriver(set, 1, got));
  EXPECT_EQ(200u, got.driverDate);
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, sim.enumDriver(set, 2, got));
  EXPECT_EQ(ERROR_SUCCESS, sim.destroyList(set));

  ASSERT_EQ(ERROR_SUCCESS, sim.getClassDevs(GUID_USB3, true, set));
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, sim.firstInterface(set, GUID_USB3));
  sim.destroyList(set);
  sim.setInterfacePresent(GUID_USB3, true);
  ASSERT_EQ(ERROR_SUCCESS, sim.getClassDevs(GUID_USB3, true, set));
  ASSERT_EQ(ERROR_SUCCESS, sim.firstInterface(set, GUID_USB3));
  size_t required = 0;
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, sim.interfaceDetail(set, nullptr, 0, required));
  std::vector<char> path(required);
  ASSERT_EQ(ERROR_SUCCESS, sim.interfaceDetail(set, path.data(), path.size(), required));
  sim.destroyList(set);
  DeviceHandle h;
  EXPECT_EQ(ERROR_SUCCESS, sim.open(path.data(), h));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, sim.open("nothing", h));
}

TEST(SimHcd, RemovalWalksAllClassesInOrder) {
  const std::string GUID_HCD = "{b95a5388-4167-4423-b021-fb7d8c2c8fde}";
  SimHcd sim;
  sim.addDeviceNode("{4d36e97d-e325-11ce-bfc1-08002be10318}", {}, {"PCI\\VEN_8086", "PCI\\CC_0C03"});
  sim.addDeviceNode(GUID_HCD, {{DriverInfo{100, 1}}, true}, {"ROOT\\TWHCD"});
  sim.addDeviceNode(GUID_USB3, {{DriverInfo{100, 1}}, true}, {"ROOT\\TWUSB3HC"});
  sim.addDeviceNode(GUID_USB3, {}, {std::string(3000, 'R')});
  EXPECT_EQ(sim.nodeHardwareIds(),
            (std::vector<std::string>{"PCI\\VEN_8086", "ROOT\\TWHCD", "ROOT\\TWUSB3HC",
                                      std::string(3000, 'R')}));

  DevInfoSet all;
  ASSERT_EQ(ERROR_SUCCESS, sim.getAllPresentDevs(all));
  char ids[2048];
  ASSERT_EQ(ERROR_SUCCESS, sim.deviceHardwareIds(all, 0, ids, sizeof ids));
  EXPECT_EQ(std::string("PCI\\VEN_8086\0PCI\\CC_0C03\0\0", 26), std::string(ids, 26));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, sim.deviceHardwareIds(all, 3, ids, sizeof ids));
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, sim.deviceHardwareIds(all, 4, ids, sizeof ids));

  // The controller goes from the store: no device of its class, nothing to open.
  bool reboot = true;
  ASSERT_EQ(ERROR_SUCCESS, sim.removeDevice(all, 1, reboot));
  EXPECT_FALSE(reboot);
  DevInfoSet cls;
  ASSERT_EQ(ERROR_SUCCESS, sim.getClassDevs(GUID_HCD, false, cls));
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, sim.firstDevice(cls));
  sim.destroyList(cls);
  DeviceHandle h;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, sim.open(SimHcd::devicePath(GUID_HCD), h));
  // A set made before the removal still names it, but it is gone.
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, sim.removeDevice(all, 1, reboot));

  // Only the removed node of a class goes; a restart may be asked for.
  sim.setRemovalNeedsReboot(true);
  ASSERT_EQ(ERROR_SUCCESS, sim.removeDevice(all, 2, reboot));
  EXPECT_TRUE(reboot);
  ASSERT_EQ(ERROR_SUCCESS, sim.getClassDevs(GUID_USB3, false, cls));
  EXPECT_EQ(ERROR_SUCCESS, sim.firstDevice(cls));
  sim.destroyList(cls);
  EXPECT_EQ(ERROR_SUCCESS, sim.destroyList(all));
  EXPECT_EQ(sim.nodeHardwareIds(), (std::vector<std::string>{"PCI\\VEN_8086", std::string(3000, 'R')}));

  // Failures come from the fault plan (calls are counted from the start).
  sim.addFault({HcdOp::RemoveDevice, 4, 1, ERROR_ACCESS_DENIED});
  sim.addFault({HcdOp::GetAllPresentDevs, 3, 1, ERROR_NOT_ENOUGH_MEMORY});
  ASSERT_EQ(ERROR_SUCCESS, sim.getAllPresentDevs(all));
  EXPECT_EQ(ERROR_ACCESS_DENIED, sim.removeDevice(all, 0, reboot));
  EXPECT_EQ(2u, sim.nodeHardwareIds().size());
  sim.destroyList(all);
  EXPECT_EQ(ERROR_NOT_ENOUGH_MEMORY, sim.getAllPresentDevs(all));
}

// --- Linux layer against the daemon ---

namespace {

std::string openPath(LinuxDeviceSetupApi& setup, const std::string& guid) {
  DevInfoSet set;
  if (setup.getClassDevs(guid, true, set) != ERROR_SUCCESS) return "";
  std::string path;
  size_t required = 0;
  if (setup.firstInterface(set, guid) == ERROR_SUCCESS &&
      setup.interfaceDetail(set, nullptr, 0, required) == ERROR_INSUFFICIENT_BUFFER) {
    std::vector<char> buf(required);
    if (setup.interfaceDetail(set, buf.data(), buf.size(), required) == ERROR_SUCCESS)
      path = buf.data();
  }
  setup.destroyList(set);
  return path;
}

}  // namespace

TEST(LinuxHcd, ReadsTheDaemonsDeviceSetupState) {
  struct Row {
    std::vector<std::string> args;
    std::string checkGuid;
    ErrorCode walkEnd;  // of the first device: 0 = no device
    size_t drivers;
  } rows[] = {
      {{}, GUID_USB3, ERROR_NO_MORE_ITEMS, 1},
      {{"--installed", "none"}, GUID_USB3, 0, 0},
      {{"--installed", "empty"}, GUID_USB3, ERROR_NO_MORE_ITEMS, 0},
      {{"--mode", "usb2"}, "{b95a5388-4167-4423-b021-fb7d8c2c8fde}", ERROR_NO_MORE_ITEMS, 1},
  };
  for (const auto& r : rows) {
    tw::test::HcdsimDaemon d(r.args);
    ASSERT_TRUE(d.ready());
    LinuxDeviceSetupApi setup(d.dir());
    DevInfoSet set;
    ASSERT_EQ(ERROR_SUCCESS, setup.getClassDevs(r.checkGuid, false, set));
    size_t n = 0;
    if (setup.firstDevice(set) == ERROR_SUCCESS) {
      ASSERT_EQ(ERROR_SUCCESS, setup.buildDriverList(set));
      DriverInfo info;
      while (setup.enumDriver(set, static_cast<uint32_t>(n), info) == ERROR_SUCCESS) ++n;
      if (r.checkGuid == GUID_USB3 && n) {
        EXPECT_EQ(0x0012000F00130070ULL, info.driverVersion);
      }
    } else {
      EXPECT_EQ(0u, r.walkEnd);
    }
    EXPECT_EQ(r.drivers, n);
    setup.destroyList(set);
  }
  tw::test::HcdsimDaemon noInterface({"--no-interface"});
  LinuxDeviceSetupApi setup(noInterface.dir());
  EXPECT_EQ("", openPath(setup, GUID_USB3));
}

TEST(LinuxHcd, ExchangesMessagesWithTheDaemon) {
  tw::test::HcdsimDaemon d;
  ASSERT_TRUE(d.ready());
  LinuxDeviceSetupApi setup(d.dir());
  std::string path = openPath(setup, GUID_USB3);
  ASSERT_EQ(d.dir() + "/hcd.sock", path);

  LinuxDeviceIo io;
  DeviceHandle h;
  ASSERT_EQ(ERROR_SUCCESS, io.open(path, h));
  IoRequest tx, rx;
  ASSERT_EQ(ERROR_SUCCESS, io.createRequest(h, tx));
  ASSERT_EQ(ERROR_SUCCESS, io.createRequest(h, rx));
  auto send = [&](const std::vector<uint8_t>& m) {
    uint32_t bytes = 0;
    ErrorCode rc = io.ioctl(h, tx, IOCTL_HCD_SEND, m.data(), static_cast<uint32_t>(m.size()),
                            nullptr, 0, bytes);
    EXPECT_EQ(ERROR_IO_PENDING, rc);
    return io.wait(h, tx, bytes);
  };
  auto receive = [&](std::vector<uint8_t>& buf, uint32_t& bytes) {
    EXPECT_EQ(ERROR_IO_PENDING, io.ioctl(h, rx, IOCTL_HCD_RECEIVE, nullptr, 0, buf.data(),
                                         static_cast<uint32_t>(buf.size()), bytes));
    return io.wait(h, rx, bytes);
  };

  ASSERT_EQ(ERROR_SUCCESS, send(msg(3, 0, 0)));
  std::vector<uint8_t> buf(4096);
  uint32_t bytes = 0;
  ASSERT_EQ(ERROR_SUCCESS, receive(buf, bytes));
  EXPECT_EQ(35u, bytes);
  EXPECT_EQ(2, buf[34]);

  // A 20,000-byte driver request: too big for 4096 (1784 and the size,
  // nothing consumed), taken whole with a buffer of that size; the reply
  // with the same tag and address counts as matched.
  tw::test::Child req = tw::test::spawnChild({HCDSIM_PATH, "request", "--local", "4", "--type",
                                              "13", "--count", "1", "--body", "19967", "--dir",
                                              d.dir()});
  ASSERT_EQ(ERROR_INSUFFICIENT_BUFFER_SIZE, receive(buf, bytes));
  ASSERT_EQ(20000u, bytes);
  buf.resize(bytes);
  ASSERT_EQ(ERROR_SUCCESS, receive(buf, bytes));
  EXPECT_EQ(20000u, bytes);
  EXPECT_EQ(13, buf[0]);
  auto reply = msg(14, 4, 8);
  std::memcpy(&reply[5], &buf[5], 20);
  ASSERT_EQ(ERROR_SUCCESS, send(reply));
  auto out = tw::test::finish(req, 10000);
  EXPECT_EQ(0, out.exitCode) << out.text;
  EXPECT_NE(std::string::npos, out.text.find("matched 1\nwrong 0\n")) << out.text;

  auto attach = msg(39, 4, 65719 - 33);
  attach[65713] = 3;
  attach[65715] = 0x22;
  ASSERT_EQ(ERROR_SUCCESS, send(attach));
  EXPECT_EQ(0, d.command({"wait-plugged", "1", "--timeout", "5000"}).exitCode);
  EXPECT_EQ("local=4 connection=3 server=0x00000022\n", d.command({"plugged"}).text);

  // cancelAll: the pending receive answers 995, and so does every later one.
  // (Under load the cancel may come before the request is issued; then the
  // request itself answers 995.)
  auto pending = std::async(std::launch::async, [&] {
    std::vector<uint8_t> b(4096);
    uint32_t n = 0;
    ErrorCode rc = io.ioctl(h, rx, IOCTL_HCD_RECEIVE, nullptr, 0, b.data(), 4096, n);
    return rc == ERROR_IO_PENDING ? io.wait(h, rx, n) : rc;
  });
  std::this_thread::sleep_for(50ms);
  io.cancelAll(h);
  EXPECT_EQ(ERROR_OPERATION_ABORTED, pending.get());
  uint32_t n = 0;
  EXPECT_EQ(ERROR_OPERATION_ABORTED,
            io.ioctl(h, rx, IOCTL_HCD_RECEIVE, nullptr, 0, buf.data(), 4096, n));
  io.close(h);

  // Gone without a stop: the daemon unplugs and counts it.
  EXPECT_EQ(0, d.command({"wait-plugged", "0", "--timeout", "5000"}).exitCode);
  std::string stats = d.command({"stats"}).text;
  EXPECT_NE(std::string::npos, stats.find("unclean_disconnects 1\n")) << stats;
  EXPECT_NE(std::string::npos, stats.find("misrouted 0\n")) << stats;
  EXPECT_EQ(0, d.stop());
  EXPECT_NE(0, ::access((d.dir() + "/hcd.sock").c_str(), F_OK));
}

// The send that never waits, against a controller that stops reading: it
// declines at once once the socket is full, takes nothing then, and takes
// messages again as soon as the controller reads.
TEST(LinuxHcd, WriteNowDeclinesWhileTheControllerIsFullAndNeverWaits) {
  char dir[] = "/tmp/hcd-writenow-XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(dir));
  const std::string path = std::string(dir) + "/hcd.sock";
  int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  ASSERT_EQ(0, ::listen(listener, 1));
  LinuxDeviceIo io;
  DeviceHandle h;
  ASSERT_EQ(ERROR_SUCCESS, io.open(path, h));
  int controller = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(controller, 0);

  const auto m = msg(14, 4, 65536);
  auto writeNow = [&] { return io.writeNow(h, m.data(), static_cast<uint32_t>(m.size())); };
  int taken = 0;
  while (taken < 100000 && writeNow()) ++taken;
  ASSERT_LT(taken, 100000) << "the socket never filled";
  EXPECT_FALSE(writeNow());  // still full: declined again, at once

  std::vector<uint8_t> buf(m.size() + 1);
  ASSERT_EQ(static_cast<ssize_t>(m.size()), ::recv(controller, buf.data(), buf.size(), 0));
  int read = 1;
  bool again = false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!again && std::chrono::steady_clock::now() < deadline) {
    again = writeNow();
    if (!again && ::recv(controller, buf.data(), buf.size(), MSG_DONTWAIT) == static_cast<ssize_t>(m.size()))
      ++read;
  }
  ASSERT_TRUE(again);
  ++taken;
  // Every message taken arrives whole; the declined ones never do.
  while (::recv(controller, buf.data(), buf.size(), MSG_DONTWAIT) == static_cast<ssize_t>(m.size())) ++read;
  EXPECT_EQ(taken, read);

  io.cancelAll(h);
  EXPECT_FALSE(writeNow());
  io.close(h);
  ::close(controller);
  ::close(listener);
  ::unlink(path.c_str());
  ::rmdir(dir);
}

TEST(LinuxHcd, OpenWithoutDaemonGivesFileNotFound) {
  LinuxDeviceIo io;
  DeviceHandle h;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, io.open("/tmp/no-such-hcd-dir/hcd.sock", h));
}
