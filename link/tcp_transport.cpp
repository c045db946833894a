/*
 * Moves the bytes of one link over a TCP socket, raw or through mbedTLS. The plain path resolves
 * the host, tries its addresses in turn and keeps a blocking descriptor in socket_. The TLS path
 * loads credentials, seeds the random generator, connects, then configures the session and runs
 * the handshake; its non-blocking descriptor lives in tlsFd_. TLS reads and writes repeat one step
 * under tlsMutex_ and poll outside it. Shutdown has two stages: close() sets closing_, says
 * goodbye and shuts the socket down, while the descriptors are released later by freeSSL() or the
 * destructor, once no thread uses them.
 */
#include "link/tcp_transport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <wx/log.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include "common/Application.h"
#include "link/key_password.h"
#include "link/tls_setup.h"
#include "platform/arp.h"
#include "platform/net.h"

namespace tw {

namespace {

// The plain path spends this on each address, so three silent addresses take about 21 seconds. The
// TLS path ends its walk at the first address it has to wait for, so it spends this once.
constexpr int CONNECT_TIMEOUT_MS = 7000;
// Retries after the first attempt: with the default delay of 333 ms, recv() gives up after 16
// calls and about 5 seconds.
constexpr int NO_BUFFER_RETRIES = 15;

// Key passwords that opened a client certificate's key for a TCP server.
KeyPasswordCache& keyPasswordCache() {
  // One cache for the whole process, built on first use and shared by the transports, so an entry
  // outlives the transport that added it.
  static KeyPasswordCache cache;
  return cache;
}

// The socket error behind the last failed TLS call of this thread: the bio
// records it, since errno is overwritten by the waits in between.
thread_local int tlsSocketErrno = 0;

// "[fe80::1]" as the manual list writes it: the resolver wants the address
// without brackets. The transport keeps the text as written, because the
// duplicate test and the close by host and port compare it that way.
std::string resolvableHost(const std::string& host) {
  // "[fe80::1]" has 9 characters and yields the 7 between the brackets. The size test leaves "[]"
  // as it is, so the result is never emptied here.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

// Adds the socket context to the shared session. net.fd is only a copy of the number held in
// tlsFd_.
struct TCPTransport::Tls : TlsSession {
  mbedtls_net_context net;

  Tls() { mbedtls_net_init(&net); }
  ~Tls() {
    // The descriptor is closed by its owner, never here.
    net.fd = -1;
    // This call closes a descriptor other than -1. Without the line above, closeDescriptors()
    // would close the same number a second time, perhaps after another thread had been given it.
    mbedtls_net_free(&net);
  }
};

// With socket -1 nothing is set up and connect() does the work later. A secure accepted socket
// blocks here for its handshake; a constructor has no result to return, so a failure shows only
// through the log and markSetupFailed().
TCPTransport::TCPTransport(int socket, Application* application, const wxString& host, int port, bool secure,
                           const std::atomic<bool>* stopFlag)
    : Transport(application, host, port, secure), socket_(socket), receiveFlags_(MSG_WAITALL), stopFlag_(stopFlag) {
  if (socket >= 0) {
    ::fcntl(socket, F_SETFD, FD_CLOEXEC);
    platform::setNoDelay(socket);
    if (secure) setupPassedInSecureSocket();
  }
}

TCPTransport::~TCPTransport() { closeDescriptors(); }

// An outgoing TLS link sets only tlsFd_, a plain link only socket_, and an accepted TLS link has
// the same number in both.
int TCPTransport::linkSocket() const {
  int fd = tlsFd_.load();
  return fd >= 0 ? fd : socket_.load();
}

bool TCPTransport::isClosed() { return socket_.load() == -1; }

wxString TCPTransport::connect() { return isSecure() ? connectSSL() : connectPlain(); }

void TCPTransport::close() {
  // Set before the shutdown, so that a sslRead() or sslWrite() woken by it returns 0, an orderly
  // end, instead of an error.
  closing_ = true;
  if (isSecure()) {
    // Must precede the shutdown, after which nothing can be sent. The session is looked up through
    // a lambda because it may only be touched under tlsMutex_, which sendCloseNotify takes for
    // each attempt.
    sendCloseNotify(
        tlsMutex_, [this] { return tls_.get(); }, CLOSE_NOTIFY_BUDGET_MS,
        [this](int ret, int ms) { waitSocket(ret == MBEDTLS_ERR_SSL_WANT_WRITE, ms); });
  }
  // Shut down only: the descriptor stays ours until the threads are joined,
  // so a late read cannot reach a file that reused its number.
  int fd = linkSocket();
  // Also wakes threads blocked in recv() or poll() on this socket, so they can be joined.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// Safe to repeat: exchange() leaves -1 behind, so the destructor after freeSSL() finds nothing
// more to close.
void TCPTransport::closeDescriptors() {
  int tfd = -1;
  {
    std::lock_guard<std::mutex> lock(tlsMutex_);
    tfd = tlsFd_.exchange(-1);
    // Freed under the lock, so a TLS step in progress finishes first; later steps find a null
    // session and return an error code.
    tls_.reset();
  }
  int s = socket_.exchange(-1);
  if (tfd >= 0) ::close(tfd);
  // An accepted TLS socket is in both members. If both hold 12, the line above has closed 12 and
  // this one must not.
  if (s >= 0 && s != tfd) ::close(s);
}

void TCPTransport::freeSSL() { closeDescriptors(); }

// The argument is ignored. The value is the latest failure of either direction and is not reset by
// a later success.
int32_t TCPTransport::getLastSSLError(int32_t) { return lastSSLError_.load(); }

// Neither member is guarded by a lock, so call this before a receive thread starts.
void TCPTransport::setRecvCall(RecvCall call, int noBufferRetryDelayMs) {
  recvCall_ = std::move(call);
  noBufferRetryDelayMs_ = noBufferRetryDelayMs;
}

// Repeats one read until it gives data, end of stream (0) or a lasting error (-1 with errno set).
// The descriptor is read once, so all retries use the same one.
int32_t TCPTransport::receive(const std::function<ssize_t(int fd)>& call) {
  int fd = socket_.load();
  int retries = 0;
  for (;;) {
    ssize_t n = call(fd);
    if (n >= 0) return static_cast<int32_t>(n);
    // Kept at once, because the sleep and the log call below may overwrite errno.
    int err = errno;
    // A signal is no shortage of buffers, so it does not use up a retry.
    if (err == EINTR) continue;
    if (platform::socketErrorFromErrno(err) == platform::WSAENOBUFS && retries < NO_BUFFER_RETRIES) {
      ++retries;
      std::this_thread::sleep_for(std::chrono::milliseconds(noBufferRetryDelayMs_));
      wxLogError("%s", "tcp recv unable to allocate buffer, you are running out of resources!");
      continue;
    }
    // Callers read the cause from errno, so it gets back the value of the failed read.
    errno = err;
    return -1;
  }
}

// receiveFlags_ holds MSG_WAITALL, so the kernel waits for the full length. A shorter count comes
// from end of stream, an error or a signal after some bytes had arrived.
int32_t TCPTransport::recv(void* buffer, int32_t length) {
  return receive([&](int fd) {
    return recvCall_ ? recvCall_(fd, buffer, static_cast<size_t>(length), receiveFlags_)
                     : ::recv(fd, buffer, static_cast<size_t>(length), receiveFlags_);
  });
}

int32_t TCPTransport::recvPieces(const iovec* pieces, int count) {
  // Whatever has arrived, so no MSG_WAITALL here.
  return receive([&](int fd) -> ssize_t {
    // The replaced call takes a single buffer, so only the first piece is filled and count must be
    // at least 1.
    if (recvCall_) return recvCall_(fd, pieces[0].iov_base, pieces[0].iov_len, 0);
    // recvmsg fills the pieces in order: with pieces of 48 and 1024 bytes and 60 bytes waiting,
    // the first gets 48 and the second 12. The result is the total, 60.
    msghdr m{};
    m.msg_iov = const_cast<iovec*>(pieces);
    m.msg_iovlen = static_cast<size_t>(count);
    return ::recvmsg(fd, &m, 0);
  });
}

int32_t TCPTransport::send(const void* buffer, int32_t length) {
  return static_cast<int32_t>(platform::sendSome(socket_.load(), buffer, static_cast<size_t>(length)));
}

int32_t TCPTransport::sendPieces(const iovec* pieces, int count) {
  return static_cast<int32_t>(platform::sendPiecesSome(socket_.load(), pieces, count));
}

// Returns 1 when the socket is ready, 0 when ms ran out and -1 on a poll error or without a
// descriptor. A hang-up or socket error counts as ready too, so the caller repeats its TLS call
// and learns the cause there.
int TCPTransport::waitSocket(bool forWrite, int ms) {
  int fd = tlsFd_.load();
  if (fd < 0) return -1;
  pollfd p{fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  int r;
  do {
    // A signal starts the wait again with the full ms, so callers with an overall limit check
    // their own clock.
    r = ::poll(&p, 1, ms);
  } while (r < 0 && errno == EINTR);
  return r;
}

// mbedTLS calls this from inside its own calls, so tlsMutex_ is already held and must not be taken
// here. MSG_NOSIGNAL turns a broken connection into EPIPE instead of a SIGPIPE that would end the
// process.
int TCPTransport::bioSend(void* ctx, const unsigned char* buf, size_t len) {
  auto* self = static_cast<TCPTransport*>(ctx);
  int fd = self->tlsFd_.load();
  if (fd < 0) return MBEDTLS_ERR_NET_INVALID_CONTEXT;
  // A record that others follow at once waits for them in the socket, so
  // a frame leaves in full segments: fewer packets through the stack and
  // fewer wake-ups of the peer.
  ssize_t n = ::send(fd, buf, len, MSG_NOSIGNAL | (self->moreRecordsFollow() ? MSG_MORE : 0));
  // May be less than len; mbedTLS keeps the rest of the record and offers it again on the next
  // call.
  if (n >= 0) return static_cast<int>(n);
  // The socket is non-blocking, so a full send buffer is normal. This code makes the caller
  // release the lock and poll for room.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return MBEDTLS_ERR_SSL_WANT_WRITE;
  tlsSocketErrno = errno;
  if (errno == EPIPE || errno == ECONNRESET) return MBEDTLS_ERR_NET_CONN_RESET;
  return MBEDTLS_ERR_NET_SEND_FAILED;
}

// The reading twin of bioSend, also run with tlsMutex_ held. A result of 0 means the peer ended
// the stream, which mbedTLS reports to its caller as an error of its own.
int TCPTransport::bioRecv(void* ctx, unsigned char* buf, size_t len) {
  auto* self = static_cast<TCPTransport*>(ctx);
  int fd = self->tlsFd_.load();
  if (fd < 0) return MBEDTLS_ERR_NET_INVALID_CONTEXT;
  ssize_t n = ::recv(fd, buf, len, 0);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return MBEDTLS_ERR_SSL_WANT_READ;
  tlsSocketErrno = errno;
  if (errno == EPIPE || errno == ECONNRESET) return MBEDTLS_ERR_NET_CONN_RESET;
  return MBEDTLS_ERR_NET_RECV_FAILED;
}

int32_t TCPTransport::sslRead(void* buffer, int32_t length) {
  // Cleared first, so that a pure TLS failure leaves errno 0 below and not the socket error of an
  // earlier call.
  tlsSocketErrno = 0;
  for (;;) {
    // Tested in each round, so a reader on a quiet link notices close() after one wait at the
    // latest, even if the shutdown did not wake it.
    if (closing_) return 0;
    int ret;
    bool pending;
    {
      // Held for one non-blocking step only, so the sending thread gets its turn while this one
      // waits.
      std::lock_guard<std::mutex> lock(tlsMutex_);
      ret = tlsReadStep(tls_.get(), buffer, static_cast<size_t>(length), pending);
    }
    if (ret >= 0) return ret;
    if (tlsWants(ret) || ret == MBEDTLS_ERR_SSL_TIMEOUT) {
      // With pending set, mbedTLS already holds input that poll() cannot see. Waiting then could
      // stall for the full time although data is there. The direction follows ret, since a read
      // may first have to write.
      if (!pending) waitSocket(ret == MBEDTLS_ERR_SSL_WANT_WRITE, TLS_WAIT_MS);
      continue;
    }
    lastSSLError_ = ret;
    // Tested again, because close() may have caused this very failure while the step ran.
    if (closing_) return 0;
    errno = tlsSocketErrno;
    return ret;
  }
}

// May accept fewer bytes than length: mbedTLS writes at most one record per call, 16384 bytes by
// default, so a 40000-byte buffer takes several calls. The caller goes on from the returned count.
int32_t TCPTransport::sslWrite(const void* buffer, int32_t length) {
  tlsSocketErrno = 0;
  for (;;) {
    if (closing_) return 0;
    int ret;
    bool pending;
    {
      std::lock_guard<std::mutex> lock(tlsMutex_);
      // After a want code mbedTLS expects the same buffer and length again, as the unfinished
      // record is still queued. The loop keeps both unchanged, and no second writer may step in
      // between.
      ret = tlsWriteStep(tls_.get(), buffer, static_cast<size_t>(length), pending);
    }
    if (ret >= 0) return ret;
    if (tlsWants(ret)) {
      if (!pending) waitSocket(ret == MBEDTLS_ERR_SSL_WANT_WRITE, TLS_WAIT_MS);
      continue;
    }
    lastSSLError_ = ret;
    if (closing_) return 0;
    errno = tlsSocketErrno;
    return ret;
  }
}

// Works for both kinds of link through linkSocket(), and turns a failure into -1.
int32_t TCPTransport::getPeerName(sockaddr* address, socklen_t* length) {
  int fd = linkSocket();
  if (fd < 0) return -1;
  return ::getpeername(fd, address, length) == 0 ? 0 : -1;
}

wxString TCPTransport::getPeerCertificateInfo() {
  if (!isSecure()) return {};
  std::lock_guard<std::mutex> lock(tlsMutex_);
  return peerCertificateLine(tls_.get());
}

wxString TCPTransport::getCipherSuite() {
  std::lock_guard<std::mutex> lock(tlsMutex_);
  // tls_ exists from initSSL() on, but a suite is agreed only when the handshake is done, which
  // sessionReady marks.
  if (!tls_ || !tls_->sessionReady) return {};
  return wxString::FromUTF8(mbedtls_ssl_get_ciphersuite(&tls_->ssl));
}

bool TCPTransport::setBlocking(int socket, bool blocking) { return platform::setNonBlocking(socket, !blocking); }

int TCPTransport::resolveHostOrMac(const std::string& hostText, const std::string& port, int family, int socktype,
                                   int protocol, int flags, std::vector<Address>& out, bool& isMac) {
  out.clear();
  const std::string host = resolvableHost(hostText);
  // Only the length and the colons are tested, so text such as "zz:zz:zz:zz:zz:zz" also counts as
  // a MAC, finds no row and fails instead of reaching the resolver. The length comes first and
  // protects the indexing.
  isMac = host.size() == 17 && host[2] == ':' && host[5] == ':' && host[8] == ':' && host[11] == ':' &&
          host[14] == ':';
  if (isMac) {
    std::vector<platform::ArpRow> rows;
    if (platform::readArpTable(rows) != platform::ERROR_SUCCESS) return -1;
    for (const auto& row : rows) {
      if (row.type != platform::ARP_TYPE_DYNAMIC && row.type != platform::ARP_TYPE_STATIC) continue;
      if (row.physLength != 6) continue;
      char mac[18];
      // "%02x" pads and writes lower case: bytes 0, 26, 43 start the text with "00:1a:2b". That
      // makes 17 characters plus the terminator, exactly the 18 of the buffer.
      std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", row.phys[0], row.phys[1], row.phys[2],
                    row.phys[3], row.phys[4], row.phys[5]);
      if (host != mac) continue;
      Address a;
      a.family = AF_INET;
      a.socktype = SOCK_STREAM;
      a.protocol = IPPROTO_TCP;
      auto* sin = reinterpret_cast<sockaddr_in*>(&a.addr);
      sin->sin_family = AF_INET;
      // Copied without conversion, so the row must already hold network byte order. The port below
      // starts as text and needs htons.
      sin->sin_addr.s_addr = row.ipv4;
      sin->sin_port = htons(static_cast<uint16_t>(std::strtoul(port.c_str(), nullptr, 10)));
      a.length = sizeof(sockaddr_in);
      out.push_back(a);
      return 0;
    }
    // glibc also uses -1 for one getaddrinfo error, so callers must look at isMac before they turn
    // the code into text.
    return -1;
  }
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  hints.ai_protocol = protocol;
  hints.ai_flags = flags;
  addrinfo* list = nullptr;
  int err = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (err != 0) return err;
  for (addrinfo* p = list; p; p = p->ai_next) {
    // An address larger than the storage would overrun the copy below.
    if (p->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address a;
    a.family = p->ai_family;
    a.socktype = p->ai_socktype;
    a.protocol = p->ai_protocol;
    std::memcpy(&a.addr, p->ai_addr, p->ai_addrlen);
    a.length = p->ai_addrlen;
    out.push_back(a);
  }
  ::freeaddrinfo(list);
  return 0;
}

// Leaves fd blocking on success, which receive() depends on: it treats EAGAIN as a failure. On
// failure the mode is undefined, which does not matter as the caller closes fd.
bool TCPTransport::connectNonBlocking(int fd, const sockaddr* addr, socklen_t length) {
  if (!platform::setNonBlocking(fd, true)) return false;
  if (::connect(fd, addr, length) == 0) return platform::setNonBlocking(fd, false);
  // In both cases the kernel goes on connecting in the background; other errors are final.
  if (errno != EINPROGRESS && errno != EINTR) return false;
  if (platform::waitWritable(fd, CONNECT_TIMEOUT_MS) != platform::WaitResult::Ready) return false;
  // A socket becomes writable when its connection fails as well, so only SO_ERROR tells the two
  // apart.
  int pending = 0;
  socklen_t len = sizeof pending;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) != 0 || pending != 0) return false;
  return platform::setNonBlocking(fd, false);
}

wxString TCPTransport::connectPlain() {
  const std::string host = utf8Bytes(getHost());
  const std::string portText = std::to_string(getPort());
  std::vector<Address> addrs;
  bool isMac = false;
  // AI_NUMERICSERV spares a service lookup, as the port is already digits. AI_ADDRCONFIG drops
  // address families this machine has no address for.
  int err = resolveHostOrMac(host, portText, AF_UNSPEC, SOCK_STREAM, IPPROTO_TCP, AI_ADDRCONFIG | AI_NUMERICSERV,
                             addrs, isMac);
  if (err != 0 || addrs.empty()) {
    wxString reason = isMac ? wxString("MAC error") : textFromLocal(::gai_strerror(err));
    return wxString::Format("Error '%s' getaddrinfo failed for %s:%s", reason, getHost(), portText);
  }
  // Tried in the resolver's order until one connects; a failed address costs its own socket and
  // nothing more.
  for (const auto& a : addrs) {
    int fd = platform::openSocket(a.family, a.socktype, a.protocol);
    if (fd < 0) continue;
    if (!platform::setNoDelay(fd) || !connectNonBlocking(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.length)) {
      ::close(fd);
      socket_ = -1;
      continue;
    }
    // Stored only when connected and blocking again, so other threads never see a half-open
    // socket.
    socket_ = fd;
    return {};
  }
  return wxString::Format("Could not connect to %s:%d", getHost(), getPort());
}

int TCPTransport::connectWithTimeout(mbedtls_net_context* ctx, const char* host, const char* port, int proto,
                                     uint32_t ms) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = proto == MBEDTLS_NET_PROTO_UDP ? SOCK_DGRAM : SOCK_STREAM;
  hints.ai_protocol = proto == MBEDTLS_NET_PROTO_UDP ? IPPROTO_UDP : IPPROTO_TCP;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host, port, &hints, &list) != 0) return MBEDTLS_ERR_NET_UNKNOWN_HOST;

