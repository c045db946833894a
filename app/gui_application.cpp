#include "app/gui_application.h"

#include <wx/msgdlg.h>

namespace tw {

GUIApplication::GUIApplication(Deps deps) : LocalApplication(std::move(deps)) {
  Bind(wxEVT_QUERY_END_SESSION, &GUIApplication::onQueryEndSession, this);
}

void GUIApplication::onQueryEndSession(wxCloseEvent&) { handleQueryEndSession(); }

}  // namespace tw
