// The driver bridge's speed: address mapping against the plain scan, round
// trips and pipelined messages through the bridge on the in-process
// controller against the controller alone, and round trips from the
// controller through the bridge and a real server link to simhub against the
// server link alone. Prints a table; asserts nothing.
//   bridge_bench [--json] [--quick] [round trips]   (default 20000)
#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include "bench/bench_util.h"
#include "link/tcp_transport.h"
#include "tests/driver/reference_address_map.h"
#include "tests/support/FakeApplication.h"
#include "tools/simhub/simhub.h"
#include "driver/address_map.h"
#include "driver/windows_client_driver.h"
#include "platform/sim_hcd.h"

namespace {

using namespace tw;
using namespace tw::platform;
using Clock = std::chrono::steady_clock;

double usSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

struct Stats {
  double median = 0, p99 = 0;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// --- address mapping ---

using ScanMap = tw::test::ReferenceMap;

template <class Map>
double nsPerLookup(int mapped) {
  Map m;
  for (int i = 0; i < mapped; ++i) m.compress(1000 + i, 1);
  const uint32_t worst = 1000 + mapped - 1;  // mapped last: the end of a scan
  const long rounds = 2000000;
  volatile unsigned sink = 0;
  auto t0 = Clock::now();
  for (long i = 0; i < rounds; ++i) sink = sink + m.compress(worst, 1);
  return usSince(t0) * 1000.0 / rounds;
}

// --- through the bridge ---

class EchoHost : public DriverHost, public DriverPeer {
 public:
  ClientDriver* driver = nullptr;
  std::atomic<long> received{0};
  bool echo = true;
  bool traceMessages() const override { return false; }
  bool usb3Mode() const override { return true; }
  bool configReadBool(const wxString&, bool def) override { return def; }
  bool configWriteBool(const wxString&, bool) override { return true; }
  bool withConnection(uint16_t id, const std::function<void(DriverPeer&)>& fn) override {
    if (id != 1) return false;
    fn(*this);
    return true;
  }
  uint8_t serverMajor() const override { return 2; }
  uint8_t serverMinor() const override { return 0; }
  uint8_t serverRevision() const override { return 0; }
  void send(MsgPtr msg) override {
    ++received;
    if (!echo) return;
    auto reply = std::make_unique<Msg>(msg->type() + 1, msg->bodyLength(), msg->address());
    reply->putBytes(MSG_OFF_REQUEST_TAG, msg->data() + MSG_OFF_REQUEST_TAG, MSG_REQUEST_TAG_SIZE);
    driver->sendToDriver(std::move(reply), 1);
  }
};

class NoInstaller : public DriverInstaller {
 public:
  bool installOrUpgradeDrivers(bool) override { return false; }
  void runEnumerator() override {}
};

// The bridge's peer is a real server link: each message goes to simhub in
// driver-echo mode over loopback TCP, and a reader thread hands the replies
// back to the bridge, as a Connection's receive thread does.
class LinkHost : public EchoHost {
 public:
  LinkHost() : hub_(hubOptions()), t_(-1, &app_, "127.0.0.1", hub_.port(), false) {
    t_.setConnection(&flags_);
    ok_ = t_.connect().empty();
  }
  ~LinkHost() override { stopReader(); }
  bool ok() const { return ok_; }
  void startReader() {
    reader_ = std::thread([this] {
      while (MsgPtr m = t_.readMsg()) driver->sendToDriver(std::move(m), 1);
    });
  }
  void stopReader() {
    flags_.rxStop = true;
    t_.close();
    if (reader_.joinable()) reader_.join();
  }
  void send(MsgPtr msg) override {
    ++received;
    std::lock_guard<std::mutex> lock(sendMutex_);
    t_.sendMsg(msg, frame_);
  }
  // The baseline: the same request and reply straight on the link.
  Stats linkRoundTrips(long n, uint32_t body) {
    std::vector<double> rtt;
    for (long i = 0; i < n; ++i) {
      auto t0 = Clock::now();
      MsgPtr m = std::make_unique<Msg>(MSG_DRIVER_REQUEST_13, body, 0x77);
      if (!t_.sendMsg(m, frame_) || !t_.readMsg()) break;
      rtt.push_back(usSince(t0));
    }
    return stats(rtt);
  }

