#pragma once
// The client's logic under both toolkit application classes: the options of
// the command line, the settings, start-up, the command-line actions and the
// shutdown chain. The toolkit application object it lives in is the bus.
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <wx/log.h>
#include <wx/string.h>

#include "app/command_line.h"
#include "app/config_store.h"
#include "app/delayed_poster.h"
#include "app/hook_runner.h"
#include "app/seams.h"
#include "common/bus.h"
#include "common/Application.h"
#include "common/bus_values.h"
#include "common/controller.h"
#include "common/user_prompts.h"
#include "driver/client_driver.h"
#include "driver/driver_host.h"
#include "common/payloads.h"
#include "link/connection_state.h"

namespace tw::platform {
class ProcessLauncher;
class OsInfo;
}  // namespace tw::platform

namespace tw {

// The exit code of the process: 0, or 1 and 2 from the control command.
extern int processExitCode;

// What a start that would open the desktop window says without a display.
extern const char* const kNoDisplay;

constexpr const char* kDisplayName = "Tarnwell Client";
constexpr const char* kServiceDisplayName = "Tarnwell Client USB Sharing";
constexpr const char* kVersion = "5.1.4";

// An exit request; confirm asks first while devices are in use.
AppExitRequestPayload exitRequest(bool confirm);

enum class LogTargetKind { EventLog, File, Memory };
// Which log target a start uses.
LogTargetKind chooseLogTarget(const wxString& logOption, bool runAsService);

class LocalApplication : public Application, public CommandLineOptions, public DriverHost {
 public:
  // What the logic needs of the world outside; tests give fakes.
  struct Deps {
    platform::ProcessLauncher* launcher = nullptr;
    const platform::OsInfo* osInfo = nullptr;
    // One exchange with a running client (the pipe client).
    std::function<bool(const wxString& request, wxString& reply, wxString& error)> sendRequest;
    // The path the pipe server listens on, and the server itself (none: the
    // client has no pipe, which the service role cannot run without).
    std::function<std::string()> ipcPath;
    std::function<std::unique_ptr<PipeServer>(LocalApplication& app, bool service, const std::string& path)>
        makeIpcServer;
    std::function<std::unique_ptr<ConnectionManagerBase>(LocalApplication&)> makeConnectionManager;
    std::function<wxLog*(LogTargetKind kind, const wxString& logOption)> makeLogTarget;
    std::function<void(const wxString& language)> setLanguage;
    std::function<wxString(const wxString& key)> translate;
    // Leaves the service's event loop / ends the process at once.
    std::function<void()> exitMainLoop;
    std::function<void(int code)> exitProcess;
    // The person at the screen (desktop roles); null where nobody is, and
    // then every question is answered "no" and every prompt cancelled.
    UserPrompts* prompts = nullptr;
    // The desktop controller (the main window); null on the console base,
    // where a start that would open the window cannot run.
    std::function<std::unique_ptr<Controller>(LocalApplication&)> makeController;
    // Whether standard output reaches a terminal: a running desktop client
    // shows its outputs in a box otherwise, where someone sees them.
    std::function<bool()> stdoutIsTerminal;
    std::function<std::string()> executablePath;
    // True when "-w" runs as root on behalf of another user (see
    // elevatedForAnotherUser); null means it does not.
    std::function<bool()> elevatedForAnotherUser;
    // The program as invoked (argument 0), for advice texts.
    wxString invokedAs = "twui";
    ServiceControl* serviceControl = nullptr;
    std::function<void(int state)> reportServiceStopped;
    // Creates the driver bridge (not started) with the application side it
    // uses; empty: the bridge over the simulated controller's Linux layer.
    std::function<std::unique_ptr<ClientDriver>(DriverHost& host, bool serviceFlag)>
        makeDriverBridge;
#ifdef TWUI_32BIT_DELIVERABLE
    bool deliverable32 = true;
#else
    bool deliverable32 = false;
#endif
  };

  explicit LocalApplication(Deps deps);
  ~LocalApplication() override;
  LocalApplication(const LocalApplication&) = delete;
  LocalApplication& operator=(const LocalApplication&) = delete;

  // The settings interface.
  bool configWriteString(const wxString& key, const wxString& value) override;
  bool configWriteBool(const wxString& key, bool value) override;
  bool configWriteInt(const wxString& key, int value, bool flush) override;
  bool configReadString(const wxString& key, wxString& out) override;
  bool configReadString(const wxString& key, wxString& out, const wxString& def) override;
  wxString configReadString(const wxString& key, const wxString& def) override;
  bool configReadLong(const wxString& key, long& out, long def) override;
  long configReadLong(const wxString& key, long def) override;
  int configReadInt(const wxString& key, int def) override;
  bool configReadBool(const wxString& key, bool def) override;
  wxString getConnectionIpAsString(int connectionId) override;
  wxString getSSLPeerInfoString(int connectionId) override;
  // Whether a server with this rendezvous id is connected; any thread.
  bool isSkyreachServerConnected(const std::array<uint8_t, 16>& id) override;
  // The service has nobody to ask for a key password.
  bool isRunningAsService() const override { return runAsService; }
  bool startupAutoFind() const override { return autoFindDefault; }
  bool ipv6Preferred() const override { return preferIPv6; }

