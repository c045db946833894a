#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <wx/apptrait.h>
#include <wx/defs.h>
#include <wx/evtloop.h>
#include <wx/log.h>

#include "app/app_classes.h"
#include "app/bus_guard.h"
#include "app/console_controller.h"
#include "common/Log.h"
#include "common/toolkit_thread.h"
#include "common/bus_values.h"
#include "common/payloads.h"
#include "app/local_application.h"
#include "control/ipc_server.h"
#include "platform/ipc.h"
#include "platform/osinfo.h"
#include "platform/process.h"
#include "tests/app/app_fixture.h"
#include "tests/support/process_env.h"
#include "tests/support/pump.h"
#include "tests/support/scripted_prompts.h"

using namespace tw;

namespace {

// Records the ids it sees and passes every event on.
class BusSpy {
 public:
  explicit BusSpy(std::vector<int> ids) : ids_(std::move(ids)) {
    for (int id : ids_) busBind(id, this, &BusSpy::onEvent);
  }
  ~BusSpy() {
    for (int id : ids_) busUnbind(id, this, &BusSpy::onEvent);
  }
  std::vector<int> seen;

 private:
  void onEvent(BusEvent& evt) {
    seen.push_back(evt.GetId());
    passOn(evt);
  }
  std::vector<int> ids_;
};

// A started bridge with devices plugged in; stopping only records.
class FakeBridge : public ClientDriver {
 public:
  FakeBridge(DriverHost& host, int attached, std::vector<std::string>* journal)
      : ClientDriver(host, false), journal_(journal) {
    std::lock_guard<std::mutex> lock(attachedLock);
    for (int i = 0; i < attached; ++i) attachedDevices.insert(static_cast<uint64_t>(i));
  }
  ~FakeBridge() override { journal_->push_back("bridge deleted"); }
  bool start() override { return true; }
  void stop() override { journal_->push_back("bridge stopped"); }
  void setDebugLevel(BusEvent& evt) override { passOn(evt); }

 private:
  std::vector<std::string>* journal_;
};

class JournalingManager : public ConnectionManagerBase {
 public:
  explicit JournalingManager(std::vector<std::string>* journal)
      : inner_(makeIdleConnectionManager()), journal_(journal) {}
  ~JournalingManager() override { journal_->push_back("manager deleted"); }
  wxString getConnectionIpAsString(int) override { return "10.0.0.1"; }
  wxString getSSLPeerInfoString(int) override { return ""; }

 private:
  std::unique_ptr<ConnectionManagerBase> inner_;
  std::vector<std::string>* journal_;
};

class StartShutdownTest : public test::TempWorld {
 protected:
  void SetUp() override {
    TempWorld::SetUp();
    BusGuard::instance().open();
    processExitCode = 0;
  }
  void TearDown() override {
    app_.reset();
    TempWorld::TearDown();
  }

  LocalApplication::Deps deps() {
    LocalApplication::Deps d;
    d.launcher = &launcher;
    d.osInfo = &os;
    d.sendRequest = [this](const wxString& req, wxString& reply, wxString& error) {
      requests.push_back(req);
      auto it = replies.find(req);
      if (it == replies.end()) {
        error = platform::IPC_NOT_RUNNING_TEXT;
        return false;
      }
      reply = it->second;
      return true;
    };
    d.ipcPath = [this] { return root + "/twclient"; };
    d.makeIpcServer = makeWindowsIPCServer;
    d.makeConnectionManager = [this](LocalApplication&) {
      return std::make_unique<JournalingManager>(&journal);
    };
    d.exitMainLoop = [this] { journal.push_back("exit main loop"); };
    d.exitProcess = [this](int code) { journal.push_back("exit " + std::to_string(code)); };
    d.reportServiceStopped = [this](int state) { journal.push_back("status " + std::to_string(state)); };
    d.prompts = &prompts;
    d.executablePath = [] { return std::string("/opt/tw/twui"); };
    d.translate = [](const wxString& key) { return key; };
    return d;
  }

  LocalApplication& makeApp(CommandLineOptions o) {
    app_ = std::make_unique<LocalApplication>(deps());
    app_->setOptions(o);
    return *app_;
  }

