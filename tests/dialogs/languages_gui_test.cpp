// The six dialogs in every language: no label left as a language key, every
// control as large as its text needs (the designed sizes are minimums), the
// settings notebook as large as its largest page, and the pictures in
// English and German.
#include <gtest/gtest.h>

#include <regex>

#include <wx/checkbox.h>
#include <wx/listbox.h>
#include <wx/notebook.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "dialogs/address_dialogs.h"
#include "dialogs/password_dialog.h"
#include "dialogs/properties_settings_dialogs.h"
#include "tests/dialogs/dialog_fixture.h"

namespace tw::test {
namespace {

// Opens the real dialogs in each language and measures them while they are modal. Each test queues
// one step per dialog in ModalSteps, then opens the dialogs in the same order under duringModal; a
// step fills its dialog, checks it and returns the id that closes it. useLanguage has to run
// before the dialogs are built, since it loads the translated document they come from. expectFits
// does the measuring, and checkAndPicture adds the title check and the pictures. The last test
// follows the keyboard focus instead of sizes.
class DialogLanguages : public DialogFixture {};

// Every shown control keeps at least its best size, and no text is a key.
void expectFits(wxWindow* w, const std::string& where) {
  // A key needs at least one underscore between capital parts: ENTER_PASSWORD matches, while a
  // plain abbreviation such as SSL does not. The search also finds a key inside a longer label.
  static const std::regex key("[A-Z][A-Z0-9]*(_[A-Z0-9]+)+");
  for (wxWindow* c : w->GetChildren()) {
    // A hidden child is skipped with everything below it, so a notebook page has to be selected
    // before its controls are measured.
    if (!c->IsShown() || c->IsTopLevel()) continue;
    const std::string label = S(c->GetLabel());
    EXPECT_FALSE(std::regex_search(label, key)) << where << ": " << label;
    // List boxes and text fields can scroll their content, and a notebook's pages hold the
    // controls that matter, so these three are not held to their best size. The recursion below
    // still visits their children.
    if (dynamic_cast<wxControl*>(c) && !dynamic_cast<wxListBox*>(c) && !dynamic_cast<wxNotebook*>(c) &&
        !dynamic_cast<wxTextCtrl*>(c)) {
      const wxSize best = c->GetBestSize(), got = c->GetSize();
      EXPECT_GE(got.x, best.x) << where << ": " << label;
      EXPECT_GE(got.y, best.y) << where << ": " << label;
    }
    expectFits(c, where);
  }
  // Nothing sticks out of the dialog's client area.
  if (auto* d = dynamic_cast<wxDialog*>(w)) {
    // Reached only for the window first passed in, because top-level children are skipped above.
    // The sizer's minimum is what the whole layout needs; a smaller client area would cut
    // something off.
    const wxSize client = d->GetClientSize(), needed = d->GetSizer()->GetMinSize();
    EXPECT_GE(client.x, needed.x) << where;
    EXPECT_GE(client.y, needed.y) << where;
  }
}

void checkAndPicture(wxDialog* d, const std::string& name, const std::string& code) {
  expectFits(d, name + " " + code);
  // expectFits looks at children only, so the title needs its own check.
  EXPECT_FALSE(std::regex_search(S(d->GetTitle()), std::regex("_[A-Z]"))) << name << " " << code;
  if (code == "EN-US" || code == "DE-DE") saveScreenshot("dialog-" + name + "-" + code, d);
}

TEST_F(DialogLanguages, ListAndPasswordDialogsFitEveryLanguage) {
  // Set once before the loop, so the hub dialog shows the same entries in every language.
  app.set("/Settings/ManualHubs", "myhub:7000,10.0.0.9:7575,2NEpo7TZRRrLZSi2U-3yZe7d");
  app.set("/General/SSLReverseLookup", "1");
  for (const char* code : kDialogLanguages) {
    SCOPED_TRACE(code);
    useLanguage(code);
    ModalSteps steps;
    steps.add([&](wxDialog* d) {
      // Posted from inside the step, when the dialog is already open to receive it. The 4 is the
      // connection id the controller is given below, and the three entries should become three
      // lines, which the wait counts.
      busPostIntText(BUS_IGNORED_DEVICES_LIST, 4, "4d8/101,1234/5678/ABC,46d/c52b/2A9C-11");
      LoopUntil([&] { return XRCCTRL(*d, "listBox", wxListBox)->GetCount() == 3; }, 10000);
      EXPECT_EQ(d->GetTitle(), translate("MANAGE_IGNORES_DIALOG_TITLE"));
      checkAndPicture(d, "ignored-devices", code);
      return wxID_OK;
    });
    steps.add([&](wxDialog* d) {
      // The serial SN1 matches the one passed to the controller below. The list splits at commas,
      // so the colons of the bracketed IPv6 address leave two entries.
      busPost(BUS_REVERSE_CLIENTS_LIST, ListReverseClientsAckPayload("SN1", "10.0.0.5:7573,[fe80::1]:7573"));
      LoopUntil([&] { return XRCCTRL(*d, "listBox", wxListBox)->GetCount() == 2; }, 10000);
      EXPECT_EQ(d->GetTitle(), translate("SPECIFY_REVERSE_CLIENTS_DIALOG_TITLE"));
      checkAndPicture(d, "reverse-clients", code);
      return wxID_OK;
    });
    steps.add([&](wxDialog* d) {
      auto* pages = XRCCTRL(*d, "notebook", wxNotebook);
      EXPECT_EQ(d->GetTitle(), translate("SPECIFY_HUBS_DIALOG_TITLE"));
      checkAndPicture(d, "manual-hubs", code);
      // The second page is measured only after it is selected and the window has had time to lay
      // it out.
      pages->SetSelection(1);
      settleGui(100);
      checkAndPicture(d, "manual-hubs-advanced", code);
      return wxID_OK;
    });
    steps.add([&](wxDialog* d) {
      XRCCTRL(*d, "passwordTextCtrl", wxTextCtrl)->ChangeValue("secret");
      checkAndPicture(d, "password", code);
      return wxID_CANCEL;
    });
    // Each dialog blocks until its step has answered, so these four lines must stay in the order
    // of the steps above.
    EXPECT_TRUE(duringModal(steps, [&] {
      ManageIgnoresDialogController(parent, 4);
      ReverseClientsDialogController(parent, prompts, true, "SN1");
      SpecifyHubsDialogController(parent, prompts, app);
      SaveablePasswordDialog(parent, translate("ENTER_PASSWORD"), "4.2.0", true);
    }));
  }
}

// The properties and settings dialogs, every settings page in turn: a page
// whose controls need more room than the notebook gives it is cut off.
TEST_F(DialogLanguages, PropertiesAndSettingsFitEveryLanguage) {
  // In the notebook's page order; the names serve only messages and picture files. The loop stops
  // at the shorter of the two counts, so an added page fails the count check without reading past
  // this array.
  const char* const pages[] = {"language", "ssl", "auto-use", "ping", "transport", "lookup", "defaults"};
  for (const char* code : kDialogLanguages) {
    SCOPED_TRACE(code);
    useLanguage(code);
    const bool pictured = std::string(code) == "EN-US" || std::string(code) == "DE-DE";
    ModalSteps steps;
    steps.add([&](wxDialog* d) {
      EXPECT_EQ(d->GetTitle(), translate("SERVER_PROPERTIES_DIALOG_TITLE"));
      checkAndPicture(d, "server-properties", code);
      return int(wxID_OK);
    });
    steps.add([&](wxDialog* d) {
      auto* book = XRCCTRL(*d, "settingsNotebook", wxNotebook);
      EXPECT_EQ(book->GetPageCount(), std::size(pages));
      for (size_t i = 0; i < book->GetPageCount() && i < std::size(pages); ++i) {
        book->SetSelection(i);
        settleGui(80);
        const std::string where = std::string("settings ") + pages[i] + " " + code;
        wxWindow* page = book->GetPage(i);
        // The dialog can fit its own sizer while a page inside the notebook is still too small, so
        // each page is measured against its own sizer as well.
        const wxSize room = page->GetClientSize(), needed = page->GetSizer()->GetMinSize();
        EXPECT_GE(room.x, needed.x) << where;
        EXPECT_GE(room.y, needed.y) << where;
        expectFits(d, where);
        if (std::string(code) == "DE-DE") saveScreenshot(std::string("dialog-settings-") + pages[i] + "-DE-DE", d);
      }
      // Back to the first page, so the general picture shows the same page in both pictured
      // languages.
      book->SetSelection(0);
      settleGui(80);
      if (pictured) saveScreenshot(std::string("dialog-settings-") + code, d);
      return int(wxID_CANCEL);
    });
    EXPECT_TRUE(duringModal(steps, [&] {
      ServerPropertiesController(app, parent, demoHub(), prompts, nullptr, {});
      SettingsDialogController(parent, app, prompts, {});
    }));
  }
}

// Tab goes through the password dialog in reading order.
TEST_F(DialogLanguages, PasswordTabOrderIsReadingOrder) {
  ModalSteps steps;
  std::vector<std::string> order;
  steps.add([&](wxDialog* d) {
    // Tab wraps around, so without the limit of five the walk would never end. If the focus is
    // lost the walk stops early and the shorter list fails the comparison.
    for (wxWindow* w = wxWindow::FindFocus(); w && order.size() < 5; ) {
      order.push_back(S(w->GetName()));
      w->Navigate(wxNavigationKeyEvent::IsForward);
      // Lets the focus change take effect before the next control is read.
      settleGui(30);
      w = wxWindow::FindFocus();
    }
    (void)d;
    return wxID_CANCEL;
  });
  EXPECT_TRUE(duringModal(steps, [&] { SaveablePasswordDialog(parent, "Enter", "4.2.0", true); }));
  // The focus starts in the password field, not in the first control, so the user name comes last,
  // when the walk wraps round to the top.
  EXPECT_EQ(order, (std::vector<std::string>{"passwordTextCtrl", "saveCheckBox", "okButton", "cancelButton",
                                             "usernameTextCtrl"}));
}

}  // namespace
}  // namespace tw::test
