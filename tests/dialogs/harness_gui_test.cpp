// The dialogs' harness and the one way every dialog runs: the client with
// its window finds a simhub, and a dialog asked to end under a message box
// ends only once the box has closed.
#include <gtest/gtest.h>

#include "dialogs/dialog_run.h"
#include "tests/dialogs/harness.h"

namespace tw::test {
namespace {

class Harness : public DialogHarness {};

TEST_F(Harness, WindowShowsTheHubFromTheSettingsFile) {
  simhub::Options o;
  o.serverName = "Demo Hub";
  startHub(o);
  startClient();
  std::optional<ConnectionEvent> hub = loggedIn("Demo Hub");
  ASSERT_TRUE(hub);
  EXPECT_EQ(hub->serverSerial, "SIM-0001");
  EXPECT_EQ(client->configPath, wxString::FromUTF8(configPath.c_str()));
}

TEST_F(Harness, EndUnderAMessageBoxWaitsForTheBox) {
  startClient();
  DialogRun run(window().frame(), "ListMsgBox");
  ASSERT_TRUE(run.dialog());
  ModalSteps steps;
  bool boxReturned = false;
  bool endedAfterBox = false;
  steps.add([&](wxDialog*) {
    // The box opens above the dialog; the dialog is asked to end meanwhile.
    wxTheApp->CallAfter([&] { run.end(wxID_OK); });
    prompts.messageBox("above", "Tarnwell Client", 260, run.dialog());
    boxReturned = true;
    return 0;
  });
  steps.message();
  int result = 0;
  EXPECT_TRUE(duringModal(steps, [&] {
    result = run.run();
    endedAfterBox = boxReturned;
  }));
  EXPECT_EQ(result, wxID_OK);
  EXPECT_TRUE(endedAfterBox);
  EXPECT_FALSE(run.endedByShutdown());
  EXPECT_EQ(steps.messages, (std::vector<std::string>{"above|Tarnwell Client"}));
}

}  // namespace
}  // namespace tw::test
