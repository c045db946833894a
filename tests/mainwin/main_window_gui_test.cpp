// The main window on a display of its own: document, menus in every
// language, tree, frame behaviour, bus handlers and the pictures of its states.
#include <gtest/gtest.h>

#include <regex>

#include <wx/checkbox.h>
#include <wx/listctrl.h>
#include <wx/textctrl.h>
#include <wx/menu.h>
#include <wx/xrc/xmlres.h>

#include "common/bus.h"
#include "common/bus_guard.h"
#include "common/bus_values.h"
#include "common/payloads.h"
#include "common/utils.h"
#include "gui/gui_controller.h"
#include "gui/wx_prompts.h"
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

const char* const kLanguages[] = {"EN-US", "ZH-CN", "FR-FR", "RU-RU", "DE-DE", "IT-IT", "ES-AR"};

// The serial follows from the id, so hub(1, ...) is "SN1". device() uses the same formula, which
// ties a device to its server by the connection number alone.
ConnectionEvent hub(uint16_t id, const wxString& name, int32_t state, bool secure) {
  ConnectionEvent e;
  e.connectionId = id;
  e.serverName = name;
  e.serverSerial = "SN" + wxString::Format("%u", id);
  e.state = state;
  e.secure = secure;
  e.serverMajor = 4;
  e.serverMinor = 2;
  e.uuid[0] = 1;
  return e;
}

// Class and protocol are those of the device's first USB interface. The protocol counts where the
// class is shared: keyboard and mouse are both class 3 and differ by 1 and 2.
DeviceEvent device(uint16_t conn, uint32_t address, const wxString& product, uint8_t cls, uint8_t proto = 0) {
  DeviceEvent d = test::deviceReport(conn, address, product, "SN" + wxString::Format("%u", conn));
  d.firstInterfaceClass = cls;
  d.firstInterfaceProtocol = proto;
  return d;
}

// Tests open the window, show it where that matters, and call fill() for a populated tree. Those
// that go round the languages shut the window down and reset it themselves before opening the
// next.
class MainWindow : public test::WindowFixture {
 protected:
  // A TLS hub of seven devices (one in use by you, one elsewhere) and a hub
  // that is still connecting.
  void fill() {
    busPost(BUS_CONNECTION_CHANGED, hub(1, "Demo Hub", 3, true));
    busPost(BUS_CONNECTION_CHANGED, hub(2, "", 4, false));
    // Kept in a variable because the webcam is reported twice: free at first, then as in use by
    // this client.
    DeviceEvent cam = device(1, 11, "HD Webcam", 14);
    busPost(BUS_DEVICE_CHANGED, device(1, 12, "Keyboard", 3, 1));
    busPost(BUS_DEVICE_CHANGED, device(1, 13, "Mouse", 3, 2));
    busPost(BUS_DEVICE_CHANGED, device(1, 14, "Flash Drive", 8));
    busPost(BUS_DEVICE_CHANGED, device(1, 15, "Laser Printer", 7));
    busPost(BUS_DEVICE_CHANGED, device(1, 16, "Bluetooth Adapter", 224));
    DeviceEvent card = device(1, 17, "Smart Card Reader", 11);
    card.state = 3;
    // Marks the card reader as bound to a connection other than this client's, with the user and
    // host that hold it.
    card.boundConnectionUUID[0] = 9;
    card.clientId = "Lab User (labuser)";
    card.boundClientHostname = "pc1";
    busPost(BUS_DEVICE_CHANGED, card);
    busPost(BUS_DEVICE_CHANGED, cam);
    cam.state = 3;
    // A device whose bound connection is its own connection is in use by you. This second report
    // for address 11 must update the item already there; a new one would make eight devices and
    // not seven.
    cam.boundConnectionUUID = cam.connectionUUID;
    busPost(BUS_DEVICE_CHANGED, cam);
    busPostText(BUS_SET_TREE_ROOT_LABEL, translate("PLEASE_WAIT_SEARCHING_HUBS"));
    // Waits for addresses 11 to 17. As in any helper, a failed ASSERT leaves fill() but not the
    // test that called it.
    ASSERT_TRUE(LoopUntil([&] { return window->view().children(window->treeRules().serverItem(1)).size() == 7; },
                          20000));
    // The count is already reached with the webcam's first report, so the pause lets the second
    // one and the root label get through as well.
    settleGui(100);
  }
  // Gives nullptr for an address that fill() did not post. Callers here pass the result straight
  // on, so they have to keep to 11 to 17.
  TreeItem deviceItem(uint32_t address) {
    for (TreeItem i : window->view().children(window->treeRules().serverItem(1)))
      if (static_cast<DeviceTreeItemData*>(window->view().data(i))->event.address == address) return i;
    return nullptr;
  }

};

