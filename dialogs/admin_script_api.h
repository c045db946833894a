#pragma once
// The script interface of a server's administration dialog: the toolkit
// types, their base relations and the client's functions as the servers'
// scripts call them, under their exact names. Everything runs on the main
// thread, inside the dialog's modal run.
#include <cstdint>
#include <memory>
#include <string>

#include <wx/string.h>

#include "common/log_throttle.h"
#include "dialogs/admin_records.h"
#include "dialogs/logic/admin_text.h"

class wxWindow;

namespace tw {

class UserPrompts;

namespace script {
class Engine;
}

// What the functions act on: the dialog that runs, and the server behind it.
class AdminScriptHost {
 public:
  virtual ~AdminScriptHost() = default;
  // The administration dialog, searched by the control lookups.
  virtual wxWindow& adminDialog() = 0;
  // The window that opened the dialog: parent of the file dialogs.
  virtual wxWindow* opener() = 0;
  virtual UserPrompts& prompts() = 0;
  // Files the user picked in this run; the only ones the file functions touch.
  virtual admin::PickedFiles& pickedFiles() = 0;
  // Both hand the request to the server's connection and return false when
  // its send queue had no room for a while: the script then asks again.
  virtual bool remoteExec(const admin::RemoteExecRecord& request) = 0;
  virtual wxString adminPassword() const = 0;
  // Throws (a script error) when the new password cannot serve as a key.
  virtual bool setAdminPassword(const std::string& newPasswordBytes) = 0;
};

// What one dialog run allows its script, so that a hostile one can neither
// fill the log nor bury the user in boxes: per entry (one call of the script
// by the client) a number of log lines and bytes, each line cut to a length;
// and a few boxes and prompts in a row, a row lasting until the user works a
// control of the dialog. What is left out is counted in one line. Made by
// registerAdminScript, which hands it to the host.
class AdminScriptRun {
 public:
  static constexpr unsigned kLogLinesPerEntry = 200;
  static constexpr uint64_t kLogBytesPerEntry = 256u << 10;
  static constexpr size_t kLogLineBytes = 8u << 10;
  static constexpr unsigned kPromptsInARow = 8;

  AdminScriptRun();
  // One record of the script's (Log, LogError, print, a refused file),
  // within the budget of the entry that runs.
  void log(uint64_t entry, int level, const char* function, const std::string& text);
  // Whether a box or prompt may be put before the user now; when not, it is
  // counted (`function` and `text` describe it).
  bool mayPrompt(const char* function, const std::string& text);
  // The user worked a control: a new row of prompts begins.
  void userActed();

 private:
  log::Throttle log_;
  uint64_t logEntry_ = 0;
  log::Throttle prompts_;
};

// Base relations, then type names, then functions; the script's output goes
// to the log like Log.
std::shared_ptr<AdminScriptRun> registerAdminScript(script::Engine& engine, AdminScriptHost& host);

namespace admin {
// Texts pass between the script and the toolkit as UTF-8 bytes.
wxString fromScript(const std::string& bytes);
std::string toScript(const wxString& text);
// One record of the administration dialog under a function name; the text
// is never a format.
void logAs(int level, const char* function, const wxString& text);
// The script's text for one log line: at most `maxBytes` of it (whole UTF-8
// characters), and how much was cut.
wxString logLine(const std::string& text, size_t maxBytes);
}  // namespace admin

}  // namespace tw
