// The pop-up menus' state and commands, over a fake tree, scripted prompts and
// the bus.
#include <gtest/gtest.h>

#include "common/bus.h"
#include "common/bus_values.h"
#include "common/payloads.h"
#include "common/utils.h"
#include "dialogs/wx_dialogs.h"
#include "gui/logic/menu_commands.h"
#include "resources/language.h"
#include "tests/guilogic/fake_tree_view.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/bus_recorder.h"
#include "tests/support/pump.h"
#include "tests/support/scripted_prompts.h"

namespace tw {
namespace {

using test::BusRecorder;
using test::FakeTreeView;

const std::vector<int> kIds = {BUS_USE_DEVICE,         BUS_STOP_USING_DEVICE,        BUS_PERFORM_STOP_USING_DEVICE,
                               BUS_SHOW_MESSAGE,       BUS_SET_DEVICE_NICKNAME,      BUS_CUSTOM_EVENT,
                               BUS_IGNORE_DEVICE_REQUEST, BUS_TOGGLE_AUTO_USE_HUB,   BUS_TOGGLE_AUTO_USE_DEVICE,
                               BUS_APP_EXIT_REQUEST,   BUS_TOGGLE_AUTOFIND};

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    setLanguage("EN-US");
    tree.addRoot();
    hub = addServer(1, "Hub", 4, 2, 0);
    free1 = addDevice(1, 11, "Webcam", 1);
    free2 = addDevice(1, 12, "Keyboard", 1);
    mine = addDevice(1, 13, "Mouse", 3, true);
    theirs = addDevice(1, 14, "Printer", 3, false);
  }
  TreeItem addServer(uint16_t id, const wxString& name, int major, int minor, int revision) {
    ConnectionEvent e;
    e.connectionId = id;
    e.serverName = name;
    e.serverSerial = "SN" + wxString::Format("%u", id);
    e.state = 3;
    e.serverMajor = major;
    e.serverMinor = minor;
    e.serverRevision = revision;
    tree.onConnection(e);
    return tree.serverItem(id);
  }
  TreeItem addDevice(uint16_t conn, uint32_t address, const wxString& product, uint8_t state, bool byMe = false) {
    DeviceEvent d;
    d.connectionId = conn;
    d.address = address;
    d.product = product;
    d.vendor = "Acme";
    d.idVendor = 0x1234;
    d.idProduct = 0xabcd;
    d.state = state;
    d.serverSerial = "SN1";
    d.serverName = "Hub";
    d.connectionUUID[0] = 1;
    d.boundConnectionUUID[0] = byMe ? 1 : 2;
    if (state & 2 && !byMe) d.clientId = "Lab User (labuser)";
    tree.onDevice(d);
    for (TreeItem i : view.children(tree.serverItem(conn)))
      if (static_cast<DeviceTreeItemData*>(view.data(i))->event.address == address) return i;
    return nullptr;
  }
  DeviceEvent& data(TreeItem item) { return static_cast<DeviceTreeItemData*>(view.data(item))->event; }
  void select(std::vector<TreeItem> items, TreeItem focus) {
    view.selected = std::move(items);
    view.focus = focus;
  }
  void run(const char* item) {
    commands.run(item, takeSnapshot(view));
    test::pumpPending();
  }
  std::vector<uint32_t> addresses(int id) {
    std::vector<uint32_t> out;
    for (auto& r : rec.of(id)) out.push_back(r.payload<QualifiedAddressPayload>()->address);
    return out;
  }
  wxString lastMessage() {
    auto m = rec.of(BUS_SHOW_MESSAGE);
    return m.empty() ? wxString() : m.back().payload<MessageBoxEvent>()->text;
  }

  FakeTreeView view;
  test::FakeApplication app;
  Translator tr = [](const wxString& k) { return translate(k); };
  ServerTree tree{view, app, tr};
  test::ScriptedPrompts prompts;
  // The product's factory; these commands open no dialog (the window tests
  // open them).
  WxDialogs dialogs{prompts};
  MenuCommands commands{CommandContext{app, prompts, dialogs, tr, false, nullptr}};
  MenuCommands adminCommands{CommandContext{app, prompts, dialogs, tr, true, nullptr}};
  BusRecorder rec{kIds};
  TreeItem hub, free1, free2, mine, theirs;
};

