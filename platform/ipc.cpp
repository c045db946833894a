/*
 * Carries text commands and replies between a client and a running server over a Unix
 * sequenced-packet socket, one datagram per message. On the client side sendRequest tries the
 * socket paths in turn, and sendRequestTo connects, checks who owns the server, sends and waits
 * for one reply. On the server side start binds the path and launches a listener thread, which
 * hands each accepted caller to a thread of its own. The caller list is shared under
 * callersMutex_: handlers mark themselves done, and the listener joins them and closes their
 * sockets. Stopping runs in a fixed order: listener first, then running requests, then
 * connections.
 */
#include "platform/ipc.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/net.h"

namespace tw::platform {

// Sent as an ordinary reply by refuseCaller, so the client receives it as a successful exchange
// whose text is the refusal.
const char* const IPC_ACCESS_DENIED_TEXT = "ERROR: access denied";

// Doubles as a signal: sendRequest compares the error with this text to decide whether to try the
// next path, so no other failure may use it.
const char* const IPC_NOT_RUNNING_TEXT =
    "ERROR: An existing client is not running. Start the client first so it can be connected to";

namespace {

constexpr size_t kServerBuffer = 4096;
// 0x20000 is 131072 bytes, allocated afresh for the one reply of a request.
constexpr size_t kClientBuffer = 0x20000;

// False for an empty path or one that leaves no room for the closing zero byte: with the 108-byte
// sun_path of Linux, 107 bytes is the longest that fits. The memset supplies that zero byte.
bool makeAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  return true;
}

// Ends the reply at its first zero byte, unlike requestText, which drops only those at the end.
// The lone zero byte that sendText uses for an empty text therefore comes back as an empty string.
std::string decode(const char* data, size_t len) {
  const void* zero = std::memchr(data, 0, len);
  return std::string(data, zero ? static_cast<size_t>(static_cast<const char*>(zero) - data) : len);
}

// A request without its trailing zero bytes (the lone one of an empty text, a
// C sender's terminator). A zero byte inside stays: cutting there would run
// the first part of the request as if it were all of it.
std::string requestText(const char* data, size_t len) {
  while (len > 0 && data[len - 1] == 0) --len;
  return std::string(data, len);
}

// An empty text is sent as one zero byte: a zero-length datagram reads as EOF.
ssize_t sendText(int fd, const std::string& text) {
  // The substitute byte must outlive the choice below, since data may point at it during send.
  static const char zero = 0;
  const char* data = text.empty() ? &zero : text.data();
  size_t len = text.empty() ? 1 : text.size();
  ssize_t n;
  do {
    // MSG_NOSIGNAL turns a peer that has gone into an EPIPE result; without it SIGPIPE would by
    // default end the process. A packet socket takes the message whole or fails, so there is no
    // loop for a partial write.
    n = ::send(fd, data, len, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

// recv of one whole datagram; returns its real length (MSG_TRUNC), 0 at end
// of file, -1 on error. Bytes beyond cap are never stored.
ssize_t recvMessage(int fd, std::vector<char>& buf) {
  ssize_t n;
  do {
    // The result can exceed the buffer: a 5000-byte datagram read into 4096 bytes returns 5000
    // with only 4096 stored. Callers have to compare it with their limit before using it as a
    // length.
    n = ::recv(fd, buf.data(), buf.size(), MSG_TRUNC);
  } while (n < 0 && errno == EINTR);
  return n;
}

// True when fd has something to read (data, or the end) within wait.
bool waitReadable(int fd, std::chrono::milliseconds wait) {
  // The deadline is fixed once, so a signal that interrupts poll shortens the next wait instead of
  // starting the full time again.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // A negative timeout would make poll wait for ever, so a deadline already passed becomes 0,
    // which still checks the descriptor once.
    const int rc = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return true;  // the read that follows reports it
  }
}

// The kernel supplies these identities, not the peer, and they date from when the connection was
// set up. A result of another size counts as failure.
bool peerCredentials(int fd, ucred& cred) {
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred;
}

std::string clientError(const char* call, ErrorCode code) {
  return std::string("ERROR: IPC client ") + call + " failed, error " + std::to_string(code) +
         " (" + systemMessage(code) + ")";
}

// Absent means nobody listens at that path, and is the one outcome after which sendRequest goes on
// to another path. Timeout means a listener exists but its queue stayed full.
enum class ConnectOutcome { Connected, Absent, Timeout, Failed };

// Sets fdOut only on Connected, after which the caller must close it, and code only on Failed. A
// path that does not fit a socket address counts as Absent.
ConnectOutcome connectTo(const std::string& path, int& fdOut, ErrorCode& code) {
  sockaddr_un addr;
  if (!makeAddress(path, addr)) return ConnectOutcome::Absent;
  int fd = openSocket(AF_UNIX, SOCK_SEQPACKET, 0);
  if (fd < 0) {
    code = fromErrno(errno);
    return ConnectOutcome::Failed;
  }
  // Non-blocking for the connect only: a full backlog then shows up as EAGAIN, which the loop can
  // time, where a blocking connect could hang without limit.
  setNonBlocking(fd, true);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(IPC_PIPE_BUSY_WAIT_MS);
  while (true) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    int err = errno;
    if (err == EINTR) continue;
    // No file, a socket file nobody listens on, or a path component that is not a directory: all
    // three mean that no server runs here.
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
  // Back to blocking, so that the send which follows waits for room instead of failing with
  // EAGAIN.
  setNonBlocking(fd, false);
  fdOut = fd;
  return ConnectOutcome::Connected;
}

}  // namespace

// Stays empty when the role has no runtime directory; sendRequest skips such a path, and a server
// given it fails to start.
std::string ipcSocketPath(Role role) {
  std::string dir = runtimeDir(role);
  return dir.empty() ? std::string() : dir + "/twclient";
}

// Codes without a sentence here fall back to errorName, so a message built from this text is still
// specific.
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
    case WAIT_TIMEOUT: return "The wait operation timed out.";
    case ERROR_NO_SYSTEM_RESOURCES: return "Insufficient system resources exist to complete the requested service.";
    case ERROR_INVALID_DATA: return "The data is invalid.";
    case ERROR_SERVICE_REQUEST_TIMEOUT:
      return "The service did not respond to the start or control request in a timely fashion.";
    case ERROR_SERVICE_ALREADY_RUNNING: return "An instance of the service is already running.";
    case ERROR_SERVICE_DOES_NOT_EXIST: return "The specified service does not exist as an installed service.";
    case ERROR_SERVICE_CANNOT_ACCEPT_CTRL: return "The service cannot accept control messages at this time.";
    case ERROR_SERVICE_NOT_ACTIVE: return "The service has not been started.";
    case ERROR_PROCESS_ABORTED: return "The process terminated unexpectedly.";
    case ERROR_SERVICE_EXISTS: return "The specified service already exists.";
    default: return errorName(code);
  }
}

