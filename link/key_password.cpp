#include <cstring>

#include "link/tcp_transport.h"

namespace tw {

void TCPTransport::requestKeyPassword(char* buffer, size_t capacity) {
  std::memset(buffer, 0, capacity);
}

}  // namespace tw