TEST_F(Commands, UseOrStopFollowsTheFocusedDevice) {
  // Focused free, another selected device mine: one use only.
  select({free1, mine, free2}, free1);
  run("shareMenuItem");
  EXPECT_EQ(addresses(BUS_USE_DEVICE), (std::vector<uint32_t>{11, 12}));
  EXPECT_TRUE(rec.of(BUS_STOP_USING_DEVICE).empty());
  rec.clear();
  // Focused mine: stop every selected device of mine, leave the free ones.
  select({free1, mine}, mine);
  run("shareMenuItem");
  EXPECT_EQ(addresses(BUS_STOP_USING_DEVICE), (std::vector<uint32_t>{13}));
  EXPECT_TRUE(rec.of(BUS_USE_DEVICE).empty());
  rec.clear();
  // No focused device: the first selected one is the reference.
  select({mine, free1}, hub);
  run("shareMenuItem");
  EXPECT_EQ(addresses(BUS_STOP_USING_DEVICE), (std::vector<uint32_t>{13}));
}

TEST_F(Commands, SomeoneElsesDeviceKickedOrDescribed) {
  select({theirs}, theirs);
  prompts.button("yesNo", wxNO);
  adminCommands.run("shareMenuItem", takeSnapshot(view));
  prompts.button("yesNo", wxYES);
  adminCommands.run("shareMenuItem", takeSnapshot(view));
  test::pumpPending();
  ASSERT_EQ(prompts.seen.size(), 2u);
  EXPECT_EQ(prompts.seen[0].text, "Are you sure you want to disconnect Lab User (labuser) from Printer?");
  EXPECT_EQ(prompts.seen[0].caption, "Tarnwell Client");
  EXPECT_EQ(addresses(BUS_PERFORM_STOP_USING_DEVICE), (std::vector<uint32_t>{14}));
  // Without administrator mode the command describes the device.
  rec.clear();
  run("shareMenuItem");
  EXPECT_TRUE(lastMessage().StartsWith("VENDOR: Acme\nPRODUCT: Printer"));
  EXPECT_TRUE(rec.of(BUS_PERFORM_STOP_USING_DEVICE).empty());
}

TEST_F(Commands, ADeviceDeletedDuringItsKickQuestion) {
  select({theirs}, theirs);
  prompts.button("yesNo", wxYES, [&] {
    DeviceEvent gone = data(theirs);
    gone.state = 0;
    tree.onDevice(gone);  // the report arrives while the box is open
  });
  adminCommands.run("shareMenuItem", takeSnapshot(view));
  test::pumpPending();
  // The answer still goes to the device it was asked about; no item is touched.
  EXPECT_EQ(addresses(BUS_PERFORM_STOP_USING_DEVICE), (std::vector<uint32_t>{14}));
  EXPECT_EQ(view.children(hub).size(), 3u);
}

TEST_F(Commands, PropertiesTextByteForByte) {
  DeviceEvent d;
  d.vendor = "Acme";
  d.product = "Printer";
  d.idVendor = 0x4b3;
  d.idProduct = 0x3fa;
  d.address = 21;
  d.deviceSerial = "X1";
  d.state = 3;
  d.boundConnectionUUID[0] = 2;
  d.clientId = "bob";
  d.boundClientHostname = "pc1";
  d.boundConnectionIp = {10, 0, 0, 7};
  EXPECT_EQ(MenuCommands::propertiesText(d, tr),
            "VENDOR: Acme\nPRODUCT: Printer\nVENDOR ID: 0x04B3\nPRODUCT ID: 0x03FA\nSERIAL: X1\nADDRESS: 21\n\n"
            "Being used by:\n\nUSER: bob\nHOST: pc1\nIP: 10.0.0.7\n");
  d.deviceSerial.clear();
  d.clientId.clear();
  d.boundClientHostname.clear();
  d.boundConnectionIp = {};
  d.boundConnectionIp6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(MenuCommands::propertiesText(d, tr),
            "VENDOR: Acme\nPRODUCT: Printer\nVENDOR ID: 0x04B3\nPRODUCT ID: 0x03FA\nADDRESS: 21\n\n"
            "Being used by:\n\nIP: 2001:db8::1\n");
  d.state = 1;
  EXPECT_EQ(MenuCommands::propertiesText(d, tr).AfterLast('\n'), translate("NO_ONE_IS_USING_THIS_DEVICE"));
}

