#pragma once
// Listeners for servers that open the connection to the client: every
// accepted connection becomes a transport on that socket (TLS for the SSL
// twin) and is offered to the connection manager, named by the peer's
// address. Each runs while its setting is on.
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <thread>

#include "lookup/lookup_service.h"

namespace tw {

// What tells the two listeners apart.
struct ReverseListenerTraits {
  const char* name;
  const char* description;
  const char* onKey;
  const char* portKey;
  long defaultPort;
  bool secure;
  const char* serviceWord;  // "ReverseLookupService"
  const char* peerWord;     // "reverse"
  const char* clientWord;   // "client"
  const char* socketWord;   // "server socket"
  const char* boundWord;    // "" or "SSL "
};

class ReverseListenerService : public LookupService {
 public:
  ReverseListenerService(Application* application, const ReverseListenerTraits& traits);
  ~ReverseListenerService() override;

  void shutdown() override;
  void start() override;
  void stop() override;
  void refresh() override;

  // The listening socket, or -1 when none could be set up.
  int setupTCPServer();

  // Test seams, set before start: the accept call and the Nagle switch of an
  // accepted socket (false: the switch failed, errno tells why).
  std::function<int(int fd, sockaddr* address, socklen_t* length)> acceptCall;
  std::function<bool(int fd)> noDelayCall;

  static constexpr int WAIT_MS = 1000;
  static constexpr int RETRY_MS = 100;
  static constexpr int BACKLOG = 10;
  // TLS handshakes of accepted peers that run at once, each on its own
  // thread, so that a silent peer holds one of them and not the listener.
  static constexpr size_t MAX_HANDSHAKES = 8;

 private:
  struct Handshake {
    std::thread thread;
    bool done = false;  // under handshakeMutex_
  };

  void lookupThreadRoutine();
  void serveSockets(int listenFd);
  void acceptOne(int listenFd, bool& inErrorBurst, bool& fatal);
  void offer(int fd, const wxString& host, int port);
  void handshakeRoutine(Handshake* handshake, int fd, const wxString& host, int port);
  // Joins the handshakes that have ended; the count still running.
  size_t reapHandshakes();

  const ReverseListenerTraits& traits_;
  // Started and joined by the listener thread only; each ends by its own
  // limit or within a short wait of the stop flag.
  std::list<std::unique_ptr<Handshake>> handshakes_;
  std::mutex handshakeMutex_;
  std::condition_variable handshakeEnded_;
};

class ReverseLookupService : public ReverseListenerService {
 public:
  explicit ReverseLookupService(Application* application);
};

class SSLReverseLookupService : public ReverseListenerService {
 public:
  explicit SSLReverseLookupService(Application* application);
};

}  // namespace tw
