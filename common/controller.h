#pragma once
// Common base of the user-interface controllers: the console one of the
// service and the main window. Created, shown once, shut down once and
// deleted, all on the main thread.
#include <wx/event.h>
#include <wx/string.h>

namespace tw {

class Application;

class Controller : public wxEvtHandler {
 public:
  // logOption: the command line's log option as written there (a path,
  // "OSEventLog", or empty); the log viewer says where the log went.
  Controller(const wxString& logOption, Application* application, bool adminMode)
      : logOption_(logOption), application_(application), adminMode_(adminMode) {}
  ~Controller() override = default;
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Brings up the user interface; called once after the connection manager exists.
  virtual void show() = 0;
  // Undoes every binding on the application object; called once, right
  // before the controller is deleted.
  virtual void shutdown() = 0;

  const wxString& logOption() const { return logOption_; }
  Application* application() const { return application_; }
  bool adminMode() const { return adminMode_; }

 protected:
  const wxString logOption_;
  Application* const application_;
  const bool adminMode_;
};

}  // namespace tw
