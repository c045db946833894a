#pragma once
// Small text, digest and file helpers shared by the farbridge core.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace farbridge {

// Splits "key<sep>value" in place: the key text ends at the separator.
// 0 with the value; -1 no separator; -2 nothing after it; -3 only white space after it.
int SplitKeyValue(std::string& line, std::string& value, char separator);
// 0 when keyText equals key apart from surrounding white space; -1 key absent;
// -2 other characters before it; -3 other characters after it.
int MatchKey(const std::string& keyText, const std::string& key);
bool IsAllSpace(const std::string& text);

// 0 and the 16 bytes of the peer id; -1 (out untouched) unless text has 32 characters.
int HexToPeerId(const std::string& text, std::array<uint8_t, 16>& out);

// Lower-case hex MD5 of the bytes, and the raw digest.
std::string Md5Hex(const std::string& data);
std::array<uint8_t, 16> Md5Raw(const std::string& data);

// Four dot-separated decimals 0-255, nothing else.
bool IsDottedQuad(const std::string& text);
// Escapes & < > " ' for XML text.
std::string XmlEscape(const std::string& text);
// Keeps valid UTF-8; every invalid byte becomes U+FFFD.
std::string SanitizeUtf8(const std::string& bytes);
// The leading decimal number, as strtol would read it (white space, sign); 0 when none.
// digitPos receives the offset of its first digit, or npos.
long LeadingNumber(const std::string& text, size_t* digitPos = nullptr);

// Whole-file helpers. ReadFile reads at most maxBytes; nullopt when it cannot open.
std::optional<std::string> ReadFile(const std::string& path, size_t maxBytes);
// Creates or truncates path with the given mode (re-applied when the file existed).
bool WriteFile(const std::string& path, const std::string& data, unsigned mode);
// Writes a temporary file beside path and renames it over path.
bool ReplaceFile(const std::string& path, const std::string& data, unsigned mode);

// Diagnostics that the program prints to standard output. Never secrets.
void Trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace farbridge