// True only when a whole reply was read; reply is untouched on failure and error is untouched on
// success. Whatever the outcome, the connection serves this single request and is closed.
bool sendRequestTo(const std::string& path, const std::string& request, std::string& reply,
                   std::string& error, std::chrono::milliseconds replyWait) {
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
  // Checked before sending, so a stranger's server never sees the request. Credentials that cannot
  // be read count as a stranger's.
  if (!peerCredentials(fd, cred) || (cred.uid != 0 && cred.uid != ::geteuid())) {
    closeSocket(fd);
    error = clientError("CreateFile", ERROR_ACCESS_DENIED);
    return false;
  }
  if (sendText(fd, request) < 0) {
    // errno is turned into a code before closeSocket, which could overwrite it.
    ErrorCode c = errno == EPIPE || errno == ECONNRESET ? ERROR_NO_DATA : fromErrno(errno);
    closeSocket(fd);
    error = clientError("WriteFile", c);
    return false;
  }
  // A server whose handlers are all taken leaves us in its queue, and one
  // that never answers would keep us for ever: wait for so long only.
  if (!waitReadable(fd, replyWait)) {
    closeSocket(fd);
    error = clientError("ReadFile", WAIT_TIMEOUT);
    return false;
  }
  std::vector<char> buf(kClientBuffer, 0);
  ssize_t n = recvMessage(fd, buf);
  int err = errno;
  closeSocket(fd);
  // The end of the stream without a reply, as when the server stops before answering, is reported
  // like a connection that was cut.
  if (n == 0 || (n < 0 && (err == ECONNRESET || err == EPIPE))) {
    error = clientError("ReadFile", ERROR_BROKEN_PIPE);
    return false;
  }
  if (n < 0) {
    error = clientError("ReadFile", fromErrno(err));
    return false;
  }
  // n is the datagram's real length, so a reply over the limit is rejected whole rather than
  // handed on cut short.
  if (static_cast<size_t>(n) > IPC_MAX_REPLY) {
    error = clientError("ReadFile", ERROR_MORE_DATA);
    return false;
  }
  reply = decode(buf.data(), static_cast<size_t>(n));
  return true;
}

