// The reliable UDP link and the rendezvous transport on loopback between two
// pre-bound UDP sockets, beside two bare ENet hosts with the same settings
// (MTU 900, one channel, a flush after each send, a 1000-ms service loop)
// measured in the same run. Each link figure alternates with its bare ENet
// baseline after a warm-up pair; the writing end and its threads run on one
// core, the reading or echoing end and its threads on another.
//   rudp_bench [--json] [--quick] [rounds]
//   rudp_bench rtt | stream     the round trips or the 64 KiB writes alone
#include <arpa/inet.h>
#include <enet/enet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "bench/bench_pki.h"
#include "bench/bench_util.h"
#include "link/message.h"
#include "lookup/reliable_udp_link.h"
#include "lookup/skyreach_transport.h"
#include "tests/support/FakeApplication.h"

namespace tw::bench {
namespace {

int boundSocket(sockaddr_storage* address) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
  socklen_t length = sizeof *address;
  *address = {};
  ::getsockname(fd, reinterpret_cast<sockaddr*>(address), &length);
  return fd;
}

// A bare ENet host on a pre-bound socket, with the link's settings.
ENetHost* bareHost(int fd) {
  ENetHost* host = enet_host_create(nullptr, 1, 1, 0, 0);
  enet_socket_destroy(host->socket);
  host->socket = fd;
  enet_socket_set_option(fd, ENET_SOCKOPT_NONBLOCK, 1);
  enet_socket_set_option(fd, ENET_SOCKOPT_RCVBUF, 262144);
  enet_socket_set_option(fd, ENET_SOCKOPT_SNDBUF, 262144);
  host->mtu = ReliableUdpLink::MTU;
  for (size_t i = 0; i < host->peerCount; ++i) host->peers[i].mtu = ReliableUdpLink::MTU;
  host->maximumPacketSize = ReliableUdpLink::MAX_PACKET_SIZE;
  return host;
}

struct BarePair {
  ENetHost* a = nullptr;
  ENetHost* b = nullptr;
  ENetPeer* toB = nullptr;
  ENetPeer* toA = nullptr;
  BarePair() {
    sockaddr_storage sa, sb;
    a = bareHost(boundSocket(&sa));
    b = bareHost(boundSocket(&sb));
    const auto* in = reinterpret_cast<const sockaddr_in*>(&sb);
    ENetAddress address{in->sin_addr.s_addr, ntohs(in->sin_port)};
    toB = enet_host_connect(a, &address, 1, 0);
    ENetEvent e;
    while (!toA || toB->state != ENET_PEER_STATE_CONNECTED) {
      if (enet_host_service(b, &e, 1) > 0 && e.type == ENET_EVENT_TYPE_CONNECT) toA = e.peer;
      enet_host_service(a, &e, 1);
    }
  }
  ~BarePair() {
    enet_host_destroy(a);
    enet_host_destroy(b);
  }
};

void bareSend(ENetHost* host, ENetPeer* peer, const void* data, size_t n) {
  enet_peer_send(peer, 0, enet_packet_create(data, n, ENET_PACKET_FLAG_RELIABLE));
  enet_host_flush(host);
}

// Waits for the next received packet; its size.
size_t bareReceive(ENetHost* host) {
  ENetEvent e;
  for (;;) {
    if (enet_host_service(host, &e, 1000) > 0 && e.type == ENET_EVENT_TYPE_RECEIVE) {
      const size_t n = e.packet->dataLength;
      enet_packet_destroy(e.packet);
      return n;
    }
  }
}

// Voluntary context switches of the whole process: every wait that blocked,
// whichever thread it was. Unlike the times, this count hardly moves with the
// machine's load.
long sleepsSoFar() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw;
}

// A one-way stream: its rate and the sleeps it cost per write.
struct Stream {
  double mbs = 0, sleeps = 0;
};

// `count` writes of `size` bytes one way.
Stream bareThroughput(size_t size, int count) {
  BarePair p;
  std::vector<uint8_t> data(size, 0x5a);
  std::atomic<bool> done{false};
  const long sleeps = sleepsSoFar();
  const auto start = Clock::now();
  std::thread receiver([&] {
    pinEnd(1);
    for (int i = 0; i < count; ++i) bareReceive(p.b);
    done = true;
  });
  for (int i = 0; i < count; ++i) {
    bareSend(p.a, p.toB, data.data(), data.size());
    ENetEvent e;
    while (enet_host_service(p.a, &e, 0) > 0) {
    }
  }
  ENetEvent e;
  while (!done) enet_host_service(p.a, &e, 1);
  receiver.join();
  return {double(size) * count / std::chrono::duration<double>(Clock::now() - start).count() / 1e6,
          double(sleepsSoFar() - sleeps) / count};
}

