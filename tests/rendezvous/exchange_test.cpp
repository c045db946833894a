// One rendezvous attempt on loopback against rdvserver and rdvpunch: the
// handshake in both orders, the server's variations, the time limits, and the
// datagrams an attempt must not act on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "lookup/rendezvous_exchange.h"
#include "tests/rendezvous/serve_check.h"
#include "tests/rendezvous/rdv_peers.h"
#include "tests/support/proc_counts.h"

namespace tw {
namespace {

using namespace rendezvous;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using test::countEntries;

struct ExchangeTest : ::testing::Test {
  void SetUp() override {
    test::showOnlyAddress("127.0.0.2");
    punch.id = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x0f};
    std::random_device rd;
    for (auto& b : punch.id) b = static_cast<uint8_t>(rd());
    punch.pin = {0x01, 0x02, 0x03, 0x04};
    ownId = {0xc1, 0x1e, 0x47};
  }
  void TearDown() override {
    platform::setInterfaceSource([](std::vector<platform::InterfaceRecord>&) { return true; });
    if (hooks.result) ::close(hooks.result->socket);
  }
  void startPeers(std::vector<std::string> serverArgs, const std::string& scenario) {
    ASSERT_TRUE(server.start("127.0.0.1:0", serverArgs)) << server.program.error();
    ASSERT_TRUE(punch.start("127.0.0.1:" + std::to_string(server.port), "127.0.0.3:0", scenario))
        << punch.program.error();
  }
  // Runs one attempt to its end; returns how long it took.
  Clock::duration attempt(const RendezvousTimings& timings = {}) {
    RendezvousContext ctx(hooks, timings);
    ctx.ownId = ownId;
    ctx.ownPin = {9, 9, 9, 9};
    ctx.targetId = punch.id;
    ctx.targetPin = punch.pin;
    ctx.host = "127.0.0.1";
    ctx.port = std::to_string(server.port);
    std::atomic<bool> stopping{false};
    const auto start = Clock::now();
    runRendezvousAttempt(ctx, stopping);
    return Clock::now() - start;
  }
  std::string ownIdText() const { return base58Encode(ownId.data(), ownId.size()); }

