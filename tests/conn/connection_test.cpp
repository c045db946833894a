// A Connection against simhub: states, hello, ping, time requests, refused
// versions, server-opened links, failed connects and the close sequence.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include <wx/utils.h>

#include "common/device_event.h"
#include "common/payloads.h"
#include "link/link_texts.h"
#include "tests/conn/conn_fixture.h"

namespace tw {
namespace {

using test::ConnFixture;
using test::LogCapture;

// Runs a Connection against a simhub server in the same process and checks it from three sides:
// the states it posts on the bus, the messages the hub received and the lines it logged. A typical
// test sets the hub's options, starts the hub, opens a connection to its port and then pumps the
// main loop through reached, ready or pumpUntil until the awaited result shows. Closes and device
// requests go in as bus posts, so they take effect only once the loop is pumped. The bool
// parameter selects TLS for the parameterised tests; the rest run on the plain fixture or with
// shortened ping settings.
struct ConnectionTest : ConnFixture, ::testing::WithParamInterface<bool> {};

TEST_P(ConnectionTest, ConnectsGreetsAnnouncesAndCloses) {
  const bool tls = GetParam();
  simhub::SimHub hub(test::hubOptions(tls));
  ASSERT_EQ(hub.startError(), "");
  Connection& c = open(hub.port(), tls);
  ASSERT_TRUE(ready(c, hub));
  ASSERT_TRUE(reached(1, 3));
  // The whole sequence is compared, not just its end: 4 while connecting, 1 once the link stands,
  // 3 after the hello reply.
  EXPECT_EQ(statesOf(1), (std::vector<int>{4, 1, 3}));
  const ConnectionEvent* e = lastEvent(1);
  EXPECT_EQ(e->serverSerial, "SIM-0001");
  EXPECT_EQ(e->serverName, "simhub");
  EXPECT_EQ(e->hostname, "simhub-host");
  EXPECT_EQ(e->interfaceName, "lo");
  EXPECT_EQ(e->secure, tls);
  EXPECT_TRUE(e->remoteAdmin);
  EXPECT_EQ(e->serverMajor, 4);
  EXPECT_GT(e->connectedTime, 0);
  EXPECT_EQ(e->skyReachPin, (std::array<uint8_t, 4>{1, 2, 3, 4}));

  auto hellos = hub.hellos();
  ASSERT_EQ(hellos.size(), 1u);
  // The expected names are cut to 63 bytes of UTF-8, not 63 characters, so a long user or host
  // name on the test machine does not fail the test.
  EXPECT_EQ(hellos[0].userName, std::string(helloUserName().utf8_str()).substr(0, 63));
  EXPECT_EQ(hellos[0].computerName, std::string(helloComputerName().utf8_str()).substr(0, 63));
  auto received = hub.received();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received[0].type, MSG_HELLO);
  EXPECT_EQ(received[0].body.size(), 128u);
  // A condition that never holds just runs the loop for 100 ms, which gives a wrongly repeated
  // ready message time to arrive before the count.
  test::pumpUntil([] { return false; }, 100);
  EXPECT_EQ(countType(hub, MSG_PROTOCOL_READY), 1u);

