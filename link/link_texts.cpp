#include "link/link_texts.h"

#include <wx/utils.h>

namespace tw {

wxString helloUserName() { return wxGetUserName(); }
wxString helloComputerName() { return wxGetHostName(); }
wxString translateNotice(const wxString& key) { return key; }

}  // namespace tw
