// Auto-use: the entries under "/AutoShare/", their toggles and requests, the
// decision on each device report, and the discovery toggles.
#include <algorithm>
#include <chrono>

#include <wx/log.h>

#include "app/device_use.h"
#include "app/local_application.h"
#include "common/bus_values.h"
#include "common/payloads.h"

namespace tw {

namespace {

// The scope travels as a plain int into toggleDeviceScope, where a value other than the first two
// selects the port entry.
enum Scope { kDevicePort, kDevice, kPort };

// A device the server took away is asked for again only after this pause.
constexpr int64_t kKickedOffReuseSeconds = 3;

// Removes the first entry that matches in both address and connection, and tells whether there was
// one. A pair that was queued twice stays once and can answer a later report. The lists passed in
// here are shared, so the caller holds modelMutex.
bool removeRef(std::vector<QualifiedAddressPayload>& list, uint32_t address, uint16_t connectionId) {
  auto it = std::find_if(list.begin(), list.end(), [&](const QualifiedAddressPayload& e) {
    return e.address == address && e.connectionId == connectionId;
  });
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

}  // namespace

// The two qualify flags shape the key. The toggles and the device reports both build their keys
// here, so an entry written by one is found by the other.
wxString LocalApplication::serverKey(const wxString& serverName, const wxString& serverSerial,
                                     const wxString& interfaceName) const {
  return qualifiedServerKey(serverName, serverSerial, interfaceName, qualifyByName, qualifyByInterface);
}

// A missing entry counts as off, and so does any text other than "1".
bool LocalApplication::autoUseEntryOn(const wxString& key) {
  wxString text;
  return configReadString(key, text) && text == "1";
}

// Returns the new text so that the caller can act on the direction of the change. A missing entry
// counts as off, so its first toggle gives "1".
wxString LocalApplication::toggleConfigFlag(const wxString& key) {
  wxString next = autoUseEntryOn(key) ? "0" : "1";
  configWriteString(key, next);
  return next;
}

// Switches off the five entries that handleDeviceChanged consults, the server-wide and the global
// one included: a single one left on would take the device again at its next free report. Entries
// that are not on are left alone, so no new "0" entries appear in the file.
void LocalApplication::clearAutoUseForDevice(const wxString& serverSerial, const wxString& serverName,
                                             const wxString& interfaceName, uint16_t idProduct,
                                             uint16_t idVendor, uint32_t address) {
  AutoUseKeys keys = autoUseKeys(serverKey(serverName, serverSerial, interfaceName), idProduct, idVendor, address);
  for (const wxString& key : {keys.devicePort, keys.device, keys.port, keys.server, wxString(AutoUseKeys::all)})
    if (autoUseEntryOn(key)) configWriteString(key, "0");
}

// The callback runs after this method has returned, so it captures the two numbers by value. It
// posts the same event as an immediate use and does not look at the device again when the time is
// up.
void LocalApplication::scheduleUse(uint32_t address, uint16_t connectionId, int64_t seconds) {
  bool ok = delayedPoster->schedule(std::chrono::seconds(seconds), [address, connectionId] {
    busPost(BUS_USE_DEVICE, QualifiedAddressPayload(address, connectionId));
  });
  if (!ok)
    wxLogWarning("Could not schedule the use of device %u of connection %u", address,
                 static_cast<unsigned>(connectionId));
}

// A delay of zero posts the request at once instead of going through the poster.
void LocalApplication::startAutomaticUse(uint32_t address, uint16_t connectionId) {
  int64_t seconds = parseDelaySeconds(configReadString("/General/AutoUseDelaySec", "0"));
  if (seconds != 0)
    scheduleUse(address, connectionId, seconds);
  else
    busPost(BUS_USE_DEVICE, QualifiedAddressPayload(address, connectionId));
}

// The three device scopes exclude each other. With the device-port entry at "1", toggling the
// device entry leaves device "1", device-port "0" and port "0". The siblings are cleared when the
// own entry goes off, too.
void LocalApplication::toggleDeviceScope(BusEvent& evt, int scope) {
  auto p = requirePayload<ToggleAutoUsePayload>(evt);
  if (!p) return;
  AutoUseKeys keys =
      autoUseKeys(serverKey(p->serverName, p->serverSerial, p->serverInterfaceName), p->idProduct, p->idVendor, p->address);
  // Points into the local keys, so the loop below can tell the own entry from its siblings by
  // address, without comparing texts.
  const wxString* own = scope == kDevicePort ? &keys.devicePort : scope == kDevice ? &keys.device : &keys.port;
  wxString next = toggleConfigFlag(*own);
  // Only switching on starts a use, and only for a device that is not in use yet; switching off
  // does not release anything.
  if (next == "1" && (p->state & DeviceEvent::kInUse) == 0) startAutomaticUse(p->address, p->connectionId);
  for (const wxString* sibling : {&keys.devicePort, &keys.device, &keys.port})
    if (sibling != own) configWriteString(*sibling, "0");
}

void LocalApplication::handleToggleAutoUseDevicePort(BusEvent& evt) { toggleDeviceScope(evt, kDevicePort); }
void LocalApplication::handleToggleAutoUseDevice(BusEvent& evt) { toggleDeviceScope(evt, kDevice); }
void LocalApplication::handleToggleAutoUsePort(BusEvent& evt) { toggleDeviceScope(evt, kPort); }

// Besides flipping the server's entry, switching on asks for the devices already known on each
// matching connection, since they may not send another report soon.
void LocalApplication::handleToggleAutoUseHub(BusEvent& evt) {
  auto p = requirePayload<ToggleAutoUsePayload>(evt);
  if (!p) return;
  if (toggleConfigFlag("/AutoShare/" + serverKey(p->serverName, p->serverSerial, p->serverInterfaceName)) != "1")
    return;
  std::lock_guard<std::mutex> lock(modelMutex);
  for (const auto& entry : connectionStates) {
    if (!entry.second || !entry.second->latestEvent) continue;
    const ConnectionEvent& server = *entry.second->latestEvent;
    // This match has to follow the same two flags as serverKey. Otherwise devices would be started
    // on a server whose entry was not the one just set.
    bool match = qualifyByName ? server.serverName == p->serverName : server.serverSerial == p->serverSerial;
    if (qualifyByInterface) match = match && server.interfaceName == p->serverInterfaceName;
    if (!match) continue;
    // The map key is the connection id, which together with the address names the device in the
    // request.
    for (const DeviceEvent& device : entry.second->devices)
      if (!device.isInUse()) startAutomaticUse(device.address, entry.first);
  }
}

// No server has to be matched here, so a connection without a latest event takes part as well,
// unlike in the hub toggle.
void LocalApplication::handleToggleAutoUseAll(BusEvent&) {
  if (toggleConfigFlag(AutoUseKeys::all) != "1") return;
  std::lock_guard<std::mutex> lock(modelMutex);
  for (const auto& entry : connectionStates) {
    if (!entry.second) continue;
    for (const DeviceEvent& device : entry.second->devices)
      if (!device.isInUse()) startAutomaticUse(device.address, entry.first);
  }
}

// A request carries just address and connection. The event id handed on decides which of the three
// scopes is toggled; the next two handlers differ in that id alone.
void LocalApplication::handleAutoUseDevicePortRequest(BusEvent& evt) {
  if (auto p = requirePayload<QualifiedAddressPayload>(evt))
    postDeviceToggle(p->address, p->connectionId, BUS_TOGGLE_AUTO_USE_DEVICE_PORT);
}
void LocalApplication::handleAutoUseDeviceRequest(BusEvent& evt) {
  if (auto p = requirePayload<QualifiedAddressPayload>(evt))
    postDeviceToggle(p->address, p->connectionId, BUS_TOGGLE_AUTO_USE_DEVICE);
}
void LocalApplication::handleAutoUsePortRequest(BusEvent& evt) {
  if (auto p = requirePayload<QualifiedAddressPayload>(evt))
    postDeviceToggle(p->address, p->connectionId, BUS_TOGGLE_AUTO_USE_PORT);
}

// Finds the server by name without regard to case and fills in the server fields, which are what
// the hub toggle reads.
void LocalApplication::handleAutoUseHubRequest(BusEvent& evt) {
  wxString name = evt.GetString().Lower();
  std::lock_guard<std::mutex> lock(modelMutex);
  for (const auto& entry : connectionStates) {
    if (!entry.second || !entry.second->latestEvent) continue;
    const ConnectionEvent& server = *entry.second->latestEvent;
    if (server.serverName.Lower() != name) continue;
    ToggleAutoUsePayload toggle;
    toggle.serverSerial = server.serverSerial;
    toggle.serverName = server.serverName;
    toggle.serverInterfaceName = server.interfaceName;
    busPost(BUS_TOGGLE_AUTO_USE_HUB, toggle);
    // Stops at the first match: two connections to one server would otherwise post two toggles,
    // and the second would undo the first.
    return;
  }
}

// Acts on the selector "*" alone and ignores others. The whole group goes, so all the toggles read
// as off afterwards.
void LocalApplication::handleClearAutoUse(BusEvent& evt) {
  auto p = requirePayload<ClearAutoUsePayload>(evt);
  if (!p || p->selector != "*") return;
  config.deleteGroup("/AutoShare");
}

// The old value decides both steps: a setting that was on is stored as off and each named lookup
// gets a stop, otherwise a start. The default counts while no entry exists, so with a default of
// true the first toggle switches off.
void LocalApplication::toggleLookupSetting(const wxString& key, bool def,
                                           std::initializer_list<const char*> lookups) {
  bool wasOn = configReadBool(key, def);
  configWriteBool(key, !wasOn);
  for (const char* name : lookups) {
    LookupStateControlEvent control;
    control.serviceName = name;
    control.action = wasOn ? LookupStateControlEvent::kStop : LookupStateControlEvent::kStart;
    busPost(BUS_LOOKUP_STATE_CONTROL, control);
  }
}

void LocalApplication::handleToggleAutoFind(BusEvent&) {
  toggleLookupSetting("/General/AutoFind", autoFindDefault, {"Bonjour", "Bonjour SSL"});
}
void LocalApplication::handleToggleReverseLookup(BusEvent&) {
  toggleLookupSetting("/General/ReverseLookup", false, {"Reverse"});
}
void LocalApplication::handleToggleSSLReverseLookup(BusEvent&) {
  toggleLookupSetting("/General/SSLReverseLookup", false, {"SSLReverse"});
}

// Remembers a use that has to wait until the device is free; handleDeviceChanged takes the entry
// out again when it posts the use.
void LocalApplication::handleBindPendingAddress(BusEvent& evt) {
  if (auto p = requirePayload<QualifiedAddressPayload>(evt)) {
    std::lock_guard<std::mutex> lock(modelMutex);
    deferredUseList.push_back(*p);
  }
}

// Passes the report on before any early return, then brings the device list up to date, and last
// decides whether a device that is now free should be used.
void LocalApplication::handleDeviceChanged(BusEvent& evt) {
  passOn(evt);
  auto report = payloadAs<DeviceEvent>(evt);
  if (!report) return;
  std::lock_guard<std::mutex> lock(modelMutex);
  auto it = connectionStates.find(report->connectionId);
  if (it == connectionStates.end() || !it->second) return;
  ConnectionState& connection = *it->second;
  auto& devices = connection.devices;
  auto found = std::find_if(devices.begin(), devices.end(), [&](const DeviceEvent& d) {
    return d.address == report->address && d.connectionId == report->connectionId;
  });
  if (found != devices.end()) {
    // State 0 means the device is gone. The iterator is invalid after the erase, so the code below
    // works from the report.
    if (report->state == 0)
      devices.erase(found);
    else
      *found = *report;
  } else if (report->state != 0) {
    devices.push_front(*report);
  }
  // The list is updated for every state, but only a free device can be asked for.
  if (!report->isFree()) return;

  // The identity from the connection's latest event goes first; the names in the report serve
  // while there is none.
  const ConnectionEvent* server = connection.latestEvent.get();
  wxString key = server ? serverKey(server->serverName, server->serverSerial, server->interfaceName)
                        : serverKey(report->serverName, report->serverSerial, report->serverInterfaceName);
  AutoUseKeys keys = autoUseKeys(key, report->idProduct, report->idVendor, report->address);
  bool on = false;
  for (const wxString& k : {keys.devicePort, keys.device, keys.port, keys.server, wxString(AutoUseKeys::all)})
    if (autoUseEntryOn(k)) {
      on = true;
      break;
    }
  const uint32_t address = report->address;
  const uint16_t connectionId = report->connectionId;
  // Without auto-use, a waiting request is served once: removing it keeps the next free report
  // from asking again.
  if (!on) {
    if (removeRef(deferredUseList, address, connectionId))
      busPost(BUS_USE_DEVICE, QualifiedAddressPayload(address, connectionId));
    return;
  }
  // A configured delay comes first and also covers a kicked-off device. With a delay of 0, a
  // kicked-off device waits 3 seconds and another one is requested at once.
  int64_t seconds = parseDelaySeconds(configReadString("/General/AutoUseDelaySec", "0"));
  if (seconds != 0) {
    scheduleUse(address, connectionId, seconds);
  } else if (removeRef(kickedOffList, address, connectionId)) {
    // The entry was removed by the test above, so the pause applies to one report per entry.
    scheduleUse(address, connectionId, kKickedOffReuseSeconds);
  } else {
    busPost(BUS_USE_DEVICE, QualifiedAddressPayload(address, connectionId));
  }
}

}  // namespace tw
