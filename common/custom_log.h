#pragma once
// The client's log targets. Start-up installs exactly one as the toolkit's
// active target: a file, the system event log, or bus events that feed the
// log viewer. Records of worker threads are held by the toolkit and reach
// the target on the event-loop thread.
#include <wx/log.h>
#include <wx/object.h>
#include <wx/string.h>

#include <cstdio>
#include <mutex>

#include "common/bus.h"
#include "platform/eventlog.h"

namespace tw {

class CustomLog : public wxLog, public wxObject {
 public:
  // Binds BUS_REOPEN_LOG ("CLEAR LOG", the viewer's clear button) to reopen.
  CustomLog();
  ~CustomLog() override;
  CustomLog(const CustomLog&) = delete;
  CustomLog& operator=(const CustomLog&) = delete;

  virtual void reopen() = 0;

 protected:
  void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override = 0;

  std::mutex mutex_;

 private:
  void onReopenLog(BusEvent& evt);
};

// One line per record: "HH:MM:SS LABEL  :text" and CR LF, flushed at once.
class FileCustomLog : public CustomLog {
 public:
  explicit FileCustomLog(const wxString& path);
  ~FileCustomLog() override;

  // Deletes the file and starts it again with its "Log Started" line.
  void reopen() override;
  bool isOpen() const { return file_ != nullptr; }

  // The seven-character label of a level: "FATAL :", "ERROR :", "WARN  :", "INFO  :".
  static const char* labelOf(wxLogLevel level);

 protected:
  void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

 private:
  void open();
  void writeLine(const char* label, const wxString& text);

  wxString path_;
  std::FILE* file_ = nullptr;
  const char* lineEnd_ = "\r\n";
};

// Every record becomes a BUS_LOG_ITEM for the log viewer; reopen posts
// BUS_LOG_CLEARED.
class MemoryCustomLog : public CustomLog {
 public:
  void reopen() override;

 protected:
  void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;
};

// The system event log under the service's display name; level 1 is an
// error, every other level information.
class WindowsEventLog : public CustomLog {
 public:
  static constexpr const char* kSourceName = "Tarnwell Client USB Sharing";
  static constexpr std::size_t kMaxUnits = 1023;  // UTF-16 units of one insertion string

  explicit WindowsEventLog(platform::EventLog& eventLog = platform::systemEventLog());
  void reopen() override {}

  // The text cut to its first kMaxUnits UTF-16 units, never inside a pair.
  static wxString cutForEventLog(const wxString& text);

 protected:
  void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

 private:
  platform::EventLog& eventLog_;
};

}  // namespace tw
