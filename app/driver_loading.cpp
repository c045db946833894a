// Loading the driver bridge, debug mode, the auto-find switch-off and the
// connection state table of LocalApplication.
#include <algorithm>
#include <chrono>

#include <wx/defs.h>
#include <wx/log.h>

#include "app/local_application.h"
#include "driver/linux_client_driver.h"

namespace tw {

namespace {

bool alive(int32_t state) { return (state & 0xFF & 5) != 0; }

template <class List>
void purge(List& list, uint16_t connectionId) {
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const auto& e) { return e.connectionId == connectionId; }),
             list.end());
}

}  // namespace

void LocalApplication::loadClientDriver() {
  if (driverBridge) return;
  std::unique_ptr<ClientDriver> driver =
      deps_.makeDriverBridge ? deps_.makeDriverBridge(*this, runAsService)
                             : makeLinuxClientDriver(*this, runAsService);
  if (driver && driver->start()) {
    driverBridge = std::move(driver);
    driverSlot.store(driverBridge.get(), std::memory_order_release);
    return;
  }
  // Never published, so no other thread has seen it.
  driver.reset();
  responseOutputter(wxString::Format(
      "The %s drivers could not be loaded.\n\nTry rebooting your machine and running %s again.",
      kDisplayName, kDisplayName));
}

void LocalApplication::handleToggleDebugMode(BusEvent&) {
  const int connections = connectionManager ? connectionManager->getConnectionCount() : 0;
  if (connections == 0) {
    busPost(BUS_SHOW_MESSAGE, MessageBoxEvent("Please connect to a server before using Debug Mode",
                                              wxOK | wxICON_ERROR));
    return;
  }
  if (connections >= 2) {
    busPost(BUS_SHOW_MESSAGE,
            MessageBoxEvent("Please connect to only *one* server before using Debug Mode",
                            wxOK | wxICON_ERROR));
    return;
  }
  if (!debugMode &&
      askQuestion("Debug mode will log USB messages to disk for later analysis.\n\nWould you "
                  "like to use Debug Mode?",
                  wxICON_QUESTION) != wxYES)
    return;
  if (!driverBridge) loadClientDriver();
  // Without a bridge nothing would reach the driver: the failure is already
  // reported, and the mode stays as it was.
  if (!driverBridge) return;
  debugMode = !debugMode;
  updateDebugOutput();
  if (debugMode) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    wxString name = wxString::Format(
        "%lld", static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::microseconds>(now).count()));
    // Two switches within one microsecond still get two names.
    if (name == debugLogName) name += "1";
    debugLogName = name;
  }
  SetDebugLevelPayload level;
  level.level = debugMode ? 1 : 0;
  level.name = debugLogName;
  busPost(BUS_DRIVER_DEBUG_LEVEL, level);
  if (!debugMode) busPost(BUS_DEBUG_MODE_CHANGED);
}

void LocalApplication::handleDebugModeChanged(BusEvent&) {}

void LocalApplication::handleApplyAutoFindState(BusEvent&) {
  configWriteBool("/General/AutoFind", false);
  for (const char* name : {"Bonjour", "Bonjour SSL"}) {
    LookupStateControlEvent control;
    control.serviceName = name;
    control.action = LookupStateControlEvent::kStop;
    busPost(BUS_LOOKUP_STATE_CONTROL, control);
  }
}

void LocalApplication::handleConnectionChanged(BusEvent& evt) {
  auto event = payloadAs<ConnectionEvent>(evt);
  if (!event) {
    logPayloadMismatch(evt, typeid(ConnectionEvent));
    passOn(evt);
    return;
  }
  std::lock_guard<std::mutex> lock(modelMutex);
  auto it = connectionStates.find(event->connectionId);
  if (it != connectionStates.end() && it->second) it->second->latestEvent.reset();
  if (alive(event->state)) {
    if (it == connectionStates.end() || !it->second)
      it = connectionStates.insert_or_assign(event->connectionId, std::make_unique<ConnectionState>())
               .first;
    it->second->storeEvent(*event);
  } else {
    if (it != connectionStates.end()) connectionStates.erase(it);
    purge(deferredUseList, event->connectionId);
    purge(kickedOffList, event->connectionId);
    purge(pendingPasswordList, event->connectionId);
    purge(passwordSentList, event->connectionId);
  }
  passOn(evt);
}

}  // namespace tw
