// One transport used by its receive thread, its send thread and a reader of
// the peer certificate at once, and close() from yet another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <thread>

#include "link/tcp_transport.h"
#include "tests/link/link_test_util.h"
#include "tests/support/FakeApplication.h"
#include "tools/simhub/simhub.h"

namespace tw {
namespace {

using Clock = std::chrono::steady_clock;

// Both tests connect a TCPTransport to a SimHub on the local machine and run with and without TLS.
// The first sends numbered frames through an echoing hub while another thread reads the
// certificate; the second blocks a sender and a receiver against a silent hub and closes the
// transport under them. In both, close() comes first and releaseBuffers() follows once no thread
// is using the transport.
std::string pki(const std::string& name) { return test::pkiDir() + "/" + name; }

simhub::Options hubOptions(bool tls, simhub::Mode mode) {
  simhub::Options o;
  o.mode = mode;
  if (tls) {
    o.tls = true;
    o.certFile = pki("server.pem");
    o.keyFile = pki("server.key");
  }
  return o;
}

// The parameter turns TLS on. A failed ASSERT in SetUp keeps the test body from running. The
// transports hold a pointer to app, which as a fixture member outlives them.
struct ConcurrencyTest : ::testing::TestWithParam<bool> {
  void SetUp() override {
    if (GetParam()) {
      ASSERT_FALSE(test::pkiDir().empty()) << "TW_TEST_PKI is not set";
      app.set("/General/SSLCAFile", wxString::FromUTF8(pki("ca.pem")));
    }
  }
  test::FakeApplication app;
};

TEST_P(ConcurrencyTest, FramesBothWaysWhileTheCertificateIsRead) {
  const bool tls = GetParam();
  simhub::SimHub hub(hubOptions(tls, simhub::Mode::Echo));
  TCPTransport t(-1, &app, "127.0.0.1", hub.port(), tls);
  ASSERT_EQ(t.connect(), "");
  LinkFlags flags;
  t.setConnection(&flags);
  constexpr int kFrames = 100000;

  std::atomic<bool> done{false};
  // Returns how many frames were sent, so anything below kFrames is the index of the first failed
  // send. The index travels as the message's address.
  auto writer = std::async(std::launch::async, [&] {
    GrowBuffer frame;
    for (int i = 0; i < kFrames; ++i) {
      auto m = std::make_unique<Msg>(MSG_DRIVER_REQUEST_13, 8, uint32_t(i));
      if (!t.sendMsg(m, frame)) return i;
    }
    return kFrames;
  });
  // Returns -1 as soon as a TLS read lacks the expected name. Without TLS the text isn't checked,
  // only the call is exercised.
  auto certReader = std::async(std::launch::async, [&] {
    int reads = 0;
    while (!done) {
      wxString info = t.getPeerCertificateInfo();
      if (tls && !info.Contains("CN=simhub")) return -1;
      ++reads;
    }
    return reads;
  });
  // Counts frames that arrive at their own position. If frame 5 came twice, i = 6 would see 5 and
  // nothing later would match, leaving the count at 6.
  int inOrder = 0;
  for (int i = 0; i < kFrames; ++i) {
    MsgPtr m = t.readMsg();
    if (!m) break;
    if (m->address() == uint32_t(i)) ++inOrder;
  }
  // Must come before certReader.get(), which would otherwise wait forever.
  done = true;
  EXPECT_EQ(writer.get(), kFrames);
  EXPECT_EQ(inOrder, kFrames);
  EXPECT_GT(certReader.get(), 0);
  t.close();
  t.releaseBuffers();
}

TEST_P(ConcurrencyTest, CloseFreesBlockedReaderAndWriterAtOnce) {
  const bool tls = GetParam();
  simhub::SimHub hub(hubOptions(tls, simhub::Mode::Sink));
  // Set before any message is sent, so that the hub drains none of them.
  hub.pauseReading(true);
  TCPTransport t(-1, &app, "127.0.0.1", hub.port(), tls);
  ASSERT_EQ(t.connect(), "");
  LinkFlags flags;
  t.setConnection(&flags);
  // Kept to look at the descriptor after close().
  const int fd = t.linkSocket();

  std::atomic<int> sent{0};
  auto writer = std::async(std::launch::async, [&] {
    GrowBuffer frame;
    for (;;) {
      auto m = std::make_unique<Msg>(MSG_DRIVER_REQUEST_13, 1 << 20);
      if (!t.sendMsg(m, frame)) return;
      ++sent;
    }
  });
  auto reader = std::async(std::launch::async, [&] { return t.readMsg(); });
  // Wait until the writer stalls: the peer reads nothing, so the buffers fill.
  int last = -1;
  // Stalled means the count didn't change over one 50 ms pause: 3, 5, 5 ends the loop at the third
  // look. Starting last at -1 prevents a match on the first look, and the wait is limited to about
  // 10 seconds.
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (sent.load() == last) break;
    last = sent.load();
  }
  // A zero wait only asks for the state: both calls must still be blocked, or the close below
  // would prove nothing.
  ASSERT_NE(writer.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  ASSERT_NE(reader.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);

  // Left alone, both would block for good: the peer neither reads nor sends.
  // So ending at all is the proof; the deadlines only turn a hang into a
  // failure on a loaded machine.
  auto closed = std::async(std::launch::async, [&] { t.close(); });
  EXPECT_EQ(closed.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "close waited for the blocked calls";
  EXPECT_EQ(writer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(reader.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  writer.get();
  EXPECT_EQ(reader.get(), nullptr);

  // F_GETFD fails once a descriptor is closed. While it stays open, its number can't be given to
  // another file that a thread still inside a call might then touch.
  EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "the descriptor stays ours until release";
  // Both threads have ended by now, as the get() calls above confirm.
  t.releaseBuffers();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  hub.pauseReading(false);
}

// Names the two variants "Plain" and "Tls" in the test output instead of 0 and 1.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, ConcurrencyTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace tw
