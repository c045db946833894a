#pragma once
// One running copy per user: a lock file marks the running instance, and the
// holder listens on a socket beside it so that a second start can ask it to
// come to the front.
#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace tw::platform {

class SingleInstance {
 public:
  enum class Result {
    First,   // we hold the lock; onRaise runs on the listener thread
    Second,  // another instance holds it and was asked to come forward
    Error,   // neither could be done (no runtime dir, lock file unusable)
  };

  // name: "MeshlaneNodeUI" gives <dir>/MeshlaneNodeUI.lock and .sock.
  SingleInstance(std::string dir, std::string name);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Result acquire(std::function<void()> onRaise);
  // Stops and joins the listener, removes the socket and lets the lock go.
  void release();
  std::string lastError() const { return error_; }

 private:
  bool listen();
  bool sendRaise();
  void serve();

  std::string lockPath_, sockPath_;
  int lockFd_ = -1;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  std::function<void()> onRaise_;
  std::thread thread_;
  std::string error_;
};

// A named shared memory object of `size` bytes, unlinked when the object ends.
// Failures leave it empty; nothing depends on it.
class NamedSharedMemory {
 public:
  NamedSharedMemory(const std::string& name, size_t size);
  ~NamedSharedMemory();
  NamedSharedMemory(const NamedSharedMemory&) = delete;
  NamedSharedMemory& operator=(const NamedSharedMemory&) = delete;
  bool valid() const { return fd_ >= 0; }

 private:
  std::string name_;
  int fd_ = -1;
};

}  // namespace tw::platform
