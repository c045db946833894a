#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <dirent.h>
#include <iterator>
#include <set>
#include <thread>

#include "tests/app/device_use_fixture.h"
#include "tests/deviceuse/harness.h"
#include "tests/support/process_env.h"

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
    if (d.address == address) return d.boundClient != 0;
  return false;
}

}  // namespace

TEST_F(ClientHarness, AutoUseAllUsesEveryFreeDevice) {
  simhub::SimHub& hub = startHub(hubWithDevices(2));
  startClient("[AutoShare]\nAll=1\n");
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

  simhub::SimHub& hub = startHub(hubWithDevices(2, "SN 1;touch pwned"));
  startClient();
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

// A server's serial reaches a hook's command as one argument, byte for byte:
// never run by the shell, and never taken for a %VAR% reference of the
// settings, whose variables are expanded before the serial is put in. One
// hook, defined through one device's custom event, runs for the device of
// every hub with that hub's serial. The wire carries a serial up to its first
// zero byte, and that is what the client knows.
TEST_F(ClientHarness, ServerSerialsReachHookArgumentsByteForByte) {
  const std::string script = root + "/hook.sh", args = root + "/args";
  ASSERT_EQ(::mkdir(args.c_str(), 0700), 0);
  // Written aside and renamed: the redirection creates the file before printf
  // fills it, and the test reads every file as soon as all of them are there.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$#:$1\" > '" << args << "/.'$$ && mv '" << args
                        << "/.'$$ '" << args << "/'$$\n";
  ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
  ASSERT_EQ(::chdir(root.c_str()), 0);
  ::setenv("TWTEST", ("x;touch " + root + "/pwned;echo").c_str(), 1);
  const std::string serials[] = {"%TWTEST%",         "%%",    "$(touch pwned)",       "`touch pwned`",
                                 "it's 'quoted'",    "say \"hi\"", "SN 1;touch pwned", std::string("two\nlines"),
                                 std::string("cut\0here", 8)};
  for (const auto& serial : serials) {
    simhub::Options o;
    o.devices = 1;
    o.serverSerial = serial;
    startHub(o);
  }
  startClient();
  const size_t hubCount = std::size(serials);
  ASSERT_TRUE(until([&] { return knownDevices().size() == hubCount; }));
  const auto first = knownDevices().front();
  busPost(BUS_CUSTOM_EVENT,
          AddressConnIdStringPayload(first.first, first.second,
                                     wxString::FromUTF8(("onClientAfterBind.$VENDOR_ID$.$PRODUCT_ID$=" + script +
                                                         " $SERVER_SERIAL$")
                                                            .c_str())));
  pumpPending();
  busPost(BUS_TOGGLE_AUTO_USE_ALL);
  std::multiset<std::string> got;
  until(
      [&] {
        got.clear();
        DIR* dir = ::opendir(args.c_str());
        if (!dir) return false;
        while (dirent* e = ::readdir(dir))
          if (e->d_name[0] != '.') got.insert(test::slurp(args + "/" + e->d_name));
        ::closedir(dir);
        return got.size() == hubCount;
      },
      20000);
  std::multiset<std::string> expected;
  for (const auto& serial : serials) expected.insert("1:" + std::string(serial.c_str()));
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(std::ifstream(root + "/pwned").good());
  ::unsetenv("TWTEST");
}

// A hook that asks the running client over its pipe ends, and the use goes on.
TEST_F(ClientHarness, HookThatCallsBackIntoTheClientCompletes) {
  const std::string out = root + "/is.txt";
  simhub::SimHub& hub = startHub(hubWithDevices(1));
  startClient("[Events]\nonClientBeforeBind.SIM-0001=" TWUI_BIN " -t \"IS SERVICE\" > " + out + "\n" +
              "[AutoShare]\nAll=1\n");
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
  simhub::SimHub& hub = startHub(hubWithDevices(2));
  startClient("[Events]\nonClientBeforeBind.SIM-0001=sleep 1\n"
              "[AutoShare]\nAll=1\n[General]\nAutoUseDelaySec=1\n");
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

// An automatically used device behind a password: without a saved password the
// user is asked (no user name) and automatic use goes off; a wrong saved one
// is sent once, then the user is asked; the right one gets the device.
TEST_F(ClientHarness, DevicePasswordWithAndWithoutASavedOne) {
  struct Case {
    const char* saved;
    bool asked;
    bool used;
    int passwordMessages;
  } cases[] = {{nullptr, true, false, 0}, {"wrong", true, false, 1}, {"right", false, true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saved ? c.saved : "none");
    std::string ini = "[AutoShare]\nAll=1\n";
    if (c.saved) ini += std::string("[General]\nPresavedPasswords=SIM-0001.4096,") + c.saved + "\n";
    simhub::Options o = hubWithDevices(1);
    o.scenarios = {{1, "password=right"}};
    simhub::SimHub& hub = startHub(o);
    startClient(ini);
    {
      // The manual hub list is walked a second after start-up.
      EventSpy spy({BUS_REQUEST_DEVICE_PASSWORD});
      if (c.used) {
        EXPECT_TRUE(until([&] { return inUse(hub, 4096) && plugged(4096); }));
      } else {
        ASSERT_TRUE(until([&] { return !spy.events.empty(); }));
        auto request = payloadAs<RequestDevicePasswordPayload>(spy.events[0]);
        ASSERT_TRUE(request);
        EXPECT_FALSE(request->askUserName);
        EXPECT_EQ(client->configReadString("/AutoShare/All", ""), "0");
      }
      // Nothing more comes: no second password message, no second question.
      until([] { return false; }, 300);
      EXPECT_EQ(hub.devices().at(0).passwordMessages, c.passwordMessages);
      EXPECT_EQ(spy.events.size(), c.asked ? 1u : 0u);
    }
    stopClient();
    hubs.clear();
  }
}

// A device the server took back is asked for again, not before 3 s.
TEST_F(ClientHarness, KickedDeviceIsUsedAgainAfterThreeSeconds) {
  simhub::SimHub& hub = startHub(hubWithDevices(1));
  startClient("[AutoShare]\nAll=1\n");
  ASSERT_TRUE(until([&] { return inUse(hub, 4096) && plugged(4096); }));
  ASSERT_TRUE(hub.kick(4096));
  const auto freed = std::chrono::steady_clock::now();
  ASSERT_TRUE(until([&] { return !plugged(4096); }));
  ASSERT_TRUE(until([&] { return inUse(hub, 4096); }, 30000));
  EXPECT_GE(std::chrono::steady_clock::now() - freed, std::chrono::milliseconds(2900));
  EXPECT_TRUE(until([&] { return plugged(4096); }));
}
