/*
 * Converts between Fields and fixed-size datagrams, enciphers those datagrams, and makes the
 * Curve25519 keys two sides agree a secret with. One table gives the field offsets for each type
 * byte, and build and parse both walk it, so the two directions cannot disagree on a position.
 * Outgoing data goes through build and then encipher, incoming data through decipher and then
 * parse, since the type byte is enciphered too. A KeyPair needs a successful generate or load
 * before agree works.
 */
#include "lookup/rendezvous_codec.h"

#include <cstring>

#include <mbedtls/bignum.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/ecp.h>
#include <mbedtls/platform_util.h>

#include "common/utils.h"

namespace tw::rendezvous {

namespace {

// A new field needs a case in both build and parse, which fix its width: four bytes for put32, two
// for put16, the array's own size for putBytes.
enum class F { Token, Key, Id, Pin, Value, Role, Status, Port, Address, PortA, AddressA, PortB, AddressB, Text };

struct Place {
  F field;
  size_t offset;
};

// Offsets count from the type byte at 0. Bytes 1 to 4 hold the token or stay zero, so other fields
// start at 5 or later. Places must not overlap: a key at 5 followed by a port at 37 has 32 bytes.
struct Layout {
  uint8_t type;
  std::initializer_list<Place> places;
};

// Where each type keeps its fields; the sizes follow from the field.
const Layout kLayouts[] = {
    {RENDEZVOUS_CLIENT_KEY, {{F::Key, 5}}},
    {RENDEZVOUS_SERVER_KEY, {{F::Token, 1}, {F::Key, 5}}},
    {RENDEZVOUS_REGISTER,
     {{F::Token, 1}, {F::Id, 5}, {F::Pin, 21}, {F::Value, 25}, {F::Role, 29}, {F::Port, 30}, {F::Address, 32}}},
    {RENDEZVOUS_REGISTER_REPLY, {{F::Value, 5}, {F::Status, 9}}},
    {RENDEZVOUS_KEEPALIVE, {{F::Token, 1}}},
    {RENDEZVOUS_CONNECT_REQUEST, {{F::Token, 1}, {F::Id, 5}, {F::Pin, 21}}},
    {RENDEZVOUS_PEER_CANDIDATES, {{F::Key, 5}, {F::PortB, 37}, {F::AddressB, 39}, {F::PortA, 43}, {F::AddressA, 45}}},
    {RENDEZVOUS_PEER_PROBE, {{F::Token, 1}, {F::Id, 5}, {F::Key, 21}, {F::Text, 53}}},
    {RENDEZVOUS_PEER_PROBE_REPLY, {{F::Token, 1}, {F::Id, 5}, {F::Text, 21}, {F::Key, 58}}},
    {RENDEZVOUS_KEEPALIVE_ACK, {}},
    {RENDEZVOUS_PEER_CONFIRM, {{F::Token, 1}}},
    {RENDEZVOUS_WRONG_PIN, {{F::Id, 5}, {F::Pin, 21}}},
};

const Layout* layoutOf(uint8_t type) {
  for (const Layout& l : kLayouts)
    if (l.type == type) return &l;
  return nullptr;
}

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
// Most significant byte first: 0x0A0B0C0D is stored as 0A 0B 0C 0D.
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// The casts come before the shifts because a byte of 0x80 or more, promoted to int, would not fit
// after a shift by 24.
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

template <class A>
void putBytes(uint8_t* p, const A& a) {
  std::memcpy(p, a.data(), a.size());
}
template <class A>
void getBytes(const uint8_t* p, A& a) {
  std::memcpy(a.data(), p, a.size());
}

const uint8_t kIv[8] = {0x0b, 0x05, 0x0e, 0x0d, 0x0a, 0x0c, 0x04, 0x02};

// Lets mbedTLS, which takes a plain function and a context pointer, call a RandomFunction. A
// non-zero result makes the mbedTLS call fail with it.
int randomTrampoline(void* context, unsigned char* out, size_t length) {
  return (*static_cast<const RandomFunction*>(context))(out, length);
}

}  // namespace

bool build(const Fields& f, Datagram& out) {
  const Layout* layout = layoutOf(f.type);
  if (!layout) return false;
  // Bytes that no field covers go out as zero, not as leftovers of an earlier datagram. An unknown
  // type has already returned, leaving `out` untouched.
  out.fill(0);
  out[0] = f.type;
  for (const Place& pl : layout->places) {
    uint8_t* p = out.data() + pl.offset;
    switch (pl.field) {
      case F::Token: put32(p, f.token); break;
      case F::Key: putBytes(p, f.key); break;
      case F::Id: putBytes(p, f.id); break;
      case F::Pin: putBytes(p, f.pin); break;
      case F::Value: put32(p, f.value); break;
      case F::Role: *p = f.role; break;
      case F::Status: *p = f.status; break;
      case F::Port: put16(p, f.port); break;
      case F::Address: put32(p, f.address); break;
      case F::PortA: put16(p, f.portA); break;
      case F::AddressA: put32(p, f.addressA); break;
      case F::PortB: put16(p, f.portB); break;
      case F::AddressB: put32(p, f.addressB); break;
      case F::Text: putBytes(p, f.text); break;
    }
  }
  return true;
}

bool parse(const Datagram& in, Fields& f) {
  const Layout* layout = layoutOf(in[0]);
  if (!layout) return false;
  // Fields the type does not carry end up at their defaults, so nothing survives from an earlier
  // parse into the same object.
  f = Fields{};
  f.type = in[0];
  for (const Place& pl : layout->places) {
    const uint8_t* p = in.data() + pl.offset;
    switch (pl.field) {
      case F::Token: f.token = get32(p); break;
      case F::Key: getBytes(p, f.key); break;
      case F::Id: getBytes(p, f.id); break;
      case F::Pin: getBytes(p, f.pin); break;
      case F::Value: f.value = get32(p); break;
      case F::Role: f.role = *p; break;
      case F::Status: f.status = *p; break;
      case F::Port: f.port = get16(p); break;
      case F::Address: f.address = get32(p); break;
      case F::PortA: f.portA = get16(p); break;
      case F::AddressA: f.addressA = get32(p); break;
      case F::PortB: f.portB = get16(p); break;
      case F::AddressB: f.addressB = get32(p); break;
      case F::Text: getBytes(p, f.text); break;
    }
  }
  return true;
}

// CFB turns each input byte into one output byte, so the datagram keeps its size without padding.
// Both directions must start from the same kIv.
bool encipher(const Key& key, const Datagram& in, Datagram& out) {
  return blowfishCfb64(true, kIv, key.data(), static_cast<int32_t>(key.size()), in.data(), out.data(),
                       static_cast<int32_t>(in.size()));
}

bool decipher(const Key& key, const Datagram& in, Datagram& out) {
  return blowfishCfb64(false, kIv, key.data(), static_cast<int32_t>(key.size()), in.data(), out.data(),
                       static_cast<int32_t>(in.size()));
}

struct KeyPair::State {
  mbedtls_ecp_group group;
  mbedtls_mpi secret;
  mbedtls_ecp_point point;
  bool ready = false;
  // Initialising all three here lets the destructor free them even if generate and load never ran
  // or stopped halfway.
  State() {
    mbedtls_ecp_group_init(&group);
    mbedtls_mpi_init(&secret);
    mbedtls_ecp_point_init(&point);
  }
  ~State() {
    mbedtls_ecp_point_free(&point);
    mbedtls_mpi_free(&secret);
    mbedtls_ecp_group_free(&group);
  }
};

KeyPair::KeyPair() : state_(new State) {}
KeyPair::~KeyPair() { delete state_; }

bool KeyPair::generate(const RandomFunction& random, std::string& error) {
  // Cleared first, so that a failure partway leaves agree refusing to work instead of mixing an
  // old and a new key.
  state_->ready = false;
  char text[80];
  int rc = mbedtls_ecp_group_load(&state_->group, MBEDTLS_ECP_DP_CURVE25519);
  if (rc != 0) {
    std::snprintf(text, sizeof text, "Error %d loading 22219 group", rc);
    error = text;
    return false;
  }
  rc = mbedtls_ecdh_gen_public(&state_->group, &state_->secret, &state_->point, randomTrampoline,
                               const_cast<RandomFunction*>(&random));
  if (rc != 0) {
    std::snprintf(text, sizeof text, "Error %d generating public key", rc);
    error = text;
    return false;
  }
  // mbedTLS writes the number most significant byte first, and agree reads the peer's key the same
  // way. The usual X25519 encoding is the reverse, so keys in that form need their bytes swapped.
  rc = mbedtls_mpi_write_binary(&state_->point.X, public_.data(), public_.size());
  if (rc != 0) {
    std::snprintf(text, sizeof text, "Error %d writing public key", rc);
    error = text;
    return false;
  }
  state_->ready = true;
  return true;
}

bool KeyPair::load(const Key& secretScalar, std::string& error) {
  state_->ready = false;
  char text[80];
  int rc = mbedtls_ecp_group_load(&state_->group, MBEDTLS_ECP_DP_CURVE25519);
  if (rc == 0) rc = mbedtls_mpi_read_binary(&state_->secret, secretScalar.data(), secretScalar.size());
  // Checks the scalar without adjusting it: for this curve bit 254 must be the highest one set, so
  // the first byte lies between 0x40 and 0x7f, and the low bits must be clear.
  if (rc == 0) rc = mbedtls_ecp_check_privkey(&state_->group, &state_->secret);
  if (rc == 0) rc = mbedtls_ecp_mul(&state_->group, &state_->point, &state_->secret, &state_->group.G, nullptr, nullptr);
  if (rc == 0) rc = mbedtls_mpi_write_binary(&state_->point.X, public_.data(), public_.size());
  if (rc != 0) {
    std::snprintf(text, sizeof text, "Error %d loading a key", rc);
    error = text;
    return false;
  }
  state_->ready = true;
  return true;
}

bool KeyPair::agree(const Key& peerPublic, const RandomFunction& random, Key& secret) const {
  if (!state_->ready) return false;
  mbedtls_ecp_point peer;
  mbedtls_mpi shared;
  mbedtls_ecp_point_init(&peer);
  mbedtls_mpi_init(&shared);
  int rc = mbedtls_mpi_read_binary(&peer.X, peerPublic.data(), peerPublic.size());
  // Only the X coordinate travels; Z = 1 makes it a complete point for the multiplication.
  if (rc == 0) rc = mbedtls_mpi_lset(&peer.Z, 1);
  if (rc == 0)
    rc = mbedtls_ecdh_compute_shared(&state_->group, &shared, &peer, &state_->secret, randomTrampoline,
                                     const_cast<RandomFunction*>(&random));
  Key out{};
  if (rc == 0) rc = mbedtls_mpi_write_binary(&shared, out.data(), out.size());
  mbedtls_mpi_free(&shared);
  mbedtls_ecp_point_free(&peer);
  if (rc != 0) return false;
  // A low-order peer point gives zero whatever our secret: nothing agreed.
  bool zero = true;
  for (uint8_t b : out) zero = zero && b == 0;
  if (zero) return false;
  // Written only once everything has succeeded, so on false the caller's secret is unchanged.
  secret = out;
  mbedtls_platform_zeroize(out.data(), out.size());
  return true;
}

std::string peerTextString(const PeerText& text) {
  size_t n = 0;
  while (n < text.size() && text[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(text.data()), n);
}

// Text longer than the field is cut to its size less one. peerTextString stops at the first zero,
// so a string with a zero inside comes back shortened.
PeerText makePeerText(const std::string& text) {
  PeerText out{};
  // Always zero-terminated within the field.
  std::memcpy(out.data(), text.data(), std::min(text.size(), out.size() - 1));
  return out;
}

}  // namespace tw::rendezvous
