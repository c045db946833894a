#pragma once
// The gateways' frame format: a 16-byte big-endian header (magic, id, version,
// command, payload length, payload CRC) followed by the payload.
#include <cstddef>
#include <cstdint>

namespace netknot {

constexpr uint32_t kFrameMagic = 0x54231029;
constexpr uint8_t kFrameVersion = 1;
constexpr uint8_t kCmdDiscovery = 0xFF;
constexpr uint16_t kDiscoveryPort = 7077;
constexpr size_t kFrameHeaderSize = 16;
constexpr size_t kDiscoveryTextSize = 32;

struct FrameHeader {
  uint32_t magic = 0;
  uint32_t id = 0;
  uint8_t version = 0;
  uint8_t command = 0;
  uint16_t payloadLength = 0;
  uint32_t crc = 0;
};

// Writes a header with a zero CRC into out (16 bytes); returns 16.
size_t FrameBuildHeader(uint8_t* out, uint32_t id, uint8_t command, uint16_t payloadLength);
// Writes the CRC of payload[0..length) into bytes 12..15 of frame.
void FrameSetCrc(uint8_t* frame, const uint8_t* payload, size_t length);
// CRC-32, reflected polynomial 0xEDB88320, initial value 0, no final inversion.
uint32_t FrameCrc32(const uint8_t* bytes, size_t length);
// Builds a discovery request. Kind 0 carries only the kind; kind 1 adds two
// 32-byte texts (cut at 32 bytes, zero-padded; null reads as empty).
// Returns the frame length (20 or 84), or 0 when capacity is too small, in
// which case nothing is written.
size_t FrameBuildDiscoveryRequest(uint8_t* out, size_t capacity, uint32_t id, uint32_t kind,
                                  const char* text1, const char* text2);
// Reads the header fields into out in host order: 0, or -1 when fewer than 16
// bytes are given (out untouched).
int FrameParseHeader(const uint8_t* bytes, size_t length, FrameHeader* out);

}  // namespace netknot
