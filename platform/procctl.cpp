#include "platform/procctl.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace tw::platform {

namespace {

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int PidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

bool ReapChild(pid_t pid) {
  while (true) {
    pid_t r = ::waitpid(pid, nullptr, 0);
    if (r == pid) return true;
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
}

std::string ReadSmall(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && out.size() < 65536) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Real uid from /proc/<pid>/status; -1 when unreadable.
long RealUid(pid_t pid) {
  std::string status = ReadSmall("/proc/" + std::to_string(pid) + "/status");
  size_t pos = status.find("\nUid:");
  if (pos == std::string::npos) return -1;
  return std::strtol(status.c_str() + pos + 5, nullptr, 10);
}

// Parent pid from /proc/<pid>/stat (the field after the command in parentheses).
pid_t ParentPid(pid_t pid) {
  std::string stat = ReadSmall("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return -1;
  return static_cast<pid_t>(std::strtol(stat.c_str() + close + 4, nullptr, 10));
}

std::string ExeBaseName(pid_t pid) {
  char buf[4096];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  static const std::string kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    path.resize(path.size() - kDeleted.size());
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool PosixProcessControl::spawn(const std::string& file, const std::vector<std::string>& argv,
                                ProcessRecord& out) {
  if (argv.empty()) return false;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The child starts with default signal handling and nothing blocked, whatever
  // our threads have set up.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, file.c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  out.pid = pid;
  out.pidfd = PidfdOpen(pid);
  if (out.pidfd >= 0) ::fcntl(out.pidfd, F_SETFD, FD_CLOEXEC);
  return true;
}

bool PosixProcessControl::terminate(ProcessRecord& rec) {
  if (!rec.valid()) return false;
  // An exited but unreaped child still accepts the signal and is reaped below.
  bool signalled = rec.pidfd >= 0 ? PidfdSendSignal(rec.pidfd, SIGKILL) == 0 : ::kill(rec.pid, SIGKILL) == 0;
  if (rec.pidfd >= 0) ::close(rec.pidfd);
  bool reaped = ReapChild(rec.pid);
  rec = ProcessRecord{};
  return reaped || signalled;
}

bool PosixProcessControl::killProcessByName(const std::string& name) {
  if (name.empty()) return false;
  std::vector<pid_t> pids;
  if (DIR* dir = ::opendir("/proc")) {
    while (dirent* e = ::readdir(dir)) {
      char* end = nullptr;
      long v = std::strtol(e->d_name, &end, 10);
      if (v > 0 && end && *end == '\0') pids.push_back(static_cast<pid_t>(v));
    }
    ::closedir(dir);
  }
  std::sort(pids.begin(), pids.end());
  const long myUid = static_cast<long>(::getuid());
  for (pid_t pid : pids) {
    if (pid == ::getpid()) continue;
    // Hold the process by pidfd first so the checks and the signal concern one process.
    int pidfd = PidfdOpen(pid);
    if (pidfd < 0) continue;
    if (RealUid(pid) != myUid || ExeBaseName(pid) != name) {
      ::close(pidfd);
      continue;
    }
    bool ourChild = ParentPid(pid) == ::getpid();
    bool killed = PidfdSendSignal(pidfd, SIGKILL) == 0;
    ::close(pidfd);
    if (!killed) continue;
    if (ourChild) ReapChild(pid);
    return true;
  }
  return false;
}

bool FakeProcessControl::spawn(const std::string& file, const std::vector<std::string>& argv,
                               ProcessRecord& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  Call c{"spawn", file, argv, -1};
  if (spawnSucceeds) {
    out.pid = c.pid = nextPid_++;
    out.pidfd = -1;
  }
  calls_.push_back(c);
  return spawnSucceeds;
}

bool FakeProcessControl::terminate(ProcessRecord& rec) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(Call{"terminate", {}, {}, rec.pid});
  bool ok = rec.valid() && terminateSucceeds;
  rec = ProcessRecord{};
  return ok;
}

bool FakeProcessControl::killProcessByName(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(Call{"kill", name, {}, -1});
  return killSucceeds;
}

std::vector<FakeProcessControl::Call> FakeProcessControl::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

}  // namespace tw::platform
