// The dialogs' harness and the one way every dialog runs: the client with
// its window finds a simhub, and a dialog asked to end under a message box
// ends only once the box has closed.
#include <gtest/gtest.h>

#include <wx/checkbox.h>
#include <wx/hyperlink.h>
#include <wx/listbox.h>
#include <wx/textctrl.h>
#include <wx/textdlg.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "dialogs/dialog_run.h"
#include "tests/dialogs/harness.h"
#include "tests/support/bus_recorder.h"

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

bool hubSaw(const simhub::SimHub& hub, const std::string& line) {
  for (const std::string& e : hub.events())
    if (e.find(line) != std::string::npos) return true;
  return false;
}

wxListBox* listOf(wxDialog* d) { return XRCCTRL(*d, "listBox", wxListBox); }

// The text entry box a dialog opened: type and confirm.
int typeInto(wxDialog* d, const wxString& text) {
  auto* entry = dynamic_cast<wxTextEntryDialog*>(d);
  if (!entry) {
    ADD_FAILURE() << "not a text entry: " << S(d->GetTitle());
    return wxID_CANCEL;
  }
  entry->SetValue(text);
  return wxID_OK;
}

// The user's round through the list dialogs against a real hub: the
// server's lists arrive, and Unignore and the reverse add and remove reach
// it; a second hub added by hand connects.
TEST_F(Harness, ListDialogsTalkToTheHub) {
  simhub::Options o;
  o.serverName = "Demo Hub";
  o.ignoredList = "4d8/101,1234/5678/ABC";
  o.reverseList = "10.0.0.5:7573";
  simhub::SimHub& hub = startHub(o);
  startClient();
  std::optional<ConnectionEvent> server = loggedIn("Demo Hub");
  ASSERT_TRUE(server);

  ModalSteps steps;
  steps.add([&](wxDialog* d) {
    EXPECT_TRUE(LoopUntil([&] { return listOf(d)->GetCount() == 2; }, 20000));
    listOf(d)->SetSelection(1);
    ClickButton(d, wxXmlResource::GetXRCID("delButton"));
    return wxID_OK;
  });
  EXPECT_TRUE(duringModal(steps, [&] {
    busPost(BUS_SHOW_IGNORED_DEVICES, AddressConnIdStringPayload(0, server->connectionId, ""));
  }));
  EXPECT_TRUE(LoopUntil([&] { return hubSaw(hub, "UNIGNORE") && hubSaw(hub, " 1234/5678/ABC"); }, 20000));

  ModalSteps reverse;
  reverse.add([&](wxDialog* d) {
    EXPECT_TRUE(LoopUntil([&] { return listOf(d)->GetCount() == 1; }, 20000));
    EXPECT_EQ(listOf(d)->GetString(0), "10.0.0.5:7573");
    ClickButton(d, wxXmlResource::GetXRCID("addButton"));
    return 0;
  });
  reverse.add([&](wxDialog* d) { return typeInto(d, "10.0.0.6"); });
  reverse.add([&](wxDialog* d) {
    EXPECT_EQ(listOf(d)->GetCount(), 2u);
    listOf(d)->SetSelection(0);
    ClickButton(d, wxXmlResource::GetXRCID("delButton"));
    return wxID_OK;
  });
  EXPECT_TRUE(duringModal(reverse, [&] {
    for (TreeItem i : window().view().children(window().view().root())) window().view().select(i);
    window().runCommand("reverseClientsMenuItem");
  }));
  EXPECT_TRUE(LoopUntil([&] { return hubSaw(hub, "REVERSE ADD") && hubSaw(hub, "REVERSE REMOVE"); }, 20000));
  EXPECT_TRUE(hubSaw(hub, " 10.0.0.6:7573"));
  EXPECT_TRUE(hubSaw(hub, " 10.0.0.5:7573"));

  simhub::Options second;
  second.serverName = "Second Hub";
  second.serverSerial = "SIM-0002";
  simhub::SimHub& other = startHub(second);
  ModalSteps hubs;
  hubs.add([&](wxDialog* d) {
    ClickButton(d, wxXmlResource::GetXRCID("addButton"));
    return 0;
  });
  hubs.add([&](wxDialog* d) { return typeInto(d, wxString::Format("127.0.0.1:%d", other.port())); });
  hubs.add([&](wxDialog* d) {
    EXPECT_EQ(listOf(d)->GetCount(), 2u);
    return wxID_OK;
  });
  EXPECT_TRUE(duringModal(hubs, [&] { window().runCommand("manualHubsMenuItem"); }));
  EXPECT_TRUE(loggedIn("Second Hub"));
}