  CommandLineOptions serviceOptions() {
    CommandLineOptions o;
    o.runAsService = true;
    o.configPath = wxString::FromUTF8((root + "/cfg.ini").c_str());
    o.logOption = "OSEventLog";
    return o;
  }

  bool runChain(LocalApplication& app) {
    return test::pumpUntil([&] { return app.shutdownFinished(); });
  }

  platform::FakeProcessLauncher launcher;
  platform::FakeOsInfo os;
  std::map<wxString, wxString> replies;
  std::vector<wxString> requests;
  std::vector<std::string> journal;
  test::ScriptedPrompts prompts;
  std::unique_ptr<LocalApplication> app_;
};

}  // namespace

TEST_F(StartShutdownTest, ServiceStartLogsItsLinesInOrder) {
  LocalApplication& app = makeApp(serviceOptions());
  ASSERT_TRUE(app.onInitImpl(true));
  EXPECT_EQ(requests, std::vector<wxString>{"IS SERVICE"});
  std::vector<wxString> expected = {
      "Tarnwell Client 5.1.4 starting (Compiled: Dec 13 2020 20:13:07)",
      "Client OS is Fake OS 1.0",
      "Using config at " + wxString::FromUTF8((root + "/cfg.ini").c_str()),
      "IPC available at " + wxString::FromUTF8((root + "/twclient").c_str()),
      "Tarnwell Client is running as a service",
  };
  auto lines = collector->lines();
  size_t at = 0;
  for (const auto& l : lines)
    if (at < expected.size() && l == expected[at]) ++at;
  EXPECT_EQ(at, expected.size()) << "missing or out of order: " << (at < expected.size() ? expected[at] : "");
  EXPECT_EQ(LocalApplication::boundIds().size(), 37u);
  EXPECT_EQ(app.getConnectionIpAsString(1), "10.0.0.1");

  // The pipe answers while the bus runs.
  std::string reply, error;
  std::thread caller([&] { platform::sendRequestTo(root + "/twclient", "IS SERVICE", reply, error); });
  test::pumpUntil([&] { return !reply.empty() || !error.empty(); });
  caller.join();
  EXPECT_EQ(reply, "TRUE");
  app.unbindBusHandlers();
  app.ipcServer->stop();
}

TEST_F(StartShutdownTest, ExitChainWithoutBridgeRunsInOrder) {
  LocalApplication& app = makeApp(serviceOptions());
  ASSERT_TRUE(app.onInitImpl(true));
  app.configWriteInt("/Main/X", 5, false);  // only the final flush writes it
  BusSpy spy({BUS_STOP_DRIVER_BRIDGE, BUS_DRIVER_BRIDGE_STOPPED, BUS_CONNECTIONS_DRAINED,
              BUS_CONNECTION_MANAGER_STOPPED});
  busPost(BUS_APP_EXIT_REQUEST, exitRequest(true));
  busPost(BUS_APP_EXIT_REQUEST, exitRequest(false));  // ignored: already stopping
  ASSERT_TRUE(runChain(app));
  test::pumpPending();
  EXPECT_EQ(spy.seen, (std::vector<int>{32, 33, 34}));
  EXPECT_EQ(journal, (std::vector<std::string>{"manager deleted", "exit main loop", "status 1"}));
  EXPECT_TRUE(collector->contains("Exit already in progress"));
  EXPECT_NE(::access((root + "/twclient").c_str(), F_OK), 0);
  std::ifstream in(root + "/cfg.ini");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("X=5"), std::string::npos);
  EXPECT_FALSE(BusGuard::instance().isOpen());
}

