// Driver-request round trips through Connection and ProtocolHandler against
// simhub in driver-echo mode, beside the same traffic through bare
// transports. Prints figures and ratios; asserts nothing.
//   connection_bench [--json] [--quick] [small-messages] [large-messages] [rounds]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <wx/app.h>
#include <wx/init.h>

#include "bench/bench_link.h"
#include "bench/bench_pki.h"
#include "bench/bench_util.h"
#include "tests/driver/quiet_host.h"
#include "common/bus.h"
#include "common/connection_event.h"
#include "driver/client_driver.h"
#include "driver/driver_host.h"
#include "link/connection.h"
#include "link/connection_manager.h"
#include "link/tcp_transport.h"
#include "lookup/lookup_service.h"
#include "tests/support/FakeApplication.h"
#include "tools/simhub/simhub.h"

namespace {

using namespace tw;
using namespace tw::bench;
using Clock = std::chrono::steady_clock;
constexpr long kInFlight = 64;
// Each end runs several busy threads (the client's sender, transmit,
// receive, handler and driver reader; simhub's reader and writer): one core
// an end would measure how the scheduler interleaves them, not the path.
constexpr int kEndCores = 2;

// Counts the replies that reach the driver, and lets a sender keep a window.
struct Window {
  std::mutex mutex;
  std::condition_variable changed;
  long sent = 0, received = 0;
  void waitRoom() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return sent - received < kInFlight; });
    ++sent;
  }
  void got() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++received;
    }
    changed.notify_all();
  }
  void waitAll(long n) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return received >= n; });
  }
};

class CountingDriver : public ClientDriver {
 public:
  explicit CountingDriver(Window& w) : ClientDriver(host_, false), window_(w) {
    reader_ = std::thread([this] {
      for (;;) {
        auto e = driverTxBlockingTake();
        if (!e.msg) return;
        if (e.msg->type() == MSG_DRIVER_REPLY_14) window_.got();
      }
    });
  }
  ~CountingDriver() override {
    abortTake();
    closeQueue(false);
    reader_.join();
  }
  bool start() override { return true; }
  void stop() override {}
  void setDebugLevel(BusEvent& evt) override { passOn(evt); }

 private:
  test::QuietHost host_;
  Window& window_;
  std::thread reader_;
};

simhub::Options hubOptions(bool tls, uint32_t body, const std::string& pki) {
  simhub::Options o;
  o.mode = simhub::Mode::DriverEcho;
  o.echoReplySize = 33 + body;
  if (tls) {
    o.tls = true;
    o.certFile = pki + "/server.pem";
    o.keyFile = pki + "/server.key";
  }
  return o;
}

// Seconds for n round trips through the manager, a Connection and its handler.
double throughConnection(test::FakeApplication& app, bool tls, uint32_t body, long n, const std::string& pki) {
  pinEnd(1, kEndCores);
  simhub::SimHub hub(hubOptions(tls, body, pki));
  pinEnd(0, kEndCores);
  Window window;
  CountingDriver driver(window);
  DriverSlot slot{&driver};
  double seconds = 0;
  {
    ConnectionManager manager(&app, slot);
    OfferLookup lookup(&app);
    lookup.offer(new TCPTransport(-1, &app, "127.0.0.1", hub.port(), tls));
    pumpFor([&] {
      bool up = false;
      manager.withConnection(1, [&](Connection& c) { up = c.hasProtocolHandler(); });
      return up;
    });
    const auto start = Clock::now();
    std::thread sender([&] {
      for (long i = 0; i < n; ++i) {
        window.waitRoom();
        manager.withConnection(1, [&](Connection& c) { c.send(std::make_unique<Msg>(MSG_DRIVER_REQUEST_13, body)); });
      }
    });
    std::thread waiter([&] { window.waitAll(n); });
    waiter.join();
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    sender.join();
    stopConnections(lookup);
  }
  slot = nullptr;
  return seconds;
}

