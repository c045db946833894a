/*
 * Pins down the XML text form of the payload classes in both directions. One table gives each
 * object's exact output, which is then parsed and written again. The other tests feed hand-written
 * XML to deserialize and check how it treats odd numbers, missing attributes and broken text.
 * Objects are often filled with other values beforehand, so that a field which was reset can be
 * told from one that was never touched.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <functional>
#include <memory>
#include <string>

#include "tests/support/gtest_wx.h"
#include "common/bus_ids.h"
#include "common/payloads.h"

namespace tw {
namespace {

// Holds all five characters that XML has predefined entities for; the expected text shows each of
// them escaped.
const wxString kNasty = wxString::FromUTF8("a&b<c>d\"e'f");
// Letters outside ASCII must be written as they are, not as numeric entities.
const wxString kNonAscii = wxString::FromUTF8("Drucker Büro – 東京");

struct WriteCase {
  const char* name;
  // Called twice for each case: once for the object that is written and once for the one the text
  // is read into.
  std::function<std::unique_ptr<SerializablePayload>()> make;
  int eventId;
  const char* expected;
};

TEST(PayloadXml, SerializeWritesTheExactText) {
  const WriteCase cases[] = {
      {"StringPayload",
       [] {
         auto p = std::make_unique<StringPayload>();
         p->string = kNasty;
         return p;
       },
       BUS_TRACE_COMMAND,
       "<StringPayload eventId=\"63\" string=\"a&amp;b&lt;c&gt;d&quot;e&apos;f\"/>\n"},
      {"HostPortPayload",
       [] {
         auto p = std::make_unique<HostPortPayload>();
         p->host = "hub.example";
         p->port = 7575;
         return p;
       },
       BUS_MANUAL_HUB_ADD, "<HostPortPayload eventId=\"21\" host=\"hub.example\" port=\"7575\"/>\n"},
      {"HostPortPayload negative port",
       [] {
         auto p = std::make_unique<HostPortPayload>();
         // The host stays unset but still appears as an empty attribute, and the port keeps its
         // sign.
         p->port = -1;
         return p;
       },
       BUS_MANUAL_HUB_REMOVE, "<HostPortPayload eventId=\"22\" host=\"\" port=\"-1\"/>\n"},
      {"ReversePayload",
       [] {
         auto p = std::make_unique<ReversePayload>();
         p->serverSerial = "S1";
         p->clientHost = "10.0.0.2";
         p->clientPort = 7575;
         return p;
       },
       BUS_ADD_REVERSE_CLIENT,
       "<ReversePayload eventId=\"75\" serverSerial=\"S1\" clientHost=\"10.0.0.2\" "
       "clientPort=\"7575\"/>\n"},
      {"QualifiedAddressPayload",
       [] { return std::make_unique<QualifiedAddressPayload>(7, 3); }, BUS_USE_DEVICE,
       "<QualifiedAddressPayload eventId=\"58\" address=\"7\" connectionId=\"3\"/>\n"},
      {"AddressConnIdStringPayload",
       [] { return std::make_unique<AddressConnIdStringPayload>(4294967295u, 65535, "port=on"); },
       BUS_CUSTOM_EVENT,
       "<AddressConnIdStringPayload eventId=\"84\" address=\"4294967295\" connectionId=\"65535\" "
       "string=\"port=on\"/>\n"},
      {"SetDeviceNicknamePayload",
       [] {
         auto p = std::make_unique<SetDeviceNicknamePayload>();
         p->address = 12;
         p->connectionId = 2;
         // Ids are written in decimal: 0x1234 becomes 4660 and 0xabcd becomes 43981.
         p->idVendor = 0x1234;
         p->idProduct = 0xabcd;
         p->deviceSerial = "SN<1>";
         p->nickname = kNonAscii;
         return p;
       },
       BUS_SET_DEVICE_NICKNAME,
       "<SetDeviceNicknamePayload eventId=\"25\" address=\"12\" connectionId=\"2\" "
       "idVendor=\"4660\" idProduct=\"43981\" deviceSerial=\"SN&lt;1&gt;\" "
       "nickname=\"Drucker Büro – 東京\"/>\n"},
      {"IgnoreDevicePayload",
       [] {
         auto p = std::make_unique<IgnoreDevicePayload>();
         p->idVendor = 1;
         p->idProduct = 2;
         p->connectionId = 3;
         p->deviceSerial = "X";
         p->qualifyBySerial = true;
         return p;
       },
       BUS_IGNORE_DEVICE,
       "<IgnoreDevicePayload eventId=\"74\" idVendor=\"1\" idProduct=\"2\" connectionId=\"3\" "
       "deviceSerial=\"X\" qualifyBySerial=\"true\"/>\n"},
      {"RenameServerPayload",
       [] {
         auto p = std::make_unique<RenameServerPayload>();
         p->serverSerial = "S";
         p->serverName = "New name";
         return p;
       },
       BUS_RENAME_SERVER,
       "<RenameServerPayload eventId=\"18\" serverSerial=\"S\" serverName=\"New name\"/>\n"},
      {"ToggleAutoUsePayload",
       [] {
         auto p = std::make_unique<ToggleAutoUsePayload>();
         p->serverSerial = "S";
         p->serverName = "N";
         p->serverInterfaceName = "eth0";
         p->idProduct = 5;
         p->idVendor = 6;
         p->address = 7;
         p->connectionId = 8;
         p->state = 255;
         return p;
       },
       BUS_TOGGLE_AUTO_USE_DEVICE,
       "<ToggleAutoUsePayload eventId=\"52\" serverSerial=\"S\" serverName=\"N\" "
       "serverInterfaceName=\"eth0\" idProduct=\"5\" idVendor=\"6\" address=\"7\" "
       "connectionId=\"8\" state=\"255\"/>\n"},
      {"ToggleSkyreachPayload",
       [] {
         auto p = std::make_unique<ToggleSkyreachPayload>();
         // Set before the serial here but written after it: the class fixes the order of
         // attributes, not the caller.
         p->on = false;
         p->serverSerial = "S";
         return p;
       },
       BUS_TOGGLE_SERVER_RENDEZVOUS,
       "<ToggleSkyreachPayload eventId=\"95\" serverSerial=\"S\" on=\"false\"/>\n"},
      {"ConnectionLatencyStatisticPayload",
       [] {
         auto p = std::make_unique<ConnectionLatencyStatisticPayload>();
         p->connectionId = 4;
         // Floats are written with six decimals and a point, which is what the locale change below
         // puts to the test.
         p->latency = 12.5f;
         p->connectionName = "hub";
         return p;
       },
       BUS_CONNECTION_LATENCY,
       "<ConnectionLatencyStatisticPayload eventId=\"93\" connectionId=\"4\" latency=\"12.500000\" "
       "connectionName=\"hub\"/>\n"},
  };
  // The GUI sets the user's locale; a decimal comma must not reach the text.
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  // Copied into a string because a later setlocale call may overwrite the text the pointer refers
  // to.
  const std::string saved = previous ? previous : "C";
  // Gives null and changes nothing when the German locale is not installed; the cases then run
  // under the current one.
  const bool german = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  for (const WriteCase& c : cases) {
    auto payload = c.make();
    const wxString text = payload->serialize(c.eventId);
    EXPECT_EQ(text, wxString::FromUTF8(c.expected)) << c.name << (german ? " (de_DE)" : "");
    // Every text reads back into the same value.
    auto copy = c.make();
    ASSERT_TRUE(copy->deserialize(text)) << c.name;
    EXPECT_EQ(copy->serialize(c.eventId), text) << c.name;
  }
  std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(PayloadXml, DeserializeReadsNumbersAsThe32BitLibraryDid) {
  struct Case {
    const char* text;
    uint32_t address;
    uint16_t connectionId;
  };
  // The address keeps the low 32 bits, so -1 gives 4294967295 and 4294967296 gives 0. The
  // connection id is first clamped to a signed 32-bit number and then cut to 16 bits: 70000 -
  // 65536 = 4464, 99999999999 becomes 2147483647 and then 65535, and -99999999999 ends as 0. The
  // root's name plays no part, as "Other" and "Q" are both read.
  const Case cases[] = {
      {R"(<Other address="12x" connectionId="5"/>)", 12, 5},
      {R"(<Q address="-1" connectionId="70000"/>)", 4294967295u, 4464},
      {R"(<Q address="4294967296" connectionId="-1"/>)", 0, 65535},
      {R"(<Q address="letters" connectionId="99999999999"/>)", 0, 65535},
      {R"(<Q address="  +42" connectionId="-99999999999"/>)", 42, 0},
      {R"(<Q address="4294967295" connectionId=" 7 8"/>)", 4294967295u, 7},
      {R"(<Q address="-4294967295"/>)", 1, 0},
      {R"(<Q connectionId="3" extra="1" address="9"/>)", 9, 3},
      {R"(<Q/>)", 0, 0},
  };
  for (const Case& c : cases) {
    // Starts from values no case expects, so a missing attribute must show up as 0 and not as the
    // old value.
    QualifiedAddressPayload p(1234, 99);
    ASSERT_TRUE(p.deserialize(c.text)) << c.text;
    EXPECT_EQ(p.address, c.address) << c.text;
    EXPECT_EQ(p.connectionId, c.connectionId) << c.text;
  }
}

TEST(PayloadXml, DeserializeSetsEveryFieldAndReadsFlagsAndFloats) {
  IgnoreDevicePayload ignore;
  ignore.idVendor = 9;
  ignore.deviceSerial = "old";
  ignore.qualifyBySerial = true;
  ASSERT_TRUE(ignore.deserialize(R"(<IgnoreDevicePayload qualifyBySerial="TRUE"/>)"));
  // Attributes absent from the text reset their fields to zero or empty.
  EXPECT_EQ(ignore.idVendor, 0);
  EXPECT_EQ(ignore.deviceSerial, "");
  // Flags here depend on case: "TRUE" reads as false, unlike in the pipe's pipeBool.
  EXPECT_FALSE(ignore.qualifyBySerial);

  struct Case {
    const char* value;
    float latency;
  };
  // Leading blanks, a plus sign and an exponent are understood, text after the number is ignored,
  // and text without a number gives 0.
  const Case floats[] = {{"12.5", 12.5f}, {" -0.25ms", -0.25f}, {"abc", 0}, {"", 0},
                         {"+3", 3}, {"1e2", 100}};
  for (const Case& c : floats) {
    ConnectionLatencyStatisticPayload p;
    p.latency = 77;
    const wxString text = wxString::Format("<C latency=\"%s\"/>", c.value);
    ASSERT_TRUE(p.deserialize(text));
    EXPECT_FLOAT_EQ(p.latency, c.latency) << c.value;
  }

  // Unsigned 32-bit fields other than an address follow the signed rule.
  ReversePayload reverse;
  ASSERT_TRUE(reverse.deserialize(R"(<R clientPort="4294967295"/>)"));
  // Clamped to the largest signed value first, where an address would have kept 4294967295; -1 is
  // in range and turns into all bits set.
  EXPECT_EQ(reverse.clientPort, 2147483647u);
  ASSERT_TRUE(reverse.deserialize(R"(<R clientPort="-1"/>)"));
  EXPECT_EQ(reverse.clientPort, 4294967295u);
  ToggleAutoUsePayload toggle;
  ASSERT_TRUE(toggle.deserialize(R"(<T state="259" idVendor="-2"/>)"));
  // The state keeps only its low 8 bits: 259 - 256 = 3. In the same way the 16-bit vendor id turns
  // -2 into 65534.
  EXPECT_EQ(toggle.state, 3);
  EXPECT_EQ(toggle.idVendor, 65534);

  // Texts come back exactly, entities and non-ASCII letters included.
  SetDeviceNicknamePayload nick;
  ASSERT_TRUE(nick.deserialize(wxString::FromUTF8(
      "<X nickname=\"Büro &amp; &lt;Lab&gt; &quot;1&quot;\" deviceSerial=\" a  b \"/>")));
  EXPECT_EQ(nick.nickname, wxString::FromUTF8("Büro & <Lab> \"1\""));
  // Leading, trailing and doubled blanks inside an attribute are kept.
  EXPECT_EQ(nick.deviceSerial, " a  b ");
}

TEST(PayloadXml, MalformedTextChangesNothing) {
  // Covers empty and cut-off text, wrongly nested tags, and inputs without any root element, such
  // as a lone comment or XML declaration.
  const char* bad[] = {"", "<", "<QualifiedAddressPayload address=\"5\"",
                       "<A address=\"5\"><B></A>", "just text", "<!-- only a comment -->",
                       "<?xml version=\"1.0\"?>"};
  for (const char* text : bad) {
    QualifiedAddressPayload p(17, 4);
    // A failed parse must be noticed before the first field is assigned; otherwise a caller would
    // be left with a half-changed payload.
    EXPECT_FALSE(p.deserialize(wxString::FromUTF8(text))) << text;
    EXPECT_EQ(p.address, 17u) << text;
    EXPECT_EQ(p.connectionId, 4) << text;

    StringPayload s;
    s.string = "keep";
    EXPECT_FALSE(s.deserialize(wxString::FromUTF8(text))) << text;
    EXPECT_EQ(s.string, "keep");
  }
}

}  // namespace
}  // namespace tw