  // Initialisation after the toolkit parsed the command line (parsedOk false:
  // help or a parse error). False ends the process.
  bool onInitImpl(bool parsedOk);
  void setOptions(const CommandLineOptions& options);

  bool start();
  void responseOutputter(const wxString& text);
  int askQuestion(const wxString& text, long style);
  // The end of the session: detach the devices in use, save, end at once.
  void handleQueryEndSession();

  void bindBusHandlers();
  void unbindBusHandlers();

  // Posts busId (one of the three device toggles) with the device's record
  // and its server's; nothing when the connection or device is not known.
  void postDeviceToggle(uint32_t address, uint16_t connectionId, int busId);

  // Creates and starts the driver bridge when there is none; on failure the
  // user is told and the slot stays empty, so the next request tries again.
  void loadClientDriver();
  // The bridge whose start succeeded, published once for the server links'
  // threads; empty until then and again from shutdown on.
  std::atomic<ClientDriver*> driverSlot{nullptr};
  bool debugMode = false;
  wxString debugLogName;
  // Per-connection entries of auto-use and passwords; a closed connection's
  // entries are purged. Main thread only.
  std::vector<QualifiedAddressPayload> deferredUseList;
  std::vector<QualifiedAddressPayload> kickedOffList;
  std::vector<AddressConnIdStringPayload> pendingPasswordList;
  // The server key of a server under the current qualify flags.
  wxString serverKey(const wxString& serverName, const wxString& serverSerial,
                     const wxString& interfaceName) const;
  // Flips an auto-use entry: "0" when it held exactly "1", else "1"; returns
  // the new text.
  wxString toggleConfigFlag(const wxString& key);
  // Turns off every auto-use entry of the device that was on, the server's
  // and "/AutoShare/All" included.
  void clearAutoUseForDevice(const wxString& serverSerial, const wxString& serverName,
                             const wxString& interfaceName, uint16_t idProduct, uint16_t idVendor,
                             uint32_t address);
  // Uses the device now, or after "/General/AutoUseDelaySec".
  void startAutomaticUse(uint32_t address, uint16_t connectionId);
  // A use request posted after seconds; logged and dropped when it cannot be.
  void scheduleUse(uint32_t address, uint16_t connectionId, int64_t seconds);

  // Saved device passwords. getPresavedPassword takes the model mutex; the
  // Locked forms run under it.
  wxString getPresavedPassword(uint32_t address, uint16_t connectionId);
  wxString getPresavedPasswordLocked(uint32_t address, uint16_t connectionId);
  void savePendingPasswordLocked(uint32_t address, uint16_t connectionId);
  void rememberDevicePassword(const AddressConnIdStringPayload& payload);
  void forgetPresavedPassword(const AddressConnIdStringPayload& payload);
  void clearPresavedPasswords();
  // Devices whose saved password went to the server for the current use
  // request: a wrong one is sent once, not again on every refusal.
  std::vector<QualifiedAddressPayload> passwordSentList;
  // The key file of the saved passwords; tests point it elsewhere.
  std::string protectKeyPath;

  // The hook key and command of the first of the three keys of hook that
  // exists for the device; false when none does. Under the model mutex.
  bool findClientHook(const char* hook, const DeviceEvent& device, const ConnectionEvent& server,
                      wxString& key, wxString& command);
  // Client hooks and the requests behind them, in request order.
  std::unique_ptr<HookRunner> hookRunner;

  // Delayed posts; tests replace it with a manual one before start.
  std::unique_ptr<DelayedPoster> delayedPoster = std::make_unique<DelayedPoster>();

  // The live connections by connection id, guarded by modelMutex.
  std::unordered_map<uint16_t, std::unique_ptr<ConnectionState>> connectionStates{16};
  std::mutex modelMutex;

  // Flags of the local client only; the shared ones are Application's.
  bool installServiceOnExit = false;

  std::unique_ptr<Controller> controller;
  std::unique_ptr<ClientDriver> driverBridge;

  // What the driver bridge asks of the application.
  bool traceMessages() const override { return traceMessages_; }
  void setTraceMessages(bool on) {
    traceMessages_ = on;
    updateDebugOutput();
  }
  // Debugging output reaches the log while Debug Mode or the message trace
  // is on.
  void updateDebugOutput();
  bool usb3Mode() const override { return usb3Mode_; }
  // No server links in this build: no connection is found.
  bool withConnection(uint16_t connectionId, const std::function<void(DriverPeer&)>& fn) override;
  std::unique_ptr<ConnectionManagerBase> connectionManager;
  std::unique_ptr<PipeServer> ipcServer;
  wxLog* logTarget = nullptr;  // owned by the toolkit once active
  ConfigStore config;

