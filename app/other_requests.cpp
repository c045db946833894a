// Custom device events and port power, client hook definitions, trace
// commands, rename, stop-all and the install-service request.
#include <chrono>

#include <wx/defs.h>
#include <wx/log.h>

#include "app/device_use.h"
#include "app/local_application.h"
#include "common/payloads.h"
#include "common/server_key.h"
#include "common/utils.h"

namespace tw {

namespace {

PortPowerControlPayload power(uint32_t address, uint16_t connectionId, bool on) {
  PortPowerControlPayload p;
  p.address = address;
  p.connectionId = connectionId;
  p.powerOn = on ? 1 : 0;
  return p;
}

}  // namespace

void LocalApplication::handleCustomEvent(BusEvent& evt) {
  auto p = requirePayload<AddressConnIdStringPayload>(evt);
  if (!p) return;
  std::lock_guard<std::mutex> lock(modelMutex);
  auto it = connectionStates.find(p->connectionId);
  if (it == connectionStates.end() || !it->second) return;
  for (const DeviceEvent& d : it->second->devices) {
    if (d.address != p->address || d.connectionId != p->connectionId) continue;
    const wxString& text = p->string;
    const wxString vid = wxString::Format("%04x", d.idVendor), pid = wxString::Format("%04x", d.idProduct);
    if (text == "power_cycle_port") {
      busPost(BUS_PORT_POWER_CONTROL, QualifiedAddressPayload(d.address, d.connectionId));
    } else if (text == "port=on" || text == "port=off") {
      busPost(BUS_PORT_POWER_REQUEST, power(d.address, d.connectionId, text == "port=on"));
    } else if (text.Upper().StartsWith("ONCLIENT")) {
      // The server's serial is outside input: in the name it must not leave
      // the "/Events/" group or add a second "=". The command keeps its
      // placeholder, which the hook fills when it runs, after the settings
      // read has expanded %VAR% references: stored here, a serial such as
      // "%PATH%" would be expanded and parsed by the shell.
      wxString name = text.BeforeFirst('='), command = text.AfterFirst('=');
      const bool hasCommand = text.Find('=') != wxNOT_FOUND;
      // The key part the hook is looked up by, with "=" kept out of the name.
      wxString nameSerial = configKeyPart(d.serverSerial);
      nameSerial.Replace("=", "_");
      for (wxString* part : {&name, &command}) {
        part->Replace("$VENDOR_ID$", vid);
        part->Replace("$PRODUCT_ID$", pid);
        part->Replace("$ADDRESS$", wxString::Format("%u", d.address));
      }
      name.Replace("$SERVER_SERIAL$", nameSerial);
      busPost(BUS_SET_CONFIG_ENTRY,
              AddressConnIdStringPayload(d.address, d.connectionId, hasCommand ? name + "=" + command : name));
    } else {
      wxString out(text);
      out.Replace("$VENDOR_ID$", vid);
      out.Replace("$PRODUCT_ID$", pid);
      busPost(BUS_SERVER_CUSTOM_EVENT, AddressConnIdStringPayload(d.address, d.connectionId, out));
    }
  }
}

void LocalApplication::handlePortPowerControl(BusEvent& evt) {
  auto p = requirePayload<QualifiedAddressPayload>(evt);
  if (!p) return;
  const uint32_t address = p->address;
  const uint16_t connectionId = p->connectionId;
  busPost(BUS_PORT_POWER_REQUEST, power(address, connectionId, false));
  if (!delayedPoster->schedule(std::chrono::seconds(1), [address, connectionId] {
        busPost(BUS_PORT_POWER_REQUEST, power(address, connectionId, true));
      }))
    wxLogWarning("Could not schedule the power-on of the port of device %u", address);
}

namespace {

// Bus 3 also arrives over the control pipe, so it may only ever write a hook
// definition: one of the four hook names, a dot and the rest of a hook key,
// with nothing in it that could lead out of "/Events/"; a "\" only as the
// escape of a control character in a server's serial.
bool isClientHookName(const wxString& name) {
  static const char* const hooks[] = {"ONCLIENTBEFOREBIND.", "ONCLIENTAFTERBIND.", "ONCLIENTBEFOREUNBIND.",
                                      "ONCLIENTAFTERUNBIND."};
  if (name.find('/') != wxString::npos || !onlyKeyPartEscapes(name)) return false;
  for (wxUniChar c : name)
    if (isControlChar(c)) return false;  // a line end would split the entry in the file
  const wxString upper = name.Upper();
  for (const char* hook : hooks) {
    const wxString prefix(hook);
    if (upper.StartsWith(prefix) && upper.length() > prefix.length()) return true;
  }
  return false;
}

}  // namespace

void LocalApplication::storeClientHook(BusEvent& evt) {
  auto p = requirePayload<AddressConnIdStringPayload>(evt);
  if (!p || p->string.Find('=') == wxNOT_FOUND) return;
  wxString name = p->string.BeforeFirst('='), value = p->string.AfterFirst('=');
  if (!isClientHookName(name)) {
    wxLogWarning("Refused to store the configuration entry \"%s\": only client hooks (/Events/onClient...) can be "
                 "set this way",
                 name);
    return;
  }
  wxString key = "/Events/" + name;
  if (value.Upper() == "REMOVE")
    config.deleteEntry(key, true);  // flushed at once, so a crash cannot bring the hook back
  else
    configWriteString(key, value);
}

void LocalApplication::handleTraceCommand(BusEvent& evt) {
  auto p = requirePayload<StringPayload>(evt);
  if (!p) return;
  wxString upper = p->string.Upper();
  wxString command = p->string.AfterFirst(',');
  if (upper.StartsWith("DRIVER,")) {
    if (command.empty()) return;
    if (!driverBridge) loadClientDriver();
    busPostText(BUS_DRIVER_COMMAND, command);
  } else if (upper.StartsWith("USER,")) {
    if (!command.empty()) busPostText(BUS_SET_TRACE_MESSAGES, command);
  }
}

void LocalApplication::handleIgnoreDeviceRequest(BusEvent& evt) {
  if (auto p = requirePayload<IgnoreDevicePayload>(evt)) busPost(BUS_IGNORE_DEVICE, *p);
}

void LocalApplication::handleSetTraceMessages(BusEvent& evt) {
  if (evt.GetString().IsSameAs("traceMsgs=on", false)) setTraceMessages(true);
  else if (evt.GetString().IsSameAs("traceMsgs=off", false)) setTraceMessages(false);
}

void LocalApplication::handleDeviceRenameRequest(BusEvent& evt) {
  auto p = requirePayload<AddressConnIdStringPayload>(evt);
  if (!p) return;
  std::lock_guard<std::mutex> lock(modelMutex);
  ConnectionState* state = nullptr;
  auto it = connectionStates.find(p->connectionId);
  if (it != connectionStates.end()) state = it->second.get();
  if (!state) return;
  const DeviceEvent* device = state->findDevice(p->address);
  if (!device) return;
  SetDeviceNicknamePayload rename;
  rename.address = device->address;
  rename.connectionId = p->connectionId;
  rename.idVendor = device->idVendor;
  rename.idProduct = device->idProduct;
  rename.deviceSerial = configReadBool("/General/QualifyNicknameBySerial", true) ? device->deviceSerial : wxString();
  rename.nickname = p->string;
  busPost(BUS_SET_DEVICE_NICKNAME, rename);
}

void LocalApplication::handleStopUsingAll(BusEvent&) {
  std::lock_guard<std::mutex> lock(modelMutex);
  for (const auto& entry : connectionStates) {
    if (!entry.second) continue;
    // Only devices in use can be stopped.
    for (const DeviceEvent& d : entry.second->devices)
      if (d.isInUse()) busPost(BUS_PERFORM_STOP_USING_DEVICE, QualifiedAddressPayload(d.address, entry.first));
  }
}

void LocalApplication::handleStopUsingAllLocal(BusEvent&) {
  std::lock_guard<std::mutex> lock(modelMutex);
  for (const auto& entry : connectionStates) {
    if (!entry.second) continue;
    for (const DeviceEvent& d : entry.second->devices)
      if ((d.state & 1) && d.isUsedByThisClient())
        busPost(BUS_PERFORM_STOP_USING_DEVICE, QualifiedAddressPayload(d.address, entry.first));
  }
}

void LocalApplication::handleInstallServiceRequest(BusEvent&) {
  if (driverBridge && driverBridge->getAttachedDeviceCount() > 0) {
    busPost(BUS_SHOW_MESSAGE, MessageBoxEvent(text("INSTALL_SERVICE_BUSY_USING_MSG"), wxOK | wxICON_ERROR));
    return;
  }
  // Checked before the client ends: once it has, nobody would be told.
  const std::string problem = deps_.launcher ? deps_.launcher->elevationProblem() : std::string();
  if (!problem.empty()) {
    busPost(BUS_SHOW_MESSAGE,
            MessageBoxEvent(wxString::Format("%s cannot be installed as a service: %s", kDisplayName,
                                             wxString::FromUTF8(problem.c_str())),
                            wxOK | wxICON_ERROR));
    return;
  }
  installServiceOnExit = true;
  busPost(BUS_APP_EXIT_REQUEST, exitRequest(false));
}

}  // namespace tw
