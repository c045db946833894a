#pragma once
// The system's random bytes (getrandom) and version-4 UUIDs made from them.
#include <array>
#include <cstddef>
#include <cstdint>

namespace tw::platform {

// Fills every byte from the kernel's generator; false when it cannot.
bool systemRandom(void* out, size_t length);

// A random (version 4, RFC 4122 variant) UUID's 16 bytes; false when the
// system has no random bytes to give.
bool createUuid(std::array<uint8_t, 16>& uuid);

}  // namespace tw::platform
