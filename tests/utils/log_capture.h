/*
 * A log target for tests that installs itself on construction and puts the previous target back on
 * destruction, so nested captures must end in reverse order.
 */
#pragma once
// Collects the records that reach the toolkit's log while it lives.
#include <wx/log.h>

#include <string>
#include <vector>

namespace tw::test {

class LogCapture : public wxLog {
 public:
  struct Record {
    wxLogLevel level;
    std::string text;
    std::string file;
    std::string function;
    std::string component;
  };
  LogCapture() : previous_(wxLog::SetActiveTarget(this)) {}
  ~LogCapture() override { wxLog::SetActiveTarget(previous_); }
  std::vector<Record> records;

 protected:
  // Nothing is passed on to the previous target. Null info pointers become empty text, since
  // std::string cannot be built from null.
  void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override {
    records.push_back({level, msg.utf8_string(), info.filename ? info.filename : "", info.func ? info.func : "",
                       info.component ? info.component : ""});
  }

 private:
  wxLog* previous_;
};

}  // namespace tw::test
