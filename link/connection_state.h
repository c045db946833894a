#pragma once
// What the application keeps of one live server connection, apart from the
// Connection itself: the latest ConnectionEvent seen on the bus and the
// DeviceEvent records of its devices, newest first. Filled from bus events on
// the main thread; the application's model mutex guards the whole table.
#include <list>
#include <memory>

#include <wx/object.h>

#include "common/connection_event.h"
#include "common/device_event.h"

namespace tw {

class ConnectionState : public wxObject {
 public:
  ConnectionState() = default;
  ConnectionState(const ConnectionState&) = delete;
  ConnectionState& operator=(const ConnectionState&) = delete;

  // Null until the first event is stored; storing a new one frees the old.
  std::unique_ptr<ConnectionEvent> latestEvent;
  // A newly reported device goes to the front; an updated one keeps its place.
  std::list<DeviceEvent> devices;

  void storeEvent(const ConnectionEvent& event);
  // The record of that device of this connection, or nullptr.
  DeviceEvent* findDevice(uint32_t address);
};

}  // namespace tw
