#pragma once
// The front-end of a client that runs as the service: the window of the
// desktop client, driven over the pipe. It owns no connections, bridge,
// lookups or settings file; its Application operations and the window's
// requests go to the service, and the poller brings the service's state back.
#include <functional>
#include <memory>

#include <wx/event.h>
#include <wx/string.h>

#include "control/frontend/pipe_application.h"
#include "control/frontend/relay_table.h"
#include "control/frontend/state_poller.h"

namespace tw {

class Controller;
namespace platform {
class ProcessLauncher;
}

// The oldest service whose interpreter answers everything the front-end asks.
constexpr int SERVICE_GUI_MIN_SERVICE_VERSION[3] = {3, 9, 7};

extern const char* const kServiceWindowUnavailable;

struct Handshake {
  enum class Outcome { Accept, ShowSent, Box };
  Outcome outcome = Outcome::Box;
  wxString text;  // the box's text
  long style = 0;
};

// "IS SERVICE", then "VERSION": whether this process may become the service's
// front-end, or what the user is told instead.
Handshake frontEndHandshake(const PipeApplication& pipe);

class ServiceFrontEnd : public wxEvtHandler {
 public:
  struct Deps {
    // Every box, caption "Tarnwell Client", one OK button; main thread only.
    std::function<void(const wxString& text, long style)> showBox;
    // Runs fn on the main thread later (the poller's loss box).
    std::function<void(std::function<void()> fn)> runOnMain;
    // The main window over the given Application; null where the window is
    // not built.
    std::function<std::unique_ptr<Controller>(Application&)> makeController;
    std::function<void(const wxString& language)> setLanguage;
    // Lines for the terminal (the window-not-available advice).
    std::function<void(const wxString& line)> output;
    platform::ProcessLauncher* launcher = nullptr;
    std::function<std::string()> executablePath;
    // The process ends here: the toolkit's own exit path is never run.
    std::function<void(int code)> endProcess;
    std::chrono::milliseconds pollInterval{SERVICE_GUI_POLL_INTERVAL_S * 1000};
  };

  // app is the process's Application (the pipe one); its flags are ours.
  ServiceFrontEnd(PipeApplication& app, Deps deps);
  ~ServiceFrontEnd() override;

  // The handshake, then buildServiceGUI; false ends the process.
  bool OnInit();
  bool buildServiceGUI();
  void handleServiceGUIInstallRequest();
  void shutdownServiceGUI();

  Controller* controller() const { return controller_.get(); }
  const RelayTable& relays() const { return relays_; }
  StatePoller& poller() { return poller_; }

 private:
  void onPollerLost(const wxString& text);

  PipeApplication& app_;
  Deps deps_;
  RelayTable relays_;
  StatePoller poller_;
  std::unique_ptr<Controller> controller_;
  bool shutDown_ = false;
};

}  // namespace tw
