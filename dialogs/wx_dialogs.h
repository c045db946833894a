#pragma once
// The dialogs of the main window, each a controller over its dialog of the
// window document: the one factory of the desktop client's window, the
// service front-end's window and their tests.
#include <functional>

#include "dialogs/logic/settings_model.h"
#include "gui/logic/dialog_factory.h"

namespace tw {

namespace platform {
class UrlOpener;
}

class UserPrompts;

class WxDialogs : public DialogFactory {
 public:
  explicit WxDialogs(UserPrompts& prompts) : prompts_(prompts) {}

  void about(wxWindow* parent, Application& app) override;
  wxWindow* statistics(wxWindow* parent, int pingInterval) override;
  void hotKeys(wxWindow* parent, Application& app, const wxString& product, const wxString& serverSerial,
               uint32_t address) override;

  void manualHubs(wxWindow* parent, Application& app) override;
  void reverseClients(wxWindow* parent, bool secure, const wxString& serverSerial) override;
  void ignoredDevices(wxWindow* parent, uint16_t connectionId) override;
  PasswordAnswer devicePassword(wxWindow* parent, const wxString& title, const wxString& serverVersion,
                                bool askUserName) override;
  void serverProperties(Application& app, wxWindow* parent, const ConnectionTreeItemData& server) override;
  void settings(wxWindow* parent, Application& app) override;
  void serverAdmin(wxWindow* parent, const std::vector<uint8_t>& document, int32_t connectionId,
                   const wxString& serverName) override;

  // The window takes the administration document the properties dialog asks
  // for; set once the window exists.
  std::function<void(int connectionId)> expectAdminDocument;
  // Where the about box's link and the rendezvous information page open;
  // none: the desktop's web browser.
  platform::UrlOpener* urlOpener = nullptr;
  // Requests to the service (the front-end's defaults); empty: the pipe.
  SettingsModel::Sender sendToService;

 private:
  platform::UrlOpener& browser();
  UserPrompts& prompts_;
};

}  // namespace tw
