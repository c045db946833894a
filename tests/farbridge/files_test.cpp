// farbridge's files: texts, regions, user.param, devicesRun.param, the
// agreement gate at start-up, devices.xml and the node status tail.
#include <gtest/gtest.h>

#include <regex>

#include "farbridge/core/regions.h"
#include "farbridge/core/texts.h"
#include "farbridge/core/util.h"
#include "fb_test_support.h"

using namespace farbridge;
using namespace fbtest;

namespace {

TEST(FarbridgeRegions, LookupsAndOverrides) {
  RegionTable r;
  EXPECT_EQ(RegionTable::SelectableNames().size(), 19u);
  EXPECT_EQ(RegionTable::AllNames().size(), 35u);
  EXPECT_EQ(r.RegionHostFromName("中国华东"), "r05.relay.farbridge.invalid");
  EXPECT_EQ(r.RegionHostFromName("海外东南亚2"), "r19.relay.farbridge.invalid");
  EXPECT_EQ(r.RegionHostFromName("海外中东2"), "r35.relay.farbridge.invalid");
  EXPECT_EQ(r.RegionHostFromName("nowhere"), "r05.relay.farbridge.invalid");
  EXPECT_EQ(r.RegionNameFromHost("r24.relay.farbridge.invalid"), "海外欧洲");
  EXPECT_EQ(r.RegionNameFromHost("R24.relay.farbridge.invalid"), "服务器配置错误");
  EXPECT_EQ(r.RegionIndexFromName("海外欧洲"), 1);  // shown, not selectable
  EXPECT_EQ(r.RegionIndexFromName("中国华南"), 8);
  EXPECT_EQ(r.RegionNameFromIndex(-1), "中国华东");
  EXPECT_EQ(r.RegionNameFromIndex(19), "中国华东");
  EXPECT_EQ(r.RegionNameFromIndex(18), "海外东南亚2");

  EXPECT_TRUE(r.Override("中国华东", "east.example"));
  EXPECT_EQ(r.RegionNameFromHost("east.example"), "中国华东");
  EXPECT_FALSE(r.Override("中国华北", "east.example"));                 // two rows, one host
  EXPECT_FALSE(r.Override("中国华北", "r19.relay.farbridge.invalid"));  // a default host of another row
  EXPECT_FALSE(r.Override("火星", "mars.example"));
  EXPECT_EQ(r.RegionHostFromName("中国华北"), "r01.relay.farbridge.invalid");
  ASSERT_EQ(r.Overrides().size(), 1u);
}

class UserParamTest : public TempDirTest {};

TEST_F(UserParamTest, LinesAreReadAsTheProgramReadsThem) {
  struct Case {
    const char* file;
    const char* appId;
    const char* appKey;
    uint16_t relayPort;
  };
  const Case cases[] = {
      {"appKey = abc\n", "", "abc", 7077},
      {"appKey=abc def\n", "", "abc", 7077},
      {"appKey=\nappKey=   \n", "", "", 7077},
      {" appId =x\n", "x", "", 7077},
      {"myappIdx=1\n", "", "", 7077},
      {"xxappKeyxx=1\n", "", "1", 7077},
      {"appId=a\nappKey=last", "a", "", 7077},  // last line without LF is ignored
      {"appId=a\r\nappKey=k\r\n", "a", "k", 7077},
      {"relaySrvrPort=70000\n", "", "", 7077},  // not a port: the line is left unread
      {"relaySrvrPort=8000x\n", "", "", 8000},
      {"relaySrvrPort=abc\n", "", "", 0},
  };
  for (const auto& c : cases) {
    Harness h;
    CuiCore core(h.deps());
    WriteAll("user.param", c.file);
    ASSERT_EQ(core.LoadUserParam(), 1);
    EXPECT_EQ(core.appId, c.appId) << c.file;
    EXPECT_EQ(core.appKey, c.appKey) << c.file;
    EXPECT_EQ(core.relaySrvrPort, c.relayPort) << c.file;
    EXPECT_EQ(core.pingSrvrAddr, "relay.farbridge.invalid");
    EXPECT_EQ(core.webSrvrPort, 443);
  }
}

TEST_F(UserParamTest, SaveWritesExactlyTheTenLinesPrivately) {
  Harness h;
  CuiCore core(h.deps());
  EXPECT_EQ(core.LoadUserParam(), 0);  // no file: nothing changes
  EXPECT_EQ(core.relaySrvrAddr, "");
  core.appId = "id1";
  core.appKey = "key";
  core.appSecret = "sec";
  core.localCom = "com3";
  core.relaySrvrAddr = "relay.example";
  core.relaySrvrPort = 7077;
  core.pingSrvrAddr = "ping.example";
  core.pingSrvrPort = 7078;
  core.webSrvrAddr = "web.example";
  core.webSrvrPort = 443;
  WriteAll("user.param", std::string(100, 'x'));
  ::chmod("user.param", 0644);
  ASSERT_EQ(core.SaveUserParam(), 1);
  const std::string expected =
      "appId=id1\nappKey=key\nappSecret=sec\nlocalCom=COM3\nrelaySrvrAddr=relay.example\nrelaySrvrPort=7077\n"
      "pingSrvrAddr=ping.example\npingSrvrPort=7078\nwebSrvrAddr=web.example\nwebSrvrPort=443\n";
  EXPECT_EQ(ReadAll("user.param"), expected);
  EXPECT_EQ(ModeOf("user.param"), 0600u);

  // Region overrides come back after the ten lines and are read again.
  WriteAll("user.param", expected + "region.中国华东=east.example\nregion.中国华北=east.example\n");
  Harness h2;
  CuiCore again(h2.deps());
  ASSERT_EQ(again.LoadUserParam(), 1);
  EXPECT_EQ(again.regions.RegionHostFromName("中国华东"), "east.example");
  EXPECT_EQ(again.regions.RegionHostFromName("中国华北"), "r01.relay.farbridge.invalid");
  ASSERT_EQ(again.SaveUserParam(), 1);
  EXPECT_EQ(ReadAll("user.param"), expected + "region.中国华东=east.example\n");
}

class DevicesRunParamTest : public TempDirTest {};

TEST_F(DevicesRunParamTest, RoundTripAndMalformedLines) {
  Harness h;
  CuiCore core(h.deps());
  WriteAll("devices.xml", DeviceXml({{"a", Uuid(1)}, {"b", Uuid(2)}, {"c", Uuid(3)}, {"empty", ""}}));
  ASSERT_EQ(core.LoadDevices(), 1);
  core.devices[0].protocol = PROTO_SERIAL;
  core.devices[0].baudIndex = 10;
  core.devices[1].protocol = PROTO_NET;
  core.devices[1].nicIp = "10.0.0.5";
  core.devices[2].protocol = PROTO_USB;
  core.SaveDevicesRunParam();
  EXPECT_EQ(ReadAll("devicesRun.param"), Uuid(1) + "=1@0.10.0.0.0\r\n" + Uuid(2) + "=0@10.0.0.5\r\n" + Uuid(3) +
                                             "=2@\r\n=0@0.0.0.0\r\n");

  Harness h2;
  CuiCore back(h2.deps());
  ASSERT_EQ(back.LoadDevices(), 1);
  EXPECT_EQ(back.devices[0].protocol, PROTO_SERIAL);
  EXPECT_EQ(back.devices[0].baudIndex, 10);
  EXPECT_EQ(back.devices[1].nicIp, "10.0.0.5");
  EXPECT_EQ(back.devices[2].protocol, PROTO_USB);
  EXPECT_EQ(back.devices[3].nicIp, "0.0.0.0");  // the empty uuid's line matched nothing

  WriteAll("devicesRun.param", Uuid(1) + "=1@0.14.0.0.0\r\n" +  // baud outside its list: none of the five
                                   Uuid(2) + "=0@192.168.1.9\n" +  // no CR
                                   Uuid(3) + "=0@1.2.3.4; rm -rf /\r\n" +  // not an address
                                   "FFFF=2@\r\n" +                          // unknown SN
                                   "=2@\r\n" + "xx" + Uuid(1) + "=2@\r\n");
  Harness h3;
  CuiCore third(h3.deps());
  ASSERT_EQ(third.LoadDevices(), 1);
  EXPECT_EQ(third.devices[0].protocol, PROTO_SERIAL);
  EXPECT_EQ(third.devices[0].baudIndex, 0);
  EXPECT_EQ(third.devices[1].nicIp, "192.168.1.9");
  EXPECT_EQ(third.devices[2].protocol, PROTO_NET);
  EXPECT_EQ(third.devices[2].nicIp, "0.0.0.0");
  EXPECT_EQ(third.devices[3].protocol, PROTO_NET);
}

class StartUpTest : public TempDirTest {};

TEST_F(StartUpTest, FileChecksAndTheAgreementGate) {
  struct Case {
    bool node;
    const char* policy;  // nullptr: no file
    bool agree;
    const char* message;
    CuiCore::StartResult result;
    const char* policyAfter;
    int shown;
  };
  const Case cases[] = {
      {false, "0", true, texts::kNoNodeProgram, CuiCore::StartResult::Exit0, "0", 0},
      {true, nullptr, true, texts::kNoPolicyFile, CuiCore::StartResult::Exit0, nullptr, 0},
      {true, "1 rest\n", true, nullptr, CuiCore::StartResult::GoOn, "0 rest\n", 1},
      {true, " 1", true, nullptr, CuiCore::StartResult::GoOn, " 0", 1},
      {true, "1", false, nullptr, CuiCore::StartResult::Exit0, "1", 1},
      {true, "10", true, nullptr, CuiCore::StartResult::GoOn, "10", 0},
      {true, "0", true, nullptr, CuiCore::StartResult::GoOn, "0", 0},
      {true, "2", true, nullptr, CuiCore::StartResult::GoOn, "2", 0},
      {true, "abc", true, nullptr, CuiCore::StartResult::GoOn, "abc", 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string sub = "case" + std::to_string(n++);
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    ASSERT_EQ(::chdir(sub.c_str()), 0);
    if (c.node) WriteAll("MeshlaneNode.exe", "#!/bin/sh\n");
    if (c.policy) WriteAll("user.policy", c.policy);
    Harness h;
    h.dialogs.agree = c.agree;
    CuiCore core(h.deps());
    EXPECT_EQ(core.StartUp(), c.result) << sub;
    EXPECT_EQ(h.dialogs.policyShown, c.shown) << sub;
    if (c.message) {
      ASSERT_EQ(h.view.boxes.size(), 1u) << sub;
      EXPECT_EQ(h.view.boxes[0].text, c.message);
      EXPECT_EQ(h.view.boxes[0].title, "错误");
    } else {
      EXPECT_TRUE(h.view.boxes.empty()) << sub;
    }
    if (c.policyAfter) {
      EXPECT_EQ(ReadAll("user.policy"), c.policyAfter) << sub;
    }
    bool accepted = c.shown && c.agree;
    EXPECT_EQ(Exists("clientId.salt"), accepted) << sub;
    if (accepted) {
      EXPECT_TRUE(std::regex_match(ReadAll("clientId.salt"), std::regex("^[0-9A-F]{32}$")));
      EXPECT_EQ(ModeOf("clientId.salt"), 0600u);
      EXPECT_EQ(core.salt, ReadAll("clientId.salt"));
    }
    core.StopStatusLink();
    ASSERT_EQ(::chdir(".."), 0);
  }
}

TEST_F(StartUpTest, LongSaltIsCutAt63Bytes) {
  WriteAll("MeshlaneNode.exe", "x");
  WriteAll("user.policy", "0");
  WriteAll("clientId.salt", std::string(100, 'S'));
  Harness h;
  CuiCore core(h.deps());
  ASSERT_EQ(core.StartUp(), CuiCore::StartResult::GoOn);
  EXPECT_EQ(core.salt, std::string(63, 'S'));
  EXPECT_EQ(core.selected, -1);
  EXPECT_EQ(core.running, -1);
}

class DevicesXmlTest : public TempDirTest {};

TEST_F(DevicesXmlTest, LoadRules) {
  std::vector<std::vector<std::string>> many;
  for (int i = 0; i < 513; ++i) many.push_back({"d" + std::to_string(i), Uuid(i + 1), "s.example", "x"});
  WriteAll("devices.xml", DeviceXml(many, "foo"));
  Harness h;
  CuiCore core(h.deps());
  ASSERT_EQ(core.LoadDevices(), 1);
  EXPECT_EQ(core.count, 512);
  EXPECT_EQ(h.view.entries.size(), 512u);
  EXPECT_EQ(h.view.entries[0], "1. [离线] d0");
  EXPECT_EQ(core.selected, 0);

  WriteAll("devices.xml", "<r><device><name>n</name><uuid>A1" + std::string(30, '0') +
                              "</uuid><desc>dd</desc></device><other/><device><uuid>" + std::string(31, 'F') +
                              "</uuid></device><device><uuid>" + std::string(33, 'F') + "</uuid></device></r>");
  ASSERT_EQ(core.LoadDevices(), 1);
  ASSERT_EQ(core.count, 3);
  EXPECT_EQ(core.devices[0].srvr, "r05.relay.farbridge.invalid");
  EXPECT_EQ(core.devices[0].peerId[0], 0x1A);
  EXPECT_EQ(core.devices[0].missCount, 6);
  EXPECT_EQ(core.devices[0].nicIp, "0.0.0.0");
  // Slots 1 and 2 held other devices before: a wrong-length uuid gets a zero id anyway.
  EXPECT_EQ(core.devices[1].peerId, (std::array<uint8_t, 16>{}));
  EXPECT_EQ(core.devices[2].peerId, (std::array<uint8_t, 16>{}));
  EXPECT_EQ(core.devices[3].uuid, "");  // slots past count are cleared
  EXPECT_EQ(h.view.server, "中国华东");

  for (const char* bad : {"", "<ptdev><device>", "not xml at all"}) {
    WriteAll("devices.xml", bad);
    EXPECT_EQ(core.LoadDevices(), 0) << bad;
    EXPECT_EQ(core.count, 3);
  }
  ::unlink("devices.xml");
  EXPECT_EQ(core.LoadDevices(), 0);

  WriteAll("devices.xml", "<ptdev><nothing/></ptdev>");
  ASSERT_EQ(core.LoadDevices(), 1);
  EXPECT_EQ(core.count, 0);
  EXPECT_TRUE(h.view.entries.empty());
}

TEST_F(DevicesXmlTest, SaveRoundTripKeepsValuesAndOrder) {
  WriteAll("devices.xml", DeviceXml({{"名称 &lt;1&gt;", Uuid(1), "h1.example", "描述 a&amp;b"},
                                     {"two", Uuid(2), "h2.example", "d2"}}));
  Harness h;
  CuiCore core(h.deps());
  ASSERT_EQ(core.LoadDevices(), 1);
  EXPECT_EQ(core.devices[0].name, "名称 <1>");
  core.SaveDevices();
  std::string saved = ReadAll("devices.xml");
  EXPECT_EQ(saved.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);
  EXPECT_NE(saved.find("<ptdev version=\"1.0\" describe=\"passthrough device config\">"), std::string::npos);
  size_t n = saved.find("<name>"), s = saved.find("<srvr>"), u = saved.find("<uuid>"), d = saved.find("<desc>");
  EXPECT_TRUE(n < s && s < u && u < d);
  Harness h2;
  CuiCore back(h2.deps());
  ASSERT_EQ(back.LoadDevices(), 1);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(back.devices[i].name, core.devices[i].name);
    EXPECT_EQ(back.devices[i].uuid, core.devices[i].uuid);
    EXPECT_EQ(back.devices[i].srvr, core.devices[i].srvr);
    EXPECT_EQ(back.devices[i].desc, core.devices[i].desc);
  }
}

TEST_F(DevicesXmlTest, RuntimeFieldsFollowTheirDevice) {
  WriteAll("MeshlaneNode.exe", "x");
  WriteAll("devices.xml", DeviceXml({{"a", Uuid(1)}, {"b", Uuid(2)}, {"c", Uuid(3)}}));
  Harness h;
  CuiCore core(h.deps());
  ASSERT_EQ(core.LoadDevices(), 1);
  core.devices[1].protocol = PROTO_SERIAL;
  core.devices[1].baudIndex = 7;
  core.devices[1].lanIp = "192.168.0.2";
  core.devices[1].running = true;
  core.running = 1;

  WriteAll("devices.xml", DeviceXml({{"c", Uuid(3)}, {"b", Uuid(2)}, {"new", Uuid(9)}, {"a", Uuid(1)}}));
  ASSERT_EQ(core.LoadDevices(), 1);
  EXPECT_EQ(core.running, 1);
  EXPECT_EQ(core.devices[1].protocol, PROTO_SERIAL);
  EXPECT_EQ(core.devices[1].baudIndex, 7);
  EXPECT_EQ(core.devices[1].lanIp, "192.168.0.2");
  EXPECT_TRUE(core.devices[1].running);
  EXPECT_EQ(core.devices[2].protocol, PROTO_NET);  // a new device starts zeroed
  EXPECT_EQ(core.devices[2].lanIp, "");
  EXPECT_FALSE(core.devices[0].running);

  WriteAll("devices.xml", DeviceXml({{"a", Uuid(1)}, {"c", Uuid(3)}}));
  ASSERT_EQ(core.LoadDevices(), 1);
  EXPECT_EQ(core.running, -1);
  EXPECT_FALSE(core.devices[0].running);
  EXPECT_FALSE(core.devices[1].running);
  auto calls = h.processes.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().op, "kill");  // no kept process: stopped by name
  EXPECT_EQ(calls.back().file, "MeshlaneNode.exe");
  EXPECT_EQ(h.view.title, texts::kMainCaption);
}

