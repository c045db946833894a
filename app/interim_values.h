#pragma once
// The three bus values the application core exchanges with the pipe server and
// the controllers. They move to common/ with the rest of the bus values; kept
// in their own namespace until then so the two can never be mixed up.
#include <wx/object.h>
#include <wx/string.h>

#include "common/request_wait.h"

namespace tw::appvalues {

struct AppExitRequestPayload {
  bool confirm = false;
};

struct MessageBoxEvent {
  wxString text;
  int style = 0;
};

struct IPCRequestPayload {
  SyncClass* sync = nullptr;
  wxString request;
};

}  // namespace tw::appvalues
