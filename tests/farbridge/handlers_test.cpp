// The main dialog's handlers and the small dialogs' checks, headless: a
// recording view, scripted dialogs and recorded processes.
#include <gtest/gtest.h>

#include "farbridge/core/texts.h"
#include "fb_node_support.h"

using namespace farbridge;
using namespace fbtest;

namespace {

// Each test builds a Harness and a CuiCore on its deps, sets what the view or the scripted dialogs
// will answer, and calls a handler directly. It then reads the outcome back from the recorded
// view, the core's own fields, the recorded process calls and the files left behind. Nothing is
// shared between tests except AddDevices, which brings core and view to the same starting point.
class HandlerTest : public TempDirTest {
 protected:
  // Two devices in the table, the first selected.
  void AddDevices(CuiCore& core, RecordingView& view, int n = 2) {
    for (int i = 0; i < n; ++i) {
      PtDevice& d = core.devices[static_cast<size_t>(i)];
      d.name = "dev" + std::to_string(i + 1);
      d.uuid = Uuid(i + 1);
      d.srvr = "r05.relay.farbridge.invalid";
      d.nicIp = "0.0.0.0";
      // Six misses means offline with the LAN address hidden, so each device starts in its least
      // known state.
      d.missCount = 6;
    }
    core.count = n;
    // The selection lives in two places, the core's index and the view's list index. Tests that
    // move it change the view and then call OnLbnSelchangeDevList, so both must agree at the
    // start.
    core.selected = 0;
    core.running = -1;
    core.relaySrvrPort = 7077;
    core.appId = "app1";
    core.FillDeviceList();
    view.selected = 0;
  }
};

// The rows straddle two limits. Going from 4 to 5 misses turns the entry to offline while the
// description still shows the LAN address; only at 6 does the address go too.
TEST_F(HandlerTest, EntryAndDescriptionTexts) {
  struct Case {
    int missCount;
    const char* lanIp;
    const char* entry;
    const char* description;
  } cases[] = {
      {4, "", "1. [在线] dev1", "desc"},
      {4, "192.168.1.9", "1. [在线] dev1", "desc [ LAN:192.168.1.9 ]"},
      {5, "", "1. [离线] dev1", "desc"},
      {5, "192.168.1.9", "1. [离线] dev1", "desc [ LAN:192.168.1.9 ]"},
      {6, "192.168.1.9", "1. [离线] dev1", "desc"},
      {6, "", "1. [离线] dev1", "desc"},
  };
  for (const Case& c : cases) {
    // A fresh core for each row, so no text or count carries over from the row before.
    Harness h;
    CuiCore core(h.deps());
    AddDevices(core, h.view, 1);
    core.devices[0].desc = "desc";
    core.devices[0].missCount = c.missCount;
    core.devices[0].lanIp = c.lanIp;
    EXPECT_EQ(core.EntryText(0), c.entry) << c.missCount << " " << c.lanIp;
    EXPECT_EQ(core.DescriptionText(0), c.description) << c.missCount << " " << c.lanIp;
  }
}

TEST_F(HandlerTest, StartWithEmptyListAsksForADevice) {
  Harness h;
  CuiCore core(h.deps());
  core.FillDeviceList();
  EXPECT_EQ(h.view.controls.label, texts::kLabelIpAddress);
  EXPECT_TRUE(h.view.controls.ipShown);
  // With an empty table the click must end at the hint box, before any process is touched.
  core.OnBnClickedStartStop();
  ASSERT_EQ(h.view.boxes.size(), 1u);
  EXPECT_EQ(h.view.boxes[0].text, texts::kAddDeviceFirst);
  EXPECT_EQ(h.view.boxes[0].title, texts::kTitleHint);
  EXPECT_TRUE(h.processes.calls().empty());
}

TEST_F(HandlerTest, SerialStartAndStop) {
  // A stub under the node's name is enough, because the harness records process calls instead of
  // running them.
  WriteAll(kDefaultNodeName, "#!/bin/sh\n");
  Harness h;
  CuiCore core(h.deps());
  AddDevices(core, h.view);
  h.view.settings.protocol = PROTO_SERIAL;
  h.view.settings.comIndex = 1;
  // The view holds list positions, not values: position 10 must come out as 115200 in mnd.xml
  // below.
  h.view.settings.baudIndex = 10;
  h.view.settings.dataBitsIndex = 1;
  h.view.settings.parityIndex = 2;
  h.view.settings.stopBitsIndex = 2;
  core.OnBnClickedStartStop();
  EXPECT_TRUE(h.view.boxes.empty());
  EXPECT_EQ(h.view.title, "farbridge - 凯途数码    [已启动：串口透传@dev1]");
  EXPECT_FALSE(h.view.details.settingsEnabled);
  EXPECT_EQ(h.view.details.startLabel, texts::kButtonStop);
  EXPECT_EQ(h.view.controls.label, texts::kLabelDevCom);
  EXPECT_TRUE(h.view.controls.serialShown);
  EXPECT_FALSE(h.view.controls.ipShown);
  EXPECT_EQ(core.running, 0);
  EXPECT_TRUE(core.devices[0].running);
  // The start copies the view's choices into the device's record, which is what a later
  // reselection shows.
  EXPECT_EQ(core.devices[0].baudIndex, 10);
  EXPECT_EQ(core.devices[0].stopBitsIndex, 2);
  EXPECT_NE(ReadAll("mnd.xml").find("<band>115200</band>"), std::string::npos);
  EXPECT_TRUE(h.view.timer);

  // A second device is refused and nothing changes.
  h.view.selected = 1;
  core.OnLbnSelchangeDevList();
  EXPECT_TRUE(h.view.details.settingsEnabled);  // device 2 shows its own state
  // Taken before the refused click, so that an equal count afterwards proves no process was
  // started or stopped.
  size_t calls = h.processes.calls().size();
  core.OnBnClickedStartStop();
  ASSERT_EQ(h.view.boxes.size(), 1u);
  EXPECT_EQ(h.view.boxes[0].text, texts::kStopFirst);
  EXPECT_EQ(core.running, 0);
  EXPECT_FALSE(core.devices[1].running);
  EXPECT_EQ(h.processes.calls().size(), calls);
  EXPECT_EQ(h.view.title, "farbridge - 凯途数码    [已启动：串口透传@dev1]");

  // The started device has to be selected again before the button can stop it; from the other
  // device the same click is refused.
  h.view.selected = 0;
  core.OnLbnSelchangeDevList();
  core.OnBnClickedStartStop();
  EXPECT_EQ(h.view.title, texts::kMainCaption);
  EXPECT_TRUE(h.view.details.settingsEnabled);
  EXPECT_EQ(h.view.details.startLabel, texts::kButtonStart);
  EXPECT_EQ(core.running, -1);
  EXPECT_FALSE(core.devices[0].running);
  EXPECT_FALSE(h.view.timer);
  EXPECT_EQ(h.view.log, "");
  EXPECT_EQ(h.processes.calls().back().op, "terminate");
}

// The bad texts are a missing part, a trailing character, a part above 255 and letters. Each must
// be refused with the same hint.
TEST_F(HandlerTest, NetAddressMustReadAsAnAddress) {
  WriteAll(kDefaultNodeName, "#!/bin/sh\n");
  for (const char* bad : {"1.2.3", "1.2.3.4x", "256.1.1.1", "a.b.c.d"}) {
    Harness h;
    CuiCore core(h.deps());
    AddDevices(core, h.view);
    h.view.settings.protocol = PROTO_NET;
    h.view.settings.nicIp = bad;
    core.OnBnClickedStartStop();
    ASSERT_EQ(h.view.boxes.size(), 1u) << bad;
    EXPECT_EQ(h.view.boxes[0].text, texts::kNicIpBad);
    EXPECT_EQ(h.view.boxes[0].title, texts::kTitleHint);
    EXPECT_EQ(core.running, -1);
    EXPECT_FALSE(core.devices[0].running);
    // The refused text must not stay in the record, or a later reselection would show it as the
    // device's address.
    EXPECT_EQ(core.devices[0].nicIp, "0.0.0.0");
    EXPECT_TRUE(h.processes.calls().empty());
  }
  // The view reads an empty field as 0.0.0.0, which starts.
  Harness h;
  CuiCore core(h.deps());
  AddDevices(core, h.view);
  h.view.settings.protocol = PROTO_NET;
  h.view.settings.nicIp = "0.0.0.0";
  core.OnBnClickedStartStop();
  EXPECT_TRUE(h.view.boxes.empty());
  EXPECT_EQ(core.running, 0);
  EXPECT_NE(ReadAll("mnd.xml").find("<tun_ipaddr>0.0.0.0</tun_ipaddr>"), std::string::npos);
}

// Here the launch itself fails, after the input was accepted, so everything the start had set must
// go back: record, title, button, timer and process handle.
TEST_F(HandlerTest, FailedStartIsUndoneAndShown) {
  std::string node = UniqueName("fbnode");
  WriteAll(node, "not a program");
  ::chmod(node.c_str(), 0644);
  // Real process control instead of the recorder. Mode 0644 leaves no execute bit, and exec
  // refuses such a file even for root.
  tw::platform::PosixProcessControl procs;
  Harness h;
  CuiDeps deps = h.deps(nullptr, &procs);
  deps.nodeName = node;
  CuiCore core(deps);
  AddDevices(core, h.view);
  h.view.settings.protocol = PROTO_NET;
  h.view.settings.nicIp = "10.0.0.5";
  core.OnBnClickedStartStop();
  ASSERT_EQ(h.view.boxes.size(), 1u);
  EXPECT_EQ(h.view.boxes[0].text, texts::kStartFailed);
  EXPECT_EQ(h.view.boxes[0].title, texts::kTitleError);
  EXPECT_EQ(core.running, -1);
  EXPECT_FALSE(core.devices[0].running);
  EXPECT_EQ(core.devices[0].nicIp, "0.0.0.0");
  EXPECT_EQ(h.view.title, texts::kMainCaption);
  EXPECT_TRUE(h.view.details.settingsEnabled);
  EXPECT_EQ(h.view.details.startLabel, texts::kButtonStart);
  EXPECT_FALSE(h.view.timer);
  EXPECT_FALSE(core.nodeProcess.valid());
}

TEST_F(HandlerTest, ProtocolSwitchResetsSerialListsAndIsLostOnReselect) {
  Harness h;
  CuiCore core(h.deps());
  AddDevices(core, h.view);
  h.view.settings.protocol = PROTO_SERIAL;
  // Switching the protocol changes what the view shows, not the device's record; the record takes
  // the new value only with a start.
  core.OnCbnSelchangeProtocol();
  EXPECT_EQ(h.view.controls.label, texts::kLabelDevCom);
  EXPECT_TRUE(h.view.controls.serialShown);
  const DeviceSettings& s = h.view.serialReset;
  // Every serial list goes back to its first entry except the baud rate, which goes to position 6.
  EXPECT_EQ(std::vector<int>({s.comIndex, s.baudIndex, s.dataBitsIndex, s.parityIndex, s.stopBitsIndex}),
            std::vector<int>({0, 6, 0, 0, 0}));
  h.view.settings.protocol = PROTO_USB;
  core.OnCbnSelchangeProtocol();
  EXPECT_FALSE(h.view.controls.labelShown);
  EXPECT_FALSE(h.view.controls.ipShown);
  EXPECT_FALSE(h.view.controls.serialShown);

  // Leaving the device and coming back reloads the details from its record. The record still says
  // PROTO_NET, so the unsaved USB choice is gone.
  h.view.selected = 1;
  core.OnLbnSelchangeDevList();
  h.view.selected = 0;
  core.OnLbnSelchangeDevList();
  EXPECT_EQ(core.devices[0].protocol, PROTO_NET);
  EXPECT_EQ(h.view.details.settings.protocol, PROTO_NET);
  EXPECT_EQ(h.view.controls.label, texts::kLabelNicIp);
}

TEST_F(HandlerTest, ParamOkFillsHostsSavesAndRenewsCredentials) {
  Harness h;
  CuiCore core(h.deps());
  // Cancel first: no file, no filled hosts and no relogin may result.
  h.dialogs.paramOk = false;
  core.OnBnClickedParamSettings();
  EXPECT_FALSE(Exists("user.param"));
  EXPECT_TRUE(core.relaySrvrAddr.empty());
  EXPECT_FALSE(core.reloginRequested);

  h.dialogs.paramOk = true;
  // The port name is given in lower case to show that OK stores it in upper case, as COM4.
  h.dialogs.params = {"app2", "KEY2", "SECRET2", "com4"};
  core.OnBnClickedParamSettings();
  // The hosts were empty, so OK fills in the defaults together with their ports.
  EXPECT_EQ(core.relaySrvrAddr, kDefaultRelayHost);
  EXPECT_EQ(core.pingSrvrAddr, kDefaultRelayHost);
  EXPECT_EQ(core.webSrvrAddr, kDefaultWebHost);
  EXPECT_EQ(core.relaySrvrPort, 7077);
  EXPECT_EQ(core.pingSrvrPort, 7078);
  EXPECT_EQ(core.webSrvrPort, 443);
  EXPECT_EQ(core.appId, "app2");
  EXPECT_EQ(core.localCom, "COM4");
  // rfind with position 0 only matches at the start, so this checks that the login name begins
  // with the new app ID.
  EXPECT_EQ(core.loginUser.rfind("app2|", 0), 0u);
  EXPECT_TRUE(core.reloginRequested);
  EXPECT_NE(ReadAll("user.param").find("appId=app2\nappKey=KEY2\n"), std::string::npos);

  // Hosts already set are kept.
  core.webSrvrAddr = "web.example";
  core.webSrvrPort = 8443;
  core.OnBnClickedParamSettings();
  EXPECT_EQ(core.webSrvrAddr, "web.example");
  EXPECT_EQ(core.webSrvrPort, 8443);
}

TEST_F(HandlerTest, CloseWhileStarted) {
  WriteAll(kDefaultNodeName, "#!/bin/sh\n");
  Harness h;
  CuiCore core(h.deps());
  AddDevices(core, h.view);
  h.view.settings.nicIp = "10.0.0.5";
  core.OnBnClickedStartStop();
  ASSERT_EQ(core.running, 0);
  // Put there by hand so that the test can see which close removes it: the refused one leaves it,
  // the confirmed one deletes it.
  WriteAll("mnd.run.status", "x");
  size_t calls = h.processes.calls().size();

  h.dialogs.yes = false;
  EXPECT_FALSE(core.OnClose());
  // The question is asked once, and a No must leave the started device, the processes and the
  // files as they were.
  EXPECT_EQ(h.dialogs.questions, std::vector<std::string>{texts::kCloseWhileStarted});
  EXPECT_EQ(core.running, 0);
  EXPECT_EQ(h.processes.calls().size(), calls);
  EXPECT_FALSE(Exists("devicesRun.param"));
  EXPECT_TRUE(Exists("mnd.run.status"));

  h.dialogs.yes = true;
  EXPECT_TRUE(core.OnClose());
  // One line per device, ended by CR LF, with the address last. The first has the address taken
  // over at the start, the second its untouched 0.0.0.0.
  EXPECT_EQ(ReadAll("devicesRun.param"), Uuid(1) + "=0@10.0.0.5\r\n" + Uuid(2) + "=0@0.0.0.0\r\n");
  EXPECT_FALSE(Exists("mnd.run.status"));
  auto c = h.processes.calls();
  // A confirmed close makes exactly three more calls, in this order: terminate the started node,
  // then kill by name the node program and the client program.
  ASSERT_EQ(c.size(), calls + 3);
  EXPECT_EQ(c[calls].op, "terminate");
  EXPECT_EQ(c[calls + 1].op, "kill");
  EXPECT_EQ(c[calls + 1].file, kDefaultNodeName);
  EXPECT_EQ(c[calls + 2].op, "kill");
  EXPECT_EQ(c[calls + 2].file, kDefaultClientName);
}

TEST_F(HandlerTest, CloseWhenStoppedAsksNothing) {
  Harness h;
  CuiCore core(h.deps());
  AddDevices(core, h.view);
  EXPECT_TRUE(core.OnClose());
  EXPECT_TRUE(h.dialogs.questions.empty());
}

// An empty message means the fields pass. They are checked in the order app ID, key, secret, port,
// and the last row fails in all of them to pin that order. The port may be empty, but a device
// path is refused.
TEST_F(HandlerTest, ParamAndRenameChecks) {
  struct Case {
    CuiDialogs::Params p;
    const char* message;
  } cases[] = {
      {{"", "k", "s", ""}, texts::kAppIdEmpty},
      {{"abc 1", "k", "s", ""}, texts::kAppIdBad},
      {{"abc_1", "k", "s", ""}, texts::kAppIdBad},
      {{"abc1", "", "s", ""}, texts::kAppKeyEmpty},
      {{"abc1", "k-1", "s", ""}, "m_AppKey不正确，是否存在空格！"},
      {{"abc1", "k", "", ""}, texts::kAppSecretEmpty},
      {{"abc1", "k", "s 2", ""}, "m_AppSecret不正确，是否存在空格！"},
      {{"abc1", "k", "s", ""}, ""},
      {{"abc1", "k", "s", "COM3"}, ""},
      {{"abc1", "k", "s", "/dev/ttyUSB0"}, texts::kLocalComBad},
      {{"", "", "", "bad com"}, texts::kAppIdEmpty},  // the first failure wins
  };
  for (const Case& c : cases) EXPECT_EQ(CheckParamFields(c.p), c.message) << c.p.appId << "/" << c.p.localCom;
  EXPECT_EQ(CheckRenameFields("", "d"), texts::kNewNameEmpty);
  EXPECT_EQ(CheckRenameFields("n", ""), texts::kNewDescEmpty);
  EXPECT_EQ(CheckRenameFields("n", "d"), "");
}

TEST_F(HandlerTest, MenuCommandsAndRegions) {
  Harness h;
  // One canned reply serves each web request in this test, so the commands differ only in the path
  // they send and what they change afterwards.
  h.https.reply = {true, 200, "success"};
  CuiCore core(h.deps());
  AddDevices(core, h.view);
  core.webSrvrAddr = "web.test";
  // A host that belongs to no region, so the server text becomes the configuration error.
  core.devices[1].srvr = "unknown.host";

  // No selection: no menu.
  h.view.selected = -1;
  core.OnDevListRButtonUp(1, 1);
  EXPECT_EQ(h.dialogs.menusShown, 0);

  h.view.selected = 1;
  core.OnLbnSelchangeDevList();
  EXPECT_EQ(h.view.server, texts::kServerConfigError);
  h.dialogs.menuChoice = ID_MENU_CHANGE_SERVER;
  h.dialogs.chosenRegion = "海外东南亚2";
  core.OnDevListRButtonUp(1, 1);
  EXPECT_EQ(h.dialogs.menusShown, 1);
  EXPECT_EQ(h.dialogs.shownFor, "dev2");
  EXPECT_EQ(h.dialogs.currentRegion, texts::kServerConfigError);
  // The error text is no region name, so the lookup falls back to a valid index and the dialog
  // still has an entry to preselect.
  EXPECT_EQ(RegionTable::SelectableNames()[static_cast<size_t>(core.regions.RegionIndexFromName(h.dialogs.currentRegion))],
            "中国华北1");
  ASSERT_FALSE(h.https.paths.empty());
  // The chosen region must reach three places: the request's path, the device's record and the
  // saved devices.xml.
  EXPECT_NE(h.https.paths.back().find("r19.relay.farbridge.invalid"), std::string::npos) << h.https.paths.back();
  EXPECT_EQ(core.devices[1].srvr, "r19.relay.farbridge.invalid");
  EXPECT_NE(ReadAll("devices.xml").find("<srvr>r19.relay.farbridge.invalid</srvr>"), std::string::npos);

  h.dialogs.menuChoice = ID_MENU_RENAME;
  h.dialogs.newName = "new";
  h.dialogs.newDesc = "newdesc";
  core.OnDevListRButtonUp(1, 1);
  EXPECT_EQ(core.devices[1].name, "new");

  // Counted before the reboot command, so that Cancel can be told from OK by whether the number of
  // requests grows.
  size_t sent = h.https.paths.size();
  h.dialogs.ok = false;
  h.dialogs.menuChoice = ID_MENU_REBOOT;
  core.OnDevListRButtonUp(1, 1);
  EXPECT_EQ(h.https.paths.size(), sent);  // Cancel sends nothing
  h.dialogs.ok = true;
  core.OnDevListRButtonUp(1, 1);
  EXPECT_EQ(h.https.paths.size(), sent + 1);
  EXPECT_EQ(h.view.boxes.back().text, texts::kRebootSent);

  const auto& names = RegionTable::SelectableNames();
  EXPECT_EQ(names.size(), 19u);
  // This region name is deliberately checked to be absent from the names offered for selection.
  EXPECT_EQ(std::count(names.begin(), names.end(), "海外欧洲"), 0);
  // An index below the list does not fail; it gives a fixed default name.
  EXPECT_EQ(core.regions.RegionNameFromIndex(-1), "中国华东");
}

// At most 4095 bytes are kept, and a UTF-8 character that would cross that limit is dropped whole.
// In the first file 4094 letters leave one byte, too few for a three-byte character.
TEST_F(HandlerTest, AgreementTextIsCutAtACharacter) {
  EXPECT_EQ(ReadAgreementText("missing.txt"), "");
  std::string text(4094, 'a');
  WriteAll("a.txt", text + "协议");  // the limit falls inside the first character
  EXPECT_EQ(ReadAgreementText("a.txt"), text);
  WriteAll("b.txt", std::string(4092, 'a') + "协议");  // 4092 + 3 = 4095: whole
  EXPECT_EQ(ReadAgreementText("b.txt"), std::string(4092, 'a') + "协");
  // 0xFF can never occur in UTF-8, so it is replaced by U+FFFD, the bytes EF BF BD, and the text
  // after it is kept.
  WriteAll("c.txt", "ok\xFFok");
  EXPECT_EQ(ReadAgreementText("c.txt"), "ok\xEF\xBF\xBDok");
}

}  // namespace
