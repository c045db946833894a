#pragma once
// Entries of a folder: /proc/self/fd and /proc/self/task count the process's
// open descriptors and threads, for tests that check nothing is left behind.
#include <cstddef>
#include <dirent.h>

namespace tw::test {

inline size_t countEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

}  // namespace tw::test
