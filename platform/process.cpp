#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/cmdline.h"

extern char** environ;

namespace tw::platform {

namespace {

ErrorCode spawnError(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    default: return fromErrno(err);
  }
}

int statusToExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int waitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return statusToExitCode(status);
}

// A child not waited for must still be reaped; only its own pid is waited
// for, so no other part of the program loses its child's status.
// Waits until the child has ended without reaping it: until its status is
// collected the pid (and the group id) cannot be handed to another process.
void waitUnreaped(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

void reapLater(pid_t pid, std::function<void()> onEnded) {
  std::thread([pid, onEnded] {
    if (onEnded) {
      waitUnreaped(pid);
      onEnded();
    }
    waitChild(pid);
  }).detach();
}

// Children must not inherit our open descriptors: most are close-on-exec,
// but one opened by a library without the flag would leak into hooks.
void closeInheritedDescriptors(posix_spawn_file_actions_t* actions) {
  posix_spawn_file_actions_addclosefrom_np(actions, 3);
}

struct SpawnResult {
  int err = 0;
  pid_t pid = -1;
};

SpawnResult spawn(const std::vector<std::string>& argv, const std::string& workDir,
                  bool searchPath, bool newSession, bool ownGroup, bool nullStdio = false,
                  int outputFd = -1) {
  SpawnResult r;
  if (argv.empty() || argv[0].empty()) {
    r.err = ENOENT;
    return r;
  }
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  if (newSession) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (ownGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (outputFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, outputFd, 1);
    posix_spawn_file_actions_adddup2(&actions, outputFd, 2);
  }
  closeInheritedDescriptors(&actions);
  if (nullStdio) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());

  r.err = searchPath && argv[0].find('/') == std::string::npos
              ? posix_spawnp(&r.pid, cargv[0], &actions, &attr, cargv.data(), environ)
              : posix_spawn(&r.pid, cargv[0], &actions, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return r;
}

ProcessResult runArgv(const std::vector<std::string>& argv, const std::string& workDir, bool wait,
                      bool newSession, const LaunchOptions& options, bool elevationCode) {
  ProcessResult res;
  SpawnResult s = spawn(argv, workDir, true, newSession, options.ownProcessGroup, options.nullStdio);
  if (s.err != 0) {
    res.error = (elevationCode && (s.err == EACCES || s.err == EPERM)) ? ERROR_ELEVATION_REQUIRED
                                                                       : spawnError(s.err);
    return res;
  }
  if (wait) {
    res.exitCode = waitChild(s.pid);
  } else {
    if (options.onStarted) options.onStarted(s.pid);
    reapLater(s.pid, options.onEnded);
  }
  return res;
}

}  // namespace

ProcessResult RealProcessLauncher::runAndWait(const std::string& commandLine,
                                              const std::string& workDir,
                                              const LaunchOptions& options) {
  return runArgv(splitCommandLine(commandLine), workDir, true, false, options, false);
}

ProcessResult RealProcessLauncher::createProcessAndWait(const std::string& commandLine,
                                                        const LaunchOptions& options) {
  return runArgv(splitCommandLine(commandLine), "", true, false, options, true);
}

ProcessResult RealProcessLauncher::shellOpen(const std::string& program, const std::string& params,
                                             const std::string& workDir, bool wait,
                                             const LaunchOptions& options) {
  std::vector<std::string> argv{program};
  for (auto& a : splitArguments(params)) argv.push_back(std::move(a));
  return runArgv(argv, workDir, wait, !wait, options, false);
}

namespace {
// The elevation program, or empty when we are root already.
std::string elevationProgram() {
  if (::geteuid() == 0) return {};
  const char* helper = std::getenv("TWUI_ELEVATE");
  return helper && *helper ? helper : "pkexec";
}

std::vector<std::string> elevatedArgv(const std::string& program, const std::string& params) {
  std::vector<std::string> argv;
  const std::string helper = elevationProgram();
  if (!helper.empty()) argv.push_back(helper);
  argv.push_back(program);
  for (auto& a : splitArguments(params)) argv.push_back(std::move(a));
  return argv;
}

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// Kept of a child's output: enough for any message; the rest is read and
// dropped so the child never blocks on a full pipe.
constexpr size_t kOutputLimit = 64 * 1024;
}  // namespace

ProcessResult RealProcessLauncher::shellRunAs(const std::string& program,
                                              const std::string& params) {
  return runArgv(elevatedArgv(program, params), "", false, true, {}, false);
}