// After success, error may still hold the text of a path that was tried first, so callers must go
// by the return value.
bool sendRequest(const std::string& request, std::string& reply, std::string& error) {
  std::vector<std::string> paths;
  for (Role role : {Role::Desktop, Role::Service}) {
    std::string p = ipcSocketPath(role);
    // Two roles may share one directory; the second copy of the path is dropped so that the same
    // server is not tried twice.
    if (!p.empty() && (paths.empty() || paths.front() != p)) paths.push_back(p);
  }
  // Set beforehand for the case where no role yields a path and the loop never runs.
  error = IPC_NOT_RUNNING_TEXT;
  for (const std::string& p : paths) {
    if (sendRequestTo(p, request, reply, error)) return true;
    // Any failure other than an absent server ends the search. A request that timed out waiting
    // for its reply may already be running, and sending it to the second server could run it
    // twice.
    if (error != IPC_NOT_RUNNING_TEXT) return false;
  }
  return false;
}

// An empty text gives group 0. Otherwise digits are taken as a number and the rest is looked up as
// a name; gid is left alone on failure.
bool resolveIpcGroup(const std::string& text, gid_t& gid) {
  if (text.empty()) {
    gid = 0;
    return true;
  }
  // Nine digits at most, since 999999999 still fits a 32-bit gid and stoul cannot overflow. "1000"
  // becomes 1000 without checking that such a group exists; ten digits or more are looked up as a
  // name.
  if (text.find_first_not_of("0123456789") == std::string::npos && text.size() <= 9) {
    gid = static_cast<gid_t>(std::stoul(text));
    return true;
  }
  std::vector<char> buf(16384);
  group entry{};
  group* found = nullptr;
  if (::getgrnam_r(text.c_str(), &entry, buf.data(), buf.size(), &found) != 0 || !found) return false;
  gid = found->gr_gid;
  return true;
}

namespace {

// The supplementary groups of the account of uid, its primary group included.
bool accountInGroup(uid_t uid, gid_t wanted) {
  std::vector<char> buf(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) != 0 || !found) return false;
  // The primary group is compared first, which spares the full list in that case.
  if (found->pw_gid == wanted) return true;
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // When the array is too small the call fails and puts the needed size in count. For an account
  // in 100 groups the first call fails with 100, the array grows, and the second succeeds.
  while (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
    // A count that did not grow would repeat the same failure for ever, and one above 65536 is
    // taken as unreasonable; both end as not a member.
    if (count <= static_cast<int>(groups.size()) || count > 65536) return false;
    groups.resize(static_cast<size_t>(count));
  }
  for (int i = 0; i < count; ++i)
    if (groups[static_cast<size_t>(i)] == wanted) return true;
  return false;
}

std::string errorText(ErrorCode code) {
  return "error " + std::to_string(code) + " (" + systemMessage(code) + ")";
}

}  // namespace

IpcSocketServer::IpcSocketServer(std::string path, long groupId, Handler handler, Logger logger,
                                 std::chrono::milliseconds idleTimeout)
    : path_(std::move(path)),
      groupId_(groupId),
      handler_(std::move(handler)),
      logger_(std::move(logger)),
      idleTimeout_(idleTimeout) {}

// Joins the server's threads, so the object must not be destroyed from inside handler_: that
// thread would be joining itself.
IpcSocketServer::~IpcSocketServer() { stop(); }

