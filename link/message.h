#pragma once
// Program messages: one packed block of a 33-byte header and a body, shared by
// the server link and the driver bridge. The block is built once here and read
// with bounds-checked accessors, so a short or lying message never reads past
// its own bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tw {

// Message types.
constexpr uint8_t MSG_HELLO = 0;
constexpr uint8_t MSG_HELLO_REPLY = 1;
constexpr uint8_t MSG_HUB_LOGIN = 3;
constexpr uint8_t MSG_HUB_LOGIN_ACK = 4;
constexpr uint8_t MSG_DRIVER_STOP = 5;
constexpr uint8_t MSG_DRIVER_STOPPED = 6;
constexpr uint8_t MSG_DEVICE_DETACH = 7;
constexpr uint8_t MSG_PROTOCOL_READY = 9;
constexpr uint8_t MSG_PING = 10;
constexpr uint8_t MSG_PING_REPLY = 11;
constexpr uint8_t MSG_TIME_REQUEST = 12;
constexpr uint8_t MSG_DRIVER_REQUEST_13 = 13;
constexpr uint8_t MSG_DRIVER_REPLY_14 = 14;
constexpr uint8_t MSG_TIME_REPLY = 15;
constexpr uint8_t MSG_DEVICE_INFO = 16;
constexpr uint8_t MSG_DRIVER_REQUEST_18 = 18;
constexpr uint8_t MSG_DRIVER_REPLY_19 = 19;
constexpr uint8_t MSG_DRIVER_REQUEST_20 = 20;
constexpr uint8_t MSG_DRIVER_REPLY_21 = 21;
constexpr uint8_t MSG_DRIVER_REQUEST_22 = 22;
constexpr uint8_t MSG_DRIVER_REPLY_23 = 23;
constexpr uint8_t MSG_SERVER_NOTICE = 24;
constexpr uint8_t MSG_USE_DEVICE = 25;
constexpr uint8_t MSG_DRIVER_REQUEST_26 = 26;
constexpr uint8_t MSG_DRIVER_REPLY_27 = 27;
constexpr uint8_t MSG_DRIVER_REQUEST_28 = 28;
constexpr uint8_t MSG_DRIVER_REPLY_29 = 29;
constexpr uint8_t MSG_DRIVER_REQUEST_30 = 30;
constexpr uint8_t MSG_DRIVER_REPLY_31 = 31;
constexpr uint8_t MSG_DRIVER_REPLY_32 = 32;
constexpr uint8_t MSG_DRIVER_REQUEST_33 = 33;
constexpr uint8_t MSG_DRIVER_REPLY_34 = 34;
constexpr uint8_t MSG_STOP_USING_DEVICE = 35;
constexpr uint8_t MSG_ISOCH_TRANSFER = 36;
constexpr uint8_t MSG_ISOCH_COMPLETE = 37;
constexpr uint8_t MSG_CONNECTION_CLOSED = 38;
constexpr uint8_t MSG_DEVICE_ATTACH = 39;
constexpr uint8_t MSG_RENAME_SERVER = 40;
constexpr uint8_t MSG_SERVER_CONFIG_CHANGED = 41;
constexpr uint8_t MSG_SET_DEVICE_NICKNAME = 42;
constexpr uint8_t MSG_CLIENT_MESSAGE = 45;
constexpr uint8_t MSG_SET_DEBUG_LEVEL = 46;
constexpr uint8_t MSG_DEVICE_CUSTOM_EVENT = 47;
constexpr uint8_t MSG_PORT_POWER = 48;
constexpr uint8_t MSG_PORT_POWER_ACK = 49;
constexpr uint8_t MSG_DRIVER_REQUEST_50 = 50;
constexpr uint8_t MSG_DRIVER_REQUEST_51 = 51;
constexpr uint8_t MSG_DRIVER_COMMAND = 52;
constexpr uint8_t MSG_DRIVER_NOTIFY_53 = 53;
constexpr uint8_t MSG_SERVER_ADMIN_REQUEST = 54;
constexpr uint8_t MSG_SERVER_ADMIN_SCRIPT = 55;
constexpr uint8_t MSG_ADMIN_REQUEST = 56;
constexpr uint8_t MSG_REMOTE_EXEC_RESPONSE = 57;
constexpr uint8_t MSG_DRIVER_REQUEST_59 = 59;
constexpr uint8_t MSG_DRIVER_REPLY_60 = 60;
constexpr uint8_t MSG_IGNORE_DEVICE = 61;
constexpr uint8_t MSG_ADD_REVERSE_CLIENT = 62;
constexpr uint8_t MSG_REMOVE_REVERSE_CLIENT = 63;
constexpr uint8_t MSG_LIST_REVERSE_CLIENTS = 64;
constexpr uint8_t MSG_LIST_REVERSE_CLIENTS_ACK = 65;
constexpr uint8_t MSG_DEVICE_PASSWORD = 66;
constexpr uint8_t MSG_REQUEST_USE_DEVICE = 67;
constexpr uint8_t MSG_ADMIN_TEXT_REQUEST = 69;
constexpr uint8_t MSG_TOGGLE_SKYREACH = 75;
constexpr uint8_t MSG_ISOCH_COMPLETE_PACKED = 76;
constexpr uint8_t MSG_ISOCH_TRANSFER_V2 = 77;
constexpr uint8_t MSG_LIST_IGNORED_DEVICES = 78;
constexpr uint8_t MSG_LIST_IGNORED_DEVICES_ACK = 79;
constexpr uint8_t MSG_UNIGNORE_DEVICE = 80;

