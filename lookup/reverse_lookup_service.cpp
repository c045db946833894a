/*
 * Listens on a TCP port for servers that connect to this client, and posts each accepted
 * connection as a found server. One class does the work for a plain and an SSL service, which
 * differ in their traits. A worker thread sets up the listening socket, then waits, accepts and
 * offers peers until the stop flag is set or listening fails. SSL peers get a thread each, up to a
 * limit, so a slow handshake does not hold up the others. The worker joins those threads before it
 * ends, and stop joins the worker.
 */
#include "lookup/reverse_lookup_service.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <system_error>
#include <thread>

#include <wx/log.h>

#include "common/Application.h"
#include "link/tcp_transport.h"
#include "platform/errors.h"
#include "platform/net.h"

namespace tw {

namespace {

// The values are positional, so their order must follow the struct. They supply the config keys,
// the default port and the words used in log texts.
const ReverseListenerTraits kPlain{"Reverse", "Reverse Lookup", "/General/ReverseLookup",
                                   "/General/ReverseLookupPort", 7573, false, "ReverseLookupService",
                                   "reverse", "client", "server socket", ""};
const ReverseListenerTraits kSecure{"SSLReverse", "SSL Reverse Lookup", "/General/SSLReverseLookup",
                                    "/General/SSLReverseLookupPort", 7572, true, "SSLReverseLookupService",
                                    "SSL reverse", "SSL client", "SSL server socket", "SSL "};

// Chains on ok: after one failure later options are skipped and ok stays false, so the caller
// tests once at the end.
void setSockInt(int fd, int level, int option, int value, bool& ok) {
  if (ok) ok = ::setsockopt(fd, level, option, &value, sizeof value) == 0;
}

}  // namespace

ReverseListenerService::ReverseListenerService(Application* application, const ReverseListenerTraits& traits)
    : LookupService(application, traits.name, traits.description), traits_(traits) {
  if (application->configReadBool(traits.onKey, false)) start();
}

// The worker uses this object, and destroying a thread that is still joinable would end the
// process, so it is joined here.
ReverseListenerService::~ReverseListenerService() { stop(); }

void ReverseListenerService::shutdown() {
  // The listener ends first, so the worker is no longer posting servers when the base class shuts
  // down.
  stop();
  LookupService::shutdown();
}

void ReverseListenerService::start() {
  std::lock_guard<std::mutex> lock(lock_);
  if (state_ != State::Stopped) return;
  state_ = State::Running;
  // Must be cleared before the thread starts, or a restart after a stop would leave the serving
  // loop at once.
  stopFlag_ = false;
  worker_ = std::thread(&ReverseListenerService::lookupThreadRoutine, this);
}

void ReverseListenerService::stop() {
  std::lock_guard<std::mutex> lock(lock_);
  if (state_ != State::Running) return;
  stopFlag_ = true;
  // Joins while holding lock_, so nothing running on the worker thread may call start or stop. The
  // state stays Running if the worker ends on its own, and a new start then needs a stop first.
  if (worker_.joinable()) worker_.join();
  state_ = State::Stopped;
}

// Nothing to ask for: servers appear when they connect.
void ReverseListenerService::refresh() {}

void ReverseListenerService::lookupThreadRoutine() {
  int fd = setupTCPServer();
  if (fd < 0) {
    wxLogError("%s", wxString::Format("Failed to initialize the %s due to an error", traits_.serviceWord));
    return;
  }
  // Takes over the socket and closes it before returning.
  serveSockets(fd);
  wxLogMessage("%s", wxString::Format("%s stopped", traits_.serviceWord));
}

int ReverseListenerService::setupTCPServer() {
  long port = application()->configReadLong(traits_.portKey, traits_.defaultPort);
  // A port out of range is no port: "70000" must not wrap to another one.
  if (port < 0 || port > 65535) port = 0;
  const std::string service = std::to_string(port);
  addrinfo hints{};
  // With a null host, AI_PASSIVE yields the wildcard address, so peers can connect on any
  // interface.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV | AI_ADDRCONFIG;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  // Port 0 leaves the choice to the system; the port actually bound is read back below for the
  // log.
  int rc = ::getaddrinfo(nullptr, port == 0 ? nullptr : service.c_str(), &hints, &list);
  if (rc != 0) {
    wxLogMessage("%s", wxString::Format("Error '%s' trying to getaddrinfo for %s socket server", gai_strerror(rc),
                                        traits_.peerWord));
    return -1;
  }
  addrinfo* first = list;
  // Listening starts from the first IPv6 entry if there is one; entries ahead of it are then not
  // tried.
  if (application()->ipv6Preferred()) {
    for (addrinfo* it = list; it; it = it->ai_next)
      if (it->ai_family == AF_INET6) {
        first = it;
        break;
      }
  }
  int result = -1;
  // The first entry that passes all steps wins. A failure closes that socket and moves on to the
  // next entry.
  for (addrinfo* it = first; it && result < 0; it = it->ai_next) {
    int fd = platform::openSocket(it->ai_family, it->ai_socktype, it->ai_protocol);
    if (fd < 0) continue;
    bool ok = true;
    // Turning IPV6_V6ONLY off lets one IPv6 socket take IPv4 peers too. They arrive as ::ffff:
    // addresses, which acceptOne shortens.
    if (it->ai_family != AF_INET) setSockInt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0, ok);
    // Address reuse only: a second listener on the port must fail to bind.
    setSockInt(fd, SOL_SOCKET, SO_REUSEADDR, 1, ok);
    ok = ok && ::bind(fd, it->ai_addr, it->ai_addrlen) == 0 && ::listen(fd, BACKLOG) == 0;
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    char portText[NI_MAXSERV] = {};
    ok = ok && ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0 &&
         ::getnameinfo(reinterpret_cast<sockaddr*>(&bound), boundLength, nullptr, 0, portText, sizeof portText,
                       NI_NUMERICSERV) == 0;
    // Non-blocking, so a caller gone between the wait and the accept cannot
    // block the thread.
    ok = ok && platform::setNonBlocking(fd, true);
    if (!ok) {
      platform::closeSocket(fd);
      continue;
    }
    wxLogMessage("%s", wxString::Format("%s listening on port %s %s", traits_.serviceWord, portText,
                                        it->ai_family == AF_INET6 ? "(IPv6 dual-stack)" : ""));
    result = fd;
  }
  ::freeaddrinfo(list);
  return result;
}

