#include "control/service_host.h"

#include <algorithm>

#include "app/local_application.h"
#include "platform/cmdline.h"
#include "platform/ipc.h"
#include "platform/service.h"
#include "platform/systemd_service_manager.h"

namespace tw {

namespace {

using platform::ErrorCode;
using platform::ServiceQuery;

// "Tarnwell Client USB Sharing service <what> failed, error 5 (Access is denied.)"
wxString failed(const char* what, ErrorCode code) {
  return wxString::Format("%s service %s failed, error %lu (%s)", kServiceDisplayName, what,
                          static_cast<unsigned long>(code), platform::systemMessage(code));
}

wxString serviceText(const char* rest) { return wxString::Format("%s service %s", kServiceDisplayName, rest); }

// A stop must not poll back to back while the service's stop report carries
// no wait hint.
constexpr uint32_t kMinStopPollMs = 250;
constexpr uint32_t kStopBudgetMs = 30000;

}  // namespace

bool serviceCommandLine(const std::string& executable, bool admin, bool autoFindOff, const std::string& logOption,
                        const std::string& configPath, std::string& out) {
  // The program name ends at the next quote, whatever precedes it.
  if (executable.find('"') != std::string::npos) return false;
  out = "\"" + executable + "\" -n";
  if (admin) out += " --admin";
  if (autoFindOff) out += " -e";
  if (!logOption.empty()) out += " --log=" + platform::quoteArgument(logOption, true);
  if (!configPath.empty()) out += " --config=" + platform::quoteArgument(configPath, true);
  return true;
}

ServiceHost::ServiceHost(Deps deps) : deps_(std::move(deps)) {}

uint32_t ServiceHost::waitInterval(uint32_t waitHint) { return std::clamp<uint32_t>(waitHint / 10, 1000, 10000); }

bool ServiceHost::openManager(LocalApplication& app, bool adminHint) {
  const ErrorCode e = deps_.manager->openManager();
  if (e == platform::ERROR_SUCCESS) return true;
  app.responseOutputter(failed("OpenSCManager", e));
  if (adminHint && e == platform::ERROR_ACCESS_DENIED) app.responseOutputter("Try running as an administrator");
  return false;
}

bool ServiceHost::query(LocalApplication& app, ServiceQuery& q, const char* what) {
  const ErrorCode e = deps_.manager->queryStatus(kServiceName, q);
  if (e == platform::ERROR_SUCCESS) return true;
  app.responseOutputter(failed(what, e));
  return false;
}

bool ServiceHost::installService(LocalApplication& app) {
  if (!openManager(app, true)) return false;
  ErrorCode e = deps_.manager->openService(kServiceName);
  if (e == platform::ERROR_SUCCESS) return true;
  if (e != platform::ERROR_SERVICE_DOES_NOT_EXIST) {
    app.responseOutputter(failed("OpenService", e));
    return false;
  }
  const std::string executable = deps_.executablePath ? deps_.executablePath() : std::string();
  if (executable.empty()) {
    app.responseOutputter(failed("GetModuleFileName", platform::ERROR_FILE_NOT_FOUND));
    return false;
  }
  platform::ServiceRecord record;
  record.name = kServiceName;
  record.displayName = kServiceDisplayName;
  record.description = kServiceDescription;
  if (!serviceCommandLine(executable, app.adminMode, app.installAutoFindOff, std::string(app.logOption.utf8_str()),
                          std::string(app.configPath.utf8_str()), record.commandLine)) {
    e = platform::ERROR_INVALID_PARAMETER;
  } else {
    e = deps_.manager->createService(record);
  }
  if (e != platform::ERROR_SUCCESS) {
    app.responseOutputter(wxString::Format("CreateService failed, error %lu (%s)", static_cast<unsigned long>(e),
                                           platform::systemMessage(e)));
    return false;
  }
  app.responseOutputter(wxString::Format(app.text("SERVICE_INSTALL_SUCCESS"), kServiceDisplayName));
  return true;
}

bool ServiceHost::removeService(LocalApplication& app) {
  if (!openManager(app, true)) return false;
  ErrorCode e = deps_.manager->openService(kServiceName);
  if (e == platform::ERROR_SERVICE_DOES_NOT_EXIST) return true;
  if (e != platform::ERROR_SUCCESS) {
    app.responseOutputter(failed("OpenService", e));
    return false;
  }
  e = deps_.manager->deleteService(kServiceName);
  if (e != platform::ERROR_SUCCESS) {
    app.responseOutputter(failed("DeleteService", e));
    return false;
  }
  app.responseOutputter(wxString::Format(app.text("SUCCESS_REMOVE_SERVICE"), kServiceDisplayName));
  return true;
}

bool ServiceHost::startService(LocalApplication& app) {
  if (!openManager(app, true)) return false;
  ErrorCode e = deps_.manager->openService(kServiceName);
  if (e != platform::ERROR_SUCCESS) {
    app.responseOutputter(failed("OpenService", e));
    app.responseOutputter("Make sure the service is installed first with the -i command");
    return false;
  }
  ServiceQuery q;
  if (!query(app, q, "QueryServiceStatusEx (initial)")) return false;

  bool stopped = q.state == platform::SERVICE_STOPPED;
  if (q.state == platform::SERVICE_STOP_PENDING) {
    uint32_t began = deps_.tickCount();
    uint32_t checkPoint = q.checkPoint;
    while (true) {
      deps_.sleep(waitInterval(q.waitHint));
      if (!query(app, q, "QueryServiceStatusEx (wait)")) return false;
      if (q.state == platform::SERVICE_STOPPED) {
        stopped = true;
        break;
      }
      if (q.checkPoint > checkPoint) {
        checkPoint = q.checkPoint;
        began = deps_.tickCount();
      } else if (deps_.tickCount() - began > q.waitHint) {
        app.responseOutputter(wxString::Format("Timeout waiting for the %s service to stop", kServiceDisplayName));
        return false;
      }
      if (q.state != platform::SERVICE_STOP_PENDING) break;
    }
  }
  if (!stopped) {
    if (q.state == platform::SERVICE_START_PENDING) {
      app.responseOutputter(serviceText("is currently starting, please wait"));
      return false;
    }
    if (q.state == platform::SERVICE_RUNNING) {
      app.responseOutputter(serviceText("is already running"));
      return true;
    }
    app.responseOutputter(wxString::Format("%s service is in state %d, and cannot be started at this time",
                                           kServiceDisplayName, q.state));
    return false;
  }

  e = deps_.manager->startService(kServiceName);
  if (e != platform::ERROR_SUCCESS) {
    app.responseOutputter(failed("StartService", e));
    return false;
  }
  if (!query(app, q, "QueryServiceStatusEx start (initial)")) return false;
  uint32_t began = deps_.tickCount();
  uint32_t checkPoint = q.checkPoint;
  while (q.state == platform::SERVICE_START_PENDING) {
    deps_.sleep(waitInterval(q.waitHint));
    if (!query(app, q, "QueryServiceStatusEx (start wait)")) return false;
    if (q.state == platform::SERVICE_RUNNING) return true;
    if (q.checkPoint > checkPoint) {
      checkPoint = q.checkPoint;
      began = deps_.tickCount();
      continue;
    }
    const uint32_t now = deps_.tickCount();
    app.responseOutputter(wxString::Format("%d,%d,%d", static_cast<int>(now), static_cast<int>(began),
                                           static_cast<int>(q.waitHint)));
    if (now - began > q.waitHint) {
      app.responseOutputter(wxString::Format("Timeout waiting the %s service to start", kServiceDisplayName));
      return false;
    }
  }
  if (q.state == platform::SERVICE_RUNNING) return true;
  app.responseOutputter(serviceText("not started"));
  app.responseOutputter(wxString::Format("  Current State: %d", q.state));
  app.responseOutputter(wxString::Format("  Exit Code: %d", static_cast<int>(q.exitCode)));
  app.responseOutputter(wxString::Format("  Check Point: %d", static_cast<int>(q.checkPoint)));
  app.responseOutputter(wxString::Format("  Wait Hint: %d", static_cast<int>(q.waitHint)));
  return false;
}

bool ServiceHost::stopService(LocalApplication& app) {
  const uint32_t called = deps_.tickCount();
  auto overBudget = [&] { return deps_.tickCount() - called >= kStopBudgetMs; };
  if (!openManager(app, false)) return false;
  ErrorCode e = deps_.manager->openService(kServiceName);
  if (e != platform::ERROR_SUCCESS) {
    app.responseOutputter(failed("OpenService", e));
    return false;
  }
  ServiceQuery q;
  if (!query(app, q, "QueryServiceStatusEx")) return false;
  if (q.state == platform::SERVICE_STOPPED) return true;
  while (q.state == platform::SERVICE_STOP_PENDING) {
    deps_.sleep(waitInterval(q.waitHint));
    if (!query(app, q, "QueryServiceStatusEx")) return false;
    if (q.state == platform::SERVICE_STOPPED) break;
    if (overBudget()) {
      app.responseOutputter(serviceText("error stop timed out"));
      return false;
    }
  }
  e = deps_.manager->controlStop(kServiceName);
  if (e == platform::ERROR_SERVICE_NOT_ACTIVE) return true;
  if (e != platform::ERROR_SUCCESS) {
    app.responseOutputter(failed("ControlService (stop)", e));
    return false;
  }
  while (q.state != platform::SERVICE_STOPPED) {
    deps_.sleep(std::max(q.waitHint, kMinStopPollMs));
    if (!query(app, q, "QueryServiceStatusEx (stop wait)")) return false;
    if (q.state == platform::SERVICE_STOPPED) return true;
    if (overBudget()) {
      app.responseOutputter(serviceText("error stop timed out"));
      return false;
    }
  }
  return true;
}

// systemd where it is the init: the service starts at boot as registered;
// elsewhere the file registry, with the starter's account and no boot start.
std::unique_ptr<platform::ServiceManager> makeServiceManager(platform::ProcessLauncher& launcher) {
  if (platform::systemdRuns()) return std::make_unique<platform::SystemdServiceManager>();
  return std::make_unique<platform::FileServiceManager>(launcher);
}

}  // namespace tw
