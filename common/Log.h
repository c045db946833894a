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

// Debugging output (traces of single messages and the like) is written only
// while Debug Mode or the driver message trace is on. The records that tell
// what the user was told or what a request did are never gated: in the
// service they are the only account of it.
void setDebugOutput(bool on);
bool debugOutput();

}  // namespace tw::log

#define TW_LOG_AT(level, text) ::tw::log::write((level), __FILE__, __LINE__, __func__, TW_LOG_COMPONENT, (text))
#define TW_LOG_ERROR(text) TW_LOG_AT(wxLOG_Error, text)
#define TW_LOG_WARN(text) TW_LOG_AT(wxLOG_Warning, text)
#define TW_LOG_MSG(text) TW_LOG_AT(wxLOG_Message, text)
#define TW_LOG_INFO(text) TW_LOG_AT(wxLOG_Info, text)
// Message level, and only while debugging output is on; off, the text is not
// even built, so a trace may sit on a busy path.
#define TW_LOG_DEBUG(text)                                      \
  do {                                                          \
    if (::tw::log::debugOutput()) TW_LOG_AT(wxLOG_Message, text); \
  } while (0)
