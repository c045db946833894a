#include "common/base58.h"

#include <algorithm>
#include <vector>

namespace tw {
namespace {

const char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

int digitOf(char c) {
  const char* p = std::find(kAlphabet, kAlphabet + 58, c);
  return p == kAlphabet + 58 ? -1 : static_cast<int>(p - kAlphabet);
}

}  // namespace

std::string base58Encode(const uint8_t* data, std::size_t length) {
  std::size_t zeros = 0;
  while (zeros < length && data[zeros] == 0) ++zeros;
  // log(256) / log(58) < 1.38: enough base-58 digits for the rest.
  std::vector<uint8_t> digits((length - zeros) * 138 / 100 + 1, 0);
  std::size_t used = 0;
  for (std::size_t i = zeros; i < length; ++i) {
    unsigned carry = data[i];
    std::size_t j = 0;
    for (auto it = digits.rbegin(); (carry != 0 || j < used) && it != digits.rend(); ++it, ++j) {
      carry += 256u * *it;
      *it = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    used = j;
  }
  auto first = std::find_if(digits.begin(), digits.end(), [](uint8_t d) { return d != 0; });
  std::string out(zeros, '1');
  for (auto it = first; it != digits.end(); ++it) out += kAlphabet[*it];
  return out;
}

bool base58Decode(const std::string& text, uint8_t* out, std::size_t outLength) {
  if (text.empty()) return false;
  std::vector<uint8_t> value(outLength, 0);
  std::size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '1') ++zeros;
  for (char c : text) {
    const int digit = digitOf(c);
    if (digit < 0) return false;
    unsigned carry = static_cast<unsigned>(digit);
    for (auto it = value.rbegin(); it != value.rend(); ++it) {
      carry += 58u * *it;
      *it = static_cast<uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    if (carry != 0) return false;  // does not fit
  }
  const auto significant =
      static_cast<std::size_t>(value.end() - std::find_if(value.begin(), value.end(), [](uint8_t b) { return b != 0; }));
  if (zeros + significant > outLength) return false;
  std::copy(value.begin(), value.end(), out);
  return true;
}

}  // namespace tw
