#pragma once
// The log viewer's lines without the window: the text of one record, and the
// bookkeeping that keeps the viewer to its last lines while records arrive
// faster than a text control can take them one by one.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>

#include <wx/string.h>

namespace tw {

// "2024-03-01 09:05:07 WARN  :text\n", the time as local date and time.
wxString formatLogLine(uint32_t level, std::time_t seconds, const wxString& message);

// Lines wait here until the next idle pass appends them in one go; when the
// total would pass the limit, the oldest go in whole blocks, so the text
// control is cut rarely and never holds more than the limit.
class LogLineWindow {
 public:
  static constexpr std::size_t kMaxLines = 10000;
  static constexpr std::size_t kDropBlock = 1000;

  explicit LogLineWindow(std::size_t maxLines = kMaxLines, std::size_t block = kDropBlock)
      : max_(maxLines), block_(block) {}

  void add(const wxString& line);
  bool hasPending() const { return !pending_.empty(); }

  // What the next flush does to the text control: remove its first
  // removeChars characters (removeLines lines), then append text.
  struct Flush {
    std::size_t removeLines = 0;
    std::size_t removeChars = 0;
    wxString text;
  };
  Flush flush();
  // The text control was emptied.
  void clear();
  // The lines in the text control.
  std::size_t lines() const { return shown_.size(); }

 private:
  std::size_t max_;
  std::size_t block_;
  std::deque<wxString> pending_;
  std::deque<std::size_t> shown_;  // the length of every line in the control
};

}  // namespace tw
