// The pipe commands that act on devices, servers, lookups and the client:
// each posts bus events for the main thread's handlers (or reads a setting)
// and answers at once, except "USE", "STOP USING" and "LIST REVERSE", whose
// final reply comes from the wait they register before they post.
#include <algorithm>
#include <climits>
#include <vector>

#include <tinyxml2.h>
#include <wx/log.h>

#include "control/ipc_server.h"
#include "app/local_application.h"
#include "common/bus_ids.h"
#include "common/bus_values.h"
#include "common/payloads.h"
#include "common/pipe_values.h"
#include "common/utils.h"
#include "common/xml_attr.h"

namespace tw {

namespace {

const char* const kInvalidAddress = "ERROR: Invalid address";
const char* const kInvalidAddressLower = "ERROR: invalid address";
const char* const kSpecifyReverse = "ERROR: Specify <server serial>,<client[:port]>";
constexpr int32_t kManualHubPort = 7575;
constexpr int32_t kReverseClientPort = 7573;

// Split as the interpreter splits a request: an empty entry between two
// commas counts, trailing commas do not.
std::vector<wxString> splitList(const wxString& text) {
  wxString body = text;
  while (!body.empty() && body.Last() == ',') body.RemoveLast();
  std::vector<wxString> entries;
  if (body.empty()) return entries;
  size_t at = 0;
  while (true) {
    size_t comma = body.find(',', at);
    entries.push_back(body.Mid(at, comma == wxString::npos ? wxString::npos : comma - at));
    if (comma == wxString::npos) break;
    at = comma + 1;
  }
  return entries;
}

// "host:port" split at the last ":": the host before it (empty without one),
// the leading number after it (of the whole text without one).
void splitAtLastColon(const wxString& text, wxString& host, int32_t& port) {
  const size_t colon = text.rfind(':');
  host = colon == wxString::npos ? wxString() : text.Left(colon);
  port = pipeNumber(colon == wxString::npos ? text : text.Mid(colon + 1));
}

HostPortPayload hostPort(const wxString& host, int32_t port) {
  HostPortPayload p;
  p.host = host;
  p.port = port;
  return p;
}

StringPayload stringPayload(const wxString& text) {
  StringPayload p;
  p.string = text;
  return p;
}

wxString trimmedArg(const wxString& text) {
  wxString t(text);
  return t.Trim(true).Trim(false);
}

}  // namespace

const IPCServer::CommandEntry IPCServer::kCommands[] = {
    {"USE", &IPCServer::cmdUse},
    {"STOP USING", &IPCServer::cmdStopUsing},
    {"STOP USING ALL", &IPCServer::cmdStopUsingAll},
    {"STOP USING ALL LOCAL", &IPCServer::cmdStopUsingAllLocal},
    {"DEVICE RENAME", &IPCServer::cmdDeviceRename},
    {"CUSTOM EVENT", &IPCServer::cmdCustomEvent},
    {"AUTO USE ALL", &IPCServer::cmdAutoUseAll},
    {"AUTO USE HUB", &IPCServer::cmdAutoUseHub},
    {"AUTO USE PORT", &IPCServer::cmdAutoUsePort},
    {"AUTO USE DEVICE", &IPCServer::cmdAutoUseDevice},
    {"AUTO USE DEVICE PORT", &IPCServer::cmdAutoUseDevicePort},
    {"AUTO USE CLEAR ALL", &IPCServer::cmdAutoUseClearAll},
    {"MANUAL HUB ADD", &IPCServer::cmdManualHubAdd},
    {"MANUAL HUB REMOVE", &IPCServer::cmdManualHubRemove},
    {"MANUAL HUB REMOVE ALL", &IPCServer::cmdManualHubRemoveAll},
    {"MANUAL HUB LIST", &IPCServer::cmdManualHubList},
    {"ADD REVERSE", &IPCServer::cmdAddReverse},
    {"REMOVE REVERSE", &IPCServer::cmdRemoveReverse},
    {"LIST REVERSE", &IPCServer::cmdListReverse},
    {"SERVER RENAME", &IPCServer::cmdServerRename},
    {"AUTOFIND", &IPCServer::cmdAutoFind},
    {"REVERSE", &IPCServer::cmdReverse},
    {"REVERSE ON", &IPCServer::cmdReverseOn},
    {"REVERSE OFF", &IPCServer::cmdReverseOff},
    {"SSLREVERSE", &IPCServer::cmdSslReverse},
    {"SSLREVERSE ON", &IPCServer::cmdSslReverseOn},
    {"SSLREVERSE OFF", &IPCServer::cmdSslReverseOff},
    {"EXIT", &IPCServer::cmdExit},
    {"SHOW", &IPCServer::cmdShow},
    {"CLEAR LOG", &IPCServer::cmdClearLog},
    {"IS SERVICE", &IPCServer::cmdIsService},
    {"VERSION", &IPCServer::cmdVersion},
    {"DELETE_CONFIG_ON_EXIT", &IPCServer::cmdDeleteConfigOnExit},
    {"CONFIG_WRITE_STRING", &IPCServer::cmdConfigWriteString},
    {"CONFIG_WRITE_BOOL", &IPCServer::cmdConfigWriteBool},
    {"CONFIG_WRITE_INT", &IPCServer::cmdConfigWriteInt},
    {"CONFIG_READ_STRING", &IPCServer::cmdConfigReadString},
    {"CONFIG_READ_LONG", &IPCServer::cmdConfigReadLong},
    {"CONFIG_READ_INT", &IPCServer::cmdConfigReadLong},
    {"CONFIG_READ_BOOL", &IPCServer::cmdConfigReadBool},
    {"GET_CONNECTION_IP_AS_STRING", &IPCServer::cmdConnectionIp},
    {"GET_SSL_PEER_INFO_STRING", &IPCServer::cmdSslPeerInfo},
    {"EVT", &IPCServer::cmdEvt},
    {"GET CLIENT STATE", &IPCServer::cmdClientState},
    {"HELP", &IPCServer::cmdHelp},
    {"LIST", &IPCServer::cmdList},
    {"SERVER INFO", &IPCServer::cmdServerInfo},
    {"DEVICE INFO", &IPCServer::cmdDeviceInfo},
};

const IPCServer::CommandEntry* IPCServer::findCommand(const wxString& word) {
  for (const CommandEntry& c : kCommands)
    if (word == c.word) return &c;
  return nullptr;
}

// ---- devices ------------------------------------------------------------------

wxString IPCServer::cmdUse(const IpcRequest& r, ListenFor** wait) {
  uint32_t address = 0;
  uint16_t connectionId = 0;
  if (!parseDeviceAddress(r.arg1, address, connectionId)) return kInvalidAddress;
  const bool withPassword = !r.arg2.empty();
  if (withPassword) {
    // The server grants the device on the password itself, and only a running
    // driver bridge plugs a granted device in: load it first, as a plain use
    // request does. The loader has told the user when it fails.
    if (!application.driverBridge) application.loadClientDriver();
    if (!application.driverBridge) return "FAILED";
  }
  // Registered before the post, so the report the post causes is seen.
  *wait = listenForDevice(address, connectionId, 0);
  if (withPassword)
    busPost(BUS_DEVICE_PASSWORD, AddressConnIdStringPayload(address, connectionId, r.arg2));
  else
    busPost(BUS_USE_DEVICE, QualifiedAddressPayload(address, connectionId));
  return "OK";
}

wxString IPCServer::cmdStopUsing(const IpcRequest& r, ListenFor** wait) {
  uint32_t address = 0;
  uint16_t connectionId = 0;
  if (!parseDeviceAddress(r.arg1, address, connectionId)) return kInvalidAddressLower;
  *wait = listenForDevice(address, connectionId, 1);
  busPost(BUS_STOP_USING_DEVICE, QualifiedAddressPayload(address, connectionId));
  return "OK";
}

wxString IPCServer::cmdStopUsingAll(const IpcRequest&, ListenFor**) {
  busPost(BUS_STOP_USING_ALL);
  return "OK";
}

wxString IPCServer::cmdStopUsingAllLocal(const IpcRequest&, ListenFor**) {
  busPost(BUS_STOP_USING_ALL_LOCAL);
  return "OK";
}

wxString IPCServer::addressCommand(const IpcRequest& r, int busId, const char* invalidText) {
  uint32_t address = 0;
  uint16_t connectionId = 0;
  if (!parseDeviceAddress(r.arg1, address, connectionId)) return invalidText;
  busPost(busId, QualifiedAddressPayload(address, connectionId));
  return "OK";
}

wxString IPCServer::cmdDeviceRename(const IpcRequest& r, ListenFor**) {
  uint32_t address = 0;
  uint16_t connectionId = 0;
  if (!parseDeviceAddress(r.arg1, address, connectionId)) return kInvalidAddress;
  busPost(BUS_DEVICE_RENAME_REQUEST, AddressConnIdStringPayload(address, connectionId, r.arg2));
  return "OK";
}

wxString IPCServer::cmdCustomEvent(const IpcRequest& r, ListenFor**) {
  uint32_t address = 0;
  uint16_t connectionId = 0;
  if (!parseDeviceAddress(r.arg1, address, connectionId)) return kInvalidAddress;
  // The application core turns hook definitions into configuration writes
  // through its one hook store, which keeps them under "/Events/".
  busPost(BUS_CUSTOM_EVENT, AddressConnIdStringPayload(address, connectionId, r.arg2));
  return "OK";
}

// ---- auto-use -------------------------------------------------------------------

wxString IPCServer::cmdAutoUseAll(const IpcRequest&, ListenFor**) {
  busPost(BUS_TOGGLE_AUTO_USE_ALL);
  return "OK";
}

wxString IPCServer::cmdAutoUseHub(const IpcRequest& r, ListenFor**) {
  busPostText(BUS_AUTO_USE_HUB_REQUEST, trimmedArg(r.arg1));
  return "OK";
}

wxString IPCServer::cmdAutoUsePort(const IpcRequest& r, ListenFor**) {
  return addressCommand(r, BUS_AUTO_USE_PORT_REQUEST, kInvalidAddress);
}

wxString IPCServer::cmdAutoUseDevice(const IpcRequest& r, ListenFor**) {
  return addressCommand(r, BUS_AUTO_USE_DEVICE_REQUEST, kInvalidAddress);
}

wxString IPCServer::cmdAutoUseDevicePort(const IpcRequest& r, ListenFor**) {
  return addressCommand(r, BUS_AUTO_USE_DEVICE_PORT_REQUEST, kInvalidAddress);
}

wxString IPCServer::cmdAutoUseClearAll(const IpcRequest&, ListenFor**) {
  ClearAutoUsePayload p;
  p.selector = "*";
  busPost(BUS_CLEAR_AUTO_USE, p);
  return "OK";
}

// ---- servers and lookups -----------------------------------------------------------

wxString IPCServer::cmdManualHubAdd(const IpcRequest& r, ListenFor**) {
  const wxString entry = trimmedArg(r.arg1);
  if (isRendezvousAddress(entry)) {
    busPost(BUS_RENDEZVOUS_HUB_ADD, stringPayload(entry));
    return "OK";
  }
  wxString host;
  int32_t port = 0;
  splitHostPort(entry, host, port, kManualHubPort);
  // The manual list refuses such an entry; saying so beats an "OK" for nothing.
  if (port < 1 || port > 65535) return "ERROR: Invalid port";
  busPost(BUS_MANUAL_HUB_ADD, hostPort(host, port));
  return "OK";
}

wxString IPCServer::cmdManualHubRemove(const IpcRequest& r, ListenFor**) {
  const wxString entry = trimmedArg(r.arg1);
  if (isRendezvousAddress(entry)) {
    busPost(BUS_RENDEZVOUS_HUB_REMOVE, stringPayload(entry));
    return "OK";
  }
  // Any port: an old entry must stay removable.
  wxString host;
  int32_t port = 0;
  splitHostPort(entry, host, port, kManualHubPort);
  busPost(BUS_MANUAL_HUB_REMOVE, hostPort(host, port));
  return "OK";
}

wxString IPCServer::cmdManualHubRemoveAll(const IpcRequest&, ListenFor**) {
  for (const wxString& entry : splitList(application.configReadString("/Settings/ManualHubs", ""))) {
    if (isRendezvousAddress(entry)) {
      busPost(BUS_RENDEZVOUS_HUB_REMOVE, stringPayload(entry));
      continue;
    }
    wxString host;
    int32_t port = 0;
    splitAtLastColon(entry, host, port);
    busPost(BUS_MANUAL_HUB_REMOVE, hostPort(host, port));
  }
  return "OK";
}

wxString IPCServer::cmdManualHubList(const IpcRequest&, ListenFor**) {
  wxString reply;
  for (const wxString& entry : splitList(application.configReadString("/Settings/ManualHubs", "")))
    reply << entry << "\n";
  return reply;
}

wxString IPCServer::reverseClientCommand(const IpcRequest& r, int busId) {
  if (r.arg1.empty() || r.arg2.empty()) return kSpecifyReverse;
  ReversePayload p;
  p.serverSerial = r.arg1;
  const size_t colon = r.arg2.rfind(':');
  if (colon == wxString::npos) {
    p.clientHost = r.arg2;
    p.clientPort = kReverseClientPort;
  } else {
    p.clientHost = r.arg2.Left(colon);
    p.clientPort = static_cast<uint32_t>(pipeNumber(r.arg2.Mid(colon + 1)));
  }
  busPost(busId, p);
  return "OK";
}

wxString IPCServer::cmdAddReverse(const IpcRequest& r, ListenFor**) {
  return reverseClientCommand(r, BUS_ADD_REVERSE_CLIENT);
}

wxString IPCServer::cmdRemoveReverse(const IpcRequest& r, ListenFor**) {
  return reverseClientCommand(r, BUS_REMOVE_REVERSE_CLIENT);
}

wxString IPCServer::cmdListReverse(const IpcRequest& r, ListenFor** wait) {
  *wait = listenForReverseClients(r.arg1);
  busPost(BUS_LIST_REVERSE_CLIENTS, stringPayload(r.arg1));
  return "OK";
}

wxString IPCServer::cmdServerRename(const IpcRequest& r, ListenFor**) {
  RenameServerByHostnamePortEvent p;
  splitAtLastColon(r.arg1, p.host, p.port);
  p.serverName = r.arg2;
  busPost(BUS_RENAME_SERVER_BY_ADDRESS, p);
  return "OK";
}

wxString IPCServer::cmdAutoFind(const IpcRequest&, ListenFor**) {
  busPost(BUS_TOGGLE_AUTOFIND);
  return "OK";
}

wxString IPCServer::lookupSwitch(const char* key, int busId, bool wanted) {
  // The toggle changes the setting later, on this thread: post it at most once.
  if (application.configReadBool(key, false) != wanted) busPost(busId);
  return "OK";
}

wxString IPCServer::cmdReverse(const IpcRequest&, ListenFor**) {
  busPost(BUS_TOGGLE_REVERSE_LOOKUP);
  return "OK";
}

wxString IPCServer::cmdReverseOn(const IpcRequest&, ListenFor**) {
  return lookupSwitch("/General/ReverseLookup", BUS_TOGGLE_REVERSE_LOOKUP, true);
}

wxString IPCServer::cmdReverseOff(const IpcRequest&, ListenFor**) {
  return lookupSwitch("/General/ReverseLookup", BUS_TOGGLE_REVERSE_LOOKUP, false);
}

wxString IPCServer::cmdSslReverse(const IpcRequest&, ListenFor**) {
  busPost(BUS_TOGGLE_SSL_REVERSE_LOOKUP);
  return "OK";
}

wxString IPCServer::cmdSslReverseOn(const IpcRequest&, ListenFor**) {
  return lookupSwitch("/General/SSLReverseLookup", BUS_TOGGLE_SSL_REVERSE_LOOKUP, true);
}

wxString IPCServer::cmdSslReverseOff(const IpcRequest&, ListenFor**) {
  return lookupSwitch("/General/SSLReverseLookup", BUS_TOGGLE_SSL_REVERSE_LOOKUP, false);
}

// ---- the client ---------------------------------------------------------------------

wxString IPCServer::cmdExit(const IpcRequest&, ListenFor**) {
  // The reply goes out before the shutdown runs: the chain starts on a later
  // turn of the event loop.
  busPost(BUS_APP_EXIT_REQUEST, exitRequest(false));
  return "OK";
}

wxString IPCServer::cmdShow(const IpcRequest&, ListenFor**) {
  busPost(BUS_SHOW_MAIN_WINDOW);
  return "OK";
}

wxString IPCServer::cmdClearLog(const IpcRequest&, ListenFor**) {
  busPost(BUS_REOPEN_LOG);
  return "OK";
}

wxString IPCServer::cmdIsService(const IpcRequest&, ListenFor**) { return isService() ? "TRUE" : "FALSE"; }

wxString IPCServer::cmdVersion(const IpcRequest&, ListenFor**) { return kVersion; }

wxString IPCServer::cmdDeleteConfigOnExit(const IpcRequest&, ListenFor**) {
  application.deleteConfigOnExit = true;
  return "OK";
}

// ---- the configuration relay ---------------------------------------------------------
// The service's window writes and reads its settings through these. A failed
// write is an error, so the window does not take a lost setting for saved;
// neither values nor keys of a request are logged, except a failed key.

wxString IPCServer::writeReply(bool written, const wxString& key) {
  if (written) return "OK";
  // A refused key may hold a line end: one line of the log all the same.
  wxLogWarning("A pipe request could not write the setting %s", blankControls(key));
  return "ERROR: configuration write failed";
}

wxString IPCServer::cmdConfigWriteString(const IpcRequest& r, ListenFor**) {
  return writeReply(application.configWriteString(r.arg1, r.tail), r.arg1);
}

wxString IPCServer::cmdConfigWriteBool(const IpcRequest& r, ListenFor**) {
  return writeReply(application.configWriteBool(r.arg1, pipeBool(r.arg2)), r.arg1);
}

wxString IPCServer::cmdConfigWriteInt(const IpcRequest& r, ListenFor**) {
  return writeReply(application.configWriteInt(r.arg1, pipeNumber(r.arg2), pipeBool(r.arg3)), r.arg1);
}

wxString IPCServer::cmdConfigReadString(const IpcRequest& r, ListenFor**) {
  return application.configReadString(r.arg1, r.hasThirdField ? r.tail : wxString());
}

wxString IPCServer::cmdConfigReadLong(const IpcRequest& r, ListenFor**) {
  // The window's platform keeps 32-bit numbers: answer what it would have read.
  const long value = application.configReadLong(r.arg1, pipeNumber(r.arg2));
  const long saturated = std::clamp<long>(value, INT32_MIN, INT32_MAX);
  return wxString::Format("%ld", saturated);
}

wxString IPCServer::cmdConfigReadBool(const IpcRequest& r, ListenFor**) {
  return application.configReadBool(r.arg1, pipeBool(r.arg2)) ? "TRUE" : "FALSE";
}

wxString IPCServer::cmdConnectionIp(const IpcRequest& r, ListenFor**) {
  return application.getConnectionIpAsString(pipeNumber(r.arg1));
}

wxString IPCServer::cmdSslPeerInfo(const IpcRequest& r, ListenFor**) {
  return application.getSSLPeerInfoString(pipeNumber(r.arg1));
}

// ---- relayed events -------------------------------------------------------------------

wxString IPCServer::cmdEvt(const IpcRequest& r, ListenFor**) {
  tinyxml2::XMLDocument doc;
  const tinyxml2::XMLElement* root = xml::parseFirstElement(doc, r.tail);
  if (!root) return "ERROR:XML load failed";
  const int32_t busId = pipeNumber(xml::textAttr(*root, "eventId"));
  // Only the user actions a window relays, each with the payload its handlers
  // read: a forged id must not reach the shutdown chain, hook definitions or
  // the connections' teardown. The payload itself may hold a password.
  if (!evtAccepts(busId, root->Name())) {
    wxLogWarning("A pipe event was refused: bus id %d with %s", busId, root->Name());
    return "ERROR: event not accepted";
  }
  std::unique_ptr<SerializablePayload> payload = makeEvtPayload(root->Name());
  if (!payload) {
    busPost(busId);
    return "OK";
  }
  payload->deserialize(r.tail);
  busPostSerializable(busId, *payload);
  return "OK";
}

}  // namespace tw
