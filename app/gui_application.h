#pragma once
#include <wx/app.h>
#include <wx/cmdline.h>

#include "app/local_application.h"

namespace tw {

// The desktop client and the command-line tool when a display is there.
class GUIApplication : public wxApp, public LocalApplication {
 public:
  explicit GUIApplication(Deps deps);
  void OnInitCmdLine(wxCmdLineParser& parser) override { initCmdLine(parser, processArguments()); }
  bool OnCmdLineParsed(wxCmdLineParser& parser) override {
    setOptions(storeCmdLine(parser));
    return true;
  }
  bool OnInit() override { return onInitImpl(wxApp::OnInit()); }
  void OnFatalException() override {}

 private:
  void onQueryEndSession(wxCloseEvent& evt);
};

}  // namespace tw
