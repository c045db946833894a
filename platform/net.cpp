#include "platform/net.h"

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tw::platform {

int openSocket(int domain, int type, int protocol) {
  return ::socket(domain, type | SOCK_CLOEXEC, protocol);
}

int acceptSocket(int listenFd, sockaddr* addr, socklen_t* len) {
  for (;;) {
    int fd = ::accept4(listenFd, addr, len, SOCK_CLOEXEC);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

bool transientAcceptError(int err) {
  return err == EINTR || err == ECONNABORTED || err == EMFILE || err == ENFILE || err == ENOBUFS ||
         err == ENOMEM;
}

void closeSocket(int fd) {
  if (fd >= 0) ::close(fd);
}

ssize_t sendSome(int fd, const void* data, size_t len) {
  for (;;) {
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n >= 0 || errno != EINTR) return n;
  }
}

ssize_t sendPiecesSome(int fd, const iovec* pieces, int count) {
  msghdr m{};
  m.msg_iov = const_cast<iovec*>(pieces);
  m.msg_iovlen = static_cast<size_t>(count);
  for (;;) {
    ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (n >= 0 || errno != EINTR) return n;
  }
}

ErrorCode sendAll(int fd, const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (len > 0) {
    ssize_t n = sendSome(fd, p, len);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (waitWritable(fd, -1) != WaitResult::Ready) return lastSocketError();
        continue;
      }
      return lastSocketError();
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return ERROR_SUCCESS;
}

ssize_t recvSome(int fd, void* data, size_t len) {
  for (;;) {
    ssize_t n = ::recv(fd, data, len, 0);
    if (n >= 0 || errno != EINTR) return n;
  }
}

static WaitResult waitFor(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, ms);
    if (r > 0) return (p.revents & POLLNVAL) ? WaitResult::Error : WaitResult::Ready;
    if (r == 0) return WaitResult::Timeout;
    if (errno != EINTR) return WaitResult::Error;
  }
}

WaitResult waitReadable(int fd, int ms) { return waitFor(fd, POLLIN, ms); }
WaitResult waitWritable(int fd, int ms) { return waitFor(fd, POLLOUT, ms); }

bool setNoDelay(int fd, bool on) {
  int v = on ? 1 : 0;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) == 0;
}

ssize_t sendDatagram(int fd, const void* data, size_t len, const sockaddr* to, socklen_t toLength) {
  for (;;) {
    ssize_t n = ::sendto(fd, data, len, MSG_NOSIGNAL, to, toLength);
    if (n >= 0 || errno != EINTR) return n;
  }
}

DatagramResult receiveDatagram(int fd, void* data, size_t len, int ms, size_t& received,
                               sockaddr_storage* from) {
  received = 0;
  switch (waitReadable(fd, ms)) {
    case WaitResult::Timeout: return DatagramResult::Timeout;
    case WaitResult::Error: return DatagramResult::Error;
    case WaitResult::Ready: break;
  }
  iovec piece{data, len};
  msghdr m{};
  sockaddr_storage sender{};
  m.msg_name = &sender;
  m.msg_namelen = sizeof sender;
  m.msg_iov = &piece;
  m.msg_iovlen = 1;
  ssize_t n;
  do {
    // MSG_DONTWAIT: a datagram that poll() saw may be gone (a bad checksum).
    n = ::recvmsg(fd, &m, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? DatagramResult::Timeout : DatagramResult::Error;
  if (from) *from = sender;
  // Linux stores the first len bytes and drops the rest without an error;
  // MSG_TRUNC in the flags is the only sign.
  if (m.msg_flags & MSG_TRUNC) {
    received = len;
    return DatagramResult::TooLong;
  }
  received = static_cast<size_t>(n);
  return DatagramResult::Received;
}

bool localAddress(int fd, sockaddr_storage& address) {
  socklen_t len = sizeof address;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len) == 0;
}

bool setNonBlocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

}  // namespace tw::platform
