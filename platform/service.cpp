#include "platform/service.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>

#include "platform/paths.h"

namespace tw::platform {

namespace {

std::atomic<int> g_checkPoint{1};
std::function<void(const std::string&)> g_reportError;

bool writeWhole(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string serviceStatusPath() { return stateDir() + "/twclient.status"; }

bool setServiceStatus(int state, int exitCode, int waitHint) {
  int checkPoint = (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : g_checkPoint++;
  std::ostringstream text;
  text << "state=" << state << "\nexitCode=" << exitCode << "\ncheckPoint=" << checkPoint
       << "\nwaitHint=" << waitHint << "\npid=" << ::getpid() << "\n";
  std::string path = serviceStatusPath();
  std::string temp = path + ".tmp" + std::to_string(::getpid());
  bool ok = ensureDir(stateDir(), 0755);
  if (ok) {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    ok = fd >= 0;
    if (ok) {
      ok = writeWhole(fd, text.str()) && ::fsync(fd) == 0;
      ok = (::close(fd) == 0) && ok;
      ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
      if (!ok) ::unlink(temp.c_str());
    }
  }
  if (!ok && g_reportError)
    g_reportError("SetServiceStatus failed, error " + std::to_string(errno) + " (" +
                  std::strerror(errno) + ") writing " + path);
  return ok;
}

bool readServiceStatus(const std::string& path, ServiceStatus& out) {
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return false;
  ServiceStatus s;
  int seen = 0;
  char line[128];
  while (std::fgets(line, sizeof line, f)) {
    long v = 0;
    if (std::sscanf(line, "state=%ld", &v) == 1) s.state = static_cast<int>(v), seen |= 1;
    else if (std::sscanf(line, "exitCode=%ld", &v) == 1) s.exitCode = static_cast<int>(v), seen |= 2;
    else if (std::sscanf(line, "checkPoint=%ld", &v) == 1) s.checkPoint = static_cast<int>(v), seen |= 4;
    else if (std::sscanf(line, "waitHint=%ld", &v) == 1) s.waitHint = static_cast<int>(v), seen |= 8;
    else if (std::sscanf(line, "pid=%ld", &v) == 1) s.pid = v, seen |= 16;
  }
  std::fclose(f);
  if (seen != 31) return false;
  out = s;
  return true;
}

bool runService(const ServiceHooks& hooks) {
  g_reportError = hooks.reportError;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  // Blocked before any thread exists, so every thread inherits the mask and
  // only the signal thread ever takes these signals.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sigFd = ::signalfd(-1, &set, SFD_CLOEXEC);
  int endFd = ::eventfd(0, EFD_CLOEXEC);
  if (sigFd < 0 || endFd < 0) {
    if (hooks.reportError)
      hooks.reportError("StartServiceCtrlDispatcher (run()) failed, error " + std::to_string(errno));
    if (sigFd >= 0) ::close(sigFd);
    if (endFd >= 0) ::close(endFd);
    return false;
  }
  // The service control handler.
  std::thread signalThread([&] {
    while (true) {
      pollfd fds[2] = {{sigFd, POLLIN, 0}, {endFd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents & POLLIN) return;
      if (!(fds[0].revents & POLLIN)) continue;
      signalfd_siginfo info{};
      if (::read(sigFd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) {
        setServiceStatus(SERVICE_STOP_PENDING, 0, 0);
        if (hooks.onStop) hooks.onStop();
      } else if (info.ssi_signo == SIGUSR1) {
        if (hooks.onSuspend) hooks.onSuspend();
      }
    }
  });
  setServiceStatus(SERVICE_START_PENDING, 0, 3000);
  if (hooks.createApplication) hooks.createApplication();
  setServiceStatus(SERVICE_RUNNING, 0, 0);
  if (hooks.runToolkit) hooks.runToolkit();
  setServiceStatus(SERVICE_STOPPED, 0, 0);
  uint64_t one = 1;
  while (::write(endFd, &one, sizeof one) < 0 && errno == EINTR) {
  }
  signalThread.join();
  ::close(sigFd);
  ::close(endFd);
  g_reportError = nullptr;
  return true;
}

}  // namespace tw::platform