struct LinkPair {
  std::unique_ptr<ReliableUdpLink> a, b;
  LinkPair() {
    sockaddr_storage sa, sb;
    const int fa = boundSocket(&sa), fb = boundSocket(&sb);
    const ReliableUdpLink::PeerId id{};
    a = std::make_unique<ReliableUdpLink>(fa, sb, sa, id, 0);
    b = std::make_unique<ReliableUdpLink>(fb, sa, sb, id, 1);
    // Each end's service thread starts on its end's core.
    auto waiting = std::async(std::launch::async, [&] {
      pinEnd(1);
      return b->open();
    });
    const std::string ea = a->open();
    const std::string eb = waiting.get();
    if (!ea.empty() || !eb.empty()) {
      std::fprintf(stderr, "link: %s %s\n", ea.c_str(), eb.c_str());
      std::exit(1);
    }
  }
  ~LinkPair() {
    a->close();
    b->close();
  }
};

Stream linkThroughput(size_t size, int count) {
  LinkPair p;
  std::vector<uint8_t> data(size, 0x5a), in(size);
  const long sleeps = sleepsSoFar();
  const auto start = Clock::now();
  std::thread receiver([&] {
    pinEnd(1);
    for (int i = 0; i < count; ++i) p.b->receivePacket(in.data(), in.size());
  });
  for (int i = 0; i < count; ++i) p.a->sendPacket(data.data(), data.size());
  receiver.join();
  return {double(size) * count / std::chrono::duration<double>(Clock::now() - start).count() / 1e6,
          double(sleepsSoFar() - sleeps) / count};
}

struct Rtt {
  double median = 0, p99 = 0;
  double sleeps = 0;  // times a thread of this process went to sleep, per round trip
};

Rtt summarize(std::vector<double> us, long sleeps) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100], double(sleeps) / double(us.size())};
}

Rtt bareRoundTrips(int count) {
  BarePair p;
  uint8_t small[33] = {};
  std::thread echo([&] {
    pinEnd(1);
    ENetEvent e;
    for (int i = 0; i < count;) {
      if (enet_host_service(p.b, &e, 1000) > 0 && e.type == ENET_EVENT_TYPE_RECEIVE) {
        bareSend(p.b, p.toA, e.packet->data, e.packet->dataLength);
        enet_packet_destroy(e.packet);
        ++i;
      }
    }
  });
  std::vector<double> us;
  const long sleeps = sleepsSoFar();
  for (int i = 0; i < count; ++i) {
    const auto t = Clock::now();
    bareSend(p.a, p.toB, small, sizeof small);
    bareReceive(p.a);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
  }
  const long slept = sleepsSoFar() - sleeps;
  echo.join();
  return summarize(us, slept);
}

Rtt linkRoundTrips(int count) {
  LinkPair p;
  uint8_t small[33] = {};
  std::thread echo([&] {
    pinEnd(1);
    uint8_t b[33];
    for (int i = 0; i < count; ++i) {
      p.b->receivePacket(b, sizeof b);
      p.b->sendPacket(b, sizeof b);
    }
  });
  std::vector<double> us;
  uint8_t in[33];
  const long sleeps = sleepsSoFar();
  for (int i = 0; i < count; ++i) {
    const auto t = Clock::now();
    p.a->sendPacket(small, sizeof small);
    p.a->receivePacket(in, sizeof in);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
  }
  const long slept = sleepsSoFar() - sleeps;
  echo.join();
  return summarize(us, slept);
}

