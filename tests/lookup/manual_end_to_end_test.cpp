// The manual hub list end to end: the application core in the service role,
// the real connection manager and simhub on loopback, plain and TLS.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <memory>
#include <sstream>

#include "app/local_application.h"
#include "common/bus_guard.h"
#include "common/connection_event.h"
#include "common/payloads.h"
#include "control/ipc_server.h"
#include "platform/ipc.h"
#include "platform/osinfo.h"
#include "platform/process.h"
#include "tests/app/app_fixture.h"
#include "tests/link/link_test_util.h"
#include "tests/support/bus_collector.h"
#include "tests/support/pump.h"
#include "tools/simhub/simhub.h"
#include "tests/support/process_env.h"

namespace tw {
namespace {

simhub::Options hubOptions(bool tls, const std::string& host = "127.0.0.1", int port = 0) {
  simhub::Options o;
  o.listenHost = host;
  o.listenPort = port;
  if (tls) {
    o.tls = true;
    o.certFile = test::pkiDir() + "/server.pem";
    o.keyFile = test::pkiDir() + "/server.key";
    o.caFile = test::pkiDir() + "/ca.pem";
  }
  return o;
}

struct ManualEndToEndTest : test::TempWorld {
  void SetUp() override {
    TempWorld::SetUp();
    if (test::pkiDir().empty()) GTEST_SKIP() << "no test PKI (TW_TEST_PKI)";
    BusGuard::instance().open();
  }
  void TearDown() override {
    if (app) {
      if (!app->stopping()) busPost(BUS_APP_EXIT_REQUEST, exitRequest(false));
      EXPECT_TRUE(test::pumpUntil([&] { return app->shutdownFinished(); }, 20000));
      app.reset();
    }
    TempWorld::TearDown();
  }

  // Starts the client as the service with these settings lines.
  void startClient(const std::string& general, const std::string& hubs) {
    cfgPath = root + "/cfg.ini";
    ASSERT_TRUE(test::writeTestSettings(cfgPath, "[General]\nSSLCAFile=" + test::pkiDir() + "/ca.pem\n" + general +
                                                     "[Settings]\nManualHubs=" + hubs + "\n"
                                                     // A dead hub is noticed by the ping time-out; keep it short.
                                                     "[Transport]\nPingInterval=1\nPingTimeout=2\n"));
    LocalApplication::Deps d;
    d.launcher = &launcher;
    d.osInfo = &os;
    d.sendRequest = [](const wxString&, wxString&, wxString& error) {
      error = "no client";
      return false;
    };
    d.ipcPath = [this] { return root + "/twclient"; };
    d.makeIpcServer = makeWindowsIPCServer;
    d.makeConnectionManager = makeLinkConnectionManager;
    d.exitMainLoop = [] {};
    d.reportServiceStopped = [](int) {};
    d.translate = [](const wxString& key) { return key; };
    app = std::make_unique<LocalApplication>(d);
    CommandLineOptions o;
    o.runAsService = true;
    o.configPath = wxString::FromUTF8(cfgPath.c_str());
    o.logOption = "OSEventLog";
    app->setOptions(o);
    ASSERT_TRUE(app->onInitImpl(true));
  }