  int ret = MBEDTLS_ERR_NET_UNKNOWN_HOST;
  int fd = -1;
  for (addrinfo* cur = list; cur; cur = cur->ai_next) {
    fd = platform::openSocket(cur->ai_family, cur->ai_socktype, cur->ai_protocol);
    if (fd < 0) {
      ret = MBEDTLS_ERR_NET_SOCKET_FAILED;
      continue;
    }
    // Unlike a refused connection, this ends the walk: the remaining addresses are not tried.
    if (!platform::setNonBlocking(fd, true)) {
      ::close(fd);
      fd = -1;
      ret = MBEDTLS_ERR_NET_CONNECT_FAILED;
      break;
    }
    if (::connect(fd, cur->ai_addr, cur->ai_addrlen) == 0) {
      ret = 0;
      break;
    }
    if (errno == EINPROGRESS || errno == EINTR) {
      // The walk ends with this address whatever the outcome.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      pollfd p{fd, POLLOUT, 0};
      int r;
      for (;;) {
        // A negative timeout makes poll() wait without limit, the meaning of ms = 0.
        int wait = -1;
        if (ms > 0) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
          // Recomputed after each signal: with 7000 ms and an interruption after 2500, the next
          // poll gets 4500. The floor of 0 matters, since a negative remainder would mean no
          // limit.
          wait = static_cast<int>(std::max<long long>(0, left.count()));
        }
        r = ::poll(&p, 1, wait);
        if (r >= 0 || errno != EINTR) break;
      }
      int pending = 0;
      socklen_t len = sizeof pending;
      // r is 0 on timeout, and then SO_ERROR would still be 0, so both have to be tested.
      if (r == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) == 0 && pending == 0) {
        ret = 0;
      } else {
        ::close(fd);
        fd = -1;
        ret = MBEDTLS_ERR_NET_CONNECT_FAILED;
      }
      break;
    }
    ::close(fd);
    fd = -1;
    // Refused at once: keep the code in case this was the last address and go on with the next.
    ret = MBEDTLS_ERR_NET_CONNECT_FAILED;
  }
  ::freeaddrinfo(list);
  // Leaves the descriptor blocking, as connectNonBlocking does; setUpSession switches it to
  // non-blocking for TLS.
  if (ret == 0 && !platform::setNonBlocking(fd, false)) {
    ::close(fd);
    fd = -1;
    ret = MBEDTLS_ERR_NET_CONNECT_FAILED;
  }
  ctx->fd = ret == 0 ? fd : -1;
  return ret;
}

