#pragma once
// The text and file functions a server's administration script calls, apart
// from any window so they are tested without a display. Texts are the
// script's bytes; paths are UTF-8.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tw::admin {

// The value as an unsigned 64-bit number (a negative one modulo 2^64).
uint64_t sizeT(int64_t value);
// At most length bytes from start; a start past the end throws
// std::out_of_range, a start equal to the size gives the empty text. A
// negative length takes the rest.
std::string subStr(const std::string& text, int32_t start, int32_t length);
// White space off the right end, then the left end, then every remaining
// carriage return and line feed.
std::string removeCRLFAndTrim(const std::string& text);

// Each byte as a backslash pair, "x" and two lower-case hex digits.
std::string escapedHex(const std::string& bytes);
// Pairs of hex digits, the first the high half; an unpaired last digit is
// dropped. A character that is no hex digit counts as 0.
std::string bytesOfHex(const std::string& hex);

// The files the user picked in one dialog run: the only ones a script may
// read, append to or delete. Paths compare after being made absolute and
// their symbolic links resolved, so another spelling of a picked file is the
// same file. Each pick holds its folder open and knows its file by device and
// inode; the functions reach the file through that folder without following a
// link and only when it is still the one picked (or the one they created when
// the pick named no file), so a link or file put in its place later is never
// read or written.
class PickedFiles {
 public:
  PickedFiles();
  ~PickedFiles();
  PickedFiles(const PickedFiles&) = delete;
  PickedFiles& operator=(const PickedFiles&) = delete;

  void pick(const std::string& path);
  bool allows(const std::string& path) const;

  // 0 when the size cannot be determined (or the path names no picked
  // regular file).
  uint32_t fileSize(const std::string& path) const;
  // The whole file in escapedHex form; empty when it cannot be read or its
  // text would be longer than maxText bytes.
  std::string fileDataHex(const std::string& path, size_t maxText) const;
  // Appends the bytes of the hex text, creating the file; false when it cannot
  // be opened or written.
  bool appendHex(const std::string& path, const std::string& hex);
  // True when the file is gone afterwards (also when it never existed).
  bool deleteFile(const std::string& path);

 private:
  struct Pick;
  Pick* find(const std::string& path) const;
  std::vector<std::unique_ptr<Pick>> picked_;
};

}  // namespace tw::admin
