#pragma once
// Socket basics shared by every network user of the client: sockets are
// close-on-exec, sends never raise SIGPIPE, waits use poll() (no FD_SETSIZE
// limit), and errors come back as Winsock numbers.
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "platform/errors.h"

namespace tw::platform {

// socket() with SOCK_CLOEXEC; -1 on failure (lastSocketError() tells why).
int openSocket(int domain, int type, int protocol);
// accept() with SOCK_CLOEXEC.
int acceptSocket(int listenFd, sockaddr* addr, socklen_t* len);
// An accept() failure that a listener retries shortly: out of descriptors or
// memory, or a caller gone before it was taken.
bool transientAcceptError(int err);
void closeSocket(int fd);

// One send() with MSG_NOSIGNAL, retried on EINTR. Returns bytes sent or -1.
ssize_t sendSome(int fd, const void* data, size_t len);
// One sendmsg() of the pieces in order (a gather write), with MSG_NOSIGNAL,
// retried on EINTR. Returns bytes sent or -1.
ssize_t sendPiecesSome(int fd, const iovec* pieces, int count);
// Sends every byte, repeating only for the rest of a partial write.
// Returns 0 or the Winsock error.
ErrorCode sendAll(int fd, const void* data, size_t len);
// One recv(), retried on EINTR. Returns bytes read, 0 at end of stream, -1 on error.
ssize_t recvSome(int fd, void* data, size_t len);

enum class WaitResult { Ready, Timeout, Error };
// Waits until fd is readable (or has an error/hang-up pending). ms < 0 waits forever.
WaitResult waitReadable(int fd, int ms);
WaitResult waitWritable(int fd, int ms);

bool setNoDelay(int fd, bool on = true);

// UDP. One sendto() with MSG_NOSIGNAL, retried on EINTR. Returns bytes sent or -1.
ssize_t sendDatagram(int fd, const void* data, size_t len, const sockaddr* to, socklen_t toLength);
enum class DatagramResult { Received, Timeout, TooLong, Error };
// Waits up to ms (poll) and receives one datagram into data. A datagram
// longer than len is consumed and reported as TooLong, not cut short
// silently; `received` is its stored length (at most len). `from` (optional)
// takes the sender. Error leaves errno set.
DatagramResult receiveDatagram(int fd, void* data, size_t len, int ms, size_t& received,
                               sockaddr_storage* from = nullptr);
// The socket's own address; false when the system cannot tell.
bool localAddress(int fd, sockaddr_storage& address);
bool setNonBlocking(int fd, bool on);

}  // namespace tw::platform