// MB/s of 64-KiB messages both ways between two plain transports (frames over
// the link), counting the bytes of both directions.
double transportThroughput(int count) {
  sockaddr_storage sa, sb;
  const int fa = boundSocket(&sa), fb = boundSocket(&sb);
  SkyreachTransport a(fa, sb, sa, nullptr, "127.0.0.1", 1, {}, false, 0);
  SkyreachTransport b(fb, sa, sb, nullptr, "127.0.0.1", 1, {}, false, 1);
  auto waiting = std::async(std::launch::async, [&] {
    pinEnd(1);
    return b.connect();
  });
  if (!a.connect().empty() || !waiting.get().empty()) std::exit(1);
  std::vector<uint8_t> body(65536);
  fillData(body.data(), body.size(), "random");
  auto pump = [&](SkyreachTransport& from, int fromEnd, SkyreachTransport& to) {
    pinEnd(fromEnd);
    std::thread reader([&] {
      pinEnd(1 - fromEnd);
      for (int i = 0; i < count; ++i) to.readMsg();
    });
    GrowBuffer frame;
    for (int i = 0; i < count; ++i) {
      MsgPtr m = makeAdminRequest(body);
      from.sendMsg(m, frame);
    }
    reader.join();
  };
  const auto start = Clock::now();
  std::thread ab([&] { pump(a, 0, b); });
  std::thread ba([&] { pump(b, 1, a); });
  ab.join();
  ba.join();
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  a.close();
  b.close();
  return 2.0 * 65536 * count / s / 1e6;
}


using Pki = bench::TempPki;

// An mbedTLS server on a link: echoes every byte it reads. Each record it
// writes is one packet, and it reads the client's records as header and rest.
class TlsEcho {
 public:
  TlsEcho(ReliableUdpLink& link, const Pki& pki) : link_(link) {
    mbedtls_ssl_init(&ssl_);
    mbedtls_ssl_config_init(&conf_);
    mbedtls_x509_crt_init(&cert_);
    mbedtls_pk_init(&key_);
    mbedtls_entropy_init(&entropy_);
    mbedtls_ctr_drbg_init(&drbg_);
    mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, nullptr, 0);
    mbedtls_x509_crt_parse_file(&cert_, pki.file("server.pem").c_str());
    mbedtls_pk_parse_keyfile(&key_, pki.file("server.key").c_str(), nullptr);
    mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                MBEDTLS_SSL_PRESET_DEFAULT);
    mbedtls_ssl_conf_rng(&conf_, mbedtls_ctr_drbg_random, &drbg_);
    mbedtls_ssl_conf_own_cert(&conf_, &cert_, &key_);
    mbedtls_ssl_setup(&ssl_, &conf_);
    mbedtls_ssl_set_bio(&ssl_, this, bioSend, bioRecv, nullptr);
    thread_ = std::thread([this] { run(); });
  }
  ~TlsEcho() {
    thread_.join();
    mbedtls_ssl_free(&ssl_);
    mbedtls_ssl_config_free(&conf_);
    mbedtls_x509_crt_free(&cert_);
    mbedtls_pk_free(&key_);
    mbedtls_ctr_drbg_free(&drbg_);
    mbedtls_entropy_free(&entropy_);
  }

 private:
  static int bioSend(void* ctx, const unsigned char* buf, size_t len) {
    auto* self = static_cast<TlsEcho*>(ctx);
    const int r = self->link_.trySendPacket(buf, len);
    if (r == ReliableUdpLink::WANT_WRITE) return MBEDTLS_ERR_SSL_WANT_WRITE;
    return r > 0 ? r : MBEDTLS_ERR_NET_SEND_FAILED;
  }
  static int bioRecv(void* ctx, unsigned char* buf, size_t len) {
    auto* self = static_cast<TlsEcho*>(ctx);
    const int r = self->link_.tryReceivePacket(buf, len);
    if (r == ReliableUdpLink::WANT_READ) return MBEDTLS_ERR_SSL_WANT_READ;
    return r >= 0 ? r : MBEDTLS_ERR_NET_RECV_FAILED;
  }
  void wait(int ret) {
    if (ret == MBEDTLS_ERR_SSL_WANT_WRITE)
      link_.waitWritable(1000);
    else
      link_.waitReadable(1000);
  }
  void run() {
    int ret;
    while ((ret = mbedtls_ssl_handshake(&ssl_)) != 0) {
      if (ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE) return;
      wait(ret);
    }
    std::vector<unsigned char> buffer(16384);
    for (;;) {
      ret = mbedtls_ssl_read(&ssl_, buffer.data(), buffer.size());
      if (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE) {
        if (mbedtls_ssl_get_bytes_avail(&ssl_) == 0) wait(ret);
        continue;
      }
      if (ret <= 0) return;
      for (int at = 0; at < ret;) {
        const int w = mbedtls_ssl_write(&ssl_, buffer.data() + at, static_cast<size_t>(ret - at));
        if (w == MBEDTLS_ERR_SSL_WANT_WRITE || w == MBEDTLS_ERR_SSL_WANT_READ) {
          wait(w);
          continue;
        }
        if (w < 0) return;
        at += w;
      }
    }
  }

  ReliableUdpLink& link_;
  mbedtls_ssl_context ssl_;
  mbedtls_ssl_config conf_;
  mbedtls_x509_crt cert_;
  mbedtls_pk_context key_;
  mbedtls_entropy_context entropy_;
  mbedtls_ctr_drbg_context drbg_;
  std::thread thread_;
};

