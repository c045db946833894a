#pragma once
// The toolkit application classes: the same client logic under the console
// base (service, command-line actions) and the window base (desktop client).
#include <wx/app.h>
#include <wx/cmdline.h>
#include <wx/log.h>

#include "app/local_application.h"

namespace tw {

class ConsoleApplication : public wxAppConsole, public LocalApplication {
 public:
  explicit ConsoleApplication(Deps deps) : LocalApplication(std::move(deps)) {}
  void OnInitCmdLine(wxCmdLineParser& parser) override { initCmdLine(parser, processArguments()); }
  bool OnCmdLineParsed(wxCmdLineParser& parser) override {
    setOptions(storeCmdLine(parser));
    return true;
  }
  bool OnInit() override { return onInitImpl(wxAppConsole::OnInit()); }
  void OnFatalException() override {}
  // What other threads log waits for the main thread, and the console loop
  // writes it out only when it wakes with no event queued. A thread that logs
  // and then posts (a link that comes up) shares one wake-up with its event,
  // so its line could wait for the next quiet wake-up, tens of seconds later:
  // write it out after every round of events.
  void ProcessPendingEvents() override {
    wxAppConsole::ProcessPendingEvents();
    wxLog::FlushActive();
  }
};

// Deps of the real process: sockets, processes, files and the exits.
LocalApplication::Deps productionDeps(bool gui);

}  // namespace tw
