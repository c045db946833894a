// Program message blocks: exact builder output and bounds-checked readers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "link/message.h"

namespace tw {
namespace {

std::vector<uint8_t> header(uint8_t type, uint32_t body, uint32_t address = 0) {
  std::vector<uint8_t> m(33 + body, 0);
  m[0] = type;
  for (int i = 0; i < 4; ++i) m[25 + i] = uint8_t(address >> (8 * i));
  for (int i = 0; i < 4; ++i) m[29 + i] = uint8_t(body >> (8 * i));
  return m;
}

void put(std::vector<uint8_t>& m, size_t off, const std::string& s) { std::memcpy(&m[off], s.data(), s.size()); }

std::vector<uint8_t> bytesOf(const MsgPtr& m) { return std::vector<uint8_t>(m->data(), m->data() + m->size()); }

struct BuilderCase {
  const char* name;
  MsgPtr built;
  std::vector<uint8_t> expected;
};

std::vector<uint8_t> with(std::vector<uint8_t> m, size_t off, const std::string& s) {
  put(m, off, s);
  return m;
}

TEST(MessageTest, BuildersAreByteExact) {
  const std::string nick70(70, 'n'), serial200(200, 's');
  // "é" is two bytes: placed so that it straddles the 63rd byte.
  const std::string nickUtf8 = std::string(62, 'x') + "\xc3\xa9" + "tail";
  const std::string name32(32, 'd'), name40(40, 'e');

  std::vector<BuilderCase> cases;
  cases.push_back({"password without backslash", makeDevicePassword(7, "secret"),
                   with(header(MSG_DEVICE_PASSWORD, 32, 7), 33, "5ebe2294ecd0e0f08eab7690d2a6ee69")});
  cases.push_back({"password with one-character prefix", makeDevicePassword(7, "a\\pw"),
                   with(with(header(MSG_DEVICE_PASSWORD, 33, 7), 33, "8fe4c11451281c094a6578e6ddbf5eed"), 65, "a")});
  cases.push_back({"password ending with its backslash", makeDevicePassword(9, "abc\\"),
                   with(with(header(MSG_DEVICE_PASSWORD, 35, 9), 33, "d41d8cd98f00b204e9800998ecf8427e"), 65, "abc")});
  cases.push_back({"reverse client", makeReverseClient(true, "10.0.0.5", 7573),
                   with(header(MSG_ADD_REVERSE_CLIENT, 14), 33, "10.0.0.5:7573")});
  cases.push_back({"reverse client, non-ASCII host counted in UTF-8", makeReverseClient(false, "h\xc3\xa9", 1),
                   with(header(MSG_REMOVE_REVERSE_CLIENT, 6), 33, "h\xc3\xa9:1")});
  cases.push_back({"nickname and serial cut at 63 and 127",
                   makeSetDeviceNickname(0x1234, 0xabcd, 0x01020304, nick70, serial200), [&] {
                     auto m = header(MSG_SET_DEVICE_NICKNAME, 200);
                     m[33] = 0x34, m[34] = 0x12, m[35] = 0xcd, m[36] = 0xab;
                     m[37] = 4, m[38] = 3, m[39] = 2, m[40] = 1;
                     put(m, 41, std::string(63, 'n'));
                     put(m, 105, std::string(127, 's'));
                     return m;
                   }()});
  cases.push_back({"nickname cut before a split character", makeSetDeviceNickname(0, 0, 0, nickUtf8, ""),
                   with(header(MSG_SET_DEVICE_NICKNAME, 200), 41, std::string(62, 'x'))});
  cases.push_back({"debug name of 32 bytes has no terminator", makeSetDebugLevel(3, name32), [&] {
                     auto m = with(header(MSG_SET_DEBUG_LEVEL, 33), 34, name32);
                     m[33] = 3;
                     return m;
                   }()});
  cases.push_back({"debug name longer than 32 bytes is cut", makeSetDebugLevel(1, name40), [&] {
                     auto m = with(header(MSG_SET_DEBUG_LEVEL, 33), 34, std::string(32, 'e'));
                     m[33] = 1;
                     return m;
                   }()});
  cases.push_back({"hello", makeHello("Ann", "box"), with(with(header(MSG_HELLO, 128), 33, "Ann"), 97, "box")});
  cases.push_back({"hello names cut at 63", makeHello(std::string(80, 'u'), std::string(64, 'c')),
                   with(with(header(MSG_HELLO, 128), 33, std::string(63, 'u')), 97, std::string(63, 'c'))});
  cases.push_back({"ping", makePing(), header(MSG_PING, 0)});
  cases.push_back({"use device", makeUseDevice(0x55), header(MSG_USE_DEVICE, 0, 0x55)});
  cases.push_back({"time reply", makeTimeReply(0x11223344), [] {
                     auto m = header(MSG_TIME_REPLY, 4);
                     m[33] = 0x44, m[34] = 0x33, m[35] = 0x22, m[36] = 0x11;
                     return m;
                   }()});
  cases.push_back({"port power widened", makePortPower(12, 1), [] {
                     auto m = header(MSG_PORT_POWER, 4, 12);
                     m[33] = 1;
                     return m;
                   }()});
  cases.push_back({"ignore device without serial writes no serial", makeIgnoreDevice(1, 2, false, "SER"), [] {
                     auto m = header(MSG_IGNORE_DEVICE, 133);
                     m[33] = 1, m[35] = 2;
                     return m;
                   }()});
  cases.push_back({"ignore device by serial", makeIgnoreDevice(1, 2, true, "SER"), [] {
                     auto m = with(header(MSG_IGNORE_DEVICE, 133), 38, "SER");
                     m[33] = 1, m[35] = 2, m[37] = 1;
                     return m;
                   }()});
  cases.push_back({"custom event", makeDeviceCustomEvent("ev"), with(header(MSG_DEVICE_CUSTOM_EVENT, 3), 33, "ev")});
  cases.push_back({"rename has no terminator", makeRenameServer("hub"), with(header(MSG_RENAME_SERVER, 3), 33, "hub")});
  cases.push_back({"toggle rendezvous", makeToggleSkyreach(true), [] {
                     auto m = header(MSG_TOGGLE_SKYREACH, 1);
                     m[33] = 1;
                     return m;
                   }()});
  cases.push_back({"unignore", makeUnignoreDevice("a/b"), with(header(MSG_UNIGNORE_DEVICE, 4), 33, "a/b")});

  for (const auto& c : cases) EXPECT_EQ(bytesOf(c.built), c.expected) << c.name;
}

TEST(MessageTest, ReadersStopAtFieldAndBlockEnds) {
  // A 64-byte text field filled to its last byte reads as exactly 64 bytes.
  Msg full(MSG_DEVICE_INFO, 226);
  std::memset(full.data() + 37, 'v', 64);
  full.data()[101] = 'P';
  EXPECT_EQ(full.text(37, 64), std::string(64, 'v'));

  // A text that runs to the block end stops there, whatever the field width.
  Msg tail(MSG_SERVER_NOTICE, 3);
  std::memcpy(tail.data() + 33, "abc", 3);
  EXPECT_EQ(tail.text(33, 256), "abc");
  EXPECT_EQ(tail.restText(33), "abc");
  EXPECT_EQ(tail.text(36, 10), "");

  // Past the block: defaults, never a read outside it.
  EXPECT_EQ(tail.u32(34), 0u);
  EXPECT_EQ(tail.u16(35), 0u);
  EXPECT_EQ(tail.u8(36), 0u);
  EXPECT_FALSE(tail.flag(1000));
  EXPECT_EQ(tail.u64(30), 0u);
  EXPECT_EQ(tail.bytes(34, 4), (std::vector<uint8_t>{'b', 'c', 0, 0}));
  EXPECT_EQ(tail.i32(SIZE_MAX - 1), 0);

  // Optional tails by body length.
  Msg reply(MSG_HELLO_REPLY, 187);
  EXPECT_FALSE(reply.bodyHas(188));
  EXPECT_EQ(reply.type(), MSG_HELLO_REPLY);
  EXPECT_EQ(reply.bodyLength(), 187u);
  EXPECT_EQ(reply.size(), 220u);
}

TEST(MessageTest, Utf8CutBacksOffToCharacterStart) {
  const std::string s = "ab\xe2\x82\xac" "c";  // a, b, euro sign (3 bytes), c
  EXPECT_EQ(utf8CutLength(s, 2), 2u);
  EXPECT_EQ(utf8CutLength(s, 3), 2u);
  EXPECT_EQ(utf8CutLength(s, 4), 2u);
  EXPECT_EQ(utf8CutLength(s, 5), 5u);
  EXPECT_EQ(utf8CutLength(s, 100), 6u);
}

TEST(MessageTest, IsochCompleteLayout) {
  const uint8_t reserved[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  auto m = makeIsochComplete(5, reserved, {{4, 3, 0}, {4, 2, 1}}, std::vector<uint8_t>(8, 0xee));
  EXPECT_EQ(m->bodyLength(), 12u + 24u + 8u);
  EXPECT_EQ(m->u32(33), 5u);
  EXPECT_EQ(m->bytes(37, 8), std::vector<uint8_t>(reserved, reserved + 8));
  EXPECT_EQ(m->u32(45 + 12 + 8), 1u);
  EXPECT_EQ(m->u8(45 + 24), 0xee);
}

}  // namespace
}  // namespace tw