ProcessResult RealProcessLauncher::shellRunAsAndWait(const std::string& program, const std::string& params,
                                                     std::string& output) {
  output.clear();
  ProcessResult res;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    res.error = fromErrno(errno);
    return res;
  }
  SpawnResult s = spawn(elevatedArgv(program, params), "", true, false, false, false, fds[1]);
  ::close(fds[1]);
  if (s.err != 0) {
    ::close(fds[0]);
    res.error = spawnError(s.err);
    return res;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (output.size() < kOutputLimit) output.append(buf, std::min(static_cast<size_t>(n), kOutputLimit - output.size()));
  }
  ::close(fds[0]);
  res.exitCode = waitChild(s.pid);
  return res;
}

std::string RealProcessLauncher::elevationProblem() {
  return elevationProblemFor(elevationProgram(), std::getenv("PATH"));
}

std::string elevationProblemFor(const std::string& helper, const char* path) {
  if (helper.empty()) return {};
  if (helper.find('/') != std::string::npos) {
    if (executable(helper)) return {};
  } else if (path) {
    std::string dirs(path);
    for (size_t start = 0; start <= dirs.size();) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      const std::string dir = dirs.substr(start, end - start);
      if (!dir.empty() && executable(dir + "/" + helper)) return {};
      start = end + 1;
    }
  }
  return "the elevation program " + helper + " is not installed";
}

int RealProcessLauncher::commandProcessor(const std::string& command,
                                          const LaunchOptions& options) {
  SpawnResult s = spawn({"/bin/sh", "-c", command}, "", false, false, options.ownProcessGroup);
  if (s.err != 0) return -1;
  if (options.onStarted) options.onStarted(s.pid);
  if (options.onEnded) {
    waitUnreaped(s.pid);
    options.onEnded();
  }
  return waitChild(s.pid);
}

ElevatedOutcome elevatedOutcome(const ProcessResult& result, const std::string& output) {
  ElevatedOutcome o;
  if (result.error) {
    o.failed = true;
    o.text = std::string("The elevated command could not be started (") + errorName(result.error) + ")";
    return o;
  }
  const size_t first = output.find_first_not_of(" \t\r\n");
  o.failed = result.exitCode != 0;
  if (first != std::string::npos) {
    o.text = output.substr(first, output.find_last_not_of(" \t\r\n") - first + 1);
  } else if (result.exitCode == 126 || result.exitCode == 127) {
    // pkexec's answers when the user dismissed its question or may not run it.
    o.text = "The elevated command was cancelled or not allowed";
  } else if (result.exitCode != 0) {
    o.text = "The elevated command ended with exit code " + std::to_string(result.exitCode);
  } else {
    o.text = "The elevated command completed";
  }
  return o;
}

bool signalProcessGroup(pid_t group, int signal) {
  return group > 0 && ::kill(-group, signal) == 0;
}

ProcessResult FakeProcessLauncher::record(Call c) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(std::move(c));
  if (script_.empty()) return nextDefault;
  ProcessResult r = script_.front();
  script_.erase(script_.begin());
  return r;
}

ProcessResult FakeProcessLauncher::runAndWait(const std::string& commandLine,
                                              const std::string& workDir, const LaunchOptions&) {
  return record({"runAndWait", commandLine, "", workDir, true});
}

ProcessResult FakeProcessLauncher::createProcessAndWait(const std::string& commandLine,
                                                        const LaunchOptions&) {
  return record({"createProcessAndWait", commandLine, "", "", true});
}

ProcessResult FakeProcessLauncher::shellOpen(const std::string& program, const std::string& params,
                                             const std::string& workDir, bool wait,
                                             const LaunchOptions&) {
  return record({"shellOpen", program, params, workDir, wait});
}

ProcessResult FakeProcessLauncher::shellRunAs(const std::string& program,
                                              const std::string& params) {
  return record({"shellRunAs", program, params, "", false});
}

ProcessResult FakeProcessLauncher::shellRunAsAndWait(const std::string& program, const std::string& params,
                                                     std::string& output) {
  ProcessResult r = record({"shellRunAsAndWait", program, params, "", true});
  output = r.error ? std::string() : runAsOutput;
  return r;
}

int FakeProcessLauncher::commandProcessor(const std::string& command, const LaunchOptions&) {
  ProcessResult r = record({"commandProcessor", command, "", "", true});
  return r.error ? -1 : r.exitCode;
}

void FakeProcessLauncher::script(ProcessResult r) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.push_back(r);
}

std::vector<FakeProcessLauncher::Call> FakeProcessLauncher::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

}  // namespace tw::platform
