#pragma once
// The script interface of a server's administration dialog: the toolkit
// types, their base relations and the client's functions as the servers'
// scripts call them, under their exact names. Everything runs on the main
// thread, inside the dialog's modal run.
#include <string>

#include <wx/string.h>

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
  virtual void remoteExec(const admin::RemoteExecRecord& request) = 0;
  virtual wxString adminPassword() const = 0;
  // Throws (a script error) when the new password cannot serve as a key.
  virtual void setAdminPassword(const std::string& newPasswordBytes) = 0;
};

// Base relations, then type names, then functions.
void registerAdminScript(script::Engine& engine, AdminScriptHost& host);

namespace admin {
// Texts pass between the script and the toolkit as UTF-8 bytes.
wxString fromScript(const std::string& bytes);
std::string toScript(const wxString& text);
// One record of the administration dialog under a function name; the text
// is never a format.
void logAs(int level, const char* function, const wxString& text);
}  // namespace admin

}  // namespace tw
