#include "lookup/skyreach_transport.h"

#include <cstring>

#include "platform/net.h"

namespace tw {

SkyreachTransport::SkyreachTransport(int socket, const sockaddr_storage& peerAddress,
                                     const sockaddr_storage& localAddress, Application* application,
                                     const wxString& host, int port, const TransportId& serverId, bool secure,
                                     int mode)
    : Transport(application, host, port, secure, serverId),
      socket_(socket),
      peerAddress_(peerAddress),
      localAddress_(localAddress),
      mode_(mode) {}

SkyreachTransport::~SkyreachTransport() { close(); }

wxString SkyreachTransport::connect() { return "The rendezvous transport is not available in this build"; }

void SkyreachTransport::close() { platform::closeSocket(socket_.exchange(-1)); }

int32_t SkyreachTransport::getPeerName(sockaddr* address, socklen_t* length) {
  if (!address || !length || *length < 128) return -1;
  *length = 128;
  std::memcpy(address, &peerAddress_, 128);
  return 0;
}

}  // namespace tw
