#include <wx/log.h>

#include "app/local_application.h"
#include "app/seams.h"
#include "link/connection.h"
#include "link/connection_manager.h"

namespace tw {

namespace {

class LinkConnectionManager : public ConnectionManagerBase {
 public:
  explicit LinkConnectionManager(LocalApplication& app) : manager_(&app, app.driverSlot) {}

  wxString getConnectionIpAsString(int connectionId) override {
    if (connectionId < 0 || connectionId > 0xFFFF) return wxString();
    return manager_.getConnectionIpAsString(static_cast<uint16_t>(connectionId));
  }
  wxString getSSLPeerInfoString(int connectionId) override {
    if (connectionId < 0 || connectionId > 0xFFFF) return wxString();
    return manager_.getSslPeerInfoString(static_cast<uint16_t>(connectionId));
  }
  int getConnectionCount() override { return static_cast<int>(manager_.getConnectionCount()); }
  bool withConnection(uint16_t connectionId, const std::function<void(DriverPeer&)>& fn) override {
    return manager_.withConnection(connectionId, [&](Connection& c) { fn(c); });
  }
  bool hasSkyreachConnection(const std::array<uint8_t, 16>& id) override { return manager_.hasSkyreachConnection(id); }

 private:
  ConnectionManager manager_;
};

}  // namespace

std::unique_ptr<ConnectionManagerBase> makeLinkConnectionManager(LocalApplication& app) {
  return std::make_unique<LinkConnectionManager>(app);
}

}  // namespace tw
