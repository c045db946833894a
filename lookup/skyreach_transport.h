#pragma once
// The transport of a server reached through the rendezvous service: frames
// over the reliable UDP link on the punched socket, inside a verified TLS
// session when a CA file is set, else in clear.
//
// TLS threading: one mbedTLS session is used by the connect, receive, send
// and close threads and whoever asks for the peer certificate. The
// transport's TLS mutex is held around every mbedtls_ssl_* call and never
// while waiting; the TLS callbacks use the link's non-blocking calls and the
// waits happen outside the mutex. Lock order: TLS mutex, then the link's
// host lock; the link's service thread takes only its own locks.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "link/transport.h"
#include "lookup/reliable_udp_link.h"

namespace tw {

class SkyreachTransport : public Transport {
 public:
  // The socket is the rendezvous result's; the link takes it over and it is
  // closed exactly once, whether or not the transport ever connects.
  SkyreachTransport(int socket, const sockaddr_storage& peerAddress, const sockaddr_storage& localAddress,
                    Application* application, const wxString& host, int port, const TransportId& serverId,
                    bool secure, int mode, const ReliableUdpTimeouts& timeouts = {});
  ~SkyreachTransport() override;

  // Without silence from the peer a handshake still ends after this long.
  static constexpr int HANDSHAKE_LIMIT_MS = 10000;

  bool isClosed() override { return true; }
  wxString connect() override;
  void close() override;
  wxString getPeerCertificateInfo() override;
  void freeSSL() override;
  int32_t getLastSSLError(int32_t) override { return lastSSLError_.load(); }
  int32_t recv(void* buffer, int32_t length) override;
  int32_t sslRead(void* buffer, int32_t length) override;
  int32_t send(const void* buffer, int32_t length) override;
  int32_t sslWrite(const void* buffer, int32_t length) override;
  int32_t getPeerName(sockaddr* address, socklen_t* length) override;
  // Frames go out one packet each, however the batch splits them into pieces.
  int32_t sendPieces(const iovec* pieces, int count) override;

  wxString initSSL(bool& ok);
  wxString connectSkyreachSSL();
  // Asks the user for the key password (empty at once in the service).
  void requestKeyPassword(char* buffer, size_t capacity);
  static void clearKeyPasswordCache();

  int mode() const { return mode_; }
  const sockaddr_storage& localAddress() const { return link_.localAddress(); }

 protected:
  bool keepsMessageBoundaries() const override { return true; }

 private:
  struct Tls;
  static int bioSend(void* ctx, const unsigned char* buf, size_t len);
  static int bioRecv(void* ctx, unsigned char* buf, size_t len);
  int handshake();
  // Waits outside the TLS mutex for what a TLS call wanted.
  void waitFor(int ret, int ms);
  wxString tlsErrorText(const char* format, int code);

  ReliableUdpLink link_;
  int mode_;
  std::atomic<bool> closing_{false};
  std::atomic<int32_t> lastSSLError_{0};
  std::mutex tlsMutex_;
  std::unique_ptr<Tls> tls_;
  // When the handshake last received a record.
  std::atomic<int64_t> lastRecordMs_{0};
  // The send thread's: a frame whose pieces have not all arrived yet.
  std::vector<uint8_t> pendingFrame_;
};

}  // namespace tw
