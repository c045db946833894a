#include "driver/linux_client_driver.h"

#include "platform/hcd_linux.h"

namespace tw {

namespace {

// Constructed before the bridge and destroyed after it, so the bridge's
// teardown still has its controller.
struct LinuxHcd {
  explicit LinuxHcd(const std::string& dir) : setup(dir) {}
  platform::LinuxDeviceSetupApi setup;
  platform::LinuxDeviceIo io;
  UnavailableDriverInstaller installer;
};

WindowsClientDriver::Deps depsOf(LinuxHcd& hcd) {
  WindowsClientDriver::Deps deps;
  deps.setup = &hcd.setup;
  deps.io = &hcd.io;
  deps.installer = &hcd.installer;
  deps.infText = carriedInfText;
  return deps;
}

class LinuxClientDriver : private LinuxHcd, public WindowsClientDriver {
 public:
  LinuxClientDriver(DriverHost& host, bool serviceFlag)
      : LinuxHcd(platform::hcdStateDir()),
        WindowsClientDriver(host, serviceFlag, depsOf(*this)) {}
};

}  // namespace

std::string carriedInfText(const std::string& name) {
  if (name == "twusb3hc.inf") return "DriverVer = 11/16/2018,18.15.19.112\n";
  if (name == "twhcd.inf") return "DriverVer=09/30/2017,21.41.2.515\n";
  return "";
}

std::unique_ptr<WindowsClientDriver> makeLinuxClientDriver(DriverHost& host, bool serviceFlag) {
  return std::make_unique<LinuxClientDriver>(host, serviceFlag);
}

}  // namespace tw
