#pragma once
// A raw caller of the client's control socket, for tests and benchmarks that
// must get past the client's own request checks (oversize requests, many
// idle callers) or measure the socket without them.
#include <cstdio>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tw::test {

// A connected SEQPACKET socket to path, or -1.
inline int connectSeqpacket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the client listens at path. Its socket file appears when the
// socket is bound, a moment before it listens, so a caller that only waits
// for the file can still be refused.
inline bool acceptsCallers(const std::string& path) {
  int fd = connectSeqpacket(path);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace tw::test
