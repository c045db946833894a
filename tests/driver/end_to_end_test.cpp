// The bridge end to end with a real server: in this process (the service
// core, the connection manager, the bridge over the in-process controller and
// simhub on loopback), and as processes (twui in the service role, the hcdsim
// daemon and the simhub program).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "tests/deviceuse/harness.h"
#include "tests/hcd/hcdsim_process.h"
#include "tests/support/process_env.h"

using namespace tw;
using namespace tw::test;

namespace {

// A server that went away is noticed at the ping time-out.
const char kQuickPing[] = "[Transport]\nPingInterval=1\nPingTimeout=2\n";

simhub::Options oneDevice() {
  simhub::Options o;
  o.devices = 1;
  return o;
}

uint32_t le32(const std::vector<uint8_t>& m, size_t off) {
  return uint32_t(m[off]) | uint32_t(m[off + 1]) << 8 | uint32_t(m[off + 2]) << 16 | uint32_t(m[off + 3]) << 24;
}

class BridgeEndToEnd : public ClientHarness {
 protected:
  // Uses the first device of the connection and waits until it is plugged.
  platform::SimHcd::Plugged use(uint16_t connectionId, uint32_t serverAddress) {
    busPost(BUS_USE_DEVICE, QualifiedAddressPayload(serverAddress, connectionId));
    platform::SimHcd::Plugged found;
    EXPECT_TRUE(until([&] {
      for (const auto& p : sim.plugged())
        if (p.connectionId == connectionId && p.serverAddress == serverAddress) found = p;
      return found.local != 0;
    })) << "device " << serverAddress << " of connection " << connectionId << " was not plugged";
    return found;
  }

  // Sends a driver request from the local address and waits for its reply.
  std::vector<uint8_t> roundTrip(uint8_t local, uint8_t type, uint8_t tagByte) {
    while (sim.nextWritten(std::chrono::milliseconds(0))) {
    }
    platform::SimHcd::Tag tag{};
    for (size_t i = 0; i < tag.size(); ++i) tag[i] = uint8_t(tagByte + i);
    sim.submitRequest(local, type, tag, std::vector<uint8_t>(64, 0x5a));
    std::vector<uint8_t> reply;
    until([&] {
      while (auto m = sim.nextWritten(std::chrono::milliseconds(0))) {
        if ((*m)[0] == type + 1) {
          reply = *m;
          return true;
        }
      }
      return false;
    });
    if (!reply.empty()) {
      EXPECT_TRUE(std::equal(tag.begin(), tag.end(), reply.begin() + MSG_OFF_REQUEST_TAG)) << "the tag comes back";
    }
    return reply;
  }
};

}  // namespace

TEST_F(BridgeEndToEnd, UsedDeviceCarriesRequestsBothWaysWithTranslatedAddresses) {
  simhub::SimHub& hub = startHub(oneDevice());
  startClient();
  const uint32_t s = hub.devices().at(0).address;
  ASSERT_TRUE(until([&] { return knownDevices().size() == 1; }));
  auto p = use(knownDevices()[0].second, s);
  EXPECT_EQ(p.local, 4);

  auto reply = roundTrip(4, MSG_DRIVER_REQUEST_13, 0x10);
  ASSERT_FALSE(reply.empty()) << "no reply 14 came back to the driver";
  EXPECT_EQ(le32(reply, MSG_OFF_ADDRESS), 4u) << "the reply is addressed to the local device";
  bool seen = false;
  for (const auto& r : hub.received())
    if (r.type == MSG_DRIVER_REQUEST_13 && r.address == s && r.body == std::vector<uint8_t>(64, 0x5a)) seen = true;
  EXPECT_TRUE(seen) << "the request reached simhub at the server address";
}

