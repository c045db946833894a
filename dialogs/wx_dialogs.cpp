#include "dialogs/wx_dialogs.h"

#include "dialogs/address_dialogs.h"
#include "dialogs/password_dialog.h"

namespace tw {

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

}  // namespace tw
