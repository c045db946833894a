/*
 * Forwards each request for a text to the client's utilities, wxWidgets or the translation
 * function, and keeps nothing.
 */
#include "link/link_texts.h"

#include <wx/utils.h>

#include "common/utils.h"
#include "resources/language.h"

namespace tw {

wxString helloUserName() { return getUserDisplayName(); }
wxString helloComputerName() { return wxGetHostName(); }
wxString translateNotice(const wxString& key) { return translate(key); }

}  // namespace tw
