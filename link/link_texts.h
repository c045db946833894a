#pragma once
// The few texts the server link takes from elsewhere in the client: the names
// in the hello and the translation of a server notice's key.
#include <wx/string.h>

namespace tw {

wxString helloUserName();
wxString helloComputerName();
wxString translateNotice(const wxString& key);

}  // namespace tw