wxString TCPTransport::tlsErrorText(const char* format, int code) {
  // The format must take the code, host, port and reason in this order. mbedTLS codes are negative
  // and the formats write the minus themselves: -9984 becomes 9984 and prints as -0x2700.
  return wxString::Format(format, std::abs(code), getHost(), getPort(), tlsReason(code));
}

// "host:port|" picks a client certificate entry for this server.
wxString TCPTransport::clientCertHostKey() const {
  return wxString::Format("%s:%u|", getHost(), static_cast<unsigned>(getPort()));
}

wxString TCPTransport::selectAppropriateSSLClientCert(const wxString& setting) {
  return selectClientCertPath(setting, clientCertHostKey());
}

// Starts a fresh session and fills in its credentials. ok turns true only at the very end;
// otherwise the returned text says why.
wxString TCPTransport::initSSL(bool& ok) {
  ok = false;
  {
    std::lock_guard<std::mutex> lock(tlsMutex_);
    // Replaces and frees an earlier session, hence the lock. The new one has sessionReady unset,
    // so other threads cannot use it until setUpSession is done.
    tls_ = std::make_unique<Tls>();
  }
  TlsCredentialTexts texts;
  texts.clientCert = [this](int code) {
    return tlsErrorText("Error -0x%04x loading client certificate when connecting to %s:%d, %s", code);
  };
  texts.clientKey = [this](int code, const wxString& path) {
    return wxString::Format("Error -0x%04x loading client certificate privatekey (%s) connecting to %s:%d, %s",
                            std::abs(code), path, getHost(), getPort(), tlsReason(code));
  };
  texts.missingCaFile = wxString::Format(
      "You must specify the SSLCAFile in the settings when connecting to %s:%d. In the client right click USB "
      "Hubs->Advanced Settings->Certificate Authority File",
      getHost(), getPort());
  texts.caFile = [this](int code) {
    return tlsErrorText(
        "Error -0x%04x loading CA certificate when connecting to %s:%d, %s. Double-check the setting USB "
        "Hubs->Advanced Settings->Certificate Authority File",
        code);
  };
  // Runs without tlsMutex_, because it may wait for the user to type a password and close() must
  // be able to take the lock meanwhile.
  const wxString failure = loadTlsCredentials(
      *tls_, application(), clientCertHostKey(),
      keyPasswordCache(), [this](char* buffer, size_t capacity) { requestKeyPassword(buffer, capacity); }, texts);
  if (!failure.empty()) return failure;
  ok = true;
  return {};
}