  test::RdvServer server;
  test::RdvPunch punch;
  test::RecordingHooks hooks;
  Id ownId{};
};

TEST(RendezvousTimingsTest, DefaultsAreTheProtocolsOwn) {
  const RendezvousTimings t;
  EXPECT_EQ(t.attemptSteps * t.attemptStep, milliseconds(7000));
  EXPECT_EQ(t.receiveTimeout, milliseconds(1000));
  EXPECT_EQ(t.retrySteps * t.retryStep, milliseconds(10000));
  EXPECT_EQ(t.keepAliveIntervalSeconds, 10);
  EXPECT_EQ(t.keepAliveStep, milliseconds(500));
  EXPECT_EQ(t.firstWalkDelay, milliseconds(1000));
  EXPECT_EQ(t.walkSteps * t.walkStep, milliseconds(9000));
  EXPECT_EQ(t.shutdownWait, milliseconds(1500));
}

TEST_F(ExchangeTest, HandshakeInEitherOrderHandsOverTheSocket) {
  struct Case {
    const char* scenario;
    std::vector<std::string> serverArgs;
    int mode;
  };
  const std::vector<Case> cases = {
      {"reply-first", {}, 0},
      {"probe-first", {}, 1},
      {"reply-first", {"--candidates", "same"}, 0},
      {"probe-first", {"--candidates", "a-dead"}, 1},
      {"reply-first", {"--candidates", "b-dead"}, 0},
      // One datagram of the wrong size must not end the handshake.
      {"reply-first", {"--junk", "91"}, 0},
      {"probe-first", {"--junk", "89"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scenario) + (c.serverArgs.empty() ? "" : " " + c.serverArgs[0] + " " + c.serverArgs[1]));
    hooks.result.reset();
    hooks.lines.clear();
    startPeers(c.serverArgs, c.scenario);
    attempt();
    ASSERT_TRUE(hooks.result) << "no connection\n"
                              << ::testing::PrintToString(hooks.lines) << "\n"
                              << ::testing::PrintToString(server.program.lines()) << "\n"
                              << ::testing::PrintToString(punch.program.lines());
    const RendezvousResult& r = *hooks.result;
    EXPECT_EQ(r.mode, c.mode);
    EXPECT_EQ(socketAddressText(r.peerAddress), punch.address);
    EXPECT_EQ(r.peerId, punch.id);
    EXPECT_EQ(r.peerName, c.mode == 1 ? "hub-one" : punch.idText()) << "mode 0 replies echo our own text";
    EXPECT_EQ(test::hexOf(r.serverKey.data(), 32), server.keyOf(ownIdText()));
    EXPECT_EQ(test::hexOf(r.peerKey.data(), 32), server.keyOf(punch.idText()));
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ASSERT_EQ(::getsockname(r.socket, reinterpret_cast<sockaddr*>(&bound), &len), 0) << "the socket is open";
    EXPECT_EQ(socketAddressText(bound), socketAddressText(r.localAddress));
    EXPECT_EQ(socketAddressText(bound).rfind("127.0.0.2:", 0), 0u);
    ASSERT_TRUE(punch.program.waitLine([](const std::string& l) { return l.rfind("PUNCHED ", 0) == 0; }, 10000));
    EXPECT_EQ(punch.punched(), "PUNCHED mode=" + std::to_string(1 - c.mode) + " peer=" + socketAddressText(bound));
    if (c.serverArgs.size() == 2 && c.serverArgs[1] == "same") {
      EXPECT_EQ(punch.program.linesStarting("RX 8 " + socketAddressText(bound)).size(), 2u) << "two identical probes";
    }
    ::close(r.socket);
    hooks.result.reset();
    punch.program.stop();
    server.program.stop();
  }
}

TEST_F(ExchangeTest, AnswerFromAnotherSocketBecomesTheRendezvousAddress) {
  startPeers({"--answer-from", "127.0.0.1:0"}, "reply-first");
  ASSERT_NE(server.answerPort, 0);
  attempt();
  ASSERT_TRUE(hooks.result);
  EXPECT_EQ(hooks.result->mode, 0);
  const std::string client = socketAddressText(hooks.result->localAddress);
  const std::string on = " on=" + std::to_string(server.answerPort);
  ASSERT_EQ(server.datagrams("RX", 1).size(), 2u);  // ours and rdvpunch's
  for (int type : {3, 6}) {
    bool found = false;
    for (const auto& l : server.datagrams("RX", type))
      if (l.find(" " + client + " ") != std::string::npos) {
        found = true;
        EXPECT_NE(l.find(on), std::string::npos) << l;
      }
    EXPECT_TRUE(found) << "type " << type;
  }
}

TEST_F(ExchangeTest, DoubledProbesGetOneReply) {
  startPeers({}, "twice");
  attempt();
  ASSERT_TRUE(hooks.result);
  EXPECT_EQ(hooks.result->mode, 1);
  ASSERT_TRUE(punch.program.waitLine([](const std::string& l) { return l.rfind("PUNCHED ", 0) == 0; }, 10000));
  EXPECT_EQ(punch.program.linesStarting("RX 9 ").size(), 1u);
  EXPECT_GE(punch.program.linesStarting("TX 8 ").size(), 4u);
}

TEST_F(ExchangeTest, SilentPeerEndsTheAttemptInTimeAndClosesTheSocket) {
  startPeers({}, "silent");
  const size_t fdsBefore = countEntries("/proc/self/fd");
  // A minute between keep-alives: a thread that missed the stop would hold
  // the attempt that long, far past the 7 s limit plus one receive wait,
  // however loaded the machine is.
  RendezvousTimings t;
  t.keepAliveIntervalSeconds = 60;
  const auto took = attempt(t);
  EXPECT_FALSE(hooks.result);
  EXPECT_TRUE(hooks.saw("ENDED"));
  EXPECT_GE(took, t.attemptSteps * t.attemptStep);
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_EQ(countEntries("/proc/self/fd"), fdsBefore);
  EXPECT_EQ(server.datagrams("RX", 6).size(), 1u);
}

TEST_F(ExchangeTest, RefusedRegistrationRetriesWithANewKeyTenSecondsLater) {
  startPeers({}, "silent");
  server.program.stop();
  ASSERT_TRUE(server.start("127.0.0.1:0", {"--refuse-register"}));
  RendezvousTimings t;
  t.attemptSteps = 30;  // 15 s
  attempt(t);
  EXPECT_FALSE(hooks.result);
  const auto lines = server.program.lines();
  const auto times = server.program.arrivals();
  std::vector<Clock::time_point> keys;
  std::vector<std::string> keyTexts;
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].rfind("CLIENTKEY ", 0) == 0) {
      keys.push_back(times[i]);
      keyTexts.push_back(lines[i].substr(lines[i].rfind(' ') + 1));
    }
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_NE(keyTexts[0], keyTexts[1]) << "a new key pair";
  const auto gap = keys[1] - keys[0];
  EXPECT_GE(gap, milliseconds(9500));
  EXPECT_LE(gap, milliseconds(13000));
}

