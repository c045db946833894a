// The real clock, machine id and GUIDs.
#include <sys/random.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "farbridge/core/interfaces.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace farbridge {

namespace {
const auto kProcessStart = std::chrono::steady_clock::now();
}

// Counts from process start, not from a calendar date. The added 60 means that a device with
// lastQuery 0 is due after one second, as 61 is more than the 60 PollDeviceStatus asks for.
uint32_t SteadyClock::NowSeconds() {
  auto elapsed = std::chrono::steady_clock::now() - kProcessStart;
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()) + 60;
}

// On other processors the registers stay 0 and the text is 32 zeros. It enters the client id hash,
// so the register order must not change.
std::string CpuidMachineId::Get() {
  unsigned a0 = 0, b0 = 0, c0 = 0, d0 = 0, a1 = 0, b1 = 0, c1 = 0, d1 = 0;
#if defined(__x86_64__) || defined(__i386__)
  __cpuid(0, a0, b0, c0, d0);
  __cpuid(1, a1, b1, c1, d1);
#endif
  (void)b0; (void)c0; (void)a1; (void)b1;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08X%08X%08X%08X", d0, a0, d1, c1);
  return buf;
}

std::string RandomGuidSource::NewGuidText() {
  unsigned char b[16];
  size_t got = 0;
  // getrandom may deliver fewer bytes or fail, so the loop goes on until all 16 are there.
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  uint32_t data1 = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                   static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
  unsigned data2 = static_cast<unsigned>(b[4] | b[5] << 8);
  unsigned data3 = static_cast<unsigned>(b[6] | b[7] << 8);
  // Replaces the top four bits only: 0xABCD becomes 0x4BCD.
  data3 = (data3 & 0x0FFFu) | 0x4000u;              // version 4
  unsigned char* d4 = b + 8;
  d4[0] = static_cast<unsigned char>((d4[0] & 0x3F) | 0x80);  // RFC 4122 variant
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08X%04X%04X%02X%02X%02X%02X%02X%02X%02X%02X", data1, data2, data3,
                d4[0], d4[1], d4[2], d4[3], d4[4], d4[5], d4[6], d4[7]);
  return buf;
}

// Ignores ASCII case and trailing dots. The dot in the suffix matters: "a.INVALID." matches,
// "notinvalid" does not.
bool IsInvalidHost(const std::string& host) {
  std::string h;
  for (char c : host) h += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  while (!h.empty() && h.back() == '.') h.pop_back();
  static const std::string kSuffix = ".invalid";
  return h == "invalid" || (h.size() > kSuffix.size() && h.compare(h.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0);
}

}  // namespace farbridge
