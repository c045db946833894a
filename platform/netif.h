#pragma once
// The machine's network interface addresses, in the order the system lists
// them (getifaddrs). Readers go through readInterfaces(), which tests can
// point at a scripted list or a failure.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tw::platform {

// One address record of one interface.
struct InterfaceRecord {
  std::string name;
  unsigned flags = 0;    // IFF_* bits
  int family = 0;        // AF_INET, AF_INET6, AF_PACKET ...
  uint32_t address = 0;  // IPv4 address in network byte order (AF_INET only)
  uint32_t netmask = 0;  // its netmask in network byte order (AF_INET only); 0 when unknown
};

using InterfaceSource = std::function<bool(std::vector<InterfaceRecord>& records)>;

// Fills `records` from getifaddrs; false when the system cannot list them.
bool ListSystemInterfaces(std::vector<InterfaceRecord>& records);

// The injected source, or the system's.
bool readInterfaces(std::vector<InterfaceRecord>& records);

// Replaces the source; an empty function restores the system's.
void setInterfaceSource(InterfaceSource source);

}  // namespace tw::platform
