// "GET CLIENT STATE" and "HELP": the exact bytes a front-end compares and a
// person reads.
#include <cstdio>
#include <future>

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "common/xml_attr.h"
#include "platform/ipc.h"
#include "tests/control/ipc_fixture.h"

using namespace tw;
using namespace tw::test;

namespace {

// Checks the XML report of servers and devices and the help text, both compared as exact bytes
// where possible. Tests fill the application's state through addServer and addDevice, adjust the
// events these return, and then ask for the report. It is compared with a literal, parsed back
// into events, given to a second XML parser, or measured against the size limit of the socket.
// Auto-use marks and the on/off words in the help come from settings, so those tests change the
// configuration between requests.
class IpcStateReportTest : public IpcWorld {};

// Gives connection 1 the address that the expected report shows in its ip attribute.
class IpManager : public ConnectionManagerBase {
 public:
  wxString getConnectionIpAsString(int id) override { return id == 1 ? "10.0.0.1" : ""; }
  wxString getSSLPeerInfoString(int) override { return ""; }
};

// Attribute order, indentation and the final line end are all part of the comparison, so a change
// to how a connection is printed has to be made here too. Device lines are inserted in front of
// the indented closing server tag.
const char* const kOneServer =
    "<state>\n"
    "    <server>\n"
    "        <connection connectionId=\"1\" secure=\"false\" serverMajor=\"0\" serverMinor=\"0\" "
    "serverRevision=\"0\" remoteAdmin=\"false\" serverName=\"Hub\" interfaceName=\"\" hostname=\"hub\" "
    "serverSerial=\"SER-Hub\" state=\"3\" connectedTime=\"1970-01-01T00:00:00\" host=\"hub\" port=\"7575\" "
    "error=\"false\" uuid=\"oaGhoaGhoaGhoaGhoaGhoQ==\" transportId=\"sbGxsbGxsbGxsbGxsbGxsQ==\" "
    "skyReachEnabled=\"false\" skyReachAvailable=\"false\" skyReachId=\"AAAAAAAAAAAAAAAAAAAAAA==\" "
    "skyReachPin=\"AAAAAA==\" ip=\"10.0.0.1\"/>\n"
    "    </server>\n"
    "</state>\n";

// Builds the expected line for one device, indented like the connection because the two are
// siblings. The vendor and product text is passed in already escaped, since this is output and not
// input; the fixed values have to match what addDevice fills in.
std::string deviceLine(const char* vendorProduct, uint32_t address, const char* nickname, const char* autoUse) {
  return std::string("        <device ") + vendorProduct +
         " idVendor=\"1027\" idProduct=\"24577\" address=\"" + std::to_string(address) +
         "\" connectionId=\"1\" state=\"1\" serverSerial=\"\" serverName=\"\" serverInterfaceName=\"\" "
         "deviceSerial=\"\" connectionUUID=\"EREREREREREREREREREREQ==\" "
         "boundConnectionUUID=\"AAAAAAAAAAAAAAAAAAAAAA==\" boundConnectionIp=\"AAAAAA==\" "
         "boundConnectionIp6=\"AAAAAAAAAAAAAAAAAAAAAA==\" boundClientHostname=\"\" nickname=\"" +
         nickname +
         "\" clientId=\"\" numConfigurations=\"1\" numInterfacesInFirstConfiguration=\"1\" "
         "firstInterfaceClass=\"8\" firstInterfaceSubClass=\"0\" firstInterfaceProtocol=\"0\" "
         "hideClientInfo=\"false\" autoUse=\"" +
         autoUse + "\"/>\n";
}

}  // namespace

