// delayproxy: a TCP relay that behaves like a slow link. Each direction holds
// the bytes it reads for a fixed one-way delay and, optionally, lets them out
// no faster than a fixed rate; nothing is dropped. It lets benchmarks and
// tests see what the client does over a WAN while everything stays on
// loopback. Independent of the client's code: the standard library and POSIX.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace delayproxy {

struct Options {
  std::string listenHost = "127.0.0.1";
  int listenPort = 0;                // 0: any free port
  std::string targetHost = "127.0.0.1";
  int targetPort = 0;
  int delayMs = 0;                   // one way, each direction
  uint64_t bytesPerSecond = 0;       // each direction; 0: no cap
  size_t holdLimit = 64u << 20;      // bytes held a direction before reading stops
};

class Proxy {
 public:
  // Listens at once; throws std::runtime_error when it cannot.
  explicit Proxy(const Options& options);
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  int port() const { return port_; }
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }
  // Closes the listener and every relayed connection, and joins all threads.
  void stop();

  struct Pipe;  // one direction of one relayed connection

 private:
  void acceptLoop();
  void reapFinished();

  Options options_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptThread_;
  std::mutex pipesMutex_;
  std::vector<std::shared_ptr<Pipe>> pipes_;  // in pairs: client to server, server to client
};

// "host:port" (an IPv6 host in brackets) to its parts; false when malformed.
bool splitAddress(const std::string& text, std::string& host, int& port);

}  // namespace delayproxy
