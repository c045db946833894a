/*
 * Builds the rows of a server's property view from one connection event, then keeps them current
 * from ticks, clicks and bus events. Clicks change nothing on the server directly: they post
 * requests, and the new name or rendezvous state shows only when a later event for the same
 * connection passes through fillRendezvousRow(). The bool that clicks and events return tells the
 * caller whether the dialog ends. A client running as the service's front-end refuses some clicks
 * with a message and takes its updates from connection events as well.
 */
#include "dialogs/logic/server_properties.h"

#include <algorithm>

#include "common/Application.h"
#include "common/bus.h"
#include "common/bus_values.h"
#include "common/payloads.h"
#include "common/server_texts.h"

namespace tw {

namespace {
// OK button and the warning icon.
constexpr int32_t kWarningBox = 260;
const char kUnavailableInFrontEnd[] = "Currently unavailable when running the client as a service";
}  // namespace

const char* const ServerPropertiesModel::kInfoUrlKey = "/General/SkyreachInfoURL";
const char* const ServerPropertiesModel::kInfoUrlDefault = "https://www.tarnwell.example/skyreach";

ServerPropertiesModel::ServerPropertiesModel(Application& app, const ConnectionEvent& item, Translator tr,
                                             int64_t now)
    : app_(app), tr_(std::move(tr)), connectionId_(item.connectionId), frontEnd_(app.isServiceFrontEnd) {
  const bool timeSet = connectedTimeSet(item.connectedTime);
  view_.state = connectionStateText(item.state, item.error);
  if (item.state == ConnectionEvent::kConnecting) {
    view_.renameShown = false;
    view_.latencyShown = false;
  } else if (item.state == ConnectionEvent::kLinkUp) {
    view_.renameShown = true;
    view_.latencyShown = true;
  }
  // Without a connect time these three rows stay empty, and the empty connectedFor also keeps
  // tick() idle. serverSerial_ is filled further down regardless, because the requests need it.
  if (timeSet) {
    view_.version = wxString::Format("%d.%d.%d", item.serverMajor, item.serverMinor, item.serverRevision);
    view_.connectedFor = connectedForText(item.connectedTime, now);
    view_.serial = item.serverSerial;
  }
  view_.connectionId = wxString::Format("%u", unsigned(connectionId_));

  const wxString port = wxString::Format("%u", unsigned(item.port));
  const wxString peer = item.secure ? " (" + app_.getSSLPeerInfoString(connectionId_) + ")" : wxString();
  // Any TCP transport has a zero id: only a real match is the rendezvous link.
  const bool zeroTransport =
      std::all_of(item.transportId.begin(), item.transportId.end(), [](uint8_t b) { return b == 0; });
  if (item.skyReachAvailable && !zeroTransport && item.transportId == item.skyReachId) {
    view_.address = "via Skyreach" + peer;
  } else {
    view_.address = item.host + ":" + port;
    if (item.host.empty() || !wxIsdigit(item.host[0]))
      view_.address += " (" + app_.getConnectionIpAsString(connectionId_) + ":" + port + ")";
    view_.address += peer;
  }
  view_.interfaceName = item.interfaceName;
  serverSerial_ = item.serverSerial;
  view_.configureShown = item.remoteAdmin;
  // Has to follow the state branches above, since a link that is up turns the latency link on.
  if (frontEnd_) view_.latencyShown = false;
  // True from 3.9 on: 3.8 fails, 3.9 and 4.0 pass.
  view_.ignoredRowShown = item.serverMajor > 3 || (item.serverMajor == 3 && item.serverMinor > 8);
  fillRendezvousRow(item.serverName, item.skyReachAvailable, item.skyReachEnabled, item.skyReachId,
                    item.skyReachPin);
}

void ServerPropertiesModel::fillRendezvousRow(const wxString& name, bool available, bool enabled,
                                              const std::array<uint8_t, 16>& id,
                                              const std::array<uint8_t, 4>& pin) {
  // The name is set before the availability test, so a rename also reaches the view of a server
  // without rendezvous.
  view_.name = name;
  serverName_ = name;
  view_.rendezvousShown = available;
  view_.rendezvousLinksShown = available;
  if (!available) return;
  view_.rendezvousText = rendezvousAddressText(id, pin);
  rendezvousEnabled_ = enabled;
  view_.rendezvousGrey = !enabled;
  if (enabled) {
    view_.rendezvousToolTip = "Send this Skyreach address to anyone and they can connect to this server";
    view_.rendezvousLinkLabel = tr_("DISABLE_LINK");
  } else {
    view_.rendezvousToolTip = tr_("SKYREACH_IS_DISABLED");
    view_.rendezvousLinkLabel = tr_("ENABLE_LINK");
  }
}

// The shown text is itself the counter: the leading digits are read back and raised by one, so "59
// sec" becomes "60 sec". A text that does not begin with digits would start again at "1 sec".
void ServerPropertiesModel::tick() {
  if (view_.connectedFor.empty()) return;
  unsigned long seconds = 0;
  for (wxUniChar c : view_.connectedFor) {
    if (c < '0' || c > '9') break;
    seconds = seconds * 10 + unsigned(c.GetValue() - '0');
  }
  view_.connectedFor = wxString::Format("%lu sec", seconds + 1);
}

bool ServerPropertiesModel::rename(const wxString& typed, bool confirmed) {
  // The prompt returns what was typed even on Cancel: only OK renames.
  if (!confirmed || typed == serverName_) return false;
  RenameServerPayload p;
  p.serverSerial = serverSerial_;
  p.serverName = typed;
  // serverName_ keeps the old name until an event brings the new one, so until then typing the old
  // name still counts as no change.
  busPost(BUS_RENAME_SERVER, p);
  return false;
}

bool ServerPropertiesModel::latency() {
  busPost(BUS_SHOW_STATISTICS);
  return true;
}

void ServerPropertiesModel::refuseInFrontEnd(const wxString& text) const {
  busPost(BUS_SHOW_MESSAGE, MessageBoxEvent(text, kWarningBox));
}

bool ServerPropertiesModel::configure(const std::function<void(int)>& expectAdminDocument) {
  if (frontEnd_) {
    refuseInFrontEnd(kUnavailableInFrontEnd);
    return false;
  }
  // Announced before the request is posted, so the document cannot arrive before the window
  // expects it.
  if (expectAdminDocument) expectAdminDocument(connectionId_);
  busPostInt(BUS_REQUEST_SERVER_ADMIN, connectionId_);
  return true;
}

bool ServerPropertiesModel::ignoredDevices() {
  // The front-end does not relay the list or the unignore: an empty list
  // and a lost request would look like success.
  if (frontEnd_) {
    refuseInFrontEnd(kUnavailableInFrontEnd);
    return false;
  }
  busPost(BUS_SHOW_IGNORED_DEVICES, AddressConnIdStringPayload(0, connectionId_, wxString()));
  return true;
}

bool ServerPropertiesModel::toggleRendezvous() {
  if (frontEnd_) {
    refuseInFrontEnd(wxString::Format("Cannot %s Skyreach when running the client as a service",
                                      rendezvousEnabled_ ? "stop" : "start"));
    return false;
  }
  // The row waits without links, which prevents a second click, until a configuration event for
  // this connection refills it. rendezvousEnabled_ also keeps its old value until then.
  view_.rendezvousText = "Please wait...";
  view_.rendezvousLinksShown = false;
  ToggleSkyreachPayload p;
  p.serverSerial = serverSerial_;
  p.on = !rendezvousEnabled_;
  busPost(BUS_TOGGLE_SERVER_RENDEZVOUS, p);
  return false;
}

// Refills the name and the rendezvous row only; the other rows keep what the constructor gave
// them. Events of other connections are ignored.
bool ServerPropertiesModel::onConfigChanged(const ServerConfigChangedEvent& e) {
  if (e.connectionId != connectionId_) return false;
  fillRendezvousRow(e.serverName, e.skyReachAvailable, e.skyReachEnabled, e.skyReachId, e.skyReachPin);
  return false;
}

bool ServerPropertiesModel::onConnectionChanged(const ConnectionEvent& e) {
  if (e.connectionId != connectionId_) return false;
  if (e.state == ConnectionEvent::kClosed) return true;
  // The front-end's poller reports a rename as a connection change, never as
  // a configuration change.
  if (frontEnd_) fillRendezvousRow(e.serverName, e.skyReachAvailable, e.skyReachEnabled, e.skyReachId, e.skyReachPin);
  return false;
}

// Unlike toggleRendezvous(), asks for off whatever state is known, and does not put the row into
// its waiting form.
void ServerPropertiesModel::onDisableRendezvous() {
  ToggleSkyreachPayload p;
  p.serverSerial = serverSerial_;
  p.on = false;
  busPost(BUS_TOGGLE_SERVER_RENDEZVOUS, p);
}

wxString ServerPropertiesModel::infoUrl() const { return app_.configReadString(kInfoUrlKey, kInfoUrlDefault); }

}  // namespace tw
