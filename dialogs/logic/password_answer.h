#pragma once
// The rules of the device password dialog: whether it asks for a user name,
// and the answer it gives.
#include <wx/string.h>

namespace tw {

// Servers from this version take "user name\password".
constexpr const char* kUserNameVersion = "4.1.9";

bool showsUserNameRow(bool askUserName, const wxString& serverVersion);
// The answer to OK: the password for older servers, else the user name (as
// shown or pre-filled, hidden or not), a backslash and the password.
wxString passwordCredentials(const wxString& serverVersion, const wxString& userName, const wxString& password);

}  // namespace tw