TEST_F(StartShutdownTest, BridgeIsStoppedFirstAndDeletedBeforeTheManager) {
  LocalApplication& app = makeApp(serviceOptions());
  ASSERT_TRUE(app.onInitImpl(true));
  app.driverBridge = std::make_unique<FakeBridge>(app, 2, &journal);
  BusSpy spy({BUS_STOP_DRIVER_BRIDGE, BUS_DRIVER_BRIDGE_STOPPED});
  busPost(BUS_APP_EXIT_REQUEST, exitRequest(true));
  ASSERT_TRUE(runChain(app));
  EXPECT_EQ(spy.seen, (std::vector<int>{BUS_STOP_DRIVER_BRIDGE, BUS_DRIVER_BRIDGE_STOPPED}));
  // The service answers the question itself.
  EXPECT_TRUE(prompts.seen.empty());
  EXPECT_EQ(journal, (std::vector<std::string>{"bridge stopped", "bridge deleted", "manager deleted",
                                               "exit main loop", "status 1"}));
}

TEST_F(StartShutdownTest, DecliningTheQuestionKeepsTheClientRunning) {
  CommandLineOptions o;
  LocalApplication& app = makeApp(o);
  app.bindBusHandlers();
  app.driverBridge = std::make_unique<FakeBridge>(app, 1, &journal);
  prompts.button("yesNo", wxNO);
  BusSpy spy({BUS_STOP_DRIVER_BRIDGE, BUS_DRIVER_BRIDGE_STOPPED});
  busPost(BUS_APP_EXIT_REQUEST, exitRequest(true));
  test::pumpUntil([&] { return !prompts.seen.empty(); });
  test::pumpPending();
  ASSERT_EQ(prompts.seen.size(), 1u);
  EXPECT_EQ(prompts.seen[0].text, "QUIT_WHILE_USING_MSG");
  EXPECT_EQ(prompts.seen[0].caption, "Tarnwell Client");
  EXPECT_EQ(prompts.seen[0].style, wxNO_DEFAULT | wxICON_EXCLAMATION);
  EXPECT_TRUE(spy.seen.empty());
  EXPECT_FALSE(app.stopping());
  // Asked again later, the user agrees.
  prompts.button("yesNo", wxYES);
  busPost(BUS_APP_EXIT_REQUEST, exitRequest(true));
  test::pumpUntil([&] { return !spy.seen.empty(); });
  ASSERT_FALSE(spy.seen.empty());
  EXPECT_EQ(spy.seen[0], BUS_STOP_DRIVER_BRIDGE);
  app.unbindBusHandlers();
}

TEST_F(StartShutdownTest, DeleteConfigAndInstallServiceOnExit) {
  CommandLineOptions o = serviceOptions();
  o.configPath = "cfg.ini";  // made absolute by loading
  ASSERT_EQ(::chdir(root.c_str()), 0);
  LocalApplication& app = makeApp(o);
  ASSERT_TRUE(app.onInitImpl(true));
  app.configWriteString("/General/Language", "DE-DE");
  ASSERT_EQ(::access((root + "/cfg.ini").c_str(), F_OK), 0);
  app.deleteConfigOnExit = true;
  app.installServiceOnExit = true;
  app.relaunchOnExit = true;  // the install relaunch wins
  prompts.button("message", wxOK);  // its outcome
  busPost(BUS_APP_EXIT_REQUEST, exitRequest(false));
  ASSERT_TRUE(runChain(app));
  EXPECT_NE(::access((root + "/cfg.ini").c_str(), F_OK), 0);
  auto calls = launcher.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, "shellRunAsAndWait");
  EXPECT_EQ(calls[0].program, "/opt/tw/twui");
  EXPECT_EQ(calls[0].params, "-i -c \"" + root + "/cfg.ini\"");
}