  // -1 addresses every connection and 1 names this one. Both posts are queued before the loop runs
  // again, so the second is handled after the first has asked for the same close.
  busPostInt(BUS_CLOSE_CONNECTION, -1);
  busPostInt(BUS_CLOSE_CONNECTION, 1);  // a repeated close does nothing
  ASSERT_TRUE(reached(1, 8));
  test::pumpUntil([] { return false; }, 100);
  EXPECT_EQ(statesOf(1), (std::vector<int>{4, 1, 3, 8}));
  EXPECT_FALSE(lastEvent(1)->error);
  EXPECT_FALSE(c.hasProtocolHandler());
}

// The send thread writes whatever is queued at once: two producers' messages
// of mixed sizes still arrive whole and each in its producer's order.
TEST_P(ConnectionTest, BatchedSendsKeepEachProducersOrder) {
  const bool tls = GetParam();
  constexpr uint32_t kEach = 50000;
  // The result is a full message length, never below the 33 bytes that the producer subtracts to
  // get the body length. Sequence 1 gives 33 + 7919 % 700 = 252; sequences 0, 500, 1000 and so on
  // give 70000, so large messages sit among small ones.
  auto sizeOf = [](uint32_t seq) -> uint32_t { return seq % 500 == 0 ? 70000 : 33 + (seq * 7919) % 700; };
  // The content follows from producer, sequence and position alone, so the receiving side can
  // recompute each byte without sharing any buffer with the senders.
  auto byteOf = [](uint32_t producer, uint32_t seq, uint32_t i) {
    // Every third message is noise that LZ4 cannot shrink; the rest compress.
    return seq % 3 == 0 ? uint8_t((i * 2654435761u) >> 13 ^ seq ^ producer) : uint8_t(seq + producer + i / 64);
  };
  // Guards next and fault, which the hub's callback writes. The arrival count is atomic instead,
  // so the wait below can poll it without the lock.
  std::mutex mutex;
  uint32_t next[3] = {0, 0, 0};
  std::string fault;
  std::atomic<uint32_t> arrived{0};
  auto o = test::hubOptions(tls);
  o.mode = simhub::Mode::Sink;
  o.onMessage = [&](int, const uint8_t* msg, size_t n) {
    if (msg[0] != MSG_DRIVER_REQUEST_13) return;
    // Byte 25 holds the producer number given to the Msg constructor, and bytes 5 to 8 hold the
    // sequence number stored with putU32.
    const uint32_t producer = msg[25];
    uint32_t seq = 0;
    std::memcpy(&seq, msg + 5, 4);
    std::lock_guard<std::mutex> lock(mutex);
    // A producer number other than 1 or 2 makes the message not whole, and next is indexed only
    // for whole ones, so a damaged number cannot reach outside the array.
    bool whole = producer >= 1 && producer <= 2 && n == sizeOf(seq);
    for (uint32_t i = 33; whole && i < n; ++i) whole = msg[i] == byteOf(producer, seq, i);
    // Only the first fault is kept, since later ones may merely follow from it.
    if (fault.empty() && !whole) fault = "message " + std::to_string(seq) + " arrived damaged";
    if (fault.empty() && whole && seq != next[producer])
      fault = "producer " + std::to_string(producer) + " sent " + std::to_string(next[producer]) + " before " +
              std::to_string(seq);
    // Continuing from the number just seen keeps one gap from marking every later message as out
    // of order.
    if (whole) next[producer] = seq + 1;
    ++arrived;
  };
  // Declared after everything the callback captures by reference, so the hub is destroyed before
  // those variables are.
  simhub::SimHub hub(o);
  ASSERT_EQ(hub.startError(), "");
  app.set("/Transport/PingTimeout", "600");  // the sink answers no pings
  Connection& c = open(hub.port(), tls);
  ASSERT_TRUE(reached(1, ConnectionEvent::kLinkUp));
  // Both threads call send on the same connection without a lock of their own. Order is promised
  // only within one producer; the two streams may interleave in any way.
  auto produce = [&](uint32_t producer) {
    for (uint32_t seq = 0; seq < kEach; ++seq) {
      auto m = std::make_unique<Msg>(MSG_DRIVER_REQUEST_13, sizeOf(seq) - 33, producer);
      m->putU32(5, seq);
      for (uint32_t i = 33; i < m->size(); ++i) m->data()[i] = byteOf(producer, seq, i);
      c.send(std::move(m));
    }
  };
  std::thread first(produce, 1), second(produce, 2);
  first.join();
  second.join();
  // Damaged messages are counted too, so a fault shows up as its own text below and not as a
  // time-out. The target is 2 * 50000 = 100000 arrivals.
  EXPECT_TRUE(test::pumpUntil([&] { return arrived.load() >= 2 * kEach; }, 120000)) << arrived.load();
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(fault, "");
  EXPECT_EQ(next[1], kEach);
  EXPECT_EQ(next[2], kEach);
  EXPECT_FALSE(c.error());
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ConnectionTest, ::testing::Values(false, true));

TEST_F(ConnFixture, RefusedVersionKeepsLinkWithoutHandler) {
  LogCapture log;
  auto o = test::hubOptions();
  // With this version the connection still reaches state 3 but makes no protocol handler. Time
  // requests and pings keep working without one, while device messages lead to no event.
  o.protocolVersion = 7;
  o.devices = 2;
  simhub::SimHub hub(o);
  Connection& c = open(hub.port());
  ASSERT_TRUE(reached(1, 3));
  EXPECT_TRUE(log.has("E Protocol version 7 is not handled. You need to upgrade your client AND server. Please visit"));
  EXPECT_FALSE(c.hasProtocolHandler());
  EXPECT_EQ(lastEvent(1)->serverSerial, "offered") << "nothing of a refused reply is taken";
  test::BusCollector<DeviceEvent> devices(BUS_DEVICE_CHANGED);
  // The device info goes first on the same stream, so once the time reply is back the client has
  // already read past it, and the empty device list means something.
  hub.send(simhub::buildDeviceInfo(hub.devices()[0], 300));
  hub.send(simhub::buildMessage(MSG_TIME_REQUEST, 0));
  ASSERT_TRUE(hub.waitFor(3, 30000));
  test::pumpUntil([&] { return hasType(hub, MSG_TIME_REPLY) && hasType(hub, MSG_PING); });
  EXPECT_TRUE(hasType(hub, MSG_TIME_REPLY));
  EXPECT_FALSE(hasType(hub, MSG_PROTOCOL_READY));
  EXPECT_EQ(devices.size(), 0u);
}

TEST_F(ConnFixture, HelloReplyBodies) {
  // The sizes straddle the shortest accepted reply. At 186 bytes the reply is dropped, so no
  // handler is made and the serial stays "offered"; 187 is accepted with remoteAdmin false; only
  // at 188 can remoteAdmin be true.
  struct Case {
    uint32_t body;
    bool handler;
    bool remoteAdmin;
  } cases[] = {{186, false, false}, {187, true, false}, {188, true, true}};
  uint16_t id = 1;
  for (const auto& k : cases) {
    LogCapture log;
    auto o = test::hubOptions();
    o.helloReplyBody = k.body;
    o.serverName = "";  // an empty name keeps the connection's own
    simhub::SimHub hub(o);
    Connection& c = open(hub.port(), false, "offered", id);
    ASSERT_TRUE(reached(id, 3)) << k.body;
    // The outcome of the wait is not checked here: if the handler is late, the next line fails and
    // names the body size.
    test::pumpUntil([&] { return c.hasProtocolHandler() == k.handler; }, 2000);
    EXPECT_EQ(c.hasProtocolHandler(), k.handler) << k.body;
    EXPECT_EQ(lastEvent(id)->remoteAdmin, k.remoteAdmin) << k.body;
    EXPECT_EQ(lastEvent(id)->serverName, "") << k.body;
    EXPECT_EQ(lastEvent(id)->serverSerial, k.handler ? "SIM-0001" : "offered") << k.body;
    if (!k.handler) {
      EXPECT_TRUE(log.has("E (TProtocolHandler) malformed msg 1 (body 186 bytes) dropped"));
    }
    // The connection goes while its hub still exists, and the next case takes a new id, so
    // lastEvent(id) cannot return an event from an earlier case.
    closeAndDelete(conns.back());
    ++id;
  }
}

TEST_F(ConnFixture, TimeRequestBeforeHelloReplyIsAnswered) {
  auto o = test::hubOptions();
  // With the request sent first and the hello reply held back, any time reply must have been sent
  // before the client was greeted.
  o.timeRequestFirst = true;
  o.holdHello = true;
  simhub::SimHub hub(o);
  open(hub.port());
  ASSERT_TRUE(test::pumpUntil([&] { return hasType(hub, MSG_TIME_REPLY); }));
  auto r = hub.received();
  for (const auto& m : r) {
    if (m.type != MSG_TIME_REPLY) continue;
    ASSERT_EQ(m.body.size(), 4u);
    // The reply is assembled as little-endian: bytes 78 56 34 12 would give 0x12345678. It is then
    // compared with the Unix time, with five seconds of slack.
    uint32_t t = uint32_t(m.body[0]) | uint32_t(m.body[1]) << 8 | uint32_t(m.body[2]) << 16 | uint32_t(m.body[3]) << 24;
    EXPECT_NEAR(double(t), double(time(nullptr)), 5.0);
  }
  // State 3 is missing because the hello reply is still held.
  EXPECT_EQ(statesOf(1), (std::vector<int>{4, 1}));
}

TEST_F(ConnFixture, ServerOpenedLinkStartsConnected) {
  int port = 0;
  const int listener = test::listenOnLoopback(port);
  ASSERT_GE(listener, 0);
  auto o = test::hubOptions();
  // Here the hub dials and the test listens. The kernel completes the connect from the listen
  // backlog, so the hub can be started before accept4 is called on this same thread.
  o.dial = "127.0.0.1:" + std::to_string(port);
  simhub::SimHub hub(o);
  ASSERT_EQ(hub.startError(), "");
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  ASSERT_GE(fd, 0);
  // The transport gets a socket that is already connected, so there is no connect phase and state
  // 4 must not appear in the sequence below.
  auto* t = new TCPTransport(fd, &app, "127.0.0.1", 1, false);
  conns.push_back(std::make_unique<Connection>(t, &app, "127.0.0.1", 1, slot));
  ASSERT_TRUE(ready(*conns.back(), hub));
  ASSERT_TRUE(reached(1, 3));
  EXPECT_EQ(statesOf(1), (std::vector<int>{1, 3}));
}

TEST_F(ConnFixture, FailedConnectSetsErrorAndClosesAfterThreeSeconds) {
  LogCapture log;
  // Binding to port 0 lets the kernel pick a free port, getsockname reads it back, and closing the
  // socket leaves a port that refuses the connect.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  ::close(s);  // nobody listens there
  auto start = std::chrono::steady_clock::now();
  open(port);
  ASSERT_TRUE(reached(1, 8, 30000));
  auto took = std::chrono::steady_clock::now() - start;
  // The clock starts before the connect attempt, and 2900 ms leaves a little slack below the three
  // seconds. There is no tight upper limit, as a loaded machine may take longer.
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_EQ(statesOf(1), (std::vector<int>{4, 8}));
  EXPECT_TRUE(lastEvent(1)->error);
  EXPECT_FALSE(log.lines().empty());
}

TEST_F(ConnFixture, OversizeMessageIsDroppedAndLaterRequestsStillGo) {
  LogCapture log;
  auto o = test::hubOptions();
  o.devices = 1;
  simhub::SimHub hub(o);
  Connection& c = open(hub.port());
  ASSERT_TRUE(ready(c, hub));
  // 0x900000 is 9437184, and the 33 header bytes make the 9437217 in the log line.
  c.send(std::make_unique<Msg>(MSG_DRIVER_REQUEST_13, 0x900000u));
  // Posted after the oversize message, so its arrival at the hub shows that sending went on. The
  // error flag stays set all the same.
  busPost(BUS_PERFORM_USE_DEVICE, QualifiedAddressPayload(0x1000, 1));
  ASSERT_TRUE(test::pumpUntil([&] { return hasType(hub, MSG_USE_DEVICE); }));
  EXPECT_TRUE(log.has("E Msg too big (9437217 bytes) to send!"));
  EXPECT_FALSE(hasType(hub, MSG_DRIVER_REQUEST_13));
  EXPECT_TRUE(c.error());
}

struct PingFixture : ConnFixture {
  // The settings are changed before the test body opens a connection, so the ping tests need not
  // sit out the default times.
  void SetUp() override {
    ConnFixture::SetUp();
    app.set("/Transport/PingInterval", "1");
    app.set("/Transport/PingTimeout", "3");
  }
};

TEST_F(PingFixture, SilentServerIsClosedAtTheTimeout) {
  LogCapture log;
  auto o = test::hubOptions();
  // The hub still answers the hello, so the connection becomes ready and only the missing ping
  // replies can end it.
  o.ping = simhub::Options::Ping::Never;
  simhub::SimHub hub(o);
  Connection& c = open(hub.port());
  ASSERT_TRUE(ready(c, hub));
  // The log line says the ping time-out closed it; the deadline is generous
  // for a loaded machine, yet far below the default time-out.
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(reached(1, 8, 30000));
  EXPECT_LE(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(log.has("M Server ping timeout, shutting down connection 1..."));
}

TEST_F(PingFixture, DelayedRepliesPostLatency) {
  auto o = test::hubOptions();
  o.ping = simhub::Options::Ping::Delayed;
  o.pingDelayMs = 200;
  simhub::SimHub hub(o);
  // Bound before the connection is opened, so the first sample cannot be missed.
  test::BusCollector<ConnectionLatencyStatisticPayload> latency(BUS_CONNECTION_LATENCY);
  Connection& c = open(hub.port());
  ASSERT_TRUE(ready(c, hub));
  ASSERT_TRUE(test::pumpUntil([&] { return latency.size() >= 2; }));
  EXPECT_EQ(latency.at(0).payload->connectionId, 1);
  // The replies are held for 200 ms; 150 leaves room for timing slack, and no upper limit is set
  // because load can only add to it.
  EXPECT_GE(latency.at(0).payload->latency, 150.f);
  EXPECT_EQ(latency.at(1).payload->connectionName, "simhub");
}

// A loopback answer comes well within a millisecond; it still counts as a
// sample (0 would mean none, and the graph would draw nothing).
TEST_F(PingFixture, LoopbackLatencyIsAFractionAboveZero) {
  simhub::SimHub hub(test::hubOptions());
  test::BusCollector<ConnectionLatencyStatisticPayload> latency(BUS_CONNECTION_LATENCY);
  Connection& c = open(hub.port());
  ASSERT_TRUE(ready(c, hub));
  ASSERT_TRUE(test::pumpUntil([&] { return latency.size() >= 1; }, 30000));
  EXPECT_GT(latency.at(0).payload->latency, 0.f);
  EXPECT_LT(latency.at(0).payload->latency, 1000.f);
}

// Close while the hello reply waits for the main thread: the handler is never
// made, the connection still reaches closed.
TEST_F(ConnFixture, CloseBeforeTheHandlerExistsMakesNone) {
  auto o = test::hubOptions();
  o.holdHello = true;
  o.devices = 1;
  simhub::SimHub hub(o);
  Connection& c = open(hub.port());
  ASSERT_TRUE(test::pumpUntil([&] { return !hub.hellos().empty(); }));
  busPostInt(BUS_CLOSE_CONNECTION, 1);  // queued, not yet handled
  // Nothing pumps the loop between the close post and the wait for state 8, so the close stays
  // ahead of the handler request in the main thread's queue.
  hub.releaseHello();
  // The receive thread gets the reply and asks the main thread, behind the close.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(reached(1, 8));
  EXPECT_FALSE(c.hasProtocolHandler());
  const size_t before = hub.received().size();
  busPost(BUS_PERFORM_USE_DEVICE, QualifiedAddressPayload(0x1000, 1));
  test::pumpUntil([] { return false; }, 200);
  EXPECT_EQ(hub.received().size(), before);
  EXPECT_FALSE(hasType(hub, MSG_PROTOCOL_READY));
}

TEST_F(ConnFixture, ServiceRoleNeverAsksForAKeyPassword) {
  ASSERT_FALSE(test::pkiDir().empty());
  // The cache outlives a single test, so a password kept from an earlier one could let this
  // connect succeed without asking.
  TCPTransport::clearKeyPasswordCache();
  LogCapture log;
  auto o = test::hubOptions(true);
  o.requireClientCert = true;
  simhub::SimHub hub(o);
  const wxString path = wxString::FromUTF8(test::pki("client-encrypted.pem"));
  app.set("/General/SSLClientCert", path);
  app.service = true;
  test::BusCollector<> asked(BUS_GET_KEY_PASSWORD);
  open(hub.port(), true);
  // lastEvent is tested for null first because no event need have arrived on the first pass.
  ASSERT_TRUE(test::pumpUntil([&] { return lastEvent(1) && lastEvent(1)->state == 4 &&
                                           log.has("but none provided"); }, 5000));
  EXPECT_TRUE(log.has("M Error, password required for certificate " + path.utf8_string() + ", but none provided"));
  EXPECT_EQ(asked.size(), 0u);
  ASSERT_TRUE(reached(1, 8));
  EXPECT_TRUE(lastEvent(1)->error);
}

// A close asked while the connect thread waits for the key password waits
// for that answer first.
TEST_F(ConnFixture, CloseDuringKeyPasswordWaitsForTheAnswer) {
  ASSERT_FALSE(test::pkiDir().empty());
  TCPTransport::clearKeyPasswordCache();
  auto o = test::hubOptions(true);
  o.requireClientCert = true;
  simhub::SimHub hub(o);
  app.set("/General/SSLClientCert", wxString::FromUTF8(test::pki("client-encrypted.pem")));
  // Stores a copy of each password request and leaves it unanswered, which keeps the connect
  // thread waiting for as long as the test needs.
  struct Holder {
    std::vector<GetPasswordPayload> pending;
    Holder() { busBind(BUS_GET_KEY_PASSWORD, this, &Holder::onAsk); }
    ~Holder() { busUnbind(BUS_GET_KEY_PASSWORD, this, &Holder::onAsk); }
    void onAsk(BusEvent& evt) {
      if (auto p = payloadAs<GetPasswordPayload>(evt)) pending.push_back(*p);
    }
  } holder;
  open(hub.port(), true);
  ASSERT_TRUE(test::pumpUntil([&] { return !holder.pending.empty(); }));
  busPostInt(BUS_CLOSE_CONNECTION, 1);
  test::pumpUntil([] { return false; }, 300);
  EXPECT_NE(lastEvent(1)->state, 8) << "the close waits for the connect";
  // A cancelled request may be followed by another, so up to three are answered. Each is removed
  // from the list before its cancel, so the next wait can only be met by a new one.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(test::pumpUntil([&] { return !holder.pending.empty(); }));
    auto p = holder.pending.front();
    holder.pending.erase(holder.pending.begin());
    p.cancel();
    if (test::pumpUntil([&] { return lastEvent(1)->state == 8; }, 300)) break;
  }
  ASSERT_TRUE(reached(1, 8));
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

// A broken stream ends the receive thread with its line; the connection still
// closes promptly when asked.
TEST_F(ConnFixture, BrokenStreamsEndReadingAndCloseCleanly) {
  // Builds a frame by hand: compressed length, raw length, then the data. A compressed length of 0
  // marks data sent as it is, so frame(40, 300, ...) claims 40 bytes that unpack to 300.
  auto frame = [](uint32_t compressed, uint32_t size, std::vector<uint8_t> data) {
    std::vector<uint8_t> f = test::u32le(compressed);
    auto s = test::u32le(size);
    f.insert(f.end(), s.begin(), s.end());
    f.insert(f.end(), data.begin(), data.end());
    return f;
  };
  auto message = simhub::buildMessage(MSG_DEVICE_INFO, 226);
  auto lying = message;
  lying[29] = 0xFF;  // body length far beyond its frame
  // Each case breaks at a different stage: a size refused from the header alone, an inner length
  // that does not fit, bytes that do not decompress, and 100 bytes where 500 were announced. The
  // last needs the drop, since the reader would otherwise wait for the other 400.
  struct Case {
    std::vector<uint8_t> bytes;
    bool dropAfter;
    std::string line;
  } cases[] = {
      {frame(0, 0x900001, {}), false, "Data stream corruption"},
      {frame(0, uint32_t(lying.size()), lying), false, "malformed frame"},
      {frame(40, 300, std::vector<uint8_t>(40, 0xEE)), false, "decompression error"},
      {std::vector<uint8_t>(frame(0, 500, std::vector<uint8_t>(100, 1))), true, "remotely disconnected"},
  };
  uint16_t id = 1;
  for (const auto& k : cases) {
    // A new capture for each case, so a line logged by an earlier one cannot satisfy the check.
    LogCapture log;
    simhub::SimHub hub(test::hubOptions());
    Connection& c = open(hub.port(), false, "offered", id);
    ASSERT_TRUE(ready(c, hub));
    hub.sendRaw(k.bytes);
    if (k.dropAfter) {
      // Gives the partial frame time to reach the client before the socket goes.
      test::pumpUntil([] { return false; }, 50);
      hub.dropClients();
    }
    EXPECT_TRUE(test::pumpUntil([&] { return log.has(k.line); })) << k.line << "\n" << log.all();
    closeAndDelete(conns.back());
    ++id;
  }
}

}  // namespace
}  // namespace tw
