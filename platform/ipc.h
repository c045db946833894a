#pragma once
// The client's local control channel, "\\.\pipe\twclient" on Windows: here an
// AF_UNIX SOCK_SEQPACKET socket "<runtime dir>/twclient". One datagram is one
// message; an empty text travels as one zero byte because a zero-length
// datagram reads as end of file. Texts decode up to the first zero byte.
#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/paths.h"

namespace tw::platform {

constexpr size_t IPC_MAX_REQUEST = 4095;
constexpr size_t IPC_MAX_REPLY = 131071;
constexpr int IPC_PIPE_BUSY_WAIT_MS = 1000;

extern const char* const IPC_NOT_RUNNING_TEXT;

// "<runtime dir of role>/twclient"; empty when there is no runtime directory.
std::string ipcSocketPath(Role role);

// The system's message for a Windows error number, as in "error 5 (Access is denied.)".
std::string systemMessage(ErrorCode code);

// One exchange with the running client: the per-user socket first, then the
// service socket. True when the request went out and a reply came back; else
// false with an "ERROR: ..." text in error. A reply is trusted only from a
// server running as root or as us.
bool sendRequest(const std::string& request, std::string& reply, std::string& error);
// The same against one socket path (tests, and callers that know the path).
bool sendRequestTo(const std::string& path, const std::string& request, std::string& reply,
                   std::string& error);

// The listening side: a listener thread and one handler thread per caller.
// The handler runs on the caller's thread and returns the reply text.
class IpcSocketServer {
 public:
  using Handler = std::function<std::string(const std::string& request)>;
  using Logger = std::function<void(const std::string& line)>;

  // groupId >= 0: the socket is 0660 and members of that group may call
  // (service); < 0: 0600, only root and our own uid (desktop).
  IpcSocketServer(std::string path, long groupId, Handler handler, Logger logger = {});
  ~IpcSocketServer();
  IpcSocketServer(const IpcSocketServer&) = delete;
  IpcSocketServer& operator=(const IpcSocketServer&) = delete;

  // Binds and starts listening. A stale socket file (nobody accepts on it) is
  // replaced; a live server there makes start fail with ERROR_ALREADY_EXISTS.
  bool start(ErrorCode* error = nullptr);
  // Stops accepting, cuts every caller off, joins every thread and removes
  // the socket file. Handlers still running must be made to return by the
  // owner first; stop waits for them.
  void stop();
  const std::string& path() const { return path_; }
  bool stopping() const { return stop_.load(); }

 private:
  struct Caller {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void listen();
  void serve(Caller* caller);
  bool peerAllowed(int fd);
  void log(const std::string& line);
  void joinFinished();

  std::string path_;
  long groupId_;
  Handler handler_;
  Logger logger_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread listener_;
  std::mutex callersMutex_;
  std::list<std::unique_ptr<Caller>> callers_;
  bool started_ = false;
};

}  // namespace tw::platform
