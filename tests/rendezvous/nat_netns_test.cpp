// A rendezvous attempt from behind a masquerading router: the client runs in
// the first namespace of with-netns.sh --nat on its real interfaces
// (192.0.2.1), rdvserver and rdvpunch in the second (198.51.100.1), and the
// router in between (198.51.100.2 toward them).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>

#include <algorithm>
#include <set>

#include "common/device_event.h"
#include "common/payloads.h"
#include "lookup/rendezvous_exchange.h"
#include "lookup/skyreach_transport.h"
#include "tests/conn/conn_fixture.h"
#include "tests/rendezvous/rdv_peers.h"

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

// The client's own transport and connection on the punched path, built from
// the attempt's result as the rendezvous lookup builds them, against rdvpunch
// --serve with two devices in B: in either role (so both link modes), in
// clear and inside TLS verified against the test CA; ended by the client, or
// by the server's death.
struct RendezvousNatConnectionTest : test::ConnFixture {
  void SetUp() override {
    ConnFixture::SetUp();
    peers = std::getenv("NK_GW_NETNS");
    if (!peers || !std::getenv("NK_ROUTER_NETNS")) GTEST_SKIP() << "not run under with-netns.sh --nat";
    ASSERT_FALSE(test::pkiDir().empty()) << "TW_TEST_PKI not set";
    platform::setInterfaceSource({});
  }
  Connection& openRendezvous(RendezvousResult& r, uint16_t id) {
    const auto& peer = reinterpret_cast<const sockaddr_in&>(r.peerAddress);
    char host[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
    const bool secure = !app.configReadString("/General/SSLCAFile", "").empty();
    auto* t = new SkyreachTransport(r.socket, r.peerAddress, r.localAddress, &app, host, ntohs(peer.sin_port),
                                    r.peerId, secure, r.mode);
    r.socket = -1;  // the transport's now
    conns.push_back(std::make_unique<Connection>(t, &app, wxString::FromUTF8(r.peerName), id, slot));
    return *conns.back();
  }
  const char* peers = nullptr;
};

TEST_F(RendezvousNatConnectionTest, BothRolesGiveAReadyConnectionInClearAndInTls) {
  struct Case {
    const char* scenario;
    bool tls;
    bool serverLost;  // the connection ends by the server's death, else by the client's close
  };
  const Case cases[] = {{"reply-first", false, false},
                        {"probe-first", false, true},
                        {"reply-first", true, true},
                        {"probe-first", true, false}};
  uint16_t id = 0;
  for (const Case& c : cases) {
    ++id;
    SCOPED_TRACE(std::string(c.scenario) + (c.tls ? " tls" : " plain") + (c.serverLost ? ", server lost" : ""));
    test::LogCapture log;
    std::vector<std::string> args = {"--serve", "--devices", "2"};
    if (c.tls)
      args.insert(args.end(), {"--tls", "--cert", test::pki("server.pem"), "--key", test::pki("server.key"), "--ca",
                               test::pki("ca.pem")});
    app.set("/General/SSLCAFile", c.tls ? wxString::FromUTF8(test::pki("ca.pem")) : wxString());
    NatAttempt attempt;
    attempt.run(peers, c.scenario, args);
    if (HasFatalFailure()) return;
    RendezvousResult& r = *attempt.hooks.result;
    EXPECT_EQ(r.mode, std::string(c.scenario) == "reply-first" ? 0 : 1);

    test::BusCollector<DeviceEvent> devices(BUS_DEVICE_CHANGED);
    Connection& conn = openRendezvous(r, id);
    const auto punchLines = [&] { return ::testing::PrintToString(attempt.punch.program.lines()); };
    ASSERT_TRUE(reached(id, ConnectionEvent::kLinkUp + ConnectionEvent::kHelloDone, 30000))
        << punchLines() << "\n" << log.all();
    const ConnectionEvent& up = *lastEvent(id);
    EXPECT_EQ(up.secure, c.tls);
    EXPECT_TRUE(up.skyReachAvailable && up.skyReachEnabled);
    EXPECT_TRUE(std::equal(attempt.punch.id.begin(), attempt.punch.id.end(), up.skyReachId.begin()));
    EXPECT_TRUE(std::equal(attempt.punch.pin.begin(), attempt.punch.pin.end(), up.skyReachPin.begin()));

    std::set<uint32_t> present;
    ASSERT_TRUE(test::pumpUntil(
        [&] {
          present.clear();
          for (const auto& d : devices.records())
            if (d.payload && d.payload->connectionId == id && d.payload->state == DeviceEvent::kPresent)
              present.insert(d.payload->address);
          return present.size() == 2;
        },
        20000))
        << punchLines();

    const std::string warning = "Rendezvous link to " + attempt.punch.idText() + " is not encrypted";
    if (c.tls) {
      const std::string info = conn.getPeerCertificateInfo().ToStdString();
      EXPECT_NE(info.find("simhub"), std::string::npos) << info;
      EXPECT_EQ(log.count(warning), 0);
    } else {
      EXPECT_EQ(conn.getPeerCertificateInfo(), "");
      EXPECT_EQ(log.count(warning), 1) << log.all();
    }

    // A grant is far larger than the path's MTU: it crosses the masquerade
    // as fragments and reaches the driver whole.
    busPost(BUS_PERFORM_USE_DEVICE, QualifiedAddressPayload(*present.begin(), id));
    ASSERT_TRUE(test::pumpUntil(
        [&] {
          for (const auto& e : driver.entries())
            if (e.connectionId == id && e.bytes.size() >= 65719) return true;
          return false;
        },
        20000))
        << punchLines();

    if (c.serverLost) {
      // Killed, it says nothing more: the link's silence or the ping
      // time-out ends the connection, whichever comes first.
      const pid_t pid = attempt.punch.program.pid();
      ASSERT_GT(pid, 0);
      ::kill(pid, SIGKILL);
      EXPECT_TRUE(reached(id, ConnectionEvent::kClosed, 60000)) << "still " << conn.state();
    }
    closeAndDelete(conns.back());
  }
}

}  // namespace
}  // namespace tw