TEST_F(IpcStateReportTest, GoldenDocuments) {
  // Without servers the root is a single self-closing element, still followed by a line end.
  EXPECT_EQ(run("GET CLIENT STATE"), "<state/>\n");

  app->connectionManager = std::make_unique<IpManager>();
  addServer(1, "hub", "Hub");
  EXPECT_EQ(run("GET CLIENT STATE"), kOneServer);

  // The name holds each of the characters that must be escaped here: quotes, ampersand and angle
  // brackets. The nickname with its accent and tick is expected as plain UTF-8, not as character
  // references.
  DeviceEvent& a = addDevice(1, 5, "Scanner \"A\" & <B>");
  a.nickname = wxString::FromUTF8("Café ✓");
  addDevice(1, 6, "Printer");
  std::string expected = kOneServer;
  // Devices come after the connection and before the closing tag, in the order they were added.
  expected.insert(expected.find("    </server>"),
                  deviceLine("vendor=\"Acme\" product=\"Scanner &quot;A&quot; &amp; &lt;B&gt;\"", 5,
                             "Café ✓", "not-set") +
                      deviceLine("vendor=\"Acme\" product=\"Printer\"", 6, "", "not-set"));
  EXPECT_EQ(run("GET CLIENT STATE"), expected);
}

TEST_F(IpcStateReportTest, TheSameStatePrintsTheSameBytesAndReadsBack) {
  ConnectionEvent& s1 = addServer(1, "hub", "Hub & \"Co\"");
  // These fields are given values other than those in the golden report, so one that is lost on
  // the way out or in does not go unnoticed behind a default.
  s1.connectedTime = 1700000000;
  s1.secure = true;
  s1.skyReachId[0] = 7;
  addServer(2, "", "Bare");
  DeviceEvent& d = addDevice(1, 5, "Scanner");
  d.clientId = "alice";
  d.boundConnectionIp = {10, 1, 2, 3};
  d.hideClientInfo = true;
  addDevice(2, 9, "Disk");
  const std::string first = run("GET CLIENT STATE");
  // Asking twice shows that nothing in the report depends on the time of the request or on how
  // often it was made.
  EXPECT_EQ(run("GET CLIENT STATE"), first);

  tinyxml2::XMLDocument doc;
  // The elements belong to doc, which therefore has to stay alive for as long as state and its
  // children are used.
  const tinyxml2::XMLElement* state = xml::parseFirstElement(doc, wxString::FromUTF8(first.c_str()));
  ASSERT_NE(state, nullptr);
  size_t servers = 0, devices = 0;
  for (const auto* server = state->FirstChildElement("server"); server;
       server = server->NextSiblingElement("server"), ++servers) {
    const tinyxml2::XMLElement* c = server->FirstChildElement("connection");
    ASSERT_NE(c, nullptr);
    const ConnectionEvent read(*c);
    // Looked up by the id that was read back, so the check does not depend on the order of the
    // servers; at() throws if that id is not in the state.
    const ConnectionState& stored = *app->connectionStates.at(read.connectionId);
    tinyxml2::XMLDocument a, b;
    // Events are compared through their printed XML, so the check covers the fields that toXml
    // writes. Each side builds its element in a document of its own.
    EXPECT_EQ(xml::printElement(*read.toXml(a)), xml::printElement(*stored.latestEvent->toXml(b)));
    auto storedDevice = stored.devices.begin();
    for (const auto* dev = c->NextSiblingElement("device"); dev; dev = dev->NextSiblingElement("device")) {
      // Stops before the iterator is dereferenced if the report has more devices than the state.
      // Walking both lists together also checks their order.
      ASSERT_NE(storedDevice, stored.devices.end());
      const DeviceEvent device(*dev);
      tinyxml2::XMLDocument x, y;
      EXPECT_EQ(xml::printElement(*device.toXml(x)), xml::printElement(*storedDevice->toXml(y)));
      ++storedDevice;
      ++devices;
    }
    // Stored devices left over here would be missing from the report.
    EXPECT_EQ(storedDevice, stored.devices.end());
  }
  // Without the counts, a report with no server elements would pass, because the loops would never
  // run.
  EXPECT_EQ(servers, 2u);
  EXPECT_EQ(devices, 2u);
}

