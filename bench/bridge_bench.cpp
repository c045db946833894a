// The driver bridge's speed: address mapping against the plain scan, round
// trips and pipelined messages through the bridge on the in-process
// controller against the controller alone, and round trips and bulk transfers
// from the controller through the bridge and a real server link (connection
// manager, Connection and protocol handler) to simhub against the server link
// alone. Prints a table; asserts nothing.
//   bridge_bench [--json] [--quick] [--round-trips] [round trips]   (default 20000)
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include "bench/bench_link.h"
#include "bench/bench_util.h"
#include "common/bus.h"
#include "link/connection.h"
#include "link/connection_manager.h"
#include "link/tcp_transport.h"
#include "lookup/lookup_service.h"
#include "platform/hcd_linux.h"
#include "tests/driver/quiet_host.h"
#include "tests/driver/reference_address_map.h"
#include "tests/hcd/hcdsim_process.h"
#include "tests/support/FakeApplication.h"
#include "tools/delayproxy/delayproxy.h"
#include "tools/simhub/simhub.h"
#include "driver/address_map.h"
#include "driver/windows_client_driver.h"
#include "platform/sim_hcd.h"

namespace {

using namespace tw;
using namespace tw::platform;
using namespace tw::bench;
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
  // At least 100 ms a figure: a few million lookups of a few ns each.
  volatile unsigned sink = 0;
  long done = 0;
  auto t0 = Clock::now();
  do {
    for (long i = 0; i < 100000; ++i) sink = sink + m.compress(worst, 1);
    done += 100000;
  } while (usSince(t0) < 100000);
  return usSince(t0) * 1000.0 / double(done);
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

// A bridge over an in-process controller whose driver is the version the
// packages carry, so that start() finds it up to date and installs nothing.
std::unique_ptr<WindowsClientDriver> bridgeOverSim(SimHcd& sim, DriverHost& host, NoInstaller& installer) {
  DriverInfo carried;
  parseDriverVer("11/16/2018,18.15.19.112", carried);
  sim.addDeviceNode(GUID_TW_USB3_HCD_INTERFACE, {{carried}, true});
  WindowsClientDriver::Deps deps;
  deps.setup = &sim;
  deps.io = &sim;
  deps.installer = &installer;
  deps.infText = [](const std::string&) { return std::string("DriverVer=11/16/2018,18.15.19.112"); };
  return std::make_unique<WindowsClientDriver>(host, false, deps);
}

template <class Host = EchoHost>
struct Rig {
  SimHcd sim;
  Host host;
  NoInstaller installer;
  std::unique_ptr<WindowsClientDriver> d;
  bool start() {
    d = bridgeOverSim(sim, host, installer);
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

// --- through a real server link: the connection manager, a Connection and
// its protocol handler, to simhub on loopback ---

// simhub and its threads run on the server's core.
simhub::Options serverEnd(simhub::Options o) {
  pinEnd(1);
  return o;
}

// One connection to simhub through the connection manager; the driver in
// the slot gets what the protocol handler passes on.
class ServerLink {
 public:
  // With wanDelayMs >= 0 the link runs through a slow-link relay.
  ServerLink(test::FakeApplication& app, simhub::Options o, ClientDriver* driver, int wanDelayMs = -1)
      : hub(serverEnd(std::move(o))) {
    pinEnd(0);  // the client's side: this thread and the link's threads
    slot_ = driver;
    int port = hub.port();
    if (wanDelayMs >= 0) {
      delayproxy::Options po;
      po.targetPort = hub.port();
      po.delayMs = wanDelayMs;
      po.bytesPerSecond = uint64_t(bench::kWanBytesPerSecond);
      proxy_ = std::make_unique<delayproxy::Proxy>(po);
      port = proxy_->port();
    }
    manager_ = std::make_unique<ConnectionManager>(&app, slot_);
    lookup_ = std::make_unique<OfferLookup>(&app);
    lookup_->offer(new TCPTransport(-1, &app, "127.0.0.1", port, false));
    ok_ = pumpFor([&] {
      bool up = false;
      manager_->withConnection(1, [&](Connection& c) { up = c.hasProtocolHandler(); });
      return up && hub.readyClients() == 1;
    });
  }
  ~ServerLink() {
    stopConnections(*lookup_);
    lookup_.reset();
    manager_.reset();
    slot_ = nullptr;
  }
  bool ok() const { return ok_; }
  bool withConnection(uint16_t id, const std::function<void(DriverPeer&)>& fn) {
    return manager_->withConnection(id, [&](Connection& c) { fn(c); });
  }
  void send(MsgPtr m) {
    manager_->withConnection(1, [&](Connection& c) { c.send(std::move(m)); });
  }
  simhub::SimHub hub;

 private:
  std::unique_ptr<delayproxy::Proxy> proxy_;
  DriverSlot slot_{nullptr};
  std::unique_ptr<ConnectionManager> manager_;
  std::unique_ptr<OfferLookup> lookup_;
  bool ok_ = false;
};

// The baseline's driver: a sink that counts the replies the protocol handler
// hands to the driver slot, with no controller behind it.
class SinkDriver : public ClientDriver {
 public:
  SinkDriver() : ClientDriver(host_, false) {
    reader_ = std::thread([this] {
      for (;;) {
        auto e = driverTxBlockingTake();
        if (!e.msg) return;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          ++got_;
        }
        changed_.notify_all();
      }
    });
  }
  ~SinkDriver() override {
    abortTake();
    closeQueue(false);
    reader_.join();
  }
  bool start() override { return true; }
  void stop() override {}
  void setDebugLevel(BusEvent& evt) override { passOn(evt); }
  long got() {
    std::lock_guard<std::mutex> lock(mutex_);
    return got_;
  }
  bool waitFor(long n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return got_ >= n; });
  }

