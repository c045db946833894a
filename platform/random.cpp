#include "platform/random.h"

#include <cerrno>
#include <sys/random.h>

namespace tw::platform {

bool systemRandom(void* out, size_t length) {
  auto* p = static_cast<uint8_t*>(out);
  size_t got = 0;
  while (got < length) {
    ssize_t n = ::getrandom(p + got, length - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

bool createUuid(std::array<uint8_t, 16>& uuid) {
  if (!systemRandom(uuid.data(), uuid.size())) return false;
  uuid[6] = static_cast<uint8_t>((uuid[6] & 0x0f) | 0x40);
  uuid[8] = static_cast<uint8_t>((uuid[8] & 0x3f) | 0x80);
  return true;
}

}  // namespace tw::platform
