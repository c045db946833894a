#pragma once
// The dialogs of the main window, each a controller over its dialog of the
// window document. Windows not built yet keep the interim entry.
#include "gui/logic/dialog_factory.h"

namespace tw {

class WxDialogs : public InterimDialogs {
 public:
  explicit WxDialogs(UserPrompts& prompts) : InterimDialogs(prompts), prompts_(prompts) {}

  void manualHubs(wxWindow* parent, Application& app) override;
  void reverseClients(wxWindow* parent, bool secure, const wxString& serverSerial) override;
  void ignoredDevices(wxWindow* parent, uint16_t connectionId) override;
  PasswordAnswer devicePassword(wxWindow* parent, const wxString& title, const wxString& serverVersion,
                                bool askUserName) override;

 private:
  UserPrompts& prompts_;
};

}  // namespace tw
