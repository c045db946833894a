/*
 * Reads the configured list and offers its host and port entries as transports, without a lasting
 * worker of its own. The constructor binds three bus events and starts a short-lived thread whose
 * event triggers the first walk. Adding and removing rewrite the stored list; an added entry is
 * offered at once, while a removal touches the list alone. ownBound_ guards the three handlers as
 * the base class guards its own.
 */
#include "lookup/manual_lookup_service.h"

#include <chrono>
#include <thread>

#include <wx/log.h>

#include "common/Application.h"
#include "common/bus_guard.h"
#include "common/payloads.h"
#include "link/tcp_transport.h"
#include "lookup/hub_list.h"

namespace tw {

namespace {

const char* const kListKey = "/Settings/ManualHubs";
const char* const kSSLPortKey = "/General/SSLPort";
const char* const kDefaultSSLPorts = "7574";

// The first walk waits a second so the start-up finishes first. The thread
// holds nothing of the service and posts through the bus guard, so a shutdown
// inside that second leaves it nothing to touch.
void initialRefreshThreadRoutine() {
  std::this_thread::sleep_for(std::chrono::seconds(1));
  BusGuard::instance().post([] { busPost(BUS_MANUAL_LOOKUP_REFRESH); });
}

}  // namespace

ManualLookupService::ManualLookupService(Application* application)
    : LookupService(application, "Manual", "Manually specify servers") {
  busBind(BUS_MANUAL_HUB_ADD, this, &ManualLookupService::handleAddManualHub);
  busBind(BUS_MANUAL_LOOKUP_REFRESH, this, &ManualLookupService::handleManualLookupRefresh);
  busBind(BUS_MANUAL_HUB_REMOVE, this, &ManualLookupService::handleRemoveManualHub);
  ownBound_ = true;
  std::thread(initialRefreshThreadRoutine).detach();
}

// Must unbind here, since these handlers belong to this class and the base destructor releases
// only its own.
ManualLookupService::~ManualLookupService() { unbindOwn(); }

void ManualLookupService::unbindOwn() {
  if (!ownBound_) return;
  busUnbind(BUS_MANUAL_HUB_ADD, this, &ManualLookupService::handleAddManualHub);
  busUnbind(BUS_MANUAL_LOOKUP_REFRESH, this, &ManualLookupService::handleManualLookupRefresh);
  busUnbind(BUS_MANUAL_HUB_REMOVE, this, &ManualLookupService::handleRemoveManualHub);
  ownBound_ = false;
}

void ManualLookupService::shutdown() {
  LookupService::shutdown();
  unbindOwn();
}

// state_ is not changed by start or stop, so isRunning() stays false for this service.
void ManualLookupService::start() { refreshManualHubs(); }
void ManualLookupService::stop() {}
void ManualLookupService::refresh() { refreshManualHubs(); }

void ManualLookupService::handleManualLookupRefresh(BusEvent&) { start(); }

void ManualLookupService::offer(const wxString& host, int32_t port, const wxString& name) {
  // Read at each offer, so a changed setting counts from the next one. With the default list, port
  // 7574 gives a secure transport and 7575 a plain one.
  const wxString sslPorts = application()->configReadString(kSSLPortKey, kDefaultSSLPorts);
  postFoundServer(new TCPTransport(-1, application(), host, port, isSSLPort(port, sslPorts)), name);
}

void ManualLookupService::refreshManualHubs() {
  const wxString list = application()->configReadString(kListKey, "");
  for (const wxString& entry : splitHubList(list)) {
    wxString host;
    int32_t port = 0;
    // Rendezvous entries, empty ones and malformed ones are not ours to offer.
    if (!parseHubEntry(entry, host, port)) continue;
    offer(host, port, entry);
  }
}

void ManualLookupService::handleAddManualHub(BusEvent& evt) {
  auto p = requirePayload<HostPortPayload>(evt);
  if (!p) return;
  passOn(evt);
  const wxString entry = hubEntry(p->host, p->port);
  // Checked before the list is read, so a bad port such as 70000 is neither stored nor offered.
  if (!isValidHubPort(p->port)) {
    wxLogWarning("%s", wxString::Format("Manual hub %s not added: the port must be 1 to 65535", entry));
    return;
  }
  wxString list = application()->configReadString(kListKey, "");
  // A host and port already listed end here: no write and no second offer.
  if (!hubListAdd(list, entry)) return;
  application()->configWriteString(kListKey, list);
  offer(p->host, p->port, entry);
}

void ManualLookupService::removeManualHub(const wxString& host, int32_t port) {
  wxString list = application()->configReadString(kListKey, "");
  // Nothing is written when the entry was not listed.
  if (!hubListRemove(list, hubEntry(host, port))) return;
  application()->configWriteString(kListKey, list);
}

void ManualLookupService::handleRemoveManualHub(BusEvent& evt) {
  auto p = requirePayload<HostPortPayload>(evt);
  if (!p) return;
  passOn(evt);
  removeManualHub(p->host, p->port);
}

}  // namespace tw
