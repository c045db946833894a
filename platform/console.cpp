#include "platform/console.h"

#include <cerrno>
#include <unistd.h>

namespace tw::platform {

namespace {

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void writeToConsole(const std::string& text) {
  if (!writeAll(STDOUT_FILENO, text + "\n")) writeBestOutput(text);
}

void writeBestOutput(const std::string& text) { writeAll(STDERR_FILENO, text + "\n"); }

}  // namespace tw::platform