// No label of the window document is left as a language key, in any language.
TEST_F(MainWindow, EveryLabelIsTranslatedInEveryLanguage) {
  // Matches capitals joined by at least one underscore, as in OK_BUTTON_LABEL. A plain "OK" has
  // none and passes as a real label. The search finds a key inside a longer text too.
  const std::regex key("[A-Z][A-Z0-9]*(_[A-Z0-9]+)+");
  for (const char* code : kLanguages) {
    SCOPED_TRACE(code);
    setLanguage(code);
    GUIController& w = open();
    for (const char* name : {"RootMenu", "ServerMenu", "DeviceMenu"}) {
      for (wxMenuItem* item : w.menu(name)->GetMenuItems()) {
        // Separators have no label and would fail the check for empty ones.
        if (item->IsSeparator()) continue;
        // GetItemLabelText() drops mnemonics and accelerators, leaving the words alone for the
        // pattern.
        std::string label(item->GetItemLabelText().utf8_str());
        EXPECT_FALSE(label.empty()) << name;
        EXPECT_FALSE(std::regex_search(label, key)) << name << ": " << label;
      }
    }
    EXPECT_EQ(w.view().text(w.view().root()), translate("TREE_ROOT_LABEL"));
    // The message list is absent until a message calls for it, so one is posted to get at its
    // button.
    busPost(BUS_SHOW_COALESCABLE_MESSAGE, MessageBoxEvent("x", 0));
    ASSERT_TRUE(LoopUntil([&] { return w.messageList() != nullptr; }, 10000));
    auto* ok = XRCCTRL(*w.messageList(), "okButton", wxButton);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->GetLabel(), translate("OK_BUTTON_LABEL"));
    // Shutdown comes before destruction, and both before the next open(), so that no two windows
    // answer the same bus events.
    window->shutdown();
    window.reset();
    settleGui(20);
  }
}

TEST_F(MainWindow, PicturesInEveryLanguage) {
  for (const char* code : kLanguages) {
    SCOPED_TRACE(code);
    setLanguage(code);
    GUIController& w = open();
    w.show();
    fill();
    w.tree()->ExpandAll();
    // Without a selection no highlight covers the items in the picture.
    w.tree()->UnselectAll();
    settleGui(300);
    // Address 11 is the device in use by you, which the tree sets in bold. The check also shows
    // that the webcam's second report has been applied before the picture is taken.
    EXPECT_TRUE(w.tree()->IsBold(TreeCtrlView::id(deviceItem(11))));
    test::saveScreenshot(std::string("main-") + code, w.frame());
    window->shutdown();
    window.reset();
    settleGui(50);
  }
}

TEST_F(MainWindow, DefaultsAndTheMenusOfEachKind) {
  GUIController& w = open();
  w.show();
  settleGui(100);
  EXPECT_EQ(w.frame()->GetSize(), wxSize(400, 250));
  EXPECT_FALSE(w.frame()->GetWindowStyleFlag() & wxSTAY_ON_TOP);
  EXPECT_FALSE(w.menu("ServerMenu")->FindItem(XRCID("shareServerMenuItem")));
  EXPECT_EQ(w.menu("RootMenu")->GetLabelText(XRCID("installUninstallServiceMenuItem")), "Install Client as a Service");
  EXPECT_EQ(w.frame()->GetTitle(), "Tarnwell Client");
  fill();
  // The device menu as it would pop up on the device in use by you.
  prompts.menu(wxID_NONE, [](wxMenu& m) {
    EXPECT_EQ(m.GetLabelText(XRCID("shareMenuItem")), "Stop using this device");
    EXPECT_TRUE(m.IsEnabled(XRCID("autoShareDeviceMenuItem")));
  });
  w.popupFor(deviceItem(11));
  EXPECT_TRUE(prompts.allAnswered());
}

