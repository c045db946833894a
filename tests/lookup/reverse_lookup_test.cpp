// The reverse-connection listeners in process: the real connection manager,
// simhubs that dial the client on loopback, plain and TLS, and peers that
// misbehave before or during the handshake.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "common/bus_values.h"
#include "common/connection_event.h"
#include "link/connection_manager.h"
#include "lookup/reverse_lookup_service.h"
#include "tests/conn/conn_fixture.h"
#include "tests/link/link_test_util.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/bus_collector.h"
#include "tests/support/proc_counts.h"
#include "tests/support/pump.h"
#include "tools/simhub/simhub.h"

namespace tw {
namespace {

using Clock = std::chrono::steady_clock;

// A port nobody listens on just now: the listener reads its port from the
// settings, so it cannot be given 0.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A raw connection to the listener: -1 when refused.
int dialRaw(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

size_t openDescriptors() { return test::countEntries("/proc/self/fd"); }
size_t threads() { return test::countEntries("/proc/self/task"); }

// A peer that says nothing: whether what the listener sent has arrived, and
// whether the listener has closed its side. Reads whatever is there.
bool received(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}
bool closedByListener(int fd) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
}

simhub::Options dialer(int port, const std::string& serial, const std::string& cert = "server") {
  simhub::Options o = test::hubOptions(cert != "");
  if (!cert.empty()) {
    o.certFile = test::pki(cert + ".pem");
    o.keyFile = test::pki(cert + ".key");
  }
  o.dial = "127.0.0.1:" + std::to_string(port);
  o.serverSerial = serial;
  return o;
}

// How many times a dialling hub got through.
int dialled(const simhub::SimHub& hub) {
  int n = 0;
  for (const auto& e : hub.events()) n += e.rfind("DIALLED ", 0) == 0;
  return n;
}

struct ReverseTest : ::testing::Test {
  void SetUp() override {
    if (test::pkiDir().empty()) GTEST_SKIP() << "no test PKI (TW_TEST_PKI)";
    app.set("/General/AutoFind", "0");
    app.set("/General/AutoRefreshLookupPeriod", "0");
    app.set("/General/SSLCAFile", wxString::FromUTF8(test::pki("ca.pem").c_str()));
    app.set("/General/ReverseLookupPort", wxString::Format("%d", plainPort));
    app.set("/General/SSLReverseLookupPort", wxString::Format("%d", sslPort));
    manager = std::make_unique<ConnectionManager>(&app, slot);
  }
  void TearDown() override {
    if (!manager) return;
    busPost(BUS_DRIVER_BRIDGE_STOPPED);
    EXPECT_TRUE(test::pumpUntil([&] { return stopped.size() == 1; }, 20000));
    manager.reset();
  }
  ReverseListenerService* listener(bool ssl) {
    return dynamic_cast<ReverseListenerService*>(manager->lookupServices()[ssl ? 4 : 3].get());
  }
  void control(const char* name, int action) {
    LookupStateControlEvent c;
    c.serviceName = name;
    c.action = action;
    busPost(BUS_LOOKUP_STATE_CONTROL, c);
    test::pumpUntil([] { return false; }, 50);
  }
  // Starts a listener and waits until it says it listens; false (with the
  // test skipped) on a machine whose resolver offers no listening address.
  bool listen(const char* name) {
    control(name, LookupStateControlEvent::kStart);
    const std::string word = std::string(name) + "LookupService ";
    EXPECT_TRUE(test::pumpUntil([&] { return log.has(word + "listening") || log.has("Failed to initialize"); }, 30000))
        << log.all();
    if (log.has("getaddrinfo")) {
      // Address-configured resolution ignores loopback.
      return false;
    }
    return log.has(word + "listening on port");
  }
  // The links that came up: host, serial and secure flag.
  std::vector<std::tuple<std::string, std::string, bool>> up() {
    std::vector<std::tuple<std::string, std::string, bool>> out;
    for (const auto& r : states.records())
      if (r.payload->state == 3)
        out.emplace_back(r.payload->host.utf8_string(), r.payload->serverSerial.utf8_string(), r.payload->secure);
    return out;
  }
  bool isUp(const std::string& serial) {
    for (const auto& u : up())
      if (std::get<1>(u) == serial) return true;
    return false;
  }

