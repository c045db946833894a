// Loading the driver bridge from the application, debug mode, and the
// connection state table kept from the bus.
#include <gtest/gtest.h>

#include "app/bus_guard.h"
#include "app/local_application.h"
#include "common/Log.h"
#include "driver/windows_client_driver.h"
#include "platform/osinfo.h"
#include "platform/process.h"
#include "platform/sim_hcd.h"
#include "tests/app/app_fixture.h"
#include "tests/driver/quiet_host.h"
#include "tests/support/bus_collector.h"
#include "tests/support/pump.h"
#include "tests/support/scripted_prompts.h"

using namespace tw;
using namespace std::chrono_literals;

namespace {

// Lets a test set the number of connections through count; the default of one is the number that
// Debug Mode accepts.
class CountingManager : public ConnectionManagerBase {
 public:
  int count = 1;
  wxString getConnectionIpAsString(int) override { return ""; }
  wxString getSSLPeerInfoString(int) override { return ""; }
  int getConnectionCount() override { return count; }
};

// Runs a LocalApplication against a simulated driver, installer, launcher, OS info and prompts.
// The Deps point at members of this fixture and the bridge factory captures it, so app_ is
// declared last and is destroyed before the things it uses.
class DriverLoadingTest : public test::TempWorld {
 protected:
  void SetUp() override {
    TempWorld::SetUp();
    // Has to be set before the first question, since yesNo writes through this pointer.
    prompts.questions = &questions;
    BusGuard::instance().open();
    platform::DriverInfo carried;
    // The same DriverVer text that infText returns in makeApp, so the installed and the carried
    // driver have equal versions. Change the two together.
    platform::parseDriverVer("11/16/2018,18.15.19.112", carried);
    // The mode comes from the OS info at initialisation, which these tests
    // skip: both modes' controllers are there.
    sim.addDeviceNode(GUID_TW_USB3_HCD_INTERFACE, {{carried}, true});
    sim.addDeviceNode(GUID_TW_HCD_INTERFACE, {{carried}, false});
    sim.addDeviceNode(GUID_TW_HUB_INTERFACE, {{}, true});
  }
  void TearDown() override {
    // The handlers go before the application they call, so a late bus event cannot reach a
    // destroyed object. The check covers a test that ends without having made an application.
    if (app_) app_->unbindBusHandlers();
    app_.reset();
    TempWorld::TearDown();
  }

  // Options and connection manager are in place before the bus handlers are bound, because a
  // handler may run as soon as a test posts and pumps. The answer is given to every yes/no
  // question.
  LocalApplication& makeApp(bool service, int answer = wxYES) {
    LocalApplication::Deps d;
    d.launcher = &launcher;
    d.osInfo = &os;
    prompts.answer = answer;
    d.prompts = &prompts;
    d.makeDriverBridge = [this](DriverHost& host, bool serviceFlag) {
      // Counted inside the factory, so an attempt whose load fails afterwards is counted too.
      ++bridgesMade;
      WindowsClientDriver::Deps deps;
      deps.setup = &sim;
      deps.io = &sim;
      deps.installer = &installer;
      deps.infText = [](const std::string&) { return std::string("DriverVer=11/16/2018,18.15.19.112"); };
      // Short limits, so that a login or stop that gets no answer does not hold up the test run.
      deps.loginTimeout = 500ms;
      deps.stopTimeout = 500ms;
      return std::unique_ptr<ClientDriver>(new WindowsClientDriver(host, serviceFlag, deps));
    };
    app_ = std::make_unique<LocalApplication>(d);
    CommandLineOptions o;
    o.runAsService = service;
    o.configPath = wxString::FromUTF8((root + "/cfg.ini").c_str());
    app_->setOptions(o);
    auto manager = std::make_unique<CountingManager>();
    // Taken before the move: the application owns the manager from then on, and this pointer is
    // good for as long as it keeps that manager.
    connections = manager.get();
    app_->connectionManager = std::move(manager);
    app_->bindBusHandlers();
    return *app_;
  }

  platform::SimHcd sim;
  test::NoInstaller installer;
  platform::FakeProcessLauncher launcher;
  platform::FakeOsInfo os;
  // Answers every question the same; the debug-mode questions are counted.
  struct AnsweringPrompts : test::ScriptedPrompts {
    int yesNo(const wxString& text, const wxString&, long, wxWindow*) override {
      questions->push_back(text);
      return answer;
    }
    std::vector<wxString>* questions = nullptr;
    int answer = wxYES;
  } prompts;
  std::vector<wxString> questions;
  CountingManager* connections = nullptr;
  int bridgesMade = 0;
  std::unique_ptr<LocalApplication> app_;
};

// Compared with whole log lines, so it must match the application's text to the letter, line
// breaks included.
const char* const kLoadFailed =
    "The Tarnwell Client drivers could not be loaded.\n\nTry rebooting your machine and running "
    "Tarnwell Client again.";

}  // namespace

