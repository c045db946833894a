#pragma once
// Lines that a peer's messages cause, limited per kind: a peer that repeats a
// faulty message must not fill the log. At most `perSecond` lines of one kind
// are written in any second; the rest are counted, and one line reports the
// count when that kind next gets through or when the throttle is flushed (its
// owner flushes it when it closes). A fault that happens once is written in
// full as always. The same throttle bounds what one run of something may
// write (a server's script): a window that lasts until the owner flushes,
// and a bound on the bytes of the lines as well.
#include <wx/log.h>
#include <wx/string.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "common/Log.h"

namespace tw::log {

class Throttle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr unsigned kPerSecond = 20;

  // Per kind and window: lines, and bytes of their texts in UTF-8 (the first
  // line of a window goes out whatever its size). A window is one second, or,
  // when not timed, lasts until flush().
  struct Bounds {
    unsigned lines = kPerSecond;
    uint64_t bytes = UINT64_MAX;
    bool timed = true;
    const char* counted = "lines";  // what the count line says was left out
  };

  explicit Throttle(unsigned perSecond = kPerSecond, Clock clock = {});
  explicit Throttle(Bounds bounds, Clock clock = {});
  ~Throttle();
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  // True when a line of this kind may go out now; otherwise it is counted as
  // left out, `text` being what it would have said. `kind` tells apart the
  // lines that are limited together (the call site and the message type, say).
  // For a line that another part writes later, from what this call lets pass.
  bool admit(wxLogLevel level, const char* file, int line, const char* function, const char* component,
             const std::string& kind, const wxString& text);
  // Writes the line when admit lets it pass.
  void write(wxLogLevel level, const char* file, int line, const char* function, const char* component,
             const std::string& kind, const wxString& text) {
    if (admit(level, file, line, function, component, kind, text))
      tw::log::write(level, file, line, function, component, text);
  }
  // Reports every count still held and starts new windows.
  void flush();

 private:
  struct Kind {
    std::chrono::steady_clock::time_point windowStart;
    unsigned written = 0;
    uint64_t bytes = 0;
    uint64_t leftOut = 0;
    wxLogLevel level = wxLOG_Error;
    wxString lastLeftOut;
    const char* file = "";
    int line = 0;
    const char* function = "";
    const char* component = "";
  };
  void report(const Kind& k) const;

  const Bounds bounds_;
  Clock clock_;
  std::mutex mutex_;
  std::map<std::string, Kind> kinds_;
};

}  // namespace tw::log

// Logs through a throttle, with where the line came from.
#define TW_LOG_LIMITED(throttle, level, kind, text) \
  (throttle).write((level), __FILE__, __LINE__, __func__, TW_LOG_COMPONENT, (kind), (text))
#define TW_LOG_ADMIT(throttle, level, kind, text) \
  (throttle).admit((level), __FILE__, __LINE__, __func__, TW_LOG_COMPONENT, (kind), (text))
