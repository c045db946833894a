#include "common/Log.h"

namespace tw::log {

void write(wxLogLevel level, const char* file, int line, const char* function, const char* component,
           const wxString& text) {
  if (level == wxLOG_FatalError) level = wxLOG_Error;
  if (!wxLog::IsEnabled() || !wxLog::IsLevelEnabled(level, component)) return;
  wxLog::OnLog(level, text, wxLogRecordInfo(file, line, function, component));
}

}  // namespace tw::log
