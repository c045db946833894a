#include "app/local_application.h"

#include <cstdio>
#include <vector>

#include <wx/defs.h>
#include <wx/utils.h>

#include "app/bus_guard.h"
#include "app/console_controller.h"
#include "common/Log.h"
#include "common/bus_values.h"
#include "common/payloads.h"
#include "driver/driver_installer.h"
#include "driver/driver_removal.h"
#include "platform/cmdline.h"
#include "platform/console.h"
#include "platform/hcd_linux.h"
#include "platform/ipc.h"
#include "platform/osinfo.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/process.h"
#include "platform/service.h"

namespace tw {

int processExitCode = 0;

const char* const kNoDisplay =
    "twui: no display available; run \"twui -n\" to use the client without windows";

namespace {

const char* const kEventLogOption = "OSEventLog";
const char* const kDriversUnavailable = "Tarnwell Client driver installation is not available in this build";

}  // namespace

AppExitRequestPayload exitRequest(bool confirm) {
  AppExitRequestPayload p;
  p.confirm = confirm;
  return p;
}

LogTargetKind chooseLogTarget(const wxString& logOption, bool runAsService) {
  if (logOption == kEventLogOption) return LogTargetKind::EventLog;
  if (!logOption.empty()) return LogTargetKind::File;
  return runAsService ? LogTargetKind::EventLog : LogTargetKind::Memory;
}

void assertHandler(const wxString& file, int line, const wxString& func, const wxString& cond,
                   const wxString& msg) {
  wxLogMessage("%s", wxString::Format("assert:%s,%d,%s,%s,%s", file, line, func, cond, msg));
}

// Bound in this order; later handlers of the same object are filled in by the
// parts that own them without changing the order.
const LocalApplication::Binding LocalApplication::kBindings[] = {
    {BUS_APP_EXIT_REQUEST, &LocalApplication::handleAppExitRequest},
    {BUS_CONNECTION_MANAGER_STOPPED, &LocalApplication::finishShutdown},
    {BUS_TOGGLE_AUTOFIND, &LocalApplication::handleToggleAutoFind},
    {BUS_TOGGLE_REVERSE_LOOKUP, &LocalApplication::handleToggleReverseLookup},
    {BUS_TOGGLE_SSL_REVERSE_LOOKUP, &LocalApplication::handleToggleSSLReverseLookup},
    {BUS_TOGGLE_AUTO_USE_DEVICE_PORT, &LocalApplication::handleToggleAutoUseDevicePort},
    {BUS_TOGGLE_AUTO_USE_DEVICE, &LocalApplication::handleToggleAutoUseDevice},
    {BUS_TOGGLE_AUTO_USE_PORT, &LocalApplication::handleToggleAutoUsePort},
    {BUS_TOGGLE_AUTO_USE_HUB, &LocalApplication::handleToggleAutoUseHub},
    {BUS_TOGGLE_AUTO_USE_ALL, &LocalApplication::handleToggleAutoUseAll},
    {BUS_USE_DEVICE, &LocalApplication::handleUseDevice},
    {BUS_PRESAVED_PASSWORD, &LocalApplication::handleDevicePasswordAnswer},
    {BUS_APPLY_AUTOFIND_STATE, &LocalApplication::handleApplyAutoFindState},
    {BUS_TOGGLE_DEBUG_MODE, &LocalApplication::handleToggleDebugMode},
    {BUS_DEBUG_MODE_CHANGED, &LocalApplication::handleDebugModeChanged},
    {BUS_CONNECTION_CHANGED, &LocalApplication::handleConnectionChanged},
    {BUS_DEVICE_CHANGED, &LocalApplication::handleDeviceChanged},
    {BUS_BIND_ACK, &LocalApplication::handleBindAck},
    {BUS_UNBIND_ACK, &LocalApplication::handleUnbindAck},
    {BUS_AUTO_USE_DEVICE_PORT_REQUEST, &LocalApplication::handleAutoUseDevicePortRequest},
    {BUS_AUTO_USE_PORT_REQUEST, &LocalApplication::handleAutoUsePortRequest},
    {BUS_AUTO_USE_HUB_REQUEST, &LocalApplication::handleAutoUseHubRequest},
    {BUS_AUTO_USE_DEVICE_REQUEST, &LocalApplication::handleAutoUseDeviceRequest},
    {BUS_STOP_USING_DEVICE, &LocalApplication::handleStopUsingDevice},
    {BUS_TRACE_COMMAND, &LocalApplication::handleTraceCommand},
    {BUS_BIND_DEFERRED, &LocalApplication::handleBindPendingAddress},
    {BUS_IGNORE_DEVICE_REQUEST, &LocalApplication::handleIgnoreDeviceRequest},
    {BUS_SET_TRACE_MESSAGES, &LocalApplication::handleSetTraceMessages},
    {BUS_GET_KEY_PASSWORD, &LocalApplication::handleGetKeyPassword},
    {BUS_SET_CONFIG_ENTRY, &LocalApplication::storeClientHook},
    {BUS_CUSTOM_EVENT, &LocalApplication::handleCustomEvent},
    {BUS_DEVICE_RENAME_REQUEST, &LocalApplication::handleDeviceRenameRequest},
    {BUS_CLEAR_AUTO_USE, &LocalApplication::handleClearAutoUse},
    {BUS_STOP_USING_ALL, &LocalApplication::handleStopUsingAll},
    {BUS_STOP_USING_ALL_LOCAL, &LocalApplication::handleStopUsingAllLocal},
    {BUS_PORT_POWER_CONTROL, &LocalApplication::handlePortPowerControl},
    {BUS_INSTALL_SERVICE_REQUEST, &LocalApplication::handleInstallServiceRequest},
};

std::vector<int> LocalApplication::boundIds() {
  std::vector<int> ids;
  for (const auto& b : kBindings) ids.push_back(b.id);
  return ids;
}

LocalApplication::LocalApplication(Deps deps) : deps_(std::move(deps)) {
  hookRunner = std::make_unique<HookRunner>(deps_.launcher);
  connectionStates.max_load_factor(1.0f);
  wxSetAssertHandler(&assertHandler);
}

LocalApplication::~LocalApplication() {
  if (bound_) unbindBusHandlers();
  if (debugMode || traceMessages_) log::setDebugOutput(false);
}

void LocalApplication::updateDebugOutput() { log::setDebugOutput(debugMode || traceMessages_); }

void LocalApplication::setOptions(const CommandLineOptions& options) {
  static_cast<CommandLineOptions&>(*this) = options;
  autoFindDefault = options.autoFindDefaultOption;
  startMinimized = options.startMinimizedOption;
  traceMessages_ = options.traceMessagesOption;
  updateDebugOutput();
}

bool LocalApplication::withConnection(uint16_t connectionId, const std::function<void(DriverPeer&)>& fn) {
  return connectionManager && connectionManager->withConnection(connectionId, fn);
}

// ---- settings -------------------------------------------------------------

bool LocalApplication::configWriteString(const wxString& key, const wxString& value) {
  return config.writeString(key, value);
}
bool LocalApplication::configWriteBool(const wxString& key, bool value) {
  return config.writeBool(key, value);
}
bool LocalApplication::configWriteInt(const wxString& key, int value, bool flush) {
  return config.writeInt(key, value, flush);
}
bool LocalApplication::configReadString(const wxString& key, wxString& out) {
  return config.readString(key, out);
}
bool LocalApplication::configReadString(const wxString& key, wxString& out, const wxString& def) {
  return config.readString(key, out, def);
}
wxString LocalApplication::configReadString(const wxString& key, const wxString& def) {
  return config.readString(key, def);
}
bool LocalApplication::configReadLong(const wxString& key, long& out, long def) {
  return config.readLong(key, out, def);
}
long LocalApplication::configReadLong(const wxString& key, long def) { return config.readLong(key, def); }
int LocalApplication::configReadInt(const wxString& key, int def) { return config.readInt(key, def); }
bool LocalApplication::configReadBool(const wxString& key, bool def) { return config.readBool(key, def); }
wxString LocalApplication::getConnectionIpAsString(int connectionId) {
  return connectionManager ? connectionManager->getConnectionIpAsString(connectionId) : wxString();
}
wxString LocalApplication::getSSLPeerInfoString(int connectionId) {
  return connectionManager ? connectionManager->getSSLPeerInfoString(connectionId) : wxString();
}

bool LocalApplication::isSkyreachServerConnected(const std::array<uint8_t, 16>& id) {
  return connectionManager && connectionManager->hasSkyreachConnection(id);
}

// ---- output ---------------------------------------------------------------

void LocalApplication::responseOutputter(const wxString& text) {
  if (!redirectPath.empty()) {
    // Opened anew for every output: the file keeps the last one of the run.
    FILE* f = std::fopen(redirectPath.utf8_str(), "we");
    if (f) {
      wxScopedCharBuffer utf8 = text.utf8_str();
      std::fwrite(utf8.data(), 1, utf8.length(), f);
      std::fputc('\n', f);
      std::fclose(f);
    } else {
      wxLogMessage("%s", text);
    }
    return;
  }
  if (runAsService) {
    wxLogMessage("%s", text);
    return;
  }
  if (desktopRunning_ && deps_.prompts && !(deps_.stdoutIsTerminal && deps_.stdoutIsTerminal())) {
    // A desktop client started from a menu has nobody reading its output.
    deps_.prompts->messageBox(text, kDisplayName, wxOK | wxICON_INFORMATION);
    return;
  }
  std::string utf8(text.utf8_str());
  if (deps_.osInfo && deps_.osInfo->isNt10OrLater()) {
    platform::writeToConsole(utf8);
  } else {
    platform::writeBestOutput(utf8);
  }
}

int LocalApplication::askQuestion(const wxString& text, long style) {
  if (runAsService) {
    wxLogMessage("%s", text + " -> defaulting to YES because client is running as a service");
    return wxYES;
  }
  if (!deps_.prompts) return wxNO;
  return deps_.prompts->yesNo(text, kDisplayName, style);
}

// ---- initialisation -------------------------------------------------------

bool LocalApplication::send(const wxString& request, wxString& reply, wxString& error) {
  return deps_.sendRequest && deps_.sendRequest(request, reply, error);
}

bool LocalApplication::sendAnswered(const wxString& request, wxString* reply) {
  wxString r, e;
  bool ok = send(request, r, e);
  if (ok && reply) *reply = r;
  return ok;
}

bool LocalApplication::onInitImpl(bool parsedOk) {
  if (!parsedOk) return false;
  if (deps_.deliverable32 && deps_.osInfo && deps_.osInfo->is64BitOs()) {
    responseOutputter(wxString::Format("Please run the 64-bit version of %s instead.", kDisplayName));
    return false;
  }
  usb3Mode_ = deps_.osInfo && deps_.osInfo->isNt10OrLater() && deps_.osInfo->usb3Mode();
  ServiceControl* services = deps_.serviceControl;
  UnavailableServiceControl unavailable;
  if (!services) services = &unavailable;

  DriverPackageContext packages;
  packages.launcher = deps_.launcher;
  packages.usb3 = usb3Mode_;
  packages.report = [this](const wxString& text) { responseOutputter(text); };
  if (installDrivers && deps_.launcher) {
    tw::installDrivers(packages);
    return false;
  }
  if (uninstallDrivers && deps_.launcher) {
    platform::UninstallRegistry registry(platform::stateDir() + "/registry/HKLM");
    platform::LinuxDeviceSetupApi setup(platform::hcdStateDir());
    tw::uninstallDrivers(packages, registry, setup);
    return false;
  }
  if (installDrivers || uninstallDrivers) {
    responseOutputter(kDriversUnavailable);
    return false;
  }
  if (restartService) {
    if (sendAnswered("IS SERVICE")) services->stopService(*this);
    services->startService(*this);
    if (deps_.elevatedForAnotherUser && deps_.elevatedForAnotherUser()) {
      // The front-end must run as the desktop's own user, not as root.
      responseOutputter(wxString::Format("Start %s again to open the service's window", kDisplayName));
    } else if (deps_.launcher && deps_.executablePath) {
      deps_.launcher->shellOpen(deps_.executablePath(), "", "", false);
    }
    return false;
  }
  if (installService) {
    wxString reply;
    if (sendAnswered("IS SERVICE", &reply)) {
      if (reply == "TRUE")
        responseOutputter(wxString::Format("%s is already running as a service", kDisplayName));
      else
        responseOutputter(wxString::Format("Please quit %s before installing as a service", kDisplayName));
    } else if (services->installService(*this)) {
      services->startService(*this);
    }
    return false;
  }
  if (uninstallService) {
    sendAnswered("EXIT");
    if (services->stopService(*this)) services->removeService(*this);
    return false;
  }
  if (extractDrivers) {
    if (deps_.launcher)
      tw::extractDrivers(packages);
    else
      responseOutputter(kDriversUnavailable);
    return false;
  }
  if (!controlGiven) return secondCopyCheck();
  runControlCommand();
  return false;
}

bool LocalApplication::secondCopyCheck() {
  wxString reply;
  if (!sendAnswered("IS SERVICE", &reply)) return start();
  if (runAsService) {
    wxLogError("An instance of %s service is already running!", kDisplayName);
    return false;
  }
  if (reply == "TRUE") {
    const wxString& program = deps_.invokedAs;
    responseOutputter(wxString::Format(
        "%s is currently running as a service, run:\n\n%s -t \"HELP\"\n\non the command line for help.",
        kDisplayName, program));
    return false;
  }
  if (reply.StartsWith("ERROR")) {
    // The service refused us (a user outside its group): say so rather than
    // asking it to show a window that is not there.
    responseOutputter(reply);
    processExitCode = 2;
    return false;
  }
  if (!startMinimized) sendAnswered("SHOW");
  return false;
}

void LocalApplication::runControlCommand() {
  wxString reply, error;
  if (send(controlCommand, reply, error)) {
    responseOutputter(reply);
    if (reply.StartsWith("FAILED"))
      processExitCode = 1;
    else if (reply.StartsWith("ERROR"))
      processExitCode = 2;
  } else {
    responseOutputter(error);
    processExitCode = 2;
  }
}

// ---- start-up -------------------------------------------------------------

bool LocalApplication::start() {
  if (!runAsService && !deps_.makeController) {
    // The console base has no window to open.
    responseOutputter(kNoDisplay);
    processExitCode = 1;
    return false;
  }
  bindBusHandlers();
  initLogTarget();
  wxLogMessage("%s %s starting (Compiled: %s %s)", kDisplayName, kVersion, "Dec 13 2020", "20:13:07");
  wxLogMessage("Client OS is %s",
               deps_.osInfo ? wxString::FromUTF8(deps_.osInfo->osDescription().c_str()) : wxString());
  // A restart must read the file this run saved its settings to, not the
  // default one; only a file named by "-c" is named again.
  configPathGiven_ = !configPath.empty();
  config.load(configPath);
  configPath = config.path();
  const wxString othersCanChange = config.writableByOthers();
  if (!othersCanChange.empty()) {
    // The service runs hooks as its own account: settings that another user
    // can change would let that user run anything as the service.
    if (runAsService) {
      wxLogError("The settings can be changed by other users (%s): the service runs no client hook from them. "
                 "Make the file and its folder writable by the service's account only.",
                 othersCanChange);
      hooksRefused_ = true;
    } else {
      wxLogWarning("The settings can be changed by other users (%s)", othersCanChange);
    }
  }
  wxString language = languageOption.empty() ? configReadString("/General/Language", "EN-US") : languageOption;
  if (deps_.setLanguage) deps_.setLanguage(language);
  if (!autoFindDefault) configWriteBool("/General/AutoFind", false);
  initAdminIfSet();
  qualifyByName = configReadBool("/General/QualifyByName", false);
  qualifyByInterface = configReadBool("/General/QualifyByInterface", false);
  if (!startIPCServer() && runAsService) {
    responseOutputter(wxString::Format("%s cannot be started", kDisplayName));
    return false;
  }
  if (runAsService) {
    controller = std::make_unique<ConsoleController>(logOption, *this, adminMode);
    wxLogMessage("%s is running as a service", kDisplayName);
  } else {
    controller = deps_.makeController(*this);
    desktopRunning_ = true;
  }
  connectionManager = deps_.makeConnectionManager ? deps_.makeConnectionManager(*this)
                                                  : makeIdleConnectionManager();
  if (controller) controller->show();
  return true;
}

bool LocalApplication::initLogTarget() {
  if (!deps_.makeLogTarget) return false;
  wxLog* target = deps_.makeLogTarget(chooseLogTarget(logOption, runAsService), logOption);
  if (!target) return false;
  delete wxLog::SetActiveTarget(target);
  logTarget = target;
  return true;
}

void LocalApplication::initAdminIfSet() {
  if (!adminMode) adminMode = configReadBool("/General/AdminMode", false);
  if (adminMode) wxLogMessage("Administrator mode");
}

bool LocalApplication::startIPCServer() {
  std::string path = deps_.ipcPath ? deps_.ipcPath() : std::string();
  if (deps_.makeIpcServer) ipcServer = deps_.makeIpcServer(*this, runAsService, path);
  if (!ipcServer) {
    wxLogError("Create pipe failed, error %u (%s)", platform::ERROR_NOT_SUPPORTED,
               platform::systemMessage(platform::ERROR_NOT_SUPPORTED));
    return false;
  }
  if (ipcServer->start()) {
    wxLogMessage("IPC available at %s", wxString::FromUTF8(path.c_str()));
    return true;
  }
  ipcServer->stop();
  ipcServer.reset();
  return false;
}

void LocalApplication::bindBusHandlers() {
  if (bound_) return;
  for (const auto& b : kBindings) busBind(b.id, this, b.handler);
  bound_ = true;
}

void LocalApplication::unbindBusHandlers() {
  if (!bound_) return;
  for (const auto& b : kBindings) busUnbind(b.id, this, b.handler);
  bound_ = false;
}

void LocalApplication::postDeviceToggle(uint32_t address, uint16_t connectionId, int busId) {
  std::lock_guard<std::mutex> lock(modelMutex);
  auto it = connectionStates.find(connectionId);
  if (it == connectionStates.end() || !it->second) return;
  ConnectionState& connection = *it->second;
  for (const DeviceEvent& device : connection.devices) {
    if (device.address != address || device.connectionId != connectionId) continue;
    ToggleAutoUsePayload toggle;
    const ConnectionEvent* server = connection.latestEvent.get();
    toggle.serverSerial = server ? server->serverSerial : device.serverSerial;
    toggle.serverName = server ? server->serverName : device.serverName;
    toggle.serverInterfaceName = server ? server->interfaceName : device.serverInterfaceName;
    toggle.idProduct = device.idProduct;
    toggle.idVendor = device.idVendor;
    toggle.address = device.address;
    toggle.connectionId = device.connectionId;
    toggle.state = device.state;
    busPost(busId, toggle);
    return;
  }
}

// ---- shutdown -------------------------------------------------------------

void LocalApplication::handleAppExitRequest(BusEvent& evt) {
  auto request = requirePayload<AppExitRequestPayload>(evt);
  if (!request) return;
  if (stopping_) {
    wxLogInfo("Exit already in progress; request ignored");
    return;
  }
  if (request->confirm && driverBridge && driverBridge->getAttachedDeviceCount() != 0) {
    wxString question = deps_.translate ? deps_.translate("QUIT_WHILE_USING_MSG") : wxString("QUIT_WHILE_USING_MSG");
    if (askQuestion(question, wxNO_DEFAULT | wxICON_EXCLAMATION) == wxNO) return;
  }
  stopping_ = true;
  if (driverBridge)
    busPost(BUS_STOP_DRIVER_BRIDGE);
  else
    busPost(BUS_DRIVER_BRIDGE_STOPPED);
}

void LocalApplication::finishShutdown(BusEvent&) {
  if (finished_) return;
  finished_ = true;
  // From here on the application object may go away at any time.
  BusGuard::instance().close();
  unbindBusHandlers();
  if (ipcServer) {
    ipcServer->stop();
    ipcServer.reset();
  }
  if (controller) {
    controller->shutdown();
    controller.reset();
  }
  // The server links stop seeing the bridge before it goes.
  driverSlot.store(nullptr);
  delayedPoster->stop();
  hookRunner->stop();
  driverBridge.reset();
  connectionManager.reset();
  // What the ended threads logged last (a connection's count of the lines it
  // left out, say) is still held for the main thread: write it out now.
  wxLog::FlushActive();
  config.flush();
  if (runAsService && deps_.exitMainLoop) deps_.exitMainLoop();
  if (deleteConfigOnExit) config.deleteAll();
  config.close();
  if (installServiceOnExit) {
    relaunchElevatedToInstallService();
  } else if (relaunchOnExit && deps_.launcher && deps_.executablePath) {
    const std::string params =
        configPathGiven_ ? "-c " + platform::quoteArgument(std::string(configPath.utf8_str()), true) : std::string();
    deps_.launcher->shellOpen(deps_.executablePath(), params, "", false);
  }
  if (runAsService) {
    if (deps_.reportServiceStopped) deps_.reportServiceStopped(platform::SERVICE_STOPPED);
    return;
  }
  if (deps_.exitProcess) deps_.exitProcess(0);
}

void LocalApplication::relaunchElevatedToInstallService() {
  if (!deps_.launcher || !deps_.executablePath) return;
  std::string params = "-i -c " + platform::quoteArgument(std::string(configPath.utf8_str()), true);
  // Waited for, its output taken: the elevated program has no terminal a
  // desktop user would read, so its outcome is shown here.
  std::string output;
  platform::ProcessResult r = deps_.launcher->shellRunAsAndWait(deps_.executablePath(), params, output);
  platform::ElevatedOutcome outcome = platform::elevatedOutcome(r, output);
  const wxString text = wxString::FromUTF8(outcome.text.c_str());
  if (deps_.prompts)
    deps_.prompts->messageBox(text, kDisplayName, wxOK | (outcome.failed ? wxICON_ERROR : wxICON_INFORMATION));
  else
    responseOutputter(text);
}

void LocalApplication::handleQueryEndSession() {
  if (driverBridge && !stopping_) driverBridge->stop();
  // Settings written without a flush would be lost with the process.
  config.flush();
  if (deps_.exitProcess) deps_.exitProcess(0);
}

// ---- the password of a client certificate's key ----------------------------

void LocalApplication::handleGetKeyPassword(BusEvent& evt) {
  auto request = payloadAs<GetPasswordPayload>(evt);
  if (!request) {
    logPayloadMismatch(evt, typeid(GetPasswordPayload));
    return;
  }
  // The asking thread waits without a time limit, so it is woken whatever
  // happens: with the text on OK, without an answer otherwise.
  if (runAsService || !deps_.prompts) {
    if (runAsService) wxLogWarning("A key password was asked for in the service, where no one can answer");
    request->cancel();
    return;
  }
  std::optional<wxString> answer = deps_.prompts->passwordEntry(request->prompt, kDisplayName);
  if (answer)
    request->reply(*answer);
  else
    request->cancel();
}

}  // namespace tw