void ReverseListenerService::serveSockets(int listenFd) {
  bool inErrorBurst = false;
  while (!stopFlag_.load()) {
    if (reapHandshakes() >= MAX_HANDSHAKES) {
      // Every handshake slot is taken: further peers wait in the backlog
      // until one ends.
      std::unique_lock<std::mutex> lock(handshakeMutex_);
      // The flags are tested under the mutex that guards their setting, so a handshake ending just
      // before the wait is not missed. The time-out keeps the stop flag in view.
      handshakeEnded_.wait_for(lock, std::chrono::milliseconds(WAIT_MS), [this] {
        for (const auto& h : handshakes_)
          if (h->done) return true;
        return false;
      });
      continue;
    }
    platform::WaitResult w = platform::waitReadable(listenFd, WAIT_MS);
    // Going round again is what lets a quiet listener notice the stop flag.
    if (w == platform::WaitResult::Timeout) continue;
    if (w == platform::WaitResult::Error) {
      wxLogError("%s", wxString::Format("Error selecting %s, error", traits_.socketWord));
      break;
    }
    bool fatal = false;
    acceptOne(listenFd, inErrorBurst, fatal);
    if (fatal) break;
  }
  ::shutdown(listenFd, SHUT_RDWR);
  // Closed before the joins, so no new peers queue up while the last handshakes end.
  platform::closeSocket(listenFd);
  // After a stop they give up within a short wait; after a listening error
  // they run to their own limit.
  for (auto& h : handshakes_) h->thread.join();
  handshakes_.clear();
}

// Joins and removes finished handshakes and returns how many still run. Joining under the mutex
// cannot deadlock, because a handshake thread does not take it again after setting done.
size_t ReverseListenerService::reapHandshakes() {
  std::lock_guard<std::mutex> lock(handshakeMutex_);
  for (auto it = handshakes_.begin(); it != handshakes_.end();) {
    if ((*it)->done) {
      (*it)->thread.join();
      it = handshakes_.erase(it);
    } else {
      ++it;
    }
  }
  return handshakes_.size();
}

