#pragma once
// Owns the six lookup services and the table of live connections, one per
// server: turns each found server into a Connection unless it is already
// connected, deletes a Connection when it reports itself closed, refreshes the
// lookups periodically and runs the orderly shutdown of the server link.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <wx/object.h>
#include <wx/string.h>

#include "common/bus.h"
#include "link/driver_slot.h"

namespace tw {

class Application;
class Connection;
class LookupService;

class ConnectionManager : public wxObject {
 public:
  ConnectionManager(Application* application, DriverSlot& driver);
  ~ConnectionManager() override;
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  // Runs fn on the connection under the table mutex, so the connection lives
  // until fn returns; fn may read the server version and send(), nothing that
  // waits. False when no connection has the id.
  bool withConnection(uint16_t connectionId, const std::function<void(Connection&)>& fn);
  size_t getConnectionCount() const;
  wxString getConnectionIpAsString(uint16_t connectionId);
  wxString getSslPeerInfoString(uint16_t connectionId);
  bool hasSkyreachConnection(const std::array<uint8_t, 16>& id) const;
  void closeAllConnections();
  void closeConnectionByHostPort(const wxString& host, int port);
  void stopAllLookups();

  const std::vector<std::unique_ptr<LookupService>>& lookupServices() const { return lookups_; }
  // For the wrap test: the id the next connection is offered.
  void setNextConnectionId(uint16_t id);

 private:
  void bindBusHandlers();
  void unbindBusHandlers();
  void createLookupServices();
  void autoRefreshThreadRoutine();
  void shutdownThreadRoutine();
  // The next free id after the counter, or 0 when every id is taken; the
  // caller holds the table mutex.
  uint16_t takeConnectionId();

  void handleServerFound(BusEvent& evt);
  void handleManualHubRemove(BusEvent& evt);
  void handleConnectionChanged(BusEvent& evt);
  void handleDriverBridgeStopped(BusEvent& evt);
  void handleAutoRefreshLookups(BusEvent& evt);
  void handleSystemSuspending(BusEvent& evt);
  void handleConnectionsDrained(BusEvent& evt);

  Application* application_;
  DriverSlot& driver_;
  std::vector<std::unique_ptr<LookupService>> lookups_;
  mutable std::mutex tableMutex_;
  std::unordered_map<uint16_t, std::unique_ptr<Connection>> table_;
  uint16_t nextConnectionId_ = 1;
  std::atomic<bool> stopping_{false};
  std::mutex refreshMutex_;
  std::condition_variable refreshCondition_;
  std::thread autoRefreshThread_;
  std::thread shutdownThread_;
  bool bound_ = false;
};

}  // namespace tw
