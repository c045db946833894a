#pragma once
// The rendezvous datagrams as the test peers speak them, written apart from
// the client's code on OpenSSL, so that a fault shared by both sides cannot
// hide: 90 bytes, byte 0 the type, numbers big-endian, X25519 keys and
// secrets big-endian on the wire, Blowfish CFB-64 with a 32-byte key.
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>

namespace rdvpeer {

constexpr size_t kSize = 90;
using Bytes90 = std::array<uint8_t, kSize>;
using Key32 = std::array<uint8_t, 32>;

// Blowfish CFB-64 under the rendezvous vector 0b050e0d0a0c0402, offset 0.
Bytes90 cipher(const Key32& key, const Bytes90& in, bool encrypt);

// An X25519 key pair; public key big-endian (reversed from OpenSSL's order).
class X25519Pair {
 public:
  X25519Pair();
  ~X25519Pair();
  X25519Pair(const X25519Pair&) = delete;
  X25519Pair& operator=(const X25519Pair&) = delete;
  const Key32& publicKey() const { return public_; }
  // The shared secret, big-endian; false when OpenSSL refuses the peer key.
  bool agree(const Key32& peerPublic, Key32& secret) const;

 private:
  void* key_;  // EVP_PKEY
  Key32 public_{};
};

// Little-endian X25519 of RFC 7748 (scalar, u): the raw function, for vectors.
bool x25519(const Key32& scalarLE, const Key32& uLE, Key32& outLE);

void put16(uint8_t* p, uint16_t v);
void put32(uint8_t* p, uint32_t v);
uint16_t get16(const uint8_t* p);
uint32_t get32(const uint8_t* p);

std::string base58(const uint8_t* data, size_t length);
bool unbase58(const std::string& text, uint8_t* out, size_t length);

std::string hex(const uint8_t* data, size_t length);
std::string addressText(const sockaddr_in& a);
bool parseAddress(const std::string& text, sockaddr_in& out);  // "a.b.c.d:port"

}  // namespace rdvpeer