// Drives the handshake step by step, with the lock free during waits. Without a stop flag each
// wait has its own TLS_WAIT_MS limit; with one, a single deadline covers them all.
int TCPTransport::handshake() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ACCEPTED_HANDSHAKE_LIMIT_MS);
  for (;;) {
    int ret;
    {
      std::lock_guard<std::mutex> lock(tlsMutex_);
      ret = mbedtls_ssl_handshake(&tls_->ssl);
    }
    if (ret == 0 || !tlsWants(ret)) return ret;
    if (!stopFlag_) {
      int r = waitSocket(ret == MBEDTLS_ERR_SSL_WANT_WRITE, TLS_WAIT_MS);
      if (r == 0) return MBEDTLS_ERR_SSL_TIMEOUT;
      if (r < 0) return MBEDTLS_ERR_NET_RECV_FAILED;
      continue;
    }
    // On the listener's thread: short waits so a stop is seen, and one limit
    // for the whole handshake however the peer paces its bytes.
    int r = 0;
    // Polls in slices of 250 ms, so a raised flag is seen within about a quarter of a second. ret
    // still names the direction of the last step, so it stays valid for each slice.
    while (r == 0) {
      if (stopFlag_->load() || std::chrono::steady_clock::now() >= deadline) return MBEDTLS_ERR_SSL_TIMEOUT;
      r = waitSocket(ret == MBEDTLS_ERR_SSL_WANT_WRITE, 250);
    }
    if (r < 0) return MBEDTLS_ERR_NET_RECV_FAILED;
  }
}

