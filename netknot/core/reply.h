#pragma once
// Reading a gateway's answer to the discovery request.
#include <cstddef>
#include <cstdint>
#include <string>

namespace netknot {

// A full reply: header and three 32-byte texts.
constexpr size_t kReplySize = 112;
// What one receive reads; a longer datagram is cut to this.
constexpr size_t kReceiveBufferSize = 128;

// The three texts as the gateway sent them: raw bytes, each up to its first
// zero byte and at most 31 bytes long.
struct DiscoveryReply {
  std::string name;
  std::string ip;
  std::string mac;
};

// Reads one datagram of `length` bytes (only the first 128 count). True when
// it is a discovery reply: command 0xFF and all three texts inside the
// datagram. Magic, id, version, length and CRC are not examined: gateways in
// the field fill them loosely.
bool ReadDiscoveryReply(const uint8_t* datagram, size_t length, DiscoveryReply* out);

}  // namespace netknot
