#include "common/Log.h"

#include <atomic>

#include <wx/time.h>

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
  // The toolkit stamps only the records of its own macros; this one is
  // handed over directly and would otherwise carry the epoch.
  wxLogRecordInfo info(file, line, function, component);
  info.timestampMS = wxGetUTCTimeMillis().GetValue();
#if WXWIN_COMPATIBILITY_3_0
  info.timestamp = static_cast<time_t>(info.timestampMS / 1000);
#endif
  wxLog::OnLog(level, text, info);
}

}  // namespace tw::log