  // The program as invoked (argument 0).
  const wxString& invokedAs() const { return deps_.invokedAs; }
  // The user's language text of a resource key (the key without a translator).
  wxString text(const char* key);

  bool stopping() const { return stopping_; }
  bool shutdownFinished() const { return finished_; }

 private:
  bool initLogTarget();
  void initAdminIfSet();
  bool startIPCServer();
  void relaunchElevatedToInstallService();
  bool send(const wxString& request, wxString& reply, wxString& error);
  bool sendAnswered(const wxString& request, wxString* reply = nullptr);
  void runControlCommand();
  bool secondCopyCheck();
  bool autoUseEntryOn(const wxString& key);
  void handleBindSucceeded(const BindAckEvent& ack);
  void handleBindAckFailed(const BindAckEvent& ack);
  void queueHook(const char* hook, const DeviceEvent* device, const ConnectionEvent* server,
                 std::function<void()> post);
  wxString passwordEntryKeyLocked(uint32_t address, uint16_t connectionId);
  bool protectPassword(const wxString& password, wxString& item);
  wxString unprotectItem(const wxString& item);
  void toggleDeviceScope(BusEvent& evt, int scope);
  void toggleLookupSetting(const wxString& key, bool def, std::initializer_list<const char*> lookups);

  // Bus handlers, bound in this order by bindBusHandlers.
  void handleAppExitRequest(BusEvent& evt);
  void finishShutdown(BusEvent& evt);
  void handleToggleAutoFind(BusEvent& evt);
  void handleToggleReverseLookup(BusEvent& evt);
  void handleToggleSSLReverseLookup(BusEvent& evt);
  void handleToggleAutoUseDevicePort(BusEvent& evt);
  void handleToggleAutoUseDevice(BusEvent& evt);
  void handleToggleAutoUsePort(BusEvent& evt);
  void handleToggleAutoUseHub(BusEvent& evt);
  void handleToggleAutoUseAll(BusEvent& evt);
  void handleUseDevice(BusEvent& evt);
  void handleDevicePasswordAnswer(BusEvent& evt);
  void handleApplyAutoFindState(BusEvent& evt);
  void handleToggleDebugMode(BusEvent& evt);
  void handleDebugModeChanged(BusEvent& evt);
  void handleConnectionChanged(BusEvent& evt);
  void handleDeviceChanged(BusEvent& evt);
  void handleBindAck(BusEvent& evt);
  void handleUnbindAck(BusEvent& evt);
  void handleAutoUseDevicePortRequest(BusEvent& evt);
  void handleAutoUsePortRequest(BusEvent& evt);
  void handleAutoUseHubRequest(BusEvent& evt);
  void handleAutoUseDeviceRequest(BusEvent& evt);
  void handleStopUsingDevice(BusEvent& evt);
  void handleTraceCommand(BusEvent& evt);
  void handleBindPendingAddress(BusEvent& evt);
  void handleIgnoreDeviceRequest(BusEvent& evt);
  void handleSetTraceMessages(BusEvent& evt);
  void handleGetKeyPassword(BusEvent& evt);
  void storeClientHook(BusEvent& evt);
  void handleCustomEvent(BusEvent& evt);
  void handleDeviceRenameRequest(BusEvent& evt);
  void handleClearAutoUse(BusEvent& evt);
  void handleStopUsingAll(BusEvent& evt);
  void handleStopUsingAllLocal(BusEvent& evt);
  void handlePortPowerControl(BusEvent& evt);
  void handleInstallServiceRequest(BusEvent& evt);

  using Handler = void (LocalApplication::*)(BusEvent&);
  struct Binding {
    int id;
    Handler handler;
  };
  static const Binding kBindings[];

 public:
  // The ids bindBusHandlers binds, in binding order.
  static std::vector<int> boundIds();

 private:
  Deps deps_;
  std::atomic<bool> traceMessages_{false};
  bool usb3Mode_ = false;
  // The desktop window runs: outputs go to a box when nobody reads stdout.
  bool desktopRunning_ = false;
  bool bound_ = false;
  bool stopping_ = false;
  bool finished_ = false;
  // True when "-c" named the settings file, which a relaunch then names again.
  bool configPathGiven_ = false;
  // The service found settings that other users can change: no hook runs.
  bool hooksRefused_ = false;
};

// Logs a toolkit or program assertion as one "assert:" line.
void assertHandler(const wxString& file, int line, const wxString& func, const wxString& cond,
                   const wxString& msg);

}  // namespace tw
