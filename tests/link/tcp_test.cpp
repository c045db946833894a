// The plain TCP transport against simhub over loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <future>
#include <netinet/tcp.h>
#include <random>
#include <thread>

#include "link/tcp_transport.h"
#include "platform/arp.h"
#include "tests/link/link_test_util.h"
#include "tests/support/FakeApplication.h"
#include "tools/simhub/simhub.h"

namespace tw {
namespace {

using test::LogCapture;
using Clock = std::chrono::steady_clock;

// The id of -1 stands where other tests pass a socket they already hold, so here connect() has to
// open one. An empty string from connect() means success. The EXPECT records a failure but does
// not stop the test, so the transport comes back even when it never connected, and the caller's
// next step is what shows it.
std::unique_ptr<TCPTransport> connectTo(Application* app, int port, const wxString& host = "127.0.0.1") {
  auto t = std::make_unique<TCPTransport>(-1, app, host, port, false);
  wxString err = t->connect();
  EXPECT_TRUE(err.empty()) << err;
  return t;
}

std::vector<uint8_t> bytes(const MsgPtr& m) { return std::vector<uint8_t>(m->data(), m->data() + m->size()); }

// F_GETFD fails on a number that is not open. A number that has been handed out again to another
// file would count as open too, so ask right after the close being tested.
bool fdOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The ASSERTs leave just this helper, not the test that called it, so a caller goes on after a
// failure here.
void expectLinkSocketFlags(int fd) {
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  int v = 0;
  socklen_t len = sizeof v;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len), 0);
  EXPECT_EQ(v, 1);
}

TEST(TcpTransportTest, HelloAndPingWithSimhub) {
  simhub::SimHub hub({});
  ASSERT_EQ(hub.startError(), "");
  test::FakeApplication app;
  auto t = connectTo(&app, hub.port());
  ASSERT_FALSE(t->isClosed());
  expectLinkSocketFlags(t->linkSocket());
  EXPECT_EQ(t->getPeerAddressString(), "127.0.0.1");
  EXPECT_EQ(t->getPeerCertificateInfo(), "");

  LinkFlags flags;
  t->setConnection(&flags);
  GrowBuffer frame;
  auto hello = makeHello("Test User", "test-box");
  ASSERT_TRUE(t->sendMsg(hello, frame));
  MsgPtr reply = t->readMsg();
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->type(), MSG_HELLO_REPLY);
  // Offsets count from the start of the whole message, and the body begins at 33. So 33 is the
  // first body byte, the name starts right after it at 34, and offset 217 is body byte 184.
  EXPECT_EQ(reply->u8(33), PROTOCOL_VERSION);
  EXPECT_EQ(reply->text(34, 128), "simhub");
  EXPECT_EQ(reply->bodyLength(), 723u);
  EXPECT_EQ(reply->u8(217), 4);

  auto ping = makePing();
  ASSERT_TRUE(t->sendMsg(ping, frame));
  MsgPtr pong = t->readMsg();
  ASSERT_NE(pong, nullptr);
  EXPECT_EQ(pong->type(), MSG_PING_REPLY);

  auto hellos = hub.hellos();
  // The hub's own record is checked as well, because a good reply alone would not show that the
  // names we sent arrived intact.
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0].userName, "Test User");
  EXPECT_EQ(hellos[0].computerName, "test-box");
  EXPECT_TRUE(hub.errors().empty());
  t->close();
  t->releaseBuffers();
}

// Builds a message of exactly total bytes, header included. The constructor wants the body length,
// hence total - 33, and a total of 33 gives an empty body that the loop never touches. The
// generator is seeded with the size, so the same arguments give the same bytes on each run. The i
// % 7 fill repeats and compresses well, while the random fill hardly does.
MsgPtr patterned(uint32_t total, bool random) {
  auto m = std::make_unique<Msg>(MSG_DRIVER_REQUEST_13, total - 33, 5);
  std::mt19937 rng(total);
  for (uint32_t i = 33; i < total; ++i) m->data()[i] = random ? uint8_t(rng()) : uint8_t(i % 7);
  return m;
}

