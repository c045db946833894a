#include "platform/ipc.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/net.h"

namespace tw::platform {

const char* const IPC_NOT_RUNNING_TEXT =
    "ERROR: An existing client is not running. Start the client first so it can be connected to";

namespace {

constexpr size_t kServerBuffer = 4096;
constexpr size_t kClientBuffer = 0x20000;

bool makeAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  return true;
}

std::string decode(const char* data, size_t len) {
  const void* zero = std::memchr(data, 0, len);
  return std::string(data, zero ? static_cast<size_t>(static_cast<const char*>(zero) - data) : len);
}

// An empty text is sent as one zero byte: a zero-length datagram reads as EOF.
ssize_t sendText(int fd, const std::string& text) {
  static const char zero = 0;
  const char* data = text.empty() ? &zero : text.data();
  size_t len = text.empty() ? 1 : text.size();
  ssize_t n;
  do {
    n = ::send(fd, data, len, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

// recv of one whole datagram; returns its real length (MSG_TRUNC), 0 at end
// of file, -1 on error. Bytes beyond cap are never stored.
ssize_t recvMessage(int fd, std::vector<char>& buf) {
  ssize_t n;
  do {
    n = ::recv(fd, buf.data(), buf.size(), MSG_TRUNC);
  } while (n < 0 && errno == EINTR);
  return n;
}

bool peerCredentials(int fd, ucred& cred) {
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred;
}

std::string clientError(const char* call, ErrorCode code) {
  return std::string("ERROR: IPC client ") + call + " failed, error " + std::to_string(code) +
         " (" + systemMessage(code) + ")";
}

enum class ConnectOutcome { Connected, Absent, Timeout, Failed };

ConnectOutcome connectTo(const std::string& path, int& fdOut, ErrorCode& code) {
  sockaddr_un addr;
  if (!makeAddress(path, addr)) return ConnectOutcome::Absent;
  int fd = openSocket(AF_UNIX, SOCK_SEQPACKET, 0);
  if (fd < 0) {
    code = fromErrno(errno);
    return ConnectOutcome::Failed;
  }
  setNonBlocking(fd, true);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(IPC_PIPE_BUSY_WAIT_MS);
  while (true) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    int err = errno;
    if (err == EINTR) continue;
    if (err == ENOENT || err == ECONNREFUSED || err == ENOTDIR) {
      closeSocket(fd);
      return ConnectOutcome::Absent;
    }
    if (err == EAGAIN) {
      // Every slot of the listener's backlog is taken: wait for one.
      if (std::chrono::steady_clock::now() >= deadline) {
        closeSocket(fd);
        return ConnectOutcome::Timeout;
      }
      ::usleep(10000);
      continue;
    }
    closeSocket(fd);
    code = fromErrno(err);
    return ConnectOutcome::Failed;
  }
  setNonBlocking(fd, false);
  fdOut = fd;
  return ConnectOutcome::Connected;
}

}  // namespace

std::string ipcSocketPath(Role role) {
  std::string dir = runtimeDir(role);
  return dir.empty() ? std::string() : dir + "/twclient";
}

std::string systemMessage(ErrorCode code) {
  switch (code) {
    case ERROR_SUCCESS: return "The operation completed successfully.";
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_HANDLE: return "The handle is invalid.";
    case ERROR_NOT_ENOUGH_MEMORY: return "Not enough memory resources are available to process this command.";
    case ERROR_GEN_FAILURE: return "A device attached to the system is not functioning.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_BROKEN_PIPE: return "The pipe has been ended.";
    case ERROR_NO_DATA: return "The pipe is being closed.";
    case ERROR_PIPE_NOT_CONNECTED: return "No process is on the other end of the pipe.";
    case ERROR_MORE_DATA: return "More data is available.";
    case ERROR_NO_SYSTEM_RESOURCES: return "Insufficient system resources exist to complete the requested service.";
    default: return errorName(code);
  }
}

bool sendRequestTo(const std::string& path, const std::string& request, std::string& reply,
                   std::string& error) {
  if (request.size() > IPC_MAX_REQUEST) {
    error = clientError("WriteFile", ERROR_INVALID_PARAMETER);
    return false;
  }
  int fd = -1;
  ErrorCode code = 0;
  switch (connectTo(path, fd, code)) {
    case ConnectOutcome::Connected: break;
    case ConnectOutcome::Absent: error = IPC_NOT_RUNNING_TEXT; return false;
    case ConnectOutcome::Timeout: error = "ERROR: IPC client WaitNamedPipe, error timeout"; return false;
    case ConnectOutcome::Failed: error = clientError("CreateFile", code); return false;
  }
  // Only a server of root or of our own user may answer: anyone else could
  // have put a socket where ours belongs.
  ucred cred{};
  if (!peerCredentials(fd, cred) || (cred.uid != 0 && cred.uid != ::geteuid())) {
    closeSocket(fd);
    error = clientError("CreateFile", ERROR_ACCESS_DENIED);
    return false;
  }
  if (sendText(fd, request) < 0) {
    ErrorCode c = errno == EPIPE || errno == ECONNRESET ? ERROR_NO_DATA : fromErrno(errno);
    closeSocket(fd);
    error = clientError("WriteFile", c);
    return false;
  }
  std::vector<char> buf(kClientBuffer, 0);
  ssize_t n = recvMessage(fd, buf);
  int err = errno;
  closeSocket(fd);
  if (n == 0 || (n < 0 && (err == ECONNRESET || err == EPIPE))) {
    error = clientError("ReadFile", ERROR_BROKEN_PIPE);
    return false;
  }
  if (n < 0) {
    error = clientError("ReadFile", fromErrno(err));
    return false;
  }
  if (static_cast<size_t>(n) > IPC_MAX_REPLY) {
    error = clientError("ReadFile", ERROR_MORE_DATA);
    return false;
  }
  reply = decode(buf.data(), static_cast<size_t>(n));
  return true;
}

bool sendRequest(const std::string& request, std::string& reply, std::string& error) {
  std::vector<std::string> paths;
  for (Role role : {Role::Desktop, Role::Service}) {
    std::string p = ipcSocketPath(role);
    if (!p.empty() && (paths.empty() || paths.front() != p)) paths.push_back(p);
  }
  error = IPC_NOT_RUNNING_TEXT;
  for (const std::string& p : paths) {
    if (sendRequestTo(p, request, reply, error)) return true;
    if (error != IPC_NOT_RUNNING_TEXT) return false;
  }
  return false;
}

IpcSocketServer::IpcSocketServer(std::string path, long groupId, Handler handler, Logger logger)
    : path_(std::move(path)), groupId_(groupId), handler_(std::move(handler)), logger_(std::move(logger)) {}

IpcSocketServer::~IpcSocketServer() { stop(); }

void IpcSocketServer::log(const std::string& line) {
  if (logger_) logger_(line);
}

bool IpcSocketServer::start(ErrorCode* error) {
  auto fail = [&](ErrorCode c) {
    if (error) *error = c;
    if (listenFd_ >= 0) closeSocket(listenFd_);
    listenFd_ = -1;
    if (wakeFd_ >= 0) ::close(wakeFd_);
    wakeFd_ = -1;
    return false;
  };
  if (started_) return fail(ERROR_ALREADY_EXISTS);
  sockaddr_un addr;
  if (!makeAddress(path_, addr)) return fail(ERROR_INVALID_PARAMETER);

  // Replacing a stale socket file is done under a lock so that two servers
  // starting at once cannot both remove and bind.
  std::string lockPath = path_ + ".lock";
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lockFd < 0) return fail(fromErrno(errno));
  if (::flock(lockFd, LOCK_EX) != 0) {
    ::close(lockFd);
    return fail(fromErrno(errno));
  }
  auto unlock = [&] { ::close(lockFd); };

  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      unlock();
      return fail(ERROR_ALREADY_EXISTS);
    }
    int probe = openSocket(AF_UNIX, SOCK_SEQPACKET, 0);
    bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    bool refused = !live && (errno == ECONNREFUSED);
    if (probe >= 0) closeSocket(probe);
    if (live || !refused) {
      unlock();
      return fail(ERROR_ALREADY_EXISTS);
    }
    ::unlink(path_.c_str());
  }

  listenFd_ = openSocket(AF_UNIX, SOCK_SEQPACKET, 0);
  if (listenFd_ < 0) {
    unlock();
    return fail(fromErrno(errno));
  }
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ErrorCode c = fromErrno(errno);
    unlock();
    return fail(c);
  }
  // Nobody can connect before listen(), so the mode is right before the
  // first caller arrives.
  ::chmod(path_.c_str(), groupId_ >= 0 ? 0660 : 0600);
  if (groupId_ >= 0 && ::geteuid() == 0) {
    if (::chown(path_.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(groupId_)) != 0)
      log("Could not set the group of " + path_);
  }
  if (::listen(listenFd_, 16) != 0) {
    ErrorCode c = fromErrno(errno);
    ::unlink(path_.c_str());
    unlock();
    return fail(c);
  }
  unlock();
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    ::unlink(path_.c_str());
    return fail(fromErrno(errno));
  }
  started_ = true;
  stop_ = false;
  listener_ = std::thread(&IpcSocketServer::listen, this);
  return true;
}