TEST_F(MainWindow, ClosingHidesIntoTheTrayOrIconises) {
  tray = true;
  GUIController& w = open();
  w.show();
  settleGui(100);
  w.frame()->Close();
  settleGui(100);
  // Close() normally destroys a frame. Here it may only hide it, since the bus event below has to
  // bring the same frame back.
  ASSERT_TRUE(w.frame());
  EXPECT_FALSE(w.frame()->IsShown());
  busPost(BUS_SHOW_MAIN_WINDOW);
  ASSERT_TRUE(LoopUntil([&] { return w.frame()->IsShown(); }, 10000));
  // The tray setting is changed for a window yet to be opened, so the first one is taken down
  // before the second half.
  window->shutdown();
  window.reset();

  // Without a tray the frame stays reachable: shown, with a task-bar entry
  // (whether it shows iconised is the window manager's part).
  tray = false;
  GUIController& again = open();
  again.show();
  settleGui(100);
  // The frame starts without a task-bar entry even when there is no tray. Closing it must drop
  // this flag, or the user would have no way back to the window.
  EXPECT_TRUE(again.frame()->GetWindowStyleFlag() & wxFRAME_NO_TASKBAR);
  again.frame()->Close();
  settleGui(100);
  EXPECT_TRUE(again.frame()->IsShown());
  EXPECT_FALSE(again.frame()->GetWindowStyleFlag() & wxFRAME_NO_TASKBAR);
  busPost(BUS_SHOW_MAIN_WINDOW);
  ASSERT_TRUE(LoopUntil([&] { return !again.frame()->IsIconized(); }, 10000));
  EXPECT_TRUE(again.frame()->IsShown());
}

TEST_F(MainWindow, ShutdownSavesThePlaceUnflushedAndUnbindsEverything) {
  GUIController& w = open();
  w.show();
  settleGui(100);
  // Drops what opening and showing wrote, so the journal holds the writes of the shutdown alone:
  // X, then Y, neither flushed.
  app.clearJournal();
  w.shutdown();
  auto journal = app.journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].key, "/General/MainFrameX");
  EXPECT_EQ(journal[1].key, "/General/MainFrameY");
  EXPECT_FALSE(journal[0].flush || journal[1].flush);
  // Nothing of the window answers any more.
  for (int id : GUIController::kBoundIds) {
    BusRecorder rec({id});
    busPost(id);
    test::pumpUntil([&] { return rec.size() == 1; });
    EXPECT_EQ(rec.size(), 1u) << id;
  }
  window.reset();
}

TEST_F(MainWindow, SelectionAndDoubleClick) {
  GUIController& w = open();
  w.show();
  fill();
  BusRecorder rec({BUS_USE_DEVICE});
  wxTreeCtrl& tree = *w.tree();
  tree.UnselectAll();
  // The tree allows several selected items, so the second call adds to the first. A server and a
  // device may not be selected together, and the window answers the mix by clearing the selection
  // altogether.
  tree.SelectItem(TreeCtrlView::id(w.treeRules().serverItem(1)));
  tree.SelectItem(TreeCtrlView::id(deviceItem(12)));  // as ctrl+click across kinds
  settleGui(50);
  EXPECT_TRUE(w.view().selection().empty());

  // Selects the device again, as the mixed selection was just cleared. On its own it stays
  // selected.
  tree.SelectItem(TreeCtrlView::id(deviceItem(12)));
  tree.SetFocusedItem(TreeCtrlView::id(deviceItem(12)));
  // Stands in for a double click by sending the event the tree would send. Keyboard at address 12
  // is free, so activating it asks to use it.
  wxTreeEvent activated(wxEVT_TREE_ITEM_ACTIVATED, &tree, TreeCtrlView::id(deviceItem(12)));
  tree.GetEventHandler()->ProcessEvent(activated);
  ASSERT_TRUE(LoopUntil([&] { return rec.size() == 1; }, 10000));
  EXPECT_EQ(rec.at(0).payload<QualifiedAddressPayload>()->address, 12u);
}

