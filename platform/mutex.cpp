#include "platform/mutex.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tw::platform {

NamedMutex::~NamedMutex() { close(); }

bool NamedMutex::create(const std::string& name, Role role) {
  close();
  std::string dir = runtimeDir(role);
  if (dir.empty() || name.empty() || name.find('/') != std::string::npos) {
    lastError_ = ERROR_INVALID_PARAMETER;
    return false;
  }
  path_ = dir + "/" + name + ".lock";
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    lastError_ = fromErrno(errno);
    return false;
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      lastError_ = ERROR_ALREADY_EXISTS;
      return true;
    }
    lastError_ = fromErrno(err);
    return false;
  }
  fd_ = fd;
  lastError_ = ERROR_SUCCESS;
  return true;
}

void NamedMutex::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace tw::platform
