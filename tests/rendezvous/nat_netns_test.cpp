// A rendezvous attempt from behind a masquerading router: the client runs in
// the first namespace of with-netns.sh --nat on its real interfaces
// (192.0.2.1), rdvserver and rdvpunch in the second (198.51.100.1), and the
// router in between (198.51.100.2 toward them).
#include <gtest/gtest.h>

#include "lookup/rendezvous_exchange.h"
#include "tests/rendezvous/rdv_peers.h"
#include "tests/rendezvous/serve_check.h"

namespace tw {
namespace {

using namespace rendezvous;

// rdvserver and rdvpunch in B, one attempt from A through the router.
struct NatAttempt {
  test::RdvServer server;
  test::RdvPunch punch;
  test::RecordingHooks hooks;
  void run(const char* peers, const char* scenario, std::vector<std::string> punchArgs = {}) {
    ASSERT_TRUE(server.start("198.51.100.1:0", {}, peers)) << server.program.error();
    std::random_device rd;
    for (auto& b : punch.id) b = static_cast<uint8_t>(rd());
    punch.pin = {5, 6, 7, 8};
    ASSERT_TRUE(punch.start("198.51.100.1:" + std::to_string(server.port), "198.51.100.1:0", scenario, "hub-nat",
                            peers, std::move(punchArgs)))
        << punch.program.error();
    RendezvousContext ctx(hooks, RendezvousTimings{});
    ctx.ownId.fill(0x3c);
    ctx.ownPin = {1, 1, 1, 1};
    ctx.targetId = punch.id;
    ctx.targetPin = punch.pin;
    ctx.host = "198.51.100.1";
    ctx.port = std::to_string(server.port);
    std::atomic<bool> stopping{false};
    runRendezvousAttempt(ctx, stopping);
    ASSERT_TRUE(hooks.result) << "no connection";
  }
};

struct RendezvousNatTest : ::testing::Test {
  void SetUp() override {
    peers = std::getenv("NK_GW_NETNS");
    if (!peers || !std::getenv("NK_ROUTER_NETNS")) GTEST_SKIP() << "not run under with-netns.sh --nat";
    platform::setInterfaceSource({});
  }
  const char* peers = nullptr;
};

TEST_F(RendezvousNatTest, BothOrdersPassTheMasquerade) {
  for (const char* scenario : {"reply-first", "probe-first"}) {
    SCOPED_TRACE(scenario);
    NatAttempt attempt;
    attempt.run(peers, scenario);
    if (HasFatalFailure()) return;
    test::RdvServer& server = attempt.server;
    test::RdvPunch& punch = attempt.punch;
    test::RecordingHooks& hooks = attempt.hooks;
    const int mode = std::string(scenario) == "reply-first" ? 0 : 1;
    EXPECT_EQ(hooks.result->mode, mode);
    EXPECT_EQ(socketAddressText(hooks.result->peerAddress), punch.address);
    EXPECT_EQ(socketAddressText(hooks.result->localAddress).rfind("192.0.2.1:", 0), 0u);
    ASSERT_TRUE(punch.program.waitLine([](const std::string& l) { return l.rfind("PUNCHED ", 0) == 0; }, 10000));
    EXPECT_EQ(punch.punched().rfind("PUNCHED mode=" + std::to_string(1 - mode) + " peer=198.51.100.2:", 0), 0u)
        << punch.punched();
    // The server saw the client as the router.
    const auto keys = server.datagrams("RX", 1);
    ASSERT_EQ(keys.size(), 2u);
    int fromRouter = 0;
    for (const auto& l : keys) fromRouter += l.find(" 198.51.100.2:") != std::string::npos;
    EXPECT_EQ(fromRouter, 1);
    ::close(hooks.result->socket);
  }
}

// rdvpunch --serve behind the same masquerade: the ENet link opens on the
// punched path in either role and the hub answers over it.
TEST_F(RendezvousNatTest, ServeAnswersThroughTheMasqueradeInBothRoles) {
  for (const char* scenario : {"reply-first", "probe-first"}) {
    SCOPED_TRACE(scenario);
    NatAttempt attempt;
    attempt.run(peers, scenario, {"--serve", "--devices", "2"});
    if (HasFatalFailure()) return;
    test::expectServedOverEnet(*attempt.hooks.result, attempt.punch, 2);
  }
}

}  // namespace
}  // namespace tw
