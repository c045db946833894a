#include "common/server_texts.h"

#include "common/base58.h"
#include "common/connection_event.h"

namespace tw {

wxString connectionStateText(int32_t state, bool error) {
  const char* suffix = error ? " (error)" : "";
  if (state == ConnectionEvent::kConnecting) return wxString("Connecting") + suffix;
  if (state == ConnectionEvent::kLinkUp) return wxString("Connected") + suffix;
  return wxString("Logged in") + suffix;
}

wxString connectedForText(int64_t connectedTime, int64_t now) {
  if (!connectedTimeSet(connectedTime)) return {};
  return wxString::Format("%lld sec", static_cast<long long>(now - connectedTime));
}

wxString rendezvousAddressText(const std::array<uint8_t, 16>& id, const std::array<uint8_t, 4>& pin) {
  return wxString::FromUTF8(base58Encode(id.data(), id.size()).c_str()) + "-" +
         wxString::FromUTF8(base58Encode(pin.data(), pin.size()).c_str());
}

}  // namespace tw