// The install the menu asks for is waited for: what the elevated program
// said, or why it did not run, reaches the user in a box.
TEST_F(StartShutdownTest, MenuInstallShowsTheElevatedOutcome) {
  struct Row {
    const char* name;
    std::string output;
    platform::ProcessResult result;
    std::string box;
  } rows[] = {
      {"installed", "Tarnwell Client USB Sharing service installed\n", {}, "2052 Tarnwell Client USB Sharing service installed"},
      {"cancelled", "", {0, 126}, "516 The elevated command was cancelled or not allowed"},
      {"no agent", "Error executing command as another user: No authentication agent found.\n", {0, 127},
       "516 Error executing command as another user: No authentication agent found."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    prompts.seen.clear();
    LocalApplication& app = makeApp(serviceOptions());
    ASSERT_TRUE(app.onInitImpl(true));
    launcher.runAsOutput = row.output;
    launcher.script(row.result);
    prompts.button("message", wxOK);
    app.installServiceOnExit = true;
    busPost(BUS_APP_EXIT_REQUEST, exitRequest(false));
    ASSERT_TRUE(runChain(app));
    ASSERT_EQ(prompts.seen.size(), 1u);
    EXPECT_EQ(std::to_string(prompts.seen[0].style) + " " + std::string(prompts.seen[0].text.utf8_str()), row.box);
  }
}

// A relaunch applies the settings just saved: it names the "-c" file again
// (absolute and quoted, spaces and all), and names none when none was given.
TEST_F(StartShutdownTest, RelaunchKeepsTheSettingsFileItWasGiven) {
  struct Case {
    const char* configArg;  // relative to root; nullptr: no "-c"
    std::string params;
  };
  const Case cases[] = {
      {nullptr, ""},
      {"my settings.ini", "-c \"" + root + "/my settings.ini\""},
  };
  for (const Case& c : cases) {
    CommandLineOptions o = serviceOptions();
    o.configPath.clear();
    if (c.configArg) {
      ASSERT_EQ(::chdir(root.c_str()), 0);
      o.configPath = c.configArg;
    }
    const size_t before = launcher.calls().size();
    LocalApplication& app = makeApp(o);
    ASSERT_TRUE(app.onInitImpl(true));
    app.relaunchOnExit = true;
    busPost(BUS_APP_EXIT_REQUEST, exitRequest(false));
    ASSERT_TRUE(runChain(app));
    auto calls = launcher.calls();
    ASSERT_EQ(calls.size(), before + 1) << c.params;
    EXPECT_EQ(calls.back().kind, "shellOpen");
    EXPECT_EQ(calls.back().program, "/opt/tw/twui");
    EXPECT_EQ(calls.back().params, c.params);
    EXPECT_FALSE(calls.back().wait);
  }
}

TEST_F(StartShutdownTest, SecondServiceInstanceEndsWithOneErrorLine) {
  replies["IS SERVICE"] = "TRUE";
  LocalApplication& app = makeApp(serviceOptions());
  EXPECT_FALSE(app.onInitImpl(true));
  EXPECT_TRUE(collector->contains("An instance of Tarnwell Client service is already running!"));
  EXPECT_NE(::access((root + "/twclient").c_str(), F_OK), 0);
}

TEST_F(StartShutdownTest, DesktopStartWithoutAWindowSaysSoAndCreatesNothing) {
  CommandLineOptions o;
  o.redirectPath = wxString::FromUTF8((root + "/out.txt").c_str());
  LocalApplication& app = makeApp(o);
  EXPECT_FALSE(app.onInitImpl(true));
  std::ifstream in(root + "/out.txt");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "twui: no display available; run \"twui -n\" to use the client without windows");
  EXPECT_EQ(processExitCode, 1);
  processExitCode = 0;
  EXPECT_NE(::access((root + "/twclient").c_str(), F_OK), 0);
  EXPECT_FALSE(app.ipcServer);
}

// The desktop controller that start-up creates; it only records.
class RecordingController : public Controller {
 public:
  RecordingController(LocalApplication& app, std::vector<std::string>* journal)
      : Controller(app.logOption, &app, app.adminMode), journal_(journal) {}
  void show() override { journal_->push_back("show"); }
  void shutdown() override { journal_->push_back("controller shutdown"); }

 private:
  std::vector<std::string>* journal_;
};

