#include "platform/osinfo.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/utsname.h>

namespace tw::platform {

bool RealOsInfo::usb3Mode() const {
  const char* mode = std::getenv("TWUI_HCD_MODE");
  return !(mode && ::strcasecmp(mode, "usb2") == 0);
}

bool RealOsInfo::is64BitOs() const {
  utsname u{};
  if (::uname(&u) != 0) return false;
  return std::strstr(u.machine, "64") != nullptr;
}

std::string RealOsInfo::osDescription() const {
  utsname u{};
  if (::uname(&u) != 0) return "Linux";
  return std::string(u.sysname) + " " + u.release + " " + u.machine;
}

}  // namespace tw::platform