  const int plainPort = freePort();
  const int sslPort = freePort();
  test::LogCapture log;
  test::FakeApplication app;
  test::RecordingDriver driver;
  DriverSlot slot{&driver};
  test::BusCollector<ConnectionEvent> states{BUS_CONNECTION_CHANGED};
  test::BusCollector<> stopped{BUS_CONNECTION_MANAGER_STOPPED};
  std::unique_ptr<ConnectionManager> manager;
};

TEST_F(ReverseTest, DialersBecomeConnectionsNamedByAddress) {
  // A hub that dials before the client listens keeps trying.
  simhub::Options early = dialer(plainPort, "SIM-PLAIN", "");
  early.redialMs = 200;
  simhub::SimHub plain(early);
  ASSERT_EQ(plain.startError(), "");
  ASSERT_TRUE(test::pumpUntil([&] { return !plain.events().empty(); }, 30000));
  EXPECT_EQ(plain.events().at(0).rfind("DIAL FAILED 127.0.0.1:", 0), 0u) << plain.events().at(0);
  if (!listen("Reverse") || !listen("SSLReverse")) GTEST_SKIP() << "no address-configured listening address";
  ASSERT_TRUE(test::pumpUntil([&] { return isUp("SIM-PLAIN"); }, 30000)) << log.all();
  EXPECT_EQ(up().at(0), std::make_tuple(std::string("127.0.0.1"), std::string("SIM-PLAIN"), false));

  // A server whose certificate the CA does not vouch for is dropped; the
  // listener takes the next one.
  simhub::SimHub untrusted(dialer(sslPort, "SIM-UNTRUSTED", "untrusted-server"));
  ASSERT_TRUE(test::pumpUntil([&] { return log.has("Reverse SSL Error"); }, 30000)) << log.all();
  simhub::SimHub secure(dialer(sslPort, "SIM-TLS"));
  ASSERT_TRUE(test::pumpUntil([&] { return isUp("SIM-TLS"); }, 30000)) << log.all();
  EXPECT_EQ(up().size(), 2u);
  EXPECT_EQ(up().at(1), std::make_tuple(std::string("127.0.0.1"), std::string("SIM-TLS"), true));
  EXPECT_FALSE(isUp("SIM-UNTRUSTED"));

  // A stop closes the listening socket and keeps what was handed over.
  const auto before = Clock::now();
  control("Reverse", LookupStateControlEvent::kStop);
  // One listening wait (1 s) at most, with room for a loaded machine; a stop
  // that waited out a handshake limit would take 10 s.
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(5));
  EXPECT_TRUE(test::pumpUntil([&] { return log.has("ReverseLookupService stopped"); }));
  EXPECT_EQ(dialRaw(plainPort), -1) << "refused after the stop";
  EXPECT_EQ(manager->getConnectionCount(), 2u);
  EXPECT_FALSE(listener(false)->isRunning());
  EXPECT_TRUE(listener(true)->isRunning());
}

TEST_F(ReverseTest, PortsThatCannotListenLeaveTheServiceRunning) {
  struct Case {
    const char* port;
    bool resolverRefuses;
  } cases[] = {{"0", true}, {"70000", true}, {"in use", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    log.clear();
    std::unique_ptr<test::FakeApplication> other;
    std::unique_ptr<ReverseLookupService> first;
    if (std::string(c.port) == "in use") {
      // Another client on this machine listens on the port already.
      other = std::make_unique<test::FakeApplication>();
      other->set("/General/ReverseLookupPort", wxString::Format("%d", plainPort));
      first = std::make_unique<ReverseLookupService>(other.get());
      first->start();
      ASSERT_TRUE(test::pumpUntil([&] { return log.has("listening on port") || log.has("getaddrinfo"); }, 30000));
      if (log.has("getaddrinfo")) GTEST_SKIP() << "no address-configured listening address";
      log.clear();
      app.set("/General/ReverseLookupPort", wxString::Format("%d", plainPort));
    } else {
      app.set("/General/ReverseLookupPort", c.port);
    }
    control("Reverse", LookupStateControlEvent::kStart);
    ASSERT_TRUE(test::pumpUntil([&] { return log.has("Failed to initialize the ReverseLookupService due to an error"); },
                                30000))
        << log.all();
    EXPECT_EQ(log.has("Error '"), c.resolverRefuses) << log.all();
    EXPECT_TRUE(listener(false)->isRunning());
    if (first) {
      // The first listener still takes connections.
      int fd = dialRaw(plainPort);
      EXPECT_GE(fd, 0);
      if (fd >= 0) ::close(fd);
      first->shutdown();
    }
    control("Reverse", LookupStateControlEvent::kStop);
    EXPECT_FALSE(listener(false)->isRunning());
  }
}

TEST_F(ReverseTest, StalledHandshakesDoNotHoldTheListener) {
  if (!listen("SSLReverse")) GTEST_SKIP() << "no address-configured listening address";
  // A hub that connects and then says nothing, or a byte every two seconds
  // (which keeps any single read alive), dialling again each time it is
  // dropped. The hub that dials next waits for one handshake limit at most.
  const std::pair<simhub::Options::Stall, const char*> stalls[] = {{simhub::Options::Stall::Silent, "silent"},
                                                                   {simhub::Options::Stall::Trickle, "trickle"}};
  for (const auto& [stall, name] : stalls) {
    SCOPED_TRACE(name);
    simhub::Options o = dialer(sslPort, std::string("SIM-STALL-") + name);
    o.dialStall = stall;
    o.redialMs = 200;
    simhub::SimHub staller(o);
    ASSERT_TRUE(test::pumpUntil([&] { return dialled(staller) >= 1; }, 30000));
    const std::string serial = std::string("SIM-AFTER-") + name;
    simhub::SimHub secure(dialer(sslPort, serial));
    const auto before = Clock::now();
    EXPECT_TRUE(test::pumpUntil([&] { return isUp(serial); }, 30000)) << log.all();
    // One handshake limit (10 s), not two: the staller's next dial is not
    // served ahead of the hub that was waiting.
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(20)) << "the stalled handshake ends at its limit";
    EXPECT_TRUE(test::pumpUntil([&] { return dialled(staller) >= 2; }, 30000)) << "dropped, it dials again";
  }

  // A stop in the middle of a stalled handshake returns at once.
  simhub::Options o = dialer(sslPort, "SIM-STALL-AT-STOP");
  o.dialStall = simhub::Options::Stall::Silent;
  simhub::SimHub staller(o);
  ASSERT_EQ(staller.startError(), "");
  test::pumpUntil([] { return false; }, 1500);  // taken by the listener's next poll
  const auto stopAt = Clock::now();
  control("SSLReverse", LookupStateControlEvent::kStop);
  // One listening wait (1 s) on an idle machine; a stop that waited for the
  // stalled handshake would take most of its 10 s limit.
  EXPECT_LT(Clock::now() - stopAt, std::chrono::seconds(5));
}

TEST_F(ReverseTest, SilentPeersDoNotKeepAHubOut) {
  const size_t threadsBefore = threads();
  const size_t descriptorsBefore = openDescriptors();
  if (!listen("SSLReverse")) GTEST_SKIP() << "no address-configured listening address";
  // Three peers connect and never answer the client's hello of the
  // handshake. Each has its hello, so each handshake is under way.
  std::vector<int> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(dialRaw(sslPort));
    ASSERT_GE(silent.back(), 0);
  }
  EXPECT_TRUE(test::pumpUntil([&] {
    for (int fd : silent)
      if (!received(fd)) return false;
    return true;
  })) << "the handshakes run one at a time";

