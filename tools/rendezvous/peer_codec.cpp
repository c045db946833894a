/*
 * Byte-level helpers for the rendezvous test peers: sealing a datagram, X25519 agreement, and
 * big-endian, base58, hex and address conversions. OpenSSL handles X25519 values little-endian
 * while the datagrams carry them big-endian, so X25519Pair reverses them on the way in and out;
 * x25519 keeps OpenSSL's order. Both reach the shared secret through derive. The functions share
 * no state, and a key pair owns its OpenSSL key until it is destroyed.
 */
#define OPENSSL_SUPPRESS_DEPRECATED
#include "peer_codec.h"

#include <arpa/inet.h>
#include <openssl/blowfish.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace rdvpeer {

Bytes90 cipher(const Key32& key, const Bytes90& in, bool encrypt) {
  BF_KEY bf;
  BF_set_key(&bf, static_cast<int>(key.size()), key.data());
  // BF_cfb64_encrypt advances iv and num as it runs. Fresh copies in each call let a datagram be
  // opened on its own, whatever was lost or reordered before it.
  unsigned char iv[8] = {0x0b, 0x05, 0x0e, 0x0d, 0x0a, 0x0c, 0x04, 0x02};
  int num = 0;
  Bytes90 out{};
  BF_cfb64_encrypt(in.data(), out.data(), static_cast<long>(in.size()), &bf, iv, &num,
                   encrypt ? BF_ENCRYPT : BF_DECRYPT);
  return out;
}

namespace {
Key32 reversed(const Key32& k) {
  Key32 r = k;
  std::reverse(r.begin(), r.end());
  return r;
}
}  // namespace

X25519Pair::X25519Pair() {
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  if (ctx && EVP_PKEY_keygen_init(ctx) == 1) EVP_PKEY_keygen(ctx, &pkey);
  EVP_PKEY_CTX_free(ctx);
  // If key generation failed this stays null and public_ ends up all zeros. The constructor
  // reports nothing; agree() returns false instead.
  key_ = pkey;
  Key32 le{};
  size_t n = le.size();
  if (pkey) EVP_PKEY_get_raw_public_key(pkey, le.data(), &n);
  public_ = reversed(le);
}

X25519Pair::~X25519Pair() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

namespace {
// Both keys are in OpenSSL's little-endian order. The caller keeps ownership of own; peer and ctx
// are released here on success and failure alike.
bool derive(EVP_PKEY* own, const Key32& peerLE, Key32& outLE) {
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerLE.data(), peerLE.size());
  if (!peer) return false;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
  size_t n = outLE.size();
  // The chain stops at the first failure. n goes in as the room in outLE and comes back as the
  // bytes written.
  bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
            EVP_PKEY_derive(ctx, outLE.data(), &n) == 1 && n == outLE.size();
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  return ok;
}
}  // namespace

bool X25519Pair::agree(const Key32& peerPublic, Key32& secret) const {
  if (!key_) return false;
  Key32 le{};
  if (!derive(static_cast<EVP_PKEY*>(key_), reversed(peerPublic), le)) return false;
  // Assigned only after success, so a failed agreement leaves the caller's secret as it was.
  secret = reversed(le);
  return true;
}

bool x25519(const Key32& scalarLE, const Key32& uLE, Key32& outLE) {
  EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalarLE.data(), scalarLE.size());
  if (!own) return false;
  bool ok = derive(own, uLE, outLE);
  EVP_PKEY_free(own);
  return ok;
}

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// Widening before the shift matters: a uint16_t would promote to int, and 0x8000 << 16 does not
// fit there.
uint32_t get32(const uint8_t* p) { return uint32_t(get16(p)) << 16 | get16(p + 2); }

namespace {
const char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
}

std::string base58(const uint8_t* data, size_t length) {
  std::vector<uint8_t> digits;  // base 58, least significant first
  size_t zeros = 0;
  while (zeros < length && data[zeros] == 0) ++zeros;
  // Each byte multiplies the number so far by 256 and adds itself. For 01 00 the digits go from
  // {1} to {24, 4}, which reads "5R" from the top.
  for (size_t i = zeros; i < length; ++i) {
    int carry = data[i];
    for (auto& d : digits) {
      carry += d * 256;
      d = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry) {
      digits.push_back(static_cast<uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  // Leading zero bytes add nothing to the number, so each is written as a '1'.
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out += kAlphabet[*it];
  return out;
}

// The reverse of base58 into a fixed length, right-aligned with zeros in front. "5R" into two
// bytes gives 4, then 4 * 58 + 24 = 256, so 01 00. out is written only on success.
bool unbase58(const std::string& text, uint8_t* out, size_t length) {
  std::vector<uint8_t> bytes(length, 0);  // big-endian
  for (char c : text) {
    const char* pos = std::strchr(kAlphabet, c);
    // strchr also matches the terminator of kAlphabet, so a zero character needs its own test.
    if (!pos || c == 0) return false;
    int carry = static_cast<int>(pos - kAlphabet);
    for (size_t i = length; i-- > 0;) {
      carry += bytes[i] * 58;
      bytes[i] = static_cast<uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    // A carry left over means the number needs more than length bytes.
    if (carry) return false;
  }
  std::memcpy(out, bytes.data(), length);
  return true;
}

std::string hex(const uint8_t* data, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

std::string addressText(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

bool parseAddress(const std::string& text, sockaddr_in& out) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  // Cleared before the address is checked, so a later failure still overwrites the caller's value.
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &out.sin_addr) != 1) return false;
  const long port = std::strtol(text.c_str() + colon + 1, nullptr, 10);
  if (port < 0 || port > 65535) return false;
  out.sin_port = htons(static_cast<uint16_t>(port));
  return true;
}

}  // namespace rdvpeer
