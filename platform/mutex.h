#pragma once
// A named mutex held by one process at a time: flock() on
// "<runtime dir>/<name>.lock", released when closed or when the process ends.
#include <string>

#include "platform/errors.h"
#include "platform/paths.h"

namespace tw::platform {

class NamedMutex {
 public:
  NamedMutex() = default;
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Like creating a named mutex: true with lastError 0 when we hold it now;
  // true with ERROR_ALREADY_EXISTS when another process holds it (we do not);
  // false ("no handle") for any other failure, lastError telling why.
  bool create(const std::string& name, Role role = Role::Desktop);
  bool held() const { return fd_ >= 0; }
  ErrorCode lastError() const { return lastError_; }
  std::string path() const { return path_; }
  void close();

 private:
  int fd_ = -1;
  ErrorCode lastError_ = ERROR_SUCCESS;
  std::string path_;
};

}  // namespace tw::platform