TEST(TcpTransportTest, RoundTripsThroughSimhubsOwnCodec) {
  for (auto compress : {simhub::Compress::Never, simhub::Compress::Always}) {
    simhub::Options o;
    o.mode = simhub::Mode::Echo;
    o.compress = compress;
    simhub::SimHub hub(o);
    test::FakeApplication app;
    auto t = connectTo(&app, hub.port());
    GrowBuffer frame;
    // 33 is a message without a body, 384 and 385 lie on both sides of the compression limit used
    // in WireTest below, 70000 is the one sent with random content, and 0x900000 is 9 MiB, far
    // more than one socket read delivers.
    uint32_t sizes[] = {33, 384, 385, 70000, 0x900000};
    for (uint32_t size : sizes) {
      auto m = patterned(size, size == 70000);
      // Copied before the send, so the comparison does not depend on what sendMsg leaves in the
      // message.
      auto expected = bytes(m);
      ASSERT_TRUE(t->sendMsg(m, frame));
      MsgPtr back = t->readMsg();
      ASSERT_NE(back, nullptr) << size;
      EXPECT_EQ(bytes(back), expected) << size;
    }
    ASSERT_TRUE(hub.waitFor(std::size(sizes), 30000));
    auto got = hub.received();
    // The hub records bodies without the header, so 33 is added back to compare with the full
    // sizes.
    for (size_t i = 0; i < std::size(sizes); ++i) EXPECT_EQ(got[i].body.size() + 33, sizes[i]);
    // The message part is evaluated only when the check fails, so errors()[0] is not reached on an
    // empty list.
    EXPECT_TRUE(hub.errors().empty()) << hub.errors()[0];
    t->close();
  }
}

TEST(TcpTransportTest, ReadsOneBytePiecesAndCoalescedFrames) {
  // The two rounds are the two cases in the test's name. With a chunk of 1 the stream comes in
  // single bytes, so header and body both arrive in pieces. The other round leaves the batch to
  // arrive run together.
  for (size_t chunk : {size_t(1), size_t(0)}) {
    simhub::Options o;
    o.chunk = chunk;
    o.compress = simhub::Compress::Above;
    simhub::SimHub hub(o);
    test::FakeApplication app;
    auto t = connectTo(&app, hub.port());
    // connect() returns once the kernel has completed the connection, which can be before the hub
    // has accepted it. Without this wait sendBatch might find no client to send to.
    ASSERT_TRUE(hub.waitForClients(1, 30000));
    std::vector<std::vector<uint8_t>> batch;
    for (uint32_t size : {33u, 600u, 2000u, 34u}) batch.push_back(bytes(patterned(size, false)));
    hub.sendBatch(batch);
    // The four frames differ in length, so a read that took a byte too few or too many would spoil
    // the message after it. One readMsg must return one frame and keep whatever arrived behind it
    // for the next call.
    for (const auto& expected : batch) {
      MsgPtr m = t->readMsg();
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(bytes(m), expected);
    }
    t->close();
  }
}

TEST(TcpTransportTest, MacHostResolvesThroughTheArpTable) {
  simhub::SimHub hub({});
  platform::setArpTableSource([](std::vector<platform::ArpRow>& rows) {
    rows = platform::parseProcNetArp(
        "IP address       HW type     Flags       HW address            Mask     Device\n"
        "10.9.9.9         0x1         0x0         00:1a:2b:3c:4d:5e     *        eth0\n"
        "127.0.0.1        0x1         0x2         00:1a:2b:3c:4d:5e     *        lo\n");
    return platform::ERROR_SUCCESS;
  });
  test::FakeApplication app;
  {
    auto t = connectTo(&app, hub.port(), "00:1a:2b:3c:4d:5e");
    EXPECT_EQ(t->getPeerAddressString(), "127.0.0.1");
  }
  // The same address in upper case is not found, although its lower-case form has just connected.
  // The error repeats the host as it was given.
  TCPTransport upper(-1, &app, "00:1A:2B:3C:4D:5E", hub.port(), false);
  EXPECT_EQ(upper.connect(),
            wxString::Format("Error 'MAC error' getaddrinfo failed for 00:1A:2B:3C:4D:5E:%d", hub.port()));
  platform::setArpTableSource({});
}

TEST(TcpTransportTest, ArpTableRowsByFlags) {
  auto rows = platform::parseProcNetArp(
      "IP address       HW type     Flags       HW address            Mask     Device\n"
      "192.168.1.1      0x1         0x2         aa:bb:cc:dd:ee:ff     *        eth0\n"
      "192.168.1.2      0x1         0x6         01:02:03:04:05:06     *        eth0\n"
      "192.168.1.3      0x1         0x0         00:00:00:00:00:00     *        eth0\n"
      "bogus line\n"
      "192.168.1.4      0x1         0x2         zz:bb:cc:dd:ee:ff     *        eth0\n");
  // Two of the five lines survive. Flag 0x2 marks a complete entry and gives a dynamic row, and
  // 0x6 adds the permanent bit 0x4 and gives a static one. The row with flags 0x0, the line that
  // is no row and the address with the non-hex "zz" are skipped without an error.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].type, platform::ARP_TYPE_DYNAMIC);
  EXPECT_EQ(rows[0].phys[0], 0xaa);
  EXPECT_EQ(rows[1].type, platform::ARP_TYPE_STATIC);
  EXPECT_EQ(rows[1].physLength, 6u);
}