// Two servers offering a device at the same server address: two local
// addresses; a server that goes away takes only its own device with it.
TEST_F(BridgeEndToEnd, TwoServersGetTwoAddressesAndAStoppedServerUnplugs) {
  simhub::SimHub& first = startHub(oneDevice());
  simhub::SimHub& second = startHub(oneDevice());
  startClient(kQuickPing);
  const uint32_t s = first.devices().at(0).address;
  ASSERT_EQ(second.devices().at(0).address, s);
  ASSERT_TRUE(until([&] { return knownDevices().size() == 2; }));
  const uint16_t idA = knownDevices()[0].second, idB = knownDevices()[1].second;
  ASSERT_NE(idA, idB);
  EXPECT_EQ(use(idA, s).local, 4);
  simhub::SimHub& hubA = first.devices()[0].boundClient ? first : second;
  simhub::SimHub& hubB = &hubA == &first ? second : first;
  EXPECT_EQ(use(idB, s).local, 5);

  const size_t before = hubA.received().size();
  ASSERT_FALSE(roundTrip(5, MSG_DRIVER_REQUEST_18, 0x20).empty());
  bool reachedB = false;
  for (const auto& r : hubB.received()) reachedB = reachedB || r.type == MSG_DRIVER_REQUEST_18;
  EXPECT_TRUE(reachedB);
  const auto receivedA = hubA.received();
  for (size_t i = before; i < receivedA.size(); ++i)
    EXPECT_NE(receivedA[i].type, MSG_DRIVER_REQUEST_18) << "the request went to the wrong server";

  hubA.stop();
  EXPECT_TRUE(until([&] { return sim.plugged().size() == 1; })) << "the stopped server's device stays plugged";
  ASSERT_EQ(sim.plugged().size(), 1u);
  EXPECT_EQ(sim.plugged()[0].connectionId, idB);
  EXPECT_EQ(sim.plugged()[0].local, 5);
  EXPECT_FALSE(roundTrip(5, MSG_DRIVER_REQUEST_13, 0x30).empty()) << "the other device still works";
}

// The programs as a user runs them: the manual hub list finds simhub, every
// device is used automatically, hcdsim carries requests, and killing simhub
// unplugs the device.
class BridgeProcesses : public TempWorld {};

TEST_F(BridgeProcesses, TwuiHcdsimAndSimhub) {
  HcdsimDaemon hcd;
  ASSERT_TRUE(hcd.ready());
  Child hub = spawnChild({SIMHUB_PATH, "--listen", "127.0.0.1:0", "--devices", "1"});
  std::string listening;
  for (char ch; listening.find('\n') == std::string::npos;) {
    pollfd p{hub.out, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0 || ::read(hub.out, &ch, 1) != 1) break;
    listening += ch;
  }
  ASSERT_EQ(listening.rfind("LISTENING ", 0), 0u) << listening;
  const std::string port = listening.substr(10, listening.size() - 11);

  const std::string ini = root + "/twui.ini", log = root + "/twui.log";
  ASSERT_TRUE(test::writeTestSettings(ini, "[Settings]\nManualHubs=127.0.0.1:" + port +
                                              "\n[General]\nAutoRefreshLookupPeriod=1\n[AutoShare]\nAll=1\n" +
                                              kQuickPing));
  ::setenv("TWUI_HCD_DIR", hcd.dir().c_str(), 1);
  Child twui = spawnChild({TWUI_PATH, "-n", "-c", ini, "-l", log});
  ::unsetenv("TWUI_HCD_DIR");
  auto twuiLog = [&] {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  auto waited = hcd.command({"wait-plugged", "1", "--timeout", "15000"});
  ASSERT_EQ(waited.exitCode, 0) << waited.text << twuiLog();
  EXPECT_EQ(hcd.command({"plugged"}).text, "local=4 connection=1 server=0x00001000\n");
  auto out = hcd.command({"request", "--local", "4", "--type", "13", "--count", "1000", "--body", "64"});
  EXPECT_NE(out.text.find("matched 1000\nwrong 0\n"), std::string::npos) << out.text;

  ::kill(hub.pid, SIGKILL);
  finish(hub, 5000);
  std::string plugged;
  for (int i = 0; i < 300 && plugged != "none\n"; ++i) {  // up to 30 s
    plugged = hcd.command({"plugged"}).text;
    if (plugged != "none\n") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(plugged, "none\n") << "killing simhub did not unplug the device";

  ::kill(twui.pid, SIGTERM);
  Output end = finish(twui, 15000);
  EXPECT_EQ(end.exitCode, 0) << twuiLog();
  const std::string stats = hcd.command({"stats"}).text;
  EXPECT_NE(stats.find("logins 1\n"), std::string::npos) << stats;
  EXPECT_NE(stats.find("stops 1\n"), std::string::npos) << stats;
  EXPECT_NE(stats.find("unclean_disconnects 0\n"), std::string::npos) << stats;
  EXPECT_NE(stats.find("misrouted 0\n"), std::string::npos) << stats;
}
