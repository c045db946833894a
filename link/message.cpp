/*
 * Builds outgoing program messages and reads fields from received ones, with integers in
 * little-endian byte order. The builders size a zero-filled block first, then write fields at
 * offsets counted from the start of the block, so the body begins at 33. Padding and text
 * terminators come from that zero fill and are not written. Received blocks take another path: one
 * allocation holds both the object and its bytes, and the trailing_ flag tells the destructor
 * which layout it has.
 */
#include "link/message.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mbedtls/md5.h>
#include <mbedtls/platform_util.h>

namespace tw {

// The trailing parentheses zero the block; the builders rely on this for terminators, unused
// fields and reserved bytes.
Msg::Msg(uint8_t type, uint32_t bodyLength, uint32_t address)
    : bytes_(new uint8_t[MSG_HEADER_SIZE + bodyLength]()), size_(MSG_HEADER_SIZE + size_t{bodyLength}) {
  putU8(MSG_OFF_TYPE, type);
  putU32(MSG_OFF_ADDRESS, address);
  putU32(MSG_OFF_BODY_LENGTH, bodyLength);
}

// The bytes start right after the object, so this constructor is valid only in the oversized
// allocation that unfilled() makes. They are left uninitialised.
Msg::Msg(size_t size, NoFill) : bytes_(reinterpret_cast<uint8_t*>(this + 1)), size_(size), trailing_(true) {}

Msg::~Msg() {
  // Trailing bytes are part of the object's own allocation and go when that is freed; only a
  // separate array needs delete[].
  if (!trailing_) delete[] bytes_;
}

std::unique_ptr<Msg> Msg::fromBytes(const uint8_t* bytes, size_t size) {
  auto m = unfilled(size);
  if (size > 0) std::memcpy(m->bytes_, bytes, size);
  return m;
}

std::unique_ptr<Msg> Msg::unfilled(size_t size) {
  // Room for the object and its bytes together. The global placement new is named explicitly
  // because the class's own operator new hides it.
  void* block = ::operator new(sizeof(Msg) + size);
  return std::unique_ptr<Msg>(::new (block) Msg(size, NoFill{}));
}

uint8_t Msg::u8(size_t off) const { return fits(off, 1) ? bytes_[off] : 0; }

uint16_t Msg::u16(size_t off) const {
  if (!fits(off, 2)) return 0;
  return static_cast<uint16_t>(bytes_[off] | (bytes_[off + 1] << 8));
}

uint32_t Msg::u32(size_t off) const {
  if (!fits(off, 4)) return 0;
  const uint8_t* p = &bytes_[off];
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

uint64_t Msg::u64(size_t off) const {
  // Tests all eight bytes first, so a field cut off halfway reads as 0 and not as its low half.
  if (!fits(off, 8)) return 0;
  return uint64_t{u32(off)} | (uint64_t{u32(off + 4)} << 32);
}

std::string Msg::text(size_t off, size_t width) const {
  if (off >= size_) return {};
  // The offset is inside the block here, so the subtraction cannot wrap; a field wider than what
  // is left is clipped to the block's end.
  size_t n = std::min(width, size_ - off);
  const char* p = reinterpret_cast<const char*>(&bytes_[off]);
  const void* zero = std::memchr(p, 0, n);
  return std::string(p, zero ? static_cast<const char*>(zero) - p : n);
}

// The offset is tested before size_ - off is computed, since that unsigned difference would wrap
// for an offset past the end.
std::string Msg::restText(size_t off) const { return off < size_ ? text(off, size_ - off) : std::string(); }

std::vector<uint8_t> Msg::bytes(size_t off, size_t n) const {
  std::vector<uint8_t> out(n, 0);
  if (off < size_) std::memcpy(out.data(), &bytes_[off], std::min(n, size_ - off));
  return out;
}

void Msg::putU8(size_t off, uint8_t v) {
  if (fits(off, 1)) bytes_[off] = v;
}

void Msg::putU16(size_t off, uint16_t v) {
  if (!fits(off, 2)) return;
  bytes_[off] = static_cast<uint8_t>(v);
  bytes_[off + 1] = static_cast<uint8_t>(v >> 8);
}

void Msg::putU32(size_t off, uint32_t v) {
  if (!fits(off, 4)) return;
  for (int i = 0; i < 4; ++i) bytes_[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

void Msg::putU64(size_t off, uint64_t v) {
  putU32(off, static_cast<uint32_t>(v));
  putU32(off + 4, static_cast<uint32_t>(v >> 32));
}

void Msg::putBytes(size_t off, const void* src, size_t n) {
  // An empty source may come with a null pointer, as from an empty vector, so memcpy is skipped
  // for it. A field that does not fit is dropped whole, not truncated.
  if (n > 0 && fits(off, n)) std::memcpy(&bytes_[off], src, n);
}

// Writes no terminator: the reader finds one only if maxBytes is less than the field width or the
// text is shorter.
void Msg::putText(size_t off, const std::string& text, size_t maxBytes) {
  putBytes(off, text.data(), utf8CutLength(text, maxBytes));
}

size_t utf8CutLength(const std::string& text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text.size();
  // Example: "abé" is the four bytes 61 62 C3 A9. With maxBytes 3 the first byte left out is A9, a
  // continuation byte, so the cut moves back to 2 and the whole "é" is dropped.
  size_t cut = maxBytes;
  // Back off while the first byte left out continues the character before it.
  while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

namespace {

MsgPtr make(uint8_t type, uint32_t bodyLength, uint32_t address = 0) {
  return std::make_unique<Msg>(type, bodyLength, address);
}

// A text body with one terminating zero byte.
MsgPtr makeZeroTerminated(uint8_t type, const std::string& text) {
  // The extra byte is never written; it is the terminator left by the zero fill.
  auto m = make(type, static_cast<uint32_t>(text.size() + 1));
  m->putBytes(MSG_HEADER_SIZE, text.data(), text.size());
  return m;
}

MsgPtr makeRawBody(uint8_t type, const void* body, size_t n) {
  auto m = make(type, static_cast<uint32_t>(n));
  m->putBytes(MSG_HEADER_SIZE, body, n);
  return m;
}

}  // namespace

MsgPtr makeHeaderOnly(uint8_t type, uint32_t address) { return make(type, 0, address); }

MsgPtr makeHello(const std::string& userDisplayName, const std::string& computerName) {
  // Two 64-byte fields, at 33 and 97. Limiting each text to 63 bytes keeps the last byte of each
  // field, 96 and 160, zero.
  auto m = make(MSG_HELLO, 128);
  m->putText(33, userDisplayName, 63);
  m->putText(97, computerName, 63);
  return m;
}

MsgPtr makePing() { return makeHeaderOnly(MSG_PING); }
MsgPtr makeProtocolReady() { return makeHeaderOnly(MSG_PROTOCOL_READY); }

MsgPtr makeTimeReply(uint32_t secondsSince1970) {
  auto m = make(MSG_TIME_REPLY, 4);
  m->putU32(33, secondsSince1970);
  return m;
}

MsgPtr makeUseDevice(uint32_t address) { return makeHeaderOnly(MSG_USE_DEVICE, address); }
MsgPtr makeStopUsingDevice(uint32_t address) { return makeHeaderOnly(MSG_STOP_USING_DEVICE, address); }

MsgPtr makeRenameServer(const std::string& name) {
  // Sent without a terminator, so the body length alone marks the end of the name.
  return makeRawBody(MSG_RENAME_SERVER, name.data(), name.size());
}

MsgPtr makeSetDeviceNickname(uint16_t idVendor, uint16_t idProduct, uint32_t address,
                             const std::string& nickname, const std::string& deviceSerial) {
  // The device address travels in the body here and the header's address stays 0. The serial field
  // runs from 105 to 232, the block's last byte, which stays zero because at most 127 bytes are
  // written.
  auto m = make(MSG_SET_DEVICE_NICKNAME, 200);
  m->putU16(33, idVendor);
  m->putU16(35, idProduct);
  m->putU32(37, address);
  m->putText(41, nickname, 63);
  m->putText(105, deviceSerial, 127);
  return m;
}

MsgPtr makeSetDebugLevel(uint8_t level, const std::string& name) {
  auto m = make(MSG_SET_DEBUG_LEVEL, 33);
  m->putU8(33, level);
  m->putText(34, name, 32);  // a 32-byte name fills the field with no terminator
  return m;
}

MsgPtr makeDeviceCustomEvent(const std::string& text) {
  return makeZeroTerminated(MSG_DEVICE_CUSTOM_EVENT, text);
}

MsgPtr makePortPower(uint32_t address, uint8_t power) {
  auto m = make(MSG_PORT_POWER, 4, address);
  m->putU32(33, power);
  return m;
}

MsgPtr makeServerAdminRequest() { return makeHeaderOnly(MSG_SERVER_ADMIN_REQUEST); }

MsgPtr makeAdminRequest(const std::vector<uint8_t>& body) {
  return makeRawBody(MSG_ADMIN_REQUEST, body.data(), body.size());
}

MsgPtr makeAdminTextRequest(const std::vector<uint8_t>& body) {
  return makeRawBody(MSG_ADMIN_TEXT_REQUEST, body.data(), body.size());
}

MsgPtr makeIgnoreDevice(uint16_t idVendor, uint16_t idProduct, bool qualifyBySerial,
                        const std::string& deviceSerial) {
  auto m = make(MSG_IGNORE_DEVICE, 133);
  m->putU16(33, idVendor);
  m->putU16(35, idProduct);
  m->putU8(37, qualifyBySerial ? 1 : 0);
  // Without the serial qualifier the field stays all zero, but the body keeps its fixed 133 bytes.
  if (qualifyBySerial) m->putText(38, deviceSerial, 127);
  return m;
}

MsgPtr makeReverseClient(bool add, const std::string& host, int port) {
  return makeZeroTerminated(add ? MSG_ADD_REVERSE_CLIENT : MSG_REMOVE_REVERSE_CLIENT,
                            host + ":" + std::to_string(port));
}

MsgPtr makeListReverseClients() { return makeHeaderOnly(MSG_LIST_REVERSE_CLIENTS); }

// Example: "lab\secret" gives the prefix "lab" and the password "secret", and a body of 32 + 3 =
// 35 bytes. Without a backslash the whole text is the password and the prefix is empty; further
// backslashes stay in the password.
MsgPtr makeDevicePassword(uint32_t address, const std::string& entered) {
  size_t slash = entered.find('\\');
  std::string password = slash == std::string::npos ? entered : entered.substr(slash + 1);
  std::string prefix = slash == std::string::npos ? std::string() : entered.substr(0, slash);

  unsigned char digest[16];
  mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(password.data()), password.size(), digest);
  char hex[33];
  // Each call writes two digits and a terminator that the next call overwrites; the last one lands
  // in hex[32], which is why the buffer has 33 bytes.
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  // The local password copy and the digest are wiped as soon as the hex digits exist, and the
  // digits once they are in the message.
  mbedtls_platform_zeroize(&password[0], password.size());
  mbedtls_platform_zeroize(digest, sizeof digest);

  auto m = make(MSG_DEVICE_PASSWORD, static_cast<uint32_t>(32 + prefix.size()), address);
  m->putBytes(33, hex, 32);
  // The prefix follows the 32 digits directly, with no separator or terminator; its length is the
  // body length minus 32.
  m->putBytes(65, prefix.data(), prefix.size());
  mbedtls_platform_zeroize(hex, sizeof hex);
  return m;
}

MsgPtr makeToggleSkyreach(bool on) {
  auto m = make(MSG_TOGGLE_SKYREACH, 1);
  m->putU8(33, on ? 1 : 0);
  return m;
}

MsgPtr makeListIgnoredDevices() { return makeHeaderOnly(MSG_LIST_IGNORED_DEVICES); }

MsgPtr makeUnignoreDevice(const std::string& entry) {
  return makeZeroTerminated(MSG_UNIGNORE_DEVICE, entry);
}

MsgPtr makeIsochComplete(uint32_t totalActualLength, const uint8_t reserved[8],
                         const std::vector<IsochPacket>& packets,
                         const std::vector<uint8_t>& data) {
  // Twelve fixed bytes (the total and the reserved eight), twelve for each packet, then the data.
  // Two packets and 100 data bytes give 12 + 24 + 100 = 136.
  uint64_t body = 12 + 12 * uint64_t{packets.size()} + data.size();
  auto m = make(MSG_ISOCH_COMPLETE, static_cast<uint32_t>(body));
  m->putU32(33, totalActualLength);
  // A null reserved pointer is allowed and leaves these eight bytes zero.
  if (reserved) m->putBytes(37, reserved, 8);
  size_t off = 45;
  for (const auto& p : packets) {
    m->putU32(off, p.length);
    m->putU32(off + 4, p.actualLength);
    m->putU32(off + 8, p.status);
    off += 12;
  }
  // The offset now stands just past the last descriptor, 45 + 12 for each packet: with two packets
  // the data starts at 69.
  m->putBytes(off, data.data(), data.size());
  return m;
}

}  // namespace tw
