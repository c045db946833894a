/*
 * Turns error codes into text and driver version strings into plain numbers. A version string is
 * cut at the comma, each half is split into an exact number of parts, each part is read as strict
 * digits, and the date goes through a day count to a file time. The functions keep no state, and
 * the parsers answer bad input with false.
 */
#include <cstdio>
#include <cstdlib>

#include "platform/hcd.h"

namespace tw::platform {

std::string errorText(ErrorCode code) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s (0x%08x)", errorName(code), static_cast<unsigned>(code));
  return buf;
}

namespace {

bool leapYear(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Months count from March, so March is 0 and February 11, which puts the leap day at the end of
  // the year; January 1 gives (153 * 10 + 2) / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1601-01-01 the shifted year is 1600, so era is 4, doe is 306 and the result is 584388 +
  // 306 - 719468 = -134774.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Strict decimal number of at most `maxDigits` digits filling the whole text.
bool decimal(const std::string& s, unsigned maxDigits, unsigned long& out) {
  if (s.empty() || s.size() > maxDigits) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned long>(c - '0');
  }
  return true;
}

bool split(const std::string& s, char sep, std::string* parts, size_t count) {
  size_t start = 0, n = 0;
  for (;;) {
    size_t end = s.find(sep, start);
    // Checked before the store, so surplus parts never write past the array.
    if (n == count) return false;
    parts[n++] = s.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (end == std::string::npos) return n == count;
    start = end + 1;
  }
}

}  // namespace

bool dateToFileTime(unsigned year, unsigned month, unsigned day, uint64_t& fileTime) {
  static const unsigned monthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1601 || year > 30827 || month < 1 || month > 12 || day < 1) return false;
  unsigned last = monthDays[month - 1] + (month == 2 && leapYear(year) ? 1 : 0);
  if (day > last) return false;
  const int64_t days1601 = daysFromCivil(year, month, day) - daysFromCivil(1601, 1, 1);
  fileTime = static_cast<uint64_t>(days1601) * 864000000000ULL;
  return true;
}

bool parseDriverVer(const std::string& text, DriverInfo& info) {
  auto comma = text.find(',');
  if (comma == std::string::npos) return false;
  std::string date[3], version[4];
  if (!split(text.substr(0, comma), '/', date, 3)) return false;
  if (!split(text.substr(comma + 1), '.', version, 4)) return false;
  unsigned long m, d, y;
  if (!decimal(date[0], 2, m) || !decimal(date[1], 2, d) || !decimal(date[2], 5, y)) return false;
  uint64_t ft = 0;
  if (!dateToFileTime(static_cast<unsigned>(y), static_cast<unsigned>(m),
                      static_cast<unsigned>(d), ft))
    return false;
  uint64_t v = 0;
  for (auto& part : version) {
    unsigned long n;
    if (!decimal(part, 5, n) || n > 0xFFFF) return false;
    // The first part ends up on top: 10.0.19041.1 becomes 0x000A00004A610001.
    v = (v << 16) | n;
  }
  info.driverDate = ft;
  info.driverVersion = v;
  return true;
}

}  // namespace tw::platform