// A failed load has to leave both the slot and the bridge empty; the second call then makes a new
// bridge and reports the failure again, hence two bridges and two messages.
TEST_F(DriverLoadingTest, FailedLoadIsReportedAndTriedAgain) {
  LocalApplication& app = makeApp(true);
  // Nothing installed, and the installer fails.
  for (const char* guid : {GUID_TW_USB3_HCD_INTERFACE, GUID_TW_HCD_INTERFACE, GUID_TW_HUB_INTERFACE})
    sim.clearDeviceNodes(guid);
  app.loadClientDriver();
  EXPECT_EQ(nullptr, app.driverSlot.load());
  EXPECT_EQ(nullptr, app.driverBridge);
  app.loadClientDriver();
  // wxLog may still be holding messages back; without the flush the collector could be read too
  // early and the count come out low.
  wxLog::FlushActive();
  EXPECT_EQ(2, bridgesMade);
  int shown = 0;
  for (const auto& l : collector->lines()) shown += l == kLoadFailed;
  EXPECT_EQ(2, shown);
}

TEST_F(DriverLoadingTest, StartedBridgeIsPublishedAndStopsOnTheBus) {
  LocalApplication& app = makeApp(true);
  app.loadClientDriver();
  ASSERT_NE(nullptr, app.driverSlot.load());
  EXPECT_EQ(2, app.driverSlot.load()->driverVersion());
  app.loadClientDriver();  // already there: nothing new
  EXPECT_EQ(1, bridgesMade);
  // Bound before the stop is posted, so the answering event cannot be missed.
  test::BusCollector<> stopped(BUS_DRIVER_BRIDGE_STOPPED);
  busPost(BUS_STOP_DRIVER_BRIDGE);
  ASSERT_TRUE(test::pumpUntil([&] { return stopped.size() == 1; }));
  // The event alone would not show that the driver was told to stop, so the simulated driver's own
  // counter is checked as well.
  EXPECT_EQ(1u, sim.counters().stops);
}

// Tries the counts on both sides of the accepted one. Zero and two get different texts, and both
// are turned away before the question is asked or a bridge is made.
TEST_F(DriverLoadingTest, DebugModeNeedsExactlyOneConnection) {
  LocalApplication& app = makeApp(false);
  test::BusCollector<MessageBoxEvent> shown(BUS_SHOW_MESSAGE);
  for (int n : {0, 2}) {
    connections->count = n;
    busPost(BUS_TOGGLE_DEBUG_MODE);
    test::pumpPending();
  }
  ASSERT_EQ(2u, shown.size());
  EXPECT_EQ("Please connect to a server before using Debug Mode", shown.at(0).payload->text);
  EXPECT_EQ("Please connect to only *one* server before using Debug Mode",
            shown.at(1).payload->text);
  EXPECT_EQ(kMessageBoxError, shown.at(0).payload->style);
  EXPECT_TRUE(questions.empty());
  EXPECT_FALSE(app.debugMode);
  EXPECT_EQ(0, bridgesMade);
}

// The connection count is left at one, so the toggle gets past that check and as far as the
// question; the refusal must then stop it before a bridge is made.
TEST_F(DriverLoadingTest, DebugModeAnsweredNoChangesNothing) {
  LocalApplication& app = makeApp(false, wxNO);
  test::BusCollector<SetDebugLevelPayload> levels(BUS_DRIVER_DEBUG_LEVEL);
  busPost(BUS_TOGGLE_DEBUG_MODE);
  test::pumpPending();
  EXPECT_EQ(1u, questions.size());
  EXPECT_FALSE(app.debugMode);
  EXPECT_EQ(0, bridgesMade);
  EXPECT_EQ(0u, levels.size());
}