// Called from the listener and from handler threads as well as from start, so logger_ has to cope
// with overlapping calls.
void IpcSocketServer::log(LogLevel level, const std::string& line) {
  if (logger_) logger_(level, line);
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
  // O_NOFOLLOW makes the open fail if the lock path is a symbolic link. The file is left behind
  // afterwards: deleting it would let two starters hold locks on different files of the same name.
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lockFd < 0) return fail(fromErrno(errno));
  if (::flock(lockFd, LOCK_EX) != 0) {
    ::close(lockFd);
    return fail(fromErrno(errno));
  }
  // Closing the descriptor releases the flock, because nothing else shares it.
  auto unlock = [&] { ::close(lockFd); };

  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0) {
    // Something other than a socket at the path is never removed; the start fails instead.
    if (!S_ISSOCK(st.st_mode)) {
      unlock();
      return fail(ERROR_ALREADY_EXISTS);
    }
    int probe = openSocket(AF_UNIX, SOCK_SEQPACKET, 0);
    // Connecting is the test for life: a socket file outlives its process, so its existence alone
    // proves nothing.
    bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    bool refused = !live && (errno == ECONNREFUSED);
    if (probe >= 0) closeSocket(probe);
    // Only ECONNREFUSED shows that the file is a leftover. Any other error, such as a lack of
    // permission, leaves the question open, so the file is kept and the start fails.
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
  // Nobody can connect before listen(), so mode and group are right before
  // the first caller arrives.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ErrorCode c = fromErrno(errno);
    unlock();
    return fail(c);
  }
  ::chmod(path_.c_str(), groupId_ >= 0 ? 0660 : 0600);
  // An owner of -1 leaves the owner as it is. A failure here is only logged, and the server
  // carries on with the group the file already has.
  if (groupId_ >= 0 && ::chown(path_.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(groupId_)) != 0) {
    log(LogLevel::Warning, "Could not give " + path_ + " the group " + std::to_string(groupId_) + " (" +
                               std::strerror(errno) + "); it keeps its own group");
  }
  if (::lstat(path_.c_str(), &st) != 0) {
    ErrorCode c = fromErrno(errno);
    unlock();
    return fail(c);
  }
  // Device and inode together identify this very file, so stopListening can tell it from a socket
  // that another server later bound at the same path.
  socketDev_ = st.st_dev;
  socketIno_ = st.st_ino;
  // Taken from the file and not from groupId_: if chown failed, peerAllowed then admits the same
  // group that the file mode does.
  admittedGroup_ = groupId_ >= 0 ? static_cast<long>(st.st_gid) : -1;
  if (::listen(listenFd_, 64) != 0) {
    ErrorCode c = fromErrno(errno);
    ::unlink(path_.c_str());
    unlock();
    return fail(c);
  }
  // The lock is held until listen has succeeded. Between bind and listen a connect is refused, so
  // another starter probing then would take this socket for a leftover and remove it.
  unlock();
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    ::unlink(path_.c_str());
    return fail(fromErrno(errno));
  }
  started_ = true;
  listening_ = true;
  // Cleared before the thread starts, since its loop tests the flag first; this also lets a server
  // that was fully stopped start again.
  stop_ = false;
  listener_ = std::thread(&IpcSocketServer::connectionThreadRoutine, this);
  return true;
}

// Root and the server's own user always pass. Others need the admitted group, and with none
// configured they are refused whatever the file mode allows.
bool IpcSocketServer::peerAllowed(int fd, ucred& cred) {
  if (!peerCredentials(fd, cred)) return false;
  if (cred.uid == 0 || cred.uid == ::geteuid()) return true;
  if (admittedGroup_ < 0) return false;
  const gid_t group = static_cast<gid_t>(admittedGroup_);
  // The peer credentials carry a single group, so membership through a supplementary group has to
  // be looked up in the account database.
  return cred.gid == group || accountInGroup(cred.uid, group);
}

// Adds one to the eventfd counter. Several wake-ups before the listener reads it merge into one,
// which is enough because the loop looks at the whole state again each time.
void IpcSocketServer::wakeListener() {
  uint64_t one = 1;
  if (wakeFd_ >= 0 && ::write(wakeFd_, &one, sizeof one) < 0) {
    // The counter is already non-zero: the listener wakes anyway.
  }
}

size_t IpcSocketServer::activeCallers() {
  std::lock_guard<std::mutex> lock(callersMutex_);
  size_t n = 0;
  // A caller that is done but not yet joined no longer counts, while an idle connection still
  // takes up a place.
  for (const auto& c : callers_) n += c->done ? 0 : 1;
  return n;
}

