#pragma once
// Copies of the fake node under names of a test's choosing.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "fb_test_support.h"

namespace fbtest {

inline std::string UniqueName(const std::string& stem) {
  static int n = 0;
  return stem + "_" + std::to_string(::getpid()) + "_" + std::to_string(++n) + ".exe";
}

inline void CopyFakeNode(const std::string& to) {
  WriteAll(to, ReadAll(FAKE_NODE_PATH));
  ::chmod(to.c_str(), 0755);
}

inline bool Alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

template <class Pred>
bool WaitUntil(int ms, Pred pred) {
  for (int waited = 0; waited < ms; waited += 10) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace fbtest
