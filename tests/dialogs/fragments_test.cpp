// The dialogs' part of the window document: every object the dialogs look
// up is there, in its dialog, of its kind, with its label key. A row per
// object; a dialog that loses or renames one fails here, not on a user.
#include <gtest/gtest.h>

#include <string>

#include <tinyxml2.h>

#include "resources/resources.h"

namespace tw {
namespace {

// Parses the window document without opening a window and checks it against a table. For each row
// the test searches from the document's root for the dialog, then inside that dialog for the
// object, and compares class and label key. findObject does both searches, and text reads the
// label or title. The titles of the notebook's pages are not in the table, so the test compares
// them at the end.
struct Row {
  const char* dialog;
  const char* name;   // the dialog itself when equal to dialog
  const char* kind;   // XRC class
  const char* label;  // label or title key; "" for none
};

// Names such as listBox, delButton and wxID_OK recur in several dialogs, so a name counts only
// together with its dialog. An empty label is checked as well: the row fails if its object gains a
// label.
const Row kRows[] = {
    {"manageIgnoresDialog", "manageIgnoresDialog", "wxDialog", "MANAGE_IGNORES_DIALOG_TITLE"},
    {"manageIgnoresDialog", "manageIgnoresColumnHeading", "wxStaticText", "MANAGE_IGNORES_COLUMN_HEADINGS"},
    {"manageIgnoresDialog", "listBox", "wxListBox", ""},
    {"manageIgnoresDialog", "delButton", "wxButton", "UNIGNORE_BUTTON_LABEL"},
    {"manageIgnoresDialog", "wxID_OK", "wxButton", "CLOSE_BUTTON_LABEL"},

    {"reverseClientsDialog", "reverseClientsDialog", "wxDialog", "SPECIFY_REVERSE_CLIENTS_DIALOG_TITLE"},
    {"reverseClientsDialog", "panel1", "wxPanel", ""},
    {"reverseClientsDialog", "panel2", "wxPanel", ""},
    {"reverseClientsDialog", "panel4", "wxPanel", ""},
    {"reverseClientsDialog", "listBox", "wxListBox", ""},
    {"reverseClientsDialog", "addButton", "wxButton", "ADD_BUTTON_LABEL"},
    {"reverseClientsDialog", "delButton", "wxButton", "REMOVE_BUTTON_LABEL"},
    {"reverseClientsDialog", "wxID_OK", "wxButton", "CLOSE_BUTTON_LABEL"},

    {"saveablePasswordDialog", "saveablePasswordDialog", "wxDialog", "ENTER_PASSWORD"},
    {"saveablePasswordDialog", "usernameLabel", "wxStaticText", "USERNAME_LABEL"},
    {"saveablePasswordDialog", "usernameTextCtrl", "wxTextCtrl", ""},
    {"saveablePasswordDialog", "passwordLabel", "wxStaticText", "PASSWORD_LABEL"},
    {"saveablePasswordDialog", "passwordTextCtrl", "wxTextCtrl", ""},
    {"saveablePasswordDialog", "saveCheckBox", "wxCheckBox", "SAVE_PASSWORD_LABEL"},
    {"saveablePasswordDialog", "okButton", "wxButton", "OK_BUTTON_LABEL"},
    {"saveablePasswordDialog", "cancelButton", "wxButton", "CANCEL_BUTTON_LABEL"},

    {"specifyHubsDialog", "specifyHubsDialog", "wxDialog", "SPECIFY_HUBS_DIALOG_TITLE"},
    {"specifyHubsDialog", "notebook", "wxNotebook", ""},
    {"specifyHubsDialog", "panel1", "wxPanel", ""},
    {"specifyHubsDialog", "listBox", "wxListBox", ""},
    {"specifyHubsDialog", "panel2", "wxPanel", ""},
    {"specifyHubsDialog", "addButton", "wxButton", "ADD_BUTTON_LABEL"},
    {"specifyHubsDialog", "delButton", "wxButton", "REMOVE_BUTTON_LABEL"},
    {"specifyHubsDialog", "panel3", "wxPanel", ""},
    {"specifyHubsDialog", "reverseCheckBox", "wxCheckBox", "SPECIFY_HUBS_ENABLE_REVERSE_LABEL"},
    {"specifyHubsDialog", "sslReverseCheckBox", "wxCheckBox", "SPECIFY_HUBS_ENABLE_SSL_REVERSE_LABEL"},
    {"specifyHubsDialog", "panel4", "wxPanel", ""},
    {"specifyHubsDialog", "wxID_OK", "wxButton", "CLOSE_BUTTON_LABEL"},
};

// Searches depth first in document order and returns the first match, or null. It looks below the
// given element, never at the element itself, and descends through unnamed elements too, so extra
// nesting does not hide an object.
const tinyxml2::XMLElement* findObject(const tinyxml2::XMLElement* in, const char* name) {
  for (const tinyxml2::XMLElement* e = in->FirstChildElement(); e; e = e->NextSiblingElement()) {
    const char* n = e->Attribute("name");
    if (n && std::string(n) == name) return e;
    if (const tinyxml2::XMLElement* deeper = findObject(e, name)) return deeper;
  }
  return nullptr;
}

// Only a direct child counts, so a label deeper down is not taken for the object's own. A missing
// child and an empty one both give "".
std::string text(const tinyxml2::XMLElement* e, const char* child) {
  const tinyxml2::XMLElement* c = e->FirstChildElement(child);
  return c && c->GetText() ? c->GetText() : "";
}

TEST(DialogFragments, EveryObjectTheDialogsUseIsInItsDialog) {
  const std::string document(getResource("UserInterface.xrc").utf8_str());
  tinyxml2::XMLDocument xml;
  ASSERT_EQ(xml.Parse(document.c_str()), tinyxml2::XML_SUCCESS);
  const tinyxml2::XMLElement* root = xml.RootElement();
  for (const Row& r : kRows) {
    SCOPED_TRACE(std::string(r.dialog) + "/" + r.name);
    const tinyxml2::XMLElement* dialog = findObject(root, r.dialog);
    // The pointer is used next, so a missing dialog ends the whole test and later rows go
    // unchecked; a wrong class or label lets the loop go on.
    ASSERT_TRUE(dialog);
    // A search started at the dialog would not find the dialog itself, so its own row takes the
    // element already found.
    const tinyxml2::XMLElement* object = std::string(r.dialog) == r.name ? dialog : findObject(dialog, r.name);
    ASSERT_TRUE(object);
    EXPECT_STREQ(object->Attribute("class"), r.kind);
    const std::string label = text(object, std::string(r.kind) == "wxDialog" ? "title" : "label");
    EXPECT_EQ(label, r.label);
  }
  // The notebook's pages carry their own titles.
  const tinyxml2::XMLElement* notebook = findObject(findObject(root, "specifyHubsDialog"), "notebook");
  ASSERT_TRUE(notebook);
  std::vector<std::string> pages;
  // The title is the label of each object directly under the notebook, and panels deeper down are
  // not visited. The comparison covers number and order, so swapped pages fail too.
  for (const tinyxml2::XMLElement* p = notebook->FirstChildElement("object"); p; p = p->NextSiblingElement("object"))
    pages.push_back(text(p, "label"));
  EXPECT_EQ(pages, (std::vector<std::string>{"HUBS_TAB_TITLE", "SPECIFY_HUBS_ADVANCED_TAB_LABEL"}));
}

}  // namespace
}  // namespace tw
