/*
 * Uses an exclusive file lock to decide which process is the first, and a Unix stream socket
 * beside the lock file to carry the word "raise" to it from later starts. acquire tries the lock:
 * the winner binds the socket and runs serve on a thread, while a loser calls sendRaise and
 * returns Second. The pipe in wakeFds_ lets release end serve's poll before it joins the thread
 * and closes the descriptors. The socket path is touched by listen and release only under the
 * lock. Apart from that, NamedSharedMemory creates a named object and unlinks it again.
 */
#include "platform/single_instance.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace tw::platform {

namespace {

const char kRaise[] = "raise";
// How long a second start keeps trying while the first is still setting up.
constexpr int kConnectTries = 50;
// With 50 tries and 20 ms after each failed one, sendRaise gives up after about one second.
constexpr int kConnectPauseMs = 20;

// The path must leave room for its terminating zero, so one exactly as long as sun_path is refused
// too.
bool FillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

SingleInstance::SingleInstance(std::string dir, std::string name)
    : lockPath_(dir + "/" + name + ".lock"), sockPath_(dir + "/" + name + ".sock") {}

SingleInstance::~SingleInstance() { release(); }

SingleInstance::Result SingleInstance::acquire(std::function<void()> onRaise) {
  lockFd_ = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd_ < 0) {
    error_ = "Could not open " + lockPath_ + " (" + std::strerror(errno) + ")";
    return Result::Error;
  }
  // The kernel drops the lock when the process ends, even by a crash, so a lock file left on disk
  // doesn't block the next start. LOCK_NB makes a held lock show as EWOULDBLOCK instead of a wait.
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(lockFd_);
    lockFd_ = -1;
    if (err != EWOULDBLOCK) {
      error_ = "Could not lock " + lockPath_ + " (" + std::strerror(err) + ")";
      return Result::Error;
    }
    if (!sendRaise()) {
      error_ = "Could not reach the running instance at " + sockPath_;
      // It runs all the same: this start still must not show anything.
    }
    return Result::Second;
  }
  // Set before the thread starts, since serve reads it without a mutex.
  onRaise_ = std::move(onRaise);
  if (!listen()) {
    // We are the only instance; only the raise from a second start is lost.
    return Result::First;
  }
  // Without the pipe, release could not end serve's unlimited poll, so no thread is started.
  if (::pipe2(wakeFds_, O_CLOEXEC) != 0) {
    error_ = std::string("Could not create a pipe (") + std::strerror(errno) + ")";
    ::close(listenFd_);
    listenFd_ = -1;
    return Result::First;
  }
  thread_ = std::thread([this] { serve(); });
  return Result::First;
}

bool SingleInstance::listen() {
  sockaddr_un addr;
  if (!FillAddress(sockPath_, addr)) {
    error_ = "Socket path too long: " + sockPath_;
    return false;
  }
  // The lock is ours, so a socket file left there is stale.
  ::unlink(sockPath_.c_str());
  // Non-blocking, so that accept4 in serve can't hang where the wake pipe would go unseen if a
  // connection vanishes after poll.
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd_ < 0) return false;
  // The mask makes bind create the socket file with owner access only, leaving no moment with
  // wider rights. It applies to the whole process, so it is put back at once.
  mode_t old = ::umask(0177);
  int rc = ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0 || ::chmod(sockPath_.c_str(), 0600) != 0 || ::listen(listenFd_, 4) != 0) {
    error_ = "Could not listen on " + sockPath_ + " (" + std::strerror(errno) + ")";
    ::close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  return true;
}

void SingleInstance::serve() {
  while (true) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // The wake byte is never read; its arrival alone ends the loop, even when a connection is
    // waiting as well.
    if (n < 0 || fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Only our own user may ask (the socket is 0600; the peer's uid is checked too).
    ucred cred{};
    socklen_t len = sizeof cred;
    bool sameUser = ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
    char buf[16] = {};
    size_t got = 0;
    pollfd p{c, POLLIN, 0};
    // A stream may deliver the five bytes in pieces, so reading goes on until they are there. Each
    // wait ends after 500 ms, so a silent peer can't hold the thread for good.
    while (sameUser && got < sizeof kRaise - 1 && ::poll(&p, 1, 500) == 1) {
      ssize_t r = ::recv(c, buf + got, sizeof buf - 1 - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    ::close(c);
    // The callback runs on this thread and must not call release, which would then join the thread
    // from itself.
    if (sameUser && got == sizeof kRaise - 1 && std::memcmp(buf, kRaise, got) == 0 && onRaise_) onRaise_();
  }
}

bool SingleInstance::sendRaise() {
  sockaddr_un addr;
  if (!FillAddress(sockPath_, addr)) return false;
  for (int attempt = 0; attempt < kConnectTries; ++attempt) {
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      // MSG_NOSIGNAL turns a peer that has already closed into an error return instead of a
      // SIGPIPE. The length leaves out the terminating zero, as serve expects.
      bool ok = ::send(s, kRaise, sizeof kRaise - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kRaise - 1);
      ::close(s);
      return ok;
    }
    ::close(s);
    // The first instance may hold the lock but not listen yet.
    ::usleep(kConnectPauseMs * 1000);
  }
  return false;
}

void SingleInstance::release() {
  // The join must come before the descriptors are closed, because serve still polls them. A
  // repeated call finds nothing joinable and only invalid descriptors, so it does nothing.
  if (thread_.joinable()) {
    char b = 1;
    if (::write(wakeFds_[1], &b, 1) < 0) {
    }
    thread_.join();
  }
  for (int& fd : wakeFds_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Open only in the process that bound the socket, so a second start doesn't remove the first
  // one's socket file.
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    ::unlink(sockPath_.c_str());
  }
  // The lock goes last: let go earlier, a new start could bind its own socket and have it deleted
  // by the unlink above.
  if (lockFd_ >= 0) {
    ::close(lockFd_);
    lockFd_ = -1;
  }
}

NamedSharedMemory::NamedSharedMemory(const std::string& name, size_t size) : name_(name) {
  fd_ = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // On failure fd_ returns to -1, which makes valid() false and leaves the destructor nothing to
  // do.
  if (fd_ >= 0 && ::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    ::close(fd_);
    fd_ = -1;
    ::shm_unlink(name.c_str());
  }
}

NamedSharedMemory::~NamedSharedMemory() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::shm_unlink(name_.c_str());
}

}  // namespace tw::platform
