#pragma once
// Texts about one server connection that the pipe's "SERVER INFO" and the
// server properties dialog both show, so the two never drift apart.
#include <array>
#include <cstdint>

#include <wx/string.h>

namespace tw {

// "Connecting", "Connected" or "Logged in", with " (error)" when flagged.
wxString connectionStateText(int32_t state, bool error);
// Whether a connection's start time was ever known: 0 is "not yet", -1 is
// what the front-end reads when the service's report has no usable value.
inline bool connectedTimeSet(int64_t connectedTime) { return connectedTime != 0 && connectedTime != -1; }
// "%lld sec" since connectedTime (local seconds, as localSecondsNow()),
// or empty when the time is not set.
wxString connectedForText(int64_t connectedTime, int64_t now);
// The server's rendezvous address: Base58 of the id, "-", Base58 of the PIN.
wxString rendezvousAddressText(const std::array<uint8_t, 16>& id, const std::array<uint8_t, 4>& pin);

}  // namespace tw