 private:
  test::QuietHost host_{true};
  std::mutex mutex_;
  std::condition_variable changed_;
  long got_ = 0;
  std::thread reader_;
};

// The bridge's host reaches the connections through the manager, as the
// application does.
class ManagerHost : public DriverHost {
 public:
  ServerLink* link = nullptr;
  bool traceMessages() const override { return false; }
  bool usb3Mode() const override { return true; }
  bool configReadBool(const wxString&, bool def) override { return def; }
  bool configWriteBool(const wxString&, bool) override { return true; }
  bool withConnection(uint16_t id, const std::function<void(DriverPeer&)>& fn) override {
    return link && link->withConnection(id, fn);
  }
};

simhub::Options hubFor(simhub::Mode mode) {
  simhub::Options o;
  o.mode = mode;
  return o;
}

// (a) the server link alone: the sink sends through the connection and
// receives from the protocol handler.
struct LinkAlone {
  SinkDriver sink;
  ServerLink link;
  LinkAlone(test::FakeApplication& app, simhub::Mode mode) : link(app, hubFor(mode), &sink) {}
};

// (b) controller -> bridge -> connection -> simhub -> bridge -> controller.
struct BridgeOverLink {
  SimHcd sim;
  ManagerHost host;
  NoInstaller installer;
  std::unique_ptr<WindowsClientDriver> d;
  std::unique_ptr<ServerLink> link;
  bool ok = false;
  BridgeOverLink(test::FakeApplication& app, simhub::Mode mode, int wanDelayMs = -1) {
    d = bridgeOverSim(sim, host, installer);
    link = std::make_unique<ServerLink>(app, hubFor(mode), d.get(), wanDelayMs);
    host.link = link.get();
    if (!link->ok() || !d->start()) return;
    // The server's grant maps (connection 1, 0x77) to local address 4.
    d->sendToDriver(std::make_unique<Msg>(MSG_DEVICE_ATTACH, kAttachMinSize - 33, 0x77), 1);
    if (!sim.waitPlugged(1, std::chrono::seconds(2))) return;
    while (sim.nextWritten(std::chrono::milliseconds(0))) {
    }
    ok = true;
  }
  ~BridgeOverLink() {
    d->stop();
    link.reset();
    host.link = nullptr;
  }
};

Stats linkRoundTrips(test::FakeApplication& app, long n) {
  LinkAlone a(app, simhub::Mode::DriverEcho);
  if (!a.link.ok()) return {};
  std::vector<double> rtt;
  rtt.reserve(size_t(n));
  for (long i = 0; i < n; ++i) {
    const long before = a.sink.got();
    auto t0 = Clock::now();
    a.link.send(std::make_unique<Msg>(MSG_DRIVER_REQUEST_13, 64, 0x77));
    if (!a.sink.waitFor(before + 1)) break;
    rtt.push_back(usSince(t0));
  }
  return stats(rtt);
}

