#pragma once
// The process's application object when it is the front-end of the running
// service: the window base, the pipe's Application, and the front-end logic.
#include <memory>

#include <wx/app.h>

#include "control/frontend/front_end.h"

namespace tw {

class Controller;
namespace platform {
class ProcessLauncher;
}

// The main window over the service's settings, with the log-target text
// "service" and administrator mode on. Links open through launcher; the
// dialogs' requests to the service go by the application's own pipe.
std::unique_ptr<Controller> makeServiceWindowController(Application& application,
                                                        platform::ProcessLauncher& launcher);

// The real process's front-end deps: wx boxes, CallAfter, the process
// launcher, and _exit at the end.
ServiceFrontEnd::Deps serviceFrontEndDeps(wxAppConsole& app, platform::ProcessLauncher& launcher);

class ServiceGUIApplication : public wxApp, public PipeApplication {
 public:
  explicit ServiceGUIApplication(platform::ProcessLauncher& launcher);
  ~ServiceGUIApplication() override;
  bool OnInit() override;
  void OnFatalException() override {}

 private:
  void onQueryEndSession(wxCloseEvent& evt);

  platform::ProcessLauncher& launcher_;
  std::unique_ptr<ServiceFrontEnd> frontEnd_;
};

}  // namespace tw
