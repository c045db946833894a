#pragma once
// The part of the machine registry that lists installed programs, kept as a
// directory tree: one directory per key under the root (the local machine's
// "HKLM"), following the backslash path, and a file "values" per key with one
// "name<TAB>type<TAB>data" line per value, in index order. Subkeys come in
// name order. Links, "." and "..", and names or data past the registry's
// limits are unreadable, never followed.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/errors.h"

namespace tw::platform {

constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_EXPAND_SZ = 2;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;

constexpr size_t kMaxValueNameChars = 16383;
constexpr size_t kMaxValueDataBytes = 16384;
constexpr size_t kMaxKeyNameChars = 255;

using RegKey = uint64_t;

class UninstallRegistry {
 public:
  // root: the directory that stands for the local machine root.
  explicit UninstallRegistry(std::string root);
  ~UninstallRegistry();

  // 0, 2 when the key does not exist, 5 when it cannot be read.
  ErrorCode openKey(const std::string& path, RegKey& key);
  ErrorCode queryInfoKey(RegKey key, uint32_t& subKeys, uint32_t& values);
  // 0; 259 past the last; 234 when the name or data is past the limits.
  ErrorCode enumValue(RegKey key, uint32_t index, std::string& name, uint32_t& type,
                      std::string& data);
  ErrorCode enumKey(RegKey key, uint32_t index, std::string& name);
  void closeKey(RegKey key);

 private:
  struct Value {
    std::string name, data;
    uint32_t type = 0;
  };
  struct Key {
    std::vector<Value> values;
    std::vector<std::string> subKeys;
  };
  std::string root_;
  std::map<RegKey, Key> open_;
  RegKey next_ = 1;
};

}  // namespace tw::platform