Stats bridgeLinkRoundTrips(test::FakeApplication& app, long n) {
  BridgeOverLink b(app, simhub::Mode::DriverEcho);
  if (!b.ok) return {};
  SimHcd::Tag tag{};
  std::vector<uint8_t> payload(64, 1);
  std::vector<double> rtt;
  rtt.reserve(size_t(n));
  for (long i = 0; i < n; ++i) {
    tag[0] = uint8_t(i);
    auto t0 = Clock::now();
    b.sim.submitRequest(4, 13, tag, payload);
    if (!b.sim.nextWritten(std::chrono::seconds(2))) break;
    rtt.push_back(usSince(t0));
  }
  return stats(rtt);
}

// The bridge's round trips and the link's alone, alternately after a warm-up
// pair, n of each a round: the medians and p99s of every round.
struct RttPair {
  Alternated median, p99;
};
RttPair alternateRoundTrips(test::FakeApplication& app, long n, int rounds) {
  std::vector<Stats> bridge, link;
  const Alternated a = alternate(
      rounds,
      [&] {
        bridge.push_back(bridgeLinkRoundTrips(app, n));
        return bridge.back().median;
      },
      [&] {
        link.push_back(linkRoundTrips(app, n));
        return link.back().median;
      });
  RttPair out;
  out.median = a;
  // The warm-up pair is left out of the p99s as of the medians.
  for (size_t i = 1; i < bridge.size() && i < link.size(); ++i) {
    out.p99.figure.push_back(bridge[i].p99);
    out.p99.baseline.push_back(link[i].p99);
  }
  return out;
}

// The same small round trip with the hcdsim daemon as a process behind the
// Linux layer: median and p99 as `hcdsim request` measures them.
Stats hcdsimRoundTrips(test::FakeApplication& app, long n) {
  tw::test::HcdsimDaemon daemon;
  if (!daemon.ready()) return {};
  ManagerHost host;
  LinuxDeviceSetupApi setup(daemon.dir());
  LinuxDeviceIo io;
  UnavailableDriverInstaller installer;
  WindowsClientDriver::Deps deps;
  deps.setup = &setup;
  deps.io = &io;
  deps.installer = &installer;
  deps.infText = [](const std::string&) { return std::string("DriverVer=11/16/2018,18.15.19.112\n"); };
  WindowsClientDriver d(host, false, deps);
  Stats result;
  {
    ServerLink link(app, hubFor(simhub::Mode::DriverEcho), &d);
    host.link = &link;
    if (link.ok() && d.start()) {
      d.sendToDriver(std::make_unique<Msg>(MSG_DEVICE_ATTACH, kAttachMinSize - 33, 0x77), 1);
      if (daemon.command({"wait-plugged", "1", "--timeout", "5000"}).exitCode == 0) {
        auto out = daemon.command({"request", "--local", "4", "--type", "13", "--count", std::to_string(n),
                                   "--body", "64", "--window", "1"});
        const char* median = std::strstr(out.text.c_str(), "median_us ");
        const char* p99 = std::strstr(out.text.c_str(), "p99_us ");
        if (out.text.find("wrong 0\n") != std::string::npos && median && p99)
          result = {std::atof(median + 10), std::atof(p99 + 7)};
      }
      d.stop();
    }
    host.link = nullptr;
  }
  return result;
}

// Bulk MB/s with `body`-byte messages; toServer picks the direction.
// Driver to server keeps a window of messages not yet counted by simhub.
double bulkOverLink(test::FakeApplication& app, bool bridge, bool toServer, uint32_t body, long n) {
  const long window = body >= (1u << 20) ? 4 : 32;
  std::unique_ptr<LinkAlone> a;
  std::unique_ptr<BridgeOverLink> b;
  simhub::SimHub* hub;
  if (bridge) {
    b = std::make_unique<BridgeOverLink>(app, simhub::Mode::Stream);
    if (!b->ok) return 0;
    hub = &b->link->hub;
  } else {
    a = std::make_unique<LinkAlone>(app, simhub::Mode::Stream);
    if (!a->link.ok()) return 0;
    hub = &a->link.hub;
  }
  const auto t0 = Clock::now();
  const auto deadline = t0 + std::chrono::seconds(60);
  if (toServer) {
    const uint64_t base = hub->sinkMessages();
    SimHcd::Tag tag{};
    std::vector<uint8_t> payload(body, 7);
    for (long i = 0; i < n; ++i) {
      while (long(hub->sinkMessages() - base) < i - window) {
        if (Clock::now() > deadline) return 0;
        std::this_thread::yield();
      }
      if (bridge) b->sim.submitRequest(4, 13, tag, payload);
      else a->link.send(std::make_unique<Msg>(MSG_DRIVER_REQUEST_13, body, 0x77));
    }
    while (long(hub->sinkMessages() - base) < n) {
      if (Clock::now() > deadline) return 0;
      std::this_thread::yield();
    }
  } else {
    hub->stream(0x77, 33 + body, uint64_t(n));
    if (bridge) {
      for (long i = 0; i < n;)
        if (auto m = b->sim.nextWritten(std::chrono::seconds(5))) i += (*m)[0] == 14;
        else return 0;
    } else if (!a->sink.waitFor(n)) {
      return 0;
    }
  }
  return double(n) * (33 + body) / 1e6 / (usSince(t0) / 1e6);
}