// Runs on the listener thread only. Finished callers are moved out under the lock but joined after
// it is released, so other handlers are not held up.
void IpcSocketServer::reapFinished() {
  std::list<std::unique_ptr<Caller>> finished;
  {
    std::lock_guard<std::mutex> lock(callersMutex_);
    for (auto it = callers_.begin(); it != callers_.end();) {
      if ((*it)->done) {
        finished.push_back(std::move(*it));
        it = callers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished) {
    c->thread.join();
    // Closed only after the join: otherwise the number could be reused by a new connection while
    // the old thread still held it.
    closeSocket(c->fd);
  }
}

void IpcSocketServer::connectionThreadRoutine() {
  bool inErrorBurst = false;
  while (!stop_) {
    reapFinished();
    const bool full = activeCallers() >= IPC_MAX_CALLERS;
    // poll ignores a negative descriptor, so at the limit new callers stay in the backlog. When a
    // handler finishes it wakes the listener, which counts again and resumes accepting.
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {full ? -1 : listenFd_, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      ErrorCode c = fromErrno(errno);
      log(LogLevel::Message, "IPC ConnectNamedPipe, " + errorText(c));
      return;
    }
    if (fds[0].revents & POLLIN) {
      uint64_t count;
      // Reading resets the counter to zero; left as it is, it would make every later poll return
      // at once.
      if (::read(wakeFd_, &count, sizeof count) < 0) {
        // Non-blocking: another wake-up consumed it.
      }
    }
    if (stop_) return;
    if (!(fds[1].revents & POLLIN)) continue;
    // acceptCall, when set, takes the place of accept4 and has to report failure the same way,
    // through a negative result and errno.
    int fd = acceptCall ? acceptCall(listenFd_) : ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) continue;
      if (transientAcceptError(err)) {
        // Out of descriptors or a caller gone before we took it: ordinary
        // on a busy machine. Try again shortly, saying so once per burst.
        if (!inErrorBurst)
          log(LogLevel::Warning, std::string("IPC accept failed (") + std::strerror(err) + "); retrying");
        inErrorBurst = true;
        // The pause watches the wake descriptor, so stopping does not have to sit out the 100 ms.
        // The counter is not read here, and the next turn of the loop picks it up.
        pollfd wake{wakeFd_, POLLIN, 0};
        ::poll(&wake, 1, 100);
        continue;
      }
      log(LogLevel::Message, "IPC ConnectNamedPipe, " + errorText(fromErrno(err)));
      return;
    }
    inErrorBurst = false;
    auto caller = std::make_unique<Caller>();
    caller->fd = fd;
    ucred cred{};
    if (!peerAllowed(fd, cred)) {
      // A refused caller gets a thread too: waiting for its request here would keep the listener
      // from everyone else.
      caller->refused = true;
      log(LogLevel::Warning, "Refused IPC caller (uid " + std::to_string(cred.uid) + ", pid " +
                                 std::to_string(cred.pid) + ")");
    }
    std::lock_guard<std::mutex> lock(callersMutex_);
    if (stop_) {
      closeSocket(fd);
      return;
    }
    // The pointer stays valid in the new thread because the list owns the Caller and lets go of it
    // only after that thread is joined.
    Caller* raw = caller.get();
    callers_.push_back(std::move(caller));
    // Started with callersMutex_ still held: finish needs the same mutex, so the caller cannot be
    // marked done before its thread object is stored.
    raw->thread = std::thread(&IpcSocketServer::pipeHandlerThreadRoutine, this, raw);
  }
}

void IpcSocketServer::refuseCaller(Caller* caller) {
  // Read the caller's request first (or give up after a second), so that
  // the refusal is what it reads rather than a write error.
  pollfd p{caller->fd, POLLIN, 0};
  if (::poll(&p, 1, IPC_PIPE_BUSY_WAIT_MS) > 0 && (p.revents & POLLIN)) {
    // One byte is enough to take the whole request, since a packet socket discards whatever does
    // not fit.
    char sink[1];
    ::recv(caller->fd, sink, sizeof sink, MSG_TRUNC | MSG_DONTWAIT);
  }
  // The result is ignored; the connection ends either way.
  sendText(caller->fd, IPC_ACCESS_DENIED_TEXT);
}