void ReverseListenerService::offer(int fd, const wxString& host, int port) {
  if (traits_.secure) {
    // Held by pointer, so the record keeps its address while the list grows or shrinks; the thread
    // writes to it.
    auto handshake = std::make_unique<Handshake>();
    try {
      handshake->thread =
          std::thread(&ReverseListenerService::handshakeRoutine, this, handshake.get(), fd, host, port);
      std::lock_guard<std::mutex> lock(handshakeMutex_);
      // The thread may already have finished by now. That is harmless, because done stays in the
      // record until the next reap.
      handshakes_.push_back(std::move(handshake));
      return;
    } catch (const std::system_error&) {
      // No thread to spare: the handshake runs here, as it would alone.
    }
  }
  // Plain connections are posted straight from the worker thread. The stop flag goes along so the
  // transport can watch it, and nothing here closes fd from now on.
  postFoundServer(new TCPTransport(fd, application(), host, port, traits_.secure, &stopFlag_), host);
}

void ReverseListenerService::handshakeRoutine(Handshake* handshake, int fd, const wxString& host, int port) {
  postFoundServer(new TCPTransport(fd, application(), host, port, true, &stopFlag_), host);
  {
    std::lock_guard<std::mutex> lock(handshakeMutex_);
    // Set last, since the worker may join and delete the record as soon as it sees this.
    handshake->done = true;
  }
  handshakeEnded_.notify_one();
}

void ReverseListenerService::acceptOne(int listenFd, bool& inErrorBurst, bool& fatal) {
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  auto* peerAddress = reinterpret_cast<sockaddr*>(&peer);
  // A replacement call, when set, is used instead of the platform's; it must report failure
  // through errno in the same way.
  int fd = acceptCall ? acceptCall(listenFd, peerAddress, &peerLength)
                      : platform::acceptSocket(listenFd, peerAddress, &peerLength);
  if (fd < 0) {
    // Copied at once, because later calls may overwrite errno.
    const int err = errno;
    // The peer left between the wait and the accept; there is nothing to report.
    if (err == EAGAIN || err == EWOULDBLOCK) return;
    const platform::ErrorCode code = platform::socketErrorFromErrno(err);
    if (platform::transientAcceptError(err)) {
      // Out of descriptors, or a caller gone before it was taken: ordinary
      // on a busy machine. Try again shortly, saying so once per burst.
      if (!inErrorBurst)
        wxLogWarning("%s", wxString::Format("Error %d for %s socket accept; retrying", static_cast<int>(code),
                                            traits_.peerWord));
      inErrorBurst = true;
      // Waits in 20 ms slices up to RETRY_MS, so a stop does not have to sit out the whole pause.
      for (int waited = 0; waited < RETRY_MS && !stopFlag_.load(); waited += 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return;
    }
    wxLogError("%s", wxString::Format("Error %d for %s socket accept", static_cast<int>(code), traits_.peerWord));
    fatal = true;
    return;
  }
  // A successful accept ends the burst, so the next transient error is logged again.
  inErrorBurst = false;

  char host[NI_MAXHOST] = {};
  char port[NI_MAXSERV] = {};
  int rc = ::getnameinfo(peerAddress, peerLength, host, sizeof host, port, sizeof port,
                         NI_NUMERICHOST | NI_NUMERICSERV);
  // Until offer is called the socket belongs to this method, so the early returns from here on
  // close it.
  if (rc != 0) {
    wxLogMessage("%s", wxString::Format("Error '%s' getting %sbound port info", gai_strerror(rc), traits_.boundWord));
    platform::closeSocket(fd);
    return;
  }
  const bool noDelay = noDelayCall ? noDelayCall(fd) : platform::setNoDelay(fd);
  if (!noDelay) {
    const int err = errno;
    const platform::ErrorCode code = platform::socketErrorFromErrno(err);
    wxLogMessage("%s", wxString::Format("Error %d setting TCP_NODELAY for %s, %s", static_cast<int>(code),
                                        traits_.clientWord, std::strerror(err)));
    platform::closeSocket(fd);
    return;
  }
  wxString hostText = wxString(host).Upper();
  // An IPv4 peer on a dual-stack socket is offered by its plain IPv4 text.
  if (hostText.StartsWith("::FFFF:")) hostText.Replace("::FFFF:", "");
  offer(fd, hostText, std::atoi(port));
}

ReverseLookupService::ReverseLookupService(Application* application) : ReverseListenerService(application, kPlain) {}

SSLReverseLookupService::SSLReverseLookupService(Application* application)
    : ReverseListenerService(application, kSecure) {}

}  // namespace tw
