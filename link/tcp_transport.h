#pragma once
// The transport over one TCP connection, plain or TLS (mbedTLS). Built
// unconnected for servers the client reaches itself, or on a socket that a
// reverse listener accepted (a secure one runs its handshake at once).
//
// TLS threading: one mbedTLS session is used by the receive thread, the send
// thread and whoever asks for the peer certificate. A per-transport mutex is
// held around every mbedtls_ssl_* call and never while waiting; the socket is
// non-blocking and the waits are poll()s outside the lock.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

#include "link/transport.h"

struct mbedtls_net_context;

namespace tw {

class TCPTransport : public Transport {
 public:
  // socket: an accepted socket, or -1 for a transport that connects later.
  // stopFlag: the accepting listener's stop flag. With it, the handshake on
  // an accepted socket gives up when the flag is set or after
  // ACCEPTED_HANDSHAKE_LIMIT_MS, so a silent or trickling peer cannot hold
  // the listener.
  TCPTransport(int socket, Application* application, const wxString& host, int port, bool secure,
               const std::atomic<bool>* stopFlag = nullptr);
  static constexpr int ACCEPTED_HANDSHAKE_LIMIT_MS = 10000;
  ~TCPTransport() override;

  bool isClosed() override;
  wxString connect() override;
  void close() override;
  wxString getPeerCertificateInfo() override;
  // Name of the negotiated TLS cipher suite; empty without a session.
  wxString getCipherSuite();
  void freeSSL() override;
  int32_t getLastSSLError(int32_t result) override;
  int32_t recv(void* buffer, int32_t length) override;
  int32_t sslRead(void* buffer, int32_t length) override;
  int32_t send(const void* buffer, int32_t length) override;
  int32_t sslWrite(const void* buffer, int32_t length) override;
  int32_t getPeerName(sockaddr* address, socklen_t* length) override;
  int32_t sendPieces(const iovec* pieces, int count) override;
  int32_t recvPieces(const iovec* pieces, int count) override;

  wxString connectPlain();
  wxString connectSSL();

  // One resolved address.
  struct Address {
    int family = 0, socktype = 0, protocol = 0;
    sockaddr_storage addr{};
    socklen_t length = 0;
  };
  // A host of the form aa:bb:cc:dd:ee:ff is looked up in the ARP table (lower
  // case only); anything else goes to getaddrinfo. Returns 0 or the error
  // (-1 for a failed MAC lookup, else the getaddrinfo code). "[v6]" is
  // resolved without its brackets.
  static int resolveHostOrMac(const std::string& host, const std::string& port, int family, int socktype,
                              int protocol, int flags, std::vector<Address>& out, bool& isMac);
  // Connects fd with a 7-second limit; the caller closes fd on failure.
  static bool connectNonBlocking(int fd, const sockaddr* addr, socklen_t length);
  // The TLS path's connect: 0 or an mbedTLS net error code. ms = 0 waits
  // without limit.
  static int connectWithTimeout(mbedtls_net_context* ctx, const char* host, const char* port, int proto,
                                uint32_t ms);
  wxString initSSL(bool& ok);
  wxString selectAppropriateSSLClientCert(const wxString& setting);
  // Asks the user for the key password over the bus and waits (never on the
  // main thread). Leaves the buffer empty on cancel or an answer too long.
  void requestKeyPassword(char* buffer, size_t capacity);
  void setupPassedInSecureSocket();
  static bool setBlocking(int socket, bool blocking);
  static void globalInit() {}
  static void globalCleanup() {}

  // The socket that carries the link (plain socket or the TLS context's),
  // -1 when there is none.
  int linkSocket() const;

  // Test seams: the plain receive call and the wait between WSAENOBUFS retries.
  using RecvCall = std::function<ssize_t(int fd, void* buffer, size_t length, int flags)>;
  void setRecvCall(RecvCall call, int noBufferRetryDelayMs);
  static void clearKeyPasswordCache();

 private:
  struct Tls;
  enum class Step { Entropy, Blocking, Defaults, Setup, Handshake };
  int setUpSession(Step& failedStep);  // TLS connect steps 2, 4, 5, 6 and 7 on the net context
  int handshake();
  int waitSocket(bool forWrite, int ms);
  static int bioSend(void* ctx, const unsigned char* buf, size_t len);
  static int bioRecv(void* ctx, unsigned char* buf, size_t len);
  wxString tlsErrorText(const char* format, int code);
  wxString clientCertHostKey() const;
  void closeDescriptors();
  // The receive call of recv() and recvPieces() with the retries on
  // WSAENOBUFS; call does one read.
  int32_t receive(const std::function<ssize_t(int fd)>& call);

  std::atomic<int> socket_;
  std::atomic<bool> closing_{false};
  std::atomic<int32_t> lastSSLError_{0};
  int receiveFlags_;
  std::unique_ptr<Tls> tls_;
  std::mutex tlsMutex_;
  std::atomic<int> tlsFd_{-1};
  RecvCall recvCall_;
  int noBufferRetryDelayMs_ = 333;
  const std::atomic<bool>* stopFlag_ = nullptr;
};

}  // namespace tw
