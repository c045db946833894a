#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/base58.h"
#include "common/utils.h"

namespace {

std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string encode(const std::vector<uint8_t>& bytes) { return tw::base58Encode(bytes.data(), bytes.size()); }

}  // namespace

TEST(Base58, KnownVectors) {
  const std::string hello = "Hello World!";
  struct Case {
    std::vector<uint8_t> bytes;
    std::string text;
  } cases[] = {
      {fromHex("00"), "1"},
      {fromHex("0000287fb4cd"), "11233QC4"},
      {std::vector<uint8_t>(hello.begin(), hello.end()), "2NEpo7TZRRrLZSi2U"},
      {std::vector<uint8_t>(16, 0xff), "YcVfxkQb6JRzqk5kF2tNLv"},
      {std::vector<uint8_t>(16, 0x00), std::string(16, '1')},
      {fromHex("ffffffff"), "7YXq9G"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.bytes), c.text);
    if (c.bytes.empty()) continue;
    std::vector<uint8_t> back(c.bytes.size(), 0xAA);
    ASSERT_TRUE(tw::base58Decode(c.text, back.data(), back.size())) << c.text;
    EXPECT_EQ(back, c.bytes) << c.text;
  }
}

TEST(Base58, DecodeFillsWithLeadingZerosOrFails) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"7YXq9G", true, fromHex("ffffffff")},
      {"2", true, fromHex("00000001")},
      {"1", true, fromHex("00000000")},
      {"1112", true, fromHex("00000001")},
      {"11112", false, {}},  // five bytes' worth
      {"7YXq9H", false, {}},
      {"", false, {}},
      {"0", false, {}},
      {"O", false, {}},
      {"I", false, {}},
      {"l", false, {}},
      {"2 ", false, {}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out(4, 0xAA);
    EXPECT_EQ(tw::base58Decode(c.text, out.data(), out.size()), c.ok) << c.text;
    EXPECT_EQ(out, c.ok ? c.bytes : std::vector<uint8_t>(4, 0xAA)) << c.text;
  }
}

TEST(Base58, RandomIdsAndPinsRoundTripIntoRendezvousAddresses) {
  std::mt19937 rng(20181116);
  for (int n = 0; n < 1000; ++n) {
    std::vector<uint8_t> id(16), pin(4);
    for (auto& b : id) b = uint8_t(rng());
    for (auto& b : pin) b = uint8_t(rng());
    // Leading zero bytes, which become "1"s, in a fifth of the cases.
    const std::size_t idZeros = n % 5 == 0 ? rng() % 4 : 0;
    for (std::size_t i = 0; i < idZeros; ++i) id[i] = 0;
    if (n % 7 == 0) pin[0] = 0;
    if (std::all_of(pin.begin(), pin.end(), [](uint8_t b) { return b == 0; })) pin[3] = 1;

    const std::string idText = encode(id);
    const std::string pinText = encode(pin);
    std::vector<uint8_t> idBack(16), pinBack(4);
    ASSERT_TRUE(tw::base58Decode(idText, idBack.data(), idBack.size())) << idText;
    ASSERT_TRUE(tw::base58Decode(pinText, pinBack.data(), pinBack.size())) << pinText;
    EXPECT_EQ(idBack, id);
    EXPECT_EQ(pinBack, pin);
    EXPECT_TRUE(tw::isRendezvousAddress(idText + "-" + pinText)) << idText << "-" << pinText;
  }
}
