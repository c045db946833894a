/*
 * Uses one version threshold for both the user name row and the answer's form, so the row never
 * shows for a password-only server.
 */
#include "dialogs/logic/password_answer.h"

#include "common/utils.h"

namespace tw {

bool showsUserNameRow(bool askUserName, const wxString& serverVersion) {
  return askUserName && !isVersionLessThan(serverVersion, kUserNameVersion);
}

wxString passwordCredentials(const wxString& serverVersion, const wxString& userName, const wxString& password) {
  if (isVersionLessThan(serverVersion, kUserNameVersion)) return password;
  return userName + "\\" + password;
}

}  // namespace tw
