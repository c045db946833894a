#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "tests/app/device_use_fixture.h"
#include "platform/cmdline.h"
#include "tests/app/null_bridge.h"

using namespace tw;
using namespace std::chrono_literals;
using test::EventSpy;

namespace {

// True while a process of the group is alive. An orphan that died may stay a
// zombie until init reaps it, so the group's existence alone does not tell.
bool groupHasLiveProcess(pid_t group) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // pid (comm) state ppid pgrp ...; comm may hold blanks, so read after the last ')'.
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (rest >> state >> ppid >> pgrp && pgrp == group && state != 'Z' && state != 'X') return true;
  }
  return false;
}

class DeviceRequestsTest : public test::DeviceUseTest {
 protected:
  void SetUp() override {
    DeviceUseTest::SetUp();
    app->driverBridge = std::make_unique<test::NullBridge>(*app);
    app->protectKeyPath = root + "/keys/protect.key";
    addConnection(1, "Hub One", "hub1");
    addDevice(device(1, 7, 1));
  }
  // Runs the bus until the hook runner has nothing left and the posts arrived.
  void settle() {
    for (int i = 0; i < 3; ++i) {
      pump();
      app->hookRunner->waitIdle(5000);
    }
    pump();
  }
};

}  // namespace

TEST_F(DeviceRequestsTest, BeforeBindHookLookupOrder) {
  EventSpy spy({BUS_PERFORM_USE_DEVICE});
  struct Case {
    std::vector<std::pair<const char*, const char*>> entries;
    std::vector<std::string> run;
  } cases[] = {
      {{{"/Events/onClientBeforeBind.046d.0825.7.hub1", "a"}, {"/Events/onClientBeforeBind.046d.0825", "b"},
        {"/Events/onClientBeforeBind.hub1", "c"}},
       {"commandProcessor:a|"}},
      {{{"/Events/onClientBeforeBind.046d.0825", "b"}, {"/Events/onClientBeforeBind.hub1", "c"}},
       {"commandProcessor:b|"}},
      {{{"/Events/onClientBeforeBind.hub1", "c"}}, {"commandProcessor:c|"}},
      // An empty entry ends the look-up.
      {{{"/Events/onClientBeforeBind.046d.0825", ""}, {"/Events/onClientBeforeBind.hub1", "c"}},
       {"commandProcessor:|"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    app->config.deleteGroup("/Events");
    for (const auto& e : c.entries) app->configWriteString(e.first, e.second);
    platform::FakeProcessLauncher fake;
    app->hookRunner = std::make_unique<HookRunner>(&fake);
    spy.clear();
    busPost(BUS_USE_DEVICE, QualifiedAddressPayload(7, 1));
    settle();
    std::vector<std::string> run;
    for (const auto& call : fake.calls()) run.push_back(call.kind + ":" + call.program + "|" + call.params);
    EXPECT_EQ(run, c.run);
    ASSERT_EQ(spy.events.size(), 1u);
    app->hookRunner = std::make_unique<HookRunner>(&launcher);
  }
  // Unknown connection: no hook, the request still goes on.
  spy.clear();
  busPost(BUS_USE_DEVICE, QualifiedAddressPayload(7, 9));
  settle();
  EXPECT_EQ(spy.count(BUS_PERFORM_USE_DEVICE), 1u);
}

TEST_F(DeviceRequestsTest, ElevatedAndPlainHooksAreLogged) {
  platform::FakeProcessLauncher fake;
  executeClientHook(fake, "K1", "prep.bat $ELEVATE$ x");
  fake.script({platform::ERROR_SUCCESS, 0});
  ASSERT_EQ(fake.calls().size(), 1u);
  EXPECT_EQ(fake.calls()[0].kind, "shellRunAs");
  EXPECT_EQ(fake.calls()[0].program, "prep.bat");
  EXPECT_EQ(fake.calls()[0].params, " x");
  wxLog::FlushActive();
  EXPECT_TRUE(collector->contains("Executed K1 \"prep.bat  x\" returned 0"));

  // A server's text is one argument by the rules of the start that runs it.
  platform::FakeProcessLauncher elevated;
  executeClientHook(elevated, "K4", "$ELEVATE$prep.bat $SERVER_SERIAL$ x", {"a b\"c"});
  ASSERT_EQ(elevated.calls().size(), 1u);
  EXPECT_EQ(platform::splitArguments(elevated.calls()[0].params),
            (std::vector<std::string>{"a b\"c", "x"}));

  platform::RealProcessLauncher real;
  executeClientHook(real, "K2", "exit 3");
  wxLog::FlushActive();
  EXPECT_TRUE(collector->contains("Executed K2 \"exit 3\" returned 3"));

  platform::FakeProcessLauncher failing;
  failing.nextDefault.error = platform::ERROR_FILE_NOT_FOUND;
  executeClientHook(failing, "K3", "$ELEVATE$missing");
  wxLog::FlushActive();
  EXPECT_TRUE(collector->contains("Executed K3 \"missing\" returned 0"));
  EXPECT_TRUE(collector->contains("Could not start the hook K3 elevated (error 2)"));
}

TEST_F(DeviceRequestsTest, SlowStopHookStillReachesTheServerFirst) {
  app->delayedPoster = std::make_unique<DelayedPoster>(true);
  DeviceEvent ours = device(1, 7, 3, true);
  app->connectionStates[1]->devices.front() = ours;
  app->configWriteString("/AutoShare/All", "1");
  app->configWriteString("/Events/onClientBeforeUnbind.hub1", "sleep 1");
  platform::RealProcessLauncher real;
  app->hookRunner = std::make_unique<HookRunner>(&real);
  EventSpy spy({BUS_PERFORM_USE_DEVICE, BUS_PERFORM_STOP_USING_DEVICE});
  busPost(BUS_STOP_USING_DEVICE, QualifiedAddressPayload(7, 1));
  busPost(BUS_USE_DEVICE, QualifiedAddressPayload(7, 1));
  settle();
  EXPECT_EQ(spy.ids(), (std::vector<int>{BUS_PERFORM_STOP_USING_DEVICE, BUS_PERFORM_USE_DEVICE}));
  EXPECT_EQ(entry("/AutoShare/All"), "0");  // the manual stop turned auto-use off
}

TEST_F(DeviceRequestsTest, StopOfAnotherClientsDeviceOnlyInAdminOrService) {
  app->connectionStates[1]->devices.front() = device(1, 7, 3, false);
  app->configWriteString("/AutoShare/All", "1");
  EventSpy spy({BUS_PERFORM_STOP_USING_DEVICE});
  busPost(BUS_STOP_USING_DEVICE, QualifiedAddressPayload(7, 1));
  settle();
  EXPECT_TRUE(spy.events.empty());
  app->adminMode = true;
  busPost(BUS_STOP_USING_DEVICE, QualifiedAddressPayload(7, 1));
  settle();
  EXPECT_EQ(spy.events.size(), 1u);
  EXPECT_EQ(entry("/AutoShare/All"), "1");
}

// A hook still running at shutdown is ended with its whole process group
// (the shell and the sleep it started), first by SIGTERM, then by SIGKILL.
TEST_F(DeviceRequestsTest, HangingHookIsEndedAtShutdown) {
  struct Case {
    const char* prologue;
    int returned;
  } cases[] = {{"", 128 + SIGTERM}, {"trap '' TERM; ", 128 + SIGKILL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prologue);
    BusGuard::instance().open();
    platform::RealProcessLauncher real;
    app->hookRunner = std::make_unique<HookRunner>(&real);
    const std::string started = root + "/started";
    ::unlink(started.c_str());
    app->configWriteString("/Events/onClientBeforeBind.hub1",
                           wxString::FromUTF8(std::string(c.prologue) + "echo $$ > " + started + "; sleep 30"));
    EventSpy spy({BUS_PERFORM_USE_DEVICE});
    busPost(BUS_USE_DEVICE, QualifiedAddressPayload(7, 1));
    busPost(BUS_USE_DEVICE, QualifiedAddressPayload(7, 1));
    pump();
    pid_t group = 0;
    ASSERT_TRUE(test::pumpUntil([&] {
      std::ifstream in(started);
      return static_cast<bool>(in >> group);
    }));
    auto start = std::chrono::steady_clock::now();
    BusGuard::instance().close();
    app->hookRunner->stop(200, 300);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // no wait for the hook's end
    EXPECT_TRUE(test::pumpUntil([&] { return !groupHasLiveProcess(group); }))
        << "a process of the hook survived";
    wxLog::FlushActive();
    EXPECT_TRUE(collector->contains("Dropped at shutdown: /Events/onClientBeforeBind.hub1"));
    EXPECT_TRUE(collector->contains(wxString::Format("returned %d", c.returned)));
    test::pumpUntil([] { return false; }, 100);
    EXPECT_TRUE(spy.events.empty());
  }
}

// Bind outcomes: entries written, posts and texts.
TEST_F(DeviceRequestsTest, BindOutcomeTable) {
  struct Case {
    const char* name;
    int result;
    const char* autoKey;  // the one entry set to "1", or null
    const char* saved;    // saved plain password or null
    std::vector<int> posts;
    const char* allAfter;
    const char* deviceAfter;
    int retryMs;
  } cases[] = {
      {"error, not auto-used", 1, nullptr, nullptr, {BUS_SHOW_COALESCABLE_MESSAGE}, "<absent>", "<absent>", -1},
      {"error, all", 1, "/AutoShare/All", nullptr, {}, "1", "<absent>", 2000},
      {"not authorized, device", 4, "/AutoShare/hub1.2085.1133", nullptr, {BUS_SHOW_COALESCABLE_MESSAGE},
       "<absent>", "0", -1},
      {"not authorized, server", 4, "/AutoShare/hub1", nullptr, {}, "<absent>", "0", -1},
      {"password, auto, saved", 6, "/AutoShare/hub1.7", "pw", {BUS_DEVICE_PASSWORD}, "<absent>", "<absent>", -1},
      {"password, auto, none", 6, "/AutoShare/hub1.7", nullptr, {BUS_REQUEST_DEVICE_PASSWORD}, "0", "0", -1},
      {"user+password, auto, saved", 7, "/AutoShare/All", "pw", {BUS_DEVICE_PASSWORD}, "0", "0", -1},
      {"password, not auto, none", 6, nullptr, nullptr, {BUS_REQUEST_DEVICE_PASSWORD}, "<absent>", "<absent>", -1},
      {"other code, all", 9, "/AutoShare/All", nullptr, {}, "0", "0", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app->config.deleteGroup("/AutoShare");
    app->config.deleteEntry("/General/PresavedPasswords");
    app->passwordSentList.clear();
    app->delayedPoster = std::make_unique<DelayedPoster>(true);
    if (c.autoKey) app->configWriteString(c.autoKey, "1");
    if (c.saved) app->configWriteString("/General/PresavedPasswords", wxString("hub1.7,") + c.saved);
    EventSpy spy({BUS_SHOW_COALESCABLE_MESSAGE, BUS_DEVICE_PASSWORD, BUS_REQUEST_DEVICE_PASSWORD});
    BindAckEvent ack;
    ack.address = 7;
    ack.connectionId = 1;
    ack.result = c.result;
    busPost(BUS_BIND_ACK, ack);
    pump();
    EXPECT_EQ(spy.ids(), c.posts);
    EXPECT_EQ(entry("/AutoShare/All"), c.allAfter);
    EXPECT_EQ(entry("/AutoShare/hub1.2085.1133"), c.deviceAfter);
    auto delays = app->delayedPoster->pendingDelays();
    if (c.retryMs < 0)
      EXPECT_TRUE(delays.empty());
    else
      EXPECT_EQ(delays, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(c.retryMs)});
    if (!spy.events.empty() && spy.events[0].GetId() == BUS_REQUEST_DEVICE_PASSWORD) {
      EXPECT_EQ(payloadAs<RequestDevicePasswordPayload>(spy.events[0])->askUserName, c.result == 7);
    }
    if (!spy.events.empty() && spy.events[0].GetId() == BUS_DEVICE_PASSWORD) {
      EXPECT_EQ(payloadAs<AddressConnIdStringPayload>(spy.events[0])->string, c.saved);
    }
  }
  EXPECT_FALSE(collector->contains("pw"));
}

TEST_F(DeviceRequestsTest, WrongSavedPasswordIsSentOncePerRequest) {
  app->configWriteString("/General/PresavedPasswords", "hub1.7,wrong");
  app->configWriteString("/AutoShare/hub1.7", "1");
  EventSpy spy({BUS_DEVICE_PASSWORD, BUS_REQUEST_DEVICE_PASSWORD});
  BindAckEvent ack;
  ack.address = 7;
  ack.connectionId = 1;
  ack.result = 6;
  busPost(BUS_BIND_ACK, ack);
  busPost(BUS_BIND_ACK, ack);
  pump();
  EXPECT_EQ(spy.ids(), (std::vector<int>{BUS_DEVICE_PASSWORD, BUS_REQUEST_DEVICE_PASSWORD}));
  EXPECT_EQ(entry("/AutoShare/hub1.7"), "0");
  // A new use request may send it again.
  busPost(BUS_USE_DEVICE, QualifiedAddressPayload(7, 1));
  settle();
  spy.clear();
  busPost(BUS_BIND_ACK, ack);
  pump();
  EXPECT_EQ(spy.ids(), std::vector<int>{BUS_DEVICE_PASSWORD});
}

TEST_F(DeviceRequestsTest, RetryDelayAndAddressZero) {
  struct Case {
    const char* text;
    std::chrono::milliseconds delay;
  } cases[] = {{"abc", 2000ms}, {"0", 2000ms}, {"5", 5000ms}, {"-3", 2000ms}};
  app->configWriteString("/AutoShare/All", "1");
  for (const auto& c : cases) {
    app->delayedPoster = std::make_unique<DelayedPoster>(true);
    app->configWriteString("/General/RetryAutoUseDelaySec", c.text);
    BindAckEvent ack;
    ack.address = 7;
    ack.connectionId = 1;
    ack.result = 1;
    busPost(BUS_BIND_ACK, ack);
    pump();
    EXPECT_EQ(app->delayedPoster->pendingDelays(), std::vector<std::chrono::milliseconds>{c.delay}) << c.text;
  }
  EventSpy spy({BUS_SHOW_COALESCABLE_MESSAGE});
  BindAckEvent zero;
  zero.result = 6;
  busPost(BUS_BIND_ACK, zero);
  zero.result = 0;
  busPost(BUS_BIND_ACK, zero);
  pump();
  ASSERT_EQ(spy.events.size(), 1u);
  EXPECT_EQ(payloadAs<MessageBoxEvent>(spy.events[0])->text, "ERROR_USING_DEVICE");
}

TEST_F(DeviceRequestsTest, KickedOffOnlyWhenItWasOurs) {
  app->connectionStates[1]->devices.front() = device(1, 7, 3, true);
  UnbindAckEvent ack;
  ack.address = 7;
  ack.connectionId = 1;
  ack.result = 2;
  busPost(BUS_UNBIND_ACK, ack);
  busPost(BUS_UNBIND_ACK, ack);
  pump();
  EXPECT_EQ(app->kickedOffList.size(), 2u);
  app->connectionStates[1]->devices.front() = device(1, 7, 3, false);
  busPost(BUS_UNBIND_ACK, ack);
  pump();
  EXPECT_EQ(app->kickedOffList.size(), 2u);
}