TEST_F(StartShutdownTest, DesktopStartShowsItsControllerAndOutputsGoToABoxWithoutATerminal) {
  bool terminal = false;
  auto d = deps();
  d.makeController = [this](LocalApplication& a) { return std::make_unique<RecordingController>(a, &journal); };
  d.stdoutIsTerminal = [&] { return terminal; };
  app_ = std::make_unique<LocalApplication>(d);
  CommandLineOptions o;
  o.configPath = wxString::FromUTF8((root + "/cfg.ini").c_str());
  app_->setOptions(o);
  ASSERT_TRUE(app_->onInitImpl(true));
  EXPECT_EQ(journal, std::vector<std::string>{"show"});
  EXPECT_EQ(::access((root + "/twclient").c_str(), F_OK), 0);

  prompts.button("message", wxOK);
  app_->responseOutputter("The Tarnwell Client drivers could not be loaded");
  ASSERT_EQ(prompts.seen.size(), 1u);
  EXPECT_EQ(prompts.seen[0].text, "The Tarnwell Client drivers could not be loaded");
  EXPECT_EQ(prompts.seen[0].caption, "Tarnwell Client");
  EXPECT_EQ(prompts.seen[0].style, wxOK | wxICON_INFORMATION);
  terminal = true;  // someone reads the output: no box
  app_->responseOutputter("to the terminal");
  EXPECT_EQ(prompts.seen.size(), 1u);

  busPost(BUS_APP_EXIT_REQUEST, exitRequest(false));
  ASSERT_TRUE(runChain(*app_));
  EXPECT_EQ(journal, (std::vector<std::string>{"show", "controller shutdown", "manager deleted", "exit 0"}));
}

TEST_F(StartShutdownTest, KeyPasswordIsAskedAndTheWaiterAlwaysWakes) {
  LocalApplication& app = makeApp(CommandLineOptions{});
  app.bindBusHandlers();
  struct Case {
    std::optional<wxString> typed;
    wxString answer;
  } cases[] = {{wxString("s3cret"), "s3cret"}, {wxString(""), ""}, {std::nullopt, "(unchanged)"}};
  for (const auto& c : cases) {
    prompts.seen.clear();
    prompts.text("password", c.typed);
    RequestWait<wxString> wait;
    wait.answer = "(unchanged)";
    busPost(BUS_GET_KEY_PASSWORD, GetPasswordPayload("Password for key.pem", wait));
    ASSERT_TRUE(test::pumpUntil([&] { return wait.done; }));
    EXPECT_EQ(wait.answer, c.answer);
    ASSERT_EQ(prompts.seen.size(), 1u);
    EXPECT_EQ(prompts.seen[0].text, "Password for key.pem");
    EXPECT_EQ(prompts.seen[0].caption, "Tarnwell Client");
    EXPECT_EQ(prompts.seen[0].parent, nullptr);
  }
  app.unbindBusHandlers();
}

TEST_F(StartShutdownTest, ActionPrecedenceAndControlCommand) {
  struct Case {
    const char* reply;  // nullptr: no client
    int exitCode;
  } cases[] = {{"OK", 0}, {"FAILED", 1}, {"ERROR: invalid address", 2}, {"failed x", 0}, {nullptr, 2}};
  for (const auto& c : cases) {
    replies.clear();
    if (c.reply) replies["LIST"] = c.reply;
    CommandLineOptions o;
    o.controlCommand = "LIST";
    o.controlGiven = true;
    o.redirectPath = wxString::FromUTF8((root + "/out.txt").c_str());
    processExitCode = 0;
    EXPECT_FALSE(makeApp(o).onInitImpl(true));
    EXPECT_EQ(processExitCode, c.exitCode) << (c.reply ? c.reply : "(none)");
    std::ifstream in(root + "/out.txt");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all, std::string(c.reply ? c.reply : platform::IPC_NOT_RUNNING_TEXT) + "\n");
  }

  // -d and -i: only the drivers row runs; the pipe is not even asked.
  requests.clear();
  CommandLineOptions o;
  o.installDrivers = true;
  o.installService = true;
  o.redirectPath = wxString::FromUTF8((root + "/out.txt").c_str());
  EXPECT_FALSE(makeApp(o).onInitImpl(true));
  EXPECT_TRUE(requests.empty());

  // -i while a desktop client runs.
  processExitCode = 0;
  replies.clear();
  replies["IS SERVICE"] = "FALSE";
  o = CommandLineOptions();
  o.installService = true;
  o.redirectPath = wxString::FromUTF8((root + "/out.txt").c_str());
  EXPECT_FALSE(makeApp(o).onInitImpl(true));
  std::ifstream in(root + "/out.txt");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "Please quit Tarnwell Client before installing as a service");
  EXPECT_EQ(processExitCode, 0);

  // -u: the running client is asked to exit; without service control nothing is removed.
  requests.clear();
  o = CommandLineOptions();
  o.uninstallService = true;
  o.redirectPath = wxString::FromUTF8((root + "/out.txt").c_str());
  EXPECT_FALSE(makeApp(o).onInitImpl(true));
  EXPECT_EQ(requests, std::vector<wxString>{"EXIT"});
  std::ifstream again(root + "/out.txt");
  std::getline(again, line);
  EXPECT_EQ(line, "Tarnwell Client USB Sharing service control is not available in this build");
}

