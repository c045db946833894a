#include "netknot/core/reply.h"

#include <algorithm>
#include <cstring>

#include "netknot/core/frame.h"

namespace netknot {
namespace {

constexpr size_t kNameOffset = 16;
constexpr size_t kIpOffset = 48;
constexpr size_t kMacOffset = 80;

std::string takeText(const uint8_t* field) {
  const auto* p = reinterpret_cast<const char*>(field);
  return std::string(p, strnlen(p, kDiscoveryTextSize - 1));
}

}  // namespace

bool ReadDiscoveryReply(const uint8_t* datagram, size_t length, DiscoveryReply* out) {
  length = std::min(length, kReceiveBufferSize);
  if (!datagram || !out || length < kReplySize) return false;
  FrameHeader header;
  if (FrameParseHeader(datagram, length, &header) != 0 || header.command != kCmdDiscovery)
    return false;
  out->name = takeText(datagram + kNameOffset);
  out->ip = takeText(datagram + kIpOffset);
  out->mac = takeText(datagram + kMacOffset);
  return true;
}

}  // namespace netknot
