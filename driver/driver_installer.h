#pragma once
// Writing the carried driver package to disk and using it: the client's own
// installation (-d and the service), the package's self-installation or
// upgrade at bridge start, the extraction for the user (-x) and the run of
// the enumerator when the controller's interface is missing.
#include <functional>
#include <string>

#include <wx/string.h>

#include "driver/driver_host.h"
#include "platform/errors.h"

namespace tw::platform {
class ProcessLauncher;
}

namespace tw {

constexpr const char* kDriverProductName = "Tarnwell Client";

struct DriverPackageContext {
  platform::ProcessLauncher* launcher = nullptr;
  bool usb3 = true;
  // Hands a text to the user the way command-line actions do.
  std::function<void(const wxString& text)> report;
  // Shows a text in a message box (error icon); default: BUS_SHOW_MESSAGE.
  std::function<void(const wxString& text)> show;
  // Where working folders go; empty: the toolkit's temporary directory.
  std::string tempDir;
};

// 0, or the file error of writing "twdrivers.exe" into folder. The file is
// created anew (never through an existing name or link), owner-only, runnable.
platform::ErrorCode writeDriverPackage(const DriverPackageContext& ctx, const std::string& folder);

void installDrivers(const DriverPackageContext& ctx);
void extractDrivers(const DriverPackageContext& ctx);
void runEnumerator(const DriverPackageContext& ctx);
// True when the installation was handed on and the package reported success.
bool installOrUpgradeDrivers(const DriverPackageContext& ctx, bool serviceFlag, bool upgrade);

// Removes a folder and everything in it without following links.
bool removeFolder(const std::string& folder);

// The bridge's installer over the carried packages.
class PackageDriverInstaller : public DriverInstaller {
 public:
  PackageDriverInstaller(DriverPackageContext ctx, bool serviceFlag)
      : ctx_(std::move(ctx)), serviceFlag_(serviceFlag) {}
  bool installOrUpgradeDrivers(bool upgrade) override;
  void runEnumerator() override;

 private:
  DriverPackageContext ctx_;
  bool serviceFlag_;
};

}  // namespace tw
