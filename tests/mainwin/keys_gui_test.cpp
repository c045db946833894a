// Keys on the real main window: the keyboard commands pressed through the
// toolkit's simulator, the hot-key registrations over a fake layer, the hot
// keys dialog, and the whole road from the dialog to a key pressed through
// XTest on the X11 layer.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <wx/choice.h>
#include <wx/menu.h>
#include <wx/stattext.h>
#include <wx/uiaction.h>
#include <wx/xrc/xmlres.h>

#include "common/bus.h"
#include "common/bus_guard.h"
#include "common/bus_values.h"
#include "common/payloads.h"
#include "gui/gui_controller.h"
#include "platform/hotkeys.h"
#include "platform/hotkeys_x11.h"
#include "resources/language.h"
#include "tests/mainwin/window_fixture.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/bus_recorder.h"
#include "tests/support/modal_steps.h"
#include "tests/support/screenshot.h"
#include "tests/support/scripted_prompts.h"

namespace tw {
namespace {

using test::BusRecorder;
using test::LoopUntil;
using test::settleGui;

// Builds the report of a connected server at version 4.2. The serial is a parameter because stored
// hot keys and saved passwords name a server by it, and the tests vary it: "SN1", "sn1" and
// "hub1".
ConnectionEvent hub(uint16_t id, const wxString& name, const wxString& serial) {
  ConnectionEvent e;
  e.connectionId = id;
  e.serverName = name;
  e.serverSerial = serial;
  e.state = 3;
  e.serverMajor = 4;
  e.serverMinor = 2;
  return e;
}

// The serial has to be the one given to hub() for the same connection, as fill() does, so that the
// device belongs to the server it is reported for.
DeviceEvent device(uint16_t conn, const wxString& serial, uint32_t address, const wxString& product) {
  DeviceEvent d = test::deviceReport(conn, address, product, serial);
  d.serverName = "Demo Hub";
  return d;
}

// A test calls open(), then show() and fill(), then focus() and press(). The order matters: fill()
// waits on the tree of an open window, deviceItem() finds nothing before fill(), and press() acts
// on whatever focus() left behind. The bus recorders are created after the set-up, so its events
// do not count.
class Keys : public test::WindowFixture {
 protected:
  // fake: the recording layer; else the X11 layer on the test's display,
  // with time for a loaded machine to answer.
  GUIController& open(bool fake = true) {
    tray = true;
    GUIController::Deps d = deps();
    if (!fake) {
      // The fixture owns this layer and the window gets a bare pointer to it through the Deps, so
      // it has to outlive the window.
      x11 = std::make_unique<platform::X11GlobalHotKeys>([](const std::string&) {}, "", std::chrono::seconds(20));
      d.hotKeys = x11.get();
    }
    return WindowFixture::open(d);
  }
  void TearDown() override {
    // The window goes first because it may still use the X11 layer while it shuts down; resetting
    // x11 ahead of it would leave the window with a dangling pointer. After open(true) x11 is
    // empty and the reset does nothing.
    WindowFixture::TearDown();
    x11.reset();
  }
  // "Demo Hub" (SN1) with a webcam at address 3 and a keyboard at 4.
  void fill(const wxString& serial = "SN1") {
    // The server is posted before its devices, so that its item is there for them to go under.
    busPost(BUS_CONNECTION_CHANGED, hub(1, "Demo Hub", serial));
    busPost(BUS_DEVICE_CHANGED, device(1, serial, 3, "HD Webcam"));
    busPost(BUS_DEVICE_CHANGED, device(1, serial, 4, "Keyboard"));
    // Posted events are handled by the event loop, hence the wait for both devices. A failed
    // ASSERT in a helper returns from the helper only: the test goes on, and deviceItem() may then
    // give nullptr.
    ASSERT_TRUE(LoopUntil([&] { return window->view().children(window->treeRules().serverItem(1)).size() == 2; },
                          20000));
    window->tree()->ExpandAll();
    settleGui(100);
  }
  // Looks through the devices of connection 1 only and gives nullptr for an unknown address. The
  // cast relies on the children of a server item carrying DeviceTreeItemData.
  TreeItem deviceItem(uint32_t address) {
    for (TreeItem i : window->view().children(window->treeRules().serverItem(1)))
      if (static_cast<DeviceTreeItemData*>(window->view().data(i))->event.address == address) return i;
    return nullptr;
  }
  // Sets selection and focused item together, since the tree keeps them apart. A null item clears
  // both, so a wrong address passed through deviceItem() quietly means "nothing focused".
  void focus(TreeItem item) {
    wxTreeCtrl& tree = *window->tree();
    tree.UnselectAll();
    if (item) {
      tree.SelectItem(TreeCtrlView::id(item));
      tree.SetFocusedItem(TreeCtrlView::id(item));
    } else {
      tree.ClearFocusedItem();
    }
    settleGui(50);
  }
  // A key on the frame, pressed as the user would with the tree focused.
  void press(int keyCode, int modifiers) {
    wxTreeCtrl& tree = *window->tree();
    wxUIActionSimulator sim;
    // The pointer is put inside the tree, 20 pixels from its corner, before the focus is set.
    // Simulated keys go to whichever window has the keyboard focus, so the pause after SetFocus()
    // lets the change arrive before the key does.
    sim.MouseMove(tree.GetScreenRect().GetPosition() + wxPoint(20, 20));
    tree.SetFocus();
    settleGui(50);
    sim.Char(keyCode, modifiers);
    settleGui(150);
  }

