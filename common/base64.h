#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
#include <cstddef>
#include <cstdint>
#include <string>

namespace tw {

std::string base64Encode(const uint8_t* data, std::size_t size);

// Strict, partial decoding into a fixed array: groups of four characters are
// decoded one at a time; decoding stops at the first character that is not
// allowed where it stands (blanks included), at an incomplete last group, and
// before the first group whose bytes would not fit into the `capacity` bytes
// left. Bytes of the groups decoded so far stay in `out`; the rest is not
// touched. Returns the number of bytes written.
std::size_t base64DecodeInto(const char* text, uint8_t* out, std::size_t capacity);

}  // namespace tw