constexpr uint8_t PROTOCOL_VERSION = 8;

// Header layout.
constexpr size_t MSG_HEADER_SIZE = 33;
constexpr size_t MSG_OFF_TYPE = 0;
constexpr size_t MSG_OFF_REQUEST_TAG = 5;
constexpr size_t MSG_REQUEST_TAG_SIZE = 20;
constexpr size_t MSG_OFF_ADDRESS = 25;
constexpr size_t MSG_OFF_BODY_LENGTH = 29;

// An owned message block of exactly 33 + bodyLength bytes, zero-filled when made.
class Msg {
 public:
  Msg(uint8_t type, uint32_t bodyLength, uint32_t address = 0);
  ~Msg();
  // Copies a received block; the caller has checked that size covers the header.
  static std::unique_ptr<Msg> fromBytes(const uint8_t* bytes, size_t size);
  // A block whose bytes the caller fills in full (a frame read straight into it).
  static std::unique_ptr<Msg> unfilled(size_t size);

  Msg(const Msg&) = delete;
  Msg& operator=(const Msg&) = delete;

  // Every message is freed by delete, whichever way it was made: the
  // received ones (fromBytes, unfilled) carry their bytes in the same
  // allocation, so one allocation a received message is all the reader costs.
  static void* operator new(size_t n) { return ::operator new(n); }
  static void operator delete(void* p) { ::operator delete(p); }

  uint8_t* data() { return bytes_; }
  const uint8_t* data() const { return bytes_; }
  size_t size() const { return size_; }

  uint8_t type() const { return u8(MSG_OFF_TYPE); }
  void setType(uint8_t t) { putU8(MSG_OFF_TYPE, t); }
  uint32_t address() const { return u32(MSG_OFF_ADDRESS); }
  void setAddress(uint32_t a) { putU32(MSG_OFF_ADDRESS, a); }
  uint32_t bodyLength() const { return u32(MSG_OFF_BODY_LENGTH); }

