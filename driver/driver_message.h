#pragma once
// The program message block as the bridge uses it. The server link's message
// code defines it; until that is part of the build, this header carries the
// few members the bridge needs with the same names and meaning, so the
// bridge compiles unchanged against either.
#if __has_include("link/message.h")
#include "link/message.h"
#else
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace tw {

constexpr uint8_t MSG_HUB_LOGIN = 3;
constexpr uint8_t MSG_HUB_LOGIN_ACK = 4;
constexpr uint8_t MSG_DRIVER_STOP = 5;
constexpr uint8_t MSG_DRIVER_STOPPED = 6;
constexpr uint8_t MSG_DEVICE_DETACH = 7;
constexpr uint8_t MSG_DRIVER_REQUEST_13 = 13;
constexpr uint8_t MSG_DRIVER_REPLY_14 = 14;
constexpr uint8_t MSG_DRIVER_REQUEST_18 = 18;
constexpr uint8_t MSG_DRIVER_REQUEST_20 = 20;
constexpr uint8_t MSG_DRIVER_REQUEST_22 = 22;
constexpr uint8_t MSG_DRIVER_REQUEST_26 = 26;
constexpr uint8_t MSG_DRIVER_REQUEST_28 = 28;
constexpr uint8_t MSG_DRIVER_REQUEST_30 = 30;
constexpr uint8_t MSG_DRIVER_REQUEST_33 = 33;
constexpr uint8_t MSG_STOP_USING_DEVICE = 35;
constexpr uint8_t MSG_ISOCH_TRANSFER = 36;
constexpr uint8_t MSG_CONNECTION_CLOSED = 38;
constexpr uint8_t MSG_DEVICE_ATTACH = 39;
constexpr uint8_t MSG_SET_DEBUG_LEVEL = 46;
constexpr uint8_t MSG_DRIVER_REQUEST_50 = 50;
constexpr uint8_t MSG_DRIVER_REQUEST_51 = 51;
constexpr uint8_t MSG_DRIVER_COMMAND = 52;
constexpr uint8_t MSG_DRIVER_NOTIFY_53 = 53;
constexpr uint8_t MSG_DRIVER_REQUEST_59 = 59;
constexpr uint8_t MSG_ISOCH_TRANSFER_V2 = 77;

constexpr size_t MSG_HEADER_SIZE = 33;
constexpr size_t MSG_OFF_TYPE = 0;
constexpr size_t MSG_OFF_REQUEST_TAG = 5;
constexpr size_t MSG_REQUEST_TAG_SIZE = 20;
constexpr size_t MSG_OFF_ADDRESS = 25;
constexpr size_t MSG_OFF_BODY_LENGTH = 29;

class Msg {
 public:
  Msg(uint8_t type, uint32_t bodyLength, uint32_t address = 0)
      : bytes_(new uint8_t[MSG_HEADER_SIZE + bodyLength]()), size_(MSG_HEADER_SIZE + bodyLength) {
    putU8(MSG_OFF_TYPE, type);
    putU32(MSG_OFF_ADDRESS, address);
    putU32(MSG_OFF_BODY_LENGTH, bodyLength);
  }
  static std::unique_ptr<Msg> fromBytes(const uint8_t* bytes, size_t size) {
    std::unique_ptr<Msg> m(new Msg(size));
    std::memcpy(m->bytes_.get(), bytes, size);
    return m;
  }
  Msg(const Msg&) = delete;
  Msg& operator=(const Msg&) = delete;

  uint8_t* data() { return bytes_.get(); }
  const uint8_t* data() const { return bytes_.get(); }
  size_t size() const { return size_; }
  uint8_t type() const { return u8(MSG_OFF_TYPE); }
  void setType(uint8_t t) { putU8(MSG_OFF_TYPE, t); }
  uint32_t address() const { return u32(MSG_OFF_ADDRESS); }
  void setAddress(uint32_t a) { putU32(MSG_OFF_ADDRESS, a); }
  uint32_t bodyLength() const { return u32(MSG_OFF_BODY_LENGTH); }

  uint8_t u8(size_t off) const { return fits(off, 1) ? bytes_[off] : 0; }
  uint16_t u16(size_t off) const {
    return fits(off, 2) ? static_cast<uint16_t>(bytes_[off] | bytes_[off + 1] << 8) : 0;
  }
  uint32_t u32(size_t off) const {
    if (!fits(off, 4)) return 0;
    return static_cast<uint32_t>(bytes_[off]) | static_cast<uint32_t>(bytes_[off + 1]) << 8 |
           static_cast<uint32_t>(bytes_[off + 2]) << 16 |
           static_cast<uint32_t>(bytes_[off + 3]) << 24;
  }
  void putU8(size_t off, uint8_t v) {
    if (fits(off, 1)) bytes_[off] = v;
  }
  void putU16(size_t off, uint16_t v) {
    if (!fits(off, 2)) return;
    bytes_[off] = static_cast<uint8_t>(v);
    bytes_[off + 1] = static_cast<uint8_t>(v >> 8);
  }
  void putU32(size_t off, uint32_t v) {
    if (!fits(off, 4)) return;
    for (int i = 0; i < 4; ++i) bytes_[off + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  void putBytes(size_t off, const void* src, size_t n) {
    if (n && fits(off, n)) std::memcpy(bytes_.get() + off, src, n);
  }

 private:
  explicit Msg(size_t size) : bytes_(new uint8_t[size]()), size_(size) {}
  bool fits(size_t off, size_t n) const { return off <= size_ && n <= size_ - off; }
  std::unique_ptr<uint8_t[]> bytes_;
  size_t size_;
};

using MsgPtr = std::unique_ptr<Msg>;

}  // namespace tw
#endif
