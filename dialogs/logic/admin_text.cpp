#include "dialogs/logic/admin_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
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

struct PickedFiles::Pick {
  std::string canonical;
  int folder = -1;  // the picked file's folder, held open since the pick
  std::string name;
  bool known = false;  // device and inode are the picked (or created) file's
  dev_t device = 0;
  ino_t inode = 0;

  ~Pick() {
    if (folder >= 0) ::close(folder);
  }
  bool same(const struct stat& st) const {
    return known && S_ISREG(st.st_mode) && st.st_dev == device && st.st_ino == inode;
  }
  void remember(const struct stat& st) {
    known = true;
    device = st.st_dev;
    inode = st.st_ino;
  }
  // The picked file itself, opened without following a link; -1 with errno
  // set otherwise (ENOENT when its name is free, EPERM when another file or
  // a link took it). Checked before the open too, so that nothing else is
  // ever opened, and after it, where the name may have changed in between.
  int open(int flags) const {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (!same(st)) {
      errno = EPERM;
      return -1;
    }
    int fd = ::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (::fstat(fd, &st) != 0 || !same(st)) {
      ::close(fd);
      errno = EPERM;
      return -1;
    }
    return fd;
  }
};

PickedFiles::PickedFiles() = default;
PickedFiles::~PickedFiles() = default;

void PickedFiles::pick(const std::string& path) {
  std::string c = canonical(path);
  if (c.empty()) return;
  const fs::path p = fs::u8path(c);
  auto pick = std::make_unique<Pick>();
  pick->canonical = c;
  pick->name = p.filename().u8string();
  if (pick->name.empty()) return;
  pick->folder = ::open(p.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (pick->folder < 0) return;
  struct stat st {};
  // A name that holds no regular file yet is the file the functions create.
  if (::fstatat(pick->folder, pick->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
    pick->remember(st);
  for (auto& earlier : picked_)
    if (earlier->canonical == c) {
      earlier = std::move(pick);
      return;
    }
  picked_.push_back(std::move(pick));
}

PickedFiles::Pick* PickedFiles::find(const std::string& path) const {
  std::string c = canonical(path);
  if (c.empty()) return nullptr;
  for (const auto& p : picked_)
    if (p->canonical == c) return p.get();
  return nullptr;
}

bool PickedFiles::allows(const std::string& path) const { return find(path) != nullptr; }

uint32_t PickedFiles::fileSize(const std::string& path) const {
  const Pick* p = find(path);
  struct stat st {};
  if (!p || ::fstatat(p->folder, p->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !p->same(st)) return 0;
  return static_cast<uint32_t>(st.st_size);
}

std::string PickedFiles::fileDataHex(const std::string& path, size_t maxText) const {
  const Pick* p = find(path);
  if (!p) return {};
  const int fd = p->open(O_RDONLY);
  if (fd < 0) return {};
  struct stat st {};
  std::string bytes;
  bool whole = ::fstat(fd, &st) == 0 && static_cast<uintmax_t>(st.st_size) <= maxText / 5;
  if (whole) {
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    whole = done == bytes.size();
  }
  ::close(fd);
  return whole ? escapedHex(bytes) : std::string();
}

bool PickedFiles::appendHex(const std::string& path, const std::string& hex) {
  Pick* p = find(path);
  if (!p) return false;
  int fd = p->open(O_WRONLY | O_APPEND);
  if (fd < 0 && errno == ENOENT) {
    // A free name: the file made here becomes the picked one; a name taken
    // meanwhile is refused rather than opened.
    fd = ::openat(p->folder, p->name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0) p->remember(st);
  }
  if (fd < 0) return false;
  const std::string bytes = bytesOfHex(hex);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return ::close(fd) == 0 && done == bytes.size();
}

bool PickedFiles::deleteFile(const std::string& path) {
  const Pick* p = find(path);
  if (!p) return false;
  struct stat st {};
  if (::fstatat(p->folder, p->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  // Only the picked file goes; a name that something else took stays.
  if (!p->same(st)) return false;
  return ::unlinkat(p->folder, p->name.c_str(), 0) == 0 || errno == ENOENT;
}

}  // namespace tw::admin
