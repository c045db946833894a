#pragma once
// The windows the main window opens but does not build itself: one entry per
// dialog, with the arguments it is run with. Each runs modally and returns
// when the dialog is closed. The one implementation is WxDialogs
// (dialogs/wx_dialogs.h), which every window of the product is given.
#include <cstdint>
#include <vector>

#include <wx/string.h>

#include "gui/logic/tree_data.h"

class wxWindow;

namespace tw {

class Application;

struct PasswordAnswer {
  wxString credentials;  // empty: nothing to send
  bool save = false;
};

class DialogFactory {
 public:
  virtual ~DialogFactory() = default;
  virtual void about(wxWindow* parent, Application& app) = 0;
  // The statistics window is not modal: the window, or null when none opened.
  virtual wxWindow* statistics(wxWindow* parent, int pingInterval) = 0;
  virtual void manualHubs(wxWindow* parent, Application& app) = 0;
  virtual void settings(wxWindow* parent, Application& app) = 0;
  virtual void hotKeys(wxWindow* parent, Application& app, const wxString& product,
                       const wxString& serverSerial, uint32_t address) = 0;
  virtual void reverseClients(wxWindow* parent, bool secure, const wxString& serverSerial) = 0;
  virtual void serverProperties(Application& app, wxWindow* parent, const ConnectionTreeItemData& server) = 0;
  virtual void ignoredDevices(wxWindow* parent, uint16_t connectionId) = 0;
  virtual void serverAdmin(wxWindow* parent, const std::vector<uint8_t>& script, int32_t connectionId,
                           const wxString& serverName) = 0;
  virtual PasswordAnswer devicePassword(wxWindow* parent, const wxString& title, const wxString& serverVersion,
                                        bool askUserName) = 0;
};

}  // namespace tw