void IpcSocketServer::pipeHandlerThreadRoutine(Caller* caller) {
  // Runs last on both ways out. It leaves the socket open for whoever joins the thread, then wakes
  // a waiting finishStop and the listener, which can reap this caller and reuse its place.
  auto finish = [&] {
    {
      std::lock_guard<std::mutex> lock(callersMutex_);
      caller->busy = false;
      caller->done = true;
    }
    callersChanged_.notify_all();
    wakeListener();
  };
  if (caller->refused) {
    refuseCaller(caller);
    finish();
    return;
  }
  std::vector<char> buf(kServerBuffer);
  // One connection may carry several requests, answered strictly in turn.
  while (!stop_) {
    // A caller that sends nothing gives its handler back.
    if (!waitReadable(caller->fd, idleTimeout_)) break;
    std::fill(buf.begin(), buf.end(), 0);
    ssize_t n = recvMessage(caller->fd, buf);
    if (n <= 0) break;  // the caller closed its end, or stop cut it off
    if (stop_) break;
    {
      std::lock_guard<std::mutex> lock(callersMutex_);
      // Busy lasts from here until the reply has been sent, and is what finishStop gives its grace
      // period to.
      caller->busy = true;
    }
    std::string reply;
    if (static_cast<size_t>(n) > IPC_MAX_REQUEST) {
      // Never a truncated command: the caller learns its request was refused.
      reply = "ERROR: request too long";
    } else {
      // No lock is held during the call and each caller has its own thread, so handler_ must allow
      // overlapping calls. An exception leaving it would end the process.
      reply = handler_(requestText(buf.data(), static_cast<size_t>(n)));
      if (reply.size() > IPC_MAX_REPLY)
        reply = "ERROR: reply too long (" + std::to_string(reply.size()) + " bytes, at most " +
                std::to_string(IPC_MAX_REPLY) + ")";
    }
    // A failed send is only logged; if the caller has gone, the next read finds the end and leaves
    // the loop.
    if (sendText(caller->fd, reply) < 0) {
      ErrorCode c = errno == EPIPE ? ERROR_NO_DATA : fromErrno(errno);
      log(LogLevel::Error, "IPC WriteFile failed, " + errorText(c));
    }
    {
      std::lock_guard<std::mutex> lock(callersMutex_);
      caller->busy = false;
    }
    callersChanged_.notify_all();
  }
  finish();
}

// Stops taking callers but does not cut off a request already running, so its reply still goes
// out. A second call does nothing.
void IpcSocketServer::stopListening() {
  if (!started_ || !listening_) return;
  listening_ = false;
  // Set before the wake-up, or the listener could wake, find nothing to do and go back to an
  // endless poll.
  stop_ = true;
  wakeListener();
  if (listener_.joinable()) listener_.join();
  // After the join, so the listener never polls or accepts on a closed or reused descriptor.
  closeSocket(listenFd_);
  listenFd_ = -1;
  // Only our own socket: another server may have taken the path since.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == socketDev_ && st.st_ino == socketIno_)
    ::unlink(path_.c_str());
}

// The grace period bounds only the wait for replies. A handler_ call still running after it is
// joined all the same, so the stop lasts until that call returns.
void IpcSocketServer::finishStop(std::chrono::milliseconds grace) {
  if (!started_) return;
  stopListening();
  {
    std::unique_lock<std::mutex> lock(callersMutex_);
    callersChanged_.wait_for(lock, grace, [this] {
      for (const auto& c : callers_)
        if (c->busy) return false;
      return true;
    });
    // Wakes handlers waiting for a next request, which would otherwise sit there for up to
    // idleTimeout_. The descriptors stay open until their threads are joined.
    for (auto& c : callers_) ::shutdown(c->fd, SHUT_RDWR);
  }
  std::list<std::unique_ptr<Caller>> callers;
  {
    std::lock_guard<std::mutex> lock(callersMutex_);
    // The list is emptied under the lock and joined without it: finish takes callersMutex_, so
    // joining while holding it would deadlock.
    callers.swap(callers_);
  }
  for (auto& c : callers) {
    if (c->thread.joinable()) c->thread.join();
    closeSocket(c->fd);
  }
  ::close(wakeFd_);
  // Given up only after the last handler is joined, because finish writes to this descriptor
  // through wakeListener.
  wakeFd_ = -1;
  started_ = false;
}

void IpcSocketServer::stop() { finishStop(); }

}  // namespace tw::platform
