// A server's administration dialog in the desktop client against a simulated
// hub in administration mode: the whole road from Configure in the server's
// properties to the dialog, its requests and the hub's answers, a password
// change, answers that lie or flood, a document too deep to read, and a
// script that floods the hub with requests and the window with boxes.
#include <gtest/gtest.h>

#include <wx/textctrl.h>
#include <wx/textdlg.h>
#include <wx/timer.h>
#include <wx/xrc/xmlres.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "common/bus_values.h"
#include "dialogs/admin_records.h"
#include "gui/logic/tree_data.h"
#include "tests/dialogs/harness.h"
#include "tests/support/bus_recorder.h"
#include "tests/utils/log_capture.h"

namespace tw::test {
namespace {

const char* const kPassword = "quarry";

std::string sampleDocument() {
  std::ifstream in(TW_ADMIN_SAMPLE, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ServerAdminE2E : public DialogHarness {
 protected:
  simhub::SimHub& adminHub(bool garbage = false, const std::string& document = sampleDocument()) {
    simhub::Options o;
    o.serverName = "Quarry Hub";
    o.version = {4, 1, 9};
    o.admin = true;
    o.adminDocument = document;
    o.adminPassword = kPassword;
    o.adminGarbage = garbage;
    return startHub(o);
  }
  void start() {
    startClient();
    dialogs.expectAdminDocument = [this](int id) { window().expectAdminDocument(id); };
    server = loggedIn("Quarry Hub");
    ASSERT_TRUE(server);
  }
  // Configure in the properties dialog, then the password.
  void configure(ModalSteps& steps, const wxString& password = kPassword) {
    steps.add([](wxDialog* d) {
      ClickButton(d, wxXmlResource::GetXRCID("configureButton"));
      return 0;
    });
    steps.add([password](wxDialog* d) {
      auto* entry = dynamic_cast<wxTextEntryDialog*>(d);
      EXPECT_TRUE(entry);
      EXPECT_EQ(d->GetTitle(), "Enter Password");
      if (entry) entry->SetValue(password);
      return int(wxID_OK);
    });
  }
  bool hubLogged(simhub::SimHub& hub, const std::string& part, int ms = 30000) {
    return LoopUntil(
        [&] {
          auto events = hub.events();
          return std::any_of(events.begin(), events.end(),
                             [&](const std::string& e) { return e.find(part) != std::string::npos; });
        },
        ms);
  }
  std::optional<ConnectionEvent> server;
};

wxTextCtrl* text(wxDialog* d, const char* name) {
  return dynamic_cast<wxTextCtrl*>(d->FindWindow(wxXmlResource::GetXRCID(name)));
}

// The boxes a script asks the main window for, taken by the test instead of
// shown: a box that came up between two steps would otherwise be answered by
// the wrong one.
struct TakenBoxes {
  std::vector<std::string> texts;
  ScopedBusBinding binding{BUS_SHOW_MESSAGE, [this](BusEvent& e) {
                             if (auto m = payloadAs<MessageBoxEvent>(e)) texts.push_back(S(m->text));
                           }};
};

TEST_F(ServerAdminE2E, ConfigureOpensTheServersDialogWhichTalksToTheHub) {
  simhub::SimHub& hub = adminHub();
  start();
  TakenBoxes boxes;
  const std::vector<std::string>& shown = boxes.texts;
  ModalSteps steps;
  configure(steps);
  steps.add([&](wxDialog* d) {
    EXPECT_EQ(d->GetTitle(), "Quarrybox Configuration for Quarry Hub");
    // Filled from the hub through the script's callbacks while modal.
    wxTextCtrl* name = text(d, "hubName");
    EXPECT_TRUE(name);
    if (!name) return int(wxID_CANCEL);
    EXPECT_TRUE(LoopUntil([&] { return name->GetValue() == "Workshop hub"; }, 30000)) << S(name->GetValue());
    settleGui(200);
    saveScreenshot("dialog-server-admin-sample", d);

    name->SetValue("Quarry Desk");
    ClickButton(d, wxXmlResource::GetXRCID("apply"));
    EXPECT_TRUE(LoopUntil([&] { return hub.adminSetting("HubName") == "Quarry Desk"; }, 30000));
    EXPECT_TRUE(hubLogged(hub, "set HubName Quarry Desk"));

    // The new password is taken at once; the hub reads the next request under it.
    ClickButton(d, wxXmlResource::GetXRCID("changePassword"));
    EXPECT_TRUE(hubLogged(hub, "ADMIN PASSWORD"));
    const size_t before = hub.events().size();
    ClickButton(d, wxXmlResource::GetXRCID("apply"));
    EXPECT_TRUE(LoopUntil(
        [&] {
          auto events = hub.events();
          return std::any_of(events.begin() + long(std::min(before, events.size())), events.end(),
                             [](const std::string& e) { return e.find("ADMIN REQUEST") != std::string::npos; });
        },
        30000));
    return int(wxID_CANCEL);
  });
  steps.add([](wxDialog* d) {
    auto* entry = dynamic_cast<wxTextEntryDialog*>(d);
    EXPECT_TRUE(entry);
    if (entry) entry->SetValue("granite");
    return int(wxID_OK);
  });
  EXPECT_TRUE(duringModal(
      steps, [&] { dialogs.serverProperties(*client, window().frame(), ConnectionTreeItemData(*server)); }, 120000));
  // The hub's answer to the change may still be on its way when the dialog ends.
  EXPECT_TRUE(LoopUntil([&] { return !shown.empty(); }, 30000));
  EXPECT_EQ(shown, std::vector<std::string>{"The administrator password is changed."});
  auto events = hub.events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const std::string& e) {
    return e.rfind("ADMIN PASSWORD", 0) == 0 && e.find("changed") != std::string::npos;
  }));
  EXPECT_FALSE(std::any_of(events.begin(), events.end(), [](const std::string& e) { return e.find("UNREADABLE") != std::string::npos; }));
}

TEST_F(ServerAdminE2E, UnsolicitedDocumentsOpenNothing) {
  adminHub();
  start();
  BusRecorder later({BUS_SET_TREE_ROOT_LABEL});
  StartServerAdminPayload doc;
  doc.connectionId = server->connectionId;
  doc.serverName = "Quarry Hub";
  doc.data = {1, 2, 3};
  busPost(BUS_START_SERVER_ADMIN, doc);
  busPostText(BUS_SET_TREE_ROOT_LABEL, "after");
  ASSERT_TRUE(LoopUntil([&] { return later.size() == 1; }, 30000));
  EXPECT_EQ(TopModal(), nullptr);
}

// A document of 30,000 nested elements (210 KB) over the real link: refused
// with its box before the toolkit reads it, and the client goes on.
TEST_F(ServerAdminE2E, ADeepDocumentIsRefusedAndTheClientGoesOn) {
  std::string deep = sampleDocument();
  std::string nested;
  for (int i = 0; i < 30000; ++i) nested += "<a>";
  for (int i = 0; i < 30000; ++i) nested += "</a>";
  deep.insert(deep.rfind("</resource>"), nested);
  adminHub(false, deep);
  start();
  TakenBoxes boxes;
  const std::vector<std::string>& shown = boxes.texts;
  ModalSteps steps;
  configure(steps);
  EXPECT_TRUE(duringModal(
      steps, [&] { dialogs.serverProperties(*client, window().frame(), ConnectionTreeItemData(*server)); }, 120000));
  ASSERT_TRUE(LoopUntil([&] { return !shown.empty(); }, 30000));
  EXPECT_EQ(shown, std::vector<std::string>{"The server's administration document cannot be shown."});
  EXPECT_EQ(TopModal(), nullptr);
  BusRecorder later({BUS_SET_TREE_ROOT_LABEL});
  busPostText(BUS_SET_TREE_ROOT_LABEL, "after");
  EXPECT_TRUE(LoopUntil([&] { return later.size() == 1; }, 30000));
}

TEST_F(ServerAdminE2E, LyingAndFloodingAnswersLeaveTheDialogResponsive) {
  simhub::SimHub& hub = adminHub(true);
  start();
  TakenBoxes boxes;
  ModalSteps steps;
  configure(steps);
  steps.add([&](wxDialog* d) {
    // The script's own requests, and a flood on top, each answer behind
    // records whose lengths lie.
    EncryptedRequest flood;
    EXPECT_TRUE(admin::sealRemoteExecRequest(kPassword, {"flood 10000", "", ""}, flood.data));
    flood.connectionId = server->connectionId;
    busPost(BUS_ADMIN_REQUEST, flood);
    EXPECT_TRUE(hubLogged(hub, "flood 10000"));
    wxTextCtrl* name = text(d, "hubName");
    EXPECT_TRUE(name);
    if (!name) return int(wxID_CANCEL);
    EXPECT_TRUE(LoopUntil([&] { return name->GetValue() == "Workshop hub"; }, 60000)) << S(name->GetValue());
    name->SetValue("Still Here");
    ClickButton(d, wxXmlResource::GetXRCID("apply"));
    EXPECT_TRUE(LoopUntil([&] { return hub.adminSetting("HubName") == "Still Here"; }, 60000));
    return int(wxID_CANCEL);
  });
  EXPECT_TRUE(duringModal(
      steps, [&] { dialogs.serverProperties(*client, window().frame(), ConnectionTreeItemData(*server)); }, 180000));
}

bool logHas(const LogCapture& log, const std::string& part) {
  return std::any_of(log.records.begin(), log.records.end(),
                     [&](const LogCapture::Record& r) { return r.text.find(part) != std::string::npos; });
}

TEST_F(ServerAdminE2E, ARequestFloodIsStoppedAndTheDialogStillServes) {
  simhub::SimHub& hub = adminHub();
  start();
  ScopedBusBinding boxes(BUS_SHOW_MESSAGE, [](BusEvent&) {});
  LogCapture log;
  ModalSteps steps;
  configure(steps);
  steps.add([&](wxDialog* d) {
    wxTextCtrl* name = text(d, "hubName");
    EXPECT_TRUE(name);
    if (!name) return int(wxID_CANCEL);
    EXPECT_TRUE(LoopUntil([&] { return name->GetValue() == "Workshop hub"; }, 30000)) << S(name->GetValue());
    // As if the hub had answered with a callback that floods it with
    // requests: each waits for room in the send queue, and the entry's budget
    // ends the loop.
    RemoteExecResponse flood;
    EXPECT_TRUE(admin::adminEncipher(
        kPassword,
        admin::buildRemoteExecRecord({"", "fun(out) { while (true) { RemoteExec(\"nop flood\") } }", ""}),
        flood.data));
    busPost(BUS_REMOTE_EXEC_RESPONSE, flood);
    EXPECT_TRUE(LoopUntil([&] { return logHas(log, "handleRemoteExecResponse script failed, "); }, 120000));
    EXPECT_TRUE(logHas(log, " limit of "));
    EXPECT_TRUE(hubLogged(hub, "nop flood"));
    name->SetValue("After The Flood");
    ClickButton(d, wxXmlResource::GetXRCID("apply"));
    EXPECT_TRUE(LoopUntil([&] { return hub.adminSetting("HubName") == "After The Flood"; }, 120000));
    return int(wxID_CANCEL);
  });
  EXPECT_TRUE(duringModal(
      steps, [&] { dialogs.serverProperties(*client, window().frame(), ConnectionTreeItemData(*server)); }, 240000));
}

// The window shows a burst of boxes up to a few in a row; the rest are
// counted in one line.
TEST_F(ServerAdminE2E, ABurstOfBoxesIsBoundedInTheWindow) {
  adminHub();
  start();
  LogCapture log;
  // The boxes follow each other without a pause, so each is answered as it
  // comes up, not by steps that wait for a change of the top dialog.
  std::vector<std::string> shown;
  wxTimer closer;
  closer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    auto* box = dynamic_cast<wxGenericMessageDialog*>(TopModal());
    if (!box || !box->IsModal()) return;
    shown.push_back(S(box->GetMessage() + "|" + box->GetTitle()));
    box->EndModal(wxID_OK);
  });
  closer.Start(30);
  for (int i = 1; i <= 30; ++i) busPost(BUS_SHOW_MESSAGE, MessageBoxEvent(wxString::Format("box %d", i), 2052));
  EXPECT_TRUE(LoopUntil([&] { return logHas(log, "Left out 20 more message boxes like: box 30"); }, 60000));
  settleGui(300);
  closer.Stop();
  EXPECT_EQ(TopModal(), nullptr);
  ASSERT_EQ(shown.size(), 10u);
  EXPECT_EQ(shown.front(), "box 1|Tarnwell Client");
  EXPECT_EQ(shown.back(), "box 10|Tarnwell Client");
}

}  // namespace
}  // namespace tw::test
