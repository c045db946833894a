#pragma once
// Removing the controller's drivers (-y): the uninstall commands that the
// installed-programs list holds for them, run quietly, then the controller's
// device node.
#include <string>
#include <vector>

#include "driver/driver_installer.h"
#include "platform/hcd.h"
#include "platform/registry.h"

namespace tw {

constexpr const char* kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// Appends the uninstall commands found at and below keyPath.
void collectUninstallCommands(const DriverPackageContext& ctx, platform::UninstallRegistry& registry,
                              const std::string& keyPath, std::vector<std::string>& commands);
// Removes the first present device whose first hardware id is one of the
// controller's.
void removeVirtualHostControllers(const DriverPackageContext& ctx, platform::DeviceSetupApi& setup);
void uninstallDrivers(const DriverPackageContext& ctx, platform::UninstallRegistry& registry,
                      platform::DeviceSetupApi& setup);

}  // namespace tw