  // The window on "Demo Hub" with the webcam focused, as for its menu.
  GUIController& openOnWebcam(bool fake = true) {
    GUIController& w = open(fake);
    w.show();
    fill();
    focus(deviceItem(3));
    return w;
  }
  // Meaningful only after open(true). With open(false) the window registers on x11, and the fake
  // records nothing of it.
  platform::FakeGlobalHotKeys& keys() { return *hotKeys; }
  std::unique_ptr<platform::X11GlobalHotKeys> x11;
};

TEST_F(Keys, KeyboardCommandsOnTheFrame) {
  GUIController& w = open();
  w.show();
  fill();
  std::vector<int> reachedTree;
  // Records the keys that get as far as the tree, which tells a key the frame kept for itself from
  // one it passed on. Skip() leaves the tree's own handling in place.
  w.tree()->Bind(wxEVT_KEY_DOWN, [&](wxKeyEvent& e) {
    int code = e.GetKeyCode();
    // The simulator presses a modifier as a key of its own, so Alt+D arrives as Alt and then D.
    // Without this filter the lists compared below would hold the modifiers as well.
    if (code != WXK_SHIFT && code != WXK_ALT && code != WXK_CONTROL) reachedTree.push_back(code);
    e.Skip();
  });
  BusRecorder rec({BUS_TOGGLE_DEBUG_MODE, BUS_TRACE_COMMAND, BUS_PRESAVED_PASSWORD, BUS_SHOW_MESSAGE});

  // Shift+F10: the root menu with no focused item, else the focused item's.
  focus(nullptr);
  // The answer is queued before the key is pressed, since the menu is asked for while the key is
  // handled. wxID_NONE picks nothing; the item looked up tells which menu came: autoFindMenuItem
  // for the root's, hotKeysMenuItem for the device's.
  prompts.menu(wxID_NONE, [](wxMenu& m) { EXPECT_TRUE(m.FindItem(XRCID("autoFindMenuItem"))); });
  press(WXK_F10, wxMOD_SHIFT);
  focus(deviceItem(3));
  prompts.menu(wxID_NONE, [](wxMenu& m) { EXPECT_TRUE(m.FindItem(XRCID("hotKeysMenuItem"))); });
  press(WXK_F10, wxMOD_SHIFT);
  ASSERT_TRUE(LoopUntil([&] { return prompts.allAnswered(); }, 10000));
  EXPECT_EQ(prompts.kinds(), (std::vector<std::string>{"menu", "menu"}));
  // The frame consumed both F10 presses, so the tree saw neither.
  EXPECT_TRUE(reachedTree.empty());

  // Alt+D switches debug mode and the key goes on; Alt+C asks for a command.
  press('D', wxMOD_ALT);
  ASSERT_TRUE(LoopUntil([&] { return rec.size() == 1; }, 10000));
  EXPECT_EQ(rec.at(0).id, BUS_TOGGLE_DEBUG_MODE);
  EXPECT_EQ(reachedTree, (std::vector<int>{'D'}));
  // Three answers for three presses: a text, an empty text and a cancelled prompt. Only the first
  // may post, so the recorder ends with the debug event and one trace command.
  prompts.text("text", wxString("TRACE ON"));
  press('C', wxMOD_ALT);
  prompts.text("text", wxString(""));
  press('C', wxMOD_ALT);
  prompts.text("text", std::nullopt);
  press('C', wxMOD_ALT);
  ASSERT_TRUE(LoopUntil([&] { return prompts.allAnswered(); }, 10000));
  // Gives a wrongly posted command from the last two presses time to arrive before the ids are
  // compared.
  settleGui(100);
  ASSERT_EQ(rec.ids(), (std::vector<int>{BUS_TOGGLE_DEBUG_MODE, BUS_TRACE_COMMAND}));
  EXPECT_EQ(rec.at(1).payload<StringPayload>()->string, "TRACE ON");
  EXPECT_EQ(prompts.seen.back().text, "Please enter a custom command");
  EXPECT_EQ(prompts.seen.back().caption, "Tarnwell Client");
  EXPECT_EQ(prompts.seen.back().initial, "");

  // Shift+F8, with Ctrl or without, forgets every saved password.
  rec.clear();
  // Each press posts a password event and then a message box, so two presses make four records:
  // passwords at 0 and 2, their boxes at 1 and 3. One answer is queued for each box.
  prompts.button("message", wxOK);
  prompts.button("message", wxOK);
  press(WXK_F8, wxMOD_SHIFT);
  press(WXK_F8, wxMOD_SHIFT | wxMOD_CONTROL);
  ASSERT_TRUE(LoopUntil([&] { return rec.size() == 4; }, 10000));
  ASSERT_TRUE(LoopUntil([&] { return prompts.allAnswered(); }, 10000));
  for (size_t i : {0u, 2u}) {
    EXPECT_EQ(rec.at(i).id, BUS_PRESAVED_PASSWORD);
    auto p = *rec.at(i).payload<AddressConnIdStringPayload>();
    // Address 0, connection 0 and an empty string together mean all devices. Shift+F9, tested
    // below, sends the address and connection of one device instead.
    EXPECT_EQ(p.address, 0u);
    EXPECT_EQ(p.connectionId, 0);
    EXPECT_EQ(p.string, "");
    auto m = *rec.at(i + 1).payload<MessageBoxEvent>();
    EXPECT_EQ(m.text, "Cleared all locally saved device passwords");
    EXPECT_EQ(m.style, 2052);
  }

  // Any other key goes on and asks for nothing.
  rec.clear();
  reachedTree.clear();
  press('X', wxMOD_NONE);
  press(WXK_F9, wxMOD_NONE);
  EXPECT_EQ(reachedTree, (std::vector<int>{'X', WXK_F9}));
  EXPECT_EQ(rec.size(), 0u);
  EXPECT_TRUE(prompts.allAnswered());
}

TEST_F(Keys, ShiftF9ForgetsTheFocusedDevicesPasswordOnlyOnAnExactEntry) {
  GUIController& w = open();
  w.show();
  fill("hub1");
  BusRecorder rec({BUS_PRESAVED_PASSWORD, BUS_SHOW_MESSAGE});
  // The focused webcam is address 3 on "hub1", so its entry starts with "hub1.3,". The near misses
  // contain that key as a plain substring: "hub1.30,00aa" begins with "hub1.3", and
  // "myhub1.3,00aa" has it from the third character. A search that does not respect entry
  // boundaries would fail here. The exact entry stands between two others, so the position in the
  // list must not matter.
  struct Case {
    const char* name;
    const char* saved;  // nullptr: no setting
    bool onServer;
    bool forgets;
  } cases[] = {
      {"exact entry", "other.1,00aa,hub1.3,00bb", false, true},
      {"only a longer address", "hub1.30,00aa", false, false},
      {"only a longer server key", "myhub1.3,00aa", false, false},
      {"a server item", "hub1.3,00aa", true, false},
      {"no setting", nullptr, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec.clear();
    // The application and window are shared by all cases, so the setting is written or erased each
    // time. A case without one would otherwise run on the value of the case before.
    if (c.saved)
      app.set("/General/PresavedPasswords", c.saved);
    else
      app.erase("/General/PresavedPasswords");
    focus(c.onServer ? w.treeRules().serverItem(1) : deviceItem(3));
    if (c.forgets) prompts.button("message", wxOK);
    press(WXK_F9, wxMOD_SHIFT);
    if (c.forgets) {
      ASSERT_TRUE(LoopUntil([&] { return rec.size() == 2 && prompts.allAnswered(); }, 10000));
      auto p = *rec.at(0).payload<AddressConnIdStringPayload>();
      EXPECT_EQ(p.address, 3u);
      EXPECT_EQ(p.connectionId, 1);
      EXPECT_EQ(p.string, "");
      auto m = *rec.at(1).payload<MessageBoxEvent>();
      EXPECT_EQ(m.text, "Cleared the locally saved password for this device");
      EXPECT_EQ(m.style, 2052);
    } else {
      // There is no event to wait for when nothing should happen, so a fixed pause gives a wrong
      // one the chance to show up.
      settleGui(100);
      EXPECT_EQ(rec.size(), 0u);
    }
  }
}

TEST_F(Keys, HotKeysFollowTheSettingUntilShutdown) {
  // An entry has five fields: U to use or S to stop using, server serial, device address,
  // modifiers and key code. "U,SN1,3,6,65" becomes {0, 6, 'A'}, as 65 is 'A', and the second entry
  // gets id 1. The setting is stored before open(), so this also covers the registration at start.
  app.set("/General/HotKeys", "U,SN1,3,6,65,S,SN1,3,6,66");
  GUIController& w = open();
  using Key = platform::FakeGlobalHotKeys::Key;
  EXPECT_EQ(keys().held, (std::vector<Key>{{0, 6, 'A'}, {1, 6, 'B'}}));

  // 100 releases every key, then registers what is stored now.
  app.set("/General/HotKeys", "U,SN1,3,2,53");
  busPost(BUS_HOTKEYS_CHANGED);
  ASSERT_TRUE(LoopUntil([&] { return keys().unregistered.size() == 2; }, 10000));
  // Both old ids are released, and the new list is numbered from 0 again: 53 is '5', hence {0, 2,
  // '5'}.
  EXPECT_EQ(keys().unregistered, (std::vector<int>{0, 1}));
  EXPECT_EQ(keys().held, (std::vector<Key>{{0, 2, '5'}}));

  // A press works with the window hidden, once the server is in the tree.
  BusRecorder rec({BUS_USE_DEVICE, BUS_STOP_USING_DEVICE});
  w.show();
  settleGui(100);
  w.hideFrame();
  settleGui(100);
  ASSERT_FALSE(w.frame()->IsShown());
  // The layer accepts the press because the key is registered, but no server with serial SN1 is in
  // the tree yet, so nothing may be posted.
  ASSERT_TRUE(keys().press(2, '5'));
  settleGui(100);
  EXPECT_EQ(rec.size(), 0u);
  // The serial differs from the stored "SN1" in case only and must still match. The connection id
  // 9 comes from this report, the address 3 from the setting: no device has been reported at all.
  busPost(BUS_CONNECTION_CHANGED, hub(9, "Demo Hub", "sn1"));
  settleGui(50);
  ASSERT_TRUE(keys().press(2, '5'));
  ASSERT_TRUE(LoopUntil([&] { return rec.size() == 1; }, 10000));
  EXPECT_EQ(rec.at(0).id, BUS_USE_DEVICE);
  EXPECT_EQ(rec.at(0).payload<QualifiedAddressPayload>()->address, 3u);
  EXPECT_EQ(rec.at(0).payload<QualifiedAddressPayload>()->connectionId, 9);

  // Shutdown releases every key and stops the layer before the frame goes.
  w.shutdown();
  EXPECT_TRUE(keys().held.empty());
  EXPECT_TRUE(keys().isDown());
  EXPECT_FALSE(keys().press(2, '5'));
}

// ---- the hot keys dialog ---------------------------------------------------------

bool offers(wxChoice* c, const wxString& text) { return c->FindString(text, true) != wxNOT_FOUND; }

// Chooses text in the list as the user would: selection, then the event.
void choose(wxChoice* c, const wxString& text) {
  // SetStringSelection() changes the choice without sending an event, so the dialog would not
  // notice it. The event is made by hand and processed synchronously, which is why callers can
  // check the other list straight after this returns.
  ASSERT_TRUE(c->SetStringSelection(text)) << text;
  wxCommandEvent e(wxEVT_CHOICE, c->GetId());
  e.SetEventObject(c);
  e.SetInt(c->GetSelection());
  e.SetString(text);
  c->GetEventHandler()->ProcessEvent(e);
}

wxChoice* useList(wxDialog* d) { return XRCCTRL(*d, "useChoice", wxChoice); }
wxChoice* stopList(wxDialog* d) { return XRCCTRL(*d, "stopUsingChoice", wxChoice); }

TEST_F(Keys, HotKeysDialogSavesOnOkOnly) {
  // Keys of two devices, interleaved: 48 and 49 are '0' and '1' for SN9, 53 and 54 are '5' and '6'
  // for SN1, the webcam's server. The mixed order shows whether saving one device's keys disturbs
  // the other's.
  const char* stored = "U,SN9,1,2,48,U,SN1,3,2,53,S,SN9,1,2,49,S,SN1,3,2,54";
  app.set("/General/HotKeys", stored);
  GUIController& w = openOnWebcam();
  BusRecorder rec({BUS_HOTKEYS_CHANGED});
  // Starts the journal afresh once the window is open, so whatever it holds later was written by
  // the dialog.
  app.clearJournal();

  // Cancel: the lists as opened; a choice made and thrown away.
  {
    test::ModalSteps cancel;
    // The step runs inside the modal dialog. It returns 0 because the button it clicks ends the
    // dialog; a step that clicks none returns wxID_CANCEL instead.
    cancel.add([&](wxDialog* d) {
      EXPECT_EQ(d->GetTitle(), "Setup Hot Keys (HD Webcam)");
      EXPECT_EQ(d->GetSize(), wxSize(400, 300));
      EXPECT_EQ(useList(d)->GetStringSelection(), "CTRL+5");
      EXPECT_EQ(stopList(d)->GetStringSelection(), "CTRL+6");
      for (wxChoice* list : {useList(d), stopList(d)}) {
        EXPECT_FALSE(offers(list, "CTRL+0"));  // another device's keys
        EXPECT_FALSE(offers(list, "CTRL+1"));
        EXPECT_TRUE(offers(list, "None"));
        // Eight fits "None" and ten digit keys, less the two of the other device and the one
        // chosen in the other list: 1 + 10 - 2 - 1.
        EXPECT_EQ(list->GetCount(), 8u);
      }
      // Each action's own key only in its own list.
      EXPECT_FALSE(offers(stopList(d), "CTRL+5"));
      EXPECT_FALSE(offers(useList(d), "CTRL+6"));
      // A choice moves between the lists at once: taking CTRL+7 removes it from the other list,
      // and changing to CTRL+8 gives it back. The other list keeps its own selection, CTRL+6,
      // throughout.
      choose(useList(d), "CTRL+7");
      EXPECT_FALSE(offers(stopList(d), "CTRL+7"));
      EXPECT_EQ(stopList(d)->GetStringSelection(), "CTRL+6");
      choose(useList(d), "CTRL+8");  // CTRL+7 goes back
      EXPECT_TRUE(offers(stopList(d), "CTRL+7"));
      EXPECT_FALSE(offers(stopList(d), "CTRL+8"));
      test::ClickButton(d, XRCID("cancelButton"));
      return 0;
    });
    EXPECT_TRUE(test::duringModal(cancel, [&] { w.runCommand("hotKeysMenuItem"); }));
  }
  settleGui(50);
  EXPECT_TRUE(app.journal().empty()) << "Cancel wrote";
  EXPECT_EQ(rec.size(), 0u);

  // OK with None and None: this device's keys go, the others stay in order.
  test::ModalSteps ok;
  ok.add([&](wxDialog* d) {
    choose(useList(d), "None");
    choose(stopList(d), "None");
    test::ClickButton(d, XRCID("okButton"));
    return 0;
  });
  EXPECT_TRUE(test::duringModal(ok, [&] { w.runCommand("hotKeysMenuItem"); }));
  ASSERT_TRUE(LoopUntil([&] { return rec.size() == 1; }, 10000));
  auto journal = app.journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].key, "/General/HotKeys");
  // The first and third of the four stored entries remain, in their old order and in a single
  // write.
  EXPECT_EQ(journal[0].value, "U,SN9,1,2,48,S,SN9,1,2,49");
  EXPECT_TRUE(journal[0].flush);
  // The window registered what was saved.
  using Key = platform::FakeGlobalHotKeys::Key;
  EXPECT_EQ(keys().held, (std::vector<Key>{{0, 2, '0'}, {1, 2, '1'}}));
}

TEST_F(Keys, HotKeysDialogPictures) {
  app.set("/General/HotKeys", "U,SN9,1,2,48");
  for (const char* code : {"EN-US", "DE-DE"}) {
    SCOPED_TRACE(code);
    setLanguage(code);
    GUIController& w = openOnWebcam();
    test::ModalSteps steps;
    steps.add([&](wxDialog* d) {
      choose(useList(d), "CTRL+5");
      settleGui(200);
      EXPECT_EQ(d->GetTitle(), translate("HOTKEYS_DIALOG_TITLE") + " (HD Webcam)");
      EXPECT_EQ(stopList(d)->GetStringSelection(), translate("HOTKEYS_NONE"));
      test::saveScreenshot(std::string("hotkeys-") + code, d);
      // Ends the dialog as cancelled, so CTRL+5 is not saved and the next language starts from the
      // same setting.
      return wxID_CANCEL;
    });
    EXPECT_TRUE(test::duringModal(steps, [&] { w.runCommand("hotKeysMenuItem"); }));
    // The next round opens a window of its own, built after its language has been set.
    close();
    settleGui(50);
  }
}

// The hot keys dialog's part of the window document, in every language.
TEST_F(Keys, DialogDocumentInEveryLanguage) {
  struct Row {
    const char* control;
    const char* cls;
    const char* labelKey;  // nullptr: no label
  } rows[] = {
      {"wxID_STATIC", "wxStaticText", "HOTKEY_TO_USE"},
      {"useChoice", "wxChoice", nullptr},
      {"stopUsingStaticText", "wxStaticText", "HOTKEY_TO_STOP_USING"},
      {"stopUsingChoice", "wxChoice", nullptr},
      {"okButton", "wxButton", "OK_BUTTON_LABEL"},
      {"cancelButton", "wxButton", "CANCEL_BUTTON_LABEL"},
  };
  for (const char* code : {"EN-US", "ZH-CN", "FR-FR", "RU-RU", "DE-DE", "IT-IT", "ES-AR"}) {
    SCOPED_TRACE(code);
    setLanguage(code);
    GUIController& w = open();
    // Loaded straight from the resource and not through the menu command, so the title is the bare
    // translation without a product name, and the labels are those of the document itself.
    wxDialog* d = wxXmlResource::Get()->LoadDialog(w.frame(), "hotKeysDialog");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->GetTitle(), translate("HOTKEYS_DIALOG_TITLE"));
    for (const Row& r : rows) {
      SCOPED_TRACE(r.control);
      wxWindow* c = d->FindWindow(XRCID(r.control));
      ASSERT_TRUE(c);
      EXPECT_EQ(c->GetClassInfo()->GetClassName(), wxString(r.cls));
      if (r.labelKey) {
        EXPECT_EQ(c->GetLabel(), translate(r.labelKey));
      }
    }
    // A sorted list puts an entry that is given back, such as CTRL+7 above, in its place and not
    // at the end.
    EXPECT_TRUE(useList(d)->HasFlag(wxCB_SORT));
    // The dialog was never shown modally, so nothing else ends it; it goes before the frame that
    // is its parent.
    d->Destroy();
    close();
    settleGui(20);
  }
}

