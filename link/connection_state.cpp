/*
 * Keeps a copy of the latest event and finds device records by address; a returned pointer lasts
 * until its record is erased.
 */
#include "link/connection_state.h"

namespace tw {

void ConnectionState::storeEvent(const ConnectionEvent& event) {
  latestEvent = std::make_unique<ConnectionEvent>(event);
}

DeviceEvent* ConnectionState::findDevice(uint32_t address) {
  for (DeviceEvent& device : devices) {
    if (device.address == address) return &device;
  }
  return nullptr;
}

}  // namespace tw