  // A real hub dials in and gets through while all three still hold their
  // handshakes, well inside the 10 s each of them may take.
  auto hub = std::make_unique<simhub::SimHub>(dialer(sslPort, "SIM-BESIDE-SILENT"));
  ASSERT_TRUE(test::pumpUntil([&] { return isUp("SIM-BESIDE-SILENT"); })) << log.all();
  for (int fd : silent) EXPECT_FALSE(closedByListener(fd)) << "a silent peer's handshake ran out first";

  // The stop ends the handshakes in progress and leaves nothing behind.
  const auto stopAt = Clock::now();
  control("SSLReverse", LookupStateControlEvent::kStop);
  // One listening wait (1 s) on an idle machine; a stop that waited for the
  // silent handshakes would take most of their 10 s limit.
  EXPECT_LT(Clock::now() - stopAt, std::chrono::seconds(5));
  EXPECT_TRUE(test::pumpUntil([&] { return log.has("SSLReverseLookupService stopped"); }));
  for (int fd : silent) {
    EXPECT_TRUE(test::pumpUntil([&] { return closedByListener(fd); })) << "its socket closed";
    ::close(fd);
  }
  EXPECT_TRUE(isUp("SIM-BESIDE-SILENT"));
  // The hub's link ends at the client's ping time-out once the hub has gone.
  hub.reset();
  EXPECT_TRUE(test::pumpUntil([&] { return manager->getConnectionCount() == 0; })) << log.all();
  EXPECT_TRUE(test::pumpUntil([&] { return threads() <= threadsBefore; })) << threads() << " > " << threadsBefore;
  EXPECT_TRUE(test::pumpUntil([&] { return openDescriptors() <= descriptorsBefore; }))
      << openDescriptors() << " > " << descriptorsBefore;
}

