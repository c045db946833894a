// gtest main for tests with windows. Run under with-xvfb.sh, which gives the
// test its own X server.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

namespace {
class GuiTestApp : public wxApp {
 public:
  bool OnInit() override { return true; }
};
}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  wxApp::SetInstance(new GuiTestApp);
  if (!wxEntryStart(argc, argv)) {
    fprintf(stderr, "could not initialise wxWidgets (no display?)\n");
    return 1;
  }
  wxTheApp->CallOnInit();
  wxLog::SetActiveTarget(new wxLogStderr);
  int rc = RUN_ALL_TESTS();
  wxTheApp->OnExit();
  wxEntryCleanup();
  return rc;
}
