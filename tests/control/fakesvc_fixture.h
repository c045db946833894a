#pragma once
// tools/fakesvc as a child of the test: a scripted service on a socket in the
// test's own folder, and its request log.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "control/frontend/pipe_application.h"
#include "platform/ipc.h"

namespace tw::test {

class FakeSvc {
 public:
  // args: fakesvc's options after --socket and --log.
  FakeSvc(const std::string& dir, const std::vector<std::string>& args)
      : path(dir + "/svc.sock"), logPath(dir + "/svc.log") {
    ::unlink(logPath.c_str());
    std::vector<std::string> all = {FAKESVC_PATH, "--socket", path, "--log", logPath};
    all.insert(all.end(), args.begin(), args.end());
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // READY once it listens; a loaded machine may take its time.
    std::string seen;
    pollfd p{out[0], POLLIN, 0};
    while (seen.find("READY\n") == std::string::npos && ::poll(&p, 1, 30000) > 0) {
      char buf[64];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
    }
    ready = seen.find("READY\n") != std::string::npos;
    ::close(out[0]);
  }
  ~FakeSvc() { stop(); }

  // SIGTERM: the socket goes, later requests fail.
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
  }

  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    std::ifstream in(logPath);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  PipeSend send() const { return sendTo(path); }
  static PipeSend sendTo(const std::string& path) {
    return [path](const std::string& request, std::string& reply, std::string& error) {
      return platform::sendRequestTo(path, request, reply, error);
    };
  }

  std::string path;
  std::string logPath;
  pid_t pid = -1;
  bool ready = false;
};

}  // namespace tw::test
