/*
 * Converts between the attribute texts of tinyxml2 elements and typed values, without keeping any
 * state. Integers pass through scan, which keeps sign and bounded magnitude apart so that
 * parseAddress and parseSigned32 can each apply their own rule to numbers out of range. The text
 * and number readers hand el.Attribute straight to the parsers, whose null checks turn a missing
 * attribute into the default. Unreadable numbers and times become 0 or -1 instead of raising an
 * error.
 */
#include "common/xml_attr.h"

#include <charconv>
#include <cstring>
#include <ctime>

#include "common/base64.h"

namespace tw::xml {

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Leading blanks, one sign, digits. The magnitude is clamped just above the
// 32-bit range so that it never overflows, whatever the number of digits.
struct Scanned {
  bool digits = false;
  bool negative = false;
  uint64_t magnitude = 0;
};

// 2^33 lies above both 32-bit limits, and a magnitude below it, times 10 plus 9, is still far
// under 2^64.
constexpr uint64_t kBeyond32 = uint64_t(1) << 33;

Scanned scan(const char* text) {
  Scanned s;
  if (!text) return s;
  while (isBlank(*text)) ++text;
  // Only one sign is taken: "+-5" leaves "-5", where the digit loop stops at once, so both integer
  // parsers return 0.
  if (*text == '+' || *text == '-') s.negative = *text++ == '-';
  for (; *text >= '0' && *text <= '9'; ++text) {
    s.digits = true;
    // From kBeyond32 on, digits are consumed but no longer added: "99999999999" stays at
    // 9999999999, which is still out of range for both parsers.
    if (s.magnitude < kBeyond32) s.magnitude = s.magnitude * 10 + uint64_t(*text - '0');
  }
  return s;
}

}  // namespace

uint32_t parseAddress(const char* text) {
  Scanned s = scan(text);
  if (!s.digits || s.magnitude > UINT32_MAX) return 0;
  uint32_t value = static_cast<uint32_t>(s.magnitude);
  // Negation wraps modulo 2^32, so "-4294967295" gives 1.
  return s.negative ? 0u - value : value;
}

int32_t parseSigned32(const char* text) {
  Scanned s = scan(text);
  if (!s.digits) return 0;
  if (s.negative) {
    // Decided before the cast, because 2147483648 has no positive int32_t form to negate;
    // "-2147483648" gets its exact value here.
    if (s.magnitude >= uint64_t(1) << 31) return INT32_MIN;
    return -static_cast<int32_t>(s.magnitude);
  }
  if (s.magnitude > INT32_MAX) return INT32_MAX;
  return static_cast<int32_t>(s.magnitude);
}

// from_chars neither skips blanks nor takes a plus sign, so both are handled by hand. It stops at
// the first character that does not fit ("12,5" gives 12), and a value beyond float such as "1e50"
// gives 0.
float parseFloat(const char* text) {
  if (!text) return 0;
  while (isBlank(*text)) ++text;
  const char* end = text + std::strlen(text);
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  if (*text == '+' || *text == '-') return 0;  // from_chars would take a second sign
  float value = 0;
  auto result = std::from_chars(text, end, value);
  if (result.ec != std::errc()) return 0;
  return negative ? -value : value;
}

std::string formatFloat(double value) {
  // The largest double has 309 digits before the point; with sign, point and six decimals that is
  // 317 characters.
  char buf[400];
  auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 6);
  if (result.ec != std::errc()) return "0.000000";
  return std::string(buf, result.ptr);
}

std::string formatTime(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  char buf[64];
  if (!gmtime_r(&t, &tm) || std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm) == 0) {
    // One second before 1970, which parseTime reads back as -1.
    return "1969-12-31T23:59:59";
  }
  return buf;
}

