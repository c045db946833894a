#include "common/custom_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "common/bus_values.h"
#include "resources/language.h"

namespace tw {
namespace {

// Style of the message box: OK button with the error icon (wxOK | wxICON_ERROR).
constexpr int32_t kErrorBoxStyle = 516;

// A record logged while a target is already posting (the bus itself logs
// when it has no application object) must not come back into it.
thread_local bool t_inMemoryLog = false;

}  // namespace

CustomLog::CustomLog() { busBind(BUS_REOPEN_LOG, this, &CustomLog::onReopenLog); }

CustomLog::~CustomLog() { busUnbind(BUS_REOPEN_LOG, this, &CustomLog::onReopenLog); }

void CustomLog::onReopenLog(BusEvent&) { reopen(); }

// ---------------------------------------------------------------------------

FileCustomLog::FileCustomLog(const wxString& path) : path_(path) { open(); }

FileCustomLog::~FileCustomLog() {
  if (file_) std::fclose(file_);
}

const char* FileCustomLog::labelOf(wxLogLevel level) {
  switch (level) {
    case wxLOG_FatalError: return "FATAL :";
    case wxLOG_Error: return "ERROR :";
    case wxLOG_Warning: return "WARN  :";
    default: return "INFO  :";
  }
}

void FileCustomLog::open() {
  // Appending, created when missing; close-on-exec so that hook commands
  // and installers started later never inherit the log.
  const std::string path = path_.utf8_string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  std::FILE* file = fd >= 0 ? fdopen(fd, "a") : nullptr;
  if (!file) {
    const int error = errno;
    if (fd >= 0) ::close(fd);
    file_ = nullptr;
    busPost(BUS_SHOW_MESSAGE,
            MessageBoxEvent(wxString::Format(translate("LOGFILE_OPEN_ERROR_MSG"), path_, wxString::Format("%d", error)),
                            kErrorBoxStyle));
    return;
  }
  file_ = file;
  writeLine(labelOf(wxLOG_Info), "Log Started");
}

void FileCustomLog::writeLine(const char* label, const wxString& text) {
  char stamp[16] = {};
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  std::string line = stamp;
  line += ' ';
  line += label;
  line += text.utf8_string();
  line += lineEnd_;
  // Failed writes are ignored: there is nowhere left to report them.
  (void)std::fwrite(line.data(), 1, line.size(), file_);
  (void)std::fflush(file_);
}

void FileCustomLog::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) {
  if (!file_) return;
  writeLine(labelOf(level), msg);
}

void FileCustomLog::reopen() {
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  ::unlink(path_.utf8_string().c_str());
  open();
}

// ---------------------------------------------------------------------------

void MemoryCustomLog::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) {
  if (t_inMemoryLog || !wxAppConsole::GetInstance()) return;
  t_inMemoryLog = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    busPost(BUS_LOG_ITEM, LogItemEvent(static_cast<uint32_t>(level), msg, info));
  }
  t_inMemoryLog = false;
}

void MemoryCustomLog::reopen() {
  std::lock_guard<std::mutex> lock(mutex_);
  busPost(BUS_LOG_CLEARED);
}

// ---------------------------------------------------------------------------

WindowsEventLog::WindowsEventLog(platform::EventLog& eventLog) : eventLog_(eventLog) {}

wxString WindowsEventLog::cutForEventLog(const wxString& text) {
  std::size_t units = 0;
  std::size_t chars = 0;
  for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
    const std::size_t width = wxUniChar(*it).GetValue() > 0xFFFF ? 2 : 1;
    if (units + width > kMaxUnits) break;
    units += width;
    ++chars;
  }
  return text.Left(chars);
}

void WindowsEventLog::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) {
  const platform::EventSourceHandle source = eventLog_.registerSource(kSourceName);
  if (source == 0) return;  // this record is lost; the next one tries again
  const auto type = level == wxLOG_Error ? platform::EventType::Error : platform::EventType::Information;
  eventLog_.report(source, type, cutForEventLog(msg).utf8_string());
  eventLog_.deregisterSource(source);
}

}  // namespace tw