TEST_F(ExchangeTest, NoKeepAliveReplyAbortsAtTheSecondKeepAlive) {
  ASSERT_TRUE(server.start("127.0.0.1:0", {"--no-keepalive-ack"}));
  ASSERT_TRUE(punch.start("127.0.0.1:" + std::to_string(server.port), "127.0.0.3:0", "silent"));
  RendezvousTimings t;
  t.keepAliveIntervalSeconds = 1;
  t.attemptSteps = 20;  // 10 s
  const auto took = attempt(t);
  EXPECT_FALSE(hooks.result);
  EXPECT_EQ(server.datagrams("RX", 5).size(), 2u);
  EXPECT_TRUE(hooks.saw("LOG No keep-alive reply"));
  EXPECT_LT(took, milliseconds(8000)) << "aborted before the budget ran out";
}

TEST_F(ExchangeTest, WrongPinNoticesActOnlyFromTheServerAboutTheTarget) {
  // Our target is unknown to the server: it says so, once.
  ASSERT_TRUE(server.start("127.0.0.1:0"));
  RendezvousTimings t;
  t.attemptSteps = 10;
  attempt(t);
  EXPECT_TRUE(hooks.saw("WRONGPIN " + punch.idText() + "-" + punch.pinText()))
      << ::testing::PrintToString(hooks.lines) << ::testing::PrintToString(server.program.lines());
  server.program.stop();

  // A notice about another entry from the server, and one about ours from a
  // socket we never registered with: neither counts.
  hooks.lines.clear();
  ASSERT_TRUE(server.start("127.0.0.1:0", {"--forge-wrong-pin", "2NEpo7TZRRrLZSi2U-3yQ"}));
  attempt(t);
  EXPECT_FALSE(hooks.saw("WRONGPIN"));
  EXPECT_TRUE(hooks.saw("LOG Ignored a rendezvous wrong-PIN notice that does not match " + punch.idText()));
}

TEST_F(ExchangeTest, AnotherIdNeverCompletes) {
  startPeers({}, "other-id");
  RendezvousTimings t;
  t.attemptSteps = 6;
  attempt(t);
  EXPECT_FALSE(hooks.result);
  EXPECT_TRUE(hooks.saw("DEBUG Ignored a rendezvous datagram of type"));
}

// A hub that restarts registers its id again from a new port while the dead
// process's entry still stands. The newest registration must be introduced,
// also when its address sorts before the stale one (127.0.0.3 < 127.0.0.4).
TEST_F(ExchangeTest, ARestartedHubIsIntroducedAtItsNewAddress) {
  ASSERT_TRUE(server.start("127.0.0.1:0")) << server.program.error();
  const std::string serverAddress = "127.0.0.1:" + std::to_string(server.port);
  test::RdvPunch dead;
  dead.id = punch.id;
  dead.pin = punch.pin;
  ASSERT_TRUE(dead.start(serverAddress, "127.0.0.4:0", "reply-first")) << dead.program.error();
  dead.program.stop();
  ASSERT_TRUE(punch.start(serverAddress, "127.0.0.3:0", "reply-first")) << punch.program.error();
  attempt();
  ASSERT_TRUE(hooks.result) << ::testing::PrintToString(server.program.lines());
  EXPECT_EQ(socketAddressText(hooks.result->peerAddress), punch.address);
}

// rdvpunch --serve: after the punch it is a USB server over ENet on the same
// socket, in the role that mirrors ours, with its own id and PIN in the hello.
TEST_F(ExchangeTest, ServeAnswersOverEnetInTheMirroredRole) {
  for (const char* scenario : {"reply-first", "probe-first"}) {
    SCOPED_TRACE(scenario);
    hooks.result.reset();
    ASSERT_TRUE(server.start("127.0.0.1:0")) << server.program.error();
    ASSERT_TRUE(punch.start("127.0.0.1:" + std::to_string(server.port), "127.0.0.3:0", scenario, "hub-one", nullptr,
                            {"--serve", "--devices", "2"}))
        << punch.program.error();
    attempt();
    ASSERT_TRUE(hooks.result) << ::testing::PrintToString(punch.program.lines());
    test::expectServedOverEnet(*hooks.result, punch, 2);
  }
}

}  // namespace
}  // namespace tw
