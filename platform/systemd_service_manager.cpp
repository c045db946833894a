/*
 * Carries out service operations as unit file changes and systemctl calls, and turns their
 * outcomes into ErrorCode values. A service exists for this class when its unit file does, which
 * openService checks for the other operations. createService writes the text built by unitText and
 * has systemd reload; startService and controlStop ask queryStatus first and refuse states that
 * don't fit. Each call runs through the private systemctl method, which blocks until the child has
 * ended. Nothing is remembered between calls but the unit directory and the program name.
 */
#include "platform/systemd_service_manager.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/cmdline.h"
#include "platform/paths.h"
#include "platform/service.h"

extern char** environ;

namespace tw::platform {

namespace {

// One argument as systemd reads ExecStart: in double quotes, with its own
// escapes, and with "%" and "$" doubled so that no specifier or variable is
// expanded in a path or value.
std::string systemdWord(const std::string& arg) {
  // For example, 50% $x becomes "50%% $$x", with the quotes keeping the blank inside one argument.
  std::string out = "\"";
  for (char c : arg) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// A line break in a value would end its line in the unit file, and the rest would be read as a
// separate line.
bool hasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

}  // namespace

// lstat doesn't follow links, so a symbolic link at that path doesn't count.
bool systemdRuns() {
  struct stat st{};
  return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

SystemdServiceManager::SystemdServiceManager(std::string unitDir, std::string systemctl)
    : unitDir_(unitDir.empty() ? "/etc/systemd/system" : std::move(unitDir)), systemctl_(std::move(systemctl)) {}

std::string SystemdServiceManager::unitPath(const std::string& name) const {
  return unitDir_ + "/" + name + ".service";
}

// An empty result means the record can't be expressed as a unit; createService reports that as
// ERROR_INVALID_PARAMETER.
std::string SystemdServiceManager::unitText(const ServiceRecord& record) {
  if (hasLineBreak(record.commandLine) || hasLineBreak(record.displayName) || hasLineBreak(record.description))
    return "";
  std::string exec;
  // The command line is split and each argument quoted anew, so systemd's quoting rules apply and
  // not those of the stored string.
  for (const std::string& arg : splitCommandLine(record.commandLine)) exec += (exec.empty() ? "" : " ") + systemdWord(arg);
  std::string text = "[Unit]\nDescription=" + record.displayName + "\n";
  text += "# " + record.description + "\n";
  // Type=simple lets systemd count the service as started without a readiness message. After
  // SIGTERM it has 35 seconds to end before systemd kills it.
  text += "\n[Service]\nType=simple\nExecStart=" + exec + "\nKillSignal=SIGTERM\nTimeoutStopSec=35\n";
  // A demand start (3) is registered but not enabled at boot.
  if (record.startType == 2) text += "\n[Install]\nWantedBy=multi-user.target\n";
  return text;
}

// Starts the program directly, without a shell, so arguments need no shell quoting. Standard input
// is /dev/null and standard output goes to the pipe; standard error stays that of this process.
int SystemdServiceManager::systemctl(const std::vector<std::string>& args, std::string* output) {
  std::vector<std::string> all = {systemctl_};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer to the strings in all, which must not change until the child is spawned.
  for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both pipe ends are close-on-exec; the copy made as descriptor 1 is not, so it is the one the
  // child keeps.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return -1;
  }
  std::string text;
  char buf[4096];
  // Reads to the end before waitpid, since a child facing a full pipe would never exit. The end is
  // only seen because the parent has closed its own write end above.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output) *output = text;
  // A child ended by a signal gives 128 plus the signal number, so SIGKILL (9) gives 137 and can't
  // be mistaken for success or for the -1 of a failed start.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

ErrorCode SystemdServiceManager::openManager() {
  if (::access(unitDir_.c_str(), W_OK) != 0) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

ErrorCode SystemdServiceManager::openService(const std::string& name) {
  // Looks just in unitDir_; a unit that systemd loads from another directory counts as not
  // existing.
  return ::access(unitPath(name).c_str(), F_OK) == 0 ? ERROR_SUCCESS : ERROR_SERVICE_DOES_NOT_EXIST;
}

ErrorCode SystemdServiceManager::createService(const ServiceRecord& record) {
  if (openService(record.name) == ERROR_SUCCESS) return ERROR_SERVICE_EXISTS;
  const std::string text = unitText(record);
  if (text.empty()) return ERROR_INVALID_PARAMETER;
  const std::string path = unitPath(record.name);
  // The text goes to a temporary name in the same directory and is then renamed, so systemd can't
  // load a half-written unit.
  const std::string temp = path + ".new";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return ERROR_ACCESS_DENIED;
  // The umask may have narrowed the mode given to open, so it is set again explicitly.
  bool written = writeAll(fd, text) && ::fchmod(fd, 0644) == 0;
  // close comes first in the condition so that it runs even after a failed write, and its own
  // error counts as well.
  written = ::close(fd) == 0 && written;
  if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return ERROR_ACCESS_DENIED;
  }
  // systemd must reload before it is asked to enable the new unit. If either step fails, the file
  // is removed and systemd reloads again, so the service is not left registered.
  if (systemctl({"daemon-reload"}) != 0 ||
      (record.startType == 2 && systemctl({"enable", record.name + ".service"}) != 0)) {
    ::unlink(path.c_str());
    systemctl({"daemon-reload"});
    return ERROR_ACCESS_DENIED;
  }
  return ERROR_SUCCESS;
}

ErrorCode SystemdServiceManager::deleteService(const std::string& name) {
  // The unit is disabled while its file still exists, then deleted, and the reload makes systemd
  // notice. A running service is not stopped by this.
  if (openService(name) != ERROR_SUCCESS) return ERROR_SERVICE_DOES_NOT_EXIST;
  // Disabling a unit that was never enabled fails harmlessly.
  systemctl({"disable", name + ".service"});
  if (::unlink(unitPath(name).c_str()) != 0) return ERROR_ACCESS_DENIED;
  systemctl({"daemon-reload"});
  return ERROR_SUCCESS;
}

ErrorCode SystemdServiceManager::startService(const std::string& name) {
  ServiceQuery q;
  if (ErrorCode e = queryStatus(name, q)) return e;
  if (q.state == SERVICE_RUNNING || q.state == SERVICE_START_PENDING) return ERROR_SERVICE_ALREADY_RUNNING;
  // Without --no-block, systemctl waits for the start job; whatever the reason for a failure, the
  // caller sees a timeout.
  return systemctl({"start", name + ".service"}) == 0 ? ERROR_SUCCESS : ERROR_SERVICE_REQUEST_TIMEOUT;
}

ErrorCode SystemdServiceManager::controlStop(const std::string& name) {
  ServiceQuery q;
  if (ErrorCode e = queryStatus(name, q)) return e;
  if (q.state == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
  // Matches queryStatus, which reports no accepted controls while a start is pending.
  if (q.state == SERVICE_START_PENDING) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  // The host waits for the stop itself, reading the state as it goes.
  return systemctl({"stop", "--no-block", name + ".service"}) == 0 ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

ErrorCode SystemdServiceManager::queryStatus(const std::string& name, ServiceQuery& out) {
  if (openService(name) != ERROR_SUCCESS) return ERROR_SERVICE_DOES_NOT_EXIST;
  std::string text;
  if (systemctl({"show", "-p", "ActiveState,MainPID,ExecMainStatus", name + ".service"}, &text) != 0)
    return ERROR_ACCESS_DENIED;
  std::string active, status;
  size_t at = 0;
  // The output has one key=value pair per line, and their order doesn't matter. For
  // "ActiveState=active", eq is 11 and the value is "active". A last line without a newline is
  // read too, as end then becomes the text's size.
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (line.compare(0, eq, "ActiveState") == 0) active = line.substr(eq + 1);
    if (line.compare(0, eq, "ExecMainStatus") == 0) status = line.substr(eq + 1);
  }
  // Clears what the caller passed in. Earlier error returns leave out untouched, but an unknown
  // state returns with it already reset.
  out = ServiceQuery{};
  if (active == "active" || active == "reloading") {
    out.state = SERVICE_RUNNING;
  } else if (active == "activating") {
    out.state = SERVICE_START_PENDING;
  } else if (active == "deactivating") {
    out.state = SERVICE_STOP_PENDING;
  } else if (active == "inactive" || active == "failed") {
    out.state = SERVICE_STOPPED;
    // A stop through SIGTERM ends with status 0; anything else was a crash.
    if (active == "failed" || (!status.empty() && status != "0")) out.exitCode = ERROR_PROCESS_ABORTED;
  } else {
    return ERROR_INVALID_DATA;
  }
  out.controls = out.state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_POWEREVENT;
  return ERROR_SUCCESS;
}

}  // namespace tw::platform
