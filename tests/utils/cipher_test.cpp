/*
 * Checks the buffer cipher against a fixed ciphertext, by round trips, and with keys and buffers
 * it must turn away. The refusal tests put a LogCapture in place before the calls, so that they
 * can count the error records that come with the false results. Output buffers are prefilled with
 * 0xEE where a stray write must show.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/utils.h"
#include "tests/utils/log_capture.h"

namespace {

std::vector<uint8_t> key16() {
  std::vector<uint8_t> key(16);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i);
  return key;
}

std::string hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace

TEST(Cipher, KnownAnswer) {
  const auto key = key16();
  const std::string plain = "Tarnwell admin test 0123456789";
  // The calls below pass a literal 30: three whole 8-byte blocks and 6 bytes over, so a partial
  // last block is covered too.
  ASSERT_EQ(plain.size(), 30u);
  std::vector<uint8_t> out(plain.size());
  ASSERT_TRUE(tw::encryptBuffer(key.data(), 16, reinterpret_cast<const uint8_t*>(plain.data()), out.data(), 30));
  EXPECT_EQ(hex(out), "a877af585cdc57825164654f50e45e5b3622a2d7c75c869ec4242ac21e38");

  // Every call starts from the same vector: no state carries over.
  std::vector<uint8_t> again(plain.size());
  ASSERT_TRUE(tw::encryptBuffer(key.data(), 16, reinterpret_cast<const uint8_t*>(plain.data()), again.data(), 30));
  EXPECT_EQ(again, out);
}

TEST(Cipher, RoundTripForEveryLengthUpToFourBlocks) {
  const auto key = key16();
  for (int32_t length = 0; length <= 33; ++length) {
    // The extra byte at the end is a sentinel for writes past the length.
    std::vector<uint8_t> plain(length), cipher(length + 1, 0xEE), back(length + 1, 0xEE);
    for (int32_t i = 0; i < length; ++i) plain[i] = uint8_t(i * 7 + 1);
    ASSERT_TRUE(tw::encryptBuffer(key.data(), 16, plain.data(), cipher.data(), length));
    ASSERT_TRUE(tw::decryptBuffer(key.data(), 16, cipher.data(), back.data(), length));
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + length), plain) << length;
    EXPECT_EQ(cipher[length], 0xEE) << "wrote past the length " << length;
    // Shorter outputs are not compared: empty ones are equal, and a few bytes could match their
    // plaintext by chance.
    if (length >= 8) {
      EXPECT_NE(std::vector<uint8_t>(cipher.begin(), cipher.begin() + length), plain);
    }
  }
}

TEST(Cipher, KeysOutsideBlowfishRangeAreRefusedLoudly) {
  // Longer than the largest length tried, so even 57 stays inside the array.
  const std::vector<uint8_t> key(64, 0x5A);
  const std::vector<uint8_t> plain(16, 0x11);
  struct Case {
    int32_t keyLength;
    bool ok;
  } cases[] = {{3, false}, {57, false}, {-1, false}, {0, false}, {4, true}, {56, true}};
  for (const auto& c : cases) {
    tw::test::LogCapture log;
    std::vector<uint8_t> out(16, 0xEE), back(16, 0xEE);
    EXPECT_EQ(tw::encryptBuffer(key.data(), c.keyLength, plain.data(), out.data(), 16), c.ok) << c.keyLength;
    EXPECT_EQ(tw::decryptBuffer(key.data(), c.keyLength, plain.data(), back.data(), 16), c.ok) << c.keyLength;
    if (c.ok) {
      EXPECT_TRUE(log.records.empty());
      continue;
    }
    EXPECT_EQ(out, std::vector<uint8_t>(16, 0xEE)) << "output untouched";
    EXPECT_EQ(back, std::vector<uint8_t>(16, 0xEE));
    // One record from each refused call; the assertion ends the test before records[0] could be
    // read from an empty list.
    ASSERT_EQ(log.records.size(), 2u);
    EXPECT_EQ(log.records[0].level, wxLOG_Error);
    EXPECT_NE(log.records[0].text.find(std::to_string(c.keyLength) + " bytes"), std::string::npos)
        << log.records[0].text;
    // The key is all 0x5A bytes, so either spelling would mean that key material had been logged.
    EXPECT_EQ(log.records[0].text.find("5A"), std::string::npos);
    EXPECT_EQ(log.records[0].text.find("5a"), std::string::npos);
  }
}

TEST(Cipher, BadBuffersAreRefused) {
  const auto key = key16();
  uint8_t out[8] = {};
  tw::test::LogCapture log;
  EXPECT_FALSE(tw::encryptBuffer(key.data(), 16, nullptr, out, 8));
  EXPECT_FALSE(tw::encryptBuffer(key.data(), 16, out, out, -1));
  EXPECT_FALSE(tw::decryptBuffer(nullptr, 16, out, out, 8));
  // Null pointers are accepted when the length is zero, and this call adds no record to the three
  // refusals.
  EXPECT_TRUE(tw::encryptBuffer(key.data(), 16, nullptr, nullptr, 0));
  EXPECT_EQ(log.records.size(), 3u);
}
