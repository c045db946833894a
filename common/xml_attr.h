#pragma once
// The attribute forms shared by the payload XML and the device and connection
// records: one reader and one writer per form, so every value class reads
// numbers, flags, times and byte arrays the same way.
//
// Numbers are read the way the 32-bit C library read them, whatever the width
// of `long` here: leading blanks, one sign, the digits up to the first other
// character. Floats are written and read without the locale (the GUI sets the
// user's, which would write "12,500000").
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include <tinyxml2.h>
#include <wx/string.h>

namespace tw::xml {

// Unsigned 32-bit: "-1" is 4294967295; beyond 32 bits, or no digit, is 0.
uint32_t parseAddress(const char* text);
// Signed 32-bit, saturating at the 32-bit limits; 0 when there is no digit.
int32_t parseSigned32(const char* text);
// A signed 32-bit result narrowed to a field by keeping its low bits.
template <class T>
T narrowed(int32_t value) {
  return static_cast<T>(static_cast<uint32_t>(value));
}
// 0 when nothing can be read.
float parseFloat(const char* text);
// Six digits after the point, as "%f" in the C locale.
std::string formatFloat(double value);
// Exactly "true" is true.
inline bool parseBool(const char* text) { return text && std::string(text) == "true"; }
inline const char* formatBool(bool value) { return value ? "true" : "false"; }

// Seconds since 1970-01-01 00:00:00 of the local clock (no zone conversion)
// as "%Y-%m-%dT%H:%M:%S"; a time that cannot be shown writes -1's form.
std::string formatTime(int64_t seconds);
// The whole text must have that form and denote a time from 1970-01-01
// 00:00:00 up to (not including) 2038-01-19 03:14:07; otherwise -1.
int64_t parseTime(const char* text);

wxString fromUtf8(const char* text);
std::string toUtf8(const wxString& text);

// Readers of one attribute of an element; a missing attribute reads as the
// default (empty text, 0, false, untouched array).
wxString textAttr(const tinyxml2::XMLElement& el, const char* name);
uint32_t addressAttr(const tinyxml2::XMLElement& el, const char* name);
template <class T>
T intAttr(const tinyxml2::XMLElement& el, const char* name) {
  return narrowed<T>(parseSigned32(el.Attribute(name)));
}
bool boolAttr(const tinyxml2::XMLElement& el, const char* name);
float floatAttr(const tinyxml2::XMLElement& el, const char* name);
void bytesAttr(const tinyxml2::XMLElement& el, const char* name, uint8_t* out,
               std::size_t size);
template <std::size_t N>
void bytesAttr(const tinyxml2::XMLElement& el, const char* name, std::array<uint8_t, N>& out) {
  bytesAttr(el, name, out.data(), N);
}

// Writers, in the order the caller calls them.
void setText(tinyxml2::XMLElement& el, const char* name, const wxString& value);
void setUnsigned(tinyxml2::XMLElement& el, const char* name, uint32_t value);
void setSigned(tinyxml2::XMLElement& el, const char* name, int32_t value);
void setBool(tinyxml2::XMLElement& el, const char* name, bool value);
void setBytes(tinyxml2::XMLElement& el, const char* name, const uint8_t* data, std::size_t size);
template <std::size_t N>
void setBytes(tinyxml2::XMLElement& el, const char* name, const std::array<uint8_t, N>& data) {
  setBytes(el, name, data.data(), N);
}

// The first element of a text parsed with entities on and white space kept;
// nullptr for an empty text, a parse error or a document without an element.
const tinyxml2::XMLElement* parseFirstElement(tinyxml2::XMLDocument& doc, const wxString& text);
// One element in its empty form and a line feed, no declaration.
wxString printElement(const tinyxml2::XMLElement& el);

}  // namespace tw::xml