// Needs loaded credentials, a seeded generator and the connected descriptor in both net.fd and
// tlsFd_. failedStep is set ahead of each stage, so it names the one that failed; on success it
// has no meaning.
int TCPTransport::setUpSession(Step& failedStep) {
  Tls& t = *tls_;
  failedStep = Step::Blocking;
  int ret = mbedtls_net_set_nonblock(&t.net);
  if (ret != 0) return ret;
  platform::setNoDelay(t.net.fd);

  failedStep = Step::Defaults;
  // Has to come before the other settings, since it fills the whole configuration and would
  // overwrite them.
  ret = mbedtls_ssl_config_defaults(&t.conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT);
  if (ret != 0) return ret;
  mbedtls_ssl_conf_read_timeout(&t.conf, TLS_WAIT_MS);
  ret = configureVerifiedClient(t);
  if (ret != 0) return ret;

  failedStep = Step::Setup;
  {
    std::lock_guard<std::mutex> lock(tlsMutex_);
    ret = mbedtls_ssl_setup(&t.ssl, &t.conf);
    // The callbacks get this transport, not the net context, and read tlsFd_. That is why tlsFd_
    // must be stored before the handshake.
    if (ret == 0) mbedtls_ssl_set_bio(&t.ssl, this, bioSend, bioRecv, nullptr);
  }
  if (ret != 0) return ret;

  failedStep = Step::Handshake;
  ret = handshake();
  if (ret != 0) return ret;
  std::lock_guard<std::mutex> lock(tlsMutex_);
  // Last on purpose: this opens the session to reads, writes, the close notify and the certificate
  // queries, which would disturb an unfinished handshake.
  t.sessionReady = true;
  return 0;
}