TEST_F(StartShutdownTest, AssertsBecomeOneLogLine) {
  LocalApplication& app = makeApp(CommandLineOptions());
  (void)app;
  wxFAIL_MSG("boom");
  wxLog::FlushActive();
  int count = 0;
  for (const auto& l : collector->lines())
    if (l.StartsWith("assert:") && l.Contains("boom")) ++count;
  EXPECT_EQ(count, 1);
}

TEST_F(StartShutdownTest, ConsoleControllerLogsTextsUnchangedUntilShutdown) {
  LocalApplication& app = makeApp(CommandLineOptions());
  ConsoleController controller("", app, false);
  controller.show();
  busPost(BUS_SHOW_MESSAGE, MessageBoxEvent("50% done %s %d", 516));
  busPost(BUS_SHOW_COALESCABLE_MESSAGE, MessageBoxEvent("second", 2052));
  busPost(BUS_SHOW_COALESCABLE_MESSAGE, MessageBoxEvent("second", 2052));
  test::pumpPending();
  wxLog::FlushActive();
  auto lines = collector->lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), wxString("50% done %s %d")), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), wxString("second")), 2);
  controller.shutdown();
  size_t before = collector->lines().size();
  busPost(BUS_SHOW_MESSAGE, MessageBoxEvent("after", 516));
  test::pumpPending();
  EXPECT_EQ(collector->lines().size(), before);
}

TEST_F(StartShutdownTest, DebugOutputIsLoggedOnlyWhileTheMessageTraceIsOn) {
  for (bool trace : {false, true}) {
    SCOPED_TRACE(trace ? "-m" : "no -m");
    const size_t before = collector->lines().size();
    CommandLineOptions o;
    o.traceMessagesOption = trace;
    LocalApplication& app = makeApp(o);
    ConsoleController controller("", app, false);
    controller.show();
    int built = 0;
    TW_LOG_DEBUG((++built, wxString("u->d:25 4096")));
    // What the user was told is the service's only record of it: never gated.
    busPost(BUS_SHOW_MESSAGE, MessageBoxEvent("told the user", 516));
    test::pumpPending();
    wxLog::FlushActive();
    auto all = collector->lines();
    const std::vector<wxString> lines(all.begin() + long(before), all.end());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), wxString("u->d:25 4096")), trace ? 1 : 0);
    EXPECT_EQ(built, trace ? 1 : 0) << "no text is built for a gated trace";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), wxString("told the user")), 1);
    controller.shutdown();
  }
}

TEST_F(StartShutdownTest, LogTargetChoice) {
  EXPECT_EQ(chooseLogTarget("OSEventLog", false), LogTargetKind::EventLog);
  EXPECT_EQ(chooseLogTarget("OSEventLog", true), LogTargetKind::EventLog);
  EXPECT_EQ(chooseLogTarget("/tmp/x.log", true), LogTargetKind::File);
  EXPECT_EQ(chooseLogTarget("", true), LogTargetKind::EventLog);
  EXPECT_EQ(chooseLogTarget("", false), LogTargetKind::Memory);
}

