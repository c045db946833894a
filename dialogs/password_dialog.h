#pragma once
// Asks for a device's password, with the user name for servers that take
// one and "Remember". The answer is handed to the caller and nowhere else:
// it is never logged or kept here.
#include <wx/string.h>

#include "dialogs/dialog_run.h"

namespace tw {

class SaveablePasswordDialog {
 public:
  SaveablePasswordDialog(wxWindow* parent, const wxString& title, const wxString& serverVersion, bool askUserName);
  const wxString& getCredentials() const { return credentials_; }
  bool isSaveChecked() const { return saved_; }

 private:
  DialogRun run_;
  wxString credentials_;
  bool saved_ = false;
};

}  // namespace tw
