/*
 * Sends device and connection records to XML text and back, and checks the Base64 and time formats
 * those texts use. A record is printed by one helper and read by another; printing the result
 * again and comparing both texts covers whatever the writer emits, while separate checks look at
 * single fields or raw attributes. Other cases feed in damaged or oversized values and expect a
 * default or a shortened value in place of a failure.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include <tinyxml2.h>

#include "tests/support/gtest_wx.h"
#include "common/base64.h"
#include "common/connection_event.h"
#include "common/device_event.h"
#include "common/xml_attr.h"
#include "tests/support/time_zone.h"

namespace tw {
namespace {

template <class Record>
std::string print(const Record& r) {
  // The document owns the element that toXml makes, so both must live until the text has been
  // copied into the returned string. The printer runs in compact mode, without line breaks or
  // indentation, which lets tests expect an element at position 0.
  tinyxml2::XMLDocument doc;
  tinyxml2::XMLElement* el = r.toXml(doc);
  doc.InsertEndChild(el);
  tinyxml2::XMLPrinter printer(nullptr, true);
  doc.Print(&printer);
  return printer.CStr();
}

// Reads a record back from its text, the way the service front-end does.
template <class Record>
Record parse(const std::string& text) {
  tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
  EXPECT_EQ(doc.Parse(text.c_str()), tinyxml2::XML_SUCCESS) << text;
  const tinyxml2::XMLElement* el = doc.FirstChildElement();
  // A text without an element has already failed the expectation above; the default record lets
  // the test go on and report the rest.
  if (!el) return Record();
  return Record(*el);
}

// Gives the value as tinyxml2 reads it, bypassing the record classes. The text must have a root
// element, because the result of the lookup is used unchecked. The marker for an absent attribute
// keeps it apart from one that is present but empty.
std::string attr(const std::string& text, const char* name) {
  tinyxml2::XMLDocument doc;
  doc.Parse(text.c_str());
  const char* v = doc.FirstChildElement()->Attribute(name);
  return v ? v : "<missing>";
}

DeviceEvent sampleDevice() {
  DeviceEvent d;
  // Quotes, ampersand and angle brackets need escaping inside an attribute, and the umlauts take
  // more than one byte in UTF-8, so one value exercises both.
  d.vendor = wxString::FromUTF8("Ünïcode & <Sons> \"Ltd\"");
  d.product = wxString::FromUTF8("プリンター");
  d.idVendor = 0xffff;
  d.idProduct = 0x0001;
  // The largest 32-bit value; passing through a signed 32-bit number would turn it into -1.
  d.address = 4294967295u;
  d.connectionId = 65535;
  d.state = 3;
  d.serverSerial = "SER";
  d.serverName = "hub";
  d.serverInterfaceName = "eth0";
  d.deviceSerial = " spaced ";
  for (int i = 0; i < 16; ++i) {
    // The three arrays get different patterns (0 to 15, 255 down to 240, multiples of 7 up to
    // 105), so arrays mixed up between writer and reader show.
    d.connectionUUID[i] = uint8_t(i);
    d.boundConnectionUUID[i] = uint8_t(255 - i);
    d.boundConnectionIp6[i] = uint8_t(i * 7);
  }
  d.boundConnectionIp = {192, 168, 0, 1};
  d.boundClientHostname = "pc";
  d.nickname = "nick";
  d.clientId = "client";
  d.numConfigurations = 1;
  d.numInterfacesInFirstConfiguration = 2;
  d.firstInterfaceClass = 255;
  d.firstInterfaceSubClass = 4;
  d.firstInterfaceProtocol = 5;
  d.hideClientInfo = true;
  return d;
}

TEST(DeviceRecord, RoundTripKeepsEveryField) {
  const DeviceEvent d = sampleDevice();
  const std::string text = print(d);
  const DeviceEvent back = parse<DeviceEvent>(text);
  // Equal texts alone would not reveal a field that the writer leaves out, since it would be
  // absent both times. The comparisons with the source record below close that gap for the fields
  // they name.
  EXPECT_EQ(print(back), text);
  EXPECT_EQ(back.vendor, d.vendor);
  EXPECT_EQ(back.product, d.product);
  EXPECT_EQ(back.deviceSerial, " spaced ");
  EXPECT_EQ(back.address, 4294967295u);
  EXPECT_EQ(back.boundConnectionUUID, d.boundConnectionUUID);
  EXPECT_EQ(back.boundConnectionIp, d.boundConnectionIp);
  EXPECT_TRUE(back.hideClientInfo);
  // Attribute order is the declaration order.
  EXPECT_EQ(text.find("<device vendor="), 0u) << text;
  EXPECT_LT(text.find("firstInterfaceProtocol="), text.find("hideClientInfo="));
}

TEST(DeviceRecord, ZeroArraysAreWrittenInFull) {
  const std::string text = print(DeviceEvent());
  // Sixteen bytes make five groups of three and one byte over: 20 letters, then two letters and
  // two padding signs, 24 characters in all. Four bytes give 8 in the same way.
  EXPECT_EQ(attr(text, "connectionUUID"), "AAAAAAAAAAAAAAAAAAAAAA==");
  EXPECT_EQ(attr(text, "boundConnectionIp"), "AAAAAA==");
  EXPECT_EQ(attr(text, "boundConnectionIp6"), "AAAAAAAAAAAAAAAAAAAAAA==");
  EXPECT_EQ(attr(text, "hideClientInfo"), "false");
}

TEST(DeviceRecord, ReadingNeverFails) {
  const DeviceEvent empty = parse<DeviceEvent>("<device/>");
  EXPECT_EQ(print(empty), print(DeviceEvent()));

  // 16 bytes offered to the 4-byte array: the first group fits, the next not.
  const DeviceEvent d = parse<DeviceEvent>(
      R"(<x boundConnectionIp="AQIDBAUGBwgJCgsMDQ4PEA==" state="259" address="abc"
            idVendor="70000" hideClientInfo="True" connectionUUID="AQID BAUG"/>)");
  // A group is written whole or not at all: after 1, 2, 3 there is room for one byte, so the last
  // element keeps its zero.
  EXPECT_EQ(d.boundConnectionIp, (std::array<uint8_t, 4>{1, 2, 3, 0}));
  // Numbers too large for their field wrap: 259 - 256 = 3 in 8 bits, and for idVendor 70000 -
  // 65536 = 4464 in 16 bits. Text that is no number reads as 0, and "True" with a capital letter
  // does not count as true.
  EXPECT_EQ(d.state, 3);
  EXPECT_EQ(d.address, 0u);
  EXPECT_EQ(d.idVendor, 4464);
  EXPECT_FALSE(d.hideClientInfo);
  EXPECT_EQ(d.connectionUUID[2], 3);  // stopped at the blank
  EXPECT_EQ(d.connectionUUID[3], 0);
}

TEST(DeviceRecord, UseStateTellsThisClientFromOthers) {
  struct Case {
    uint8_t state;
    bool sameUuid;
    bool free, inUse, ours;
  };
  // State 3 is in use, and the two UUIDs then decide whether this client is the user. The last row
  // shows that equal UUIDs mean nothing while the state is 0.
  const Case cases[] = {{3, true, false, true, true},
                        {3, false, false, true, false},
                        {1, false, true, false, false},
                        {0, true, false, false, false}};
  for (const Case& c : cases) {
    DeviceEvent d;
    d.state = c.state;
    d.connectionUUID[0] = 1;
    d.boundConnectionUUID[0] = c.sameUuid ? 1 : 2;
    EXPECT_EQ(d.isFree(), c.free) << int(c.state);
    EXPECT_EQ(d.isInUse(), c.inUse) << int(c.state);
    EXPECT_EQ(d.isUsedByThisClient(), c.ours) << int(c.state);
  }
}

ConnectionEvent sampleConnection() {
  std::array<uint8_t, 16> uuid{}, transportId{}, skyId{};
  for (int i = 0; i < 16; ++i) {
    uuid[i] = uint8_t(i + 1);
    transportId[i] = uint8_t(0xf0 | i);
    skyId[i] = uint8_t(i * 3);
  }
  return ConnectionEvent(wxString::FromUTF8("Hub «Ost» & <Lab>"), "eth0", "hub.local",
                         "192.168.1.9", wxString::FromUTF8("SÉR\"1\""), 5, 1, 4, true, 7575,
                         false, true, 65535, -2, 1709301909, uuid, transportId, true, false,
                         skyId, {9, 8, 7, 6});
}

TEST(ConnectionRecord, RoundTripKeepsEveryField) {
  const ConnectionEvent c = sampleConnection();
  const std::string text = print(c);
  const ConnectionEvent back = parse<ConnectionEvent>(text);
  EXPECT_EQ(print(back), text);
  EXPECT_EQ(back.serverName, c.serverName);
  EXPECT_EQ(back.serverSerial, c.serverSerial);
  // The state is signed, so a negative value has to survive the text form.
  EXPECT_EQ(back.state, -2);
  EXPECT_EQ(back.connectedTime, 1709301909);
  EXPECT_EQ(back.skyReachPin, c.skyReachPin);
  EXPECT_EQ(attr(text, "connectedTime"), "2024-03-01T14:05:09");
  // 9, 8, 7 fill the first group and give "CQgH"; the remaining 6 gives "Bg==".
  EXPECT_EQ(attr(text, "skyReachPin"), "CQgHBg==");
  EXPECT_EQ(text.find("<connection connectionId=\"65535\" secure=\"true\" serverMajor=\"5\""), 0u)
      << text;
  EXPECT_LT(text.find("skyReachEnabled="), text.find("skyReachAvailable="));
}

TEST(ConnectionRecord, NoAttributesGiveDefaultsAndUnreadableTime) {
  const ConnectionEvent c = parse<ConnectionEvent>("<connection/>");
  EXPECT_EQ(c.connectedTime, -1);
  ConnectionEvent expected;
  // Set by hand so that the comparison does not depend on the time a default record starts with;
  // all other printed fields must match the defaults.
  expected.connectedTime = -1;
  EXPECT_EQ(print(c), print(expected));
  // The unreadable marker -1 is printed as the second before the epoch. The time reader turns that
  // text into -1 again, so the marker survives a round trip.
  EXPECT_EQ(attr(print(expected), "connectedTime"), "1969-12-31T23:59:59");
  EXPECT_EQ(c.state, 0);
}

TEST(ConnectionRecord, ConnectedTimeIgnoresTheTimeZone) {
  // In POSIX notation the sign is reversed: JST-9 lies nine hours east of UTC, EST5EDT five hours
  // west. A conversion through local time would print 09:00:00 for the first of these.
  for (const char* tz : {"UTC0", "JST-9", "EST5EDT"}) {
    test::TimeZone zone(tz);
    ConnectionEvent c;
    c.connectedTime = 0;
    const std::string text = print(c);
    EXPECT_EQ(attr(text, "connectedTime"), "1970-01-01T00:00:00") << tz;
    EXPECT_EQ(parse<ConnectionEvent>(text).connectedTime, 0) << tz;
  }
}

TEST(ConnectionRecord, ConnectedTimeReading) {
  struct Case {
    const char* text;
    int64_t seconds;
  };
  // Accepted times run from 0 to 2147483646; one second more, or one before the epoch, gives -1.
  // The format is exact too: a trailing blank, a missing T, a one-digit month or 30 February is
  // refused.
  const Case cases[] = {
      {"1970-01-01T00:00:00", 0},
      {"2024-03-01T14:05:09", 1709301909},
      {"2038-01-19T03:14:06", 2147483646},
      {"2038-01-19T03:14:07", -1},
      {"1969-12-31T23:59:59", -1},
      {"2024-03-01T14:05:09 ", -1},
      {"2024-03-01 14:05:09", -1},
      {"2024-02-30T00:00:00", -1},
      {"2024-3-01T14:05:09", -1},
      {"", -1},
      {"garbage", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(xml::parseTime(c.text), c.seconds) << c.text;
  }
}

TEST(Base64, EncodesAndDecodesStrictly) {
  const uint8_t bytes[] = {'f', 'o', 'o', 'b', 'a', 'r'};
  // Entry n is the encoding of the first n letters, so the table covers both padding lengths and
  // full groups.
  const char* encoded[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
  for (std::size_t n = 0; n <= 6; ++n) {
    EXPECT_EQ(base64Encode(bytes, n), encoded[n]);
    uint8_t out[8] = {};
    EXPECT_EQ(base64DecodeInto(encoded[n], out, sizeof out), n) << encoded[n];
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), std::string("foobar", n));
  }
  struct Case {
    const char* text;
    std::size_t capacity;
    std::size_t decoded;
  };
  // The result is the number of bytes written before decoding stopped, not an error code. With
  // room for 4 bytes, two groups of 3 yield 3.
  const Case cases[] = {
      {"Zm9vYmFy", 4, 3},   // the second group would not fit
      {"Zm9vYmFy", 2, 0},   // nor the first
      {"Zm9v YmFy", 8, 3},  // blank
      {"Zm9vYm", 8, 3},     // incomplete group
      {"Zg==Zm9v", 8, 1},   // nothing after padding
      {"Z===", 8, 0},
      {"Zm=v", 8, 0},
      {"Zm9v\nYmFy", 8, 3},
      {"Zm-v", 8, 0},
  };
  for (const Case& c : cases) {
    uint8_t out[8] = {};
    EXPECT_EQ(base64DecodeInto(c.text, out, c.capacity), c.decoded) << c.text;
  }
}

}  // namespace
}  // namespace tw
