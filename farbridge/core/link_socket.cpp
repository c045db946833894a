#include "farbridge/core/link_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/net.h"

namespace farbridge {

namespace {

constexpr int kSliceMs = 200;
constexpr int kConnectLimitMs = 20000;

class TcpLinkSocket final : public LinkSocket {
 public:
  explicit TcpLinkSocket(int fd) : fd_(fd) {}
  ~TcpLinkSocket() override { tw::platform::closeSocket(fd_); }
  Wait waitReadable(int ms) override { return Map(tw::platform::waitReadable(fd_, ms)); }
  Wait waitWritable(int ms) override { return Map(tw::platform::waitWritable(fd_, ms)); }
  ssize_t send(const void* data, size_t len) override {
    ssize_t n = tw::platform::sendSome(fd_, data, len);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return n;
  }
  ssize_t recv(void* data, size_t len) override {
    ssize_t n = tw::platform::recvSome(fd_, data, len);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -1;
    return n;
  }

 private:
  static Wait Map(tw::platform::WaitResult r) {
    switch (r) {
      case tw::platform::WaitResult::Ready: return Wait::Ready;
      case tw::platform::WaitResult::Timeout: return Wait::Timeout;
      default: return Wait::Error;
    }
  }
  int fd_;
};

// One asynchronous lookup. When it cannot be cancelled it is left to finish on
// a small thread of its own, which frees it.
struct Lookup {
  std::string host;
  addrinfo hints{};
  gaicb request{};
};

bool ResolveIPv4(const std::string& host, const std::atomic<bool>& stop, sockaddr_in& out) {
  // An address literal needs no lookup (and no resolver thread).
  if (::inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1) {
    out.sin_family = AF_INET;
    return true;
  }
  auto* lookup = new Lookup;
  lookup->host = host;
  lookup->hints.ai_family = AF_INET;
  lookup->hints.ai_socktype = SOCK_STREAM;
  lookup->request.ar_name = lookup->host.c_str();
  lookup->request.ar_request = &lookup->hints;
  gaicb* list[1] = {&lookup->request};
  if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) {
    delete lookup;
    return false;
  }
  while (gai_error(&lookup->request) == EAI_INPROGRESS) {
    if (stop) {
      if (gai_cancel(&lookup->request) != EAI_CANCELED) {
        std::thread([lookup] {
          const gaicb* wait[1] = {&lookup->request};
          while (gai_error(&lookup->request) == EAI_INPROGRESS) gai_suspend(wait, 1, nullptr);
          if (lookup->request.ar_result) freeaddrinfo(lookup->request.ar_result);
          delete lookup;
        }).detach();
        return false;
      }
      break;
    }
    timespec slice{0, kSliceMs * 1000000L};
    const gaicb* wait[1] = {&lookup->request};
    gai_suspend(wait, 1, &slice);
  }
  bool ok = false;
  if (gai_error(&lookup->request) == 0 && lookup->request.ar_result) {
    for (addrinfo* ai = lookup->request.ar_result; ai; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
        std::memcpy(&out, ai->ai_addr, sizeof out);
        ok = true;
        break;
      }
    }
  }
  if (lookup->request.ar_result) freeaddrinfo(lookup->request.ar_result);
  delete lookup;
  return ok;
}

}  // namespace

std::unique_ptr<LinkSocket> TcpLinkSocketFactory::connect(const std::string& host, uint16_t port,
                                                          const std::atomic<bool>& stop) {
  if (stop || host.empty() || IsInvalidHost(host)) return nullptr;
  sockaddr_in addr{};
  if (!ResolveIPv4(host, stop, addr)) return nullptr;
  addr.sin_port = htons(port);
  int fd = tw::platform::openSocket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return nullptr;
  auto sock = std::make_unique<TcpLinkSocket>(fd);
  tw::platform::setNonBlocking(fd, true);
  tw::platform::setNoDelay(fd, true);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return nullptr;
    int waited = 0;
    while (true) {
      if (stop || waited >= kConnectLimitMs) return nullptr;
      auto r = tw::platform::waitWritable(fd, kSliceMs);
      if (r == tw::platform::WaitResult::Error) return nullptr;
      if (r == tw::platform::WaitResult::Ready) break;
      waited += kSliceMs;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return nullptr;
  }
  return sock;
}

}  // namespace farbridge
