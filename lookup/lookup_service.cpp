/*
 * Receives the control event the services share and turns it into a call of the derived class's
 * start, stop or refresh, and packs found servers into events. bound_ records whether the handler
 * is registered, so shutdown may run twice and the destructor unbinds just what shutdown left.
 */
#include "lookup/lookup_service.h"

#include "common/bus_values.h"
#include "link/transport.h"

namespace tw {

LookupService::LookupService(Application* application, const wxString& name, const wxString& description)
    : name_(name), description_(description), application_(application) {
  busBind(BUS_LOOKUP_STATE_CONTROL, this, &LookupService::handleLookupStateControl);
  bound_ = true;
}

LookupService::~LookupService() {
  // A service deleted without shutdown must not leave a handler behind.
  if (bound_) busUnbind(BUS_LOOKUP_STATE_CONTROL, this, &LookupService::handleLookupStateControl);
  // Destroying a std::thread that is still joinable ends the program, so a worker left over is
  // told to stop and waited for.
  if (worker_.joinable()) {
    stopFlag_ = true;
    worker_.join();
  }
}

void LookupService::shutdown() {
  if (!bound_) return;
  busUnbind(BUS_LOOKUP_STATE_CONTROL, this, &LookupService::handleLookupStateControl);
  bound_ = false;
}

void LookupService::handleLookupStateControl(BusEvent& evt) {
  passOn(evt);
  auto control = payloadAs<LookupStateControlEvent>(evt);
  if (!control) {
    logPayloadMismatch(evt, typeid(LookupStateControlEvent));
    return;
  }
  // An empty name addresses all services; otherwise the match is exact and case counts.
  if (!control->serviceName.empty() && control->serviceName != name_) return;
  switch (control->action) {
    case LookupStateControlEvent::kStart: start(); break;
    case LookupStateControlEvent::kStop: stop(); break;
    case LookupStateControlEvent::kRefresh: refresh(); break;
    default: break;
  }
}

void LookupService::postFoundServer(Transport* transport, const wxString& serverName) {
  LookupStateChangePayload payload;
  payload.transport = HandOver<Transport>(transport);
  payload.lookupService = this;
  payload.serverName = serverName;
  busPost(BUS_SERVER_FOUND, std::move(payload));
}

}  // namespace tw
