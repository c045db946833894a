#pragma once
// For tests that run the client as a separate program: a temporary folder
// that holds its socket, state and configuration, with no display and no
// discovery, so a run never touches the developer's own client, desktop or
// network.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <sys/stat.h>

namespace tw::test {

inline std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls cond every 10 ms until it holds or ms have passed. Long by default, for
// a loaded machine: it ends as soon as cond holds. A check that something does
// NOT happen passes its own short time.
inline bool waitFor(const std::function<bool()>& cond, int ms = 30000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// The settings text with "/General/AutoFind" = 0 added unless the text sets
// AutoFind itself, so that a test's client reaches no network but the hubs
// the test names; only a test about discovery turns it on. Twin of settings()
// in e2e.sh.
inline std::string testSettings(const std::string& ini) {
  auto trimmed = [](const std::string& s) {
    const size_t from = s.find_first_not_of(" \t\r");
    return from == std::string::npos ? std::string() : s.substr(from, s.find_last_not_of(" \t\r") - from + 1);
  };
  std::vector<std::string> lines;
  std::istringstream in(ini);
  bool done = false;
  for (std::string line; std::getline(in, line);) {
    const std::string t = trimmed(line);
    if (t.compare(0, 8, "AutoFind") == 0 && trimmed(t.substr(8)).rfind('=', 0) == 0) done = true;
    lines.push_back(line);
  }
  std::string out;
  for (const auto& line : lines) {
    out += line + "\n";
    if (!done && trimmed(line) == "[General]") {
      out += "AutoFind=0\n";
      done = true;
    }
  }
  if (!done) out += "[General]\nAutoFind=0\n";
  return out;
}

// Writes testSettings(ini) to path; false when it cannot.
inline bool writeTestSettings(const std::string& path, const std::string& ini = "") {
  std::ofstream out(path);
  out << testSettings(ini);
  return bool(out.flush());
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
  // The per-user settings, for a client started without -c.
  const std::string user = tmpl + "/xdg/twui";
  if (::mkdir((tmpl + "/xdg").c_str(), 0700) != 0 || ::mkdir(user.c_str(), 0700) != 0 ||
      !writeTestSettings(user + "/twui.ini"))
    return "";
  return tmpl;
}

inline void leaveTempRuntime() {
  ::unsetenv("TWUI_RUNTIME_DIR");
  ::unsetenv("TWUI_STATE_DIR");
}

}  // namespace tw::test
