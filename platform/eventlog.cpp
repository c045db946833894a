#include "platform/eventlog.h"

#include <syslog.h>

namespace tw::platform {

EventSourceHandle SyslogEventLog::registerSource(const std::string& sourceName) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (open_) closelog();
  ident_ = sourceName;
  openlog(ident_.c_str(), LOG_PID, LOG_DAEMON);
  open_ = true;
  return 1;
}

bool SyslogEventLog::report(EventSourceHandle source, EventType type, const std::string& text) {
  if (source == 0) return false;
  // The text is an argument, never the format.
  syslog(type == EventType::Error ? LOG_ERR : LOG_INFO, "%s", text.c_str());
  return true;
}

void SyslogEventLog::deregisterSource(EventSourceHandle source) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (source == 0 || !open_) return;
  closelog();
  open_ = false;
}

EventLog& systemEventLog() {
  static SyslogEventLog log;
  return log;
}

EventSourceHandle FakeEventLog::registerSource(const std::string& sourceName) {
  if (failRegistrations > 0) {
    --failRegistrations;
    return 0;
  }
  source_ = sourceName;
  ++registered;
  return 1;
}

bool FakeEventLog::report(EventSourceHandle source, EventType type, const std::string& text) {
  if (source == 0) return false;
  records.push_back({source_, type, text});
  return true;
}

void FakeEventLog::deregisterSource(EventSourceHandle source) {
  if (source != 0) ++deregistered;
}

}  // namespace tw::platform
