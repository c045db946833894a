/*
 * Splits and checks short text, computes MD5 digests, prepares text for XML and UTF-8, and reads
 * and writes whole files. Bad input and failed system calls come back as a negative code, false,
 * zero or nullopt for the caller to test. ReplaceFile builds on WriteFile, which builds on
 * WriteAll, so a failure at the lowest level reaches the top as false.
 */
#include "farbridge/core/util.h"

#include <fcntl.h>
#include <mbedtls/md5.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace farbridge {

namespace {
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
}  // namespace

bool IsAllSpace(const std::string& text) {
  for (char c : text)
    if (!IsSpace(c)) return false;
  return true;
}

int SplitKeyValue(std::string& line, std::string& value, char separator) {
  size_t pos = line.find(separator);
  if (pos == std::string::npos) return -1;
  std::string rest = line.substr(pos + 1);
  // The key is cut off before the value is checked, so line is shortened even when -2 or -3 is
  // returned; value is written only on 0.
  line.resize(pos);
  if (rest.empty()) return -2;
  if (IsAllSpace(rest)) return -3;
  value = rest;
  return 0;
}

int MatchKey(const std::string& keyText, const std::string& key) {
  // Only the first occurrence is tried: for the key "id", the text "id2" gives -3 and "my id"
  // gives -2.
  size_t pos = keyText.find(key);
  if (pos == std::string::npos) return -1;
  for (size_t i = 0; i < pos; ++i)
    if (!IsSpace(keyText[i])) return -2;
  for (size_t i = pos + key.size(); i < keyText.size(); ++i)
    if (!IsSpace(keyText[i])) return -3;
  return 0;
}

static int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // A character that is no hex digit counts as 0, so HexToPeerId can fail only on length.
  return 0;
}

int HexToPeerId(const std::string& text, std::array<uint8_t, 16>& out) {
  if (text.size() != 32) return -1;
  // The first digit of each pair is the low half of the byte: "1F" gives 0xF1.
  for (size_t k = 0; k < 16; ++k)
    out[k] = static_cast<uint8_t>(HexDigitValue(text[2 * k]) | (HexDigitValue(text[2 * k + 1]) << 4));
  return 0;
}

std::array<uint8_t, 16> Md5Raw(const std::string& data) {
  std::array<uint8_t, 16> out{};
  mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

std::string Md5Hex(const std::string& data) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : Md5Raw(data)) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

bool IsDottedQuad(const std::string& text) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    unsigned value = 0;
    // At most three digits are taken, which keeps value at 999 or below; a fourth digit is refused
    // right after the range check.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3)
      value = value * 10 + static_cast<unsigned>(text[i++] - '0');
    if (i == start || value > 255) return false;
    if (i < text.size() && text[i] >= '0' && text[i] <= '9') return false;
    ++parts;
    if (i == text.size()) return parts == 4;
    if (text[i] != '.' || parts == 4) return false;
    ++i;
  }
}

std::string XmlEscape(const std::string& text) {
  std::string out;
  // Each input character is looked at once, so the ampersands of the added entities are not
  // escaped again.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string SanitizeUtf8(const std::string& s) {
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2; cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3; cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4; cp = c & 0x07;
    }
    // Bytes that cannot lead a sequence (0x80 to 0xC1, 0xF5 and up) leave len at 0 and fail here,
    // as does a sequence cut off by the end.
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok) {
      // Overlong forms, surrogates and values past U+10FFFF are not characters.
      if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
          (cp >= 0xD800 && cp <= 0xDFFF))
        ok = false;
    }
    if (ok) {
      out.append(s, i, len);
      i += len;
    } else {
      out += kReplacement;
      // Only one byte is skipped, so scanning resumes at the very next one: ED A0 80, a surrogate,
      // yields three replacements.
      ++i;
    }
  }
  return out;
}

long LeadingNumber(const std::string& text, size_t* digitPos) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (digitPos) *digitPos = std::string::npos;
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return 0;
  if (digitPos) *digitPos = i;
  long value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    // Stops growing at twelve digits so that a long run cannot overflow; later digits are passed
    // over: 1234567890123 gives 123456789012.
    if (value < 100000000000L) value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

std::optional<std::string> ReadFile(const std::string& path, size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[4096];
  while (data.size() < maxBytes) {
    size_t want = std::min(sizeof buf, maxBytes - data.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both end the loop; the bytes gathered so far are still
    // returned.
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

static bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool WriteFile(const std::string& path, const std::string& data, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  // Files that hold secrets keep their mode even when they existed before.
  bool ok = (mode == 0666 || ::fchmod(fd, mode) == 0) && WriteAll(fd, data);
  // close comes first in the expression so that the descriptor is released even after a failure,
  // and its own error counts too.
  ok = (::close(fd) == 0) && ok;
  return ok;
}

bool ReplaceFile(const std::string& path, const std::string& data, unsigned mode) {
  // The temporary file is in the same directory, so rename can swap it in as one step; path keeps
  // its old content until then.
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  if (!WriteFile(tmp, data, mode)) {
    ::unlink(tmp.c_str());
    return false;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

void Trace(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stdout, fmt, ap);
  va_end(ap);
  std::fflush(stdout);
}

}  // namespace farbridge
