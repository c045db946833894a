#pragma once
// Frames of the status link: a 4-byte header (version 0x10, type, u16 length,
// big-endian) and the payload.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace farbridge {

inline constexpr uint8_t MSG_LOGIN = 2;
inline constexpr uint8_t MSG_STATUS_QUERY = 3;
inline constexpr uint8_t MSG_STATUS_REPORT = 4;
inline constexpr size_t kLinkBufferSize = 512;
inline constexpr size_t kFrameHeader = 4;

void WriteMsgHeader(uint8_t* out, uint8_t type, uint16_t length);
// The version (high four bits of byte 0); type and payload length out.
int ParseMsgHeader(const uint8_t* frame, uint8_t& type, uint16_t& length);
// Empty when the texts do not fit a frame.
std::vector<uint8_t> BuildLoginMsg(const std::array<uint8_t, 16>& digest, const std::string& user,
                                   const std::string& token);
// Always 20 bytes.
std::array<uint8_t, 20> BuildStatusQueryMsg(const std::array<uint8_t, 16>& peerId);

}  // namespace farbridge
