// The rendezvous datagrams byte by byte, the cipher and the key agreement,
// each checked against the test peers' OpenSSL code as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "lookup/rendezvous_codec.h"
#include "peer_codec.h"

namespace tw {
namespace {

using namespace rendezvous;

std::vector<uint8_t> unhex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

template <size_t N>
std::array<uint8_t, N> seq(uint8_t first) {
  std::array<uint8_t, N> a{};
  for (size_t i = 0; i < N; ++i) a[i] = static_cast<uint8_t>(first + i);
  return a;
}

Key keyFromHex(const std::string& h) {
  Key k{};
  auto b = unhex(h);
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

Key reversedKey(Key k) {
  std::reverse(k.begin(), k.end());
  return k;
}

Fields sampleFields(uint8_t type) {
  Fields f;
  f.type = type;
  f.token = 0x01020304;
  f.key = seq<32>(0x20);
  f.id = seq<16>(0x40);
  f.pin = {0xa1, 0xa2, 0xa3, 0xa4};
  f.value = 0x0badf00d;
  f.role = 1;
  f.status = 7;
  f.port = 0x1234;
  f.address = 0xc0000201;
  f.portA = 0x2345;
  f.addressA = 0xc6336402;
  f.portB = 0x3456;
  f.addressB = 0x0a000001;
  f.text = makePeerText("client");
  return f;
}

TEST(RendezvousCodec, EveryTypeByteExactAndBack) {
  const std::string token = "01020304", key = "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f",
                    id = "404142434445464748494a4b4c4d4e4f", pin = "a1a2a3a4", text = "636c69656e74";
  // Non-zero stretches of each type: offset → bytes; every other byte is zero.
  const std::vector<std::pair<uint8_t, std::map<size_t, std::string>>> cases = {
      {1, {{5, key}}},
      {2, {{1, token}, {5, key}}},
      {3, {{1, token}, {5, id}, {21, pin}, {25, "0badf00d"}, {29, "01"}, {30, "1234"}, {32, "c0000201"}}},
      {4, {{5, "0badf00d"}, {9, "07"}}},
      {5, {{1, token}}},
      {6, {{1, token}, {5, id}, {21, pin}}},
      {7, {{5, key}, {37, "3456"}, {39, "0a000001"}, {43, "2345"}, {45, "c6336402"}}},
      {8, {{1, token}, {5, id}, {21, key}, {53, text}}},
      {9, {{1, token}, {5, id}, {21, text}, {58, key}}},
      {10, {}},
      {11, {{1, token}}},
      {12, {{5, id}, {21, pin}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.first));
    Datagram expected{};
    expected[0] = c.first;
    for (const auto& [offset, bytes] : c.second) {
      auto b = unhex(bytes);
      std::copy(b.begin(), b.end(), expected.begin() + static_cast<long>(offset));
    }
    Datagram built{};
    ASSERT_TRUE(build(sampleFields(c.first), built));
    EXPECT_EQ(built, expected);
    // Parsed back and built again: the fields of that type survive whole.
    Fields parsed;
    ASSERT_TRUE(parse(expected, parsed));
    Datagram again{};
    ASSERT_TRUE(build(parsed, again));
    EXPECT_EQ(again, expected);
  }
  Datagram out{};
  EXPECT_FALSE(build(sampleFields(0), out));
  EXPECT_FALSE(build(sampleFields(13), out));
  Fields f;
  Datagram unknown{};
  unknown[0] = 13;
  EXPECT_FALSE(parse(unknown, f));
}

TEST(RendezvousCodec, BlowfishMatchesOpenSSLBothWays) {
  const Key key = seq<32>(0);
  const Datagram text = seq<90>(0x40);
  Datagram sealed{}, opened{};
  ASSERT_TRUE(encipher(key, text, sealed));
  EXPECT_EQ(sealed, rdvpeer::cipher(key, text, true));
  EXPECT_NE(sealed, text);
  ASSERT_TRUE(decipher(key, sealed, opened));
  EXPECT_EQ(opened, text);
  EXPECT_EQ(rdvpeer::cipher(key, sealed, false), text);
  // Every datagram starts the stream afresh: the same text seals the same.
  Datagram second{};
  ASSERT_TRUE(encipher(key, text, second));
  EXPECT_EQ(second, sealed);
}

TEST(RendezvousCodec, Rfc7748VectorBigEndian) {
  // RFC 7748 §6.1, little-endian there; our wire is big-endian. mbedTLS takes
  // only clamped scalars, and X25519 clamps anyway, so the result is the same.
  Key alice = keyFromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key alicePublic = keyFromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  const Key bobPublic = keyFromHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const Key shared = keyFromHex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  Key viaOpenSSL{};
  ASSERT_TRUE(rdvpeer::x25519(alice, bobPublic, viaOpenSSL));
  EXPECT_EQ(viaOpenSSL, shared);

  alice[0] &= 248;
  alice[31] &= 127;
  alice[31] |= 64;
  KeyPair pair;
  std::string error;
  ASSERT_TRUE(pair.load(reversedKey(alice), error)) << error;
  EXPECT_EQ(pair.publicKey(), reversedKey(alicePublic));
  std::mt19937 gen(1);
  RandomFunction random = [&](unsigned char* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(gen());
    return 0;
  };
  Key secret{};
  ASSERT_TRUE(pair.agree(reversedKey(bobPublic), random, secret));
  EXPECT_EQ(secret, reversedKey(shared));
}

TEST(RendezvousCodec, FreshPairAgreesWithOpenSSLAndRefusesLowOrderKeys) {
  std::mt19937 gen(std::random_device{}());
  RandomFunction random = [&](unsigned char* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(gen());
    return 0;
  };
  KeyPair ours;
  std::string error;
  ASSERT_TRUE(ours.generate(random, error)) << error;
  rdvpeer::X25519Pair theirs;
  Key a{}, b{};
  ASSERT_TRUE(ours.agree(theirs.publicKey(), random, a));
  ASSERT_TRUE(theirs.agree(ours.publicKey(), b));
  EXPECT_EQ(a, b);
  EXPECT_NE(a, Key{});

  Key zero{}, one{};
  one[31] = 1;
  Key untouched = seq<32>(9), out = untouched;
  EXPECT_FALSE(ours.agree(zero, random, out));
  EXPECT_FALSE(ours.agree(one, random, out));
  EXPECT_EQ(out, untouched);
  // A generator that fails makes no pair.
  KeyPair none;
  EXPECT_FALSE(none.generate([](unsigned char*, size_t) { return -1; }, error));
  EXPECT_EQ(error.rfind("Error ", 0), 0u) << error;
}

}  // namespace
}  // namespace tw
