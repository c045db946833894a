#pragma once
#include <wx/app.h>

#include <memory>

class CuiDlg;
namespace tw::platform {
class SingleInstance;
class NamedSharedMemory;
}  // namespace tw::platform

class CuiApp : public wxApp {
 public:
  CuiApp();
  ~CuiApp() override;
  // The single-instance check; a second start asks the first to come forward.
  bool OnInit() override;
  // Runs the dialog modally; every end of the program is exit code 0.
  int OnRun() override;
  int OnExit() override;

 private:
  void OnRaiseRequest();
  void OnEndSignal(int signal);

  bool second_ = false;
  bool ended_ = false;
  CuiDlg* dlg_ = nullptr;
  std::unique_ptr<tw::platform::NamedSharedMemory> autoExit_;
  std::unique_ptr<tw::platform::SingleInstance> instance_;
};

wxDECLARE_APP(CuiApp);
