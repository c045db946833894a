#include "platform/netif.h"

#include <ifaddrs.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>

namespace tw::platform {

namespace {
std::mutex sourceMutex;
InterfaceSource injectedSource;
}  // namespace

bool ListSystemInterfaces(std::vector<InterfaceRecord>& records) {
  records.clear();
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    InterfaceRecord r;
    r.name = it->ifa_name ? it->ifa_name : "";
    r.flags = it->ifa_flags;
    r.family = it->ifa_addr ? it->ifa_addr->sa_family : AF_UNSPEC;
    if (r.family == AF_INET) {
      r.address = reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr;
      if (it->ifa_netmask && it->ifa_netmask->sa_family == AF_INET)
        r.netmask = reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)->sin_addr.s_addr;
    }
    records.push_back(std::move(r));
  }
  ::freeifaddrs(list);
  return true;
}

bool readInterfaces(std::vector<InterfaceRecord>& records) {
  InterfaceSource source;
  {
    std::lock_guard<std::mutex> lock(sourceMutex);
    source = injectedSource;
  }
  if (!source) return ListSystemInterfaces(records);
  records.clear();
  return source(records);
}

void setInterfaceSource(InterfaceSource source) {
  std::lock_guard<std::mutex> lock(sourceMutex);
  injectedSource = std::move(source);
}

}  // namespace tw::platform