wxString TCPTransport::connectSSL() {
  bool ok = false;
  wxString err = initSSL(ok);
  if (!ok) return err;
  Tls& t = *tls_;
  // The handshake draws its random numbers from this generator, so it must be seeded first.
  int ret = mbedtls_ctr_drbg_seed(&t.drbg, mbedtls_entropy_func, &t.entropy, nullptr, 0);
  if (ret != 0) return tlsErrorText("Error -0x%04x calling ssl entropy seed when connect to %s:%d, %s", ret);

  ret = connectWithTimeout(&t.net, resolvableHost(utf8Bytes(getHost())).c_str(), std::to_string(getPort()).c_str(),
                           MBEDTLS_NET_PROTO_TCP, CONNECT_TIMEOUT_MS);
  if (ret != 0) return tlsErrorText("Error -0x%04x calling ssl net connect to %s:%d, %s", ret);
  // From here closeDescriptors() owns the descriptor, so the failures below can simply return.
  tlsFd_ = t.net.fd;

  Step step;
  ret = setUpSession(step);
  if (ret == 0) return {};
  switch (step) {
    case Step::Blocking:
      return tlsErrorText("Error -0x%04x setting ssl blocking when connect to %s:%d, %s", ret);
    case Step::Defaults:
      return tlsErrorText("Error -0x%04x setting ssl config defaults when connecting to %s:%d, %s", ret);
    case Step::Setup:
      return tlsErrorText("Error -0x%04x calling ssl setup when connecting to %s:%d, %s", ret);
    default:
      return tlsErrorText("Error -0x%04x during SSL handshake when connecting to %s:%d, %s", ret);
  }
}