TEST_F(Commands, Nickname) {
  select({free1}, free1);
  data(free1).nickname = "cam";
  struct Case {
    std::optional<wxString> answer;
    bool qualifyByAddress;
    int posts;
    const char* message;
  } cases[] = {
      {wxString("a,b"), false, 0, "NICKNAME_COMMA_ERROR"},
      {wxString("cam"), false, 0, nullptr},
      {std::nullopt, false, 0, nullptr},
      {wxString(""), false, 1, nullptr},
      {wxString("Desk"), true, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.value_or("<cancel>"));
    rec.clear();
    data(free1).deviceSerial = "S9";
    app.set("/General/QualifyNicknameByAddress", c.qualifyByAddress ? "1" : "0");
    prompts.text("text", c.answer);
    run("deviceNicknameMenuItem");
    EXPECT_EQ(prompts.seen.back().initial, "cam");
    auto posts = rec.of(BUS_SET_DEVICE_NICKNAME);
    ASSERT_EQ(static_cast<int>(posts.size()), c.posts);
    if (c.message) {
      EXPECT_EQ(lastMessage(), translate(c.message));
    }
    if (c.posts) {
      auto p = *posts[0].payload<SetDeviceNicknamePayload>();
      EXPECT_EQ(p.nickname, *c.answer);
      EXPECT_EQ(p.address, 11u);
      EXPECT_EQ(p.idVendor, c.qualifyByAddress ? 0xFFFF : 0x1234);
      EXPECT_EQ(p.deviceSerial, c.qualifyByAddress ? "" : "S9");
    }
  }
}

TEST_F(Commands, CustomEventIsRememberedAndCancelPostsNothing) {
  select({free1}, free1);
  prompts.text("text", wxString("beep"));
  run("deviceCustomEventHandlerMenuItem");
  prompts.text("text", std::nullopt);
  run("deviceCustomEventHandlerMenuItem");
  prompts.text("text", wxString(""));
  run("deviceCustomEventHandlerMenuItem");
  EXPECT_EQ(prompts.seen[0].initial, "");
  EXPECT_EQ(prompts.seen[1].initial, "beep");
  EXPECT_EQ(prompts.seen[2].initial, "beep");
  auto posts = rec.of(BUS_CUSTOM_EVENT);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].payload<AddressConnIdStringPayload>()->string, "beep");
}

