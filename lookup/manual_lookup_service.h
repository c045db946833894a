#pragma once
// The servers the user names by address in "/Settings/ManualHubs": offered to
// the connection manager one second after start-up and at every start and
// refresh; entries are added and removed from the bus.
#include "lookup/lookup_service.h"

namespace tw {

class ManualLookupService : public LookupService {
 public:
  explicit ManualLookupService(Application* application);
  ~ManualLookupService() override;

  void shutdown() override;
  void start() override;
  void stop() override;
  void refresh() override;

  // Offers every listed "host:port" server as a new transport.
  void refreshManualHubs();

 private:
  void handleAddManualHub(BusEvent& evt);
  void handleRemoveManualHub(BusEvent& evt);
  void handleManualLookupRefresh(BusEvent& evt);
  void removeManualHub(const wxString& host, int32_t port);
  void offer(const wxString& host, int32_t port, const wxString& name);
  void unbindOwn();

  bool ownBound_ = false;
};

}  // namespace tw