// The client shuts down while modal windows are open: each run ends,
// innermost first, every controller only unbinds and destroys its dialog, and
// the main window goes only after the last loop has returned (ASan: nothing
// touches a window that is gone).
TEST_F(Harness, ShutdownEndsOpenModalWindows) {
  struct Case {
    const char* name;
    std::function<void(const ConnectionEvent&)> open;
    int stepsBeforeExit;  // windows opened above the first, by clicks
  };
  auto clickRename = [](wxDialog* d) {
    wxHyperlinkEvent e(d, wxXmlResource::GetXRCID("renameServerLink"), "");
    d->FindWindow(wxXmlResource::GetXRCID("renameServerLink"))->GetEventHandler()->ProcessEvent(e);
    return 0;
  };
  const Case cases[] = {
      {"ignored devices waiting for its list",
       [](const ConnectionEvent& s) {
         busPost(BUS_SHOW_IGNORED_DEVICES, AddressConnIdStringPayload(0, s.connectionId, ""));
       },
       0},
      {"a message box", [](const ConnectionEvent&) { busPost(BUS_SHOW_MESSAGE, MessageBoxEvent("hello", 260)); }, 0},
      {"a rename prompt above the properties dialog",
       [this](const ConnectionEvent& s) { dialogs.serverProperties(*client, window().frame(), ConnectionTreeItemData(s)); },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hubs.clear();
    simhub::Options o;
    o.serverName = "Demo Hub";
    startHub(o);
    startClient();
    std::optional<ConnectionEvent> server = loggedIn("Demo Hub");
    ASSERT_TRUE(server);
    ModalSteps steps;
    for (int i = 0; i < c.stepsBeforeExit; ++i) steps.add(clickRename);
    steps.add([&](wxDialog*) {
      busPost(BUS_APP_EXIT_REQUEST, exitRequest(false));
      return 0;
    });
    EXPECT_TRUE(duringModal(steps, [&] { c.open(*server); }));
    EXPECT_TRUE(LoopUntil([&] { return exited && ModalGuard::instance().open() == 0; }, 20000));
    EXPECT_EQ(TopModal(), nullptr);
    stopClient();
  }
}

// A device behind a password: the dialog asks, "Remember" keeps the answer
// sealed in the settings file, and the device is used.
TEST_F(Harness, PasswordDeviceIsUsedAndRemembered) {
  simhub::Options o;
  o.serverName = "Demo Hub";
  o.version = {4, 1, 8};
  o.deviceSpecs = {"address=21,product=Secure Key,password=demo"};
  simhub::SimHub& hub = startHub(o);
  startClient();
  std::optional<ConnectionEvent> server = loggedIn("Demo Hub");
  ASSERT_TRUE(server);
  BusRecorder rec({BUS_PRESAVED_PASSWORD, BUS_DEVICE_PASSWORD});
  ModalSteps steps;
  steps.add([&](wxDialog* d) {
    XRCCTRL(*d, "passwordTextCtrl", wxTextCtrl)->ChangeValue("demo");
    XRCCTRL(*d, "saveCheckBox", wxCheckBox)->SetValue(true);
    ClickButton(d, wxXmlResource::GetXRCID("okButton"));
    return 0;
  });
  EXPECT_TRUE(duringModal(steps, [&] {
    busPost(BUS_USE_DEVICE, QualifiedAddressPayload(21, server->connectionId));
  }));
  EXPECT_TRUE(LoopUntil([&] { return hubSaw(hub, "PASSWORD") && plugged(21); }, 30000));
  EXPECT_TRUE(hubSaw(hub, " 21 ok 1"));
  // Remembered first, then sent: the answer to keep is known when the grant comes.
  EXPECT_EQ(rec.ids(), (std::vector<int>{BUS_PRESAVED_PASSWORD, BUS_DEVICE_PASSWORD}));
  // Saved once the server granted the device with it.
  wxString saved;
  LoopUntil([&] { return !(saved = client->configReadString("/General/PresavedPasswords", "")).empty(); }, 20000);
  EXPECT_TRUE(saved.Contains(".21,")) << S(saved);
  // Kept on exit; the password itself is never in the file.
  stopClient();
  std::ifstream in(configPath);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("PresavedPasswords="), std::string::npos) << text.str();
  EXPECT_EQ(text.str().find("demo"), std::string::npos);
}

}  // namespace
}  // namespace tw::test