bool IpcSocketServer::peerAllowed(int fd) {
  ucred cred{};
  if (!peerCredentials(fd, cred)) return false;
  if (cred.uid == 0 || cred.uid == ::geteuid()) return true;
  if (groupId_ < 0) return false;
  if (cred.gid == static_cast<gid_t>(groupId_)) return true;
  gid_t groups[256];
  socklen_t len = sizeof groups;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &len) == 0) {
    for (size_t i = 0; i < len / sizeof(gid_t); ++i)
      if (groups[i] == static_cast<gid_t>(groupId_)) return true;
  }
  return false;
}

void IpcSocketServer::joinFinished() {
  std::lock_guard<std::mutex> lock(callersMutex_);
  for (auto it = callers_.begin(); it != callers_.end();) {
    if ((*it)->done) {
      (*it)->thread.join();
      closeSocket((*it)->fd);
      it = callers_.erase(it);
    } else {
      ++it;
    }
  }
}

void IpcSocketServer::listen() {
  while (!stop_) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      log("IPC ConnectNamedPipe, error " + std::to_string(fromErrno(errno)) + " (" +
          systemMessage(fromErrno(errno)) + ")");
      return;
    }
    if (stop_ || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = acceptSocket(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    if (!peerAllowed(fd)) {
      ucred cred{};
      peerCredentials(fd, cred);
      log("Refused IPC caller (uid " + std::to_string(cred.uid) + ", pid " + std::to_string(cred.pid) +
          ")");
      closeSocket(fd);
      continue;
    }
    joinFinished();
    std::lock_guard<std::mutex> lock(callersMutex_);
    if (stop_) {
      closeSocket(fd);
      return;
    }
    auto caller = std::make_unique<Caller>();
    caller->fd = fd;
    Caller* raw = caller.get();
    callers_.push_back(std::move(caller));
    raw->thread = std::thread(&IpcSocketServer::serve, this, raw);
  }
}

