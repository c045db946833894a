#pragma once
// The client core as the service runs it, in this process: the console
// application object is the bus, with its console controller, the real
// connection manager and the driver bridge over an in-process simulated host
// controller. simhub serves on 127.0.0.1; the client finds it through its
// manual hub list, one second after start-up.
#include <chrono>
#include <fstream>
#include <mutex>
#include <unistd.h>
#include <memory>
#include <string>
#include <vector>

#include "app/app_classes.h"
#include "app/bus_guard.h"
#include "app/seams.h"
#include "control/ipc_server.h"
#include "driver/windows_client_driver.h"
#include "link/message.h"
#include "platform/ipc.h"
#include "platform/process.h"
#include "platform/sim_hcd.h"
#include "tests/app/app_fixture.h"
#include "tests/driver/quiet_host.h"
#include "tests/support/pump.h"
#include "tools/simhub/simhub.h"
#include "tests/support/process_env.h"

namespace tw::test {

// A simulated host controller with the driver version the client carries, on
// both device interfaces.
inline void addSimDriverNodes(platform::SimHcd& sim) {
  platform::DriverInfo info;
  ASSERT_TRUE(platform::parseDriverVer("09/30/2017,21.41.2.515", info));
  sim.addDeviceNode(GUID_TW_HCD_INTERFACE, {{info}, true});
  sim.addDeviceNode(GUID_TW_HUB_INTERFACE, {{info}, true});
}

// Whether the server's device is plugged into the simulated controller.
inline bool pluggedIn(const platform::SimHcd& sim, uint32_t serverAddress) {
  for (const auto& p : sim.plugged())
    if (p.serverAddress == serverAddress) return true;
  return false;
}

// The driver bridge over that controller, for LocalApplication::Deps.
inline auto simDriverBridge(platform::SimHcd& sim, NoInstaller& installer) {
  return [&sim, &installer](DriverHost& host, bool service) -> std::unique_ptr<ClientDriver> {
    WindowsClientDriver::Deps deps;
    deps.setup = &sim;
    deps.io = &sim;
    deps.installer = &installer;
    deps.infText = [](const std::string&) { return std::string("DriverVer=09/30/2017,21.41.2.515\n"); };
    deps.loginTimeout = std::chrono::milliseconds(3000);
    deps.stopTimeout = std::chrono::milliseconds(2000);
    return std::make_unique<WindowsClientDriver>(host, service, deps);
  };
}

class ClientHarness : public TempWorld {
 protected:
  void SetUp() override {
    TempWorld::SetUp();
    addSimDriverNodes(sim);
    configPath = root + "/twui.ini";
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) startDir = cwd;
  }

  void TearDown() override {
    stopClient();
    hubs.clear();
    if (!startDir.empty() && ::chdir(startDir.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << startDir;
    TempWorld::TearDown();
  }

  // Writes the settings file, with every hub started so far as a manual hub,
  // and starts the service role.
  void startClient(const std::string& ini = "") {
    std::string list;
    for (const auto& hub : hubs) list += (list.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(hub->port());
    ASSERT_TRUE(writeTestSettings(configPath, ini + "[Settings]\nManualHubs=" + list + "\n"));
    LocalApplication::Deps d;
    d.launcher = &launcher;
    d.ipcPath = [] { return platform::ipcSocketPath(platform::Role::Service); };
    d.makeIpcServer = makeWindowsIPCServer;
    d.makeConnectionManager = [](LocalApplication& a) { return makeLinkConnectionManager(a); };
    d.translate = [](const wxString& key) { return key; };
    d.exitMainLoop = [this] { exited = true; };
    d.makeDriverBridge = simDriverBridge(sim, installer);
    exited = false;
    previousApp = wxAppConsole::GetInstance();
    BusGuard::instance().open();
    client = new ConsoleApplication(std::move(d));
    wxAppConsole::SetInstance(client);
    CommandLineOptions o;
    o.runAsService = true;
    o.configPath = wxString::FromUTF8(configPath.c_str());
    o.logOption = wxString::FromUTF8((root + "/unused.log").c_str());
    client->setOptions(o);
    ASSERT_TRUE(client->start());
  }

  void stopClient() {
    if (!client) return;
    busPost(BUS_APP_EXIT_REQUEST, exitRequest(false));
    EXPECT_TRUE(pumpUntil([&] { return exited; }, 30000)) << "the client did not shut down";
    pumpPending();
    wxAppConsole::SetInstance(previousApp);
    delete client;
    client = nullptr;
    // The toolkit's application destructor clears the instance pointer.
    wxAppConsole::SetInstance(previousApp);
  }

  simhub::SimHub& startHub(simhub::Options o) {
    hubs.push_back(std::make_unique<simhub::SimHub>(std::move(o)));
    EXPECT_EQ(hubs.back()->startError(), "");
    return *hubs.back();
  }

  // Pumps the bus until pred holds (or ms passed).
  static bool until(const std::function<bool()>& pred, int ms = 30000) { return pumpUntil(pred, ms); }

  // The devices the client knows of: (address, connection id).
  std::vector<std::pair<uint32_t, uint16_t>> knownDevices() {
    std::vector<std::pair<uint32_t, uint16_t>> out;
    std::lock_guard<std::mutex> lock(client->modelMutex);
    for (const auto& entry : client->connectionStates)
      if (entry.second)
        for (const DeviceEvent& d : entry.second->devices) out.emplace_back(d.address, entry.first);
    return out;
  }

  bool plugged(uint32_t serverAddress) const { return pluggedIn(sim, serverAddress); }

  platform::SimHcd sim;
  NoInstaller installer;
  platform::RealProcessLauncher launcher;
  std::vector<std::unique_ptr<simhub::SimHub>> hubs;
  ConsoleApplication* client = nullptr;
  wxAppConsole* previousApp = nullptr;
  bool exited = false;
  std::string configPath;
  std::string startDir;
};

}  // namespace tw::test
