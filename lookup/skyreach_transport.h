#pragma once
// The transport of a server reached through the rendezvous service. This
// build has no link over the punched path yet: the transport takes the socket
// and its addresses as the lookup hands them over, and its connect fails with
// a plain text, so the connection closes it and the lookup tries again later.
#include <sys/socket.h>

#include <atomic>

#include "link/transport.h"

namespace tw {

class SkyreachTransport : public Transport {
 public:
  SkyreachTransport(int socket, const sockaddr_storage& peerAddress, const sockaddr_storage& localAddress,
                    Application* application, const wxString& host, int port, const TransportId& serverId,
                    bool secure, int mode);
  ~SkyreachTransport() override;

  bool isClosed() override { return true; }
  wxString connect() override;
  void close() override;
  wxString getPeerCertificateInfo() override { return {}; }
  void freeSSL() override {}
  int32_t getLastSSLError(int32_t) override { return 0; }
  int32_t recv(void*, int32_t) override { return -1; }
  int32_t sslRead(void*, int32_t) override { return -1; }
  int32_t send(const void*, int32_t) override { return -1; }
  int32_t sslWrite(const void*, int32_t) override { return -1; }
  int32_t getPeerName(sockaddr* address, socklen_t* length) override;

  int mode() const { return mode_; }
  const sockaddr_storage& localAddress() const { return localAddress_; }

 private:
  std::atomic<int> socket_;
  sockaddr_storage peerAddress_;
  sockaddr_storage localAddress_;
  int mode_;
};

}  // namespace tw
