#include "netknot/core/frame.h"

#include <array>
#include <cstring>

namespace netknot {
namespace {

const std::array<uint32_t, 256>& crcTable() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
      t[i] = c;
    }
    return t;
  }();
  return table;
}

void putBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t getBe32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void putText(uint8_t* out, const char* text) {
  std::memset(out, 0, kDiscoveryTextSize);
  if (!text) return;
  size_t n = strnlen(text, kDiscoveryTextSize);
  std::memcpy(out, text, n);
}

}  // namespace

uint32_t FrameCrc32(const uint8_t* bytes, size_t length) {
  const auto& table = crcTable();
  uint32_t crc = 0;
  for (size_t i = 0; i < length; ++i) crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

size_t FrameBuildHeader(uint8_t* out, uint32_t id, uint8_t command, uint16_t payloadLength) {
  putBe32(out, kFrameMagic);
  putBe32(out + 4, id);
  out[8] = kFrameVersion;
  out[9] = command;
  out[10] = static_cast<uint8_t>(payloadLength >> 8);
  out[11] = static_cast<uint8_t>(payloadLength);
  putBe32(out + 12, 0);
  return kFrameHeaderSize;
}

void FrameSetCrc(uint8_t* frame, const uint8_t* payload, size_t length) {
  putBe32(frame + 12, FrameCrc32(payload, length));
}

size_t FrameBuildDiscoveryRequest(uint8_t* out, size_t capacity, uint32_t id, uint32_t kind,
                                  const char* text1, const char* text2) {
  const size_t payloadLength = kind == 1 ? 4 + 2 * kDiscoveryTextSize : 4;
  const size_t total = kFrameHeaderSize + payloadLength;
  if (!out || capacity < total) return 0;
  FrameBuildHeader(out, id, kCmdDiscovery, static_cast<uint16_t>(payloadLength));
  uint8_t* payload = out + kFrameHeaderSize;
  putBe32(payload, kind);
  if (kind == 1) {
    putText(payload + 4, text1);
    putText(payload + 4 + kDiscoveryTextSize, text2);
  }
  FrameSetCrc(out, payload, payloadLength);
  return total;
}

int FrameParseHeader(const uint8_t* bytes, size_t length, FrameHeader* out) {
  if (!bytes || !out || length < kFrameHeaderSize) return -1;
  out->magic = getBe32(bytes);
  out->id = getBe32(bytes + 4);
  out->version = bytes[8];
  out->command = bytes[9];
  out->payloadLength = static_cast<uint16_t>((bytes[10] << 8) | bytes[11]);
  out->crc = getBe32(bytes + 12);
  return 0;
}

}  // namespace netknot