// MB/s of 64-KiB messages both ways through a TLS transport: the client
// writes while it reads the server's echo, counting both directions.
double tlsTransportThroughput(const Pki& pki, int count) {
  test::FakeApplication app;
  app.set("/General/SSLCAFile", wxString::FromUTF8(pki.file("ca.pem")));
  sockaddr_storage sa, sb;
  const int fa = boundSocket(&sa), fb = boundSocket(&sb);
  SkyreachTransport client(fa, sb, sa, &app, "127.0.0.1", 1, {}, true, 0);
  ReliableUdpLink server(fb, sa, sb, {}, 1);
  std::unique_ptr<TlsEcho> echo;
  auto waiting = std::async(std::launch::async, [&] {
    pinEnd(1);
    const std::string e = server.open();
    if (e.empty()) echo = std::make_unique<TlsEcho>(server, pki);
    return e;
  });
  const wxString failure = client.connect();
  if (!waiting.get().empty()) std::exit(1);
  double rate = 0;
  {
    if (!failure.empty()) {
      std::fprintf(stderr, "TLS connect: %s\n", failure.utf8_str().data());
      std::exit(1);
    }
    std::vector<uint8_t> body(65536);
    fillData(body.data(), body.size(), "random");
    const auto start = Clock::now();
    std::thread reader([&] {
      for (int i = 0; i < count; ++i) client.readMsg();
    });
    GrowBuffer frame;
    for (int i = 0; i < count; ++i) {
      MsgPtr m = makeAdminRequest(body);
      client.sendMsg(m, frame);
    }
    reader.join();
    rate = 2.0 * 65536 * count / std::chrono::duration<double>(Clock::now() - start).count() / 1e6;
    client.close();
    server.close();
    echo.reset();
  }
  return rate;
}

}  // namespace
}  // namespace tw::bench

