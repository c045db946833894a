// The text reports of the pipe: "LIST", "SERVER INFO" and "DEVICE INFO".
// Each reads the connection-state table under the model mutex; the addresses
// they print are the two forms that parseDeviceAddress reads back. Every text
// a server supplied is shown with its control characters as blanks, so that
// no server can end a line of a report or add one of its own.
#include <arpa/inet.h>
#include <ctime>

#include <tinyxml2.h>

#include "app/device_use.h"
#include "control/ipc_server.h"
#include "app/local_application.h"
#include "common/server_texts.h"
#include "common/xml_attr.h"
#include "common/utils.h"

namespace tw {

namespace {

// Counted in UTF-8 bytes, not characters.
constexpr size_t kMaxHostnameBytes = 255;

// Without a hostname the connection id goes in the upper 32 bits and the device address in the
// lower: connection 2 with address 114 gives 2 * 4294967296 + 114 = 8589934706. With the hostname
// QNAP the same device is "QNAP.114". The widening cast comes before the shift, since a uint16_t
// would be promoted to int, which is too narrow for a shift by 32. A null server takes the numeric
// form.
wxString addressText(const ConnectionEvent* server, uint16_t connectionId, uint32_t address) {
  const wxString hostname = server ? server->hostname : wxString();
  if (hostname.empty())
    return wxString::Format("%llu", (static_cast<unsigned long long>(connectionId) << 32) | address);
  std::string bytes(hostname.utf8_str());
  if (bytes.size() > kMaxHostnameBytes) {
    // bytes[cut] is the first byte to be dropped; while it is a continuation byte, the cut lies
    // inside a character and moves back. A three-byte character at positions 254 to 256 moves the
    // cut from 255 to 254, so 254 bytes stay. A split character would make FromUTF8 return an
    // empty string.
    size_t cut = kMaxHostnameBytes;
    while (cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80) --cut;  // whole characters
    bytes.resize(cut);
  }
  return blankControls(wxString::FromUTF8(bytes.c_str())) + wxString::Format(".%u", address);
}

const char* onOff(bool on) { return on ? "on" : "off"; }

// A server text in the state report shows its control characters as blanks,
// as the text reports do: XML 1.0 has no form for most of them, so one such
// byte would make the whole report unreadable to every strict reader, and a
// line end in an attribute reads back as a blank anyway.
void blankAttributeControls(tinyxml2::XMLElement& element) {
  // Writing to an attribute that exists changes its value in place, so the walk stays valid and
  // the attribute order, on which the front-end's comparison relies, is kept.
  for (const tinyxml2::XMLAttribute* a = element.FirstAttribute(); a; a = a->Next()) {
    const wxString value = wxString::FromUTF8(a->Value());
    const wxString shown = blankControls(value);
    if (shown != value) element.SetAttribute(a->Name(), shown.utf8_str().data());
  }
}

}  // namespace

// This handler and the four after it leave the wait pointer alone: the text they return is the
// final reply.
wxString IPCServer::cmdList(const IpcRequest&, ListenFor**) { return listText(); }

wxString IPCServer::cmdServerInfo(const IpcRequest& r, ListenFor**) { return serverInfoText(r.arg1); }

wxString IPCServer::cmdDeviceInfo(const IpcRequest& r, ListenFor**) { return deviceInfoText(r.arg1); }

wxString IPCServer::cmdClientState(const IpcRequest&, ListenFor**) { return clientStateXml(); }

wxString IPCServer::cmdHelp(const IpcRequest&, ListenFor**) { return helpText(); }

wxString IPCServer::listText() {
  wxString text;
  text << kDisplayName << " IPC, below are the available devices:\n";
  text << "(Value in brackets = address, * = Auto-Use)\n\n";
  // Called without modelMutex held, because deviceListText() locks it itself and a std::mutex
  // cannot be locked twice by one thread. The settings that follow are read after it has been
  // released.
  text << deviceListText();
  LocalApplication& app = application;
  text << "\nAuto-Find currently " << onOff(app.configReadBool("/General/AutoFind", app.autoFindDefault)) << "\n";
  text << "Auto-Use All currently " << onOff(app.configReadBool("/AutoShare/All", false)) << "\n";
  text << "Reverse Lookup currently " << onOff(app.configReadBool("/General/ReverseLookup", false)) << "\n";
  text << "Reverse SSL Lookup currently " << onOff(app.configReadBool("/General/SSLReverseLookup", false)) << "\n";
  text << kDisplayName << (isService() ? " is" : " not") << " running as a service";
  return text;
}

// Prints one line for each server that has an event, followed by an indented line for each of its
// devices.
wxString IPCServer::deviceListText() {
  LocalApplication& app = application;
  // An auto-use setting is on when the key can be read and holds exactly "1"; a missing key or
  // another text counts as off.
  auto on = [&app](const wxString& key) {
    wxString value;
    return app.configReadString(key, value) && value == "1";
  };
  wxString text;
  // Held to the end of the function, since server and device below refer straight into the table.
  std::lock_guard<std::mutex> lock(app.modelMutex);
  for (const auto& entry : app.connectionStates) {
    // A connection without an event yet has no name to print, so it is passed over together with
    // its devices.
    const ConnectionEvent* server = entry.second ? entry.second->latestEvent.get() : nullptr;
    if (!server) continue;
    const wxString key = app.serverKey(server->serverName, server->serverSerial, server->interfaceName);
    // Just the server key is used from this set, so the device numbers can be zero.
    const AutoUseKeys keys = autoUseKeys(key, 0, 0, 0);
    // A server named Lab with hostname QNAP, port 7575 and auto-use on prints as "Lab (QNAP:7575)
    // *". The host stands in for an empty hostname.
    text << wxString::Format("%s (%s:%d) %s\n", blankControls(server->serverName),
                             blankControls(server->hostname.empty() ? server->host : server->hostname), server->port,
                             on(keys.server) ? "*" : "");
    for (const DeviceEvent& device : entry.second->devices) {
      const AutoUseKeys k = autoUseKeys(key, device.idProduct, device.idVendor, device.address);
      // One setting that covers the device is enough for the star, whether it is for everything,
      // the server, the device on this port, the device on any port, or the port.
      const bool autoUse = on(AutoUseKeys::all) || on(k.server) || on(k.devicePort) || on(k.device) || on(k.port);
      wxString inUse;
      // The order matters: an empty client id means free, whatever the other fields hold, and the
      // user's own device is recognised before hideClientInfo is looked at, so it reads "by you"
      // even when client details are hidden.
      if (device.clientId.empty())
        inUse = "";
      else if (device.boundConnectionUUID == device.connectionUUID)
        inUse = "(In-use by you)";
      else if (device.hideClientInfo)
        inUse = "(In-use by someone)";
      else
        inUse = "(In-use by:" + blankControls(device.clientId) + " at " + device.boundAddressText() + ")";
      // The address in brackets can be copied into a command: "  *--> Scanner (QNAP.114) (In-use
      // by you)" leads to "STOP USING,QNAP.114".
      text << wxString::Format("  %s--> %s (%s) %s\n", autoUse ? "*" : " ",
                               blankControls(device.nickname.empty() ? device.product : device.nickname),
                               addressText(server, entry.first, device.address), inUse);
    }
  }
  return text;
}

// Finds a server by name, ignoring case and outer blanks. When several servers share a name, the
// first in table order is reported; when none matches, the reply is empty.
wxString IPCServer::serverInfoText(const wxString& serverName) {
  wxString name(serverName);
  name.Trim(true).Trim(false);
  LocalApplication& app = application;
  std::lock_guard<std::mutex> lock(app.modelMutex);
  for (const auto& entry : app.connectionStates) {
    const ConnectionEvent* s = entry.second ? entry.second->latestEvent.get() : nullptr;
    // As LIST shows the name, so that a name copied from it is found.
    if (!s || blankControls(s->serverName).CmpNoCase(blankControls(name)) != 0) continue;
    wxString text;
    text << "NAME: " << blankControls(s->serverName) << "\n";
    text << wxString::Format("VERSION: %d.%d.%d\n", s->serverMajor, s->serverMinor, s->serverRevision);
    text << "STATE: " << connectionStateText(s->state, s->error) << "\n";
    // This call and getConnectionIpAsString() below run while modelMutex is held, so neither may
    // lock it.
    const wxString peer = s->secure ? " (" + blankControls(app.getSSLPeerInfoString(entry.first)) + ")" : wxString();
    text << "ADDRESS: " << blankControls(s->host) << peer << " (" << app.getConnectionIpAsString(entry.first) << ")\n";
    text << wxString::Format("PORT: %d\n", s->port);
    text << "CONNECTED FOR: " << connectedForText(s->connectedTime, localSecondsNow()) << "\n";
    text << wxString::Format("CONNECTION ID: %u\n", static_cast<unsigned>(s->connectionId));
    text << "INTERFACE: " << blankControls(s->interfaceName) << "\n";
    // Until the connected time is set the line is still printed, with an empty value, so the field
    // keeps its place in the report.
    text << "SERIAL NUMBER: " << (connectedTimeSet(s->connectedTime) ? blankControls(s->serverSerial) : wxString()) << "\n";
    // The address, which is built from the id and the PIN, is printed only when the function is
    // both available and enabled.
    if (!s->skyReachAvailable)
      text << "SKYREACH: not available\n";
    else if (!s->skyReachEnabled)
      text << "SKYREACH: not enabled\n";
    else
      text << "SKYREACH: " << rendezvousAddressText(s->skyReachId, s->skyReachPin);
    return text;
  }
  return wxString();
}

// Tells two failures apart: text that is no address gives an error, while a well-formed address
// whose connection or device is not in the table gives an empty reply.
wxString IPCServer::deviceInfoText(const wxString& addressArg) {
  uint32_t address = 0;
  uint16_t connectionId = 0;
  if (!parseDeviceAddress(addressArg, address, connectionId)) return "ERROR: invalid address";
  LocalApplication& app = application;
  std::lock_guard<std::mutex> lock(app.modelMutex);
  auto it = app.connectionStates.find(connectionId);
  if (it == app.connectionStates.end() || !it->second) return wxString();
  // The pointer leads into the connection's device data, so it is good only while the lock is
  // held.
  const DeviceEvent* d = it->second->findDevice(address);
  if (!d) return wxString();
  wxString text;
  // Printed in the preferred form, not as it was asked for: 8589934706 comes back as "QNAP.114" if
  // connection 2 has that hostname.
  text << "ADDRESS: " << addressText(it->second->latestEvent.get(), connectionId, d->address) << "\n";
  text << "VENDOR: " << blankControls(d->vendor) << "\n";
  // Padded to four hex digits: 1273 prints as 0x04f9.
  text << wxString::Format("VENDOR ID: 0x%04x\n", static_cast<unsigned>(d->idVendor));
  text << "PRODUCT: " << blankControls(d->product) << "\n";
  text << wxString::Format("PRODUCT ID: 0x%04x\n", static_cast<unsigned>(d->idProduct));
  // Serial and nickname lines are left out when empty, while vendor and product keep their lines
  // even without a value.
  if (!d->deviceSerial.empty()) text << "SERIAL: " << blankControls(d->deviceSerial) << "\n";
  if (!d->nickname.empty()) text << "NICKNAME: " << blankControls(d->nickname) << "\n";
  text << "IN USE BY: ";
  // The same order of tests as in deviceListText(), so both reports agree on who holds a device.
  // Here the bound client's hostname is added when it is known.
  if (d->clientId.empty())
    text << "NO ONE\n";
  else if (d->boundConnectionUUID == d->connectionUUID)
    text << "YOU\n";
  else if (d->hideClientInfo)
    text << "SOMEONE";
  else
    text << blankControls(d->clientId) << " AT " << d->boundAddressText()
         << (d->boundClientHostname.empty() ? wxString() : " (" + blankControls(d->boundClientHostname) + ")")
         << "\n";
  return text;
}

// The front-end compares each poll's printed elements with the last ones, so
// the same state must print the same bytes: one printer, fixed attribute
// order, and a cut document would read as servers gone, so an oversize
// report is left to the transport's error reply.
wxString IPCServer::clientStateXml(bool withAutoUse) {
  LocalApplication& app = application;
  auto on = [&app](const wxString& key) {
    wxString value;
    return app.configReadString(key, value) && value == "1";
  };
  // The document owns the elements made below, so the raw pointers to them need no deletion and
  // must not outlive it.
  tinyxml2::XMLDocument doc;
  tinyxml2::XMLElement* state = doc.NewElement("state");
  doc.InsertEndChild(state);
  std::lock_guard<std::mutex> lock(app.modelMutex);
  for (const auto& entry : app.connectionStates) {
    // A connection left out here is missing from the report, and the poller then posts it as
    // closed if the previous report had it.
    const ConnectionEvent* server = entry.second ? entry.second->latestEvent.get() : nullptr;
    if (!server) continue;
    const wxString key = app.serverKey(server->serverName, server->serverSerial, server->interfaceName);
    tinyxml2::XMLElement* serverEl = state->InsertNewChildElement("server");
    // Built in this same document, because tinyxml2 refuses to insert a node that belongs to
    // another one.
    tinyxml2::XMLElement* connection = server->toXml(doc);
    xml::setText(*connection, "ip", app.getConnectionIpAsString(entry.first));
    blankAttributeControls(*connection);
    // Connection and devices are siblings under "server", which is the level the poller walks;
    // nested deeper, they would not be seen.
    serverEl->InsertEndChild(connection);
    for (const DeviceEvent& device : entry.second->devices) {
      tinyxml2::XMLElement* deviceEl = device.toXml(doc);
      blankAttributeControls(*deviceEl);
      if (withAutoUse) {
        const AutoUseKeys k = autoUseKeys(key, device.idProduct, device.idVendor, device.address);
        // The first setting that is on names the reason, in this fixed order: with both the server
        // and the port switched on, the value is "server".
        const char* autoUse = on(AutoUseKeys::all) ? "all"
                              : on(k.server)       ? "server"
                              : on(k.devicePort)   ? "devicePort"
                              : on(k.device)       ? "device"
                              : on(k.port)         ? "port"
                                                   : "not-set";
        deviceEl->SetAttribute("autoUse", autoUse);
      }
      serverEl->InsertEndChild(deviceEl);
    }
  }
  // The poller searches the last report for each element's printed text, so a layout that
  // xml::printElement does not reproduce would make unchanged elements look new at each poll.
  tinyxml2::XMLPrinter printer(nullptr, /*compact=*/false);
  doc.Print(&printer);
  // CStrSize() counts the closing null byte, which must not become part of the text.
  return wxString::FromUTF8(printer.CStr(), printer.CStrSize() - 1);
}

wxString IPCServer::helpText() {
  // The defaults passed below must equal those in listText(), or the two texts would disagree on a
  // setting that was never written. With auto-find on, the row reads "Turn auto-find off".
  LocalApplication& app = application;
  // What the toggle would switch to: the opposite of the current setting.
  auto next = [&app](const char* key, bool def) { return app.configReadBool(key, def) ? "off" : "on"; };
  struct Row {
    wxString description;
    const char* syntax;
    bool quoted;
  };
  // Built anew at each call, so the on/off words follow the current settings. The table is text
  // alone: requests are matched against kCommands, so a new command needs an entry there to work
  // and a row here to be listed.
  const Row rows[] = {
      {"List devices", "LIST", true},
      {"Get the detailed full client state as an XML Document", "GET CLIENT STATE", false},
      {"Use a device", "USE,<address>[,password]", true},
      {"Stop using a device", "STOP USING,<address>", true},
      {"Stop using all devices on all clients", "STOP USING ALL", true},
      {"Stop using all devices just for this client", "STOP USING ALL LOCAL", true},
      {"Device Information", "DEVICE INFO,<address>", true},
      {"Server Information", "SERVER INFO,<server name>", true},
      {"Set device nickname", "DEVICE RENAME,<address>,<nickname>", true},
      {"Rename server", "SERVER RENAME,<hubaddress:port>,<new name>", true},
      {wxString::Format("Turn auto-use all devices %s", next("/AutoShare/All", false)), "AUTO USE ALL", true},
      {"Turn Auto-use all devices on this hub on/off", "AUTO USE HUB,<server name>", true},
      {"Turn Auto-use any device on this port on/off", "AUTO USE PORT,<address>", true},
      {"Turn Auto-use this device on any port on/off", "AUTO USE DEVICE,<address>", true},
      {"Turn Auto-use this device on this port on/off", "AUTO USE DEVICE PORT,<address>", true},
      {"Clear all auto-use settings", "AUTO USE CLEAR ALL", true},
      {"Specify server to connect to", "MANUAL HUB ADD,<address>[:port] | <Skyreach address>", true},
      {"Remove a manually specified hub", "MANUAL HUB REMOVE,<address>[:port] | <Skyreach address>", true},
      {"Remove all manually specified hubs", "MANUAL HUB REMOVE ALL", true},
      {"Add a reverse client to the server", "ADD REVERSE,<server serial>,<client address[:port]>", true},
      {"Remove a reverse client from the server", "REMOVE REVERSE,<server serial>,<client address[:port]>", true},
      {"List all reverse clients", "LIST REVERSE,<server serial>", true},
      {"List manually specified hubs", "MANUAL HUB LIST", true},
      {"Clear client log", "CLEAR LOG", true},
      {"Set a custom device event", "CUSTOM EVENT,<address>,<event>", true},
      {wxString::Format("Turn auto-find %s", next("/General/AutoFind", app.autoFindDefault)), "AUTOFIND", true},
      {wxString::Format("Turn reverse lookup %s", next("/General/ReverseLookup", false)), "REVERSE", true},
      {wxString::Format("Turn reverse SSL lookup %s", next("/General/SSLReverseLookup", false)), "SSLREVERSE",
       true},
      {"Shutdown the client", "EXIT", true},
      {"Help", "HELP", true},
  };
  wxString text;
  text << "\n" << kDisplayName << " (v" << kVersion << ") API commands (<> = required, [] = optional, | = OR):\n\n";
  // The quotes show that the request is passed as one argument; a row with quoted false prints its
  // syntax bare.
  for (const Row& row : rows)
    text << row.description << ":\n    " << (row.quoted ? "\"" : "") << row.syntax << (row.quoted ? "\"" : "") << "\n";
  const wxString& program = app.invokedAs();
  text << "\nE.g: To get a list of devices, " << program << " -t \"LIST\"";
  // The sample address has the hostname form that addressText() prints, hostname, dot, device
  // address.
  text << "\nE.g: Use a device, " << program << " -t \"USE,QNAP.114\"";
  return text;
}

}  // namespace tw
