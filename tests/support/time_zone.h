#pragma once
// Sets TZ for one scope and puts the old value back.
//   { test::TimeZone zone("JST-9"); ... }
#include <cstdlib>
#include <ctime>
#include <string>

namespace tw::test {

class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TimeZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  TimeZone(const TimeZone&) = delete;
  TimeZone& operator=(const TimeZone&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

}  // namespace tw::test
