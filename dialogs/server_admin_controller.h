#pragma once
// The administration dialog a server supplies. The constructor runs all of
// it: asks for the administrator password, deciphers the server's document,
// loads its dialog, runs its script, binds the controls to the script's
// functions and runs the dialog modally; it returns when the dialog is closed
// or a step failed. Responses of the server (bus 68) reach the script while
// the dialog runs. A document over the size or depth bound never reaches the
// toolkit, and while one is loaded the toolkit's file system reaches no local
// file. Main thread only; one dialog at a time.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <wx/dialog.h>
#include <wx/object.h>

#include "dialogs/admin_script_api.h"
#include "script/engine.h"

class wxXmlNode;

namespace tw {

class BusEvent;
class EncryptedRequest;
class UserPrompts;

class ServerAdminController : public wxObject, private AdminScriptHost {
 public:
  ServerAdminController(wxWindow* parent, UserPrompts& prompts, const uint8_t* document, int32_t byteCount,
                        int32_t connectionId, const wxString& serverName,
                        script::Limits limits = script::Limits());
  ~ServerAdminController() override;
  ServerAdminController(const ServerAdminController&) = delete;
  ServerAdminController& operator=(const ServerAdminController&) = delete;

  // True while a dialog runs (the constructor of one is on the stack).
  static bool running();

  bool scriptDialogSetup();
  void handleRemoteExecResponse(BusEvent& evt);
  void handleChoiceSelected(wxCommandEvent& evt);
  void handleCheckBoxClicked(wxCommandEvent& evt);
  void handleButtonClicked(wxCommandEvent& evt);
  void handleRadioButtonClicked(wxCommandEvent& evt);

 private:
  void run(const uint8_t* document, int32_t byteCount, int32_t connectionId, const wxString& serverName);
  void bindControls(const wxXmlNode* node);
  // Evaluates name as an expression that yields a function and calls it.
  void callScript(const std::string& name, std::vector<script::Value> args);

  // AdminScriptHost
  wxWindow& adminDialog() override { return dialog_; }
  wxWindow* opener() override { return parent_; }
  UserPrompts& prompts() override { return prompts_; }
  admin::PickedFiles& pickedFiles() override { return picked_; }
  bool remoteExec(const admin::RemoteExecRecord& request) override;
  wxString adminPassword() const override { return password_; }
  bool setAdminPassword(const std::string& newPasswordBytes) override;
  // Hands a request to the connection at once; false when it had no room.
  bool deliver(int busId, EncryptedRequest request);
  // A control event: the user acted.
  void userActed();

  // Every local file out of the toolkit's file system's reach, for as long
  // as it lives.
  class LocalFilesClosed {
   public:
    LocalFilesClosed();
    ~LocalFilesClosed();
    LocalFilesClosed(const LocalFilesClosed&) = delete;
    LocalFilesClosed& operator=(const LocalFilesClosed&) = delete;

   private:
    wxString previousRoot_;
  };

  wxWindow* parent_;
  UserPrompts& prompts_;
  script::Limits limits_;
  std::unique_ptr<script::Engine> engine_;
  std::shared_ptr<AdminScriptRun> run_;
  // Before the dialog: the files stay closed until its windows are gone.
  std::unique_ptr<LocalFilesClosed> localFilesClosed_;
  wxDialog dialog_;
  int32_t connectionId_ = 0;
  wxString password_;
  bool documentRegistered_ = false;
  bool documentLoaded_ = false;
  bool responsesBound_ = false;
  bool active_ = false;
  admin::PickedFiles picked_;
};

}  // namespace tw
