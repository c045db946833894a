#include "platform/dataprotect.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/gcm.h>
#include <mbedtls/platform_util.h>

#include "platform/paths.h"

namespace tw::platform {

namespace {

constexpr char kMagic[4] = {'T', 'W', 'P', '1'};
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// Wipes on every way out.
struct Wiped {
  uint8_t* data;
  size_t size;
  ~Wiped() { mbedtls_platform_zeroize(data, size); }
};

bool randomBytes(uint8_t* out, size_t size, std::string& error) {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_entropy_init(&entropy);
  mbedtls_ctr_drbg_init(&drbg);
  static const char personal[] = "twui data protection";
  int rc = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy,
                                 reinterpret_cast<const unsigned char*>(personal), sizeof personal - 1);
  if (rc == 0) rc = mbedtls_ctr_drbg_random(&drbg, out, size);
  mbedtls_ctr_drbg_free(&drbg);
  mbedtls_entropy_free(&entropy);
  if (rc != 0) error = "no random numbers (mbedTLS error " + std::to_string(rc) + ")";
  return rc == 0;
}

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Reads the key of an open file after checking that it is ours and private.
bool readKeyFile(int fd, const std::string& path, uint8_t key[32], std::string& error) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = "cannot examine the key file " + path + " (" + std::strerror(errno) + ")";
    return false;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
      st.st_size != static_cast<off_t>(kKeySize)) {
    error = "the key file " + path + " is not a private 32-byte file of this account";
    return false;
  }
  size_t got = 0;
  while (got < kKeySize) {
    ssize_t n = ::read(fd, key + got, kKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != kKeySize) {
    error = "cannot read the key file " + path;
    return false;
  }
  return true;
}

}  // namespace

DataProtection::DataProtection(std::string keyPath) : keyPath_(std::move(keyPath)) {}

std::string DataProtection::defaultKeyPath(bool service) {
  if (service) return stateDir() + "/protect.key";
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/') return std::string(xdg) + "/twui/protect.key";
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.config/twui/protect.key";
}

bool DataProtection::loadKey(uint8_t key[32], bool create, std::string& error) {
  int fd = ::open(keyPath_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create) {
    ensureDir(dirOf(keyPath_), 0700);
    uint8_t fresh[kKeySize];
    Wiped wipeFresh{fresh, sizeof fresh};
    if (!randomBytes(fresh, sizeof fresh, error)) return false;
    // Written whole under a private name, then linked in: a second process
    // racing us either wins the link or reads the complete winner's key.
    std::string temp = keyPath_ + ".new." + std::to_string(::getpid());
    int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
      error = "cannot create the key file " + temp + " (" + std::strerror(errno) + ")";
      return false;
    }
    bool written = ::write(out, fresh, sizeof fresh) == static_cast<ssize_t>(sizeof fresh) && ::fsync(out) == 0;
    ::close(out);
    bool linked = written && ::link(temp.c_str(), keyPath_.c_str()) == 0;
    int linkErrno = errno;
    ::unlink(temp.c_str());
    if (!written || (!linked && linkErrno != EEXIST)) {
      error = "cannot create the key file " + keyPath_ + " (" + std::strerror(linkErrno) + ")";
      return false;
    }
    fd = ::open(keyPath_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) {
    error = "cannot open the key file " + keyPath_ + " (" + std::strerror(errno) + ")";
    return false;
  }
  bool ok = readKeyFile(fd, keyPath_, key, error);
  ::close(fd);
  return ok;
}

bool DataProtection::protect(const std::vector<uint8_t>& plain, std::vector<uint8_t>& sealed,
                             std::string& error) {
  uint8_t key[kKeySize];
  Wiped wipeKey{key, sizeof key};
  if (!loadKey(key, true, error)) return false;
  std::vector<uint8_t> out(sizeof kMagic + kNonceSize + plain.size() + kTagSize);
  std::memcpy(out.data(), kMagic, sizeof kMagic);
  uint8_t* nonce = out.data() + sizeof kMagic;
  if (!randomBytes(nonce, kNonceSize, error)) return false;
  uint8_t* cipher = nonce + kNonceSize;
  uint8_t* tag = cipher + plain.size();
  mbedtls_gcm_context gcm;
  mbedtls_gcm_init(&gcm);
  int rc = mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key, kKeySize * 8);
  if (rc == 0)
    rc = mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, plain.size(), nonce, kNonceSize,
                                   reinterpret_cast<const unsigned char*>(kMagic), sizeof kMagic,
                                   plain.data(), cipher, kTagSize, tag);
  mbedtls_gcm_free(&gcm);
  if (rc != 0) {
    error = "sealing failed (mbedTLS error " + std::to_string(rc) + ")";
    return false;
  }
  sealed = std::move(out);
  return true;
}

bool DataProtection::unprotect(const std::vector<uint8_t>& sealed, std::vector<uint8_t>& plain,
                               std::string& error) {
  if (sealed.size() < sizeof kMagic + kNonceSize + kTagSize) {
    error = "too short to be sealed";
    return false;
  }
  if (std::memcmp(sealed.data(), kMagic, sizeof kMagic) != 0) {
    error = "not a sealed value";
    return false;
  }
  uint8_t key[kKeySize];
  Wiped wipeKey{key, sizeof key};
  if (!loadKey(key, false, error)) return false;
  const uint8_t* nonce = sealed.data() + sizeof kMagic;
  const size_t length = sealed.size() - sizeof kMagic - kNonceSize - kTagSize;
  const uint8_t* cipher = nonce + kNonceSize;
  const uint8_t* tag = cipher + length;
  std::vector<uint8_t> out(length);
  mbedtls_gcm_context gcm;
  mbedtls_gcm_init(&gcm);
  int rc = mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key, kKeySize * 8);
  if (rc == 0)
    rc = mbedtls_gcm_auth_decrypt(&gcm, length, nonce, kNonceSize,
                                  reinterpret_cast<const unsigned char*>(kMagic), sizeof kMagic, tag,
                                  kTagSize, cipher, out.data());
  mbedtls_gcm_free(&gcm);
  if (rc != 0) {
    if (!out.empty()) mbedtls_platform_zeroize(out.data(), out.size());
    error = "the sealed value does not open with this account's key";
    return false;
  }
  plain = std::move(out);
  return true;
}

std::string toHex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

bool fromHex(const std::string& text, std::vector<uint8_t>& bytes) {
  if (text.size() % 2 != 0) return false;
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = value(text[2 * i]), lo = value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  bytes = std::move(out);
  return true;
}

}  // namespace tw::platform