int main(int argc, char** argv) {
  using namespace tw::bench;
  Args args(argc, argv);
  enet_initialize();
  const bool only = argc > 1 && (std::strcmp(argv[1], "rtt") == 0 || std::strcmp(argv[1], "stream") == 0);
  int rounds = !only && argc > 1 ? std::atoi(argv[1]) : args.quick ? 3 : 5;
  if (rounds <= 0) rounds = 5;
  // A round's share of each figure.
  const int big = args.quick ? 4 : 16;        // 1-MiB writes
  const int small = args.quick ? 64 : 256;    // 64-KiB writes
  const int trips = args.quick ? 200 : 1000;  // round trips
  pinEnd(0);

  // 64 KiB writes; sleepsPerWrite gets the sleeps per write of the timed
  // rounds.
  auto streams = [&](Alternated* sleepsPerWrite) {
    std::vector<double> linkSleeps, bareSleeps;
    const Alternated a = alternate(
        rounds,
        [&] {
          const Stream s = linkThroughput(65536, small);
          linkSleeps.push_back(s.sleeps);
          return s.mbs;
        },
        [&] {
          const Stream s = bareThroughput(65536, small);
          bareSleeps.push_back(s.sleeps);
          return s.mbs;
        });
    sleepsPerWrite->figure.assign(linkSleeps.begin() + 1, linkSleeps.end());
    sleepsPerWrite->baseline.assign(bareSleeps.begin() + 1, bareSleeps.end());
    return a;
  };
  std::vector<Rtt> linkRtts, bareRtts;
  auto roundTrips = [&] {
    return alternate(
        rounds,
        [&] {
          linkRtts.push_back(linkRoundTrips(trips));
          return linkRtts.back().median;
        },
        [&] {
          bareRtts.push_back(bareRoundTrips(trips));
          return bareRtts.back().median;
        });
  };
  // The p99s and sleeps of the timed rounds, the warm-up pair left out.
  auto tail = [&](double Rtt::*field) {
    Alternated a;
    for (size_t i = 1; i < linkRtts.size() && i < bareRtts.size(); ++i) {
      a.figure.push_back(linkRtts[i].*field);
      a.baseline.push_back(bareRtts[i].*field);
    }
    return a;
  };
  if (only && std::strcmp(argv[1], "rtt") == 0) {
    const Alternated m = roundTrips(), sleeps = tail(&Rtt::sleeps);
    for (size_t i = 0; i < m.figure.size(); ++i)
      std::printf("round trip median: link %.1f us, bare ENet %.1f us, ratio %.2f; sleeps per round trip: link %.2f, "
                  "bare %.2f\n",
                  m.figure[i], m.baseline[i], m.ratios()[i], sleeps.figure[i], sleeps.baseline[i]);
    return 0;
  }
  Alternated writeSleeps;
  if (only) {
    const Alternated m = streams(&writeSleeps);
    for (size_t i = 0; i < m.figure.size(); ++i)
      std::printf("64 KiB writes: link %.1f MB/s, bare ENet %.1f MB/s, ratio %.2f; sleeps per write: link %.2f, bare "
                  "%.2f\n",
                  m.figure[i], m.baseline[i], m.ratios()[i], writeSleeps.figure[i], writeSleeps.baseline[i]);
    return 0;
  }

  const Alternated w64 = streams(&writeSleeps);
  const Alternated w1m = alternate(
      rounds, [&] { return linkThroughput(1 << 20, big).mbs; }, [&] { return bareThroughput(1 << 20, big).mbs; });
  const Alternated rttMedian = roundTrips(), rttP99 = tail(&Rtt::p99), sleeps = tail(&Rtt::sleeps);
  const double plain = transportThroughput(small);
  Pki pki("rudp_bench_pki");
  const double tls = pki.ok ? tlsTransportThroughput(pki, small) : 0;
  if (args.json) {
    JsonReport report;
    report.add("link 64 KiB writes", "bare ENet 64 KiB writes", w64, "MB/s");
    report.add("link 1 MiB writes", "bare ENet 1 MiB writes", w1m, "MB/s");
    report.add("link 33-byte round trip median", "bare ENet 33-byte round trip median", rttMedian, "us");
    report.add("link 33-byte round trip p99", "bare ENet 33-byte round trip p99", rttP99, "us");
    report.add("link sleeps per round trip", "bare ENet sleeps per round trip", sleeps, "");
    report.add("link sleeps per 64 KiB write", "bare ENet sleeps per 64 KiB write", writeSleeps, "");
    report.add("transport plain 64 KiB both ways", plain, "MB/s");
    report.add("transport TLS 64 KiB both ways", tls, "MB/s");
    report.print("rudp_bench");
    return 0;
  }
  std::printf("rudp_bench: %d rounds, each figure alternating with its baseline after a warm-up pair\n", rounds);
  auto print = [](const char* name, const Alternated& a, const char* unit, double goal, bool higherIsBetter) {
    printRatio(name, a.figureMedian(), unit, "bare ENet", a.baselineMedian(), goal, higherIsBetter);
    std::printf("  ratios of the rounds:");
    for (double r : a.ratios()) std::printf(" %.2f", r);
    std::printf("\n");
  };
  print("link, 64 KiB writes", w64, "MB/s", 0.8, true);
  print("link, thread sleeps per 64 KiB write", writeSleeps, "", -1, false);
  print("link, 1 MiB writes", w1m, "MB/s", 0.8, true);
  print("link, 33-byte round trip median", rttMedian, "us", 1.5, false);
  print("link, 33-byte round trip p99", rttP99, "us", -1, false);
  print("link, thread sleeps per round trip", sleeps, "", -1, false);
  printRatio("transport plain, 64 KiB both ways", plain, "MB/s", "link, 64 KiB writes", w64.figureMedian(), 0.8);
  printRatio("transport TLS, 64 KiB both ways", tls, "MB/s", "transport plain", plain, 0.7);
  return 0;
}