TEST(FarbridgeListTexts, EntryAndDescription) {
  Harness h;
  CuiCore core(h.deps());
  core.count = 1;
  core.devices[0].name = "dev";
  core.devices[0].desc = "desc";
  core.devices[0].lanIp = "10.1.2.3";
  struct Case {
    int miss;
    const char* entry;
    const char* desc;
  };
  for (const Case& c : {Case{4, "1. [在线] dev", "desc [ LAN:10.1.2.3 ]"}, Case{5, "1. [离线] dev", "desc [ LAN:10.1.2.3 ]"},
                        Case{6, "1. [离线] dev", "desc"}}) {
    core.devices[0].missCount = c.miss;
    EXPECT_EQ(core.EntryText(0), c.entry);
    EXPECT_EQ(core.DescriptionText(0), c.desc);
  }
  core.devices[0].missCount = 0;
  core.devices[0].lanIp.clear();
  EXPECT_EQ(core.DescriptionText(0), "desc");
}

class StatusTailTest : public TempDirTest {};

TEST_F(StatusTailTest, TailRules) {
  uint32_t last = 0;
  EXPECT_FALSE(ReadStatusTail("mnd.run.status", last));  // no file
  std::string big = "first line cut\n";
  while (big.size() < 5000) big += "line " + std::to_string(big.size()) + "\n";
  big.resize(5000);
  WriteAll("mnd.run.status", big);
  auto text = ReadStatusTail("mnd.run.status", last);
  ASSERT_TRUE(text);
  std::string window = big.substr(5000 - 4095);
  EXPECT_EQ(*text, window.substr(window.find('\n') + 1));
  EXPECT_EQ(last, 5000u);
  EXPECT_FALSE(ReadStatusTail("mnd.run.status", last));  // unchanged length

  WriteAll("mnd.run.status", std::string(5000, 'x'));  // no line break in the window
  last = 0;
  text = ReadStatusTail("mnd.run.status", last);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "");

  WriteAll("mnd.run.status", "a\n");
  last = 0;
  EXPECT_EQ(*ReadStatusTail("mnd.run.status", last), "a\n");
  WriteAll("mnd.run.status", "a\nb\xff\xc3(\n");
  EXPECT_EQ(*ReadStatusTail("mnd.run.status", last), "a\nb\xEF\xBF\xBD\xEF\xBF\xBD(\n");
  EXPECT_FALSE(ReadStatusTail("mnd.run.status", last));
  WriteAll("mnd.run.status", "");
  EXPECT_FALSE(ReadStatusTail("mnd.run.status", last));  // nothing read
}