// The commands that open a dialog open the product's own, with the
// arguments of the selection: checked by the dialog each one shows.
TEST_F(MainWindow, CommandsOpenTheirDialogs) {
  GUIController& w = open();
  w.show();
  fill();
  wxTreeCtrl& tree = *w.tree();
  // The old selection is cleared first. Otherwise going from a device to a server would mix the
  // kinds, and the window would clear both.
  auto select = [&](TreeItem item) {
    tree.UnselectAll();
    tree.SelectItem(TreeCtrlView::id(item));
    tree.SetFocusedItem(TreeCtrlView::id(item));
    settleGui(50);
  };
  // Runs a command, notes the title of the dialog it opens and cancels it. The call is modal, so
  // the title is filled in before the return; it stays empty if no dialog came.
  auto opened = [&](const char* command) {
    std::string title;
    test::ModalSteps steps;
    steps.add([&](wxDialog* d) {
      title = test::S(d->GetTitle());
      return wxID_CANCEL;
    });
    EXPECT_TRUE(test::duringModal(steps, [&] { w.runCommand(command); })) << command << ": no dialog";
    return title;
  };
  select(w.view().root());
  EXPECT_EQ(opened("settingsMenuItem"), "Advanced Settings");
  EXPECT_EQ(opened("manualHubsMenuItem"), "Specify Hubs");
  select(deviceItem(12));
  EXPECT_EQ(opened("hotKeysMenuItem"), "Setup Hot Keys (Keyboard)");
  select(w.treeRules().serverItem(1));
  EXPECT_EQ(opened("reverseClientsMenuItem"), "Specify Reverse Clients");
  EXPECT_EQ(opened("serverPropertiesMenuItem"), "Server Properties");
  // A server below 2.4.5 has no reverse clients: a box says so, no dialog.
  ConnectionEvent old = hub(1, "Demo Hub", 3, true);
  // 2.4.4 is the last revision below the limit of 2.4.5. The report keeps id 1 and serial SN1, so
  // it changes the server already in the tree.
  old.serverMajor = 2;
  old.serverMinor = 4;
  old.serverRevision = 4;
  busPost(BUS_CONNECTION_CHANGED, old);
  settleGui(50);
  select(w.treeRules().serverItem(1));
  prompts.button("message", wxOK);
  w.runCommand("reverseClientsMenuItem");
  ASSERT_TRUE(LoopUntil([&] { return prompts.allAnswered(); }, 10000));
  EXPECT_EQ(prompts.seen.back().text, "Requires version 2.4.5 or later of the Server");
  // Confirms that the message box came in place of the dialog and not in addition to it.
  EXPECT_EQ(test::TopModal(), nullptr);
}

TEST_F(MainWindow, MessageListGathersRows) {
  GUIController& w = open();
  w.show();
  // Three messages are posted in a row and must end up as rows of a single list, not as three
  // boxes.
  for (auto [text, style] : {std::pair<const char*, int>{"Device 1 could not be used", 516},
                            {"Device 2 could not be used", 260},
                            {"Hub reconnected", 2052}})
    busPost(BUS_SHOW_COALESCABLE_MESSAGE, MessageBoxEvent(text, style));
  ASSERT_TRUE(LoopUntil([&] { return w.messageList() && w.messageList()->IsShown(); }, 10000));
  auto* list = XRCCTRL(*w.messageList(), "mainListCtrl", wxListCtrl);
  ASSERT_TRUE(LoopUntil([&] { return list->GetItemCount() == 3; }, 10000));
  settleGui(200);
  test::saveScreenshot("main-message-list", w.messageList());
  wxListItem row;
  row.SetId(0);
  // GetItem() fills in only the fields named in the mask, so the image has to be asked for.
  row.SetMask(wxLIST_MASK_IMAGE);
  list->GetItem(row);
  EXPECT_EQ(row.GetImage(), 0);
  // OK empties the list and hides it but does not destroy it, so the list pointer stays valid for
  // the next message, which starts again at one row.
  test::ClickButton(w.messageList(), XRCID("okButton"));
  EXPECT_EQ(list->GetItemCount(), 0);
  EXPECT_FALSE(w.messageList()->IsShown());
  busPost(BUS_SHOW_COALESCABLE_MESSAGE, MessageBoxEvent("again", 256 | 512));
  ASSERT_TRUE(LoopUntil([&] { return w.messageList()->IsShown(); }, 10000));
  EXPECT_EQ(list->GetItemCount(), 1);
  row.SetId(0);
  list->GetItem(row);
  // 256 | 512 gives the same image as 516 did in the first row, which is 512 + 4, so the extra 256
  // does not change the picture.
  EXPECT_EQ(row.GetImage(), 0);
}