// Over a slow link: the controller keeps `inFlight` requests of `body` bytes
// outstanding through the bridge and the link; each echo lets the next one
// go. Shows whether the bridge and the link pipeline what the driver gives.
using bench::WanFigure;
double kWanSeconds = 1.0;

WanFigure bridgeOverWan(test::FakeApplication& app, int rttMs, int inFlight, uint32_t body) {
  BridgeOverLink b(app, simhub::Mode::DriverEcho, rttMs / 2);
  if (!b.ok) return {};
  SimHcd::Tag tag{};
  std::vector<uint8_t> payload(body, 1);
  std::deque<Clock::time_point> sent;
  auto submit = [&] {
    tag[0] = uint8_t(sent.size());
    sent.push_back(Clock::now());
    b.sim.submitRequest(4, 13, tag, payload);
  };
  for (int i = 0; i < inFlight; ++i) submit();
  std::vector<double> ms;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kWanSeconds));
  while (Clock::now() < end) {
    if (!b.sim.nextWritten(std::chrono::seconds(5))) break;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent.front()).count());
    sent.pop_front();
    submit();
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(ms.begin(), ms.end());
  return {double(ms.size()) / secs, ms.empty() ? 0 : ms[ms.size() / 2]};
}

void wanRows(test::FakeApplication& app, bench::JsonReport* r) {
  if (!r) std::printf("bridge over a slow link (delayproxy, %.0f Mbit/s each way):\n", bench::kWanBytesPerSecond * 8 / 1e6);
  for (int rtt : {10, 40}) {
    for (int inFlight : {1, 4, 16}) {
      WanFigure small = bridgeOverWan(app, rtt, inFlight, 64), bulk = bridgeOverWan(app, rtt, inFlight, 65536);
      bench::reportWan(r, "bridge WAN " + std::to_string(rtt) + " ms RTT, " + std::to_string(inFlight) + " in flight",
                       rtt, inFlight, small, bulk, 65536 + 33);
    }
  }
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

struct BulkSize {
  const char* name;
  uint32_t body;
  long count;
};
std::vector<BulkSize> bulkSizes(long n) {
  // About 130 MB a figure at the default count, a twentieth with --quick.
  const long k = std::max(1L, n / 1000);
  return {{"64 KiB", 65536, 100 * k}, {"1 MiB", 1u << 20, 6 * k}};
}

int runJson(long n, int rounds) {
  test::FakeApplication app;
  app.set("/General/AutoRefreshLookupPeriod", "0");
  bench::JsonReport r;
  r.add("compressAddress 251", "compressAddress 1",
        alternate(rounds, [] { return nsPerLookup<AddressMap>(251); }, [] { return nsPerLookup<AddressMap>(1); }),
        "ns");
  r.add("scan 251", nsPerLookup<ScanMap>(251), "ns");
  const RttPair rtt = alternateRoundTrips(app, n / 4, rounds);
  r.add("bridge over link RTT median", "link alone RTT median", rtt.median, "us");
  r.add("bridge over link RTT p99", "link alone RTT p99", rtt.p99, "us");
  unpin();  // the in-process figures have one end only
  Stats inproc = bridgeRoundTrips(n, 64), ctl = controllerRoundTrips(n, 64);
  r.add("bridge RTT median", inproc.median, "us");
  r.add("controller RTT median", ctl.median, "us");
  r.add("driver to server", driverToServerRate(n * 10), "msg/s");
  r.add("server to driver", serverToDriverRate(n * 10), "msg/s");
  Stats hcd = hcdsimRoundTrips(app, n);
  r.add("hcdsim bridge over link RTT median", hcd.median, "us");
  r.add("hcdsim bridge over link RTT p99", hcd.p99, "us");
  for (const auto& size : bulkSizes(n))
    for (bool toServer : {true, false}) {
      const std::string what = std::string(size.name) + (toServer ? " driver to server" : " server to driver");
      r.add("bridge over link " + what, bulkOverLink(app, true, toServer, size.body, size.count), "MB/s");
      r.add("link alone " + what, bulkOverLink(app, false, toServer, size.body, size.count), "MB/s");
    }
  wanRows(app, &r);
  r.print("bridge_bench");
  return 0;
}

int run(long n, int rounds) {
  test::FakeApplication app;
  app.set("/General/AutoRefreshLookupPeriod", "0");
  {
    const RttPair rtt = alternateRoundTrips(app, n / 4, rounds);
    const Stats link{rtt.median.baselineMedian(), rtt.p99.baselineMedian()};
    std::printf("%-52s %11.1f us %11.1f us %8.2f  (target <= 1.3)\n",
                "round trip median, bridge + link (vs link alone)", rtt.median.figureMedian(), link.median,
                link.median > 0 ? rtt.median.figureMedian() / link.median : 0);
    std::printf("%-52s %11.1f us %11.1f us %8.2f\n", "round trip p99, bridge + link", rtt.p99.figureMedian(),
                link.p99, link.p99 > 0 ? rtt.p99.figureMedian() / link.p99 : 0);
    for (double ratio : rtt.median.ratios()) std::printf("  median ratio of one round: %.2f\n", ratio);
    Stats hcd = hcdsimRoundTrips(app, n);
    std::printf("%-52s %11.1f us %11.1f us %8.2f  (report only)\n",
                "round trip median, hcdsim process + bridge + link", hcd.median, link.median,
                link.median > 0 ? hcd.median / link.median : 0);
    std::printf("%-52s %11.1f us %11.1f us %8.2f\n", "round trip p99, hcdsim process + bridge + link", hcd.p99,
                link.p99, link.p99 > 0 ? hcd.p99 / link.p99 : 0);
    for (const auto& size : bulkSizes(n))
      for (bool toServer : {true, false}) {
        double b = bulkOverLink(app, true, toServer, size.body, size.count);
        double a = bulkOverLink(app, false, toServer, size.body, size.count);
        std::printf("%-52s %9.1f MB/s %9.1f MB/s %8.2f\n",
                    (std::string("bulk ") + size.name + (toServer ? " driver -> server" : " server -> driver") +
                     " (vs link)").c_str(),
                    b, a, a > 0 ? b / a : 0);
      }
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
  wanRows(app, nullptr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  tw::bench::Args args(argc, argv);
  // --round-trips: the alternated round trips over the link alone (for A/B
  // runs and counts under perf or strace).
  const bool roundTripsOnly = argc > 1 && std::strcmp(argv[1], "--round-trips") == 0;
  if (roundTripsOnly) {
    for (int i = 1; i < argc; ++i) argv[i] = argv[i + 1];
    --argc;
  }
  long n = argc > 1 ? std::atol(argv[1]) : args.quick ? 1000 : 20000;
  if (n <= 0) n = 20000;
  const int rounds = args.quick ? 1 : 3;
  if (args.quick) kWanSeconds = 0.3;
  wxAppConsole::SetInstance(new wxAppConsole);
  if (!wxEntryStart(argc, argv)) {
    std::fprintf(stderr, "could not initialise wxWidgets\n");
    return 1;
  }
  wxLog::EnableLogging(false);
  int rc = 0;
  if (roundTripsOnly) {
    test::FakeApplication app;
    app.set("/General/AutoRefreshLookupPeriod", "0");
    const RttPair rtt = alternateRoundTrips(app, n, rounds);
    for (size_t i = 0; i < rtt.median.figure.size(); ++i)
      std::printf("bridge %.1f us  link %.1f us  ratio %.2f\n", rtt.median.figure[i], rtt.median.baseline[i],
                  rtt.median.ratios()[i]);
  } else {
    rc = args.json ? runJson(n, rounds) : run(n, rounds);
  }
  wxEntryCleanup();
  return rc;
}
