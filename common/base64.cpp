#include "common/base64.h"

#include <cstring>

namespace tw {

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64Encode(const uint8_t* data, std::size_t size) {
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  if (size - i == 1) {
    uint32_t v = uint32_t(data[i]) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += "==";
  } else if (size - i == 2) {
    uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += '=';
  }
  return out;
}

std::size_t base64DecodeInto(const char* text, uint8_t* out, std::size_t capacity) {
  if (!text) return 0;
  std::size_t written = 0;
  const std::size_t length = std::strlen(text);
  for (std::size_t pos = 0; pos + 4 <= length; pos += 4) {
    const char* g = text + pos;
    int a = sextet(g[0]), b = sextet(g[1]), c = sextet(g[2]), d = sextet(g[3]);
    if (a < 0 || b < 0) break;
    std::size_t bytes;
    if (c >= 0 && d >= 0) {
      bytes = 3;
    } else if (c >= 0 && g[3] == '=') {
      bytes = 2;
    } else if (g[2] == '=' && g[3] == '=') {
      bytes = 1;
    } else {
      break;
    }
    if (bytes > capacity - written) break;
    uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c < 0 ? 0 : c) << 6 |
                 uint32_t(d < 0 ? 0 : d);
    out[written++] = uint8_t(v >> 16);
    if (bytes > 1) out[written++] = uint8_t(v >> 8);
    if (bytes > 2) out[written++] = uint8_t(v);
    if (bytes < 3) break;  // padding ends the value
  }
  return written;
}

}  // namespace tw
