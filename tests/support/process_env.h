#pragma once
// For tests that run the client as a separate program: a temporary folder
// that holds its socket, state and configuration, with no display, so a run
// never touches the developer's own client or desktop.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <stdlib.h>

namespace tw::test {

inline std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls cond every 10 ms until it holds or ms have passed.
inline bool waitFor(const std::function<bool()>& cond, int ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// Makes /tmp/<prefix>.XXXXXX and points the client's folders at it; empty
// when the folder cannot be made.
inline std::string enterTempRuntime(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + ".XXXXXX";
  if (!::mkdtemp(tmpl.data())) return "";
  ::setenv("TWUI_RUNTIME_DIR", tmpl.c_str(), 1);
  ::setenv("TWUI_STATE_DIR", tmpl.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (tmpl + "/xdg").c_str(), 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  return tmpl;
}

inline void leaveTempRuntime() {
  ::unsetenv("TWUI_RUNTIME_DIR");
  ::unsetenv("TWUI_STATE_DIR");
}

}  // namespace tw::test
