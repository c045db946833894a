#pragma once
// The desktop client in this process, with its main window and the real
// dialogs: the GUIApplication is the bus, started with "-c <temp ini>", the
// real connection manager finds in-process simhubs through
// "/Settings/ManualHubs", the driver bridge runs over a simulated host
// controller, and programs it would start are only recorded. Dialogs run in
// their real modal loops; a test answers them with ModalSteps under
// duringModal, which also takes the pictures.
#include <memory>
#include <string>
#include <vector>

#include "app/gui_application.h"
#include "dialogs/wx_dialogs.h"
#include "gui/gui_controller.h"
#include "gui/wx_prompts.h"
#include "resources/language.h"
#include "tests/deviceuse/harness.h"
#include "tests/support/modal_steps.h"

namespace tw::test {

class DialogHarness : public TempWorld {
 protected:
  void SetUp() override {
    TempWorld::SetUp();
    addSimDriverNodes(sim);
    configPath = root + "/twui.ini";
  }

  void TearDown() override {
    stopClient();
    hubs.clear();
    setLanguage("EN-US");
    TempWorld::TearDown();
  }

  simhub::SimHub& startHub(simhub::Options o) {
    hubs.push_back(std::make_unique<simhub::SimHub>(std::move(o)));
    EXPECT_EQ(hubs.back()->startError(), "");
    return *hubs.back();
  }

  // Writes the settings (every hub started so far as a manual hub, after
  // ini) and starts the desktop client with its window.
  void startClient(const std::string& ini = "") {
    std::string list;
    for (const auto& hub : hubs)
      list += (list.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(hub->port());
    ASSERT_TRUE(writeTestSettings(configPath, ini + "[Settings]\nManualHubs=" + list + "\n"));
    LocalApplication::Deps d;
    d.launcher = &launcher;
    d.ipcPath = [] { return platform::ipcSocketPath(platform::Role::Desktop); };
    d.makeIpcServer = makeWindowsIPCServer;
    d.makeConnectionManager = [](LocalApplication& a) { return makeLinkConnectionManager(a); };
    d.setLanguage = [](const wxString& language) { setLanguage(language); };
    d.translate = [](const wxString& key) { return translate(key); };
    d.exitMainLoop = [this] { exited = true; };
    d.exitProcess = [this](int) { exited = true; };
    d.prompts = &prompts;
    d.stdoutIsTerminal = [] { return true; };
    // A relaunch is only recorded, under this name.
    d.executablePath = [] { return std::string("/opt/tw/twui"); };
    d.makeController = [this](LocalApplication& app) -> std::unique_ptr<Controller> {
      GUIController::Deps window;
      window.prompts = &prompts;
      window.dialogs = &dialogs;
      window.trayAvailable = [] { return false; };
      window.updateUrl = [] { return wxString("http://127.0.0.1:1"); };
      return std::make_unique<GUIController>(app.logOption, app, app.adminMode, window);
    };
    d.makeDriverBridge = simDriverBridge(sim, installer);
    exited = false;
    previousApp = wxAppConsole::GetInstance();
    BusGuard::instance().open();
    client = new GUIApplication(std::move(d));
    wxAppConsole::SetInstance(client);
    CommandLineOptions o;
    o.configPath = wxString::FromUTF8(configPath.c_str());
    o.logOption = wxString::FromUTF8((root + "/twui.log").c_str());
    client->setOptions(o);
    ASSERT_TRUE(client->start());
  }

  void stopClient() {
    if (!client) return;
    busPost(BUS_APP_EXIT_REQUEST, exitRequest(false));
    EXPECT_TRUE(LoopUntil([&] { return exited; }, 20000)) << "the client did not shut down";
    settleGui(50);
    wxAppConsole::SetInstance(previousApp);
    delete client;
    client = nullptr;
    // The toolkit's application destructor clears the instance pointer.
    wxAppConsole::SetInstance(previousApp);
  }

  bool plugged(uint32_t serverAddress) const { return pluggedIn(sim, serverAddress); }

  GUIController& window() { return *dynamic_cast<GUIController*>(client->controller.get()); }

  // The server's item once it is logged in (state 3), within the wait.
  std::optional<ConnectionEvent> loggedIn(const wxString& name, int ms = 30000) {
    std::optional<ConnectionEvent> found;
    LoopUntil(
        [&] {
          for (TreeItem i : window().view().children(window().view().root())) {
            auto* data = dynamic_cast<ConnectionTreeItemData*>(window().view().data(i));
            if (data && data->event.serverName == name && data->event.state == 3) {
              found = data->event;
              return true;
            }
          }
          return false;
        },
        ms);
    return found;
  }

  platform::SimHcd sim;
  NoInstaller installer;
  platform::FakeProcessLauncher launcher;
  WxPrompts prompts;
  WxDialogs dialogs{prompts};
  std::vector<std::unique_ptr<simhub::SimHub>> hubs;
  GUIApplication* client = nullptr;
  wxAppConsole* previousApp = nullptr;
  bool exited = false;
  std::string configPath;
};

}  // namespace tw::test