TEST(TcpTransportTest, RefusedConnectionNamesHostAndPort) {
  // s is the accepted end, so its local port is the one the pair's listener used. The port has to
  // be read before the close, since getsockname needs an open descriptor.
  auto [c, s] = test::loopbackPair();
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(c);
  ::close(s);
  // A port that nothing listens on any more.
  test::FakeApplication app;
  TCPTransport t(-1, &app, "127.0.0.1", ntohs(a.sin_port), false);
  EXPECT_EQ(t.connect(), wxString::Format("Could not connect to 127.0.0.1:%d", ntohs(a.sin_port)));
  EXPECT_TRUE(t.isClosed());
}

TEST(TcpTransportTest, NoBufferErrorsAreRetried) {
  LogCapture log;
  auto [c, s] = test::loopbackPair();
  test::FakeApplication app;
  TCPTransport t(c, &app, "peer", 1, false);
  int calls = 0;
  // Puts in a receive function that fails the given number of times with ENOBUFS and then passes
  // on to the real recv. failures is captured by value because the inner function outlives this
  // call. calls is shared by reference, so the test can read the count afterwards.
  auto fake = [&](int failures) {
    calls = 0;
    t.setRecvCall(
        [&, failures](int fd, void* b, size_t n, int flags) -> ssize_t {
          if (++calls <= failures) {
            errno = ENOBUFS;
            return -1;
          }
          return ::recv(fd, b, n, flags);
        },
        1);
  };
  // Calls 1 to 3 fail and the fourth reads "abcd", which makes four calls and three log lines.
  fake(3);
  ASSERT_EQ(::send(s, "abcd", 4, 0), 4);
  char buf[4];
  EXPECT_EQ(t.recv(buf, 4), 4);
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(log.count("E tcp recv unable to allocate buffer, you are running out of resources!"), 3);

  // More failures than the transport will put up with: one first call and fifteen retries make 16,
  // and then the error goes to the caller.
  fake(100);
  // Cleared so that an ENOBUFS left over from the first round cannot satisfy the check below,
  // which needs errno to survive the transport's own logging.
  errno = 0;
  EXPECT_EQ(t.recv(buf, 4), -1);
  EXPECT_EQ(calls, 16) << "fifteen retries, then the error";
  EXPECT_EQ(errno, ENOBUFS);
  ::close(s);
}

TEST(TcpTransportTest, CloseFreesABlockedReaderAndKeepsTheDescriptorUntilRelease) {
  simhub::SimHub hub({});
  test::FakeApplication app;
  auto t = connectTo(&app, hub.port());
  LinkFlags flags;
  t->setConnection(&flags);
  const int fd = t->linkSocket();
  auto reader = std::async(std::launch::async, [&] { return t->readMsg(); });
  // Gives the reader time to block inside the read, which is the case under test.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  t->close();
  // Nothing else would end the read; the deadline is for a loaded machine.
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(reader.get(), nullptr);
  EXPECT_TRUE(fdOpen(fd)) << "close only shuts the socket down";
  // Released only after the reader has returned. Had close() given up the descriptor, its number
  // could have been reused while the reader was still using it.
  t->releaseBuffers();
  EXPECT_FALSE(fdOpen(fd));
  EXPECT_TRUE(t->isClosed());
}

TEST(TcpTransportTest, AcceptedSocketIsALinkSocket) {
  auto [c, s] = test::loopbackPair();
  // Both flags are turned off first, so finding them on afterwards proves that the constructor
  // sets them on a socket it did not open.
  int off = 0;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &off, sizeof off);
  ::fcntl(s, F_SETFD, 0);
  test::FakeApplication app;
  TCPTransport t(s, &app, "peer", 1, false);
  EXPECT_FALSE(t.isClosed());
  expectLinkSocketFlags(s);
  GrowBuffer frame;
  auto m = makePing();
  ASSERT_TRUE(t.sendMsg(m, frame));
  char buf[41];
  // MSG_WAITALL makes recv wait for the whole 41-byte ping frame instead of returning the first
  // piece.
  EXPECT_EQ(::recv(c, buf, sizeof buf, MSG_WAITALL), 41);
  ::close(c);
  // The destructor releases what the transport still owns.
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

