// Server-link speed over loopback: framed streaming against a raw TCP pair,
// TLS both ways against simhub beside mbedTLS's own AEAD speed, and ping
// round trips. Every figure is printed with its same-run baseline.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mbedtls/chachapoly.h>
#include <mbedtls/gcm.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <wx/init.h>
#include <wx/log.h>

#include "bench/bench_pki.h"
#include "bench/bench_util.h"
#include "link/tcp_transport.h"
#include "tests/support/FakeApplication.h"
#include "tools/delayproxy/delayproxy.h"
#include "tools/simhub/simhub.h"

namespace tw {
namespace {

constexpr uint32_t kChunk = 64 * 1024;
int kStreamCount = 3000;  // 192 MiB a direction; fewer in a quick pass
int kRounds = 5;          // alternations of the TLS streams with their baseline
bench::JsonReport report;
bool json = false;

int listenLoopback(int& port) {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(l, 4);
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return l;
}

std::pair<int, int> tcpPair() {
  int port = 0;
  int l = listenLoopback(port);
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(l);
  int one = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {c, s};
}

// The writer runs on one end's core and the reader on the other's, as in the
// framed stream it is the baseline of.
double rawStream(int count) {
  auto [c, s] = tcpPair();
  std::vector<uint8_t> buf(kChunk, 0x5a);
  bench::pinEnd(1);
  auto start = bench::Clock::now();
  std::thread writer([&, c = c] {
    bench::pinEnd(0);
    for (int i = 0; i < count; ++i) {
      for (size_t off = 0; off < kChunk;) {
        const ssize_t w = ::send(c, buf.data() + off, kChunk - off, MSG_NOSIGNAL);
        if (w <= 0) return;  // the reader sees the stream end short
        off += size_t(w);
      }
    }
  });
  std::vector<uint8_t> in(kChunk);
  size_t total = size_t(count) * kChunk, got = 0;
  while (got < total) {
    ssize_t n = ::recv(s, in.data(), in.size(), 0);
    if (n <= 0) break;
    got += size_t(n);
  }
  writer.join();
  double secs = std::chrono::duration<double>(bench::Clock::now() - start).count();
  bench::unpin();
  ::close(c);
  ::close(s);
  return double(got) / secs / 1e6;
}

MsgPtr payload(const std::string& kind) {
  auto m = std::make_unique<Msg>(MSG_DRIVER_REQUEST_13, kChunk - 33);
  bench::fillData(m->data() + 33, kChunk - 33, kind);
  return m;
}

double framedStream(const char* limit, const std::string& kind, int count) {
  test::FakeApplication app;
  app.set("/Transport/CompressionLimit", limit);
  int port = 0;
  int l = listenLoopback(port);
  TCPTransport out(-1, &app, "127.0.0.1", port, false);
  if (!out.connect().empty()) return 0;
  TCPTransport in(::accept4(l, nullptr, nullptr, SOCK_CLOEXEC), &app, "127.0.0.1", port, false);
  ::close(l);
  auto proto = payload(kind);
  bench::pinEnd(1);
  auto start = bench::Clock::now();
  std::thread writer([&] {
    bench::pinEnd(0);
    GrowBuffer frame;
    for (int i = 0; i < count; ++i) {
      auto m = Msg::fromBytes(proto->data(), proto->size());
      if (!out.sendMsg(m, frame)) return;
    }
  });
  int got = 0;
  while (got < count && in.readMsg()) ++got;
  writer.join();
  double secs = std::chrono::duration<double>(bench::Clock::now() - start).count();
  bench::unpin();
  out.close();
  in.close();
  return double(got) * kChunk / secs / 1e6;
}

// CPU seconds the calling thread has used, in user space and in the kernel.
struct ThreadCpu {
  double user = 0, system = 0;
  long sleeps = 0;
  static ThreadCpu now() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return {secs(u.ru_utime), secs(u.ru_stime), u.ru_nvcsw};
  }
};

// MB per CPU-second of the calling thread over `once`, repeated.
template <typename F>
double cpuThroughput(F once, size_t bytes) {
  constexpr int kRounds = 4000;  // 64 MB
  const ThreadCpu before = ThreadCpu::now();
  for (int i = 0; i < kRounds; ++i) once();
  const ThreadCpu after = ThreadCpu::now();
  const double cpu = after.user + after.system - before.user - before.system;
  return cpu > 0 ? double(bytes) * kRounds / cpu / 1e6 : 0;
}

// mbedTLS's own single-core AEAD speed on 16 KiB records for the suite, the
// mean over about as long as one TLS stream takes; with cpuRate, also in MB
// per CPU-second of the measuring thread.
double aeadBaseline(const std::string& suite, double* cpuRate = nullptr) {
  std::vector<uint8_t> in(16384, 0x11), out(16384);
  unsigned char key[32] = {1, 2, 3}, iv[12] = {4}, tag[16];
  if (suite.find("CHACHA20") != std::string::npos) {
    mbedtls_chachapoly_context ctx;
    mbedtls_chachapoly_init(&ctx);
    mbedtls_chachapoly_setkey(&ctx, key);
    auto once = [&] { mbedtls_chachapoly_encrypt_and_tag(&ctx, in.size(), iv, nullptr, 0, in.data(), out.data(), tag); };
    double r = bench::meanThroughput(once, double(in.size()), 400);
    if (cpuRate) *cpuRate = cpuThroughput(once, in.size());
    mbedtls_chachapoly_free(&ctx);
    return r;
  }
  const unsigned bits = suite.find("AES-128") != std::string::npos ? 128 : 256;
  mbedtls_gcm_context ctx;
  mbedtls_gcm_init(&ctx);
  mbedtls_gcm_setkey(&ctx, MBEDTLS_CIPHER_ID_AES, key, bits);
  auto once = [&] {
    mbedtls_gcm_crypt_and_tag(&ctx, MBEDTLS_GCM_ENCRYPT, in.size(), iv, sizeof iv, nullptr, 0, in.data(), out.data(),
                              sizeof tag, tag);
  };
  double r = bench::meanThroughput(once, double(in.size()), 400);
  if (cpuRate) *cpuRate = cpuThroughput(once, in.size());
  mbedtls_gcm_free(&ctx);
  return r;
}

using Pki = bench::TempPki;

simhub::Options tlsOptions(const Pki& pki, simhub::Mode mode) {
  simhub::Options o;
  o.mode = mode;
  o.tls = true;
  o.certFile = pki.file("server.pem");
  o.keyFile = pki.file("server.key");
  return o;
}

// Where the client's end of a TLS stream spends its time: MB per CPU-second
// it used (the rate it would reach on a core of its own that never waited),
// and the share of that CPU time spent in the kernel. Unlike the rate, these
// hardly move with the machine's load.
struct ClientCost {
  double mbPerCpuSecond = 0, kernelShare = 0, busy = 0, sleepsPerFrame = 0;
};

ClientCost clientCost(const ThreadCpu& before, const ThreadCpu& after, double bytes, double wallSeconds) {
  const double user = after.user - before.user, system = after.system - before.system;
  if (user + system <= 0) return {};
  return {bytes / (user + system) / 1e6, system / (user + system), (user + system) / wallSeconds,
          double(after.sleeps - before.sleeps) / (bytes / kChunk)};
}

// One TLS stream of `count` frames to simhub's sink (up) or from its source:
// MB/s, and the client's cost. simhub and its threads run on the server's
// core, the client on its own.
double tlsStream(const Pki& pki, test::FakeApplication& app, bool up, int count, ClientCost* cost,
                 std::string* suite) {
  auto o = tlsOptions(pki, up ? simhub::Mode::Sink : simhub::Mode::Source);
  if (!up) {
    o.size = kChunk;
    o.count = count;
  }
  bench::pinEnd(1);
  simhub::SimHub hub(o);
  bench::pinEnd(0);
  TCPTransport t(-1, &app, "127.0.0.1", hub.port(), true);
  if (!t.connect().empty()) return 0;
  *suite = t.getCipherSuite().utf8_string();
  double rate = 0;
  auto start = bench::Clock::now();
  const ThreadCpu cpu = ThreadCpu::now();
  if (up) {
    auto proto = payload("random");
    GrowBuffer frame;
    for (int i = 0; i < count; ++i) {
      auto m = Msg::fromBytes(proto->data(), proto->size());
      if (!t.sendMsg(m, frame)) break;
    }
    *cost = clientCost(cpu, ThreadCpu::now(), double(count) * kChunk,
                       std::chrono::duration<double>(bench::Clock::now() - start).count());
    while (hub.sinkMessages() < uint64_t(count) && bench::Clock::now() - start < std::chrono::seconds(20))
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    rate = double(hub.sinkBytes()) / std::chrono::duration<double>(bench::Clock::now() - start).count() / 1e6;
  } else {
    int got = 0;
    while (got < count && t.readMsg()) ++got;
    const double seconds = std::chrono::duration<double>(bench::Clock::now() - start).count();
    rate = double(got) * kChunk / seconds / 1e6;
    *cost = clientCost(cpu, ThreadCpu::now(), double(got) * kChunk, seconds);
  }
  t.close();
  return rate;
}

// Each direction alternates with the one-core AEAD figure (on the client's
// core) after a warm-up pair.
void tlsStreams(const Pki& pki, int rounds) {
  test::FakeApplication app;
  app.set("/General/SSLCAFile", wxString::FromUTF8(pki.file("ca.pem")));
  app.set("/Transport/CompressionLimit", "-1");
  // About 100 MB a stream: long enough that a stream's mean rate is not at
  // the mercy of one scheduling hiccup.
  const int count = std::max(1, kStreamCount / 2);
  std::string suite;
  std::vector<double> aead, aeadCpu;
  auto baseline = [&] {
    double cpu = 0;
    aead.push_back(aeadBaseline(suite, &cpu));
    aeadCpu.push_back(cpu);
    return aead.back();
  };
  bench::Alternated dirs[2];
  std::vector<ClientCost> costs[2];
  for (int up = 1; up >= 0; --up)
    dirs[up] = bench::alternate(
        rounds,
        [&] {
          ClientCost cost;
          const double r = tlsStream(pki, app, up, count, &cost, &suite);
          costs[up].push_back(cost);
          return r;
        },
        baseline);
  bench::unpin();
  const double base = bench::median(aead), cpuBase = bench::median(aeadCpu);
  // The client's cost over the timed rounds, the warm-up left out.
  ClientCost cost[2];
  for (int up = 0; up < 2; ++up) {
    std::vector<double> rate, kernel, busy, sleeps;
    for (size_t i = 1; i < costs[up].size(); ++i) {
      rate.push_back(costs[up][i].mbPerCpuSecond);
      kernel.push_back(costs[up][i].kernelShare);
      busy.push_back(costs[up][i].busy);
      sleeps.push_back(costs[up][i].sleepsPerFrame);
    }
    cost[up] = {bench::median(rate), bench::median(kernel), bench::median(busy), bench::median(sleeps)};
  }
  if (json) {
    report.add("TLS to simhub", dirs[1].figureMedian(), "MB/s");
    report.add("TLS from simhub", dirs[0].figureMedian(), "MB/s");
    report.add("mbedTLS AEAD", base, "MB/s");
    report.add("TLS to simhub, client MB per CPU-second", cost[1].mbPerCpuSecond, "MB/s");
    report.add("TLS from simhub, client MB per CPU-second", cost[0].mbPerCpuSecond, "MB/s");
    report.add("mbedTLS AEAD, MB per CPU-second", cpuBase, "MB/s");
    return;
  }
  std::printf("TLS suite: %s; %d rounds of %d frames a direction, each beside the AEAD figure\n", suite.c_str(),
              rounds, count);
  for (int up = 1; up >= 0; --up) {
    const char* name = up ? "TLS 64 KiB frames to simhub sink" : "TLS 64 KiB frames from simhub source";
    bench::printRatio(name, dirs[up].figureMedian(), "MB/s", "mbedTLS AEAD, 16 KiB records",
                      dirs[up].baselineMedian(), 0.8);
    std::printf("  ratios of the rounds:");
    for (double r : dirs[up].ratios()) std::printf(" %.2f", r);
    std::printf("\n  client end: %.1f MB per CPU-second (%.2f of AEAD's), %.0f %% of it in the kernel, busy %.0f %% "
                "of the time, %.2f sleeps a frame (report only)\n",
                cost[up].mbPerCpuSecond, cost[up].mbPerCpuSecond / cpuBase, 100 * cost[up].kernelShare,
                100 * cost[up].busy, cost[up].sleepsPerFrame);
  }
}

struct Latency {
  double median = 0, p99 = 0;
};

Latency summarise(std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  if (us.empty()) return {};
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

int kWarmup = 2000, kPings = 20000;

Latency rawPingPong() {
  auto [c, s] = tcpPair();
  std::thread echo([s = s] {
    uint8_t b[33];
    for (int i = 0; i < kWarmup + kPings; ++i) {
      if (::recv(s, b, sizeof b, MSG_WAITALL) != 33) return;
      ::send(s, b, sizeof b, MSG_NOSIGNAL);
    }
  });
  std::vector<double> us;
  uint8_t b[33] = {10};
  for (int i = 0; i < kWarmup + kPings; ++i) {
    auto t0 = bench::Clock::now();
    ::send(c, b, sizeof b, MSG_NOSIGNAL);
    if (::recv(c, b, sizeof b, MSG_WAITALL) != 33) break;
    if (i >= kWarmup) us.push_back(std::chrono::duration<double, std::micro>(bench::Clock::now() - t0).count());
  }
  echo.join();
  ::close(c);
  ::close(s);
  return summarise(us);
}

Latency transportPing(const Pki* pki) {
  test::FakeApplication app;
  simhub::Options o;
  if (pki) o = tlsOptions(*pki, simhub::Mode::Hub);
  if (pki) app.set("/General/SSLCAFile", wxString::FromUTF8(pki->file("ca.pem")));
  simhub::SimHub hub(o);
  TCPTransport t(-1, &app, "127.0.0.1", hub.port(), pki != nullptr);
  if (!t.connect().empty()) return {};
  GrowBuffer frame;
  std::vector<double> us;
  for (int i = 0; i < kWarmup + kPings; ++i) {
    auto t0 = bench::Clock::now();
    auto ping = makePing();
    if (!t.sendMsg(ping, frame)) break;
    auto reply = t.readMsg();
    if (!reply) break;
    if (i >= kWarmup) us.push_back(std::chrono::duration<double, std::micro>(bench::Clock::now() - t0).count());
  }
  t.close();
  return summarise(us);
}

void printLatency(const char* name, Latency l, Latency raw) {
  if (json) {
    report.add(std::string(name) + " median", l.median, "us");
    report.add(std::string(name) + " p99", l.p99, "us");
    return;
  }
  bool met = l.median <= 100 && l.p99 <= 1000;
  std::printf("%-46s median %7.1f us p99 %7.1f us | raw TCP ping-pong median %6.1f us p99 %6.1f us | ratio %5.2f "
              "(goal median <= 100 us, p99 <= 1 ms) %s\n",
              name, l.median, l.p99, raw.median, raw.p99, raw.median > 0 ? l.median / raw.median : 0,
              met ? "goal met" : "not met");
}

// Over a slow link (delayproxy in front of simhub's echo): what the link
// makes of the requests it is given in flight. The limit beside each figure
// is what the link allows: in flight x size / RTT, capped by its rate.
double kWanSeconds = 2.0;

using bench::WanFigure;

WanFigure wanRun(int rttMs, int inFlight, uint32_t size) {
  test::FakeApplication app;
  app.set("/Transport/CompressionLimit", "-1");
  simhub::Options so;
  so.mode = simhub::Mode::Echo;
  simhub::SimHub hub(so);
  delayproxy::Options po;
  po.targetPort = hub.port();
  po.delayMs = rttMs / 2;
  po.bytesPerSecond = uint64_t(bench::kWanBytesPerSecond);
  delayproxy::Proxy proxy(po);
  TCPTransport t(-1, &app, "127.0.0.1", proxy.port(), false);
  if (!t.connect().empty()) return {};
  auto proto = std::make_unique<Msg>(MSG_DRIVER_REQUEST_13, size - 33);
  if (size > 33) bench::fillData(proto->data() + 33, size - 33, "random");
  GrowBuffer frame;
  std::vector<bench::Clock::time_point> sentAt;
  auto sendOne = [&] {
    sentAt.push_back(bench::Clock::now());
    auto m = Msg::fromBytes(proto->data(), proto->size());
    return t.sendMsg(m, frame);
  };
  for (int i = 0; i < inFlight; ++i)
    if (!sendOne()) return {};
  std::vector<double> ms;
  size_t answered = 0;
  const auto start = bench::Clock::now();
  const auto end = start + std::chrono::duration_cast<bench::Clock::duration>(std::chrono::duration<double>(kWanSeconds));
  while (bench::Clock::now() < end) {
    if (!t.readMsg()) break;
    // Echoes come back in order, so the oldest send is the one answered.
    ms.push_back(std::chrono::duration<double, std::milli>(bench::Clock::now() - sentAt[answered++]).count());
    if (!sendOne()) break;
  }
  double secs = std::chrono::duration<double>(bench::Clock::now() - start).count();
  t.close();
  std::sort(ms.begin(), ms.end());
  return {double(answered) / secs, ms.empty() ? 0 : ms[ms.size() / 2]};
}

void wanRows() {
  if (!json) std::printf("over a slow link (delayproxy, %.0f Mbit/s each way):\n", bench::kWanBytesPerSecond * 8 / 1e6);
  for (int rtt : {10, 40}) {
    for (int inFlight : {1, 4, 16}) {
      auto small = wanRun(rtt, inFlight, 33);
      auto bulk = wanRun(rtt, inFlight, kChunk);
      bench::reportWan(json ? &report : nullptr,
                       "WAN " + std::to_string(rtt) + " ms RTT, " + std::to_string(inFlight) + " in flight", rtt,
                       inFlight, small, bulk, kChunk);
    }
  }
}

void run() {
  if (!json) std::printf("link_bench: loopback, %u-byte messages, %d a run\n", kChunk, kStreamCount);
  // The plain stream alternates with raw TCP; each carries 21,000 frames in
  // a full run (about 1.3 GB, half a second), or it lasts a few scheduler
  // decisions.
  const int bulk = kStreamCount * 7;
  const bench::Alternated streams = bench::alternate(
      kRounds, [&] { return framedStream("-1", "random", bulk); }, [&] { return rawStream(bulk); });
  const double raw = streams.baselineMedian(), plain = streams.figureMedian();
  const double lz4 = framedStream("384", "text", bulk);
  if (json) {
    report.add("plain stream", "raw TCP stream", streams, "MB/s");
    report.add("LZ4 stream text", lz4, "MB/s");
  } else {
    bench::printRatio("plain framed stream (limit -1)", plain, "MB/s", "raw TCP 64 KiB writes", raw, 0.7);
    std::printf("  rounds (plain/raw MB/s):");
    for (size_t i = 0; i < streams.figure.size(); ++i) std::printf(" %.0f/%.0f", streams.figure[i], streams.baseline[i]);
    std::printf("\n");
    bench::printRatio("LZ4 framed stream (text-like data)", lz4, "MB/s", "raw TCP 64 KiB writes", raw, -1);
  }
  Pki pki("link_bench_pki");
  if (pki.ok) tlsStreams(pki, kRounds);
  else std::fprintf(stderr, "TLS figures skipped: the test PKI could not be made\n");
  Latency rawPing = rawPingPong();
  if (json) {
    report.add("raw TCP ping median", rawPing.median, "us");
    report.add("raw TCP ping p99", rawPing.p99, "us");
  }
  printLatency("ping plain", transportPing(nullptr), rawPing);
  if (pki.ok) printLatency("ping TLS", transportPing(&pki), rawPing);
  wanRows();
  if (json) report.print("link_bench");
}

}  // namespace
}  // namespace tw

int main(int argc, char** argv) {
  tw::bench::Args args(argc, argv);
  tw::json = args.json;
  if (args.quick) {
    tw::kStreamCount = 300;
    tw::kRounds = 1;
    tw::kWarmup = 200;
    tw::kPings = 2000;
    tw::kWanSeconds = 0.3;
  }
  wxInitializer init(argc, argv);
  wxLog::EnableLogging(false);
  if (argc > 1 && std::strcmp(argv[1], "tls") == 0) {
    // The TLS streams alone, for perf.
    tw::bench::TempPki pki("link_bench_pki");
    if (pki.ok) tw::tlsStreams(pki, tw::kRounds);
    return 0;
  }
  tw::run();
  return 0;
}