TEST_F(Commands, IgnoreByVersionSerialAndAnswer) {
  select({mine}, mine);
  run("ignoreDeviceMenuItem");
  EXPECT_EQ(lastMessage(), translate("STOP_USING_BEFORE_IGNORE_MSG"));
  EXPECT_TRUE(rec.of(BUS_IGNORE_DEVICE_REQUEST).empty());

  struct Case {
    int major, minor, revision;
    const char* serial;
    const char* kind;
    int answer;
    int posts;
    bool bySerial;
  } cases[] = {
      {3, 6, 6, "S1", "yesNo", wxYES, 1, false},   {3, 6, 6, "S1", "yesNo", wxNO, 0, false},
      {3, 6, 7, "", "yesNo", wxYES, 1, false},     {3, 6, 7, "S1", "yesNoCancel", wxYES, 1, false},
      {3, 6, 7, "S1", "yesNoCancel", wxNO, 1, true}, {3, 6, 7, "S1", "yesNoCancel", wxCANCEL, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(wxString::Format("%d.%d.%d %s %d", c.major, c.minor, c.revision, c.serial, c.answer));
    rec.clear();
    addServer(1, "Hub", c.major, c.minor, c.revision);
    data(free1).deviceSerial = c.serial;
    select({free1}, free1);
    prompts.button(c.kind, c.answer);
    run("ignoreDeviceMenuItem");
    auto posts = rec.of(BUS_IGNORE_DEVICE_REQUEST);
    ASSERT_EQ(static_cast<int>(posts.size()), c.posts);
    if (c.posts) {
      EXPECT_EQ(posts[0].payload<IgnoreDevicePayload>()->qualifyBySerial, c.bySerial);
    }
  }
  EXPECT_EQ(prompts.seen.back().initial, "All|Just This|Cancel");
}

TEST_F(Commands, ReverseClientsNeedServer245) {
  addServer(1, "Hub", 2, 4, 4);
  select({hub}, hub);
  run("reverseClientsMenuItem");
  EXPECT_EQ(lastMessage(), "Requires version 2.4.5 or later of the Server");
  EXPECT_EQ(rec.of(BUS_SHOW_MESSAGE).back().payload<MessageBoxEvent>()->style, 516);
}

TEST_F(Commands, UseAllOnAHubUsesEveryDevice) {
  select({hub}, hub);
  run("shareServerMenuItem");
  EXPECT_EQ(addresses(BUS_USE_DEVICE).size(), 4u);
}

TEST_F(Commands, PopupStateFollowsAutoUseAndSelection) {
  auto find = [](const std::vector<ItemState>& s, const char* name) {
    for (const ItemState& i : s)
      if (i.name == name) return i;
    ADD_FAILURE() << name;
    return ItemState{};
  };
  auto device = commands.deviceMenuState(data(free1), 1);
  EXPECT_FALSE(*find(device, "autoShareDeviceMenuItem").checked);
  EXPECT_TRUE(*find(device, "autoShareDeviceMenuItem").enabled);
  EXPECT_EQ(*find(device, "shareMenuItem").label, "Use this device");
  EXPECT_EQ(*find(commands.deviceMenuState(data(mine), 1), "shareMenuItem").label, "Stop using this device");
  EXPECT_EQ(*find(commands.deviceMenuState(data(theirs), 1), "shareMenuItem").label, "In use elsewhere...");
  EXPECT_EQ(*find(adminCommands.deviceMenuState(data(theirs), 1), "shareMenuItem").label, "Disconnect from user");

  // Two selected: the single-device items are off, use stays on.
  device = commands.deviceMenuState(data(free1), 2);
  for (const char* name : {"autoShareDeviceMenuItem", "autoSharePortMenuItem", "autoShareDevicePortMenuItem",
                           "deviceNicknameMenuItem", "ignoreDeviceMenuItem", "deviceCustomEventHandlerMenuItem",
                           "devicePropertiesMenuItem"})
    EXPECT_FALSE(*find(device, name).enabled) << name;
  EXPECT_TRUE(*find(device, "shareMenuItem").enabled);

  // A device's own key checks its item only.
  app.set("/AutoShare/SN1.43981.4660.11", "1");
  device = commands.deviceMenuState(data(free1), 1);
  EXPECT_TRUE(*find(device, "autoShareDevicePortMenuItem").checked);
  EXPECT_FALSE(*find(device, "autoShareDeviceMenuItem").checked);

  // "/AutoShare/All" covers everything.
  app.set("/AutoShare/All", "1");
  device = commands.deviceMenuState(data(free1), 1);
  for (const char* name : {"autoShareDeviceMenuItem", "autoSharePortMenuItem", "autoShareDevicePortMenuItem"}) {
    EXPECT_TRUE(*find(device, name).checked) << name;
    EXPECT_FALSE(*find(device, name).enabled) << name;
  }
  EXPECT_FALSE(*find(device, "shareMenuItem").enabled);
  ConnectionEvent server = static_cast<ConnectionTreeItemData*>(view.data(hub))->event;
  auto serverState = commands.serverMenuState(server, 1);
  EXPECT_TRUE(*find(serverState, "autoShareServerMenuItem").checked);
  EXPECT_FALSE(*find(serverState, "autoShareServerMenuItem").enabled);
  // Only exactly "1" is on.
  app.set("/AutoShare/All", "true");
  EXPECT_FALSE(*find(commands.rootMenuState(), "autoShareAllMenuItem").checked);
  server.state = 4;
  EXPECT_FALSE(*find(commands.serverMenuState(server, 1), "reverseClientsMenuItem").enabled);
}

TEST_F(Commands, RootCommandsPostTheirRequests) {
  select({}, nullptr);
  run("exitMenuItem");
  run("autoFindMenuItem");
  run("autoMinimizeMenuItem");
  EXPECT_EQ(rec.ids(), (std::vector<int>{BUS_APP_EXIT_REQUEST, BUS_TOGGLE_AUTOFIND}));
  EXPECT_TRUE(rec.at(0).payload<AppExitRequestPayload>()->confirm);
  EXPECT_TRUE(app.configReadBool("/General/AutoMinimize", false));
  EXPECT_FALSE(commands.run("noSuchMenuItem", takeSnapshot(view)));
}

TEST_F(Commands, HotKeysRefuseADeviceWhoseSerialHoldsAComma) {
  select({free2, free1}, free1);
  data(free2).serverSerial = "SN,1";
  run("hotKeysMenuItem");
  EXPECT_EQ(lastMessage(), "Hot keys cannot be set for this device: its server serial contains a comma");
  EXPECT_EQ(rec.of(BUS_SHOW_MESSAGE).back().payload<MessageBoxEvent>()->style, 260);
}

}  // namespace
}  // namespace tw