// Any hub names its server and devices: control characters in those texts
// show as blanks, so the report stays a document every strict reader takes.
TEST_F(IpcStateReportTest, ControlCharactersOfServerTextsAreBlanksSoStrictReadersTakeTheReport) {
  // Collects 0x01 to 0x1F and 0x7F to 0x9F, which makes 31 + 33 = 64 characters. Zero is left out.
  wxString controls;
  for (int c = 0x01; c <= 0x9F; ++c)
    if (c < 0x20 || c >= 0x7F) controls += wxUniChar(c);
  // One blank for each control character, 64 in all: the texts must keep their length, so nothing
  // may be dropped or merged.
  const wxString blanks(' ', controls.length());
  ConnectionEvent& s = addServer(1, "hub" + controls, "Hub" + controls);
  s.serverSerial = "S" + controls;
  s.interfaceName = "eth0" + controls;
  s.host = "h" + controls;
  DeviceEvent& d = addDevice(1, 5, "Scanner" + controls);
  d.vendor = d.nickname = d.clientId = d.deviceSerial = d.boundClientHostname = "t" + controls;
  d.serverName = d.serverSerial = d.serverInterfaceName = "u" + controls;
  const std::string report = run("GET CLIENT STATE");

  // Only characters of XML 1.0, and none of those the text reports blank:
  // apart from the printer's own line ends, nothing below a blank, no DEL
  // and no C1 control.
  size_t refused = 0;
  // Goes through characters and not bytes, because UTF-8 uses the byte values 0x80 to 0x9F inside
  // ordinary characters such as é.
  for (wxUniChar c : wxString::FromUTF8(report.c_str())) {
    const auto v = c.GetValue();
    if (v != '\n' && (v < 0x20 || (v >= 0x7F && v <= 0x9F))) ++refused;
  }
  EXPECT_EQ(refused, 0u) << report;
  // A strict parser reads the whole document.
  FILE* parser = popen("python3 -c 'import sys, xml.etree.ElementTree as E; E.fromstring(sys.stdin.buffer.read())'",
                       "w");
  ASSERT_NE(parser, nullptr);
  std::fwrite(report.data(), 1, report.size(), parser);
  // The script raises an exception on a document it cannot parse, which ends it with a non-zero
  // status. The test therefore needs python3 on the path.
  EXPECT_EQ(pclose(parser), 0) << report;

  tinyxml2::XMLDocument doc;
  const tinyxml2::XMLElement* state = xml::parseFirstElement(doc, wxString::FromUTF8(report.c_str()));
  ASSERT_NE(state, nullptr);
  const ConnectionEvent server(*state->FirstChildElement("server")->FirstChildElement("connection"));
  // The texts are compared after parsing, so the blanks also have to survive the reading side.
  EXPECT_EQ(server.serverName, "Hub" + blanks);
  EXPECT_EQ(server.hostname, "hub" + blanks);
  EXPECT_EQ(server.serverSerial, "S" + blanks);
  const DeviceEvent device(*state->FirstChildElement("server")->FirstChildElement("device"));
  EXPECT_EQ(device.product, "Scanner" + blanks);
  for (const wxString* text : {&device.vendor, &device.nickname, &device.clientId, &device.deviceSerial,
                               &device.boundClientHostname})
    EXPECT_EQ(*text, "t" + blanks);
  EXPECT_EQ(device.serverInterfaceName, "u" + blanks);
}

TEST_F(IpcStateReportTest, AutoUseNamesTheWidestSettingThatIsOn) {
  addServer(1, "hub", "Hub");
  addDevice(1, 5, "Scanner");  // product 24577, vendor 1027
  // When several settings are on, the order is all, server, devicePort, device, port: the first of
  // these that is set is the one shown. A value of 1 turns a setting on, while 0 and "true" do
  // not. Device keys hold the product before the vendor, so 24577.1027 matches and 1027.24577 does
  // not.
  struct Case {
    std::vector<std::pair<const char*, const char*>> entries;
    const char* autoUse;
  } cases[] = {
      {{}, "not-set"},
      {{{"/AutoShare/SER-Hub.5", "1"}}, "port"},
      {{{"/AutoShare/SER-Hub.5", "0"}}, "not-set"},
      {{{"/AutoShare/SER-Hub.5", "true"}}, "not-set"},
      {{{"/AutoShare/SER-Hub.5", "1"}, {"/AutoShare/SER-Hub.24577.1027", "1"}}, "device"},
      {{{"/AutoShare/SER-Hub.24577.1027", "1"}, {"/AutoShare/SER-Hub.24577.1027.5", "1"}}, "devicePort"},
      {{{"/AutoShare/SER-Hub.1027.24577.5", "1"}}, "not-set"},  // vendor and product swapped
      {{{"/AutoShare/SER-Hub.24577.1027.5", "1"}, {"/AutoShare/SER-Hub", "1"}}, "server"},
      {{{"/AutoShare/SER-Hub", "1"}, {"/AutoShare/All", "1"}, {"/AutoShare/SER-Hub.5", "1"}}, "all"},
  };
  for (const Case& c : cases) {
    // Clears the settings of the previous row, which would otherwise still count.
    app->config.deleteGroup("/AutoShare");
    std::string label;
    for (const auto& e : c.entries) {
      app->configWriteString(e.first, e.second);
      label += std::string(e.first) + "=" + e.second + " ";
    }
    const std::string report = run("GET CLIENT STATE");
    // The quote and the closing slash are part of the search, so "device" cannot match
    // "devicePort". Only one device exists, so the match must be its own.
    EXPECT_NE(report.find(std::string("autoUse=\"") + c.autoUse + "\"/>"), std::string::npos) << label << report;
  }
}

