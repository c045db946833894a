#include "common/log_throttle.h"

#include <algorithm>
#include <vector>

namespace tw::log {

Throttle::Throttle(unsigned perSecond, Clock clock) : Throttle(Bounds{perSecond}, std::move(clock)) {}

Throttle::Throttle(Bounds bounds, Clock clock) : bounds_(bounds), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

Throttle::~Throttle() { flush(); }

void Throttle::report(const Kind& k) const {
  tw::log::write(k.level, k.file, k.line, k.function, k.component,
                 wxString::Format("Left out %llu more %s like: ", static_cast<unsigned long long>(k.leftOut),
                                  bounds_.counted) +
                     k.lastLeftOut);
}

bool Throttle::admit(wxLogLevel level, const char* file, int line, const char* function, const char* component,
                     const std::string& kind, const wxString& text) {
  Kind due;  // a count to report before this line
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = clock_();
    Kind& k = kinds_[kind];
    if (k.written == 0 || (bounds_.timed && now - k.windowStart >= std::chrono::seconds(1))) {
      if (k.leftOut > 0) due = k;
      k.windowStart = now;
      k.written = 0;
      k.bytes = 0;
      k.leftOut = 0;
    }
    const uint64_t size = text.utf8_str().length();
    if (k.written >= bounds_.lines || (k.written > 0 && size > bounds_.bytes - std::min(k.bytes, bounds_.bytes))) {
      ++k.leftOut;
      k.level = level;
      k.lastLeftOut = text;
      k.file = file;
      k.line = line;
      k.function = function;
      k.component = component;
      return false;
    }
    ++k.written;
    k.bytes += size;
  }
  if (due.leftOut > 0) report(due);
  return true;
}

void Throttle::flush() {
  std::vector<Kind> due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [name, k] : kinds_) {
      if (k.leftOut > 0) due.push_back(k);
      k.written = 0;
      k.bytes = 0;
      k.leftOut = 0;
    }
  }
  for (const Kind& k : due) report(k);
}

}  // namespace tw::log
