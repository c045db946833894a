#include "common/Log.h"

#include <atomic>

namespace tw::log {

namespace {
std::atomic<bool> debugOn{false};
}

void setDebugOutput(bool on) { debugOn.store(on, std::memory_order_relaxed); }
bool debugOutput() { return debugOn.load(std::memory_order_relaxed); }

void write(wxLogLevel level, const char* file, int line, const char* function, const char* component,
           const wxString& text) {
  if (level == wxLOG_FatalError) level = wxLOG_Error;
  if (!wxLog::IsEnabled() || !wxLog::IsLevelEnabled(level, component)) return;
  wxLog::OnLog(level, text, wxLogRecordInfo(file, line, function, component));
}

}  // namespace tw::log