TEST_F(MainWindow, BoxesOfABurstShowInTurn) {
  open();
  // The second and third arrive while the first is open.
  prompts.button("message", wxOK, [] {
    busPost(BUS_SHOW_MESSAGE, MessageBoxEvent("two", 260));
    busPost(BUS_SHOW_MESSAGE, MessageBoxEvent("three", 516));
    test::pumpPending();
  });
  prompts.button("message", wxOK);
  prompts.button("message", wxOK);
  busPost(BUS_SHOW_MESSAGE, MessageBoxEvent("one", 2052));
  ASSERT_TRUE(LoopUntil([&] { return prompts.seen.size() == 3; }, 10000));
  EXPECT_EQ(prompts.seen[0].text, "one");
  EXPECT_EQ(prompts.seen[1].text, "two");
  EXPECT_EQ(prompts.seen[2].text, "three");
  EXPECT_EQ(prompts.seen[2].style, 516);
  EXPECT_EQ(prompts.seen[2].caption, "Tarnwell Client");
}

TEST_F(MainWindow, DevicePasswordRequests) {
  open();
  busPost(BUS_CONNECTION_CHANGED, hub(1, "Hub", 3, false));
  BusRecorder rec({BUS_PRESAVED_PASSWORD, BUS_DEVICE_PASSWORD});
  RequestDevicePasswordPayload request;
  request.address = 21;
  // Only server 1 has been reported. No dialog step is scripted for this request, and the ids
  // checked at the end leave no room for an answer to it.
  request.connectionId = 9;  // no such server: nothing asked
  busPost(BUS_REQUEST_DEVICE_PASSWORD, request);
  request.connectionId = 1;
  // The password dialog: typed and saved, then cancelled.
  test::ModalSteps steps;
  // One step for each dialog, in order: the first confirms, the second cancels. confirm is
  // captured by value because the steps run after the loop has ended.
  for (bool confirm : {true, false})
    steps.add([confirm](wxDialog* d) {
      EXPECT_EQ(d->GetTitle(), translate("ENTER_PASSWORD"));
      XRCCTRL(*d, "passwordTextCtrl", wxTextCtrl)->ChangeValue("secret");
      // Set in both dialogs, so the second also shows that a cancelled dialog saves nothing even
      // with the box ticked.
      XRCCTRL(*d, "saveCheckBox", wxCheckBox)->SetValue(true);
      test::ClickButton(d, wxXmlResource::GetXRCID(confirm ? "okButton" : "cancelButton"));
      return 0;
    });
  // Both requests are posted inside the call, so that their dialogs open while the steps are ready
  // to answer them.
  ASSERT_TRUE(test::duringModal(steps, [&] {
    busPost(BUS_REQUEST_DEVICE_PASSWORD, request);
    busPost(BUS_REQUEST_DEVICE_PASSWORD, request);
  }));
  settleGui(50);
  // The confirmed dialog posts the password to save and then the password to use; the cancelled
  // one posts nothing. Two dialogs therefore leave two records.
  ASSERT_EQ(rec.ids(), (std::vector<int>{BUS_PRESAVED_PASSWORD, BUS_DEVICE_PASSWORD}));
  auto p = *rec.at(1).payload<AddressConnIdStringPayload>();
  EXPECT_EQ(p.address, 21u);
  // The typed password is sent behind the user's display name and one backslash: for a user shown
  // as user1 it would be user1\secret.
  EXPECT_EQ(p.string, getUserDisplayName() + "\\secret");
}