// Seconds for n round trips written and read straight on a transport.
double throughTransport(test::FakeApplication& app, bool tls, uint32_t body, long n, const std::string& pki) {
  pinEnd(1, kEndCores);
  simhub::SimHub hub(hubOptions(tls, body, pki));
  pinEnd(0, kEndCores);
  TCPTransport t(-1, &app, "127.0.0.1", hub.port(), tls);
  LinkFlags flags;
  t.setConnection(&flags);
  if (!t.connect().empty()) return 0;
  Window window;
  const auto start = Clock::now();
  std::thread reader([&] {
    for (long got = 0; got < n;) {
      MsgPtr m = t.readMsg();
      if (!m) return;
      if (m->type() == MSG_DRIVER_REPLY_14) {
        ++got;
        window.got();
      }
    }
  });
  GrowBuffer frame;
  for (long i = 0; i < n; ++i) {
    window.waitRoom();
    MsgPtr m = std::make_unique<Msg>(MSG_DRIVER_REQUEST_13, body);
    if (!t.sendMsg(m, frame)) break;
  }
  window.waitAll(n);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  reader.join();
  flags.rxStop = true;
  t.close();
  return seconds;
}

// Seconds for n 64-byte records echoed over a raw loopback TCP pair with the
// same window: what loopback allows when both ends read and write in batches
// (each side sends whatever the window or its last read gives it in one call).
double rawEcho(long n) {
  constexpr size_t kRecord = 64;
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(l, 1);
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  int s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(l);
  int one = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const size_t total = size_t(n) * kRecord;
  pinEnd(1, kEndCores);
  std::thread echo([&] {
    std::vector<uint8_t> buf(kRecord * kInFlight);
    for (size_t done = 0; done < total;) {
      ssize_t got = ::recv(s, buf.data(), buf.size(), 0);
      if (got <= 0) return;
      for (ssize_t off = 0; off < got;) {
        ssize_t w = ::send(s, buf.data() + off, size_t(got - off), MSG_NOSIGNAL);
        if (w <= 0) return;
        off += w;
      }
      done += size_t(got);
    }
  });
  pinEnd(0, kEndCores);
  Window window;
  const auto start = Clock::now();
  std::thread reader([&] {
    std::vector<uint8_t> buf(kRecord * kInFlight);
    size_t done = 0;
    while (done < total) {
      ssize_t got = ::recv(c, buf.data(), buf.size(), 0);
      if (got <= 0) return;
      const long before = long(done / kRecord);
      done += size_t(got);
      for (long r = before; r < long(done / kRecord); ++r) window.got();
    }
  });
  std::vector<uint8_t> out(kRecord * kInFlight, 0x5a);
  for (long sent = 0; sent < n;) {
    long room;
    {
      std::unique_lock<std::mutex> lock(window.mutex);
      window.changed.wait(lock, [&] { return window.sent - window.received < kInFlight; });
      room = std::min(kInFlight - (window.sent - window.received), n - sent);
      window.sent += room;
    }
    const size_t bytes = size_t(room) * kRecord;
    for (size_t off = 0; off < bytes;) {
      ssize_t w = ::send(c, out.data() + off, bytes - off, MSG_NOSIGNAL);
      if (w <= 0) break;
      off += size_t(w);
    }
    sent += room;
  }
  window.waitAll(n);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  reader.join();
  echo.join();
  ::close(c);
  ::close(s);
  return seconds;
}