TEST_F(IpcStateReportTest, AServerToggledThroughTheRelayShowsAsServer) {
  ConnectionEvent& s = addServer(1, "hub", "Hub");
  // The slash is also the separator in setting paths. The toggle and the report have to turn this
  // serial into the same key, or the setting would be stored but not found.
  s.serverSerial = "a/b";
  DeviceEvent& d = addDevice(1, 5, "Scanner");
  d.clientId = "someone";  // in use elsewhere: the toggle does not try to use it
  d.state = 3;
  app->bindBusHandlers();
  EXPECT_EQ(run(R"(EVT,<ToggleAutoUsePayload eventId="50" serverSerial="a/b" serverName="Hub"/>)"), "OK");
  // The OK reply comes before the toggle is carried out, so the event has to be delivered before
  // the report is taken.
  pumpPending();
  app->unbindBusHandlers();
  const std::string report = run("GET CLIENT STATE");
  EXPECT_NE(report.find("autoUse=\"server\""), std::string::npos) << report;
}

// The transport refuses a reply over its limit; a report just under it arrives
// whole, one just over it never arrives cut.
TEST_F(IpcStateReportTest, OverTheSocketTheLimitHolds) {
  ASSERT_TRUE(server->start());
  addServer(1, "hub", "Hub");
  const size_t limit = 131071;
  // Counts UTF-8 bytes, which is what goes over the socket, and not characters.
  auto reportSize = [this] { return std::string(server->clientStateXml().utf8_str()).size(); };
  uint32_t address = 1;
  while (reportSize() < limit - 2000) addDevice(1, address++, "Device");
  // Pad the last device's name until the report is exactly at the limit.
  DeviceEvent& last = app->connectionStates.at(1)->devices.back();
  // The loop stops less than 2000 bytes short of the limit, and one device line is shorter than
  // that, so the difference is not negative. Each n adds one byte: if 700 bytes are missing, 700
  // of them fill the gap.
  last.nickname = wxString('n', limit - reportSize());
  // The checks below rest on the exact size, so the test ends here if the padding missed it.
  ASSERT_EQ(reportSize(), limit);

  const std::string path = server->path();
  // The request waits on a second thread while this one pumps events, as the server answers from
  // here.
  auto ask = [&path] {
    auto reply = std::async(std::launch::async, [&path] {
      std::string out, error;
      return platform::sendRequestTo(path, "GET CLIENT STATE", out, error) ? out : "failed: " + error;
    });
    EXPECT_TRUE(pumpUntil([&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                          30000));
    return reply.get();
  };
  std::string reply = ask();
  EXPECT_EQ(reply.size(), limit);
  EXPECT_EQ(reply, std::string(server->clientStateXml().utf8_str()));

  // A single byte more gives 131072. The client then gets a short error in place of the report,
  // not its first 131071 bytes.
  last.nickname += "x";
  EXPECT_EQ(ask(), "ERROR: reply too long (131072 bytes, at most 131071)");
  server->stop();
}

class IpcHelpTest : public IpcWorld {
 protected:
  // The examples at the end of the help text print this path as the command to type.
  IpcHelpTest() { invokedAs = "/opt/tw/twui"; }
};

TEST_F(IpcHelpTest, RowsExamplesAndToggles) {
  const std::string help = run("HELP");
  // The rows show the words for the settings a new fixture starts with, such as "Turn auto-find
  // off" while auto-find is on. The text begins with a line end and has none after the last
  // example.
  const std::string expected =
      "\nTarnwell Client (v5.1.4) API commands (<> = required, [] = optional, | = OR):\n\n"
      "List devices:\n    \"LIST\"\n"
      "Get the detailed full client state as an XML Document:\n    GET CLIENT STATE\n"
      "Use a device:\n    \"USE,<address>[,password]\"\n"
      "Stop using a device:\n    \"STOP USING,<address>\"\n"
      "Stop using all devices on all clients:\n    \"STOP USING ALL\"\n"
      "Stop using all devices just for this client:\n    \"STOP USING ALL LOCAL\"\n"
      "Device Information:\n    \"DEVICE INFO,<address>\"\n"
      "Server Information:\n    \"SERVER INFO,<server name>\"\n"
      "Set device nickname:\n    \"DEVICE RENAME,<address>,<nickname>\"\n"
      "Rename server:\n    \"SERVER RENAME,<hubaddress:port>,<new name>\"\n"
      "Turn auto-use all devices on:\n    \"AUTO USE ALL\"\n"
      "Turn Auto-use all devices on this hub on/off:\n    \"AUTO USE HUB,<server name>\"\n"
      "Turn Auto-use any device on this port on/off:\n    \"AUTO USE PORT,<address>\"\n"
      "Turn Auto-use this device on any port on/off:\n    \"AUTO USE DEVICE,<address>\"\n"
      "Turn Auto-use this device on this port on/off:\n    \"AUTO USE DEVICE PORT,<address>\"\n"
      "Clear all auto-use settings:\n    \"AUTO USE CLEAR ALL\"\n"
      "Specify server to connect to:\n    \"MANUAL HUB ADD,<address>[:port] | <Skyreach address>\"\n"
      "Remove a manually specified hub:\n    \"MANUAL HUB REMOVE,<address>[:port] | <Skyreach address>\"\n"
      "Remove all manually specified hubs:\n    \"MANUAL HUB REMOVE ALL\"\n"
      "Add a reverse client to the server:\n    \"ADD REVERSE,<server serial>,<client address[:port]>\"\n"
      "Remove a reverse client from the server:\n    \"REMOVE REVERSE,<server serial>,<client address[:port]>\"\n"
      "List all reverse clients:\n    \"LIST REVERSE,<server serial>\"\n"
      "List manually specified hubs:\n    \"MANUAL HUB LIST\"\n"
      "Clear client log:\n    \"CLEAR LOG\"\n"
      "Set a custom device event:\n    \"CUSTOM EVENT,<address>,<event>\"\n"
      "Turn auto-find off:\n    \"AUTOFIND\"\n"
      "Turn reverse lookup on:\n    \"REVERSE\"\n"
      "Turn reverse SSL lookup on:\n    \"SSLREVERSE\"\n"
      "Shutdown the client:\n    \"EXIT\"\n"
      "Help:\n    \"HELP\"\n"
      "\nE.g: To get a list of devices, /opt/tw/twui -t \"LIST\""
      "\nE.g: Use a device, /opt/tw/twui -t \"USE,QNAP.114\"";
  EXPECT_EQ(help, expected);

  // Each toggle row names what the toggle would switch to now.
  app->configWriteBool("/General/AutoFind", false);
  app->configWriteString("/AutoShare/All", "1");
  app->configWriteBool("/General/ReverseLookup", true);
  app->configWriteBool("/General/SSLReverseLookup", true);
  const std::string toggled = run("HELP");
  // Each row is searched with its colon and line end, so the whole wording up to the end of the
  // line is checked.
  for (const char* row : {"Turn auto-find on:\n", "Turn auto-use all devices off:\n", "Turn reverse lookup off:\n",
                          "Turn reverse SSL lookup off:\n"})
    EXPECT_NE(toggled.find(row), std::string::npos) << row;

  // Without a setting the start-up default decides.
  app->config.deleteEntry("/General/AutoFind");
  // The stored false had to be removed first, since it gives the same row and would hide whether
  // the default is used at all.
  app->autoFindDefault = false;
  EXPECT_NE(run("HELP").find("Turn auto-find on:\n"), std::string::npos);
}