// Three toggles: i = 0 switches on, i = 1 off and i = 2 on again, which gives the levels 1, 0, 1.
TEST_F(DriverLoadingTest, DebugModeOnOffOnSendsTwoNames) {
  LocalApplication& app = makeApp(false);
  test::BusCollector<SetDebugLevelPayload> levels(BUS_DRIVER_DEBUG_LEVEL);
  test::BusCollector<> changed(BUS_DEBUG_MODE_CHANGED);
  for (int i = 0; i < 3; ++i) {
    busPost(BUS_TOGGLE_DEBUG_MODE);
    // Lets one toggle finish before the next is posted: after i = 1, for example, two level events
    // must have arrived.
    test::pumpUntil([&] { return levels.size() == size_t(i + 1); });
    EXPECT_EQ(tw::log::debugOutput(), i != 1) << "debugging output follows Debug Mode";
  }
  ASSERT_EQ(3u, levels.size());
  EXPECT_EQ(1, levels.at(0).payload->level);
  EXPECT_EQ(0, levels.at(1).payload->level);
  EXPECT_EQ(1, levels.at(2).payload->level);
  // The switch-off carries the name of the switch-on before it, and the next switch-on gets a
  // fresh one, so three messages hold two names.
  EXPECT_EQ(levels.at(0).payload->name, levels.at(1).payload->name);
  EXPECT_NE(levels.at(0).payload->name, levels.at(2).payload->name);
  EXPECT_EQ(1u, changed.size());
  EXPECT_EQ(2u, questions.size());  // each switch-on asks, the switch-off does not
  EXPECT_TRUE(app.debugMode);
  // Switching off keeps the bridge, and the second switch-on uses it again.
  EXPECT_EQ(1, bridgesMade);
  // The driver got each level message.
  int debugMessages = 0;
  while (auto m = sim.nextWritten(200ms)) debugMessages += (*m)[0] == 46;
  // The loop above ends once 200 ms pass without a written message, and it skips messages that
  // start with another byte.
  EXPECT_EQ(3, debugMessages);
}

TEST_F(DriverLoadingTest, DebugModeStaysOffWhenTheBridgeCannotLoad) {
  LocalApplication& app = makeApp(false);
  // With this version in the login answer the load fails after the factory has run. That is why
  // one bridge is counted although Debug Mode stays off and no level is sent.
  sim.setLoginAckVersion(3);
  test::BusCollector<SetDebugLevelPayload> levels(BUS_DRIVER_DEBUG_LEVEL);
  busPost(BUS_TOGGLE_DEBUG_MODE);
  test::pumpPending();
  EXPECT_FALSE(app.debugMode);
  EXPECT_EQ(0u, levels.size());
  EXPECT_EQ(1, bridgesMade);
}

// Follows one record through its life: state 4 creates it, 1 and 3 update it, and 8 removes it
// together with the list entries of that connection.
TEST_F(DriverLoadingTest, ConnectionRecordsFollowTheEvents) {
  LocalApplication& app = makeApp(true);
  // The second value of an entry is the connection id. Connection 7 is in all three lists, while 9
  // and 8 are there to show that other connections' entries survive.
  app.deferredUseList = {{1, 7}, {2, 9}};
  app.kickedOffList = {{3, 7}};
  app.pendingPasswordList = {{4, 7, "x"}, {5, 8, "y"}};
  auto post = [](uint16_t id, int32_t state) {
    ConnectionEvent e;
    e.connectionId = id;
    e.state = state;
    e.serverName = wxString::Format("s%d", state);
    busPost(BUS_CONNECTION_CHANGED, e);
    test::pumpPending();
  };
  // Looks the record up under modelMutex and gives null when there is none. The pointer outlives
  // the lock, so it may be used only until the record is removed.
  auto record = [&](uint16_t id) -> ConnectionState* {
    std::lock_guard<std::mutex> lock(app.modelMutex);
    auto it = app.connectionStates.find(id);
    return it == app.connectionStates.end() ? nullptr : it->second.get();
  };
  post(7, 4);
  ConnectionState* first = record(7);
  ASSERT_NE(nullptr, first);
  for (int32_t s : {1, 3}) {
    post(7, s);
    // The same address means the record was updated in place and not replaced, so pointers to it
    // stay good across state changes.
    ASSERT_EQ(first, record(7));
    EXPECT_EQ(s, record(7)->latestEvent->state);
  }
  // The low byte is 0xFE, which has the bit of value 8 as well, yet a record must be created and
  // kept.
  post(9, -2);  // the low byte has the bit of value 4
  EXPECT_NE(nullptr, record(9));
  post(7, 8);
  EXPECT_EQ(nullptr, record(7));
  // Entry {2, 9} is left, because only connection 7 has ended.
  EXPECT_EQ(1u, app.deferredUseList.size());
  EXPECT_TRUE(app.kickedOffList.empty());
  ASSERT_EQ(1u, app.pendingPasswordList.size());
  EXPECT_EQ(8, app.pendingPasswordList[0].connectionId);
  post(8, 8);  // no record, the lists are purged all the same
  EXPECT_TRUE(app.pendingPasswordList.empty());
}
