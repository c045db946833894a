// The ignored devices, reverse clients and manual hubs dialogs in their real
// modal loops: what they post, what they show, and that every way of
// closing them leaves nothing bound.
#include <gtest/gtest.h>

#include <wx/checkbox.h>
#include <wx/listbox.h>
#include <wx/notebook.h>
#include <wx/xrc/xmlres.h>

#include "common/payloads.h"
#include "dialogs/address_dialogs.h"
#include "tests/dialogs/dialog_fixture.h"

namespace tw::test {
namespace {

// Runs each list dialog controller inside duringModal, where the queued ModalSteps act on the open
// dialog and the controller's constructor blocks until it ends. Server answers are posted on the
// bus with a connection id or a serial, and the dialog must pick out its own by that key. A
// BusRecorder built before the dialog opens collects the posts it was told to watch, in order.
// Most checks on those posts wait until the dialog has gone and settleGui has let the last ones
// arrive. Text prompts are answered by the fixture's scripted prompts, so an answer has to be set
// before the step that asks for it.
class ListDialogs : public DialogFixture {};

// All three dialogs name their list "listBox", so one lookup serves them all. The result is used
// without a null check, so the dialog passed in must have that control.
wxListBox* listOf(wxDialog* d) { return XRCCTRL(*d, "listBox", wxListBox); }

// Copies the lines in display order, so comparing the result checks order as well as content.
// Being a copy, it can still be read after the dialog is destroyed.
std::vector<std::string> shownLines(wxDialog* d) {
  std::vector<std::string> out;
  for (unsigned i = 0; i < listOf(d)->GetCount(); ++i) out.push_back(S(listOf(d)->GetString(i)));
  return out;
}

// For buttons known by their resource name, whose number is only assigned at run time. Stock ids
// such as wxID_OK go to ClickButton directly.
void click(wxDialog* d, const char* name) { ClickButton(d, wxXmlResource::GetXRCID(name)); }

// One way of ending a list dialog, as a user does it.
enum class Ending { Button, CloseBox, Escape };
// Escape goes in as a char hook event because that is where wxDialog handles the key. It is
// processed at once and needs no keyboard focus, unlike a simulated key press.
void endBy(Ending how, wxDialog* d) {
  switch (how) {
    case Ending::Button: ClickButton(d, wxID_OK); break;
    case Ending::CloseBox: d->Close(); break;
    case Ending::Escape: {
      wxKeyEvent e(wxEVT_CHAR_HOOK);
      e.m_keyCode = WXK_ESCAPE;
      e.SetEventObject(d);
      d->GetEventHandler()->ProcessEvent(e);
      break;
    }
  }
}

// ---- ignored devices ------------------------------------------------------------

TEST_F(ListDialogs, IgnoredDevicesTakeOnlyTheirServersListAndUnignoreTheEntryAsSent) {
  BusRecorder rec({BUS_REQUEST_IGNORED_DEVICES, BUS_UNIGNORE_DEVICE, BUS_SHOW_MESSAGE});
  ModalSteps steps;
  steps.add([&](wxDialog* d) {
    busPostIntText(BUS_IGNORED_DEVICES_LIST, 7, "4d8/101,1234/5678/ABC");
    // The post reaches the dialog through the event loop, so the list fills only while the loop
    // runs. Should it never fill, the comparison of the lines below fails.
    LoopUntil([&] { return listOf(d)->GetCount() == 2; }, 10000);
    // Another server's list, sent at any time, is not this dialog's.
    busPostIntText(BUS_IGNORED_DEVICES_LIST, 8, "dead/beef");
    // A list that must be ignored gives no change to wait for, so the loop runs for a fixed time
    // before the lines are checked.
    settleGui(100);
    // Ids are shown in hex, padded to four digits: 4d8/101 becomes 0x04d8 and 0x0101. An entry
    // without a serial keeps the blanks of its column.
    EXPECT_EQ(shownLines(d), (std::vector<std::string>{"0x04d8       0x0101       ",
                                                       "0x1234       0x5678       ABC"}));
    click(d, "delButton");  // nothing selected: the message only
    listOf(d)->SetSelection(1);
    // The line goes from the list at once, without waiting for the server to send a new one.
    click(d, "delButton");
    EXPECT_EQ(shownLines(d), (std::vector<std::string>{"0x04d8       0x0101       "}));
    // A second answer replaces the whole list.
    busPostIntText(BUS_IGNORED_DEVICES_LIST, 7, "0x4d8/0x101,abc/def/S1");
    LoopUntil([&] { return listOf(d)->GetCount() == 2 && listOf(d)->GetString(1).EndsWith("S1"); }, 10000);
    // Short ids are padded here too: abc reads 0x0abc and def reads 0x0def.
    EXPECT_EQ(shownLines(d).back(), "0x0abc       0x0def       S1");
    return wxID_OK;
  });
  EXPECT_TRUE(duringModal(steps, [&] { ManageIgnoresDialogController(parent, 7); }));
  settleGui(50);
  // The click with nothing selected gives the message and no unignore, so exactly one of each
  // follows the opening request.
  ASSERT_EQ(rec.ids(), (std::vector<int>{BUS_REQUEST_IGNORED_DEVICES, BUS_SHOW_MESSAGE, BUS_UNIGNORE_DEVICE}));
  auto request = *rec.at(0).payload<AddressConnIdStringPayload>();
  EXPECT_EQ(request.connectionId, 7);
  EXPECT_EQ(request.string, "");
  EXPECT_EQ(rec.at(1).payload<MessageBoxEvent>()->text, translate("SELECT_FROM_LIST_BEFORE_DELETE_ERROR_MSG"));
  EXPECT_EQ(rec.at(1).payload<MessageBoxEvent>()->style, 516);
  auto unignore = *rec.at(2).payload<AddressConnIdStringPayload>();
  EXPECT_EQ(unignore.address, 0u);
  EXPECT_EQ(unignore.connectionId, 7);
  // The entry goes back in the form it was received, not as the padded line on show, so the dialog
  // has to keep the two apart.
  EXPECT_EQ(unignore.string, "1234/5678/ABC");
}

// Close, the close box and Escape all end the dialog and unbind its answer:
// a list that comes later reaches no dialog (ASan would see one).
TEST_F(ListDialogs, EveryEndingOfTheListDialogsUnbinds) {
  // Each round opens the three dialogs one after the other, and each takes the next of the three
  // steps. The steps return 0 because endBy has already ended the dialog; steps that return
  // wxID_OK leave the ending to the harness.
  for (Ending how : {Ending::Button, Ending::CloseBox, Ending::Escape}) {
    SCOPED_TRACE(static_cast<int>(how));
    ModalSteps steps;
    steps.add([&](wxDialog* d) {
      endBy(how, d);
      return 0;
    });
    steps.add([&](wxDialog* d) {
      endBy(how, d);
      return 0;
    });
    steps.add([&](wxDialog* d) {
      endBy(how, d);
      return 0;
    });
    // Starting from 0, a dialog that never gave a result fails the wxID_OK check below.
    int results[3] = {0, 0, 0};
    EXPECT_TRUE(duringModal(steps, [&] {
      results[0] = ManageIgnoresDialogController(parent, 3).result();
      results[1] = ReverseClientsDialogController(parent, prompts, false, "SN1").result();
      results[2] = SpecifyHubsDialogController(parent, prompts, app).result();
    }));
    // Escape and the close box give wxID_OK as well: these dialogs have no separate cancel result.
    for (int r : results) EXPECT_EQ(r, wxID_OK);
    BusRecorder rec({BUS_IGNORED_DEVICES_LIST, BUS_REVERSE_CLIENTS_LIST});
    // Connection 3 and serial SN1 are the ones the closed dialogs were opened with, so a handler
    // left bound would take these lists as its own.
    busPostIntText(BUS_IGNORED_DEVICES_LIST, 3, "4d8/101");
    busPost(BUS_REVERSE_CLIENTS_LIST, ListReverseClientsAckPayload("SN1", "a:1"));
    // Waiting until the recorder has both posts proves they were delivered, not merely queued.
    EXPECT_TRUE(LoopUntil([&] { return rec.size() == 2; }, 10000));
  }
}

// ---- reverse clients ----------------------------------------------------------------

TEST_F(ListDialogs, ReverseClientsAddOnlyOnOkWithTheServersDefaultPort) {
  // One typed answer and the line it should give. A missing port becomes 7573, or 7572 when
  // secure, and so does one that is no number: "host:abc" gives host:7572. Blanks around the host
  // are dropped, so " host " gives host:7573. The untouched prompt text client_ip, blanks alone
  // and Cancel add nothing.
  struct Case {
    bool secure;
    std::optional<wxString> typed;  // nullopt: Cancel, whatever was typed
    const char* line;               // "" when nothing is added
  } cases[] = {
      {false, wxString("10.0.0.5"), "10.0.0.5:7573"}, {true, wxString("10.0.0.5"), "10.0.0.5:7572"},
      {false, wxString("10.0.0.5:8000"), "10.0.0.5:8000"}, {false, wxString(" host "), "host:7573"},
      {true, wxString("host:abc"), "host:7572"},       {false, wxString("client_ip"), ""},
      {false, std::nullopt, ""},                       {false, wxString("   "), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed ? S(*c.typed) : "Cancel");
    // A new recorder for each case keeps the counts below free of the earlier cases' posts.
    BusRecorder rec({BUS_LIST_REVERSE_CLIENTS, BUS_ADD_REVERSE_CLIENT});
    prompts.text("text", c.typed);
    std::vector<std::string> shown;
    ModalSteps steps;
    steps.add([&](wxDialog* d) {
      click(d, "addButton");
      // Read straight after the click: the scripted prompt answers inside it, so the new line must
      // already be there.
      shown = shownLines(d);
      return wxID_OK;
    });
    EXPECT_TRUE(duringModal(steps, [&] { ReverseClientsDialogController(parent, prompts, c.secure, "SN1"); }));
    settleGui(30);
    ASSERT_FALSE(prompts.seen.empty());
    EXPECT_EQ(prompts.seen.back().initial, "client_ip");
    EXPECT_EQ(prompts.seen.back().text, translate("ASK_FOR_REVERSE_CLIENT"));
    EXPECT_EQ(prompts.seen.back().caption, "Tarnwell Client");
    ASSERT_GE(rec.size(), 1u);
    // The dialog asks for its server's list as it opens, so this request comes before any add.
    EXPECT_EQ(rec.at(0).payload<StringPayload>()->string, "SN1");
    // When nothing is added, the opening request is the only post and the list stays empty.
    if (!*c.line) {
      EXPECT_EQ(rec.size(), 1u);
      EXPECT_TRUE(shown.empty());
      continue;
    }
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_EQ(shown, (std::vector<std::string>{c.line}));
    auto add = *rec.at(1).payload<ReversePayload>();
    EXPECT_EQ(add.serverSerial, "SN1");
    EXPECT_EQ(S(wxString::Format("%s:%u", add.clientHost, add.clientPort)), c.line);
  }
}

TEST_F(ListDialogs, ReverseClientsShowTheirOwnListAndRemoveLinesAsShown) {
  BusRecorder rec({BUS_REMOVE_REVERSE_CLIENT, BUS_SHOW_MESSAGE});
  ModalSteps steps;
  steps.add([&](wxDialog* d) {
    busPost(BUS_REVERSE_CLIENTS_LIST, ListReverseClientsAckPayload("SN1", "[fe80::1]:7573,hostonly,h:12x"));
    LoopUntil([&] { return listOf(d)->GetCount() == 3; }, 10000);
    // Another server's list (a pipe request for it) and a serial that only
    // differs in case are not this server's.
    busPost(BUS_REVERSE_CLIENTS_LIST, ListReverseClientsAckPayload("SN2", "x:1"));
    busPost(BUS_REVERSE_CLIENTS_LIST, ListReverseClientsAckPayload("sn1", "x:1"));
    settleGui(100);
    EXPECT_EQ(shownLines(d), (std::vector<std::string>{"[fe80::1]:7573", "hostonly", "h:12x"}));
    click(d, "delButton");  // nothing selected
    // Index 0 is selected each time because a removal moves the next line up. The posts therefore
    // follow the order of the list.
    for (int i = 0; i < 3; ++i) {
      listOf(d)->SetSelection(0);
      click(d, "delButton");
    }
    EXPECT_TRUE(shownLines(d).empty());
    // A relayed request the service could not answer shows its one word.
    busPost(BUS_REVERSE_CLIENTS_LIST, ListReverseClientsAckPayload("SN1", "FAILED"));
    LoopUntil([&] { return listOf(d)->GetCount() == 1; }, 10000);
    EXPECT_EQ(shownLines(d), (std::vector<std::string>{"FAILED"}));
    return wxID_OK;
  });
  EXPECT_TRUE(duringModal(steps, [&] { ReverseClientsDialogController(parent, prompts, false, "SN1"); }));
  settleGui(30);
  ASSERT_EQ(rec.ids(), (std::vector<int>{BUS_SHOW_MESSAGE, BUS_REMOVE_REVERSE_CLIENT, BUS_REMOVE_REVERSE_CLIENT,
                                         BUS_REMOVE_REVERSE_CLIENT}));
  EXPECT_EQ(rec.at(0).payload<MessageBoxEvent>()->style, 516);
  // How each line is split for the post: the colons inside the brackets belong to the host, a line
  // without a port gives 0, and "12x" gives the digits it starts with, 12.
  const std::pair<const char*, uint32_t> removed[] = {{"[fe80::1]", 7573}, {"hostonly", 0}, {"h", 12}};
  for (int i = 0; i < 3; ++i) {
    // Index 0 holds the message from the click with no selection, so the removals start at 1.
    auto p = *rec.at(i + 1).payload<ReversePayload>();
    EXPECT_EQ(p.serverSerial, "SN1");
    EXPECT_EQ(p.clientHost, removed[i].first);
    EXPECT_EQ(p.clientPort, removed[i].second);
  }
}

// ---- manual hubs ----------------------------------------------------------------------

TEST_F(ListDialogs, ManualHubsAddMatchesWholeEntriesExactly) {
  app.set("/Settings/ManualHubs", "myhub:7000,a,,b");
  // What is typed, what is posted and which line is new. A bare host gets port 7575. "myhub:7000"
  // is already listed, so it is posted but adds no second line, while "MyHub:7000" differs in case
  // and counts as new. Port 99999 is out of range and gives a message instead. The unchanged
  // prompt text, blanks and Cancel do nothing.
  struct Case {
    std::optional<wxString> typed;
    std::vector<int> posts;
    const char* added;  // the new line, or ""
  } cases[] = {
      {wxString("10.0.0.9"), {BUS_MANUAL_HUB_ADD}, "10.0.0.9:7575"},
      {wxString("myhub:7000"), {BUS_MANUAL_HUB_ADD}, ""},
      {wxString("MyHub:7000"), {BUS_MANUAL_HUB_ADD}, "MyHub:7000"},
      {wxString("2NEpo7TZRRrLZSi2U-3yZe7d"), {BUS_RENDEZVOUS_HUB_ADD}, "2NEpo7TZRRrLZSi2U-3yZe7d"},
      {wxString("h:99999"), {BUS_SHOW_MESSAGE}, ""},
      {std::nullopt, {}, ""},
      {wxString("server.local:7575"), {}, ""},
      {wxString("  "), {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed ? S(*c.typed) : "Cancel");
    BusRecorder rec({BUS_MANUAL_HUB_ADD, BUS_RENDEZVOUS_HUB_ADD, BUS_SHOW_MESSAGE});
    prompts.text("text", c.typed);
    std::vector<std::string> before, after;
    ModalSteps steps;
    steps.add([&](wxDialog* d) {
      // Every round begins with the same four lines, even after a round that added one: the dialog
      // posts the hub and leaves the stored setting as it was.
      before = shownLines(d);
      click(d, "addButton");
      after = shownLines(d);
      return wxID_OK;
    });
    EXPECT_TRUE(duringModal(steps, [&] { SpecifyHubsDialogController(parent, prompts, app); }));
    settleGui(30);
    // "a,,b" is three lines, the empty one among them; the list is sorted.
    EXPECT_EQ(before, (std::vector<std::string>{"", "a", "b", "myhub:7000"}));
    EXPECT_EQ(prompts.seen.back().initial, "server.local:7575");
    EXPECT_EQ(prompts.seen.back().text, translate("GET_HUB_TO_ADD") + translate("OR_AN_SKYREACH_ADDRESS"));
    // Must hold before the blocks below read rec.at(0), so a mismatch stops the test here.
    ASSERT_EQ(rec.ids(), c.posts);
    if (!c.posts.empty() && c.posts[0] == BUS_MANUAL_HUB_ADD) {
      auto p = *rec.at(0).payload<HostPortPayload>();
      // Text with a colon must come back as typed. The one bare host that is posted as a host and
      // port gains the default port.
      EXPECT_EQ(S(wxString::Format("%s:%d", p.host, p.port)), c.typed->Contains(":") ? S(*c.typed) : "10.0.0.9:7575");
    }
    if (!c.posts.empty() && c.posts[0] == BUS_RENDEZVOUS_HUB_ADD) {
      EXPECT_EQ(rec.at(0).payload<StringPayload>()->string, *c.typed);
    }
    if (!c.posts.empty() && c.posts[0] == BUS_SHOW_MESSAGE) {
      EXPECT_EQ(rec.at(0).payload<MessageBoxEvent>()->text, "The port must be 1 to 65535");
      EXPECT_EQ(rec.at(0).payload<MessageBoxEvent>()->style, 516);
    }
    // The toolkit sorts the list its own way; what matters is which lines.
    std::vector<std::string> expected = before;
    // For a duplicate, refused or cancelled answer nothing is appended, so the list must equal
    // what it was before. Comparing sorted copies still catches a line that was added twice.
    if (*c.added) expected.push_back(c.added);
    std::sort(expected.begin(), expected.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, expected);
  }
}

TEST_F(ListDialogs, ManualHubsRemoveSelectedLinesByButtonOrDeleteKey) {
  app.set("/Settings/ManualHubs", "a:1,b:2,c:3,2NEpo7TZRRrLZSi2U-3yZe7d,host,h:12x");
  // Only this lookup is set, so the first check box starts ticked and the SSL one clear.
  app.set("/General/ReverseLookup", "1");
  BusRecorder rec({BUS_MANUAL_HUB_REMOVE, BUS_RENDEZVOUS_HUB_REMOVE, BUS_SHOW_MESSAGE, BUS_TOGGLE_REVERSE_LOOKUP,
                   BUS_TOGGLE_SSL_REVERSE_LOOKUP});
  ModalSteps steps;
  steps.add([&](wxDialog* d) {
    auto* reverse = XRCCTRL(*d, "reverseCheckBox", wxCheckBox);
    auto* sslReverse = XRCCTRL(*d, "sslReverseCheckBox", wxCheckBox);
    EXPECT_TRUE(reverse->GetValue());
    EXPECT_FALSE(sslReverse->GetValue());
    click(d, "delButton");  // nothing selected
    wxListBox* list = listOf(d);
    // The list allows several selections, and each call adds a line to those already selected.
    for (const char* line : {"a:1", "b:2", "c:3"}) list->SetStringSelection(line);
    click(d, "delButton");
    // One click removed all three. The rest stay sorted, with "h:12x" before "host" because a
    // colon sorts before a letter.
    EXPECT_EQ(shownLines(d), (std::vector<std::string>{"2NEpo7TZRRrLZSi2U-3yZe7d", "h:12x", "host"}));
    list->SetStringSelection("2NEpo7TZRRrLZSi2U-3yZe7d");
    list->SetStringSelection("host");
    list->SetStringSelection("h:12x");
    // Delete removes too; other keys go on to the dialog.
    press(list, WXK_DELETE);
    EXPECT_TRUE(shownLines(d).empty());
    // Each event must give one toggle post, so the repeated box gives two. A hand-made event does
    // not change the tick itself; the posts answer the event, not a new value.
    for (wxCheckBox* box : {reverse, reverse, sslReverse}) {
      // Inside this loop the name click is the event and hides the helper function of the same
      // name.
      wxCommandEvent click(wxEVT_CHECKBOX, box->GetId());
      click.SetEventObject(box);
      box->GetEventHandler()->ProcessEvent(click);
    }
    press(list, WXK_ESCAPE);  // ends the dialog: the hook passed it on
    return 0;
  });
  EXPECT_TRUE(duringModal(steps, [&] { SpecifyHubsDialogController(parent, prompts, app); }));
  settleGui(30);
  // The order follows the steps: the message, three removals by button, three by the Delete key
  // with the rendezvous hub first, then the toggles.
  ASSERT_EQ(rec.ids(), (std::vector<int>{BUS_SHOW_MESSAGE, BUS_MANUAL_HUB_REMOVE, BUS_MANUAL_HUB_REMOVE,
                                         BUS_MANUAL_HUB_REMOVE, BUS_RENDEZVOUS_HUB_REMOVE, BUS_MANUAL_HUB_REMOVE,
                                         BUS_MANUAL_HUB_REMOVE, BUS_TOGGLE_REVERSE_LOOKUP, BUS_TOGGLE_REVERSE_LOOKUP,
                                         BUS_TOGGLE_SSL_REVERSE_LOOKUP}));
  EXPECT_EQ(rec.at(0).payload<MessageBoxEvent>()->text, translate("PLEASE_SELECT_BEFORE_DELETE"));
  const std::pair<const char*, int32_t> removed[] = {{"a", 1}, {"b", 2}, {"c", 3}};
  for (int i = 0; i < 3; ++i) {
    auto p = *rec.at(i + 1).payload<HostPortPayload>();
    EXPECT_EQ(p.host, removed[i].first);
    EXPECT_EQ(p.port, removed[i].second);
  }
  EXPECT_EQ(rec.at(4).payload<StringPayload>()->string, "2NEpo7TZRRrLZSi2U-3yZe7d");
  // Selection order is the list's: "h:12x" before "host". A line the lookup
  // could not have stored is still posted as it reads.
  auto h = *rec.at(5).payload<HostPortPayload>();
  EXPECT_EQ(h.host, "h");
  EXPECT_EQ(h.port, 12);
  auto host = *rec.at(6).payload<HostPortPayload>();
  EXPECT_EQ(host.host, "host");
  // Removal fills in no default port: "host" is posted with 0, whereas adding a bare host gives it
  // 7575.
  EXPECT_EQ(host.port, 0);
}

}  // namespace
}  // namespace tw::test
