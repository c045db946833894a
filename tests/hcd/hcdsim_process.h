#pragma once
// Runs tools/hcdsim as a real process for the tests: the daemon in a private
// state directory, and its control commands with their output.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tw::test {

struct Child {
  pid_t pid = -1;
  int out = -1;  // the child's stdout
};

inline Child spawnChild(const std::vector<std::string>& args) {
  Child c;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return c;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (posix_spawn(&c.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  c.out = fds[0];
  return c;
}

// Reads until end of output or the time is up.
inline std::string readAll(int fd, int timeoutMs) {
  std::string text;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

struct Output {
  int exitCode = -1;
  std::string text;
};

inline Output finish(Child& c, int timeoutMs) {
  Output o;
  o.text = readAll(c.out, timeoutMs);
  ::close(c.out);
  int status = 0;
  if (c.pid > 0 && ::waitpid(c.pid, &status, 0) == c.pid && WIFEXITED(status))
    o.exitCode = WEXITSTATUS(status);
  return o;
}

inline Output runTool(const std::vector<std::string>& args, int timeoutMs = 20000) {
  Child c = spawnChild(args);
  return finish(c, timeoutMs);
}

// The daemon: started in a fresh directory, ready once it printed "ready",
// ended with SIGTERM.
class HcdsimDaemon {
 public:
  explicit HcdsimDaemon(std::vector<std::string> extra = {}) {
    char tmpl[] = "/tmp/hcdsim-test-XXXXXX";
    if (::mkdtemp(tmpl)) dir_ = tmpl;
    std::vector<std::string> args = {HCDSIM_PATH, "run", "--dir", dir_};
    args.insert(args.end(), extra.begin(), extra.end());
    child_ = spawnChild(args);
    std::string line;
    char ch;
    while (child_.out >= 0) {
      pollfd p{child_.out, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0 || ::read(child_.out, &ch, 1) != 1) break;
      if (ch == '\n') break;
      line += ch;
    }
    ready_ = line == "ready";
  }
  ~HcdsimDaemon() { stop(); ::rmdir(dir_.c_str()); }

  bool ready() const { return ready_; }
  const std::string& dir() const { return dir_; }
  Output command(std::vector<std::string> args) {
    args.insert(args.begin(), HCDSIM_PATH);
    args.push_back("--dir");
    args.push_back(dir_);
    return runTool(args);
  }
  // SIGTERM and wait; the exit code.
  int stop() {
    if (child_.pid <= 0) return -1;
    ::kill(child_.pid, SIGTERM);
    Output o = finish(child_, 5000);
    child_.pid = -1;
    return o.exitCode;
  }

 private:
  std::string dir_;
  Child child_;
  bool ready_ = false;
};

}  // namespace tw::test
