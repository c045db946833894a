#pragma once
// The toolkit application classes: the same client logic under the console
// base (service, command-line actions) and the window base (desktop client).
#include <wx/app.h>
#include <wx/cmdline.h>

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
};

// Deps of the real process: sockets, processes, files and the exits.
LocalApplication::Deps productionDeps(bool gui);

}  // namespace tw
