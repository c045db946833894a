#include "common/bus_ids.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "common/payloads.h"

namespace tw {

namespace {
const BusIdInfo kTable[] = {
    {BUS_PORT_POWER_REQUEST, "BUS_PORT_POWER_REQUEST", "PortPowerControlPayload", PassOn::All},
    {BUS_SERVER_CUSTOM_EVENT, "BUS_SERVER_CUSTOM_EVENT", "AddressConnIdStringPayload", PassOn::All},
    {BUS_SET_CONFIG_ENTRY, "BUS_SET_CONFIG_ENTRY", "AddressConnIdStringPayload", PassOn::One},
    {BUS_DEBUG_MODE_CHANGED, "BUS_DEBUG_MODE_CHANGED", "none", PassOn::One},
    {BUS_TOGGLE_DEBUG_MODE, "BUS_TOGGLE_DEBUG_MODE", "none", PassOn::One},
    {BUS_DRIVER_DEBUG_LEVEL, "BUS_DRIVER_DEBUG_LEVEL", "SetDebugLevelPayload", PassOn::One},
    {BUS_SERVER_DEBUG_LEVEL, "BUS_SERVER_DEBUG_LEVEL", "SetDebugLevelPayload", PassOn::All},
    {BUS_SET_TREE_ROOT_LABEL, "BUS_SET_TREE_ROOT_LABEL", "event text", PassOn::One},
    {BUS_APPLY_AUTOFIND_STATE, "BUS_APPLY_AUTOFIND_STATE", "none", PassOn::One},
    {BUS_SERVER_FOUND, "BUS_SERVER_FOUND", "LookupStateChangePayload", PassOn::One},
    {BUS_AUTO_REFRESH_LOOKUPS, "BUS_AUTO_REFRESH_LOOKUPS", "none", PassOn::One},
    {BUS_CONNECTION_CHANGED, "BUS_CONNECTION_CHANGED", "ConnectionEvent", PassOn::All},
    {BUS_DEVICE_CHANGED, "BUS_DEVICE_CHANGED", "DeviceEvent", PassOn::All},
    {BUS_PERFORM_USE_DEVICE, "BUS_PERFORM_USE_DEVICE", "QualifiedAddressPayload", PassOn::All},
    {BUS_PERFORM_STOP_USING_DEVICE, "BUS_PERFORM_STOP_USING_DEVICE", "QualifiedAddressPayload", PassOn::All},
    {BUS_RENAME_SERVER, "BUS_RENAME_SERVER", "RenameServerPayload", PassOn::All},
    {BUS_LOOKUP_STATE_CONTROL, "BUS_LOOKUP_STATE_CONTROL", "LookupStateControlEvent", PassOn::All},
    {BUS_MANUAL_HUB_ADD, "BUS_MANUAL_HUB_ADD", "HostPortPayload", PassOn::All},
    {BUS_MANUAL_HUB_REMOVE, "BUS_MANUAL_HUB_REMOVE", "HostPortPayload", PassOn::All},
    {BUS_RENDEZVOUS_HUB_ADD, "BUS_RENDEZVOUS_HUB_ADD", "StringPayload", PassOn::All},
    {BUS_RENDEZVOUS_HUB_REMOVE, "BUS_RENDEZVOUS_HUB_REMOVE", "StringPayload", PassOn::All},
    {BUS_SET_DEVICE_NICKNAME, "BUS_SET_DEVICE_NICKNAME", "SetDeviceNicknamePayload", PassOn::All},
    {BUS_DEVICE_RENAME_REQUEST, "BUS_DEVICE_RENAME_REQUEST", "AddressConnIdStringPayload", PassOn::One},
    {BUS_SHOW_COALESCABLE_MESSAGE, "BUS_SHOW_COALESCABLE_MESSAGE", "MessageBoxEvent", PassOn::One},
    {BUS_SHOW_MESSAGE, "BUS_SHOW_MESSAGE", "MessageBoxEvent", PassOn::One},
    {BUS_APP_EXIT_REQUEST, "BUS_APP_EXIT_REQUEST", "AppExitRequestPayload", PassOn::One},
    {BUS_CLOSE_CONNECTION, "BUS_CLOSE_CONNECTION", "event integer", PassOn::All},
    {BUS_DRIVER_BRIDGE_STOPPED, "BUS_DRIVER_BRIDGE_STOPPED", "none", PassOn::One},
    {BUS_CONNECTIONS_DRAINED, "BUS_CONNECTIONS_DRAINED", "none", PassOn::One},
    {BUS_CONNECTION_MANAGER_STOPPED, "BUS_CONNECTION_MANAGER_STOPPED", "none", PassOn::One},
    {BUS_STOP_DRIVER_BRIDGE, "BUS_STOP_DRIVER_BRIDGE", "none", PassOn::One},
    {BUS_SHOW_ABOUT, "BUS_SHOW_ABOUT", "none", PassOn::One},
    {BUS_SHOW_MAIN_WINDOW, "BUS_SHOW_MAIN_WINDOW", "none", PassOn::One},
    {BUS_HIDE_MAIN_WINDOW, "BUS_HIDE_MAIN_WINDOW", "none", PassOn::One},
    {BUS_SERVER_CONFIG_CHANGED, "BUS_SERVER_CONFIG_CHANGED", "ServerConfigChangedEvent", PassOn::All},
    {BUS_LOG_ITEM, "BUS_LOG_ITEM", "LogItemEvent", PassOn::One},
    {BUS_SHOW_LOG_VIEWER, "BUS_SHOW_LOG_VIEWER", "none", PassOn::One},
    {BUS_SHOW_STATISTICS, "BUS_SHOW_STATISTICS", "none", PassOn::One},
    {BUS_REOPEN_LOG, "BUS_REOPEN_LOG", "none", PassOn::One},
    {BUS_LOG_CLEARED, "BUS_LOG_CLEARED", "none", PassOn::One},
    {BUS_LOG_VIEWER_SCROLL_TO_END, "BUS_LOG_VIEWER_SCROLL_TO_END", "none", PassOn::One},
    {BUS_BIND_ACK, "BUS_BIND_ACK", "BindAckEvent", PassOn::One},
    {BUS_UNBIND_ACK, "BUS_UNBIND_ACK", "UnbindAckEvent", PassOn::One},
    {BUS_TOGGLE_AUTOFIND, "BUS_TOGGLE_AUTOFIND", "none", PassOn::One},
    {BUS_TOGGLE_AUTO_USE_ALL, "BUS_TOGGLE_AUTO_USE_ALL", "none", PassOn::One},
    {BUS_TOGGLE_AUTO_USE_HUB, "BUS_TOGGLE_AUTO_USE_HUB", "ToggleAutoUsePayload", PassOn::One},
    {BUS_TOGGLE_AUTO_USE_DEVICE_PORT, "BUS_TOGGLE_AUTO_USE_DEVICE_PORT", "ToggleAutoUsePayload", PassOn::One},
    {BUS_TOGGLE_AUTO_USE_DEVICE, "BUS_TOGGLE_AUTO_USE_DEVICE", "ToggleAutoUsePayload", PassOn::One},
    {BUS_TOGGLE_AUTO_USE_PORT, "BUS_TOGGLE_AUTO_USE_PORT", "ToggleAutoUsePayload", PassOn::One},
    {BUS_AUTO_USE_DEVICE_PORT_REQUEST, "BUS_AUTO_USE_DEVICE_PORT_REQUEST", "QualifiedAddressPayload", PassOn::One},
    {BUS_AUTO_USE_DEVICE_REQUEST, "BUS_AUTO_USE_DEVICE_REQUEST", "QualifiedAddressPayload", PassOn::One},
    {BUS_AUTO_USE_HUB_REQUEST, "BUS_AUTO_USE_HUB_REQUEST", "event text", PassOn::One},
    {BUS_AUTO_USE_PORT_REQUEST, "BUS_AUTO_USE_PORT_REQUEST", "QualifiedAddressPayload", PassOn::One},
    {BUS_USE_DEVICE, "BUS_USE_DEVICE", "QualifiedAddressPayload", PassOn::One},
    {BUS_STOP_USING_DEVICE, "BUS_STOP_USING_DEVICE", "QualifiedAddressPayload", PassOn::One},
    {BUS_TOGGLE_REVERSE_LOOKUP, "BUS_TOGGLE_REVERSE_LOOKUP", "none", PassOn::One},
    {BUS_TOGGLE_SSL_REVERSE_LOOKUP, "BUS_TOGGLE_SSL_REVERSE_LOOKUP", "none", PassOn::One},
    {BUS_SYSTEM_SUSPENDING, "BUS_SYSTEM_SUSPENDING", "none", PassOn::One},
    {BUS_TRACE_COMMAND, "BUS_TRACE_COMMAND", "StringPayload", PassOn::One},
    {BUS_DRIVER_COMMAND, "BUS_DRIVER_COMMAND", "event text", PassOn::One},
    {BUS_REQUEST_SERVER_ADMIN, "BUS_REQUEST_SERVER_ADMIN", "event integer", PassOn::All},
    {BUS_START_SERVER_ADMIN, "BUS_START_SERVER_ADMIN", "StartServerAdminPayload", PassOn::One},
    {BUS_ADMIN_REQUEST, "BUS_ADMIN_REQUEST", "EncryptedRequest", PassOn::All},
    {BUS_REMOTE_EXEC_RESPONSE, "BUS_REMOTE_EXEC_RESPONSE", "RemoteExecResponse", PassOn::One},
    {BUS_ADMIN_PASSWORD_REQUEST, "BUS_ADMIN_PASSWORD_REQUEST", "EncryptedRequest", PassOn::All},
    {BUS_BIND_DEFERRED, "BUS_BIND_DEFERRED", "QualifiedAddressPayload", PassOn::One},
    {BUS_IGNORE_DEVICE_REQUEST, "BUS_IGNORE_DEVICE_REQUEST", "IgnoreDevicePayload", PassOn::One},
    {BUS_IGNORE_DEVICE, "BUS_IGNORE_DEVICE", "IgnoreDevicePayload", PassOn::All},
    {BUS_ADD_REVERSE_CLIENT, "BUS_ADD_REVERSE_CLIENT", "ReversePayload", PassOn::All},
    {BUS_REMOVE_REVERSE_CLIENT, "BUS_REMOVE_REVERSE_CLIENT", "ReversePayload", PassOn::All},
    {BUS_LIST_REVERSE_CLIENTS, "BUS_LIST_REVERSE_CLIENTS", "StringPayload", PassOn::Own},
    {BUS_REVERSE_CLIENTS_LIST, "BUS_REVERSE_CLIENTS_LIST", "ListReverseClientsAckPayload", PassOn::All},
    {BUS_SET_TRACE_MESSAGES, "BUS_SET_TRACE_MESSAGES", "event text", PassOn::One},
    {BUS_REQUEST_DEVICE_PASSWORD, "BUS_REQUEST_DEVICE_PASSWORD", "RequestDevicePasswordPayload", PassOn::One},
    {BUS_DEVICE_PASSWORD, "BUS_DEVICE_PASSWORD", "AddressConnIdStringPayload", PassOn::Own},
    {BUS_PRESAVED_PASSWORD, "BUS_PRESAVED_PASSWORD", "AddressConnIdStringPayload", PassOn::One},
    {BUS_GET_KEY_PASSWORD, "BUS_GET_KEY_PASSWORD", "GetPasswordPayload", PassOn::One},
    {BUS_CUSTOM_EVENT, "BUS_CUSTOM_EVENT", "AddressConnIdStringPayload", PassOn::One},
    {BUS_RENAME_SERVER_BY_ADDRESS, "BUS_RENAME_SERVER_BY_ADDRESS", "RenameServerByHostnamePortEvent", PassOn::All},
    {BUS_CLEAR_AUTO_USE, "BUS_CLEAR_AUTO_USE", "ClearAutoUsePayload", PassOn::One},
    {BUS_STOP_USING_ALL, "BUS_STOP_USING_ALL", "none", PassOn::One},
    {BUS_STOP_USING_ALL_LOCAL, "BUS_STOP_USING_ALL_LOCAL", "none", PassOn::One},
    {BUS_PORT_POWER_CONTROL, "BUS_PORT_POWER_CONTROL", "QualifiedAddressPayload", PassOn::One},
    {BUS_INSTALL_SERVICE_REQUEST, "BUS_INSTALL_SERVICE_REQUEST", "none", PassOn::One},
    {BUS_IPC_REQUEST, "BUS_IPC_REQUEST", "IPCRequestPayload", PassOn::All},
    {BUS_CREATE_PROTOCOL_HANDLER, "BUS_CREATE_PROTOCOL_HANDLER", "event integer", PassOn::Own},
    {BUS_CONNECTION_LATENCY, "BUS_CONNECTION_LATENCY", "ConnectionLatencyStatisticPayload", PassOn::All},
    {BUS_RENDEZVOUS_CONNECTION_AVAILABLE, "BUS_RENDEZVOUS_CONNECTION_AVAILABLE", "SkyreachRendezvousConnectionAvailablePayload", PassOn::One},
    {BUS_TOGGLE_SERVER_RENDEZVOUS, "BUS_TOGGLE_SERVER_RENDEZVOUS", "ToggleSkyreachPayload", PassOn::All},
    {BUS_MANUAL_LOOKUP_REFRESH, "BUS_MANUAL_LOOKUP_REFRESH", "none", PassOn::One},
    {BUS_DISABLE_SERVER_RENDEZVOUS, "BUS_DISABLE_SERVER_RENDEZVOUS", "none", PassOn::One},
    {BUS_HOTKEYS_CHANGED, "BUS_HOTKEYS_CHANGED", "none", PassOn::One},
    {BUS_SHOW_IGNORED_DEVICES, "BUS_SHOW_IGNORED_DEVICES", "AddressConnIdStringPayload", PassOn::One},
    {BUS_REQUEST_IGNORED_DEVICES, "BUS_REQUEST_IGNORED_DEVICES", "AddressConnIdStringPayload", PassOn::Own},
    {BUS_IGNORED_DEVICES_LIST, "BUS_IGNORED_DEVICES_LIST", "event text; connection id as event integer", PassOn::All},
    {BUS_UNIGNORE_DEVICE, "BUS_UNIGNORE_DEVICE", "AddressConnIdStringPayload", PassOn::Own},
};
struct EvtEntry {
  int id;
  const char* payload;  // a class makeEvtPayload makes, or "none"
};

// Each pair matches the id's row in kTable.
const EvtEntry kEvtAccepted[] = {
    {BUS_APPLY_AUTOFIND_STATE, "none"},
    {BUS_PERFORM_STOP_USING_DEVICE, "QualifiedAddressPayload"},
    {BUS_RENAME_SERVER, "RenameServerPayload"},
    {BUS_MANUAL_HUB_ADD, "HostPortPayload"},
    {BUS_MANUAL_HUB_REMOVE, "HostPortPayload"},
    {BUS_RENDEZVOUS_HUB_ADD, "StringPayload"},
    {BUS_RENDEZVOUS_HUB_REMOVE, "StringPayload"},
    {BUS_SET_DEVICE_NICKNAME, "SetDeviceNicknamePayload"},
    {BUS_DEVICE_RENAME_REQUEST, "AddressConnIdStringPayload"},
    {BUS_SHOW_MAIN_WINDOW, "none"},
    {BUS_HIDE_MAIN_WINDOW, "none"},
    {BUS_REOPEN_LOG, "none"},
    {BUS_TOGGLE_AUTOFIND, "none"},
    {BUS_TOGGLE_AUTO_USE_ALL, "none"},
    {BUS_TOGGLE_AUTO_USE_HUB, "ToggleAutoUsePayload"},
    {BUS_TOGGLE_AUTO_USE_DEVICE_PORT, "ToggleAutoUsePayload"},
    {BUS_TOGGLE_AUTO_USE_DEVICE, "ToggleAutoUsePayload"},
    {BUS_TOGGLE_AUTO_USE_PORT, "ToggleAutoUsePayload"},
    {BUS_AUTO_USE_DEVICE_PORT_REQUEST, "QualifiedAddressPayload"},
    {BUS_AUTO_USE_DEVICE_REQUEST, "QualifiedAddressPayload"},
    {BUS_AUTO_USE_PORT_REQUEST, "QualifiedAddressPayload"},
    {BUS_USE_DEVICE, "QualifiedAddressPayload"},
    {BUS_STOP_USING_DEVICE, "QualifiedAddressPayload"},
    {BUS_TOGGLE_REVERSE_LOOKUP, "none"},
    {BUS_TOGGLE_SSL_REVERSE_LOOKUP, "none"},
    {BUS_TRACE_COMMAND, "StringPayload"},
    {BUS_IGNORE_DEVICE_REQUEST, "IgnoreDevicePayload"},
    {BUS_ADD_REVERSE_CLIENT, "ReversePayload"},
    {BUS_REMOVE_REVERSE_CLIENT, "ReversePayload"},
    {BUS_LIST_REVERSE_CLIENTS, "StringPayload"},
    {BUS_DEVICE_PASSWORD, "AddressConnIdStringPayload"},
    {BUS_PRESAVED_PASSWORD, "AddressConnIdStringPayload"},
    {BUS_CUSTOM_EVENT, "AddressConnIdStringPayload"},
    {BUS_STOP_USING_ALL, "none"},
    {BUS_STOP_USING_ALL_LOCAL, "none"},
};
}  // namespace

bool evtAccepts(int busId, const char* rootName) {
  const char* payload = makeEvtPayload(rootName) ? rootName : "none";
  for (const EvtEntry& e : kEvtAccepted)
    if (e.id == busId) return std::strcmp(e.payload, payload) == 0;
  return false;
}

const BusIdInfo* busIdTable(std::size_t* count) {
  if (count) *count = std::size(kTable);
  return kTable;
}

const BusIdInfo* busIdInfo(int id) {
  auto it = std::lower_bound(std::begin(kTable), std::end(kTable), id,
                             [](const BusIdInfo& e, int v) { return e.id < v; });
  if (it == std::end(kTable) || it->id != id) return nullptr;
  return it;
}

const char* busIdName(int id) {
  if (const BusIdInfo* info = busIdInfo(id)) return info->name;
  // Unnamed ids are rare (a forged pipe event); a per-thread buffer keeps the
  // result valid for the caller's log line without allocating.
  thread_local char buf[32];
  std::snprintf(buf, sizeof buf, "bus id %d", id);
  return buf;
}

}  // namespace tw
