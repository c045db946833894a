#pragma once
// Base58 with the Bitcoin alphabet, as rendezvous ids and PINs are written.
#include <cstddef>
#include <cstdint>
#include <string>

namespace tw {

// Each leading zero byte becomes "1"; the rest is the big-endian number in base 58.
std::string base58Encode(const uint8_t* data, std::size_t length);

// Fills exactly outLength bytes, big-endian, with leading zero bytes when the
// value is short. False (out untouched) on an empty text, a character outside
// the alphabet, or a value (with its leading "1"s) that does not fit.
bool base58Decode(const std::string& text, uint8_t* out, std::size_t outLength);

}  // namespace tw
