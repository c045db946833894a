// The key-password request: a connect thread asks the main thread, which asks
// the user, and waits for the answer without a time limit.
#include <cstring>
#include <mbedtls/platform_util.h>

#include "common/Application.h"
#include "common/bus.h"
#include "common/bus_values.h"
#include "common/request_wait.h"
#include "link/tcp_transport.h"

namespace tw {

void TCPTransport::requestKeyPassword(char* buffer, size_t capacity) {
  std::memset(buffer, 0, capacity);
  // In the service nobody sees the question: answer "none" at once, so a
  // connect, a close or a service stop never waits for it.
  if (application() && application()->isRunningAsService()) return;
  RequestWait<wxString> wait;
  busPost(BUS_GET_KEY_PASSWORD, GetPasswordPayload("GET_SSL_PASSWORD", wait));
  wxString answer = wait.wait();
  wxScopedCharBuffer bytes = answer.utf8_str();
  // An answer that does not fit with its terminator counts as no password.
  if (bytes.length() > 0 && bytes.length() < capacity) std::memcpy(buffer, bytes.data(), bytes.length() + 1);
  mbedtls_platform_zeroize(bytes.data(), bytes.length());
}

}  // namespace tw
