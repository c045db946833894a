// The device password dialog: when it asks for a user name, the answer it
// gives, and the keys a user confirms and cancels with.
#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include "dialogs/password_dialog.h"
#include "platform/user.h"
#include "tests/dialogs/dialog_fixture.h"
#include "tests/support/screenshot.h"

namespace tw::test {
namespace {

class PasswordDialog : public DialogFixture {
 protected:
  void SetUp() override {
    DialogFixture::SetUp();
    accounts.login = "desk";
    accounts.gecos = "Desk User,Room 2";
    platform::setUserAccountsForTesting(&accounts);
  }
  void TearDown() override {
    platform::setUserAccountsForTesting(nullptr);
    DialogFixture::TearDown();
  }
  platform::FakeUserAccounts accounts;
};

wxTextCtrl* field(wxDialog* d, const char* name) {
  return dynamic_cast<wxTextCtrl*>(d->FindWindow(wxXmlResource::GetXRCID(name)));
}

TEST_F(PasswordDialog, AnswersAndTheUserNameRow) {
  struct Case {
    const char* version;
    bool askUserName;
    const char* user;  // typed over the pre-filled name; nullptr keeps it
    const char* password;
    bool remember;
    int button;  // the button clicked
    bool rowShown;
    const char* credentials;
    bool saved;
  } cases[] = {
      {"4.1.8", true, nullptr, "secret", false, wxID_OK, false, "secret", false},
      {"4.1.9", false, nullptr, "secret", true, wxID_OK, false, "Desk User (desk)\\secret", true},
      {"5.0.0", true, nullptr, "secret", false, wxID_OK, true, "Desk User (desk)\\secret", false},
      {"4.1.9", true, "", "secret", false, wxID_OK, true, "\\secret", false},
      {"4.1.8", false, nullptr, "", false, wxID_OK, false, "", false},
      {"4.1.9", false, nullptr, "", false, wxID_OK, false, "Desk User (desk)\\", false},
      {"4.1.9", true, "x", "typed", true, wxID_CANCEL, true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + (c.askUserName ? " asks" : "") + " " + c.password);
    bool rowShown = false;
    ModalSteps steps;
    steps.add([&](wxDialog* d) {
      wxTextCtrl* user = field(d, "usernameTextCtrl");
      wxTextCtrl* password = field(d, "passwordTextCtrl");
      rowShown = user->IsShown();
      EXPECT_EQ(XRCCTRL(*d, "usernameLabel", wxStaticText)->IsShown(), rowShown);
      EXPECT_EQ(user->GetValue(), "Desk User (desk)");
      EXPECT_EQ(wxWindow::FindFocus(), password);
      EXPECT_EQ(d->GetTitle(), "Enter it");
      if (c.user) user->ChangeValue(c.user);
      password->ChangeValue(c.password);
      XRCCTRL(*d, "saveCheckBox", wxCheckBox)->SetValue(c.remember);
      ClickButton(d, wxXmlResource::GetXRCID(c.button == wxID_OK ? "okButton" : "cancelButton"));
      return 0;
    });
    PasswordAnswer answer;
    EXPECT_TRUE(duringModal(steps, [&] {
      SaveablePasswordDialog dialog(parent, "Enter it", c.version, c.askUserName);
      answer = {dialog.getCredentials(), dialog.isSaveChecked()};
    }));
    EXPECT_EQ(rowShown, c.rowShown);
    EXPECT_EQ(answer.credentials, wxString::FromUTF8(c.credentials));
    EXPECT_EQ(answer.save, c.saved);
  }
}

// Without the user-name row the dialog is shorter by that row, so no empty
// band is left above the buttons; with or without it every control is whole
// inside the dialog.
TEST_F(PasswordDialog, HiddenUserNameRowShrinksTheDialog) {
  struct Shape {
    wxSize client;
    int rowHeight = 0;
  };
  auto measure = [&](const char* version, const std::string& picture) {
    Shape shape;
    ModalSteps steps;
    steps.add([&](wxDialog* d) {
      settleGui(50);
      shape.client = d->GetClientSize();
      shape.rowHeight = field(d, "usernameTextCtrl")->GetSize().y;
      const wxRect area(wxPoint(0, 0), shape.client);
      for (wxWindow* c : d->GetChildren()) {
        if (!c->IsShown()) continue;
        const std::string name = S(c->GetName()) + " " + S(c->GetLabel());
        EXPECT_TRUE(area.Contains(c->GetRect())) << picture << ": " << name << " is cut off";
        EXPECT_GE(c->GetSize().y, c->GetBestSize().y) << picture << ": " << name;
      }
      // Between "Remember" and the buttons there are two 10-pixel borders;
      // anything well past that is an empty band.
      const int rememberBottom = XRCCTRL(*d, "saveCheckBox", wxCheckBox)->GetRect().GetBottom();
      EXPECT_LE(XRCCTRL(*d, "okButton", wxButton)->GetPosition().y - rememberBottom, 26) << picture;
      saveScreenshot(picture, d);
      return wxID_CANCEL;
    });
    EXPECT_TRUE(duringModal(steps, [&] { SaveablePasswordDialog(parent, "Enter it", version, true); }));
    return shape;
  };
  const Shape shown = measure("4.2.0", "dialog-password-with-user-name");
  const Shape hidden = measure("4.1.8", "dialog-password-without-user-name");
  EXPECT_GE(shown.client.x, 300);
  EXPECT_EQ(hidden.client.x, shown.client.x);
  // The row's field plus the gap between rows, give or take a pixel of rounding.
  EXPECT_NEAR(shown.client.y - hidden.client.y, shown.rowHeight + 6, 2);
}

// Enter in the password field confirms (OK is the default button); Escape
// and the close box cancel, whatever was typed.
TEST_F(PasswordDialog, EnterConfirmsEscapeAndCloseBoxCancel) {
  for (int way = 0; way < 3; ++way) {
    SCOPED_TRACE(way);
    ModalSteps steps;
    steps.add([&](wxDialog* d) {
      wxTextCtrl* password = field(d, "passwordTextCtrl");
      password->ChangeValue("pw");
      if (way == 0) {
        wxUIActionSimulator sim;
        password->SetFocus();
        settleGui(50);
        sim.Char(WXK_RETURN);
      } else if (way == 1) {
        press(password, WXK_ESCAPE);
      } else {
        d->Close();
      }
      return 0;
    });
    wxString credentials = "unset";
    EXPECT_TRUE(duringModal(steps, [&] {
      SaveablePasswordDialog dialog(parent, "Enter it", "4.1.8", false);
      credentials = dialog.getCredentials();
    }));
    EXPECT_EQ(credentials, way == 0 ? "pw" : "");
  }
}

}  // namespace
}  // namespace tw::test