TEST_F(ReverseTest, PeersBeyondTheHandshakeBoundWaitTheirTurn) {
  if (!listen("SSLReverse")) GTEST_SKIP() << "no address-configured listening address";
  const size_t bound = ReverseListenerService::MAX_HANDSHAKES;
  std::vector<int> silent;
  for (size_t i = 0; i < bound + 2; ++i) {
    silent.push_back(dialRaw(sslPort));
    ASSERT_GE(silent.back(), 0);
  }
  auto inHandshake = [&] {
    size_t n = 0;
    for (int fd : silent) n += received(fd);
    return n;
  };
  // The two beyond the bound wait in the backlog until a held handshake ends
  // at its limit (and says so), and then get theirs.
  bool beforeASlotFreed = false;
  EXPECT_TRUE(test::pumpUntil([&] {
    const size_t n = inHandshake();
    if (n > bound && !log.has("Reverse SSL Error")) beforeASlotFreed = true;
    return n == silent.size();
  }));
  EXPECT_FALSE(beforeASlotFreed) << "more than " << bound << " handshakes at once";
  control("SSLReverse", LookupStateControlEvent::kStop);
  for (int fd : silent) ::close(fd);
}

TEST_F(ReverseTest, AcceptAndNagleFailuresAreSurvived) {
  ReverseListenerService* plain = listener(false);
  std::atomic<int> acceptCalls{0};
  plain->acceptCall = [&](int fd, sockaddr* address, socklen_t* length) {
    // A caller gone before it was taken, then no descriptor to spare, then
    // the real thing.
    switch (acceptCalls++) {
      case 0: errno = ECONNABORTED; return -1;
      case 1: errno = EMFILE; return -1;
      default: return ::accept4(fd, address, length, SOCK_CLOEXEC);
    }
  };
  std::atomic<int> noDelayCalls{0};
  plain->noDelayCall = [&](int fd) {
    if (noDelayCalls++ == 0) {
      errno = EINVAL;
      return false;
    }
    int one = 1;
    return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
  };
  if (!listen("Reverse")) GTEST_SKIP() << "no address-configured listening address";
  const size_t descriptors = openDescriptors();

  int dropped = dialRaw(plainPort);
  ASSERT_GE(dropped, 0);
  ASSERT_TRUE(test::pumpUntil([&] { return log.has("setting TCP_NODELAY for client"); }, 30000)) << log.all();
  // The listener closed its side: the peer sees the end.
  char byte;
  EXPECT_EQ(::recv(dropped, &byte, 1, 0), 0);
  ::close(dropped);
  EXPECT_EQ(log.count("for reverse socket accept; retrying"), 1) << "one warning a burst";
  EXPECT_TRUE(test::pumpUntil([&] { return openDescriptors() <= descriptors; }));

  simhub::SimHub hub(dialer(plainPort, "SIM-LATER", ""));
  EXPECT_TRUE(test::pumpUntil([&] { return isUp("SIM-LATER"); }, 30000)) << log.all();
  EXPECT_FALSE(log.has("E Error"));
}

}  // namespace
}  // namespace tw