 private:
  static simhub::Options hubOptions() {
    simhub::Options o;
    o.mode = simhub::Mode::DriverEcho;
    return o;
  }
  test::FakeApplication app_;
  simhub::SimHub hub_;
  TCPTransport t_;
  LinkFlags flags_;
  GrowBuffer frame_;
  std::mutex sendMutex_;
  std::thread reader_;
  bool ok_ = false;
};

template <class Host = EchoHost>
struct Rig {
  SimHcd sim;
  Host host;
  NoInstaller installer;
  std::unique_ptr<WindowsClientDriver> d;
  bool start() {
    DriverInfo carried;
    parseDriverVer("11/16/2018,18.15.19.112", carried);
    sim.addDeviceNode(GUID_TW_USB3_HCD_INTERFACE, {{carried}, true});
    WindowsClientDriver::Deps deps;
    deps.setup = &sim;
    deps.io = &sim;
    deps.installer = &installer;
    deps.infText = [](const std::string&) { return std::string("DriverVer=11/16/2018,18.15.19.112"); };
    d = std::make_unique<WindowsClientDriver>(host, false, deps);
    host.driver = d.get();
    if (!d->start()) return false;
    auto attach = std::make_unique<Msg>(MSG_DEVICE_ATTACH, kAttachMinSize - 33, 0x77);
    d->sendToDriver(std::move(attach), 1);
    if (!sim.waitPlugged(1, std::chrono::seconds(2))) return false;
    while (sim.nextWritten(std::chrono::milliseconds(0))) {
    }
    return true;
  }
  ~Rig() {
    if (d) d->stop();
  }
};

template <class Host = EchoHost>
Stats bridgeRoundTrips(long n, uint32_t body, Rig<Host>& rig) {
  std::vector<double> rtt;
  rtt.reserve(n);
  SimHcd::Tag tag{};
  std::vector<uint8_t> payload(body, 1);
  for (long i = 0; i < n; ++i) {
    tag[0] = uint8_t(i);
    auto t0 = Clock::now();
    rig.sim.submitRequest(4, 13, tag, payload);
    if (!rig.sim.nextWritten(std::chrono::seconds(2))) break;
    rtt.push_back(usSince(t0));
  }
  return stats(rtt);
}

Stats bridgeRoundTrips(long n, uint32_t body) {
  Rig<> rig;
  if (!rig.start()) return {};
  return bridgeRoundTrips(n, body, rig);
}

// Round trips controller -> bridge -> link -> simhub and back, and the same
// request on the link alone; the link's own figure is taken first.
std::pair<Stats, Stats> overLink(long n) {
  Rig<LinkHost> rig;
  if (!rig.host.ok()) return {};
  Stats link = rig.host.linkRoundTrips(n, 64);
  if (!rig.start()) return {};
  rig.host.startReader();
  Stats bridge = bridgeRoundTrips(n, 64, rig);
  rig.d->stop();
  rig.host.stopReader();
  return {bridge, link};
}

// The controller alone: the same exchange with the test acting as the bridge.
Stats controllerRoundTrips(long n, uint32_t body) {
  SimHcd sim;
  sim.addDeviceNode(GUID_TW_USB3_HCD_INTERFACE, {});
  DeviceHandle h;
  IoRequest tx, rx;
  sim.open(SimHcd::devicePath(GUID_TW_USB3_HCD_INTERFACE), h);
  sim.createRequest(h, tx);
  sim.createRequest(h, rx);
  std::vector<uint8_t> buf(1 << 20), reply(33 + body, 0);
  reply[0] = 14;
  reply[25] = 4;
  std::memcpy(&reply[29], &body, 4);
  std::vector<double> rtt;
  SimHcd::Tag tag{};
  std::vector<uint8_t> payload(body, 1);
  for (long i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    sim.submitRequest(4, 13, tag, payload);
    uint32_t bytes = 0;
    if (sim.ioctl(h, rx, IOCTL_HCD_RECEIVE, nullptr, 0, buf.data(), uint32_t(buf.size()), bytes) ==
        ERROR_IO_PENDING)
      sim.wait(h, rx, bytes);
    if (sim.ioctl(h, tx, IOCTL_HCD_SEND, reply.data(), uint32_t(reply.size()), nullptr, 0, bytes) ==
        ERROR_IO_PENDING)
      sim.wait(h, tx, bytes);
    sim.nextWritten(std::chrono::seconds(1));
    rtt.push_back(usSince(t0));
  }
  return stats(rtt);
}

// Messages per second each way, pipelined with a window of 256.
double driverToServerRate(long n) {
  Rig<> rig;
  if (!rig.start()) return 0;
  rig.host.echo = false;
  SimHcd::Tag tag{};
  std::vector<uint8_t> payload(64, 1);
  auto t0 = Clock::now();
  for (long i = 0; i < n; ++i) {
    while (i - rig.host.received >= 256) std::this_thread::yield();
    rig.sim.submitRequest(4, 13, tag, payload);
  }
  while (rig.host.received < n) std::this_thread::yield();
  return n / (usSince(t0) / 1e6);
}

double serverToDriverRate(long n) {
  Rig<> rig;
  if (!rig.start()) return 0;
  auto t0 = Clock::now();
  std::thread consumer([&] {
    for (long i = 0; i < n; ++i) rig.sim.nextWritten(std::chrono::seconds(2));
  });
  for (long i = 0; i < n; ++i) rig.d->sendToDriver(std::make_unique<Msg>(14, 64, 0x77), 1);
  consumer.join();
  return n / (usSince(t0) / 1e6);
}

int runJson(long n) {
  bench::JsonReport r;
  r.add("compressAddress 1", nsPerLookup<AddressMap>(1), "ns");
  r.add("compressAddress 251", nsPerLookup<AddressMap>(251), "ns");
  r.add("scan 251", nsPerLookup<ScanMap>(251), "ns");
  auto [bridge, link] = overLink(n);
  r.add("bridge over link RTT median", bridge.median, "us");
  r.add("bridge over link RTT p99", bridge.p99, "us");
  r.add("link alone RTT median", link.median, "us");
  r.add("link alone RTT p99", link.p99, "us");
  Stats inproc = bridgeRoundTrips(n, 64), ctl = controllerRoundTrips(n, 64);
  r.add("bridge RTT median", inproc.median, "us");
  r.add("controller RTT median", ctl.median, "us");
  r.add("driver to server", driverToServerRate(n * 10), "msg/s");
  r.add("server to driver", serverToDriverRate(n * 10), "msg/s");
  r.print("bridge_bench");
  return 0;
}

int run(long n) {
  {
    auto [bridge, link] = overLink(n);
    std::printf("%-52s %11.1f us %11.1f us %8.2f  (target <= 1.20)\n",
                "round trip median, bridge + link (vs link alone)", bridge.median, link.median,
                link.median > 0 ? bridge.median / link.median : 0);
    std::printf("%-52s %11.1f us %11.1f us %8.2f\n", "round trip p99, bridge + link", bridge.p99, link.p99,
                link.p99 > 0 ? bridge.p99 / link.p99 : 0);
  }
  std::printf("%-52s %14s %14s %8s\n", "figure", "value", "baseline", "ratio");
  double one = nsPerLookup<AddressMap>(1);
  for (int mapped : {1, 64, 251}) {
    double fast = nsPerLookup<AddressMap>(mapped), scan = nsPerLookup<ScanMap>(mapped);
    std::printf("%-52s %11.1f ns %11.1f ns %8.2f\n",
                ("compressAddress, " + std::to_string(mapped) + " mapped (vs scan)").c_str(), fast,
                scan, fast / scan);
    if (mapped == 251)
      std::printf("%-52s %14s %14s %8.2f  (target <= 1.5)\n", "compressAddress 251 / 1", "", "",
                  fast / one);
  }
  for (uint32_t body : {64u, 65536u}) {
    Stats b = bridgeRoundTrips(body == 64 ? n : n / 10, body);
    Stats a = controllerRoundTrips(body == 64 ? n : n / 10, body);
    std::printf("%-52s %11.1f us %11.1f us %8.2f\n",
                ("round trip median, body " + std::to_string(body) + " (vs controller alone)").c_str(),
                b.median, a.median, a.median > 0 ? b.median / a.median : 0);
    std::printf("%-52s %11.1f us %11.1f us %8.2f\n",
                ("round trip p99, body " + std::to_string(body)).c_str(), b.p99, a.p99,
                a.p99 > 0 ? b.p99 / a.p99 : 0);
  }
  std::printf("%-52s %10.0f /s %14s %8s  (target >= 100000)\n", "driver -> server, 64 bytes, window 256",
              driverToServerRate(n * 10), "", "");
  std::printf("%-52s %10.0f /s %14s %8s  (target >= 100000)\n", "server -> driver, 64 bytes",
              serverToDriverRate(n * 10), "", "");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  tw::bench::Args args(argc, argv);
  long n = argc > 1 ? std::atol(argv[1]) : args.quick ? 1000 : 20000;
  if (n <= 0) n = 20000;
  wxAppConsole::SetInstance(new wxAppConsole);
  if (!wxEntryStart(argc, argv)) {
    std::fprintf(stderr, "could not initialise wxWidgets\n");
    return 1;
  }
  wxLog::EnableLogging(false);
  const int rc = args.json ? runJson(n) : run(n);
  wxEntryCleanup();
  return rc;
}