TEST_F(StartShutdownTest, BusGuardKeepsAStopUntilOpenAndDropsAfterClose) {
  BusGuard& g = BusGuard::instance();
  g.close();
  g.open();
  g.close();
  int runs = 0;
  EXPECT_FALSE(g.post([&] { ++runs; }));
  EXPECT_FALSE(g.postOrKeep([&] { ++runs; }));  // closed for good: dropped, not kept
  g.open();
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(g.post([&] { ++runs; }));
  EXPECT_EQ(runs, 1);
}

TEST_F(StartShutdownTest, ThirtyTwoBitDeliverableRefusesA64BitSystem) {
  CommandLineOptions o;
  o.controlCommand = "LIST";
  o.controlGiven = true;
  o.redirectPath = wxString::FromUTF8((root + "/out.txt").c_str());
  LocalApplication::Deps d = deps();
  d.deliverable32 = true;
  os.os64 = true;
  LocalApplication app(d);
  app.setOptions(o);
  EXPECT_FALSE(app.onInitImpl(true));
  EXPECT_TRUE(requests.empty());  // no action ran
  std::ifstream in(root + "/out.txt");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "Please run the 64-bit version of Tarnwell Client instead.");
  EXPECT_EQ(processExitCode, 0);
  os.os64 = false;
  LocalApplication on32(d);
  on32.setOptions(o);
  EXPECT_FALSE(on32.onInitImpl(true));
  EXPECT_EQ(requests, std::vector<wxString>{"LIST"});
}

TEST_F(StartShutdownTest, SessionEndDetachesDevicesSavesAndEnds) {
  std::string path = root + "/cfg.ini";
  CommandLineOptions o;
  LocalApplication& app = makeApp(o);
  app.config.load(wxString::FromUTF8(path.c_str()));
  app.configWriteInt("/Main/X", 7, false);
  app.driverBridge = std::make_unique<FakeBridge>(app, 1, &journal);
  app.handleQueryEndSession();
  EXPECT_EQ(journal, (std::vector<std::string>{"bridge stopped", "exit 0"}));
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("X=7"), std::string::npos);
}

TEST_F(StartShutdownTest, SessionEndDuringTheChainLeavesTheStoppedBridgeAlone) {
  CommandLineOptions o;
  LocalApplication& app = makeApp(o);
  app.bindBusHandlers();
  app.driverBridge = std::make_unique<FakeBridge>(app, 0, &journal);
  busPost(BUS_APP_EXIT_REQUEST, exitRequest(false));
  test::pumpUntil([&] { return app.stopping(); });
  test::pumpPending();
  app.handleQueryEndSession();
  EXPECT_EQ(journal, (std::vector<std::string>{"bridge stopped", "exit 0"}));
  app.unbindBusHandlers();
}

TEST_F(StartShutdownTest, PipeServerAnswersAndStopAnswersWaitingCallers) {
  LocalApplication& app = makeApp(CommandLineOptions());
  WindowsIPCServer server(app, false, root + "/twclient");
  ASSERT_TRUE(server.start());
  struct {
    const char* request;
    const char* reply;
  } cases[] = {{"IS SERVICE", "FALSE"},
               {"SHOW", "OK"},
               {"DELETE_CONFIG_ON_EXIT", "OK"},
               {"is service", "FALSE"},
               {"", "ERROR: Unknown IPC request \"\""}};
  BusSpy spy({BUS_SHOW_MAIN_WINDOW});
  for (const auto& c : cases) {
    std::string reply, error;
    std::thread caller([&] { platform::sendRequestTo(root + "/twclient", c.request, reply, error); });
    test::pumpUntil([&] { return !reply.empty() || !error.empty(); });
    caller.join();
    EXPECT_EQ(reply, c.reply) << c.request << " " << error;
  }
  test::pumpPending();
  EXPECT_EQ(spy.seen, std::vector<int>{BUS_SHOW_MAIN_WINDOW});
  EXPECT_TRUE(app.deleteConfigOnExit);

  // A caller whose request the bus has not answered yet when the server stops.
  std::string reply, error;
  std::thread caller([&] { platform::sendRequestTo(root + "/twclient", "IS SERVICE", reply, error); });
  // Not pumping: that would answer the request.
  test::waitFor([&] { return server.waitingRequests() != 0; });
  ASSERT_EQ(server.waitingRequests(), 1u);
  server.stop();
  caller.join();
  EXPECT_EQ(reply, "ERROR: client is shutting down");
  test::pumpPending();  // the stale request event finds no handler
}

