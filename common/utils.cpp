#include "common/utils.h"

#include <mbedtls/blowfish.h>
#include <mbedtls/platform_util.h>
#include <wx/utils.h>

#include <cstring>
#include <ctime>
#include <limits>
#include <string>

#include "common/Log.h"
#include "platform/user.h"

namespace tw {

std::vector<wxString> splitTokens(const wxString& text, wxUniChar sep) {
  std::vector<wxString> tokens;
  size_t begin = 0;
  const size_t n = text.length();
  while (begin < n) {
    size_t at = text.find(sep, begin);
    if (at == wxString::npos) at = n;
    tokens.push_back(text.substr(begin, at - begin));
    begin = at + 1;
  }
  return tokens;
}
namespace {

bool isBlank(wxUniChar c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The leading decimal number of a text, like a 32-bit strtol that saturates:
// blanks skipped, an optional sign, digits up to the first other character.
// fits: set false when the number does not fit 32 bits.
int32_t leadingNumber(const wxString& text, bool& fits) {
  std::size_t i = 0;
  while (i < text.length() && isBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.length() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  constexpr int64_t kLimit = int64_t(std::numeric_limits<int32_t>::max()) + 1;
  for (; i < text.length() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Past the limit it stays past it, whatever digits follow.
    if (value <= kLimit) value = value * 10 + (text[i].GetValue() - '0');
  }
  if (value > kLimit || (value == kLimit && !negative)) fits = false;
  if (value > kLimit) value = kLimit;
  if (negative) return static_cast<int32_t>(-value);
  return static_cast<int32_t>(value >= kLimit ? kLimit - 1 : value);
}

// The whole text as an optional sign and digits that fit a signed 32-bit integer.
bool parsePort(const wxString& text, int32_t& port) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.length() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.length()) return false;
  int64_t value = 0;
  for (; i < text.length(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i].GetValue() - '0');
    if (value > int64_t(std::numeric_limits<int32_t>::max()) + 1) return false;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max() || value < std::numeric_limits<int32_t>::min()) return false;
  port = static_cast<int32_t>(value);
  return true;
}

const uint8_t kCipherIv[8] = {0x0c, 0x0a, 0x0d, 0x02, 0x08, 0x0e, 0x0b, 0x05};

bool runCipher(int mode, const uint8_t (&startIv)[8], const uint8_t* key, int32_t keyLength, const uint8_t* input,
               uint8_t* output, int32_t length) {
  const char* what = mode == MBEDTLS_BLOWFISH_ENCRYPT ? "encipher" : "decipher";
  if (keyLength < 4 || keyLength > 56 || !key) {
    // The key itself never reaches the log.
    TW_LOG_ERROR(wxString::Format("Cannot %s a buffer: the key is %d bytes long (4 to 56 allowed)", what,
                                  static_cast<int>(keyLength)));
    return false;
  }
  if (length < 0 || (length > 0 && (!input || !output))) {
    TW_LOG_ERROR(wxString::Format("Cannot %s a buffer of %d bytes: bad buffer", what, static_cast<int>(length)));
    return false;
  }
  if (length == 0) return true;
  mbedtls_blowfish_context ctx;
  mbedtls_blowfish_init(&ctx);
  unsigned char iv[sizeof startIv];
  std::memcpy(iv, startIv, sizeof iv);
  size_t ivOffset = 0;
  int rc = mbedtls_blowfish_setkey(&ctx, key, static_cast<unsigned>(keyLength) * 8);
  if (rc == 0) {
    rc = mbedtls_blowfish_crypt_cfb64(&ctx, mode, static_cast<size_t>(length), &ivOffset, iv, input, output);
  }
  mbedtls_blowfish_free(&ctx);
  mbedtls_platform_zeroize(iv, sizeof iv);
  if (rc != 0) {
    TW_LOG_ERROR(wxString::Format("Cannot %s a buffer of %d bytes (mbedTLS error -0x%04x)", what,
                                  static_cast<int>(length), static_cast<unsigned>(-rc)));
    return false;
  }
  return true;
}

}  // namespace

