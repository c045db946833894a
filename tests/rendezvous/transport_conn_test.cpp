// A real Connection over the rendezvous transport, against simhub's ENet
// carrier in process on pre-bound loopback UDP sockets: the hello, the device
// list and a grant travel through the link in both link modes, in clear and
// inside TLS; frames the carrier splits or joins end the connection cleanly.
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "common/device_event.h"
#include "common/payloads.h"
#include "link/message.h"
#include "lookup/skyreach_transport.h"
#include "tests/conn/conn_fixture.h"
#include "tests/rendezvous/bare_enet.h"

namespace tw {
namespace {

using test::ConnFixture;
using test::countEntries;

const Transport::TransportId HUB_ID{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                    0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

struct RudpConn : ConnFixture {
  void SetUp() override {
    ConnFixture::SetUp();
    fdsBefore = countEntries("/proc/self/fd");
    threadsBefore = countEntries("/proc/self/task");
  }
  void TearDown() override {
    ConnFixture::TearDown();
    hub.reset();
  }

  // simhub serves one client over ENet on its own socket; the connection's
  // transport connects to it (mode 0) or waits for its connect (mode 1).
  Connection& openOverEnet(simhub::Options o, int mode, bool tls) {
    sockaddr_storage clientAddress, hubAddress;
    const int clientFd = test::boundUdpSocket(&clientAddress);
    o.enet.fd = test::boundUdpSocket(&hubAddress);
    o.enet.peer = *reinterpret_cast<const sockaddr_in*>(&clientAddress);
    o.enet.connect = mode == 1;
    hub = std::make_unique<simhub::SimHub>(o);
    EXPECT_EQ(hub->startError(), "");
    auto* t = new SkyreachTransport(clientFd, hubAddress, clientAddress, &app, "127.0.0.1",
                                    ntohs(reinterpret_cast<sockaddr_in*>(&hubAddress)->sin_port), HUB_ID, tls, mode);
    conns.push_back(std::make_unique<Connection>(t, &app, "rendezvous hub", 1, slot));
    return *conns.back();
  }

  // Closes the connection the way the manager does and ends the hub; then
  // every socket and thread they had is gone.
  void closeAllAndCheckNothingLeft() {
    for (auto& c : conns) closeAndDelete(c);
    conns.clear();
    hub.reset();
    EXPECT_TRUE(test::pumpUntil([&] {
      return countEntries("/proc/self/fd") == fdsBefore && countEntries("/proc/self/task") == threadsBefore;
    }, 20000)) << countEntries("/proc/self/fd") << " fds (was " << fdsBefore << "), "
               << countEntries("/proc/self/task") << " threads (was " << threadsBefore << ")";
  }

  bool hasEvent(const std::string& start) const {
    for (const auto& e : hub->events())
      if (e.rfind(start, 0) == 0) return true;
    return false;
  }

  std::unique_ptr<simhub::SimHub> hub;
  size_t fdsBefore = 0, threadsBefore = 0;
};

TEST_F(RudpConn, HelloDevicesAndAGrantInBothModesInClearAndInTls) {
  struct Case {
    int mode;
    bool tls;
  };
  for (const Case& k : {Case{0, false}, Case{1, false}, Case{0, true}, Case{1, true}}) {
    SCOPED_TRACE("mode " + std::to_string(k.mode) + (k.tls ? ", TLS" : ", in clear"));
    if (k.tls) {
      ASSERT_FALSE(test::pkiDir().empty()) << "the test PKI is missing";
    }
    states.clear();
    const size_t granted = driver.count();
    test::BusCollector<DeviceEvent> devices(BUS_DEVICE_CHANGED);
    auto o = test::hubOptions(k.tls);
    o.devices = 2;
    Connection& c = openOverEnet(o, k.mode, k.tls);
    ASSERT_TRUE(reached(1, ConnectionEvent::kLinkUp | ConnectionEvent::kHelloDone, 20000));
    EXPECT_EQ(lastEvent(1)->secure, k.tls);
    ASSERT_TRUE(ready(c, *hub, 20000));
    ASSERT_TRUE(test::pumpUntil([&] { return devices.size() == 2; }, 20000));
    const uint32_t address = devices.at(0).payload->address;
    EXPECT_EQ(address, hub->devices().at(0).address);

    busPost(BUS_PERFORM_USE_DEVICE, QualifiedAddressPayload(address, 1));
    ASSERT_TRUE(test::pumpUntil([&] { return driver.count() > granted; }, 20000));
    EXPECT_GE(driver.entries().at(granted).bytes.size(), 65719u);
    EXPECT_TRUE(hub->waitForDevice(address, true, 20000));
    EXPECT_TRUE(hub->errors().empty()) << hub->errors().front();
    for (auto& conn : conns) closeAndDelete(conn);
    if (k.tls) {
      EXPECT_TRUE(test::pumpUntil([&] { return hasEvent("CLOSE NOTIFY"); }, 20000)) << "the hub saw no close-notify";
    }
    closeAllAndCheckNothingLeft();
  }
}

// A refused or unanswered handshake fails the connect (a silent peer within
// the handshake's time-out rather than never), and the connection closes.
TEST_F(RudpConn, FailedHandshakeClosesTheConnection) {
  ASSERT_FALSE(test::pkiDir().empty()) << "the test PKI is missing";
  struct Case {
    const char* name;
    std::string caFile;
    bool silent;
    const char* text;
  };
  const Case cases[] = {
      {"untrusted server", test::pki("untrusted-ca.pem"), false,
       "Skyreach SSL Error -0x2700 during SSL handshake when connecting, "},
      {"silent peer", test::pki("ca.pem"), true, "Skyreach SSL Error -0x6800 during SSL handshake when connecting, "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    test::LogCapture log;
    states.clear();
    app.set("/General/SSLCAFile", wxString::FromUTF8(k.caFile));
    auto o = test::hubOptions(true);
    o.enetSilent = k.silent;
    openOverEnet(o, 0, true);
    EXPECT_TRUE(reached(1, ConnectionEvent::kClosed, 30000));
    EXPECT_TRUE(log.has(k.text)) << log.all();
    EXPECT_EQ(hub->readyClients(), 0);
    closeAllAndCheckNothingLeft();
  }
}

// A hub that goes away without a word (no ENet disconnect, no close-notify):
// pings go unanswered and the ping time-out closes the connection; the link
// itself ends the reader only at ENet's own, longer time-out.
TEST_F(RudpConn, LostPeerClosesTheConnection) {
  app.set("/Transport/PingTimeout", "5");
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "in clear");
    states.clear();
    auto o = test::hubOptions(tls);
    o.devices = 1;
    Connection& c = openOverEnet(o, 0, tls);
    ASSERT_TRUE(ready(c, *hub, 20000));
    hub.reset();
    EXPECT_TRUE(reached(1, ConnectionEvent::kClosed, 30000));
    closeAllAndCheckNothingLeft();
  }
}

// Close while requests stream out and their echoes stream in: the send and
// receive threads are inside the link (and the TLS session) when the close
// thread ends it; everything stops and nothing is left.
TEST_F(RudpConn, CloseInTheMiddleOfTrafficBothWays) {
  struct Case {
    int mode;
    bool tls;
  };
  for (const Case& k : {Case{1, false}, Case{0, true}}) {
    SCOPED_TRACE("mode " + std::to_string(k.mode) + (k.tls ? ", TLS" : ", in clear"));
    if (k.tls) {
      ASSERT_FALSE(test::pkiDir().empty()) << "the test PKI is missing";
    }
    states.clear();
    driver.keep = false;
    const size_t echoedBefore = driver.count();
    auto o = test::hubOptions(k.tls);
    o.mode = simhub::Mode::DriverEcho;
    Connection& c = openOverEnet(o, k.mode, k.tls);
    ASSERT_TRUE(ready(c, *hub, 20000));

    // At most 64 requests in flight, so the send queue stays small.
    std::atomic<bool> stop{false};
    std::atomic<size_t> sent{0};
    std::thread producer([&] {
      while (!stop) {
        if (sent - (driver.count() - echoedBefore) >= 64) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        auto m = std::make_unique<Msg>(MSG_DRIVER_REQUEST_13, 4000 + uint32_t(sent % 3000), 7);
        m->putU32(5, uint32_t(sent));
        c.send(std::move(m));
        ++sent;
      }
    });
    EXPECT_TRUE(test::pumpUntil([&] { return driver.count() - echoedBefore >= 500; }, 60000));
    busPostInt(BUS_CLOSE_CONNECTION, 1);
    EXPECT_TRUE(reached(1, ConnectionEvent::kClosed, 15000));
    stop = true;
    producer.join();
    closeAllAndCheckNothingLeft();
  }
}

// The link keeps packet boundaries, and a frame is read as one packet: a
// frame split over packets or two frames in one fail the read. The receive
// thread then ends, and the ping time-out closes the connection.
TEST_F(RudpConn, FramesSplitOrJoinedFailTheReadAndTheConnectionCloses) {
  app.set("/Transport/PingTimeout", "3");
  struct Case {
    const char* name;
    size_t chunk;
    bool coalesce;
  };
  for (const Case& k : {Case{"header split", 5, false}, Case{"body split", 100, false},
                        Case{"frames joined", 0, true}}) {
    SCOPED_TRACE(k.name);
    test::LogCapture log;
    states.clear();
    auto o = test::hubOptions();
    o.devices = 3;
    o.chunk = k.chunk;
    o.coalesce = k.coalesce;
    openOverEnet(o, 0, false);
    EXPECT_TRUE(reached(1, ConnectionEvent::kClosed, 30000));
    int readFailures = 0;
    for (const auto& line : log.lines())
      if (line.find("Connection 1 ") != std::string::npos && line.find("(rx)") != std::string::npos &&
          line.find("gracefully") == std::string::npos)
        ++readFailures;
    EXPECT_EQ(readFailures, 1) << log.all();
    closeAllAndCheckNothingLeft();
  }
}

}  // namespace
}  // namespace tw
