#pragma once
// The controller of the service process: it has no windows, so every message
// the desktop client would show in a box goes to the log instead.
#include <wx/string.h>

#include "common/controller.h"
#include "common/bus.h"

namespace tw {

class LocalApplication;

class ConsoleController : public Controller {
 public:
  ConsoleController(const wxString& logOption, LocalApplication& app, bool adminMode);
  ~ConsoleController() override;
  void show() override {}
  void shutdown() override;

 private:
  void handleDisplaySingleMessageBox(BusEvent& evt);
  void handleDisplayCoalescableMessageBox(BusEvent& evt);
  void logMessage(BusEvent& evt);

  bool bound_ = false;
};

}  // namespace tw
