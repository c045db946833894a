#pragma once
// Logging through the toolkit's active log target, with where it came from.
//
//   TW_LOG_ERROR(wxString::Format("Could not connect to %s (%s)", hub, why));
//
// The text is finished before it gets here and is never used as a format, so
// a "%s" coming from a server or a file is written as it stands. The record
// carries file, line, function and component; the toolkit adds the time and
// the thread id, and holds records of worker threads until the event loop
// takes them. There is no fatal-level macro: the toolkit aborts on those.
#include <wx/log.h>
#include <wx/string.h>

#ifndef TW_LOG_COMPONENT
#define TW_LOG_COMPONENT "twui"
#endif

namespace tw::log {

void write(wxLogLevel level, const char* file, int line, const char* function, const char* component,
           const wxString& text);

}  // namespace tw::log

#define TW_LOG_AT(level, text) ::tw::log::write((level), __FILE__, __LINE__, __func__, TW_LOG_COMPONENT, (text))
#define TW_LOG_ERROR(text) TW_LOG_AT(wxLOG_Error, text)
#define TW_LOG_WARN(text) TW_LOG_AT(wxLOG_Warning, text)
#define TW_LOG_MSG(text) TW_LOG_AT(wxLOG_Message, text)
#define TW_LOG_INFO(text) TW_LOG_AT(wxLOG_Info, text)
#define TW_LOG_DEBUG(text) TW_LOG_AT(wxLOG_Debug, text)
