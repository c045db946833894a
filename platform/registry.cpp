#include "platform/registry.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

namespace tw::platform {

namespace {

// The key path's parts; false when one of them can never name a key here.
bool splitKeyPath(const std::string& path, std::vector<std::string>& parts) {
  std::string part;
  std::istringstream in(path);
  while (std::getline(in, part, '\\')) {
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos ||
        part.size() > kMaxKeyNameChars)
      return false;
    parts.push_back(part);
  }
  return true;
}

uint32_t typeOf(const std::string& text) {
  if (text == "REG_SZ") return REG_SZ;
  if (text == "REG_EXPAND_SZ") return REG_EXPAND_SZ;
  if (text == "REG_BINARY") return REG_BINARY;
  if (text == "REG_DWORD") return REG_DWORD;
  return 0;
}

}  // namespace

UninstallRegistry::UninstallRegistry(std::string root) : root_(std::move(root)) {}
UninstallRegistry::~UninstallRegistry() = default;

ErrorCode UninstallRegistry::openKey(const std::string& path, RegKey& key) {
  std::vector<std::string> parts;
  if (!splitKeyPath(path, parts)) return ERROR_FILE_NOT_FOUND;
  std::string dir = root_;
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
  for (const auto& p : parts) {
    dir += "/" + p;
    if (::lstat(dir.c_str(), &st) != 0)
      return errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
    if (S_ISLNK(st.st_mode)) return ERROR_ACCESS_DENIED;
    if (!S_ISDIR(st.st_mode)) return ERROR_FILE_NOT_FOUND;
  }
  DIR* d = ::opendir(dir.c_str());
  if (!d) return ERROR_ACCESS_DENIED;
  Key k;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || name == "values") continue;
    if (::lstat((dir + "/" + name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    k.subKeys.push_back(name);
  }
  ::closedir(d);
  std::sort(k.subKeys.begin(), k.subKeys.end());

  const std::string valuesPath = dir + "/values";
  if (::lstat(valuesPath.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
    std::ifstream in(valuesPath, std::ios::binary);
    if (!in) return ERROR_ACCESS_DENIED;
    std::string line;
    while (std::getline(in, line)) {
      size_t t1 = line.find('\t');
      size_t t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
      Value v;
      if (t2 == std::string::npos) {
        v.type = 0;  // a line that is not a value still takes its index
      } else {
        v.name = line.substr(0, t1);
        v.type = typeOf(line.substr(t1 + 1, t2 - t1 - 1));
        v.data = line.substr(t2 + 1);
      }
      k.values.push_back(std::move(v));
    }
  }
  key = next_++;
  open_[key] = std::move(k);
  return ERROR_SUCCESS;
}

ErrorCode UninstallRegistry::queryInfoKey(RegKey key, uint32_t& subKeys, uint32_t& values) {
  auto it = open_.find(key);
  if (it == open_.end()) return ERROR_INVALID_HANDLE;
  subKeys = static_cast<uint32_t>(it->second.subKeys.size());
  values = static_cast<uint32_t>(it->second.values.size());
  return ERROR_SUCCESS;
}

ErrorCode UninstallRegistry::enumValue(RegKey key, uint32_t index, std::string& name,
                                       uint32_t& type, std::string& data) {
  auto it = open_.find(key);
  if (it == open_.end()) return ERROR_INVALID_HANDLE;
  if (index >= it->second.values.size()) return ERROR_NO_MORE_ITEMS;
  const Value& v = it->second.values[index];
  if (v.type == 0) return ERROR_INVALID_PARAMETER;
  if (v.name.size() > kMaxValueNameChars || v.data.size() > kMaxValueDataBytes)
    return ERROR_MORE_DATA;
  name = v.name;
  type = v.type;
  data = v.data;
  return ERROR_SUCCESS;
}

ErrorCode UninstallRegistry::enumKey(RegKey key, uint32_t index, std::string& name) {
  auto it = open_.find(key);
  if (it == open_.end()) return ERROR_INVALID_HANDLE;
  if (index >= it->second.subKeys.size()) return ERROR_NO_MORE_ITEMS;
  const std::string& n = it->second.subKeys[index];
  if (n.size() > kMaxKeyNameChars) return ERROR_MORE_DATA;
  name = n;
  return ERROR_SUCCESS;
}

void UninstallRegistry::closeKey(RegKey key) { open_.erase(key); }

}  // namespace tw::platform
