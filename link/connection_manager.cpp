/*
 * Keeps the table of live server links: servers found by the lookup services arrive over the bus
 * and become connections, and a connection leaves the table when it reports kClosed. tableMutex_
 * guards the table and the id counter. Shutdown begins when the driver bridge has stopped: a
 * thread ends the refresh timer, stops the lookups, asks for every close and waits for an empty
 * table. The drained event then releases the lookup services and announces the end.
 */
#include "link/connection_manager.h"

#include <wx/log.h>

#include "common/Application.h"
#include "common/bus_values.h"
#include "common/connection_event.h"
#include "common/payloads.h"
#include "link/connection.h"
#include "link/tcp_transport.h"
#include "lookup/lite_lookup_service.h"
#include "lookup/lookup_service.h"
#include "lookup/manual_lookup_service.h"
#include "lookup/reverse_lookup_service.h"
#include "lookup/skyreach_lookup.h"

namespace tw {

ConnectionManager::ConnectionManager(Application* application, DriverSlot& driver)
    : application_(application), driver_(driver) {
  // Sockets need no library start here; SIGPIPE is kept off per socket.
  TCPTransport::globalInit();
  wxString caFile = application_ ? application_->configReadString("/General/SSLCAFile", "") : wxString();
  if (!caFile.empty()) wxLogMessage("%s", "Using SSL CA File " + caFile);
  // Bound before the lookup services exist, so a server they find at once is not missed.
  bindBusHandlers();
  createLookupServices();
  autoRefreshThread_ = std::thread(&ConnectionManager::autoRefreshThreadRoutine, this);
}

ConnectionManager::~ConnectionManager() {
  stopping_ = true;
  refreshCondition_.notify_all();
  // Joined before the refresh thread, because the shutdown thread joins that one itself, and two
  // threads must not join the same handle.
  if (shutdownThread_.joinable()) shutdownThread_.join();
  if (autoRefreshThread_.joinable()) autoRefreshThread_.join();
  unbindBusHandlers();
  // Normally gone by now; an owner that skipped the shutdown still leaks nothing.
  std::unordered_map<uint16_t, std::unique_ptr<Connection>> left;
  {
    std::lock_guard<std::mutex> lock(tableMutex_);
    // Moved out under the mutex and destroyed after it, since each connection's destructor closes
    // the link and waits for its threads.
    left.swap(table_);
  }
  left.clear();
  for (auto& s : lookups_) s->shutdown();
  lookups_.clear();
  TCPTransport::globalCleanup();
}

void ConnectionManager::bindBusHandlers() {
  busBind(BUS_SERVER_FOUND, this, &ConnectionManager::handleServerFound);
  busBind(BUS_MANUAL_HUB_REMOVE, this, &ConnectionManager::handleManualHubRemove);
  busBind(BUS_CONNECTION_CHANGED, this, &ConnectionManager::handleConnectionChanged);
  busBind(BUS_DRIVER_BRIDGE_STOPPED, this, &ConnectionManager::handleDriverBridgeStopped);
  busBind(BUS_AUTO_REFRESH_LOOKUPS, this, &ConnectionManager::handleAutoRefreshLookups);
  busBind(BUS_SYSTEM_SUSPENDING, this, &ConnectionManager::handleSystemSuspending);
  busBind(BUS_CONNECTIONS_DRAINED, this, &ConnectionManager::handleConnectionsDrained);
  bound_ = true;
}

// Called from the drained handler and again from the destructor; bound_ makes the second call do
// nothing.
void ConnectionManager::unbindBusHandlers() {
  if (!bound_) return;
  busUnbind(BUS_SERVER_FOUND, this, &ConnectionManager::handleServerFound);
  busUnbind(BUS_MANUAL_HUB_REMOVE, this, &ConnectionManager::handleManualHubRemove);
  busUnbind(BUS_CONNECTION_CHANGED, this, &ConnectionManager::handleConnectionChanged);
  busUnbind(BUS_DRIVER_BRIDGE_STOPPED, this, &ConnectionManager::handleDriverBridgeStopped);
  busUnbind(BUS_AUTO_REFRESH_LOOKUPS, this, &ConnectionManager::handleAutoRefreshLookups);
  busUnbind(BUS_SYSTEM_SUSPENDING, this, &ConnectionManager::handleSystemSuspending);
  busUnbind(BUS_CONNECTIONS_DRAINED, this, &ConnectionManager::handleConnectionsDrained);
  bound_ = false;
}

void ConnectionManager::createLookupServices() {
  lookups_.push_back(std::make_unique<LiteLookupService>(application_, "Bonjour", "Bonjour", "_twusb._tcp"));
  lookups_.push_back(
      std::make_unique<LiteLookupService>(application_, "Bonjour SSL", "Bonjour SSL", "_ssl_twusb._tcp"));
  lookups_.push_back(std::make_unique<ManualLookupService>(application_));
  lookups_.push_back(std::make_unique<ReverseLookupService>(application_));
  lookups_.push_back(std::make_unique<SSLReverseLookupService>(application_));
  lookups_.push_back(std::make_unique<SkyreachLookupService>(application_));
}

// The mutex is held while fn runs, which keeps the connection from being deleted under it. So fn
// must be short and must not call back into a method here that locks the table, or it deadlocks.
bool ConnectionManager::withConnection(uint16_t connectionId, const std::function<void(Connection&)>& fn) {
  std::lock_guard<std::mutex> lock(tableMutex_);
  auto it = table_.find(connectionId);
  if (it == table_.end()) return false;
  fn(*it->second);
  return true;
}

// Connections that are closing still count until their kClosed event has been handled; the
// shutdown thread relies on this.
size_t ConnectionManager::getConnectionCount() const {
  std::lock_guard<std::mutex> lock(tableMutex_);
  return table_.size();
}

wxString ConnectionManager::getConnectionIpAsString(uint16_t connectionId) {
  std::lock_guard<std::mutex> lock(tableMutex_);
  auto it = table_.find(connectionId);
  // An unknown id gives an empty string, as in getSslPeerInfoString.
  return it == table_.end() ? wxString() : it->second->getPeerAddressString();
}

wxString ConnectionManager::getSslPeerInfoString(uint16_t connectionId) {
  std::lock_guard<std::mutex> lock(tableMutex_);
  auto it = table_.find(connectionId);
  return it == table_.end() ? wxString() : it->second->getPeerCertificateInfo();
}

// Takes each connection's field lock while holding the table lock, so code holding a connection's
// field lock must not come back for the table.
bool ConnectionManager::hasSkyreachConnection(const std::array<uint8_t, 16>& id) const {
  std::lock_guard<std::mutex> lock(tableMutex_);
  for (const auto& entry : table_)
    if (entry.second->hasSkyreachId(id)) return true;
  return false;
}

// -1 matches every connection's close handler. The closes run on the connections' own threads, so
// the table is not yet empty on return.
void ConnectionManager::closeAllConnections() { busPostInt(BUS_CLOSE_CONNECTION, -1); }

void ConnectionManager::closeConnectionByHostPort(const wxString& host, int port) {
  std::lock_guard<std::mutex> lock(tableMutex_);
  for (const auto& entry : table_) {
    if (entry.second->matchesHostPort(host, port)) {
      // Only a request: the entry stays until the connection reports kClosed. The search ends at
      // the first match, since handleServerFound admits no second link to the same host and port.
      busPostInt(BUS_CLOSE_CONNECTION, entry.first);
      return;
    }
  }
}

void ConnectionManager::stopAllLookups() {
  LookupStateControlEvent control;
  control.action = LookupStateControlEvent::kStop;
  busPost(BUS_LOOKUP_STATE_CONTROL, control);
}

void ConnectionManager::setNextConnectionId(uint16_t id) {
  std::lock_guard<std::mutex> lock(tableMutex_);
  // 0 and 0xFFFF may be set here without harm to later ids, as takeConnectionId skips them.
  nextConnectionId_ = id;
}

// The caller holds tableMutex_, which must stay held until the id is in the table, or it could be
// given twice. Returns 0 when no id is free.
uint16_t ConnectionManager::takeConnectionId() {
  // 0 and 0xFFFF are never given: 0xFFFF is the driver bridge's own id and -1
  // in 16 bits. After 65534 the count starts again at 1, skipping live ids.
  for (uint32_t tries = 0; tries < 0xFFFF; ++tries) {
    uint16_t id = nextConnectionId_;
    // After 65534 the next candidate is 1. One skipped start value plus the 65534 usable ids make
    // 65535 tries, so the loop reaches each id once even when it starts at 0 or 0xFFFF.
    nextConnectionId_ = id >= 0xFFFE ? 1 : static_cast<uint16_t>(id + 1);
    if (id == 0 || id == 0xFFFF || table_.count(id)) continue;
    return id;
  }
  return 0;
}

// Turns a found server into a connection, unless it is already linked or the manager is stopping.
void ConnectionManager::handleServerFound(BusEvent& evt) {
  auto p = payloadAs<LookupStateChangePayload>(evt);
  if (!p) {
    logPayloadMismatch(evt, typeid(LookupStateChangePayload));
    return;
  }
  // Ownership passes here first, so each early return below also frees the transport.
  std::unique_ptr<Transport> transport(p->transport.take());
  if (!transport) return;
  // A server offered while the link shuts down would never be closed.
  if (stopping_.load()) return;
  // A handshake that failed on an accepted socket leaves a dead session.
  if (transport->setupFailed()) return;
  // Held from the duplicate check to the insertion, so the check still holds when the entry is
  // made. A match by serial or by host and port drops the new transport.
  std::lock_guard<std::mutex> lock(tableMutex_);
  const wxString host = transport->getHost();
  const int port = transport->getPort();
  for (const auto& entry : table_)
    if (entry.second->hasServerSerial(p->serverName) || entry.second->matchesHostPort(host, port)) return;
  const uint16_t id = takeConnectionId();
  if (id == 0) {
    wxLogError("%s", wxString::Format("No free connection id for server %s (%s:%d)", p->serverName, host, port));
    return;
  }
  // The constructor starts the connection's threads at once, still under the table mutex. The
  // connection's state events carry this id, so the table entry must be under the same one.
  table_[id] = std::make_unique<Connection>(transport.release(), application_, p->serverName, id, driver_);
}

void ConnectionManager::handleManualHubRemove(BusEvent& evt) {
  passOn(evt);
  auto p = payloadAs<HostPortPayload>(evt);
  if (!p) {
    logPayloadMismatch(evt, typeid(HostPortPayload));
    return;
  }
  closeConnectionByHostPort(p->host, p->port);
}

void ConnectionManager::handleConnectionChanged(BusEvent& evt) {
  passOn(evt);
  const ConnectionEvent* e = evt.payloadPtr<ConnectionEvent>();
  // Other states need nothing from the table.
  if (!e || e->state != ConnectionEvent::kClosed) return;
  std::unique_ptr<Connection> closed;
  {
    std::lock_guard<std::mutex> lock(tableMutex_);
    auto it = table_.find(e->connectionId);
    // A connection that was already taken out is left alone.
    if (it == table_.end()) return;
    // Out of the table under the mutex, so no withConnection caller can reach
    // it; deleted after the mutex is released, because the delete joins the
    // connection's threads and must not hold the table while they finish.
    closed = std::move(it->second);
    table_.erase(it);
  }
  closed.reset();
}

void ConnectionManager::handleDriverBridgeStopped(BusEvent&) {
  // The handle stays joinable even after the routine has returned, so a repeated event is ignored.
  // Assigning over a joinable std::thread would end the program.
  if (shutdownThread_.joinable()) return;
  // Needs a thread of its own: the routine waits for the table to empty, which happens through
  // handleConnectionChanged, so it must not hold up the thread that delivers those events.
  shutdownThread_ = std::thread(&ConnectionManager::shutdownThreadRoutine, this);
}

void ConnectionManager::handleAutoRefreshLookups(BusEvent&) {
  LookupStateControlEvent control;
  control.action = LookupStateControlEvent::kRefresh;
  busPost(BUS_LOOKUP_STATE_CONTROL, control);
}

void ConnectionManager::handleSystemSuspending(BusEvent&) { closeAllConnections(); }

void ConnectionManager::autoRefreshThreadRoutine() {
  const long period = application_ ? application_->configReadLong("/General/AutoRefreshLookupPeriod", 30) : 30;
  // The routine just ends, and the handle is still joined at shutdown.
  if (period < 1) {
    wxLogMessage("%s", wxString::Format("Automatic lookup refresh is off (period %ld)", period));
    return;
  }
  long ticks = 0;
  std::unique_lock<std::mutex> lock(refreshMutex_);
  for (;;) {
    if (refreshCondition_.wait_for(lock, std::chrono::milliseconds(500), [this] { return stopping_.load(); })) return;
    // Two ticks of 500 ms make a second, so the default period of 30 posts a refresh every 60
    // ticks. The predicate above ends the wait early once stopping_ is set.
    if (++ticks >= 2 * period) {
      ticks = 0;
      busPost(BUS_AUTO_REFRESH_LOOKUPS);
    }
  }
}

void ConnectionManager::shutdownThreadRoutine() {
  {
    // Set under the mutex the refresh thread tests it under, so that thread cannot miss the
    // wake-up. From now on handleServerFound refuses new servers too.
    std::lock_guard<std::mutex> lock(refreshMutex_);
    stopping_ = true;
  }
  refreshCondition_.notify_all();
  if (autoRefreshThread_.joinable()) autoRefreshThread_.join();
  // Lookups are told to stop before the closes are asked for, so they do not go on offering
  // servers while the table empties.
  stopAllLookups();
  closeAllConnections();
  while (getConnectionCount() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The remaining teardown is left to the bus handler rather than done on this thread.
  busPost(BUS_CONNECTIONS_DRAINED);
}

void ConnectionManager::handleConnectionsDrained(BusEvent&) {
  // Unbound first, so no further event starts work on services that are about to go. Each service
  // is shut down before it is destroyed, and the stopped event is posted once nothing is left.
  unbindBusHandlers();
  for (auto& s : lookups_) s->shutdown();
  lookups_.clear();
  busPost(BUS_CONNECTION_MANAGER_STOPPED);
}

}  // namespace tw
