// The server properties and advanced settings dialogs in the desktop client
// against a simulated hub: a rename reaches the hub and its change comes back
// into the open dialog; Save writes the settings file and the relaunch names
// that same file.
#include <gtest/gtest.h>

#include <wx/hyperlink.h>
#include <wx/textctrl.h>
#include <wx/textdlg.h>
#include <wx/xrc/xmlres.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "gui/logic/tree_data.h"
#include "tests/dialogs/harness.h"

namespace tw::test {
namespace {

// Opens the dialogs through a started client instead of building their controllers alone. For the
// rename, the hub must be up before the client starts, and loggedIn supplies the connection event
// the properties dialog is opened on. Results are checked where they end up: in the hub's event
// log, in the settings file and in the recorded launcher calls.
class PropertiesSettingsE2E : public DialogHarness {};

// A missing control gives "<missing>", so a failed comparison says what is wrong instead of
// crashing on a null pointer.
wxString textOf(wxDialog* d, const char* name) {
  auto* t = dynamic_cast<wxTextCtrl*>(d->FindWindow(wxXmlResource::GetXRCID(name)));
  return t ? t->GetValue() : wxString("<missing>");
}

TEST_F(PropertiesSettingsE2E, RenameReachesTheHubAndItsNameComesBack) {
  simhub::Options o;
  o.serverName = "Demo Hub";
  o.version = {4, 1, 9};
  o.rendezvous = simhub::Options::Rendezvous::On;
  simhub::SimHub& hub = startHub(o);
  startClient();
  std::optional<ConnectionEvent> server = loggedIn("Demo Hub");
  // Stops here if the login never came, since the event is dereferenced below.
  ASSERT_TRUE(server);

  ModalSteps steps;
  steps.add([&](wxDialog* d) {
    EXPECT_EQ(textOf(d, "versionTextCtrl"), "4.1.9");
    EXPECT_EQ(textOf(d, "addressTextCtrl"), wxString::Format("127.0.0.1:%d", hub.port()));
    EXPECT_EQ(textOf(d, "serialNumberTextCtrl"), "SIM-0001");
    EXPECT_FALSE(textOf(d, "skyReachTextCtrl").empty());
    wxHyperlinkEvent e(d, wxXmlResource::GetXRCID("renameServerLink"), "");
    // This call opens the name prompt in a modal loop of its own, so it returns only after the
    // second step has answered. The wait that follows is for the hub's change to travel back.
    d->FindWindow(wxXmlResource::GetXRCID("renameServerLink"))->GetEventHandler()->ProcessEvent(e);
    EXPECT_TRUE(LoopUntil([&] { return textOf(d, "nameTextCtrl") == "Front Desk"; }, 30000));
    return int(wxID_OK);
  });
  // Runs nested in the first step, on the prompt that the rename link opened.
  steps.add([&](wxDialog* d) {
    auto* entry = dynamic_cast<wxTextEntryDialog*>(d);
    EXPECT_NE(entry, nullptr);
    if (entry) entry->SetValue("Front Desk");
    return int(wxID_OK);
  });
  EXPECT_TRUE(duringModal(
      steps, [&] { dialogs.serverProperties(*client, window().frame(), ConnectionTreeItemData(*server)); }, 60000));
  auto events = hub.events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                          [](const std::string& e) { return e.rfind("RENAME ", 0) == 0 && e.find(" Front Desk") != std::string::npos; }));
}

TEST_F(PropertiesSettingsE2E, SaveWritesTheFileAndRelaunchesOnIt) {
  startClient();
  ModalSteps steps;
  steps.add([&](wxDialog* d) {
    auto* ping = dynamic_cast<wxTextCtrl*>(d->FindWindow(wxXmlResource::GetXRCID("serverPingPeriodTextCtrl")));
    EXPECT_NE(ping, nullptr);
    if (ping) ping->SetValue("9");
    ClickButton(d, wxXmlResource::GetXRCID("settingsSaveButton"));
    return 0;
  });
  // Save asks a question before it acts; Yes lets it go on to write and relaunch.
  steps.message(wxID_YES);
  EXPECT_TRUE(duringModal(steps, [&] { dialogs.settings(window().frame(), *client); }, 60000));
  EXPECT_EQ(steps.messages.size(), 1u);
  // The file and the launcher calls are read only after the client has exited.
  ASSERT_TRUE(LoopUntil([&] { return exited; }, 30000)) << "Save restarts the client";
  std::ifstream in(configPath);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("PingInterval=9"), std::string::npos) << text.str();
  auto calls = launcher.calls();
  auto relaunch = std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.kind == "shellOpen"; });
  ASSERT_NE(relaunch, calls.end());
  // The path is in quotes, so a path with blanks stays one argument.
  EXPECT_EQ(relaunch->params, "-c \"" + configPath + "\"");
}

}  // namespace
}  // namespace tw::test
