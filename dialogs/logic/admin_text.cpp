#include "dialogs/logic/admin_text.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace tw::admin {

uint64_t sizeT(int64_t value) { return static_cast<uint64_t>(value); }

std::string subStr(const std::string& text, int32_t start, int32_t length) {
  if (start < 0 || static_cast<size_t>(start) > text.size())
    throw std::out_of_range("SubStr: start " + std::to_string(start) + " is beyond the end of a text of " +
                            std::to_string(text.size()) + " bytes");
  return text.substr(static_cast<size_t>(start), length < 0 ? std::string::npos : static_cast<size_t>(length));
}

std::string removeCRLFAndTrim(const std::string& text) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  size_t end = text.size();
  while (end > 0 && blank(text[end - 1])) --end;
  size_t begin = 0;
  while (begin < end && blank(text[begin])) ++begin;
  std::string out;
  out.reserve(end - begin);
  for (size_t i = begin; i < end; ++i)
    if (text[i] != '\r' && text[i] != '\n') out += text[i];
  return out;
}

std::string escapedHex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 5);
  for (unsigned char b : bytes) {
    out += "\\\\x";
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

namespace {
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// Absolute, with the links of the part that exists resolved; empty on error.
std::string canonical(const std::string& path) {
  if (path.empty()) return {};
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(fs::u8path(path), ec), ec);
  return ec ? std::string() : p.u8string();
}
}  // namespace

std::string bytesOfHex(const std::string& hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>((nibble(hex[i]) << 4) | nibble(hex[i + 1]));
  return out;
}

void PickedFiles::pick(const std::string& path) {
  std::string c = canonical(path);
  if (!c.empty()) picked_.insert(c);
}

bool PickedFiles::allows(const std::string& path) const {
  std::string c = canonical(path);
  return !c.empty() && picked_.count(c) != 0;
}

uint32_t fileSize(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::u8path(path);
  if (!fs::is_regular_file(p, ec)) return 0;
  uintmax_t size = fs::file_size(p, ec);
  return ec ? 0 : static_cast<uint32_t>(size);
}

std::string fileDataHex(const std::string& path, size_t maxText) {
  std::error_code ec;
  fs::path p = fs::u8path(path);
  if (!fs::is_regular_file(p, ec)) return {};
  uintmax_t size = fs::file_size(p, ec);
  if (ec || size > maxText / 5) return {};
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::string bytes(static_cast<size_t>(size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (static_cast<uintmax_t>(in.gcount()) != size) return {};
  return escapedHex(bytes);
}

bool appendHex(const std::string& path, const std::string& hex) {
  std::ofstream out(fs::u8path(path), std::ios::binary | std::ios::app);
  if (!out) return false;
  std::string bytes = bytesOfHex(hex);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return !out.fail();
}

bool deleteFile(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::u8path(path);
  if (!fs::exists(fs::symlink_status(p, ec))) return true;
  return fs::remove(p, ec) && !ec;
}

}  // namespace tw::admin
