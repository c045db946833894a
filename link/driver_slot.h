#pragma once
// The application's slot for the driver bridge: empty until the bridge has
// started, read by the connection threads without a lock.
#include <atomic>

namespace tw {

class ClientDriver;
using DriverSlot = std::atomic<ClientDriver*>;

}  // namespace tw
