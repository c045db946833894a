#include "netknot/netknot_app.h"

#include "netknot/netknotdlg.h"

bool CnetknotApp::OnInit() {
  SetAppName("netknot");
  return wxApp::OnInit();
}

int CnetknotApp::OnRun() {
  CnetknotDlg dlg(nullptr);
  dlg.ShowModal();
  return 0;
}