TEST(FarbridgeHelpers, KeyValueAndPeerId) {
  std::string key = "a=b";
  std::string value;
  EXPECT_EQ(SplitKeyValue(key, value, '='), 0);
  EXPECT_EQ(key, "a");
  key = "ab";
  EXPECT_EQ(SplitKeyValue(key, value, '='), -1);
  key = "a=";
  EXPECT_EQ(SplitKeyValue(key, value, '='), -2);
  key = "a= \t";
  EXPECT_EQ(SplitKeyValue(key, value, '='), -3);
  EXPECT_EQ(MatchKey(" appId ", "appId"), 0);
  EXPECT_EQ(MatchKey("x", "appId"), -1);
  EXPECT_EQ(MatchKey("myappId", "appId"), -2);
  EXPECT_EQ(MatchKey("appIdx", "appId"), -3);
  std::array<uint8_t, 16> id{};
  EXPECT_EQ(HexToPeerId("A1" + std::string(29, '0') + "f", id), 0);
  EXPECT_EQ(id[0], 0x1A);
  EXPECT_EQ(id[15], 0xF0);
  EXPECT_EQ(HexToPeerId(std::string(31, '0'), id), -1);
  for (const char* ok : {"0.0.0.0", "255.255.255.255", "10.0.0.5"}) EXPECT_TRUE(IsDottedQuad(ok)) << ok;
  for (const char* bad : {"", "1.2.3", "1.2.3.4x", "256.1.1.1", "1.2.3.4.5", "1..2.3", "0001.1.1.1", " 1.2.3.4"})
    EXPECT_FALSE(IsDottedQuad(bad)) << bad;
}

}  // namespace
