#pragma once
// The plain scan the bridge's address mapping must agree with (and is timed
// against): addresses 4..254 in order, a match ends it, else the lowest free
// entry is taken.
#include <cstdint>

namespace tw::test {

struct ReferenceMap {
  uint64_t table[255] = {};
  uint8_t compress(uint32_t server, uint16_t conn) {
    uint64_t key = uint64_t(conn) << 32 | server;
    int freeAt = 0;
    for (int a = 4; a <= 254; ++a) {
      if (table[a] == key) return uint8_t(a);
      if (table[a] == 0 && freeAt == 0) freeAt = a;
    }
    if (freeAt) table[freeAt] = key;
    return uint8_t(freeAt);
  }
  uint64_t lookup(uint8_t a) const { return a >= 4 && a <= 254 ? table[a] : 0; }
  void release(uint16_t conn) {
    for (int a = 4; a <= 254; ++a)
      if (uint16_t(table[a] >> 32) == conn) table[a] = 0;
  }
};

}  // namespace tw::test