  // The connection to host:port that the server greeted (state 3), if any.
  const ConnectionEvent* ready(const wxString& host, int port) const {
    const ConnectionEvent* found = nullptr;
    for (const auto& r : states.records()) {
      if (!r.payload || r.payload->host != host || r.payload->port != port) continue;
      found = &*r.payload;
    }
    return found && found->state == 3 ? found : nullptr;
  }
  int closedCount() const {
    int n = 0;
    for (const auto& r : states.records()) n += r.payload && r.payload->state == ConnectionEvent::kClosed;
    return n;
  }
  std::string configText() const {
    std::ifstream in(cfgPath);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  platform::FakeProcessLauncher launcher;
  platform::FakeOsInfo os;
  std::string cfgPath;
  test::BusCollector<ConnectionEvent> states{BUS_CONNECTION_CHANGED};
  std::unique_ptr<LocalApplication> app;
};

TEST_F(ManualEndToEndTest, ListedHubsConnectReconnectAndRemoveCloses) {
  auto plain = std::make_unique<simhub::SimHub>(hubOptions(false));
  simhub::SimHub secure(hubOptions(true));
  ASSERT_EQ(plain->startError(), "");
  ASSERT_EQ(secure.startError(), "");
  const int p1 = plain->port(), p2 = secure.port();
  startClient("SSLPort=" + std::to_string(p2) + "\nAutoRefreshLookupPeriod=1\n",
              "127.0.0.1:" + std::to_string(p1) + ",127.0.0.1:" + std::to_string(p2));

  // The first walk comes a second after start-up.
  ASSERT_TRUE(test::pumpUntil([&] { return ready("127.0.0.1", p1) && ready("127.0.0.1", p2); }, 30000));
  EXPECT_FALSE(ready("127.0.0.1", p1)->secure);
  EXPECT_TRUE(ready("127.0.0.1", p2)->secure);
  EXPECT_EQ(ready("127.0.0.1", p1)->serverName, "simhub");
  EXPECT_FALSE(app->isSkyreachServerConnected({})) << "simhub offers no rendezvous";

  // The hub goes away and comes back on its port: a refresh finds it again.
  plain.reset();
  ASSERT_TRUE(test::pumpUntil([&] { return closedCount() == 1; }, 30000));
  plain = std::make_unique<simhub::SimHub>(hubOptions(false, "127.0.0.1", p1));
  ASSERT_EQ(plain->startError(), "");
  ASSERT_TRUE(test::pumpUntil([&] { return ready("127.0.0.1", p1) != nullptr; }));
  // Further refreshes offer both again; the manager keeps one connection each.
  test::pumpUntil([] { return false; }, 2500);
  EXPECT_EQ(plain->clientsSeen(), 1);
  EXPECT_EQ(secure.clientsSeen(), 1);
  EXPECT_EQ(app->connectionManager->getConnectionCount(), 2);

  // Removing the entry closes its connection and leaves the other entry alone.
  HostPortPayload hp;
  hp.host = "127.0.0.1";
  hp.port = p1;
  busPost(BUS_MANUAL_HUB_REMOVE, hp);
  ASSERT_TRUE(test::pumpUntil([&] { return closedCount() == 2; }, 30000));
  EXPECT_TRUE(ready("127.0.0.1", p2));
  EXPECT_NE(configText().find("\nManualHubs=127.0.0.1:" + std::to_string(p2) + "\n"), std::string::npos)
      << configText();
  test::pumpUntil([] { return false; }, 1500);
  EXPECT_EQ(plain->clientsSeen(), 1) << "a removed entry is not offered again";
}

TEST_F(ManualEndToEndTest, BracketedAndBareIPv6EntriesConnect) {
  simhub::SimHub hub(hubOptions(false, "::1"));
  if (!hub.startError().empty()) GTEST_SKIP() << "no IPv6 on loopback: " << hub.startError();
  simhub::SimHub secure(hubOptions(true, "::1"));
  ASSERT_EQ(secure.startError(), "");
  const std::string p = std::to_string(hub.port()), s = std::to_string(secure.port());
  startClient("SSLPort=" + s + "\n", "[::1]:" + p + ",::1:" + p + ",[::1]:" + s);
  // Two entries, two names and two host texts: two connections to one hub.
  ASSERT_TRUE(test::pumpUntil(
      [&] { return ready("[::1]", hub.port()) && ready("::1", hub.port()) && ready("[::1]", secure.port()); },
      3000));
  EXPECT_EQ(hub.clientsSeen(), 2);
  EXPECT_TRUE(ready("[::1]", secure.port())->secure);
}

// Rendezvous addresses over the pipe reach the rendezvous lookup's list
// rules; the first start has written the client's own id and PIN.
TEST_F(ManualEndToEndTest, PipeAddsAndRemovesRendezvousAddresses) {
  startClient("", "h:1");
  const std::string path = root + "/twclient";
  auto pipe = [&](const std::string& request) {
    auto reply = std::async(std::launch::async, [&path, request] {
      std::string out, error;
      return platform::sendRequestTo(path, request, out, error) ? out : "failed: " + error;
    });
    EXPECT_TRUE(test::pumpUntil([&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                                30000));
    return reply.get();
  };
  EXPECT_EQ(pipe("MANUAL HUB ADD,15XP88JoJrVRdzj94Sn8Tx-oE9Z5"), "OK");
  EXPECT_EQ(pipe("MANUAL HUB ADD,15XP88JoJrVRdzj94Sn8Tx-oE9Z5"), "OK");
  ASSERT_TRUE(test::pumpUntil(
      [&] { return configText().find("\nManualHubs=h:1,15XP88JoJrVRdzj94Sn8Tx-oE9Z5\n") != std::string::npos; }))
      << configText();
  EXPECT_EQ(pipe("MANUAL HUB REMOVE,15XP88JoJrVRdzj94Sn8Tx-oE9Z5"), "OK");
  ASSERT_TRUE(test::pumpUntil([&] { return configText().find("\nManualHubs=h:1\n") != std::string::npos; }))
      << configText();
  EXPECT_NE(configText().find("\nSkyreachId="), std::string::npos);
  EXPECT_NE(configText().find("\nSkyreachPin="), std::string::npos);
}

}  // namespace
}  // namespace tw
