#include "driver/driver_removal.h"

#include <cstring>

#include <wx/string.h>

#include "platform/process.h"

namespace tw {

using namespace platform;

namespace {

constexpr size_t kMaxCommandLineChars = 16383;
constexpr size_t kHardwareIdBufferBytes = 2048;

void report(const DriverPackageContext& ctx, const wxString& text) {
  if (ctx.report) ctx.report(text);
}

bool namesDrivers(const std::string& displayName) {
  for (const char* n : {"twhcd", "twhub", "twusb3hc"})
    if (displayName.find(n) != std::string::npos) return true;
  return false;
}

}  // namespace

void collectUninstallCommands(const DriverPackageContext& ctx, UninstallRegistry& registry,
                              const std::string& keyPath, std::vector<std::string>& commands) {
  RegKey key = 0;
  ErrorCode rc = registry.openKey(keyPath, key);
  if (rc != ERROR_SUCCESS) {
    report(ctx, wxString::Format("Error 0x%08x opening key %s, %s", static_cast<unsigned>(rc),
                                 wxString::FromUTF8(keyPath), errorName(rc)));
    return;
  }
  uint32_t subKeys = 0, values = 0;
  if (registry.queryInfoKey(key, subKeys, values) != ERROR_SUCCESS) subKeys = values = 0;
  int found = 0;
  std::string command;
  for (uint32_t i = 0; i < values && found < 2; ++i) {
    std::string name, data;
    uint32_t type = 0;
    if (registry.enumValue(key, i, name, type, data) != ERROR_SUCCESS) continue;
    if (type != REG_SZ && type != REG_EXPAND_SZ) continue;
    if (name == "DisplayName" && namesDrivers(data)) {
      ++found;
    } else if (name == "UninstallString") {
      command = data;
      ++found;
    }
    if (found == 2) commands.push_back(command);
  }
  for (uint32_t i = 0; i < subKeys; ++i) {
    std::string name;
    if (registry.enumKey(key, i, name) != ERROR_SUCCESS) continue;
    collectUninstallCommands(ctx, registry, keyPath + "\\" + name, commands);
  }
  registry.closeKey(key);
}

void removeVirtualHostControllers(const DriverPackageContext& ctx, DeviceSetupApi& setup) {
  DevInfoSet set = INVALID_DEV_INFO_SET;
  ErrorCode rc = setup.getAllPresentDevs(set);
  if (rc != ERROR_SUCCESS) {
    report(ctx, wxString::Format("HCD Remover failed to enumerate (%08x)", static_cast<unsigned>(rc)));
    return;
  }
  char buffer[kHardwareIdBufferBytes];
  for (uint32_t i = 0;; ++i) {
    rc = setup.deviceHardwareIds(set, i, buffer, sizeof buffer);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) continue;
    const std::string first(buffer, strnlen(buffer, sizeof buffer));
    if (first != "ROOT\\TWHCD" && first != "ROOT\\TWUSB3HC" && first != "ROOT\\VIZAZ3AD") continue;
    bool needsReboot = false;
    rc = setup.removeDevice(set, i, needsReboot);
    if (rc != ERROR_SUCCESS)
      report(ctx, wxString::Format("Failed to remove Virtual HCD (%08x)", static_cast<unsigned>(rc)));
    else if (needsReboot)
      report(ctx, "Please reboot your computer to complete the uninstall");
    break;
  }
  setup.destroyList(set);
}

void uninstallDrivers(const DriverPackageContext& ctx, UninstallRegistry& registry,
                      DeviceSetupApi& setup) {
  std::vector<std::string> commands;
  collectUninstallCommands(ctx, registry, kUninstallKey, commands);
  for (const auto& command : commands) {
    std::string commandLine = command + " /q";
    if (commandLine.size() > kMaxCommandLineChars) commandLine.resize(kMaxCommandLineChars);
    ProcessResult r = ctx.launcher->createProcessAndWait(commandLine);
    if (r.error == ERROR_ELEVATION_REQUIRED) {
      report(ctx, "ERROR, You need to run the driver uninstallation with administrator privileges");
      break;
    }
    if (r.error != ERROR_SUCCESS) {
      report(ctx, wxString::Format("Creating uninstall process failed, error 0x%08x (%s)",
                                   static_cast<unsigned>(r.error), errorName(r.error)));
      continue;
    }
    report(ctx, wxString::Format("Uninstall command \"%s\" exit code %d",
                                 wxString::FromUTF8(commandLine), r.exitCode));
  }
  removeVirtualHostControllers(ctx, setup);
}

}  // namespace tw
