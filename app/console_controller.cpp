#include "app/console_controller.h"

#include <wx/log.h>

#include "app/local_application.h"
#include "common/bus_values.h"

namespace tw {

ConsoleController::ConsoleController(const wxString& logOption, LocalApplication& app, bool adminMode)
    : Controller(logOption, &app, adminMode) {
  busBind(BUS_SHOW_MESSAGE, this, &ConsoleController::handleDisplaySingleMessageBox);
  busBind(BUS_SHOW_COALESCABLE_MESSAGE, this, &ConsoleController::handleDisplayCoalescableMessageBox);
  bound_ = true;
}

ConsoleController::~ConsoleController() { shutdown(); }

void ConsoleController::shutdown() {
  if (!bound_) return;
  busUnbind(BUS_SHOW_MESSAGE, this, &ConsoleController::handleDisplaySingleMessageBox);
  busUnbind(BUS_SHOW_COALESCABLE_MESSAGE, this, &ConsoleController::handleDisplayCoalescableMessageBox);
  bound_ = false;
}

void ConsoleController::handleDisplaySingleMessageBox(BusEvent& evt) { logMessage(evt); }

void ConsoleController::handleDisplayCoalescableMessageBox(BusEvent& evt) { logMessage(evt); }

void ConsoleController::logMessage(BusEvent& evt) {
  auto box = payloadAs<MessageBoxEvent>(evt);
  if (!box) {
    logPayloadMismatch(evt, typeid(MessageBoxEvent));
    return;
  }
  // The text is data, never a format: "%" reaches the log as it is.
  if (wxLog::IsLevelEnabled(wxLOG_Message, wxLOG_COMPONENT)) wxLogMessage("%s", box->text);
}

}  // namespace tw
