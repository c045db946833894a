/*
 * Runs the modal password prompt entirely inside the constructor: it fills and wires the controls,
 * waits for the answer, and stores the credentials and the save flag only after OK, so Cancel, a
 * shutdown or a missing control leaves an empty string and false.
 */
#include "dialogs/password_dialog.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "common/utils.h"
#include "dialogs/logic/password_answer.h"

namespace tw {

SaveablePasswordDialog::SaveablePasswordDialog(wxWindow* parent, const wxString& title, const wxString& serverVersion,
                                               bool askUserName)
    : run_(parent, "saveablePasswordDialog") {
  wxDialog* d = run_.dialog();
  if (!d) return;
  auto* userLabel = run_.find<wxStaticText>("usernameLabel");
  auto* user = run_.find<wxTextCtrl>("usernameTextCtrl");
  auto* password = run_.find<wxTextCtrl>("passwordTextCtrl");
  auto* save = run_.find<wxCheckBox>("saveCheckBox");
  auto* ok = run_.find<wxButton>("okButton");
  auto* cancel = run_.find<wxButton>("cancelButton");
  // Only the label is optional; these five are used below without another check.
  if (!user || !password || !save || !ok || !cancel) return;
  // Filled even when the row is hidden, because passwordCredentials receives this field's value
  // either way.
  user->ChangeValue(getUserDisplayName());
  const bool row = showsUserNameRow(askUserName, serverVersion);
  if (userLabel) userLabel->Show(row);
  user->Show(row);
  // Enter confirms, Escape and the close box cancel.
  d->SetAffirmativeId(ok->GetId());
  d->SetEscapeId(cancel->GetId());
  ok->SetDefault();
  ok->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { run_.end(wxID_OK); });
  cancel->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { run_.end(wxID_CANCEL); });
  d->SetTitle(title);
  // The designed width; the height follows the rows shown, so a hidden
  // user-name row leaves no gap.
  run_.fitAtLeast(wxSize(300, 0));
  d->CentreOnParent();
  password->SetFocus();
  // A shutdown may end the dialog too, and an answer from such an ending is not taken.
  if (run_.run() != wxID_OK || run_.endedByShutdown()) return;
  credentials_ = passwordCredentials(serverVersion, user->GetValue(), password->GetValue());
  saved_ = save->GetValue();
}

}  // namespace tw
