// The frame writer and reader over an in-memory transport.
#include <gtest/gtest.h>

#include <lz4.h>
#include <random>

#include "link/transport.h"
#include "tests/link/link_test_util.h"
#include "tests/support/FakeApplication.h"

namespace tw {
namespace {

using test::LogCapture;
using test::MemTransport;

MsgPtr messageOfSize(uint32_t total, bool random) {
  auto m = std::make_unique<Msg>(MSG_DRIVER_REPLY_14, total - 33, 0x77);
  std::mt19937 rng(total);
  for (uint32_t i = 33; i < total; ++i) m->data()[i] = random ? uint8_t(rng()) : uint8_t("abcabcab"[i % 8]);
  // Random messages carry a random request tag too, so nothing in them compresses.
  if (random)
    for (size_t i = 5; i < 25; ++i) m->data()[i] = uint8_t(rng());
  return m;
}

uint32_t le32(const std::vector<uint8_t>& v, size_t off) {
  return uint32_t(v[off]) | (uint32_t(v[off + 1]) << 8) | (uint32_t(v[off + 2]) << 16) | (uint32_t(v[off + 3]) << 24);
}

void putLe32(std::vector<uint8_t>& v, size_t off, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[off + i] = uint8_t(x >> (8 * i));
}

struct SizeCase {
  uint32_t size;
  bool random;
  const char* limit;  // nullptr: default
  bool compressed;
};

TEST(FrameTest, WritesEachSizeAndReadsItBack) {
  const SizeCase cases[] = {
      {33, false, nullptr, false},          // header only
      {384, false, nullptr, false},         // at the default limit: raw
      {385, false, nullptr, true},          // above it and compressible
      {385, true, nullptr, false},          // above it but LZ4 would not fit
      {0x900000, false, nullptr, true},     // the largest message
      {4096, false, "-1", false},           // -1 compares as 4294967295
      {34, false, "0", true},               // 0 compresses whatever fits
      {0x900000, true, "-1", false},
  };
  for (const auto& c : cases) {
    test::FakeApplication app;
    if (c.limit) app.set("/Transport/CompressionLimit", c.limit);
    MemTransport t(&app);
    LinkFlags flags;
    t.setConnection(&flags);
    auto m = messageOfSize(c.size, c.random);
    std::vector<uint8_t> original(m->data(), m->data() + m->size());
    GrowBuffer frame;
    ASSERT_TRUE(t.sendMsg(m, frame)) << c.size;
    EXPECT_EQ(m, nullptr) << "a sent message is freed";
    EXPECT_EQ(t.writeCalls, 1) << "one write call per frame, size " << c.size;
    EXPECT_EQ(le32(t.output, 4), c.size);
    EXPECT_EQ(le32(t.output, 0) != 0, c.compressed) << c.size << " limit " << (c.limit ? c.limit : "default");

    t.input = t.output;
    MsgPtr back = t.readMsg();
    ASSERT_NE(back, nullptr) << c.size;
    EXPECT_EQ(std::vector<uint8_t>(back->data(), back->data() + back->size()), original) << c.size;
    EXPECT_FALSE(flags.error.load());
  }
}

TEST(FrameTest, RefusesAMessageAboveTheLimit) {
  LogCapture log;
  MemTransport t;
  LinkFlags flags;
  t.setConnection(&flags);
  auto m = messageOfSize(0x900001, false);
  GrowBuffer frame;
  EXPECT_FALSE(t.sendMsg(m, frame));
  EXPECT_NE(m, nullptr) << "the caller keeps a refused message";
  EXPECT_TRUE(flags.error.load());
  EXPECT_EQ(t.writeCalls, 0);
  EXPECT_TRUE(log.has("E Msg too big (9437185 bytes) to send!")) << log.all();
}

TEST(FrameTest, RepeatsOnlyForTheRestOfAPartialWrite) {
  MemTransport t;
  t.maxWrite = 100;
  auto m = messageOfSize(250, true);
  GrowBuffer frame;
  ASSERT_TRUE(t.sendMsg(m, frame));
  EXPECT_EQ(t.writeCalls, 3);
  EXPECT_EQ(t.output.size(), 258u);
}

TEST(FrameTest, WriteFailuresAreReportedByCause) {
  struct Case {
    int errnoValue;
    bool rxEnded;
    const char* line;  // nullptr: no line
  } cases[] = {
      {ECONNRESET, false, "M Connection 4 remotely disconnected abruptly (tx)"},
      {EINTR, false, "M Connection 4 socket closed (tx)"},
      {0, false, "M Connection 4 closed (tx)"},
      {EHOSTUNREACH, false, "M Connection 4 sending msg didnt complete due to error 10065, "},
      {ECONNRESET, true, nullptr},
  };
  for (const auto& c : cases) {
    LogCapture log;
    MemTransport t;
    LinkFlags flags;
    flags.id = 4;
    flags.rxEnded = c.rxEnded;
    t.setConnection(&flags);
    t.writeFailAfter = 0;
    t.writeErrno = c.errnoValue;
    auto m = messageOfSize(40, false);
    GrowBuffer frame;
    EXPECT_FALSE(t.sendMsg(m, frame));
    EXPECT_NE(m, nullptr);
    auto lines = log.lines();
    if (c.line) {
      ASSERT_EQ(lines.size(), 1u) << log.all();
      EXPECT_EQ(lines[0], c.line);
    } else {
      EXPECT_TRUE(lines.empty()) << log.all();
    }
  }
}

TEST(FrameTest, ReadsFramesInOneBytePiecesAndSeveralInOneRead) {
  MemTransport writer;
  GrowBuffer frame;
  std::vector<std::vector<uint8_t>> sent;
  for (uint32_t size : {33u, 500u, 4000u, 40u}) {
    auto m = messageOfSize(size, size == 40);
    sent.emplace_back(m->data(), m->data() + m->size());
    ASSERT_TRUE(writer.sendMsg(m, frame));
  }
  for (size_t piece : {size_t(1), SIZE_MAX}) {
    MemTransport reader;
    reader.input = writer.output;
    reader.piece = piece;
    for (const auto& expected : sent) {
      MsgPtr m = reader.readMsg();
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(std::vector<uint8_t>(m->data(), m->data() + m->size()), expected);
    }
  }
}

std::vector<uint8_t> frameHeader(uint32_t compressed, uint32_t uncompressed) {
  std::vector<uint8_t> h(8);
  putLe32(h, 0, compressed);
  putLe32(h, 4, uncompressed);
  return h;
}

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<uint8_t> lz4(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out(LZ4_compressBound(int(data.size())));
  int n = LZ4_compress_default(reinterpret_cast<const char*>(data.data()), reinterpret_cast<char*>(out.data()),
                               int(data.size()), int(out.size()));
  out.resize(size_t(n));
  return out;
}

TEST(FrameTest, MalformedStreamsYieldNothing) {
  auto liar = test::rawMessage(MSG_PING, 0);
  putLe32(liar, 29, 0xFFFFFFF0);  // wraps to 17 in 32 bits
  auto shortBlock = test::rawMessage(MSG_PING, 60, 'q');
  auto shortBlockLz4 = lz4(std::vector<uint8_t>(shortBlock.begin(), shortBlock.begin() + 50));
  auto liarLz4 = lz4(liar);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int endErrno;
    const char* line;
  } cases[] = {
      {"compressed size too big", frameHeader(0x900001, 100), 0,
       "E Data stream corruption, compressedSize=9437185, uncompressedSize=100"},
      {"uncompressed size too big", frameHeader(0, 0x900001), 0,
       "E Data stream corruption, compressedSize=0, uncompressedSize=9437185"},
      {"garbage LZ4 block", frameHeader(6, 200) + std::vector<uint8_t>{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 0,
       "E Message decompression error (200:6:"},
      {"block decodes short", frameHeader(uint32_t(shortBlockLz4.size()), 93) + shortBlockLz4, 0,
       "E Connection 9 malformed frame: 50 bytes of data for a message of 93 bytes"},
      {"body length wraps, raw", frameHeader(0, 33) + liar, 0,
       "E Connection 9 malformed frame: 33 bytes of data for a message of 4294967313 bytes"},
      {"body length wraps, compressed", frameHeader(uint32_t(liarLz4.size()), 33) + liarLz4, 0,
       "E Connection 9 malformed frame: 33 bytes of data for a message of 4294967313 bytes"},
      {"raw frame shorter than a header", frameHeader(0, 20) + std::vector<uint8_t>(20, 0), 0,
       "E Connection 9 malformed frame: 20 bytes of data for a message of 33 bytes"},
      {"peer closes mid-header", {1, 2, 3}, 0, "M Connection 9 remotely disconnected gracefully (rx)"},
      {"peer closes mid-data", frameHeader(0, 40) + std::vector<uint8_t>(10, 0), 0,
       "M Connection 9 remotely disconnected gracefully (rx)"},
      {"reset in the size phase", {1}, ECONNRESET, "M Connection 9 remotely disconnected abruptly (rx)"},
      {"other error in the size phase", {}, EHOSTUNREACH,
       "M Connection 9 receiving msg size didnt complete due to error 10065, "},
      {"other error in the data phase", frameHeader(0, 40), EHOSTUNREACH,
       "M Connection 9 receiving msg data didnt complete due to error 10065, "},
  };
  for (const auto& c : cases) {
    LogCapture log;
    MemTransport t;
    LinkFlags flags;
    flags.id = 9;
    t.setConnection(&flags);
    t.input = c.bytes;
    t.endErrno = c.endErrno;
    EXPECT_EQ(t.readMsg(), nullptr) << c.name;
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << c.name << "\n" << log.all();
    EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << c.name << ": " << lines[0];
  }
}

TEST(FrameTest, QuietWhenTheOtherSideAlreadyEndedOrStopWasAsked) {
  {
    LogCapture log;
    MemTransport t;
    LinkFlags flags;
    flags.txEnded = true;
    t.setConnection(&flags);
    t.input = frameHeader(0, 40);
    EXPECT_EQ(t.readMsg(), nullptr);
    EXPECT_TRUE(log.lines().empty()) << log.all();
  }
  for (size_t stopAfter : {size_t(4), size_t(20)}) {  // mid-header, mid-data
    LogCapture log;
    MemTransport t;
    LinkFlags flags;
    t.setConnection(&flags);
    auto m = test::rawMessage(MSG_PING, 100);
    t.input = frameHeader(0, 133) + m;
    t.piece = 4;
    t.beforeRead = [&] {
      if (t.inPos >= stopAfter) flags.rxStop = true;
    };
    EXPECT_EQ(t.readMsg(), nullptr);
    EXPECT_TRUE(log.lines().empty()) << log.all();
  }
}

TEST(FrameTest, TimeoutsAreRetriedUntilStop) {
  MemTransport t;
  LinkFlags flags;
  t.setConnection(&flags);
  auto m = test::rawMessage(MSG_PING, 0);
  int timeouts = 0;
  t.input = frameHeader(0, 33) + m;
  t.piece = 5;
  // Every other read times out once.
  struct TimeoutOnce : MemTransport {
    int* count;
    bool flip = false;
    int32_t recv(void* b, int32_t l) override {
      if ((flip = !flip)) {
        ++*count;
        errno = ETIMEDOUT;
        return -1;
      }
      return MemTransport::recv(b, l);
    }
  } slow;
  slow.count = &timeouts;
  slow.input = t.input;
  slow.piece = 5;
  slow.setConnection(&flags);
  MsgPtr back = slow.readMsg();
  ASSERT_NE(back, nullptr);
  EXPECT_GT(timeouts, 3);
}

}  // namespace
}  // namespace tw