bool readVersion(const wxString& text, int32_t (&part)[3]) {
  const int first = text.Find('.');
  const int last = text.Find('.', true);
  // Without a dot each part is the whole text; the middle part runs from
  // the first dot, so with one dot it is also the last part.
  const wxString major = first == wxNOT_FOUND ? text : text.Left(first);
  const wxString minor = first == wxNOT_FOUND ? text : text.Mid(first + 1);
  const wxString patch = last == wxNOT_FOUND ? text : text.Mid(last + 1);
  bool fits = true;
  part[0] = leadingNumber(major, fits);
  part[1] = leadingNumber(minor, fits);
  part[2] = leadingNumber(patch, fits);
  return fits;
}

bool isVersionLessThan(const wxString& a, const wxString& b) {
  int32_t va[3], vb[3];
  readVersion(a, va);
  readVersion(b, vb);
  for (int i = 0; i < 2; ++i) {
    if (va[i] != vb[i]) return va[i] < vb[i];
  }
  return va[2] < vb[2];
}

void splitHostPort(const wxString& text, wxString& host, int32_t& port, int32_t defaultPort) {
  std::size_t begin = 0;
  std::size_t end = text.length();
  while (begin < end && isBlank(text[begin])) ++begin;
  while (end > begin && isBlank(text[end - 1])) --end;
  const wxString s = text.Mid(begin, end - begin);

  host = s;
  port = defaultPort;
  const int lastColon = s.Find(':', true);
  const int bracket = s.Find(']');
  if (bracket != wxNOT_FOUND) {
    if (lastColon == wxNOT_FOUND || lastColon < bracket) return;
  } else if (lastColon == wxNOT_FOUND || s.Find(':') != lastColon) {
    return;  // no port, or a bare IPv6 address
  }
  host = s.Left(lastColon);
  int32_t value = 0;
  if (parsePort(s.Mid(lastColon + 1), value)) port = value;
}

std::vector<wxString> splitCommaList(const wxString& text) {
  std::vector<wxString> out;
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    if (comma == wxString::npos) {
      if (start < text.length()) out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

bool isRendezvousAddress(const wxString& text) {
  const std::size_t n = text.length();
  if (n < 21 || n > 29) return false;
  if (text.Find(':') != wxNOT_FOUND || text.Find('.') != wxNOT_FOUND) return false;
  return text.Freq('-') == 1;
}

bool encryptBuffer(const uint8_t* key, int32_t keyLength, const uint8_t* input, uint8_t* output,
                   int32_t length) {
  return runCipher(MBEDTLS_BLOWFISH_ENCRYPT, kCipherIv, key, keyLength, input, output, length);
}

bool decryptBuffer(const uint8_t* key, int32_t keyLength, const uint8_t* input, uint8_t* output,
                   int32_t length) {
  return runCipher(MBEDTLS_BLOWFISH_DECRYPT, kCipherIv, key, keyLength, input, output, length);
}

bool blowfishCfb64(bool encipher, const uint8_t (&iv)[8], const uint8_t* key, int32_t keyLength,
                   const uint8_t* input, uint8_t* output, int32_t length) {
  return runCipher(encipher ? MBEDTLS_BLOWFISH_ENCRYPT : MBEDTLS_BLOWFISH_DECRYPT, iv, key, keyLength, input,
                   output, length);
}

wxString getUserDisplayName() {
  std::string login;
  std::string fullName;
  if (!platform::userAccounts().currentAccount(login, fullName)) {
    return wxGetUserName() + " (" + wxGetUserId() + ")";
  }
  return wxString::FromUTF8(fullName) + " (" + wxString::FromUTF8(login) + ")";
}

int64_t localSecondsNow() {
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  return static_cast<int64_t>(now) + local.tm_gmtoff;
}

bool isControlChar(wxUniChar c) {
  const auto v = c.GetValue();
  return v < 0x20 || (v >= 0x7F && v <= 0x9F);
}

wxString blankControls(const wxString& text) {
  wxString out(text);
  for (auto it = out.begin(); it != out.end(); ++it)
    if (isControlChar(*it)) *it = ' ';
  return out;
}

}  // namespace tw
