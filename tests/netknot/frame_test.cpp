/*
 * Pins the byte layout of discovery frames, the reading of gateway replies and the numbering of
 * the device rows. A frame is a 16-byte header followed by its payload, with multi-byte fields
 * big-endian and a CRC over the payload alone. Requests are built into a buffer and parsed back,
 * while replies are assembled by hand so that single bytes can be spoiled before
 * ReadDiscoveryReply sees them. The row test needs no frames and works on plain texts.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "netknot/core/frame.h"
#include "netknot/core/reply.h"
#include "netknot/core/rows.h"

using namespace netknot;

namespace {

// The terminating NUL is left out, so a CRC over the result covers the characters alone.
std::vector<uint8_t> bytesOf(const char* s) { return {s, s + std::strlen(s)}; }

// A reply as a gateway lays it out, with the fields that tests vary.
std::vector<uint8_t> reply(size_t length, uint8_t command = 0xFF, const std::string& name = "GW-1",
                           const std::string& ip = "192.0.2.2",
                           const std::string& mac = "02:00:00:00:00:02") {
  // The buffer is built with at least 112 bytes (16 of header, 96 of payload), so the copies and
  // the CRC below stay in bounds even for reply(17). The resize at the end then cuts it to the
  // wanted length or keeps the zero padding.
  std::vector<uint8_t> b(std::max<size_t>(length, 112), 0);
  // The payload length of 96 is three 32-byte fields: name at 16, IP at 48 and MAC at 80. Bytes 12
  // to 15 are filled in once the payload is known.
  const uint8_t head[] = {0x54, 0x23, 0x10, 0x29, 0, 0, 0, 0, 1, command, 0, 96};
  std::memcpy(b.data(), head, sizeof head);
  std::memcpy(&b[16], name.data(), std::min<size_t>(name.size(), 32));
  std::memcpy(&b[48], ip.data(), std::min<size_t>(ip.size(), 32));
  std::memcpy(&b[80], mac.data(), std::min<size_t>(mac.size(), 32));
  uint32_t crc = FrameCrc32(&b[16], 96);
  b[12] = uint8_t(crc >> 24), b[13] = uint8_t(crc >> 16), b[14] = uint8_t(crc >> 8), b[15] = uint8_t(crc);
  b.resize(length);
  return b;
}

}  // namespace

TEST(Frame, CrcKnownValues) {
  auto check = bytesOf("123456789");
  // This is not the common CRC-32, which gives 0xCBF43926 for the same text. Four zero bytes
  // giving 0 also sets it apart, so a stock library routine cannot simply replace it.
  EXPECT_EQ(FrameCrc32(check.data(), check.size()), 0x2DFD2D88u);
  const uint8_t zeros[4] = {};
  EXPECT_EQ(FrameCrc32(zeros, 4), 0u);
  EXPECT_EQ(FrameCrc32(nullptr, 0), 0u);
}

TEST(Frame, BuildAndParse) {
  // The request the search sends, byte for byte.
  const uint8_t expected[20] = {0x54, 0x23, 0x10, 0x29, 0, 0, 0, 0, 0x01, 0xFF,
                                0x00, 0x04, 0,    0,    0, 0, 0, 0, 0,    0};
  uint8_t out[100];
  // The 0xAA fill makes a write outside the frame show up.
  std::memset(out, 0xAA, sizeof out);
  // Kind 0 carries no texts, hence the null pointers: 16 header bytes plus a 4-byte kind make 20.
  // The expected CRC bytes are zero because the CRC of four zero bytes is 0.
  ASSERT_EQ(FrameBuildDiscoveryRequest(out, sizeof out, 0, 0, nullptr, nullptr), 20u);
  EXPECT_EQ(0, std::memcmp(out, expected, 20));
  EXPECT_EQ(out[20], 0xAA) << "wrote past the frame";

  // Kind 1: a 40-byte text is cut at 32, a short one is zero-padded.
  const std::string longText(40, 'L');
  std::memset(out, 0xAA, sizeof out);
  // Kind 1 adds two 32-byte texts: 16 + 4 + 32 + 32 = 84, of which 68 are payload.
  ASSERT_EQ(FrameBuildDiscoveryRequest(out, 84, 7, 1, longText.c_str(), "ab"), 84u);
  FrameHeader h;
  ASSERT_EQ(FrameParseHeader(out, 84, &h), 0);
  EXPECT_EQ(h.magic, kFrameMagic);
  EXPECT_EQ(h.id, 7u);
  EXPECT_EQ(h.version, 1);
  EXPECT_EQ(h.command, 0xFF);
  EXPECT_EQ(h.payloadLength, 68);
  EXPECT_EQ(h.crc, FrameCrc32(out + 16, 68));
  EXPECT_EQ(out[19], 1);  // kind, big-endian
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 20), 32), std::string(32, 'L'));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 52), 32), std::string("ab") + std::string(30, '\0'));

  // Too small a buffer: 0 and nothing written.
  std::memset(out, 0xAA, sizeof out);
  // Both sizes are one byte short of what the frame needs, 20 for kind 0 and 84 for kind 1.
  EXPECT_EQ(FrameBuildDiscoveryRequest(out, 19, 0, 0, nullptr, nullptr), 0u);
  EXPECT_EQ(FrameBuildDiscoveryRequest(out, 83, 0, 1, "a", "b"), 0u);
  for (uint8_t b : out) ASSERT_EQ(b, 0xAA);

  // Header fields come back in host order; 15 bytes are not a header.
  uint8_t hdr[16];
  // The length field says 0xBEEF although the CRC is taken over three bytes: FrameSetCrc uses the
  // length it is given, and parsing a header does not compare the two.
  ASSERT_EQ(FrameBuildHeader(hdr, 0x01020304, 0x42, 0xBEEF), 16u);
  const uint8_t payload[3] = {1, 2, 3};
  FrameSetCrc(hdr, payload, 3);
  FrameHeader p{};
  EXPECT_EQ(FrameParseHeader(hdr, 15, &p), -1);
  // p started zeroed, so a magic of 0 shows that the refused header was not copied into it.
  EXPECT_EQ(p.magic, 0u);
  ASSERT_EQ(FrameParseHeader(hdr, 16, &p), 0);
  EXPECT_EQ(p.magic, 0x54231029u);
  EXPECT_EQ(p.id, 0x01020304u);
  EXPECT_EQ(p.version, 1);
  EXPECT_EQ(p.command, 0x42);
  EXPECT_EQ(p.payloadLength, 0xBEEF);
  EXPECT_EQ(p.crc, FrameCrc32(payload, 3));
}

// In these cases the datagram's length and its command decide whether a reply is reported; a
// changed magic or CRC does not stop it. Replies of 112 bytes or more pass, and 111 is too short
// because the MAC field ends at byte 112.
TEST(Reply, ReadingTable) {
  auto badMagic = reply(112);
  badMagic[0] = 0x00;
  auto badCrc = reply(112);
  badCrc[15] ^= 0xFF;
  auto latin1 = reply(112, 0xFF, "Caf\xE9");
  auto name32 = reply(112, 0xFF, std::string(32, 'N'));
  auto longReply = reply(200, 0xFF, "GW-1", "192.0.2.2", "02:00:00:00:00:02");
  // Non-zero bytes behind the MAC field must not turn up in any of the texts.
  for (size_t i = 112; i < 200; ++i) longReply[i] = 0x5A;

  struct Case {
    const char* what;
    std::vector<uint8_t> datagram;
    bool reported;
    const char* name;  // widened
  } cases[] = {
      {"16 bytes", reply(16), false, ""},
      {"17 bytes", reply(17), false, ""},
      {"111 bytes: MAC cut short", reply(111), false, ""},
      {"full 112", reply(112), true, "GW-1"},
      {"128 bytes", reply(128), true, "GW-1"},
      {"200 bytes, read as 128", longReply, true, "GW-1"},
      {"command 0xFE", reply(112, 0xFE), false, ""},
      {"wrong magic", badMagic, true, "GW-1"},
      {"wrong CRC", badCrc, true, "GW-1"},
      {"32-byte name without NUL", name32, true, "NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN"},
      {"Latin-1 byte", latin1, true, "Caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DiscoveryReply r;
    ASSERT_EQ(ReadDiscoveryReply(c.datagram.data(), c.datagram.size(), &r), c.reported);
    if (!c.reported) continue;
    std::string name, ip, mac;
    // Widening reads each byte as Latin-1 and yields UTF-8, so the single byte E9 becomes the two
    // bytes C3 A9.
    WidenAscii(r.name.c_str(), name);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(WidenAscii(r.ip.c_str(), ip), 9u);
    EXPECT_EQ(ip, "192.0.2.2");
    WidenAscii(r.mac.c_str(), mac);
    EXPECT_EQ(mac, "02:00:00:00:00:02");
  }
}

TEST(Rows, SameMacSharesARowAndNumberingFollowsTheCount) {
  GatewayRows rows;
  auto first = rows.AddOrUpdateDevice("192.0.2.1", "GW-1", "192.0.2.2", "02:00:00:00:00:02");
  EXPECT_TRUE(first.added);
  // The MAC alone is the key. A repeat replaces the IP but keeps the first name, and the differing
  // first argument does not make a new row.
  auto again = rows.AddOrUpdateDevice("198.51.100.1", "GW-TWIN", "192.0.2.77", "02:00:00:00:00:02");
  EXPECT_FALSE(again.added);
  EXPECT_EQ(again.row, 0u);
  ASSERT_EQ(rows.rows().size(), 1u);
  EXPECT_EQ(rows.rows()[0].name, "GW-1");
  EXPECT_EQ(rows.rows()[0].ip, "192.0.2.77");
  // MACs compare exactly: case differs, so another row.
  rows.AddOrUpdateDevice("", "x", "1", "02:00:00:00:00:0A");
  rows.AddOrUpdateDevice("", "x", "1", "02:00:00:00:00:0a");
  ASSERT_EQ(rows.rows().size(), 3u);

  // Three rows exist already, so seven new keys make ten. A number is the row count after adding,
  // padded to two digits: the ninth row gets "09", the tenth "10".
  for (int i = 4; i <= 10; ++i) rows.AddOrUpdateDevice("", "g", "ip", std::to_string(i).c_str());
  ASSERT_EQ(rows.rows().size(), 10u);
  EXPECT_EQ(rows.rows()[0].number, "01");
  EXPECT_EQ(rows.rows()[8].number, "09");
  EXPECT_EQ(rows.rows()[9].number, "10");

  rows.Clear();
  EXPECT_TRUE(rows.rows().empty());
  rows.AddOrUpdateDevice("", "GW-1", "192.0.2.2", "02:00:00:00:00:02");
  EXPECT_EQ(rows.rows()[0].number, "01");
}
