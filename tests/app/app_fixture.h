#pragma once
// A private world for one test: HOME, XDG_CONFIG_HOME and the runtime and
// state directories in a fresh temp folder, and a log collector.
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/log.h>

namespace tw::test {

class LogCollector : public wxLog {
 public:
  std::vector<wxString> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  bool contains(const wxString& part) {
    for (const auto& l : lines())
      if (l.Contains(part)) return true;
    return false;
  }

 protected:
  void DoLogRecord(wxLogLevel, const wxString& msg, const wxLogRecordInfo&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(msg);
  }

 private:
  std::mutex mutex_;
  std::vector<wxString> lines_;
};

class TempWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/twapp.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    ::setenv("HOME", (root).c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root + "/xdg").c_str(), 1);
    ::setenv("TWUI_RUNTIME_DIR", root.c_str(), 1);
    ::setenv("TWUI_STATE_DIR", root.c_str(), 1);
    collector = new LogCollector;
    previousLog = wxLog::SetActiveTarget(collector);
  }
  void TearDown() override {
    wxLog::FlushActive();
    wxLog::SetActiveTarget(previousLog);
    delete collector;
    for (const char* v : {"XDG_CONFIG_HOME", "TWUI_RUNTIME_DIR", "TWUI_STATE_DIR"}) ::unsetenv(v);
  }

  std::string root;
  LogCollector* collector = nullptr;
  wxLog* previousLog = nullptr;
};

}  // namespace tw::test
