#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <random>
#include <csignal>
#include <sys/wait.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "tools/delayproxy/delayproxy.h"

namespace {

using Clock = std::chrono::steady_clock;

int listenLoopback(int& port) {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(0, ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a));
  EXPECT_EQ(0, ::listen(l, 4));
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return l;
}

int connectLoopback(int port) {
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  EXPECT_EQ(0, ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a));
  return c;
}

bool sendAll(int fd, const std::vector<char>& b) {
  size_t off = 0;
  while (off < b.size()) {
    ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

// Everything until the peer's end of stream.
std::vector<char> readToEnd(int fd) {
  std::vector<char> out, buf(65536);
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
}

std::vector<char> randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<char> b(n);
  for (auto& c : b) c = char(rng());
  return b;
}

// A proxy in front of a listener of the test's own; the test accepts the
// relayed connection itself.
struct Relay {
  int listener = -1, target = 0;
  std::unique_ptr<delayproxy::Proxy> proxy;
  explicit Relay(int delayMs, uint64_t rate = 0) {
    listener = listenLoopback(target);
    delayproxy::Options o;
    o.targetPort = target;
    o.delayMs = delayMs;
    o.bytesPerSecond = rate;
    proxy = std::make_unique<delayproxy::Proxy>(o);
  }
  ~Relay() { ::close(listener); }
  std::pair<int, int> connectPair() {
    int c = connectLoopback(proxy->port());
    int s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    return {c, s};
  }
};

TEST(DelayProxy, BothDirectionsArriveWholeInOrderAndTheEndOfStreamFollows) {
  Relay relay(5);
  auto [c, s] = relay.connectPair();
  auto up = randomBytes(8 << 20, 1), down = randomBytes(3 << 20, 2);
  // Both directions at once: each is held apart, and the ends pass on too.
  std::thread clientSide([&, c = c] {
    ASSERT_TRUE(sendAll(c, up));
    ::shutdown(c, SHUT_WR);
  });
  std::thread serverSide([&, s = s] {
    ASSERT_TRUE(sendAll(s, down));
    ::shutdown(s, SHUT_WR);
  });
  auto atServer = readToEnd(s);
  auto atClient = readToEnd(c);
  clientSide.join();
  serverSide.join();
  EXPECT_TRUE(atServer == up) << atServer.size() << " of " << up.size() << " bytes, or changed";
  EXPECT_TRUE(atClient == down) << atClient.size() << " of " << down.size() << " bytes, or changed";
  ::close(c);
  ::close(s);
}

TEST(DelayProxy, ARoundTripTakesAtLeastTwiceTheDelay) {
  Relay relay(40);
  auto [c, s] = relay.connectPair();
  std::thread echo([s = s] {
    char b[16];
    ssize_t n;
    while ((n = ::recv(s, b, sizeof b, 0)) > 0) ::send(s, b, size_t(n), MSG_NOSIGNAL);
  });
  for (int i = 0; i < 3; ++i) {
    auto t0 = Clock::now();
    ASSERT_EQ(1, ::send(c, "x", 1, MSG_NOSIGNAL));
    char b = 0;
    ASSERT_EQ(1, ::recv(c, &b, 1, 0));
    EXPECT_EQ('x', b);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(80));
  }
  ::shutdown(c, SHUT_RDWR);
  echo.join();
  ::close(c);
  ::close(s);
}

TEST(DelayProxy, TheRateCapHoldsBulkBack) {
  const uint64_t rate = 4 << 20;  // 4 MiB/s
  Relay relay(0, rate);
  auto [c, s] = relay.connectPair();
  auto bytes = randomBytes(2 << 20, 3);
  auto t0 = Clock::now();
  std::thread sender([&, c = c] {
    ASSERT_TRUE(sendAll(c, bytes));
    ::shutdown(c, SHUT_WR);
  });
  auto got = readToEnd(s);
  auto took = std::chrono::duration<double>(Clock::now() - t0).count();
  sender.join();
  EXPECT_EQ(bytes.size(), got.size());
  // The first read may leave at once; everything after it waits for the wire.
  EXPECT_GE(took, double(bytes.size() - 65536) / double(rate));
  ::close(c);
  ::close(s);
}

TEST(DelayProxy, StopEndsConnectionsThatAreStillBusy) {
  Relay relay(20);
  auto [c, s] = relay.connectPair();
  // The server side never reads: the relay holds what it can and then pushes
  // back on the sender, which is blocked when the proxy stops.
  std::thread sender([c = c] {
    std::vector<char> chunk(1 << 20, 'a');
    while (sendAll(c, chunk)) {
    }
  });
  while (relay.proxy->accepted() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  relay.proxy->stop();
  // The client sees its connection end; the sender's write fails.
  ::shutdown(c, SHUT_RD);
  sender.join();
  ::close(c);
  ::close(s);
}

TEST(DelayProxy, AnUnreachableTargetClosesTheClient) {
  int port = 0;
  ::close(listenLoopback(port));  // a port nobody listens on now
  delayproxy::Options o;
  o.targetPort = port;
  delayproxy::Proxy proxy(o);
  int c = connectLoopback(proxy.port());
  char b;
  EXPECT_EQ(0, ::recv(c, &b, 1, 0));
  ::close(c);
}

TEST(DelayProxy, AddressesAreSplitOrRefused) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  } cases[] = {
      {"127.0.0.1:7575", true, "127.0.0.1", 7575}, {"[::1]:80", true, "::1", 80},
      {"host:0", true, "host", 0},                 {"host", false, "", 0},
      {"host:", false, "", 0},                     {":80", false, "", 0},
      {"host:70000", false, "", 0},                {"host:8x", false, "", 0},
  };
  for (const auto& k : cases) {
    std::string host;
    int port = -1;
    EXPECT_EQ(k.ok, delayproxy::splitAddress(k.text, host, port)) << k.text;
    if (k.ok) {
      EXPECT_EQ(k.host, host) << k.text;
      EXPECT_EQ(k.port, port) << k.text;
    }
  }
}

TEST(DelayProxy, TheProgramPrintsItsPortRelaysAndEndsOnTerm) {
  int port = 0;
  int l = listenLoopback(port);
  int out[2];
  ASSERT_EQ(0, ::pipe(out));
  std::string to = "127.0.0.1:" + std::to_string(port);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::execl(DELAYPROXY_PATH, "delayproxy", "--to", to.c_str(), "--delay", "1", "--rate", "0", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  FILE* p = ::fdopen(out[0], "r");
  int proxyPort = 0;
  ASSERT_EQ(1, std::fscanf(p, "LISTENING %d", &proxyPort));
  int c = connectLoopback(proxyPort);
  int s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_TRUE(sendAll(c, {'h', 'i'}));
  char b[2];
  ASSERT_EQ(2, ::recv(s, b, 2, MSG_WAITALL));
  // Ends with connections still open.
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(c);
  ::close(s);
  ::close(l);
  std::fclose(p);
}

TEST(DelayProxy, TheProgramRefusesBadOptions) {
  for (const char* args : {"", "--to host", "--to h:1 --delay -1", "--to h:1 --rate x", "--to h:1 --bogus 1",
                           "--to h:1 --delay"}) {
    std::string cmd = std::string(DELAYPROXY_PATH) + " " + args + " 2>/dev/null";
    int rc = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 2) << args;
  }
}

}  // namespace