int64_t parseTime(const char* text) {
  static const char kForm[] = "dddd-dd-ddTdd:dd:dd";
  // sizeof counts the terminating NUL, so exactly 19 characters pass, and the fixed offsets below
  // stay inside the text.
  if (!text || std::strlen(text) != sizeof kForm - 1) return -1;
  for (std::size_t i = 0; i < sizeof kForm - 1; ++i) {
    if (kForm[i] == 'd' ? !(text[i] >= '0' && text[i] <= '9') : text[i] != kForm[i]) return -1;
  }
  auto num = [text](int pos, int len) {
    int v = 0;
    for (int i = 0; i < len; ++i) v = v * 10 + (text[pos + i] - '0');
    return v;
  };
  struct tm tm {};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  // timegm rewrites its argument, so the fields as read are kept for the comparison.
  const struct tm asked = tm;
  time_t t = timegm(&tm);
  // timegm normalises (February 30 becomes March 2); such a text is no date.
  if (tm.tm_year != asked.tm_year || tm.tm_mon != asked.tm_mon || tm.tm_mday != asked.tm_mday ||
      tm.tm_hour != asked.tm_hour || tm.tm_min != asked.tm_min || tm.tm_sec != asked.tm_sec) {
    return -1;
  }
  if (t < 0 || t >= 2147483647) return -1;
  return static_cast<int64_t>(t);
}

wxString fromUtf8(const char* text) { return text ? wxString::FromUTF8(text) : wxString(); }

std::string toUtf8(const wxString& text) {
  const wxScopedCharBuffer buf = text.utf8_str();
  return std::string(buf.data(), buf.length());
}

wxString textAttr(const tinyxml2::XMLElement& el, const char* name) {
  return fromUtf8(el.Attribute(name));
}

uint32_t addressAttr(const tinyxml2::XMLElement& el, const char* name) {
  return parseAddress(el.Attribute(name));
}

bool boolAttr(const tinyxml2::XMLElement& el, const char* name) {
  return parseBool(el.Attribute(name));
}

float floatAttr(const tinyxml2::XMLElement& el, const char* name) {
  return parseFloat(el.Attribute(name));
}

void bytesAttr(const tinyxml2::XMLElement& el, const char* name, uint8_t* out, std::size_t size) {
  base64DecodeInto(el.Attribute(name), out, size);
}

void setText(tinyxml2::XMLElement& el, const char* name, const wxString& value) {
  // SetAttribute copies the value, so the temporary string may end with this statement.
  el.SetAttribute(name, toUtf8(value).c_str());
}

void setUnsigned(tinyxml2::XMLElement& el, const char* name, uint32_t value) {
  // Pairs with addressAttr: intAttr would read 3000000000 back saturated, as 2147483647.
  el.SetAttribute(name, std::to_string(value).c_str());
}

void setSigned(tinyxml2::XMLElement& el, const char* name, int32_t value) {
  el.SetAttribute(name, std::to_string(value).c_str());
}

void setBool(tinyxml2::XMLElement& el, const char* name, bool value) {
  el.SetAttribute(name, formatBool(value));
}

void setBytes(tinyxml2::XMLElement& el, const char* name, const uint8_t* data, std::size_t size) {
  el.SetAttribute(name, base64Encode(data, size).c_str());
}

const tinyxml2::XMLElement* parseFirstElement(tinyxml2::XMLDocument& doc, const wxString& text) {
  const std::string utf8 = toUtf8(text);
  if (utf8.empty()) return nullptr;
  if (doc.Parse(utf8.data(), utf8.size()) != tinyxml2::XML_SUCCESS) return nullptr;
  // The element belongs to doc and is valid only until doc is parsed again, cleared or destroyed.
  return doc.FirstChildElement();
}

wxString printElement(const tinyxml2::XMLElement& el) {
  tinyxml2::XMLPrinter printer(nullptr, /*compact=*/false);
  el.Accept(&printer);
  // CStrSize counts the terminating NUL, which must not become part of the text.
  return wxString::FromUTF8(printer.CStr(), printer.CStrSize() - 1);
}

}  // namespace tw::xml