// ---- dialog to record to registration to a key press -------------------------------

TEST_F(Keys, CtrlFiveChosenInTheDialogUsesTheDevice) {
  GUIController& w = openOnWebcam(false);
  test::ModalSteps steps;
  steps.add([&](wxDialog* d) {
    choose(useList(d), "CTRL+5");
    test::ClickButton(d, XRCID("okButton"));
    return 0;
  });
  EXPECT_TRUE(test::duringModal(steps, [&] { w.runCommand("hotKeysMenuItem"); }));
  // Nothing was stored before, so the record is built from the choice alone: U for the use list,
  // SN1 and 3 for the webcam, 2 for CTRL and 53 for '5'. The stop list stays on None and adds no
  // entry.
  EXPECT_EQ(app.configReadString("/General/HotKeys", ""), "U,SN1,3,2,53");
  // The key must be registered before it is pressed, or the press would go by unnoticed.
  ASSERT_TRUE(LoopUntil([&] { return w.hotKeys().registrations().size() == 1; }, 10000));

  // Another program has the focus; the window is hidden.
  w.hideFrame();
  BusRecorder rec({BUS_USE_DEVICE});
  // A separate connection makes the test an X client apart from the window, so the key reaches it
  // through the X server and not through the toolkit.
  Display* x = XOpenDisplay(nullptr);
  ASSERT_TRUE(x);
  // XTest takes key codes, which depend on the keyboard mapping, so each keysym is looked up on
  // this display.
  auto key = [&](KeySym sym, bool down) { XTestFakeKeyEvent(x, XKeysymToKeycode(x, sym), down, CurrentTime); };
  // Control goes down first and up last, so it is held while 5 is pressed. The release matters as
  // well: the server would otherwise keep Control down for later keys.
  key(XK_Control_L, true);
  key(XK_5, true);
  key(XK_5, false);
  key(XK_Control_L, false);
  // Xlib buffers requests. Without the sync the four key events could stay in this connection's
  // buffer while the loop below waits for their effect.
  XSync(x, False);
  ASSERT_TRUE(LoopUntil([&] { return rec.size() == 1; }, 20000));
  EXPECT_EQ(rec.at(0).payload<QualifiedAddressPayload>()->address, 3u);
  EXPECT_EQ(rec.at(0).payload<QualifiedAddressPayload>()->connectionId, 1);
  XCloseDisplay(x);
}

}  // namespace
}  // namespace tw
