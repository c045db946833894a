#pragma once
// The system event log: an event source is registered, reports one event and
// is deregistered. On Linux the log is syslog (facility daemon) and the
// source name becomes the ident of every line.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace tw::platform {

enum class EventType { Error, Information };

using EventSourceHandle = std::uintptr_t;  // 0: registration failed

class EventLog {
 public:
  virtual ~EventLog() = default;
  virtual EventSourceHandle registerSource(const std::string& sourceName) = 0;
  virtual bool report(EventSourceHandle source, EventType type, const std::string& text) = 0;
  virtual void deregisterSource(EventSourceHandle source) = 0;
};

class SyslogEventLog : public EventLog {
 public:
  EventSourceHandle registerSource(const std::string& sourceName) override;
  bool report(EventSourceHandle source, EventType type, const std::string& text) override;
  void deregisterSource(EventSourceHandle source) override;

 private:
  // openlog keeps the ident pointer, so the text lives here until closelog.
  std::mutex mutex_;
  std::string ident_;
  bool open_ = false;
};

// The process's event log.
EventLog& systemEventLog();

// Records every call; registration can be made to fail.
class FakeEventLog : public EventLog {
 public:
  struct Record {
    std::string source;
    EventType type;
    std::string text;
  };
  int failRegistrations = 0;  // the next N registrations fail
  std::vector<Record> records;
  int registered = 0;
  int deregistered = 0;

  EventSourceHandle registerSource(const std::string& sourceName) override;
  bool report(EventSourceHandle source, EventType type, const std::string& text) override;
  void deregisterSource(EventSourceHandle source) override;

 private:
  std::string source_;
};

}  // namespace tw::platform
