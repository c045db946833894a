#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "tests/deviceuse/harness.h"

using namespace tw;
using namespace tw::test;

namespace {

simhub::Options hubWithDevices(int devices, const std::string& serial = "SIM-0001") {
  simhub::Options o;
  o.devices = devices;
  o.serverSerial = serial;
  return o;
}

bool inUse(const simhub::SimHub& hub, uint32_t address) {
  for (const auto& d : hub.devices())
    if (d.address == address) return d.state == 3;
  return false;
}

}  // namespace

TEST_F(ClientHarness, AutoUseAllUsesEveryFreeDevice) {
  startClient("[AutoShare]\nAll=1\n");
  simhub::SimHub& hub = startHub(hubWithDevices(2));
  offer(hub);
  for (const auto& d : hub.devices()) {
    EXPECT_TRUE(until([&] { return inUse(hub, d.address) && plugged(d.address); }))
        << "device " << d.address << " was not used";
  }
  EXPECT_EQ(sim.plugged().size(), 2u);
}

// Hooks defined through custom events carry the server's serial; the serial
// reaches the script as one argument and is never run by the shell.
TEST_F(ClientHarness, HooksFromCustomEventsRunAroundEachUse) {
  const std::string script = root + "/hook.sh", out = root + "/hooks.txt";
  std::ofstream(script) << "#!/bin/sh\necho \"$*\" >> '" << out << "'\n";
  ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
  // Where a "touch pwned" run by the shell would land.
  ASSERT_EQ(::chdir(root.c_str()), 0);

  startClient();
  simhub::SimHub& hub = startHub(hubWithDevices(2, "SN 1;touch pwned"));
  offer(hub);
  ASSERT_TRUE(until([&] { return knownDevices().size() == 2; }));
  for (const auto& d : knownDevices())
    for (const char* hook : {"onClientBeforeBind", "onClientAfterBind"}) {
      const std::string when = std::string(hook) == "onClientBeforeBind" ? "before" : "after";
      busPost(BUS_CUSTOM_EVENT, AddressConnIdStringPayload(
                                    d.first, d.second,
                                    wxString::FromUTF8((std::string(hook) + ".$VENDOR_ID$.$PRODUCT_ID$=" + script +
                                                        " " + when + " $ADDRESS$ $SERVER_SERIAL$")
                                                           .c_str())));
    }
  pumpPending();
  busPost(BUS_TOGGLE_AUTO_USE_ALL);
  for (const auto& d : hub.devices())
    EXPECT_TRUE(until([&] { return inUse(hub, d.address) && plugged(d.address); })) << d.address;
  std::vector<std::string> lines;
  ASSERT_TRUE(until([&] {
    lines.clear();
    std::ifstream in(out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines.size() == 4;
  }));
  for (const auto& d : hub.devices()) {
    const std::string tail = " " + std::to_string(d.address) + " SN 1;touch pwned";
    auto before = std::find(lines.begin(), lines.end(), "before" + tail);
    auto after = std::find(lines.begin(), lines.end(), "after" + tail);
    EXPECT_NE(before, lines.end()) << tail;
    EXPECT_NE(after, lines.end()) << tail;
    EXPECT_LT(before, after) << tail;
  }
  EXPECT_FALSE(std::ifstream(root + "/pwned").good());
}

// A hook that asks the running client over its pipe ends, and the use goes on.
TEST_F(ClientHarness, HookThatCallsBackIntoTheClientCompletes) {
  const std::string out = root + "/is.txt";
  startClient("[Events]\nonClientBeforeBind.SIM-0001=" TWUI_BIN " -t \"IS SERVICE\" > " + out + "\n" +
              "[AutoShare]\nAll=1\n");
  simhub::SimHub& hub = startHub(hubWithDevices(1));
  offer(hub);
  const uint32_t address = hub.devices().at(0).address;
  EXPECT_TRUE(until([&] { return inUse(hub, address) && plugged(address); }));
  std::ifstream in(out);
  std::string reply;
  std::getline(in, reply);
  EXPECT_EQ(reply, "TRUE");
}

// Nothing reaches the server after shutdown: neither the delayed automatic
// uses nor a use whose before-hook was still running.
TEST_F(ClientHarness, ShutdownDropsDelayedUsesAndHookedRequests) {
  startClient("[Events]\nonClientBeforeBind.SIM-0001=sleep 1\n"
              "[AutoShare]\nAll=1\n[General]\nAutoUseDelaySec=1\n");
  simhub::SimHub& hub = startHub(hubWithDevices(2));
  offer(hub);
  ASSERT_TRUE(until([&] { return knownDevices().size() == 2; }));
  const auto first = knownDevices().front();
  busPost(BUS_USE_DEVICE, QualifiedAddressPayload(first.first, first.second));
  busPost(BUS_USE_DEVICE, QualifiedAddressPayload(first.first, first.second));
  pumpPending();
  stopClient();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (const auto& r : hub.received()) EXPECT_NE(r.type, MSG_USE_DEVICE);
  EXPECT_TRUE(sim.plugged().empty());
}
