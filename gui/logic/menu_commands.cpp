#include "gui/logic/menu_commands.h"

#include <wx/defs.h>

#include "common/Application.h"
#include "common/bus.h"
#include "common/bus_values.h"
#include "common/payloads.h"
#include "common/server_key.h"
#include "common/user_prompts.h"
#include "common/utils.h"
#include "gui/logic/dialog_factory.h"

namespace tw {

namespace {
constexpr const char* kCaption = "Tarnwell Client";
constexpr long kStyleError = 516;     // OK, error icon
constexpr long kStyleWarning = 260;   // OK, warning icon
constexpr long kStyleInfoCentred = 2053;
constexpr long kQuestion = wxYES_NO | wxICON_QUESTION | wxCENTRE;

void tell(const wxString& text, long style) { busPost(BUS_SHOW_MESSAGE, MessageBoxEvent(text, style)); }
}  // namespace

SelectionSnapshot takeSnapshot(const TreeView& view) {
  SelectionSnapshot s;
  std::vector<TreeItem> selected = view.selection();
  s.count = selected.size();
  for (TreeItem item : view.children(view.root())) {
    if (auto* server = dynamic_cast<ConnectionTreeItemData*>(view.data(item)))
      s.allServers.emplace(server->event.connectionId, server->event);
  }
  for (TreeItem item : selected) {
    // Kinds first: data is read only as the class its kind names.
    switch (ServerTree::kindOf(view, item)) {
      case TreeItemData::kServer: {
        auto& server = static_cast<ConnectionTreeItemData&>(*view.data(item));
        s.servers.push_back(server);
        auto& devices = s.devicesOf[server.event.connectionId];
        for (TreeItem child : view.children(item))
          if (ServerTree::kindOf(view, child) == TreeItemData::kDevice)
            devices.push_back(static_cast<DeviceTreeItemData&>(*view.data(child)).event);
        break;
      }
      case TreeItemData::kDevice:
        s.devices.push_back(static_cast<DeviceTreeItemData&>(*view.data(item)).event);
        break;
      default:
        break;
    }
  }
  TreeItem focused = view.focused();
  if (ServerTree::kindOf(view, focused) == TreeItemData::kDevice)
    s.reference = static_cast<DeviceTreeItemData&>(*view.data(focused)).event;
  else if (!s.devices.empty())
    s.reference = s.devices.front();
  return s;
}

wxString serverVersion(const ConnectionEvent& server) {
  return wxString::Format("%u.%u.%u", unsigned(server.serverMajor), unsigned(server.serverMinor),
                          unsigned(server.serverRevision));
}

wxString MenuCommands::serverKeyOf(const wxString& name, const wxString& serial,
                                   const wxString& interfaceName) const {
  return qualifiedServerKey(name, serial, interfaceName, ctx_.app.qualifyByName, ctx_.app.qualifyByInterface);
}

bool MenuCommands::keyOn(const wxString& key) const {
  wxString value;
  return ctx_.app.configReadString(key, value) && value == "1";
}

std::vector<ItemState> MenuCommands::rootMenuState() const {
  Application& app = ctx_.app;
  return {
      {"autoFindMenuItem", app.configReadBool("/General/AutoFind", app.autoFindDefault), {}, {}},
      {"autoMinimizeMenuItem", app.configReadBool("/General/AutoMinimize", false), {}, {}},
      {"autoShareAllMenuItem", keyOn(AutoUseKeys::all), {}, {}},
      {"alwaysOnTopMenuItem", app.configReadBool("/General/AlwaysOnTop", false), {}, {}},
  };
}

std::vector<ItemState> MenuCommands::serverMenuState(const ConnectionEvent& clicked, size_t n) const {
  bool all = keyOn(AutoUseKeys::all);
  wxString key = serverKeyOf(clicked.serverName, clicked.serverSerial, clicked.interfaceName);
  return {
      {"reverseClientsMenuItem", {}, n < 2 && !(clicked.state & ConnectionEvent::kConnecting), {}},
      {"autoShareServerMenuItem", all || keyOn("/AutoShare/" + key), !all, {}},
      {"serverPropertiesMenuItem", {}, n < 2, {}},
  };
}

std::vector<ItemState> MenuCommands::deviceMenuState(const DeviceEvent& d, size_t n) const {
  AutoUseKeys keys = autoUseKeys(serverKeyOf(d.serverName, d.serverSerial, d.serverInterfaceName), d.idProduct,
                                 d.idVendor, d.address);
  bool covered = keyOn(AutoUseKeys::all) || keyOn(keys.server);
  bool single = n < 2;
  wxString useLabel;
  if (d.isUsedByThisClient())
    useLabel = ctx_.tr("STOP_USING_MENU_ITEM");
  else if (d.isInUse())
    useLabel = ctx_.tr(ctx_.adminMode ? "DISCONNECT_USER_MENU_ITEM" : "DEVICE_IN_USE_MENU_ITEM");
  else
    useLabel = ctx_.tr("USE_MENU_ITEM");
  return {
      {"autoShareDevicePortMenuItem", covered || keyOn(keys.devicePort), single && !covered, {}},
      {"autoShareDeviceMenuItem", covered || keyOn(keys.device), single && !covered, {}},
      {"autoSharePortMenuItem", covered || keyOn(keys.port), single && !covered, {}},
      {"shareMenuItem", {}, !covered, useLabel},
      {"deviceNicknameMenuItem", {}, single, {}},
      {"ignoreDeviceMenuItem", {}, single, {}},
      {"deviceCustomEventHandlerMenuItem", {}, single, {}},
      {"devicePropertiesMenuItem", {}, single, {}},
  };
}

void MenuCommands::toggleDevices(const SelectionSnapshot& s, int busId) {
  for (const DeviceEvent& d : s.devices) {
    ToggleAutoUsePayload p;
    p.serverSerial = d.serverSerial;
    p.serverName = d.serverName;
    p.serverInterfaceName = d.serverInterfaceName;
    p.idProduct = d.idProduct;
    p.idVendor = d.idVendor;
    p.address = d.address;
    p.connectionId = d.connectionId;
    p.state = d.state;
    busPost(busId, p);
  }
}

bool MenuCommands::run(const wxString& item, const SelectionSnapshot& s) {
  Application& app = ctx_.app;
  if (item == "autoFindMenuItem") {
    busPost(BUS_TOGGLE_AUTOFIND);
  } else if (item == "manualHubsMenuItem") {
    ctx_.dialogs.manualHubs(ctx_.frame, app);
  } else if (item == "installUninstallServiceMenuItem") {
    busPost(BUS_INSTALL_SERVICE_REQUEST);
  } else if (item == "autoShareAllMenuItem") {
    busPost(BUS_TOGGLE_AUTO_USE_ALL);
  } else if (item == "autoMinimizeMenuItem") {
    app.configWriteBool("/General/AutoMinimize", !app.configReadBool("/General/AutoMinimize", false));
  } else if (item == "systemMessagesMenuItem") {
    busPost(BUS_SHOW_LOG_VIEWER);
  } else if (item == "settingsMenuItem") {
    ctx_.dialogs.settings(ctx_.frame, app);
  } else if (item == "aboutMenuItem") {
    busPost(BUS_SHOW_ABOUT);
  } else if (item == "exitMenuItem") {
    AppExitRequestPayload exit;
    exit.confirm = true;
    busPost(BUS_APP_EXIT_REQUEST, exit);
  } else if (item == "autoShareServerMenuItem") {
    for (const ConnectionTreeItemData& server : s.servers) {
      ToggleAutoUsePayload p;
      p.serverSerial = server.event.serverSerial;
      p.serverName = server.event.serverName;
      p.serverInterfaceName = server.event.interfaceName;
      busPost(BUS_TOGGLE_AUTO_USE_HUB, p);
    }
  } else if (item == "shareServerMenuItem") {
    for (const ConnectionTreeItemData& server : s.servers) {
      auto devices = s.devicesOf.find(server.event.connectionId);
      if (devices == s.devicesOf.end()) continue;
      for (const DeviceEvent& d : devices->second)
        busPost(BUS_USE_DEVICE, QualifiedAddressPayload(d.address, d.connectionId));
    }
  } else if (item == "reverseClientsMenuItem") {
    reverseClients(s);
  } else if (item == "serverPropertiesMenuItem") {
    for (const ConnectionTreeItemData& server : s.servers) ctx_.dialogs.serverProperties(app, ctx_.frame, server);
  } else if (item == "shareMenuItem") {
    useOrStop(s);
  } else if (item == "autoShareDevicePortMenuItem") {
    toggleDevices(s, BUS_TOGGLE_AUTO_USE_DEVICE_PORT);
  } else if (item == "autoShareDeviceMenuItem") {
    toggleDevices(s, BUS_TOGGLE_AUTO_USE_DEVICE);
  } else if (item == "autoSharePortMenuItem") {
    toggleDevices(s, BUS_TOGGLE_AUTO_USE_PORT);
  } else if (item == "deviceNicknameMenuItem") {
    nickname(s);
  } else if (item == "ignoreDeviceMenuItem") {
    ignore(s);
  } else if (item == "deviceCustomEventHandlerMenuItem") {
    customEvent(s);
  } else if (item == "hotKeysMenuItem") {
    if (!s.devices.empty()) {
      const DeviceEvent& d = s.devices.front();
      // The stored records have no escaping: a comma would shift every later
      // record of every device.
      if (d.serverSerial.Contains(","))
        tell("Hot keys cannot be set for this device: its server serial contains a comma", kStyleWarning);
      else
        ctx_.dialogs.hotKeys(ctx_.frame, app, d.product, d.serverSerial, d.address);
    }
  } else if (item == "devicePropertiesMenuItem") {
    deviceProperties(s);
  } else {
    return false;
  }
  return true;
}

void MenuCommands::reverseClients(const SelectionSnapshot& s) {
  for (const ConnectionTreeItemData& server : s.servers) {
    if (isVersionLessThan(serverVersion(server.event), "2.4.5"))
      tell("Requires version 2.4.5 or later of the Server", kStyleError);
    else
      ctx_.dialogs.reverseClients(ctx_.frame, server.event.secure, server.event.serverSerial);
  }
}

void MenuCommands::useOrStop(const SelectionSnapshot& s) {
  if (!s.reference) return;
  bool referenceInUse = s.reference->isInUse();
  for (const DeviceEvent& d : s.devices) {
    QualifiedAddressPayload target(d.address, d.connectionId);
    if (d.isInUse() && referenceInUse) {
      if (d.isUsedByThisClient()) {
        busPost(BUS_STOP_USING_DEVICE, target);
      } else if (ctx_.adminMode) {
        wxString question = wxString::Format(ctx_.tr("KICK_DEVICE_USER_QUESTION"), d.clientId, d.product);
        if (ctx_.prompts.yesNo(question, kCaption, kQuestion, ctx_.frame) == wxYES)
          busPost(BUS_PERFORM_STOP_USING_DEVICE, target);
      } else {
        deviceProperties(s);
      }
    } else if (!d.isInUse() && !referenceInUse) {
      busPost(BUS_USE_DEVICE, target);
    }
  }
}

wxString MenuCommands::propertiesText(const DeviceEvent& d, const Translator& tr) {
  wxString usage;
  if (d.isUsedByThisClient()) {
    usage = tr("YOU_ARE_USING_THIS_DEVICE");
  } else if (d.isInUse() && d.hideClientInfo) {
    usage = tr("DEVICE_INUSE_ELSEWHERE");
  } else if (d.isInUse()) {
    usage = "Being used by:\n\n";
    if (!d.clientId.empty()) usage << "USER: " << d.clientId << "\n";
    if (!d.boundClientHostname.empty()) usage << "HOST: " << d.boundClientHostname << "\n";
    usage << "IP: " << d.boundAddressText() << "\n";
  } else {
    usage = tr("NO_ONE_IS_USING_THIS_DEVICE");
  }
  wxString serial = d.deviceSerial.empty() ? wxString() : "\nSERIAL: " + d.deviceSerial;
  return wxString::Format("VENDOR: %s\nPRODUCT: %s\nVENDOR ID: 0x%04X\nPRODUCT ID: 0x%04X%s\nADDRESS: %u\n\n%s",
                          d.vendor, d.product, unsigned(d.idVendor), unsigned(d.idProduct), serial,
                          unsigned(d.address), usage);
}

void MenuCommands::deviceProperties(const SelectionSnapshot& s) {
  for (const DeviceEvent& d : s.devices) tell(propertiesText(d, ctx_.tr), kStyleInfoCentred);
}

void MenuCommands::nickname(const SelectionSnapshot& s) {
  for (const DeviceEvent& d : s.devices) {
    std::optional<wxString> text =
        ctx_.prompts.textEntry(ctx_.tr("PLEASE_ENTER_NICKNAME_FOR_DEVICE"), kCaption, d.nickname, ctx_.frame);
    if (!text || *text == d.nickname) continue;
    if (text->Contains(",")) {
      tell(ctx_.tr("NICKNAME_COMMA_ERROR"), kStyleWarning);
      continue;
    }
    SetDeviceNicknamePayload p;
    p.address = d.address;
    p.connectionId = d.connectionId;
    if (ctx_.app.configReadBool("/General/QualifyNicknameByAddress", false)) {
      p.idVendor = 0xFFFF;
      p.idProduct = 0xFFFF;
    } else {
      p.idVendor = d.idVendor;
      p.idProduct = d.idProduct;
      p.deviceSerial = d.deviceSerial;
    }
    p.nickname = *text;
    busPost(BUS_SET_DEVICE_NICKNAME, p);
  }
}

void MenuCommands::customEvent(const SelectionSnapshot& s) {
  for (const DeviceEvent& d : s.devices) {
    std::optional<wxString> text = ctx_.prompts.textEntry("Please enter a custom event for this device", kCaption,
                                                          customEventText_, ctx_.frame);
    if (!text || text->empty()) continue;
    busPost(BUS_CUSTOM_EVENT, AddressConnIdStringPayload(d.address, d.connectionId, *text));
    customEventText_ = *text;
  }
}

void MenuCommands::ignore(const SelectionSnapshot& s) {
  for (const DeviceEvent& d : s.devices) {
    if (d.isInUse()) {
      tell(ctx_.tr("STOP_USING_BEFORE_IGNORE_MSG"), kStyleError);
      continue;
    }
    auto server = s.allServers.find(d.connectionId);
    if (server == s.allServers.end()) continue;
    IgnoreDevicePayload p;
    p.idVendor = d.idVendor;
    p.idProduct = d.idProduct;
    p.connectionId = d.connectionId;
    p.deviceSerial = d.deviceSerial;
    if (!isVersionLessThan(serverVersion(server->second), "3.6.7") && !d.deviceSerial.empty()) {
      wxString question = wxString::Format(ctx_.tr("SERIAL_QUALIFY_IGNORE_DEVICE_QUESTION"), unsigned(d.idVendor),
                                           unsigned(d.idProduct), d.deviceSerial);
      int answer = ctx_.prompts.yesNoCancel(question, kCaption, wxYES_NO | wxCANCEL | wxCANCEL_DEFAULT | wxICON_QUESTION | wxCENTRE,
                                            ctx_.tr("IGNORE_ALL_BUTTON_LABEL"),
                                            ctx_.tr("IGNORE_JUST_THIS_BUTTON_LABEL"), ctx_.tr("CANCEL_BUTTON_LABEL"),
                                            ctx_.frame);
      if (answer == wxCANCEL) continue;
      p.qualifyBySerial = answer == wxNO;
      busPost(BUS_IGNORE_DEVICE_REQUEST, p);
    } else {
      wxString question =
          wxString::Format(ctx_.tr("IGNORE_DEVICE_QUESTION"), unsigned(d.idVendor), unsigned(d.idProduct));
      if (ctx_.prompts.yesNo(question, kCaption, kQuestion, ctx_.frame) == wxYES)
        busPost(BUS_IGNORE_DEVICE_REQUEST, p);
    }
  }
}

}  // namespace tw
