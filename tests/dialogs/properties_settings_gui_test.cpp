// The server properties and advanced settings dialogs in their real modal
// loops: the rows as shown, every way of ending them, the bus left as it was,
// and their pictures.
#include <gtest/gtest.h>

#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/hyperlink.h>
#include <wx/notebook.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include "common/payloads.h"
#include "common/utils.h"
#include "dialogs/properties_settings_dialogs.h"
#include "platform/browser.h"
#include "tests/dialogs/dialog_fixture.h"

namespace tw::test {
namespace {

// Runs the two controllers alone against the fixture's app and scripted prompts, with steps that
// act on the open dialog. Changes from the server are posted on the bus while the dialog is open,
// and its own requests are collected by a BusRecorder. A result is read once the controller's
// constructor has returned, which is after the modal loop has ended. The same fixture state serves
// several dialogs in a row, so the order of the runs within a test matters.
class PropertiesSettings : public DialogFixture {};

wxString textOf(wxDialog* d, const char* name) {
  auto* t = dynamic_cast<wxTextCtrl*>(d->FindWindow(wxXmlResource::GetXRCID(name)));
  return t ? t->GetValue() : wxString("<missing>");
}
// A control that is absent counts as not shown, the same as one that is hidden.
bool shown(wxDialog* d, const char* name) {
  wxWindow* w = d->FindWindow(wxXmlResource::GetXRCID(name));
  return w && w->IsShown();
}
void clickLink(wxDialog* d, const char* name) {
  auto* l = dynamic_cast<wxHyperlinkCtrl*>(d->FindWindow(wxXmlResource::GetXRCID(name)));
  // In a helper the assertion returns from the helper only; the calling step carries on and the
  // test is marked failed.
  ASSERT_NE(l, nullptr) << name;
  wxHyperlinkEvent e(l, l->GetId(), l->GetURL());
  // Processing the event directly skips the control's own fallback, which starts the default
  // browser when nobody handles the click.
  l->GetEventHandler()->ProcessEvent(e);
}
void escape(wxDialog* d) {
  wxKeyEvent e(wxEVT_CHAR_HOOK);
  e.m_keyCode = WXK_ESCAPE;
  e.SetEventObject(d);
  d->GetEventHandler()->ProcessEvent(e);
}

// Every way the properties dialog ends leaves nothing bound: a later 99, 39
// or 14 reaches no dialog.
TEST_F(PropertiesSettings, PropertiesEndsEveryWayAndUnbinds) {
  enum class Ending { Button, CloseBox, Escape, ConnectionClosed };
  for (Ending how : {Ending::Button, Ending::CloseBox, Ending::Escape, Ending::ConnectionClosed}) {
    BusRecorder rec({BUS_TOGGLE_SERVER_RENDEZVOUS});
    ModalSteps steps;
    steps.add([&](wxDialog* d) {
      EXPECT_EQ(textOf(d, "nameTextCtrl"), "Demo Hub");
      EXPECT_EQ(textOf(d, "versionTextCtrl"), "4.1.9");
      EXPECT_EQ(textOf(d, "addressTextCtrl"), "127.0.0.1:7575");
      EXPECT_EQ(textOf(d, "serialNumberTextCtrl"), "DEMO-HUB-1");
      EXPECT_TRUE(shown(d, "configureButton"));
      EXPECT_TRUE(shown(d, "manageIgnoresLink"));
      EXPECT_EQ(wxWindow::FindFocus(), d->FindWindow(wxXmlResource::GetXRCID("closeButton")));
      if (how == Ending::Button) {
        // The clock counts on its own.
        const wxString first = textOf(d, "connectedForTextCtrl");
        // Waits for real time to pass, so only one of the four rounds does it.
        EXPECT_TRUE(LoopUntil([&] { return textOf(d, "connectedForTextCtrl") != first; }, 10000)) << S(first);
      }
      // 99 while open: rendezvous is switched off through the dialog.
      busPost(BUS_DISABLE_SERVER_RENDEZVOUS);
      // The dialog answers the event with a toggle post. Waiting for it here makes sure the dialog
      // was still open and bound when the event came.
      EXPECT_TRUE(LoopUntil([&] { return rec.size() == 1; }, 10000));
      switch (how) {
        case Ending::Button: ClickButton(d, wxXmlResource::GetXRCID("closeButton")); break;
        case Ending::CloseBox: d->Close(); break;
        case Ending::Escape: escape(d); break;
        case Ending::ConnectionClosed: {
          // A copy of the same hub with only its state changed, so the dialog knows it as its own
          // connection and ends without a click.
          ConnectionEvent closed = demoHub();
          closed.state = ConnectionEvent::kClosed;
          busPost(BUS_CONNECTION_CHANGED, closed);
          break;
        }
      }
      return 0;
    });
    int result = 0;
    EXPECT_TRUE(duringModal(steps, [&] {
      result = ServerPropertiesController(app, parent, demoHub(), prompts, nullptr, {}).result();
    }));
    EXPECT_EQ(result, wxID_OK);
    // The same event that gave a post while the dialog was open. A handler still bound would raise
    // the count from 1 to 2.
    busPost(BUS_DISABLE_SERVER_RENDEZVOUS);
    settleGui(100);
    ASSERT_EQ(rec.size(), 1u) << "nothing bound after the end, way " << int(how);
    EXPECT_FALSE(rec.at(0).payload<ToggleSkyreachPayload>()->on);
    EXPECT_EQ(rec.at(0).payload<ToggleSkyreachPayload>()->serverSerial, "DEMO-HUB-1");
  }
}

TEST_F(PropertiesSettings, PropertiesRenameLinksAndPictures) {
  platform::FakeUrlOpener opener;
  BusRecorder rec({BUS_RENAME_SERVER, BUS_SHOW_MESSAGE, BUS_REQUEST_SERVER_ADMIN});
  // Collects the ids handed to the controller's callback, which must run once, with connection 7.
  std::vector<int> expected;
  prompts.text("text", wxString("Front Desk"));
  ModalSteps steps;
  steps.add([&](wxDialog* d) {
    clickLink(d, "renameServerLink");
    clickLink(d, "skyReachLabelLink");
    EXPECT_EQ(prompts.seen.at(0).initial, "Demo Hub");
    // The server's change brings the new name.
    busPost(BUS_SERVER_CONFIG_CHANGED,
            ServerConfigChangedEvent(7, "Front Desk", "DEMO-HUB-1", true, false, demoHub().skyReachId, demoHub().skyReachPin));
    // The name field follows the server's change event; the rename link by itself only posts the
    // request.
    EXPECT_TRUE(LoopUntil([&] { return textOf(d, "nameTextCtrl") == "Front Desk"; }, 10000));
    // Configure posts the admin request and ends the dialog too, which is why the step returns 0.
    ClickButton(d, wxXmlResource::GetXRCID("configureButton"));
    return 0;
  });
  EXPECT_TRUE(duringModal(steps, [&] {
    ServerPropertiesController(app, parent, demoHub(), prompts, &opener, [&](int id) { expected.push_back(id); });
  }));
  settleGui(50);
  EXPECT_EQ(expected, std::vector<int>{7});
  // The recorder also listens for messages, so this exact list shows that the rename raised none.
  ASSERT_EQ(rec.ids(), (std::vector<int>{BUS_RENAME_SERVER, BUS_REQUEST_SERVER_ADMIN}));
  EXPECT_EQ(rec.at(0).payload<RenameServerPayload>()->serverName, "Front Desk");
  EXPECT_EQ(opener.opened, std::vector<std::string>{"https://www.tarnwell.example/skyreach"});

  // Connecting, and in the service's front-end: pictures of both.
  ConnectionEvent connecting = demoHub();
  connecting.state = ConnectionEvent::kConnecting;
  // Without a connected time the clock field must stay empty instead of counting from zero.
  connecting.connectedTime = 0;
  ModalSteps more;
  more.add([&](wxDialog* d) {
    EXPECT_FALSE(shown(d, "renameServerLink"));
    EXPECT_FALSE(shown(d, "latencyLink"));
    EXPECT_EQ(textOf(d, "connectedForTextCtrl"), "");
    saveScreenshot("dialog-server-properties-connecting", d);
    return int(wxID_OK);
  });
  EXPECT_TRUE(duringModal(more, [&] { ServerPropertiesController(app, parent, connecting, prompts, &opener, {}); }));
  // Stays set for the rest of the test, so the runs that need the ordinary client come before it.
  app.isServiceFrontEnd = true;
  ModalSteps front;
  front.add([&](wxDialog* d) {
    EXPECT_FALSE(shown(d, "latencyLink"));
    saveScreenshot("dialog-server-properties-front-end", d);
    return int(wxID_OK);
  });
  EXPECT_TRUE(duringModal(front, [&] { ServerPropertiesController(app, parent, demoHub(), prompts, &opener, {}); }));
}

// ---- settings -------------------------------------------------------------------

void setField(wxDialog* d, const char* name, const wxString& text) {
  auto* t = dynamic_cast<wxTextCtrl*>(d->FindWindow(wxXmlResource::GetXRCID(name)));
  ASSERT_NE(t, nullptr) << name;
  // SetValue sends a text event as typing does, so a handler that watches for edits runs too.
  t->SetValue(text);
}

TEST_F(PropertiesSettings, SettingsShowsSavesAndEscapesAsCancel) {
  app.set("/Transport/PingInterval", "3");
  app.qualifyByName = true;
  // Escape is Cancel: nothing asked, nothing written.
  ModalSteps cancel;
  cancel.add([&](wxDialog* d) {
    // A real edit is pending when Escape comes, so a dialog that asked about or saved changes on
    // the way out would be caught.
    setField(d, "serverPingPeriodTextCtrl", "30");
    escape(d);
    return 0;
  });
  // Starts at -1, which is neither of the results checked here: 0 for cancel and 1 for save.
  int result = -1;
  EXPECT_TRUE(duringModal(cancel, [&] { result = SettingsDialogController(parent, app, prompts, {}).result(); }));
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(prompts.seen.empty());
  // Checked before the second dialog, whose Save does write.
  EXPECT_TRUE(app.journal().empty());

  BusRecorder rec({BUS_APP_EXIT_REQUEST});
  // Scripts the answer to the question Save asks; it must be in place before the button is
  // clicked.
  prompts.button("yesNo", wxYES);
  ModalSteps save;
  save.add([&](wxDialog* d) {
    auto* language = XRCCTRL(*d, "languageChoice", wxChoice);
    EXPECT_EQ(language->GetCount(), 7u);
    EXPECT_EQ(language->GetStringSelection(), "English");
    EXPECT_TRUE(XRCCTRL(*d, "autoUseQualifyNameCheckBox", wxCheckBox)->GetValue());
    // Shows 3 again although 30 was typed before Escape: the cancelled edit was dropped.
    EXPECT_EQ(textOf(d, "serverPingPeriodTextCtrl"), "3");
    setField(d, "serverPingPeriodTextCtrl", "30");
    ClickButton(d, wxXmlResource::GetXRCID("settingsSaveButton"));
    return 0;
  });
  EXPECT_TRUE(duringModal(save, [&] { result = SettingsDialogController(parent, app, prompts, {}).result(); }));
  EXPECT_EQ(result, 1);
  // Only Save asks, and only once; the cancelled run left this list empty.
  ASSERT_EQ(prompts.seen.size(), 1u);
  EXPECT_NE(prompts.seen[0].parent, nullptr) << "the question is the dialog's own";
  EXPECT_EQ(app.configReadString("/Transport/PingInterval", ""), "30");
  EXPECT_TRUE(app.relaunchOnExit);
  settleGui(50);
  // The exit request arrives through the event loop, so it is counted after the wait, and there
  // must be just one.
  EXPECT_EQ(rec.size(), 1u);
}

}  // namespace
}  // namespace tw::test
