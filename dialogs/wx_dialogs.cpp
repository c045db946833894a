#include "dialogs/wx_dialogs.h"

#include "dialogs/address_dialogs.h"
#include "dialogs/password_dialog.h"
#include "dialogs/properties_settings_dialogs.h"
#include "dialogs/server_admin_controller.h"
#include "gui/about_box.h"
#include "gui/hot_keys_dialog.h"
#include "gui/latency_graph.h"
#include "gui/logic/tree_data.h"
#include "platform/browser.h"
#include "platform/ipc.h"
#include "platform/process.h"

namespace tw {

platform::UrlOpener& WxDialogs::browser() {
  if (urlOpener) return *urlOpener;
  static platform::RealProcessLauncher launcher;
  static platform::XdgUrlOpener desktop(launcher);
  return desktop;
}

void WxDialogs::about(wxWindow* parent, Application& app) { AboutController box(parent, app, browser()); }

wxWindow* WxDialogs::statistics(wxWindow* parent, int pingInterval) {
  return new StatisticsViewer(parent, static_cast<uint32_t>(pingInterval));
}

void WxDialogs::hotKeys(wxWindow* parent, Application& app, const wxString& product, const wxString& serverSerial,
                        uint32_t address) {
  HotKeysController dialog(parent, app, product, serverSerial, address);
}

void WxDialogs::manualHubs(wxWindow* parent, Application& app) { SpecifyHubsDialogController(parent, prompts_, app); }

void WxDialogs::reverseClients(wxWindow* parent, bool secure, const wxString& serverSerial) {
  ReverseClientsDialogController(parent, prompts_, secure, serverSerial);
}

void WxDialogs::ignoredDevices(wxWindow* parent, uint16_t connectionId) {
  ManageIgnoresDialogController(parent, connectionId);
}

PasswordAnswer WxDialogs::devicePassword(wxWindow* parent, const wxString& title, const wxString& serverVersion,
                                         bool askUserName) {
  SaveablePasswordDialog dialog(parent, title, serverVersion, askUserName);
  return {dialog.getCredentials(), dialog.isSaveChecked()};
}

void WxDialogs::serverProperties(Application& app, wxWindow* parent, const ConnectionTreeItemData& server) {
  ServerPropertiesController(app, parent, server.event, prompts_, &browser(), expectAdminDocument);
}

void WxDialogs::serverAdmin(wxWindow* parent, const std::vector<uint8_t>& document, int32_t connectionId,
                            const wxString& serverName) {
  ServerAdminController(parent, prompts_, document.data(), static_cast<int32_t>(document.size()), connectionId,
                        serverName);
}

void WxDialogs::settings(wxWindow* parent, Application& app) {
  SettingsModel::Sender send = sendToService;
  if (!send) {
    send = [](const wxString& request, wxString& reply, wxString& error) {
      std::string r, e;
      const bool ok = platform::sendRequest(std::string(request.utf8_str()), r, e);
      reply = wxString::FromUTF8(r.c_str());
      error = wxString::FromUTF8(e.c_str());
      return ok;
    };
  }
  SettingsDialogController(parent, app, prompts_, send);
}

}  // namespace tw
