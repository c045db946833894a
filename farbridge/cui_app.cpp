#include "farbridge/cui_app.h"

#include <signal.h>

#include <cstdio>

#include "farbridge/cui_dlg.h"
#include "platform/paths.h"
#include "platform/single_instance.h"

CuiApp::CuiApp() = default;
CuiApp::~CuiApp() = default;

bool CuiApp::OnInit() {
  SetAppName("farbridge");
  if (!wxApp::OnInit()) return false;
  // Logout and shutdown end the program the way the close box does, without
  // the question, so that the node does not outlive it.
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    SetSignalHandler(sig, [](int s) { wxGetApp().OnEndSignal(s); });
  std::string dir = tw::platform::runtimeDir(tw::platform::Role::Desktop);
  if (!dir.empty()) {
    instance_ = std::make_unique<tw::platform::SingleInstance>(dir, "MeshlaneNodeUI");
    auto result = instance_->acquire([this] { CallAfter(&CuiApp::OnRaiseRequest); });
    if (result == tw::platform::SingleInstance::Result::Second) {
      // Shown nothing, ended with 0: OnRun sees second_.
      second_ = true;
      instance_.reset();
      return true;
    }
    if (result == tw::platform::SingleInstance::Result::Error)
      std::fprintf(stderr, "farbridge: %s; running without the single-instance guard\n",
                   instance_->lastError().c_str());
  }
  autoExit_ = std::make_unique<tw::platform::NamedSharedMemory>("/MeshlaneAutoExit", 64);
  return true;
}

int CuiApp::OnRun() {
  if (second_ || ended_) return 0;
  CuiDlg dlg(nullptr);
  dlg_ = &dlg;
  if (dlg.OnInitDialog()) {
    if (dlg.endRequested())
      dlg.FinishSignalClose();  // a signal came during start-up: close without showing
    else
      dlg.ShowModal();
  }
  dlg_ = nullptr;
  return 0;
}

int CuiApp::OnExit() {
  if (instance_) instance_->release();
  instance_.reset();
  autoExit_.reset();
  return wxApp::OnExit();
}

void CuiApp::OnRaiseRequest() {
  std::printf("raise request\n");
  std::fflush(stdout);
  if (dlg_) dlg_->Raise();
}

void CuiApp::OnEndSignal(int) {
  // Before the dialog exists nothing has started: just do not show it.
  if (dlg_)
    dlg_->CloseForSignal();
  else
    ended_ = true;
}