// simhub's hub switches that the connection work relies on.
TEST(SimhubTest, PingModesAndHelloReplyLength) {
  test::FakeApplication app;
  {
    simhub::Options o;
    o.ping = simhub::Options::Ping::Delayed;
    o.pingDelayMs = 200;
    // Differs from the 723 bytes seen in the first test, so the length must come from this option.
    o.helloReplyBody = 187;
    simhub::SimHub hub(o);
    auto t = connectTo(&app, hub.port());
    GrowBuffer frame;
    auto hello = makeHello("u", "c");
    ASSERT_TRUE(t->sendMsg(hello, frame));
    MsgPtr reply = t->readMsg();
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->bodyLength(), 187u);
    auto start = Clock::now();
    auto ping = makePing();
    ASSERT_TRUE(t->sendMsg(ping, frame));
    MsgPtr pong = t->readMsg();
    ASSERT_NE(pong, nullptr);
    EXPECT_EQ(pong->type(), MSG_PING_REPLY);
    // The hub waits 200 ms. The check asks for 150, which leaves room for timer inaccuracy and
    // still rules out an immediate answer.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
  }
  {
    simhub::Options o;
    o.ping = simhub::Options::Ping::Never;
    simhub::SimHub hub(o);
    auto t = connectTo(&app, hub.port());
    GrowBuffer frame;
    auto ping = makePing();
    ASSERT_TRUE(t->sendMsg(ping, frame));
    // The hub must have taken in the ping before it sends anything else. A ping reply, if there
    // were one, would then come ahead of the time reply and be read first.
    ASSERT_TRUE(hub.waitFor(1, 30000));
    hub.send(bytes(makeTimeReply(7)));
    MsgPtr next = t->readMsg();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->type(), MSG_TIME_REPLY) << "the unanswered ping left nothing before it";
  }
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

// The bytes on the socket are those of the frame format, one whole frame per
// message, whether messages go one at a time or in batches: simhub records
// them and its own encoder says what they must be.
TEST(WireTest, BatchedFramesAreByteForByteTheFrameFormat) {
  for (const char* limit : {"-1", "384"}) {
    // The mutex and the buffer are declared before the hub because its callback uses them. Locals
    // are destroyed in reverse order, so they outlive it.
    std::mutex mutex;
    std::vector<uint8_t> recorded;
    simhub::Options o;
    o.mode = simhub::Mode::Sink;
    o.onBytes = [&](int, const uint8_t* b, size_t n) {
      std::lock_guard<std::mutex> lock(mutex);
      recorded.insert(recorded.end(), b, b + n);
    };
    simhub::SimHub hub(o);
    ASSERT_EQ(hub.startError(), "");
    test::FakeApplication app;
    app.set("/Transport/CompressionLimit", limit);
    auto t = connectTo(&app, hub.port());

    simhub::Options encoder;
    // Mirrors the client's setting in the hub's encoder: "-1" means no compression, "384" means
    // that larger messages are compressed.
    encoder.compress = std::string(limit) == "-1" ? simhub::Compress::Never : simhub::Compress::Above;
    encoder.compressAbove = 384;
    std::vector<MsgPtr> messages;
    std::vector<uint8_t> expected;
    std::mt19937 rng(7);
    // Nine sizes with two fills each give 18 messages, about 19 MB a round. 384 and 385 test both
    // sides of the limit, and the random fill tests data that compression cannot shrink.
    for (uint32_t size : {33u, 34u, 384u, 385u, 1000u, 4096u, 65536u, 200000u, 0x900000u}) {
      for (bool random : {false, true}) {
        auto m = std::make_unique<Msg>(MSG_DRIVER_REQUEST_13, size - 33, size);
        for (uint32_t i = 33; i < size; ++i) m->data()[i] = random ? uint8_t(rng()) : uint8_t("usb hub "[i % 8]);
        auto frame = simhub::encodeFrame(bytes(m), encoder);
        expected.insert(expected.end(), frame.begin(), frame.end());
        messages.push_back(std::move(m));
      }
    }
    GrowBuffer frame;
    // The first few one at a time, the rest in batches of three.
    size_t i = 0;
    // The first six messages are sizes 33, 34 and 384 in both fills. The other twelve go out as
    // four batches of three, the first being both 385s and the repeating 1000.
    for (; i < 6; ++i) ASSERT_TRUE(t->sendMsg(messages[i], frame));
    for (; i < messages.size(); i += 3) {
      const size_t n = std::min<size_t>(3, messages.size() - i);
      ASSERT_TRUE(t->sendMsgs(&messages[i], n, frame));
    }
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        // Uses >= so that surplus bytes also end the wait. The comparison below then reports them.
        if (recorded.size() >= expected.size()) break;
      }
      ASSERT_LT(Clock::now(), deadline) << "limit " << limit;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(recorded == expected) << "limit " << limit << ": " << recorded.size() << " bytes recorded";
    EXPECT_TRUE(hub.errors().empty());
  }
}

}  // namespace
}  // namespace tw
