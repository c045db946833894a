#pragma once
// The service manager where systemd runs: the service is a unit in
// /etc/systemd/system, enabled at boot and run as root, and every operation
// is a systemctl call whose outcome becomes the Windows error number the
// service host expects.
#include <string>
#include <vector>

#include "platform/service_manager.h"

namespace tw::platform {

class SystemdServiceManager : public ServiceManager {
 public:
  // unitDir empty: /etc/systemd/system. systemctl is looked up on PATH.
  explicit SystemdServiceManager(std::string unitDir = "", std::string systemctl = "systemctl");

  ErrorCode openManager() override;
  ErrorCode openService(const std::string& name) override;
  ErrorCode createService(const ServiceRecord& record) override;
  ErrorCode deleteService(const std::string& name) override;
  ErrorCode startService(const std::string& name) override;
  ErrorCode controlStop(const std::string& name) override;
  ErrorCode queryStatus(const std::string& name, ServiceQuery& out) override;

  std::string unitPath(const std::string& name) const;
  // The unit file's text for a record; empty when the command line cannot be
  // carried (a line break in it).
  static std::string unitText(const ServiceRecord& record);

 private:
  // Runs systemctl with args; its exit status (-1 when it could not run) and
  // its standard output.
  int systemctl(const std::vector<std::string>& args, std::string* output = nullptr);

  std::string unitDir_;
  std::string systemctl_;
};

// True where systemd is the running init (it made /run/systemd/system).
bool systemdRuns();

}  // namespace tw::platform
