#pragma once
// A program started in the second network namespace of with-netns.sh
// ($NK_GW_NETNS) through "ip netns exec", or in the test's own (startHere):
// waits for its first line, keeps reading its output lines, and is stopped by
// its pid.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tw::test {

class NetnsProgram {
 public:
  NetnsProgram() = default;
  NetnsProgram(const NetnsProgram&) = delete;
  NetnsProgram& operator=(const NetnsProgram&) = delete;
  ~NetnsProgram() { stop(); }

  // Starts `args` (program first) in the namespace and waits up to 10 s for
  // its first line. False, with error(), when it did not come.
  bool start(const std::vector<std::string>& args, const char* ns = std::getenv("NK_GW_NETNS")) {
    stop();
    if (!ns) {
      error_ = "NK_GW_NETNS not set (run under with-netns.sh)";
      return false;
    }
    std::vector<std::string> all = {"ip", "netns", "exec", ns};
    all.insert(all.end(), args.begin(), args.end());
    return spawn(all, args.front());
  }

  // The same in the test's own namespace.
  bool startHere(const std::vector<std::string>& args) {
    stop();
    return spawn(args, args.front());
  }

 private:
  bool spawn(std::vector<std::string> all, const std::string& name) {
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      error_ = std::string("pipe: ") + std::strerror(errno);
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(out[0]);
      error_ = std::string("cannot start ") + name + ": " + std::strerror(rc);
      return false;
    }
    fd_ = out[0];
    {
      // A restarted program is waited for by its own first line, not the
      // last run's.
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.clear();
      arrivals_.clear();
    }
    reading_ = true;
    reader_ = std::thread([this] { read(); });
    if (!waitLine([](const std::string&) { return true; }, 10000)) {
      error_ = name + " printed nothing within 10 s";
      return false;
    }
    return true;
  }

 public:
  // Ends the program (SIGTERM) and waits for it.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    reading_ = false;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // When each line arrived, in the order of lines().
  std::vector<std::chrono::steady_clock::time_point> arrivals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
  }
  // Lines that begin with prefix.
  std::vector<std::string> linesStarting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  template <typename Pred>
  bool waitLine(Pred pred, int ms) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
      for (const auto& l : lines())
        if (pred(l)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }

 private:
  void read() {
    std::string partial;
    while (reading_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      partial.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = partial.find('\n')) != std::string::npos) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(partial.substr(0, nl));
        arrivals_.push_back(std::chrono::steady_clock::now());
        partial.erase(0, nl + 1);
      }
    }
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::atomic<bool> reading_{false};
  std::thread reader_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  std::string error_;
};

}  // namespace tw::test
