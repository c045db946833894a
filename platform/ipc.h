#pragma once
// The client's local control channel, "\\.\pipe\twclient" on Windows: here an
// AF_UNIX SOCK_SEQPACKET socket "<runtime dir>/twclient". One datagram is one
// message; an empty text travels as one zero byte because a zero-length
// datagram reads as end of file. Texts decode up to the first zero byte.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/paths.h"

namespace tw::platform {

constexpr size_t IPC_MAX_REQUEST = 4095;
constexpr size_t IPC_MAX_REPLY = 131071;
constexpr int IPC_PIPE_BUSY_WAIT_MS = 1000;
// How long a caller waits for its reply: longer than a handler keeps a silent
// caller (below), so that a caller queued behind silent ones is still served.
constexpr std::chrono::milliseconds IPC_REPLY_WAIT{30000};
// A handler closes a caller that has sent no request for this long, so that
// callers that connect and stay silent cannot hold every handler.
constexpr std::chrono::milliseconds IPC_IDLE_CALLER_TIMEOUT{10000};

extern const char* const IPC_NOT_RUNNING_TEXT;

// "<runtime dir of role>/twclient"; empty when there is no runtime directory.
std::string ipcSocketPath(Role role);

// The system's message for a Windows error number, as in "error 5 (Access is denied.)".
std::string systemMessage(ErrorCode code);

// One exchange with the running client: the per-user socket first, then the
// service socket. True when the request went out and a reply came back; else
// false with an "ERROR: ..." text in error. A reply is trusted only from a
// server running as root or as us. No reply within replyWait of the request
// is the ReadFile failure "error 258 (The wait operation timed out.)".
bool sendRequest(const std::string& request, std::string& reply, std::string& error);
// The same against one socket path (tests, and callers that know the path).
bool sendRequestTo(const std::string& path, const std::string& request, std::string& reply,
                   std::string& error, std::chrono::milliseconds replyWait = IPC_REPLY_WAIT);

// At most this many callers are served at once; further callers wait in the
// listen backlog and meet the client's busy rule.
constexpr size_t IPC_MAX_CALLERS = 255;

// The reply a caller that may not use the socket gets before it is closed.
extern const char* const IPC_ACCESS_DENIED_TEXT;

// Resolves "/General/IPCGroup": a group name or number; empty means gid 0.
// False when no such group exists.
bool resolveIpcGroup(const std::string& text, gid_t& gid);

// The listening side: a listener thread and one handler thread per caller.
// The handler runs on the caller's thread and returns the reply text; it gets
// the request without its trailing zero bytes, any zero byte inside kept.
//
// Who gets in: root and our own uid always. A desktop socket (no group) is
// 0600 and admits nobody else; a service socket is 0660, chowned to its group,
// and admits the members of that group (the caller's primary gid or the
// supplementary groups of its account).
class IpcSocketServer {
 public:
  using Handler = std::function<std::string(const std::string& request)>;
  enum class LogLevel { Error, Warning, Message };
  using Logger = std::function<void(LogLevel level, const std::string& line)>;

  // groupId >= 0: a service socket of that group; < 0: a desktop socket.
  // idleTimeout: how long a handler waits for a caller's next request.
  IpcSocketServer(std::string path, long groupId, Handler handler, Logger logger = {},
                  std::chrono::milliseconds idleTimeout = IPC_IDLE_CALLER_TIMEOUT);
  ~IpcSocketServer();
  IpcSocketServer(const IpcSocketServer&) = delete;
  IpcSocketServer& operator=(const IpcSocketServer&) = delete;

  // Binds and starts listening. A stale socket file (nobody accepts on it) is
  // replaced; a live server there makes start fail with ERROR_ALREADY_EXISTS.
  bool start(ErrorCode* error = nullptr);
  // Both halves below: the owner answers what its handlers wait for between
  // them (see WindowsIPCServer::stop).
  void stop();
  // Sets the stop flag, ends the listener and removes the socket file when
  // the file there is still ours. Callers already connected stay connected.
  void stopListening();
  // Gives the handlers up to grace to write the replies they hold, then cuts
  // every remaining caller off and joins every handler thread.
  void finishStop(std::chrono::milliseconds grace = std::chrono::milliseconds(1000));

  const std::string& path() const { return path_; }
  bool stopping() const { return stop_.load(); }
  // The group whose members may call (after the chown); -1 on a desktop socket.
  long admittedGroup() const { return admittedGroup_; }
  // Handler threads that have not ended yet.
  size_t activeCallers();

  // Test seam: replaces accept4 (the listener's only blocking call that can fail).
  std::function<int(int fd)> acceptCall;

 private:
  struct Caller {
    int fd = -1;
    std::thread thread;
    bool refused = false;
    bool busy = false;  // holds a request whose reply is not written yet
    bool done = false;
  };
  void connectionThreadRoutine();
  void pipeHandlerThreadRoutine(Caller* caller);
  void refuseCaller(Caller* caller);
  bool peerAllowed(int fd, ucred& cred);
  void log(LogLevel level, const std::string& line);
  void reapFinished();
  void wakeListener();

  std::string path_;
  long groupId_;
  long admittedGroup_ = -1;
  Handler handler_;
  Logger logger_;
  std::chrono::milliseconds idleTimeout_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  dev_t socketDev_ = 0;
  ino_t socketIno_ = 0;
  std::atomic<bool> stop_{false};
  std::thread listener_;
  std::mutex callersMutex_;
  std::condition_variable callersChanged_;
  std::list<std::unique_ptr<Caller>> callers_;
  bool started_ = false;
  bool listening_ = false;
};

}  // namespace tw::platform
