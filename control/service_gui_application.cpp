#include "control/service_gui_application.h"

#include <cstdio>
#include <unistd.h>

#include <wx/log.h>

#include "dialogs/wx_dialogs.h"
#include "gui/gui_controller.h"
#include "gui/wx_prompts.h"
#include "platform/browser.h"
#include "platform/console.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "resources/language.h"

namespace tw {

std::unique_ptr<Controller> makeServiceWindowController(Application& application,
                                                        platform::ProcessLauncher& launcher) {
  // The same dialogs as the desktop window: they act only through the bus and
  // the settings operations, which the front-end relays to the service.
  static WxPrompts prompts;
  static WxDialogs dialogs(prompts);
  static std::unique_ptr<platform::XdgUrlOpener> opener;
  static platform::ProcessLauncher* openerLauncher = nullptr;
  if (!opener || openerLauncher != &launcher) {
    opener = std::make_unique<platform::XdgUrlOpener>(launcher);
    openerLauncher = &launcher;
  }
  dialogs.urlOpener = opener.get();
  // Requests of the dialogs go where the front-end's own go.
  if (auto* pipe = dynamic_cast<PipeApplication*>(&application)) {
    dialogs.sendToService = [pipe](const wxString& request, wxString& reply, wxString& error) {
      return pipe->exchange(request, reply, error);
    };
  } else {
    dialogs.sendToService = nullptr;
  }
  GUIController::Deps deps;
  deps.prompts = &prompts;
  deps.dialogs = &dialogs;
  auto window = std::make_unique<GUIController>("service", application, true, deps);
  dialogs.expectAdminDocument = [gui = window.get()](int id) { gui->expectAdminDocument(id); };
  return window;
}

ServiceFrontEnd::Deps serviceFrontEndDeps(wxAppConsole& app, platform::ProcessLauncher& launcher) {
  ServiceFrontEnd::Deps d;
  // The window's own boxes: generic, under the one modal guard.
  static WxPrompts prompts;
  d.showBox = [](const wxString& text, long style) { prompts.messageBox(text, "Tarnwell Client", style, nullptr); };
  d.runOnMain = [&app](std::function<void()> fn) { app.CallAfter(std::move(fn)); };
  d.makeController = [&launcher](Application& a) { return makeServiceWindowController(a, launcher); };
  d.setLanguage = [](const wxString& language) { setLanguage(language); };
  d.output = [](const wxString& line) { platform::writeToConsole(std::string(line.utf8_str())); };
  d.launcher = &launcher;
  d.executablePath = [] { return platform::executablePath(); };
  d.endProcess = [](int code) { ::_exit(code); };
  return d;
}

ServiceGUIApplication::ServiceGUIApplication(platform::ProcessLauncher& launcher) : launcher_(launcher) {
  Bind(wxEVT_QUERY_END_SESSION, &ServiceGUIApplication::onQueryEndSession, this);
}

ServiceGUIApplication::~ServiceGUIApplication() = default;

bool ServiceGUIApplication::OnInit() {
  // The front-end has no log file of its own; what it logs goes to the
  // terminal instead of boxes.
  delete wxLog::SetActiveTarget(new wxLogStderr);
  frontEnd_ = std::make_unique<ServiceFrontEnd>(*this, serviceFrontEndDeps(*this, launcher_));
  return frontEnd_->OnInit();
}

// The session is ending: the service keeps every device, so there is nothing
// to save or ask.
void ServiceGUIApplication::onQueryEndSession(wxCloseEvent&) {
  std::fflush(stdout);
  ::_exit(0);
}

}  // namespace tw