  // Readers: a field that does not fit in the block reads as its default (0,
  // false, empty). Integers are little-endian.
  uint8_t u8(size_t off) const;
  uint16_t u16(size_t off) const;
  uint32_t u32(size_t off) const;
  int32_t i32(size_t off) const { return static_cast<int32_t>(u32(off)); }
  uint64_t u64(size_t off) const;
  bool flag(size_t off) const { return u8(off) != 0; }
  // Text of a fixed-width field: ends at the first zero byte, the field end or
  // the block end, whichever comes first.
  std::string text(size_t off, size_t width) const;
  // Text that runs to the end of the block (or its first zero byte).
  std::string restText(size_t off) const;
  // Bytes of a field; those beyond the block read as zero.
  std::vector<uint8_t> bytes(size_t off, size_t n) const;
  // True when bodyLength reaches n (the optional tails of several bodies).
  bool bodyHas(uint32_t n) const { return bodyLength() >= n; }

  // Writers ignore a field that would not fit (builders size the block first).
  void putU8(size_t off, uint8_t v);
  void putU16(size_t off, uint16_t v);
  void putU32(size_t off, uint32_t v);
  void putU64(size_t off, uint64_t v);
  void putBytes(size_t off, const void* src, size_t n);
  // Writes at most maxBytes of text, cut back to a UTF-8 character boundary;
  // the rest of the field stays zero.
  void putText(size_t off, const std::string& text, size_t maxBytes);

 private:
  struct NoFill {};
  Msg(size_t size, NoFill);
  bool fits(size_t off, size_t n) const { return off <= size_ && n <= size_ - off; }

  uint8_t* bytes_;
  size_t size_;
  bool trailing_ = false;  // the bytes follow the object in its allocation
};

using MsgPtr = std::unique_ptr<Msg>;

// Length of text cut to at most maxBytes without splitting a UTF-8 sequence.
size_t utf8CutLength(const std::string& text, size_t maxBytes);

// Builders of the bodies the client writes. Texts are UTF-8.
MsgPtr makeHeaderOnly(uint8_t type, uint32_t address = 0);
MsgPtr makeHello(const std::string& userDisplayName, const std::string& computerName);
MsgPtr makePing();
MsgPtr makeProtocolReady();
MsgPtr makeTimeReply(uint32_t secondsSince1970);
MsgPtr makeUseDevice(uint32_t address);
MsgPtr makeStopUsingDevice(uint32_t address);
MsgPtr makeRenameServer(const std::string& name);
MsgPtr makeSetDeviceNickname(uint16_t idVendor, uint16_t idProduct, uint32_t address,
                             const std::string& nickname, const std::string& deviceSerial);
MsgPtr makeSetDebugLevel(uint8_t level, const std::string& name);
MsgPtr makeDeviceCustomEvent(const std::string& text);
MsgPtr makePortPower(uint32_t address, uint8_t power);
MsgPtr makeServerAdminRequest();
MsgPtr makeAdminRequest(const std::vector<uint8_t>& body);
MsgPtr makeAdminTextRequest(const std::vector<uint8_t>& body);
MsgPtr makeIgnoreDevice(uint16_t idVendor, uint16_t idProduct, bool qualifyBySerial,
                        const std::string& deviceSerial);
// add = true builds MSG_ADD_REVERSE_CLIENT, else MSG_REMOVE_REVERSE_CLIENT.
MsgPtr makeReverseClient(bool add, const std::string& host, int port);
MsgPtr makeListReverseClients();
// The entered text is split at its first backslash: the part after it is the
// password (sent as its MD5 digits), the part before it travels along.
MsgPtr makeDevicePassword(uint32_t address, const std::string& entered);
MsgPtr makeToggleSkyreach(bool on);
MsgPtr makeListIgnoredDevices();
MsgPtr makeUnignoreDevice(const std::string& entry);

struct IsochPacket {
  uint32_t length = 0;
  uint32_t actualLength = 0;
  uint32_t status = 0;
};
// MSG_ISOCH_COMPLETE from its descriptors and data area (empty for the
// client's own answer to an outgoing transfer).
MsgPtr makeIsochComplete(uint32_t totalActualLength, const uint8_t reserved[8],
                         const std::vector<IsochPacket>& packets,
                         const std::vector<uint8_t>& data);

}  // namespace tw
