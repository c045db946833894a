#pragma once
#include <wx/app.h>

class CnetknotApp : public wxApp {
 public:
  bool OnInit() override;
  // Runs the dialog; closing it ends the program with 0.
  int OnRun() override;
};

wxDECLARE_APP(CnetknotApp);
