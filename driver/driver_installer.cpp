#include "driver/driver_installer.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <wx/filename.h>
#include <wx/log.h>

#include "common/bus.h"
#include "common/bus_values.h"
#include "driver/driver_packages.h"
#include "platform/process.h"

namespace tw {

using platform::ErrorCode;
using platform::ERROR_SUCCESS;

namespace {

constexpr const char* kPackageName = "twdrivers.exe";
constexpr const char* kCertificateName = "certificate.cer";
constexpr long kMessageBoxErrorStyle = 516;

std::string tempDirOf(const DriverPackageContext& ctx) {
  std::string dir = ctx.tempDir.empty() ? std::string(wxFileName::GetTempDir().utf8_str())
                                        : ctx.tempDir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// A new owner-only folder "<tmp>/<prefix>XXXXXX"; empty with the error when
// it cannot be made. `name` gets the folder, or the pattern on failure.
std::string makeWorkFolder(const DriverPackageContext& ctx, const char* prefix, std::string& name,
                           ErrorCode& error) {
  name = tempDirOf(ctx) + "/" + prefix + "XXXXXX";
  std::vector<char> pattern(name.begin(), name.end());
  pattern.push_back('\0');
  if (!mkdtemp(pattern.data())) {
    error = platform::fromErrno(errno);
    return std::string();
  }
  name = pattern.data();
  error = ERROR_SUCCESS;
  return name;
}

ErrorCode writeNewFile(const std::string& path, const CarriedFile& file, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return platform::fromErrno(errno);
  ErrorCode rc = ERROR_SUCCESS;
  if (::fchmod(fd, mode) != 0) rc = platform::fromErrno(errno);
  size_t done = 0;
  while (rc == ERROR_SUCCESS && done < file.size) {
    ssize_t n = ::write(fd, file.data + done, file.size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      rc = platform::fromErrno(errno);
    } else {
      done += static_cast<size_t>(n);
    }
  }
  if (::close(fd) != 0 && rc == ERROR_SUCCESS) rc = platform::fromErrno(errno);
  return rc;
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

std::string packagePath(const std::string& folder) { return folder + "/" + kPackageName; }

std::string extractionCommand(const std::string& folder) {
  return quoted(packagePath(folder)) + " /T:" + quoted(folder) + " /C /Q";
}

std::string codeText(ErrorCode code) {
  return std::string(wxString::Format("0x%08x (%s)", static_cast<unsigned>(code),
                                      platform::errorName(code))
                         .utf8_str());
}

void report(const DriverPackageContext& ctx, const wxString& text) {
  if (ctx.report) ctx.report(text);
}

void show(const DriverPackageContext& ctx, const wxString& text) {
  wxLogError("%s", text);
  if (ctx.show)
    ctx.show(text);
  else
    busPost(BUS_SHOW_MESSAGE, MessageBoxEvent(text, kMessageBoxErrorStyle));
}

wxString install(const wxString& what) {
  return wxString::Format("%s driver install -> %s", kDriverProductName, what);
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  return ::remove(path) == 0 || errno == ENOENT ? 0 : -1;
}

}  // namespace

bool removeFolder(const std::string& folder) {
  if (folder.empty()) return false;
  return ::nftw(folder.c_str(), removeEntry, 16, FTW_PHYS | FTW_DEPTH) == 0;
}

ErrorCode writeDriverPackage(const DriverPackageContext& ctx, const std::string& folder) {
  // Owner-only and created anew: a program that runs with our rights must not
  // be replaceable between writing and running.
  return writeNewFile(packagePath(folder), driverPackage(ctx.usb3), 0700);
}

void installDrivers(const DriverPackageContext& ctx) {
  report(ctx, wxString::Format("%s -> Driver Installation", kDriverProductName));

  // Older versions worked in a fixed folder; remove it only when it is really
  // ours, never through a link.
  const std::string stale = tempDirOf(ctx) + "/twdrivers";
  struct stat st;
  if (::lstat(stale.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
    report(ctx, install(wxString::Format("Removing stale directory %s", stale)));
    removeFolder(stale);
  }

  std::string folder;
  ErrorCode rc;
  makeWorkFolder(ctx, "twdrivers", folder, rc);
  report(ctx, install(wxString::Format("Creating temporary directory %s", folder)));
  if (rc != ERROR_SUCCESS) {
    report(ctx, wxString::Format("%s driver install --> Error", kDriverProductName));
    return;
  }

  // Runs one step; false (reported) when it could not start or did not succeed.
  auto step = [&](const std::string& commandLine) {
    report(ctx, install(wxString::FromUTF8(commandLine)));
    platform::ProcessResult r = ctx.launcher->runAndWait(commandLine, "");
    if (r.error == ERROR_SUCCESS) {
      report(ctx, install(wxString::Format("exit code %d", r.exitCode)));
      if (r.exitCode == 0) return true;
    }
    report(ctx, install("Error"));
    return false;
  };

  report(ctx, install("Extracting drivers"));
  rc = writeDriverPackage(ctx, folder);
  const std::string certificate = folder + "/" + kCertificateName;
  if (rc != ERROR_SUCCESS) {
    report(ctx, install(wxString::Format("Error %d", static_cast<int>(rc))));
  } else if (step(extractionCommand(folder))) {
    rc = writeNewFile(certificate, publisherCertificate(ctx.usb3), 0600);
    if (rc != ERROR_SUCCESS) {
      report(ctx, install(wxString::Format("Error %d", static_cast<int>(rc))));
    } else if (step("certutil -addstore -f \"TrustedPublisher\" " + quoted(certificate)) &&
               step(quoted(folder + "/dpinsts.exe") + " /q /c") &&
               step(quoted(folder + "/twenum.exe") + (ctx.usb3 ? " -3" : ""))) {
      report(ctx, install("Success"));
    }
  }
  removeFolder(folder);
}

bool installOrUpgradeDrivers(const DriverPackageContext& ctx, bool serviceFlag, bool upgrade) {
  if (upgrade)
    report(ctx, wxString::Format("The %s drivers will be upgraded.\n\nPlease check the taskbar "
                                 "during this process, the upgrade may need your authorization.",
                                 kDriverProductName));
  else
    report(ctx, wxString::Format("The %s drivers will be installed.\n\nPlease check the taskbar "
                                 "during this process, the installation may need your "
                                 "authorization.",
                                 kDriverProductName));
  if (serviceFlag) {
    installDrivers(ctx);
    return true;
  }
  std::string folder;
  ErrorCode rc;
  if (makeWorkFolder(ctx, "tw", folder, rc).empty()) {
    show(ctx, "Error making temporary directory for Drivers installation");
    return false;
  }
  bool result = false;
  rc = writeDriverPackage(ctx, folder);
  if (rc != ERROR_SUCCESS) {
    show(ctx, wxString::Format("Error %d extracting %s drivers for installation",
                               static_cast<int>(rc), kDriverProductName));
  } else {
    const std::string commandLine = quoted(packagePath(folder)) + " /Q";
    platform::ProcessResult r = ctx.launcher->runAndWait(commandLine, "");
    if (r.error != ERROR_SUCCESS) {
      wxLogError("%s", wxString::Format("Could not start %s: %s", commandLine, codeText(r.error)));
    } else {
      wxLogMessage("%s", wxString::Format("%s -> exit code %d", commandLine, r.exitCode));
      result = r.exitCode == 0;
    }
  }
  removeFolder(folder);
  return result;
}

void extractDrivers(const DriverPackageContext& ctx) {
  std::string folder;
  ErrorCode rc;
  if (makeWorkFolder(ctx, "tw", folder, rc).empty()) {
    report(ctx, wxString::Format("Failed to create %s to extract drivers", folder));
    return;
  }
  rc = writeDriverPackage(ctx, folder);
  if (rc != ERROR_SUCCESS) {
    report(ctx, wxString::Format("Drivers failed to be extracted, error %d", static_cast<int>(rc)));
    return;
  }
  platform::ProcessResult r = ctx.launcher->runAndWait(extractionCommand(folder), "");
  if (r.error != ERROR_SUCCESS || r.exitCode != 0) {
    report(ctx, wxString::Format("Drivers were partially extracted to %s\nYou need to run "
                                 "twdrivers.exe /T:\"%s\" /C /Q to complete the process.",
                                 folder, folder));
    return;
  }
  ::unlink(packagePath(folder).c_str());
  report(ctx, wxString::Format("Drivers were successfully extracted to %s", folder));
}

void runEnumerator(const DriverPackageContext& ctx) {
  std::string folder;
  ErrorCode rc;
  if (makeWorkFolder(ctx, "tw", folder, rc).empty()) {
    show(ctx, wxString::Format("Running enumerator (1) failed, error %s", codeText(rc)));
    return;
  }
  rc = writeDriverPackage(ctx, folder);
  if (rc != ERROR_SUCCESS) {
    show(ctx, wxString::Format("Running enumerator (2) failed, error %s", codeText(rc)));
  } else {
    platform::ProcessResult r = ctx.launcher->runAndWait(extractionCommand(folder), "");
    if (r.error != ERROR_SUCCESS) {
      show(ctx, "Error extracting driver files for enumeration");
    } else {
      if (r.exitCode != 0)
        wxLogError("%s", wxString::Format("Extracting driver files for enumeration -> exit code %d",
                                          r.exitCode));
      r = ctx.launcher->shellOpen(folder + "/twenum.exe", ctx.usb3 ? "-3" : "", folder, true);
      if (r.error != ERROR_SUCCESS)
        show(ctx, wxString::Format("Running enumerator (1) failed, error %s", codeText(r.error)));
      else
        wxLogMessage("%s", wxString::Format("Enumerator -> exit code %d", r.exitCode));
    }
  }
  removeFolder(folder);
}

bool PackageDriverInstaller::installOrUpgradeDrivers(bool upgrade) {
  return tw::installOrUpgradeDrivers(ctx_, serviceFlag_, upgrade);
}

void PackageDriverInstaller::runEnumerator() { tw::runEnumerator(ctx_); }

}  // namespace tw
