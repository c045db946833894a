#include "app/seams.h"

#include "app/local_application.h"
#include "common/bus.h"

namespace tw {

namespace {

class IdleConnectionManager : public ConnectionManagerBase {
 public:
  IdleConnectionManager() {
    busBind(BUS_DRIVER_BRIDGE_STOPPED, this, &IdleConnectionManager::onDriverBridgeStopped);
    busBind(BUS_CONNECTIONS_DRAINED, this, &IdleConnectionManager::onConnectionsDrained);
  }
  ~IdleConnectionManager() override {
    busUnbind(BUS_DRIVER_BRIDGE_STOPPED, this, &IdleConnectionManager::onDriverBridgeStopped);
    busUnbind(BUS_CONNECTIONS_DRAINED, this, &IdleConnectionManager::onConnectionsDrained);
  }
  wxString getConnectionIpAsString(int) override { return wxString(); }
  wxString getSSLPeerInfoString(int) override { return wxString(); }

 private:
  void onDriverBridgeStopped(BusEvent& evt) {
    passOn(evt);
    busPost(BUS_CONNECTIONS_DRAINED);
  }
  void onConnectionsDrained(BusEvent& evt) {
    passOn(evt);
    busPost(BUS_CONNECTION_MANAGER_STOPPED);
  }
};

const char* const kNoServiceControl =
    "Tarnwell Client USB Sharing service control is not available in this build";

}  // namespace

std::unique_ptr<ConnectionManagerBase> makeIdleConnectionManager() {
  return std::make_unique<IdleConnectionManager>();
}

bool UnavailableServiceControl::installService(LocalApplication& app) {
  app.responseOutputter(kNoServiceControl);
  return false;
}
bool UnavailableServiceControl::removeService(LocalApplication& app) {
  app.responseOutputter(kNoServiceControl);
  return false;
}
bool UnavailableServiceControl::startService(LocalApplication& app) {
  app.responseOutputter(kNoServiceControl);
  return false;
}
bool UnavailableServiceControl::stopService(LocalApplication& app) {
  app.responseOutputter(kNoServiceControl);
  return false;
}

}  // namespace tw