void IpcSocketServer::serve(Caller* caller) {
  std::vector<char> buf(kServerBuffer);
  while (!stop_) {
    std::fill(buf.begin(), buf.end(), 0);
    ssize_t n = recvMessage(caller->fd, buf);
    if (n <= 0) break;  // the caller closed its end, or stop cut it off
    if (stop_) break;
    std::string reply;
    if (static_cast<size_t>(n) > IPC_MAX_REQUEST) {
      reply = "ERROR: request too long";
    } else {
      reply = handler_(decode(buf.data(), static_cast<size_t>(n)));
      if (reply.size() > IPC_MAX_REPLY) reply = "ERROR: reply too long";
    }
    if (sendText(caller->fd, reply) < 0) {
      ErrorCode c = errno == EPIPE ? ERROR_NO_DATA : fromErrno(errno);
      log("IPC WriteFile failed, error " + std::to_string(c) + " (" + systemMessage(c) + ")");
    }
  }
  caller->done = true;
}

void IpcSocketServer::stop() {
  if (!started_) return;
  stop_ = true;
  uint64_t one = 1;
  if (::write(wakeFd_, &one, sizeof one) < 0) {
    // The listener also sees the flag at its next wake-up; nothing else to do.
  }
  if (listener_.joinable()) listener_.join();
  {
    std::lock_guard<std::mutex> lock(callersMutex_);
    // Only the reading side: an idle caller's handler wakes with end of file,
    // while one that is answering still gets its reply out.
    for (auto& c : callers_) ::shutdown(c->fd, SHUT_RD);
  }
  std::list<std::unique_ptr<Caller>> callers;
  {
    std::lock_guard<std::mutex> lock(callersMutex_);
    callers.swap(callers_);
  }
  for (auto& c : callers) {
    if (c->thread.joinable()) c->thread.join();
    closeSocket(c->fd);
  }
  closeSocket(listenFd_);
  listenFd_ = -1;
  ::close(wakeFd_);
  wakeFd_ = -1;
  ::unlink(path_.c_str());
  started_ = false;
}

}  // namespace tw::platform
