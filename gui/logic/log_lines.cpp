#include "gui/logic/log_lines.h"

#include <wx/log.h>

#include "common/custom_log.h"

namespace tw {

wxString formatLogLine(uint32_t level, std::time_t seconds, const wxString& message) {
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32] = {};
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  return wxString::Format("%s %s%s\n", stamp, FileCustomLog::labelOf(static_cast<wxLogLevel>(level)), message);
}

void LogLineWindow::add(const wxString& line) {
  pending_.push_back(line);
  // Lines that a later flush would drop unseen are dropped now, so a flood
  // between two idle passes costs no more than the limit.
  if (pending_.size() > max_ + block_) {
    const std::size_t extra = pending_.size() - max_;
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(extra - extra % block_));
  }
}

LogLineWindow::Flush LogLineWindow::flush() {
  Flush out;
  const std::size_t total = shown_.size() + pending_.size();
  if (total > max_) {
    std::size_t drop = (total - max_ + block_ - 1) / block_ * block_;
    while (drop > 0 && !shown_.empty()) {
      out.removeChars += shown_.front();
      shown_.pop_front();
      ++out.removeLines;
      --drop;
    }
    while (drop > 0 && !pending_.empty()) {
      pending_.pop_front();
      --drop;
    }
  }
  for (const wxString& line : pending_) {
    out.text += line;
    shown_.push_back(line.length());
  }
  pending_.clear();
  return out;
}

void LogLineWindow::clear() {
  pending_.clear();
  shown_.clear();
}

}  // namespace tw