TEST_F(MainWindow, AdministrationDocumentsOnlyWhenAskedFor) {
  GUIController& w = open();
  StartServerAdminPayload doc;
  doc.connectionId = 3;
  doc.data = {1, 2, 3};
  busPost(BUS_START_SERVER_ADMIN, doc);  // unexpected: dropped
  settleGui(50);
  EXPECT_TRUE(prompts.seen.empty());
  // Allows one document for connection 3. The same payload was dropped above without this call and
  // is dropped again at the end, once the permission has been used.
  w.expectAdminDocument(3);
  // A second document while the dialog is open is dropped too. The
  // administration dialog asks its password first; cancelled, it ends.
  prompts.text("password", std::nullopt, [&] {
    busPost(BUS_START_SERVER_ADMIN, doc);
    test::pumpPending();
  });
  busPost(BUS_START_SERVER_ADMIN, doc);
  ASSERT_TRUE(LoopUntil([&] { return prompts.allAnswered(); }, 10000));
  settleGui(50);
  ASSERT_EQ(prompts.seen.size(), 1u);
  EXPECT_EQ(prompts.seen[0].text, "Please enter the administrator password");
  busPost(BUS_START_SERVER_ADMIN, doc);  // taken once
  settleGui(50);
  EXPECT_EQ(prompts.seen.size(), 1u);
}

// Every two-button question of the client, with the style it is asked with:
// Escape and the close box answer No, whichever button is the default.
TEST(TwoButtonQuestions, EscapeAndTheCloseBoxAnswerNo) {
  // This test has no fixture and no window, so it sets the language itself before the questions
  // are translated.
  setLanguage("EN-US");
  const long question = wxYES_NO | wxICON_QUESTION | wxCENTRE;
  const std::pair<wxString, long> questions[] = {
      {translate("QUIT_WHILE_USING_MSG"), wxNO_DEFAULT | wxICON_EXCLAMATION},
      {translate("SAVE_SETTINGS_RESTART_QUESTION"), 1034},
      {translate("CLEAR_SETTINGS_TO_DEFAULTS_QUESTION"), 1034},
      {"Debug mode will log USB messages to disk for later analysis.\n\nWould you like to use Debug Mode?",
       wxICON_QUESTION},
      {wxString::Format(translate("KICK_DEVICE_USER_QUESTION"), "Lab User (labuser)", "Webcam"), question},
      {wxString::Format(translate("IGNORE_DEVICE_QUESTION"), 0x1234u, 0xabcdu), question},
      {"Restart the server now?", wxYES_NO | wxICON_QUESTION},  // a server script's YesNoMsgBox
  };
  // The real prompts, not the scripted ones: the point is how an actual dialog reacts to the
  // gestures.
  WxPrompts prompts;
  for (const auto& [text, style] : questions) {
    // Yes is the counter-check. Without it, prompts that answered No to everything would pass.
    for (const char* gesture : {"Escape", "close box", "Yes"}) {
      SCOPED_TRACE(test::S(text) + " / " + gesture);
      test::ModalSteps steps;
      // The gesture is copied into a std::string so that == in the step compares text; on the bare
      // const char* it would compare pointers.
      steps.add([&, gesture = std::string(gesture)](wxDialog* d) {
        if (gesture == "Escape") {
          // Escape is delivered as a char hook event sent to the dialog itself, so the result does
          // not depend on which window has the keyboard focus.
          wxKeyEvent key(wxEVT_CHAR_HOOK);
          key.m_keyCode = WXK_ESCAPE;
          key.SetEventObject(d);
          d->GetEventHandler()->ProcessEvent(key);
        } else if (gesture == "close box") {
          d->Close();
        } else {
          test::ClickButton(d, wxID_YES);
        }
        return 0;
      });
      // 0 is neither wxYES nor wxNO, so an answer that was never assigned cannot pass as either.
      int answer = 0;
      ASSERT_TRUE(test::duringModal(steps, [&] { answer = prompts.yesNo(text, "Tarnwell Client", style, nullptr); }));
      EXPECT_EQ(answer, std::string(gesture) == "Yes" ? wxYES : wxNO);
    }
  }
}

}  // namespace
}  // namespace tw