// Each figure alternates with its baseline (after a warm-up pair) in `rounds`
// pairs; the medians are printed.
int run(long small, long large, int rounds, const std::string& pki, bool json) {
  bench::JsonReport report;
  test::FakeApplication app;
  app.set("/General/AutoRefreshLookupPeriod", "0");
  app.set("/General/SSLCAFile", wxString::FromUTF8(pki + "/ca.pem"));
  if (!json)
    std::printf("connection_bench: %ld requests of 64 bytes and %ld of 64 KiB (TLS: %ld), %ld in flight, %d rounds\n",
                small, large, std::max(1L, large / 8), kInFlight, rounds);
  for (bool tls : {false, true}) {
    const std::string k = tls ? "TLS" : "plain";
    auto viaConnection = [&](uint32_t body, long n, double per) {
      return [&, body, n, per] { return per / throughConnection(app, tls, body, n, pki); };
    };
    auto viaTransport = [&](uint32_t body, long n, double per) {
      return [&, body, n, per] { return per / throughTransport(app, tls, body, n, pki); };
    };
    // TLS moves a tenth of what plain does in the same time; each figure
    // should take about half a second or more, or scheduling noise outweighs it.
    const long bulk = tls ? std::max(1L, large / 8) : large;
    const double mb = 2.0 * bulk * (65536 + 33) / 1e6;  // both directions
    const Alternated s = alternate(rounds, viaConnection(64, small, double(small)), viaTransport(64, small, double(small)));
    const Alternated l = alternate(rounds, viaConnection(65536, bulk, mb), viaTransport(65536, bulk, mb));
    if (!tls) {
      // The batched raw echo is the baseline of the plain 64-byte figure. It
      // runs five times as fast, so it echoes ten times as many records to
      // stay well clear of timer and wake-up noise.
      const long echoed = small * 10;
      const Alternated raw = alternate(rounds, viaConnection(64, small, double(small)),
                                       [&] { return double(echoed) / rawEcho(echoed); });
      if (json) report.add("raw TCP echo 64 B", raw.baselineMedian(), "msg/s");
      else std::printf("raw TCP echo, 64-byte records, batched: %10.0f msg/s (connection %10.0f msg/s)\n",
                       raw.baselineMedian(), raw.figureMedian());
    }
    if (json) {
      report.add("connection " + k + " 64 B", "bare " + k + " 64 B", s, "msg/s");
      report.add("connection " + k + " 64 KiB", "bare " + k + " 64 KiB", l, "MB/s");
      continue;
    }
    auto range = [](const Alternated& a) {
      std::string out;
      for (size_t i = 0; i < a.figure.size(); ++i)
        out += (i ? ", " : "") + std::to_string(int(a.figure[i])) + "/" + std::to_string(int(a.baseline[i]));
      return out;
    };
    std::printf("%-5s 64 B : connection %10.0f msg/s   bare %10.0f msg/s   ratio %.2f  (rounds %s)\n", k.c_str(),
                s.figureMedian(), s.baselineMedian(), s.figureMedian() / s.baselineMedian(), range(s).c_str());
    std::printf("%-5s 64 KiB: connection %10.1f MB/s    bare %10.1f MB/s    ratio %.2f  (rounds %s)\n", k.c_str(),
                l.figureMedian(), l.baselineMedian(), l.figureMedian() / l.baselineMedian(), range(l).c_str());
    std::fflush(stdout);
  }
  if (json) report.print("connection_bench");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  tw::bench::Args args(argc, argv);
  long small = argc > 1 ? std::atol(argv[1]) : args.quick ? 5000 : 100000;
  long large = argc > 2 ? std::atol(argv[2]) : args.quick ? 200 : 20000;
  int rounds = argc > 3 ? std::atoi(argv[3]) : args.quick ? 1 : 3;
  if (small <= 0) small = 100000;
  if (large <= 0) large = 20000;
  if (rounds <= 0) rounds = 3;
  const tw::bench::TempPki pki("connbench");
  if (!pki.ok) {
    std::fprintf(stderr, "could not make the test PKI\n");
    return 1;
  }
  wxAppConsole::SetInstance(new wxAppConsole);
  if (!wxEntryStart(argc, argv)) return 1;
  const int rc = run(small, large, rounds, pki.dir, args.json);
  wxEntryCleanup();
  return rc;
}
