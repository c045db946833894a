// Hot keys without a window: the key commands of the main window, the stored
// records, the dialog's two lists and the registrations a press turns into
// a use or stop request.
#include <gtest/gtest.h>

#include <wx/log.h>

#include "common/bus_ids.h"
#include "gui/logic/hot_keys.h"
#include "gui/logic/keyboard_commands.h"
#include "platform/hotkeys.h"
#include "resources/language.h"
#include "tests/guilogic/fake_tree_view.h"
#include "tests/support/FakeApplication.h"

namespace tw {
namespace {

TEST(KeyCommands, TableOfCombinations) {
  using K = KeyCommand;
  struct Case {
    const char* name;
    int code;
    wxUniChar ch;
    bool alt, ctrl, shift;
    K command;
    bool passOn;
  } cases[] = {
      {"Shift+F10", WXK_F10, 0, false, false, true, K::kItemMenu, false},
      {"Ctrl+Shift+F10", WXK_F10, 0, false, true, true, K::kItemMenu, false},
      {"F10", WXK_F10, 0, false, false, false, K::kNone, true},
      {"Alt+D", 'D', 'D', true, false, false, K::kToggleDebug, true},
      {"Alt+d", 'D', 'd', true, false, false, K::kToggleDebug, true},
      {"Alt+Shift+D", 'D', 'D', true, false, true, K::kToggleDebug, true},
      {"D", 'D', 'D', false, false, false, K::kNone, true},
      {"Ctrl+D", 'D', 'D', false, true, false, K::kNone, true},
      {"Alt+C", 'C', 'C', true, false, false, K::kCustomCommand, false},
      {"Shift+F8", WXK_F8, 0, false, false, true, K::kForgetAllPasswords, false},
      {"Ctrl+Shift+F8", WXK_F8, 0, false, true, true, K::kForgetAllPasswords, false},
      {"Ctrl+F8", WXK_F8, 0, false, true, false, K::kNone, true},
      {"Shift+F9", WXK_F9, 0, false, false, true, K::kForgetDevicePassword, false},
      {"Alt+Shift+F9", WXK_F9, 0, true, false, true, K::kForgetDevicePassword, false},
      {"Alt+F4", WXK_F4, 0, true, false, false, K::kNone, true},
      {"Shift+A", 'A', 'A', false, false, true, K::kNone, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyDecision d = decideKey(c.code, c.ch, c.alt, c.ctrl, c.shift);
    EXPECT_EQ(d.command, c.command);
    EXPECT_EQ(d.passOn, c.passOn);
  }
}

TEST(KeyCommands, SavedPasswordEntryMatchesWholeKeysOnly) {
  struct Case {
    const char* list;
    bool found;
  } cases[] = {
      {"hub1.7,00aa", true},
      {"other.1,00bb,hub1.7,00aa", true},
      {"hub1.70,00aa", false},
      {"myhub1.7,00aa", false},
      {"other.1,hub1.7", false},  // a password that happens to read like the key
      {"hub1.7", true},           // a pair cut short still names the device
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(holdsSavedPassword(c.list, "hub1", 7), c.found);
  }
}

TEST(HotKeyRecords, ReadingTakesFiveTokensPerRecord) {
  struct Case {
    const char* stored;
    std::vector<HotKeyEntry> entries;
  } cases[] = {
      {"", {}},
      {"U,SN1,3,6,65,S,SN1,3,6,66", {{true, "SN1", 3, 6, 65}, {false, "SN1", 3, 6, 66}}},
      // Only an upper-case "U" uses.
      {"u,SN1,3,2,53,X,SN1,4,2,54", {{false, "SN1", 3, 2, 53}, {false, "SN1", 4, 2, 54}}},
      // A record cut short takes empty texts for what is missing.
      {"U,SN1,3,2,53,U,SN2", {{true, "SN1", 3, 2, 53}, {true, "SN2", 0, 0, 0}}},
      // Numbers read their leading digits; none gives 0.
      {"U,SN1,7x,2x,53.5", {{true, "SN1", 7, 2, 53}}},
      {"U,SN1,x,-2,+53", {{true, "SN1", 0, 0, 0}}},
      {"U,SN1,99999999999,2,53", {{true, "SN1", 4294967295u, 2, 53}}},
      // Empty tokens between commas count; a final comma adds none.
      {"U,,3,2,53,", {{true, "", 3, 2, 53}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(readHotKeys(c.stored), c.entries);
  }
}

TEST(HotKeyRecords, WritingJoinsRecordsWithoutATrailingComma) {
  EXPECT_EQ(writeHotKeys({}), "");
  std::vector<HotKeyEntry> entries{{true, "SN1", 3, 2, 53}, {false, "sn 2", 4294967295u, 6, 57}};
  const wxString stored = "U,SN1,3,2,53,S,sn 2,4294967295,6,57";
  EXPECT_EQ(writeHotKeys(entries), stored);
  EXPECT_EQ(readHotKeys(stored), entries);
}

TEST(HotKeyRecords, KeyTexts) {
  EXPECT_EQ(hotKeyText(2, '5'), "CTRL+5");
  EXPECT_EQ(hotKeyText(6, '5'), "SHIFT+CTRL+5");
  EXPECT_EQ(hotKeyText(15, '0'), "SHIFT+CTRL+ALT+WIN+0");
  EXPECT_EQ(hotKeyText(2, 'A'), "CTRL+17");
  EXPECT_EQ(parseModifiers("SHIFT+CTRL+5"), 6);
  EXPECT_EQ(parseModifiers("WIN+ALT+1"), 9);
  EXPECT_EQ(parseModifiers("ctrl+1"), 0);
  EXPECT_EQ(parseKeyCode("SHIFT+CTRL+5"), '5');
  EXPECT_EQ(parseKeyCode("7"), '7');
  EXPECT_EQ(parseKeyCode("CTRL+"), 48);
  EXPECT_EQ(parseKeyCode("CTRL+12x"), 60);
}

// ---- the dialog's two lists ---------------------------------------------------

std::vector<wxString> offered(std::initializer_list<int> digits, std::vector<wxString> extra = {}) {
  std::vector<wxString> out{"None"};
  for (int d : digits) out.push_back(wxString::Format("CTRL+%d", d));
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

TEST(HotKeyChoices, ListsOnOpening) {
  struct Case {
    const char* name;
    const char* stored;
    std::vector<wxString> use, stop;
    wxString useSelected, stopSelected;
  } cases[] = {
      {"nothing stored", "", offered({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), offered({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}),
       "None", "None"},
      // Another device's CTRL+3 is in neither list; this device's own CTRL+5
      // is only in the list of its action.
      {"keys taken", "U,SN9,1,2,51,U,SN1,3,2,53", offered({0, 1, 2, 4, 6, 7, 8, 9}, {"CTRL+5"}),
       offered({0, 1, 2, 4, 6, 7, 8, 9}), "CTRL+5", "None"},
      // SHIFT+CTRL+5 is shown as it is and leaves CTRL+5 on offer.
      {"other modifiers", "S,SN1,3,6,53", offered({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}),
       offered({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {"SHIFT+CTRL+5"}), "None", "SHIFT+CTRL+5"},
      // A lower-case "u" is a stop key; the serial is compared exactly.
      {"lower-case u", "u,SN1,3,2,55,U,sn1,3,2,56", offered({0, 1, 2, 3, 4, 5, 6, 9}),
       offered({0, 1, 2, 3, 4, 5, 6, 9}, {"CTRL+7"}), "None", "CTRL+7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HotKeyChoices choices(readHotKeys(c.stored), "SN1", 3, "None");
    EXPECT_EQ(choices.items(HotKeyChoices::kUse), c.use);
    EXPECT_EQ(choices.items(HotKeyChoices::kStop), c.stop);
    EXPECT_EQ(choices.selection(HotKeyChoices::kUse), c.useSelected);
    EXPECT_EQ(choices.selection(HotKeyChoices::kStop), c.stopSelected);
  }
}

bool holds(const HotKeyChoices& c, HotKeyChoices::List list, const wxString& text) {
  const auto& items = c.items(list);
  return std::find(items.begin(), items.end(), text) != items.end();
}

TEST(HotKeyChoices, AKeyChosenForOneActionLeavesTheOtherAndComesBack) {
  HotKeyChoices c({}, "SN1", 3, "None");
  c.select(HotKeyChoices::kUse, "CTRL+5");
  EXPECT_FALSE(holds(c, HotKeyChoices::kStop, "CTRL+5"));
  c.select(HotKeyChoices::kUse, "CTRL+6");  // CTRL+5 back, CTRL+6 gone
  EXPECT_TRUE(holds(c, HotKeyChoices::kStop, "CTRL+5"));
  EXPECT_FALSE(holds(c, HotKeyChoices::kStop, "CTRL+6"));
  c.select(HotKeyChoices::kUse, "None");
  EXPECT_TRUE(holds(c, HotKeyChoices::kStop, "CTRL+6"));
  EXPECT_EQ(c.items(HotKeyChoices::kStop).size(), 11u);
  EXPECT_EQ(c.items(HotKeyChoices::kUse).size(), 11u);
}

TEST(HotKeyChoices, TakingTheOtherListsSelectionFallsBackToNone) {
  // Stored by hand: one key for both actions, shown selected in both lists.
  HotKeyChoices c(readHotKeys("U,SN1,3,6,53,S,SN1,3,6,53"), "SN1", 3, "None");
  EXPECT_EQ(c.selection(HotKeyChoices::kStop), "SHIFT+CTRL+5");
  c.select(HotKeyChoices::kUse, "CTRL+4");
  EXPECT_EQ(c.selection(HotKeyChoices::kStop), "SHIFT+CTRL+5");
  // Chosen again for use: the stop list must not hand its action whichever
  // key sorts first.
  c.select(HotKeyChoices::kUse, "SHIFT+CTRL+5");
  EXPECT_EQ(c.selection(HotKeyChoices::kStop), "None");
  EXPECT_FALSE(holds(c, HotKeyChoices::kStop, "SHIFT+CTRL+5"));
  EXPECT_TRUE(holds(c, HotKeyChoices::kStop, "CTRL+4"));
  EXPECT_EQ(writeHotKeys(c.result()), "U,SN1,3,6,53");
}

TEST(HotKeyChoices, OkWritesEveryDevicesRecordsInOrder) {
  const wxString stored = "U,SN9,1,2,48,U,SN1,3,2,53,S,SN9,1,2,49,S,SN1,3,2,54,U,SN1,3,2,57";
  struct Case {
    const char* name;
    const char* use;
    const char* stop;
    const char* written;
  } cases[] = {
      {"None and None remove the first entry of each action",
       "None", "None", "U,SN9,1,2,48,S,SN9,1,2,49,U,SN1,3,2,57"},
      {"a change is made in place", "CTRL+7", "CTRL+6",
       "U,SN9,1,2,48,U,SN1,3,2,55,S,SN9,1,2,49,S,SN1,3,2,54,U,SN1,3,2,57"},
      {"no selection counts as None", "", "CTRL+6", "U,SN9,1,2,48,S,SN9,1,2,49,S,SN1,3,2,54,U,SN1,3,2,57"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HotKeyChoices choices(readHotKeys(stored), "SN1", 3, "None");
    choices.select(HotKeyChoices::kUse, c.use);
    choices.select(HotKeyChoices::kStop, c.stop);
    EXPECT_EQ(writeHotKeys(choices.result()), c.written);
  }
  // New keys are appended after every stored record.
  HotKeyChoices fresh(readHotKeys("U,SN9,1,2,48"), "SN1", 3, "None");
  fresh.select(HotKeyChoices::kUse, "CTRL+5");
  fresh.select(HotKeyChoices::kStop, "CTRL+6");
  EXPECT_EQ(writeHotKeys(fresh.result()), "U,SN9,1,2,48,U,SN1,3,2,53,S,SN1,3,2,54");
}

// ---- registrations ---------------------------------------------------------------

class LogLines : public wxLog {
 public:
  LogLines() : previous_(wxLog::SetActiveTarget(this)) {}
  ~LogLines() override { wxLog::SetActiveTarget(previous_); }
  std::vector<wxString> lines;

 protected:
  void DoLogRecord(wxLogLevel, const wxString& msg, const wxLogRecordInfo&) override { lines.push_back(msg); }

 private:
  wxLog* previous_;
};

class HotKeyRegistrations : public ::testing::Test {
 protected:
  void SetUp() override {
    setLanguage("EN-US");
    tree.addRoot();
  }
  void connect(uint16_t id, const wxString& serial) {
    ConnectionEvent e;
    e.connectionId = id;
    e.state = 3;
    e.serverName = "Hub";
    e.serverSerial = serial;
    tree.onConnection(e);
  }
  test::FakeTreeView view;
  test::FakeApplication app;
  ServerTree tree{view, app, [](const wxString& k) { return translate(k); }};
  platform::FakeGlobalHotKeys keys;
  HotKeyRegistry registry;
};

TEST_F(HotKeyRegistrations, UseAndStopKeysOfOneDevice) {
  registry.registerAll(keys, "U,SN1,3,6,65,u,SN1,3,6,66");
  using Key = platform::FakeGlobalHotKeys::Key;
  EXPECT_EQ(keys.held, (std::vector<Key>{{0, 6, 'A'}, {1, 6, 'B'}}));
  connect(7, "sn1");  // the serial in another case is the same server
  auto use = registry.onPress(6, 'A', tree, view);
  ASSERT_TRUE(use);
  EXPECT_EQ(use->busId, BUS_USE_DEVICE);
  EXPECT_EQ(use->address, 3u);
  EXPECT_EQ(use->connectionId, 7);
  auto stop = registry.onPress(6, 'B', tree, view);
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->busId, BUS_STOP_USING_DEVICE);
  EXPECT_FALSE(registry.onPress(2, 'A', tree, view));  // not registered
}

TEST_F(HotKeyRegistrations, ARefusedKeyIsLoggedAndTheNextTakesItsNumber) {
  keys.refuse.push_back({6, 'A'});
  LogLines log;
  registry.registerAll(keys, "U,SN1,3,6,65,S,SN1,3,6,66,U,SN2,7x,2,53");
  using Key = platform::FakeGlobalHotKeys::Key;
  EXPECT_EQ(keys.held, (std::vector<Key>{{0, 6, 'B'}, {1, 2, '5'}}));
  EXPECT_EQ(log.lines, (std::vector<wxString>{"Failed to register Hot key for server SN1 address 3"}));
  ASSERT_EQ(registry.registrations().size(), 2u);
  EXPECT_EQ(registry.registrations()[1].address, 7u);
  // The same combination twice: the second is refused like a taken one.
  registry.registerAll(keys, "U,SN1,3,2,53,S,SN1,4,2,53");
  EXPECT_EQ(keys.held, (std::vector<Key>{{0, 2, '5'}}));
}

TEST_F(HotKeyRegistrations, ACutShortRecordRegistersWithWhatItHas) {
  registry.registerAll(keys, "U,SN1,3,2,53,U,SN2");
  ASSERT_EQ(registry.registrations().size(), 2u);
  EXPECT_EQ(registry.registrations()[1].serverSerial, "SN2");
  EXPECT_EQ(registry.registrations()[1].keyCode, 0);
}

TEST_F(HotKeyRegistrations, RegisteringAgainReleasesEverythingFirst) {
  registry.registerAll(keys, "U,SN1,3,2,53,S,SN1,3,2,54");
  registry.registerAll(keys, "U,SN1,3,2,55");
  EXPECT_EQ(keys.unregistered, (std::vector<int>{0, 1}));
  using Key = platform::FakeGlobalHotKeys::Key;
  EXPECT_EQ(keys.held, (std::vector<Key>{{0, 2, '7'}}));
  registry.releaseAll(keys);
  EXPECT_TRUE(keys.held.empty());
  EXPECT_TRUE(registry.registrations().empty());
}

TEST_F(HotKeyRegistrations, APressForAServerNotInTheTreeAsksNothing) {
  registry.registerAll(keys, "U,SN1,3,2,53");
  connect(1, "SN2");
  EXPECT_FALSE(registry.onPress(2, '5', tree, view));
}

}  // namespace
}  // namespace tw