// The same sequence as connectSSL() without the connect, as the peer is already there. Errors are
// logged, because the constructor that calls this cannot return them.
void TCPTransport::setupPassedInSecureSocket() {
  bool ok = false;
  wxString err = initSSL(ok);
  if (!ok) {
    wxLogMessage("%s", err);
    markSetupFailed();
    return;
  }
  Tls& t = *tls_;
  // The number now stands in three places, but only closeDescriptors() closes it.
  t.net.fd = socket_.load();
  tlsFd_ = t.net.fd;
  int ret = mbedtls_ctr_drbg_seed(&t.drbg, mbedtls_entropy_func, &t.entropy, nullptr, 0);
  if (ret != 0) {
    wxLogMessage("%s", tlsErrorText("Reverse SSL Error -0x%04x calling ssl entropy seed when connect to %s:%d, %s", ret));
    markSetupFailed();
    return;
  }
  Step step;
  ret = setUpSession(step);
  if (ret == 0) return;
  // The handshake text is the default; the earlier stages replace it below.
  const char* format = "Reverse SSL Error -0x%04x during SSL handshake when connecting to %s:%d, %s";
  if (step == Step::Blocking) format = "Reverse SSL Error -0x%04x setting ssl blocking when connect to %s:%d, %s";
  if (step == Step::Defaults)
    format = "Reverse SSL Error -0x%04x setting ssl config defaults when connecting to %s:%d, %s";
  if (step == Step::Setup) format = "Reverse SSL Error -0x%04x calling ssl setup when connecting to %s:%d, %s";
  wxLogMessage("%s", tlsErrorText(format, ret));
  markSetupFailed();
}

void TCPTransport::requestKeyPassword(char* buffer, size_t capacity) {
  // The qualifier is needed: the plain name would find this member and not the free function.
  tw::requestKeyPassword(application(), buffer, capacity);
}

void TCPTransport::clearKeyPasswordCache() { keyPasswordCache().clear(); }

}  // namespace tw