TEST_F(StartShutdownTest, DeviceTogglePostsTheKnownDeviceOnly) {
  LocalApplication& app = makeApp(CommandLineOptions());
  auto state = std::make_unique<ConnectionState>();
  ConnectionEvent server;
  server.serverSerial = "TW-1";
  server.serverName = "Lab hub";
  server.interfaceName = "eth0";
  server.connectionId = 3;
  state->storeEvent(server);
  DeviceEvent device;
  device.address = 7;
  device.connectionId = 3;
  device.idVendor = 0x0403;
  device.idProduct = 0x6001;
  device.state = 1;
  state->devices.push_back(device);
  app.connectionStates[3] = std::move(state);

  std::vector<ToggleAutoUsePayload> got;
  struct Sink {
    std::vector<ToggleAutoUsePayload>* got;
    void on(BusEvent& evt) {
      if (auto p = payloadAs<ToggleAutoUsePayload>(evt)) got->push_back(*p);
    }
  } sink{&got};
  busBind(BUS_TOGGLE_AUTO_USE_DEVICE, &sink, &Sink::on);
  app.postDeviceToggle(7, 3, BUS_TOGGLE_AUTO_USE_DEVICE);
  app.postDeviceToggle(8, 3, BUS_TOGGLE_AUTO_USE_DEVICE);  // gone meanwhile
  app.postDeviceToggle(7, 4, BUS_TOGGLE_AUTO_USE_DEVICE);  // unknown connection
  test::pumpPending();
  busUnbind(BUS_TOGGLE_AUTO_USE_DEVICE, &sink, &Sink::on);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].serverSerial, "TW-1");
  EXPECT_EQ(got[0].serverName, "Lab hub");
  EXPECT_EQ(got[0].serverInterfaceName, "eth0");
  EXPECT_EQ(got[0].idVendor, 0x0403);
  EXPECT_EQ(got[0].idProduct, 0x6001);
  EXPECT_EQ(got[0].address, 7u);
  EXPECT_EQ(got[0].connectionId, 3);
  EXPECT_EQ(got[0].state, 1);
}

// A line another thread logged right before it posted shares one wake-up of
// the service's event loop with that event; the loop then handles the event
// and sleeps without its idle round. The line must still reach the log file
// then, not at some later quiet wake-up.
TEST(ServiceEventLoopTest, AThreadsLineIsWrittenWithTheEventPostedAfterIt) {
  wxAppConsole* previous = wxAppConsole::GetInstance();
  auto* app = new ConsoleApplication(LocalApplication::Deps{});
  wxAppConsole::SetInstance(app);
  auto* lines = new test::LogCollector;
  wxLog* previousLog = wxLog::SetActiveTarget(lines);
  const int kPosted = BUS_SYSTEM_SUSPENDING, kEnd = BUS_REOPEN_LOG;
  std::unique_ptr<wxEventLoopBase> loop(app->GetTraits()->CreateEventLoop());
  bool writtenAtEnd = false;
  {
    ScopedBusBinding posted, end;
    posted.bind(kPosted, [](BusEvent&) {});
    end.bind(kEnd, [&](BusEvent&) {
      writtenAtEnd = lines->contains("the link is up");
      loop->Exit();
    });
    // Both queued before the loop runs: its first wake-up finds the event.
    ToolkitThread([] { wxLogMessage("the link is up"); }).join();
    busPost(kPosted);
    std::thread ender([&] {
      for (int i = 0; i < 600 && !lines->contains("the link is up"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      busPost(kEnd);
    });
    loop->Run();
    ender.join();
  }
  EXPECT_TRUE(writtenAtEnd) << "the thread's line waited for a later wake-up";
  wxLog::SetActiveTarget(previousLog);
  delete lines;
  wxAppConsole::SetInstance(previous);
  delete app;
  // The toolkit's application destructor clears the instance pointer.
  wxAppConsole::SetInstance(previous);
}
