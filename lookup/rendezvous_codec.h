#pragma once
// The datagrams of a rendezvous attempt: twelve types of exactly 90 bytes,
// byte 0 the type, numbers in network order, every byte not named zero. Key
// agreement (Curve25519) and the per-datagram cipher (Blowfish CFB-64 under a
// fixed vector) live here too, so the exchange only moves datagrams.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tw::rendezvous {

constexpr size_t kDatagramSize = 90;
using Datagram = std::array<uint8_t, kDatagramSize>;
using Key = std::array<uint8_t, 32>;
using Id = std::array<uint8_t, 16>;
using Pin = std::array<uint8_t, 4>;
using PeerText = std::array<uint8_t, 37>;

enum Type : uint8_t {
  RENDEZVOUS_CLIENT_KEY = 1,
  RENDEZVOUS_SERVER_KEY = 2,
  RENDEZVOUS_REGISTER = 3,
  RENDEZVOUS_REGISTER_REPLY = 4,
  RENDEZVOUS_KEEPALIVE = 5,
  RENDEZVOUS_CONNECT_REQUEST = 6,
  RENDEZVOUS_PEER_CANDIDATES = 7,
  RENDEZVOUS_PEER_PROBE = 8,
  RENDEZVOUS_PEER_PROBE_REPLY = 9,
  RENDEZVOUS_KEEPALIVE_ACK = 10,
  RENDEZVOUS_PEER_CONFIRM = 11,
  RENDEZVOUS_WRONG_PIN = 12,
};

// Every field any type carries; a type reads and writes only its own.
// Addresses are IPv4 numbers in host order (192.0.2.1 is 0xc0000201).
struct Fields {
  uint8_t type = 0;
  uint32_t token = 0;
  Key key{};          // 1, 2: public key; 7: probe key; 8, 9: sender's server key
  Id id{};            // 3: own id; 6, 12: target id; 8, 9: sender's id
  Pin pin{};          // 3: own PIN; 6, 12: target PIN
  uint32_t value = 0;  // 3: registration value; 4: the server's value
  uint8_t role = 0;    // 3
  uint8_t status = 0;  // 4: 0 refused
  uint16_t port = 0;   // 3: local UDP port
  uint32_t address = 0;  // 3: local IPv4 address
  uint16_t portA = 0, portB = 0;  // 7
  uint32_t addressA = 0, addressB = 0;
  PeerText text{};    // 8: sender's text; 9: the text of the probe answered
};

// False for a type outside 1-12.
bool build(const Fields& fields, Datagram& out);
// Reads the fields of the type in byte 0; false for an unknown type.
bool parse(const Datagram& in, Fields& fields);

// Blowfish CFB-64, the 32-byte key as a 256-bit key, the vector restarted
// for every datagram. In and out may be the same.
bool encipher(const Key& key, const Datagram& in, Datagram& out);
bool decipher(const Key& key, const Datagram& in, Datagram& out);

// Random bytes for key generation: 0 on success, as mbedTLS generators answer.
using RandomFunction = std::function<int(unsigned char* out, size_t length)>;

// A Curve25519 key pair; the public key is its X coordinate, 32 bytes
// big-endian. On failure `error` is the text to log ("Error %d loading
// 22219 group" and its siblings).
class KeyPair {
 public:
  KeyPair();
  ~KeyPair();
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;

  bool generate(const RandomFunction& random, std::string& error);
  // Loads a given secret scalar (32 bytes big-endian), for known answers.
  bool load(const Key& secretScalar, std::string& error);
  const Key& publicKey() const { return public_; }
  // The shared secret with the peer's public key, 32 bytes big-endian.
  // False for a key off the curve or an all-zero result.
  bool agree(const Key& peerPublic, const RandomFunction& random, Key& secret) const;

 private:
  struct State;
  State* state_;
  Key public_{};
};

// The 37-byte peer text as a string: up to its first zero byte.
std::string peerTextString(const PeerText& text);
PeerText makePeerText(const std::string& text);

}  // namespace tw::rendezvous
