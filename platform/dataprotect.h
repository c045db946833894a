#pragma once
// Data protection for the account the client runs under: byte strings sealed
// with AES-256-GCM under a key that only this account can read. Stands in for
// the system's data-protection interface of the original platform.
//
// Sealed form: "TWP1", a 12-byte random nonce, the ciphertext and the 16-byte
// tag; the magic is the additional authenticated data.
#include <cstdint>
#include <string>
#include <vector>

namespace tw::platform {

class DataProtection {
 public:
  // keyPath: the key file, created on first use (mode 0600).
  explicit DataProtection(std::string keyPath);

  // The sealed bytes, or false with error set (nothing is sealed then).
  bool protect(const std::vector<uint8_t>& plain, std::vector<uint8_t>& sealed, std::string& error);
  // False on a short blob, a wrong magic, a bad tag or a missing key.
  bool unprotect(const std::vector<uint8_t>& sealed, std::vector<uint8_t>& plain, std::string& error);

  const std::string& keyPath() const { return keyPath_; }

  // Where the key lives: $XDG_CONFIG_HOME/twui/protect.key (else
  // ~/.config/twui/protect.key); in the service, protect.key in the state
  // directory.
  static std::string defaultKeyPath(bool service);

 private:
  // The key of the file, created when there is none; false when the file is
  // not a private regular file of ours of exactly 32 bytes.
  bool loadKey(uint8_t key[32], bool create, std::string& error);

  std::string keyPath_;
};

// Lower-case hex and back (false on odd length or a non-hex digit).
std::string toHex(const std::vector<uint8_t>& bytes);
bool fromHex(const std::string& text, std::vector<uint8_t>& bytes);

}  // namespace tw::platform
