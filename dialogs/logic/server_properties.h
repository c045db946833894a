#pragma once
// The rules of the server properties dialog, without the dialog: what each
// row shows, what each link posts, and which bus events change the rows or
// end the dialog. The view copies view() into its controls after every call.
#include <cstdint>
#include <functional>

#include <wx/string.h>

#include "common/connection_event.h"

namespace tw {

class Application;
class ServerConfigChangedEvent;

struct ServerPropertiesView {
  wxString name, version, state, address, connectedFor, connectionId, interfaceName, serial;
  // Rename and latency links; a connecting server hides both, and a later
  // state leaves them as they were.
  bool renameShown = true;
  bool latencyShown = true;
  bool configureShown = false;
  bool ignoredRowShown = false;
  // The rendezvous row: the address, its tool tip, and the switch link.
  bool rendezvousShown = false;
  bool rendezvousLinksShown = false;  // label and switch links; hidden while waiting
  bool rendezvousGrey = false;        // switched off: the address in grey
  wxString rendezvousText, rendezvousToolTip, rendezvousLinkLabel;
};

class ServerPropertiesModel {
 public:
  using Translator = std::function<wxString(const wxString& key)>;
  // now: local seconds, as localSecondsNow().
  ServerPropertiesModel(Application& app, const ConnectionEvent& item, Translator tr, int64_t now);

  const ServerPropertiesView& view() const { return view_; }
  uint16_t connectionId() const { return connectionId_; }
  const wxString& serverName() const { return serverName_; }
  const wxString& serverSerial() const { return serverSerial_; }
  bool serviceFrontEnd() const { return frontEnd_; }

  // One second passed.
  void tick();

  // The clicks; each returns true when the dialog ends.
  // The rename prompt's answer: confirmed false for Cancel.
  bool rename(const wxString& typed, bool confirmed);
  bool latency();
  // expectAdminDocument: the window's seam that takes the server's
  // administration document when it comes.
  bool configure(const std::function<void(int connectionId)>& expectAdminDocument);
  bool ignoredDevices();
  bool toggleRendezvous();

  // Bus events; the caller passes 14 and 39 on. Each returns true when the
  // dialog ends.
  bool onConfigChanged(const ServerConfigChangedEvent& e);
  bool onConnectionChanged(const ConnectionEvent& e);
  // The client switches rendezvous off for the open dialog's server.
  void onDisableRendezvous();

  // The rendezvous feature's information page.
  static const char* const kInfoUrlKey;
  static const char* const kInfoUrlDefault;
  wxString infoUrl() const;

 private:
  void fillRendezvousRow(const wxString& name, bool available, bool enabled, const std::array<uint8_t, 16>& id,
                         const std::array<uint8_t, 4>& pin);
  void refuseInFrontEnd(const wxString& text) const;

  Application& app_;
  Translator tr_;
  ServerPropertiesView view_;
  uint16_t connectionId_ = 0;
  bool frontEnd_ = false;
  wxString serverSerial_, serverName_;
  bool rendezvousEnabled_ = false;
};

}  // namespace tw
