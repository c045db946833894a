/*
 * Runs a real Connection against a hub on the loopback address and records both of its outputs.
 * Server messages go through the driver slot to a recording driver, whose own thread takes them
 * from the queue. State changes come over the bus and are collected while the test thread pumps,
 * so the waiting helpers pump until the wanted record is there. The slot has to be filled before a
 * connection is opened, and connections have to be closed before it is emptied.
 */
#pragma once
// Shared pieces of the connection tests: a recording driver in the driver
// slot, a lookup service that offers transports, and a fixture that opens
// connections to an in-process simhub and closes them the way the manager does.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/bus.h"
#include "common/bus_values.h"
#include "common/connection_event.h"
#include "driver/client_driver.h"
#include "driver/driver_host.h"
#include "link/connection.h"
#include "link/tcp_transport.h"
#include "lookup/lookup_service.h"
#include "tests/driver/quiet_host.h"
#include "tests/link/link_test_util.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/bus_collector.h"
#include "tests/support/proc_counts.h"
#include "tests/support/pump.h"
#include "tools/simhub/simhub.h"

namespace tw::test {

// A driver bridge whose "driver" records what the bridge's queue delivers.
// Closing gate holds the reader, so the queues fill up behind it.
class RecordingDriver : public ClientDriver {
 public:
  struct Entry {
    std::vector<uint8_t> bytes;
    uint16_t connectionId;
    std::chrono::steady_clock::time_point at;
  };
  // Started in the constructor body, when the mutex, the gate and the list that the thread uses
  // already exist.
  RecordingDriver() : ClientDriver(host_, false) { reader_ = std::thread(&RecordingDriver::read, this); }
  ~RecordingDriver() override {
    // The reader can be held at the gate or in the blocking take. Both have to let go before the
    // join, or the destructor would hang; the join in turn must come before the members are
    // destroyed.
    openGate();
    abortTake();
    closeQueue(false);
    reader_.join();
  }
  bool start() override { return true; }
  void stop() override {}
  void setDebugLevel(BusEvent& evt) override { passOn(evt); }

  std::vector<Entry> entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  size_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  // The gate is checked before a take, so a reader already waiting inside the take still records
  // one more message after this call.
  void closeGate() {
    std::lock_guard<std::mutex> lock(mutex_);
    gateOpen_ = false;
  }
  void openGate() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      gateOpen_ = true;
    }
    gate_.notify_all();
  }
  // When false, messages are counted but their bytes are dropped, which keeps memory small in
  // tests with very many messages. Set it before messages flow, since the reader thread looks at
  // it.
  bool keep = true;

 private:
  void read() {
    for (;;) {
      Entry e;
      {
        // The lock ends with this block; held during the blocking take, it would stop entries()
        // and count() until the next message.
        std::unique_lock<std::mutex> lock(mutex_);
        gate_.wait(lock, [this] { return gateOpen_; });
      }
      auto taken = driverTxBlockingTake();
      // A take without a message is the reader's one way out of the loop.
      if (!taken.msg) return;
      // The bridge's own marker of a closed connection is not a server message.
      if (taken.msg->type() == MSG_CONNECTION_CLOSED) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      ++count_;
      if (keep)
        entries_.push_back({std::vector<uint8_t>(taken.msg->data(), taken.msg->data() + taken.msg->size()),
                            taken.connectionId, std::chrono::steady_clock::now()});
    }
  }

  QuietHost host_;
  mutable std::mutex mutex_;
  std::condition_variable gate_;
  bool gateOpen_ = true;
  std::vector<Entry> entries_;
  size_t count_ = 0;
  std::thread reader_;
};

// A lookup service that offers what the test gives it.
class TestLookup : public LookupService {
 public:
  explicit TestLookup(Application* app) : LookupService(app, "Test", "Test lookup") {}
  void start() override {}
  void stop() override {}
  void refresh() override {}
  void offer(Transport* t, const wxString& name) { postFoundServer(t, name); }
};

inline std::string pki(const std::string& name) { return pkiDir() + "/" + name; }

inline simhub::Options hubOptions(bool tls = false) {
  simhub::Options o;
  if (tls) {
    o.tls = true;
    o.certFile = pki("server.pem");
    o.keyFile = pki("server.key");
    o.caFile = pki("ca.pem");
  }
  return o;
}

// A listening TCP socket on the loopback address (-1 on failure), its port
// in `port`.
inline int listenOnLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the system picks a free one and getsockname tells which. This keeps tests
  // running at the same time from colliding.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The checks stop at the first failure, so no call is made on an invalid descriptor, and the
  // caller's port is left unchanged.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

inline std::vector<uint8_t> u32le(uint32_t v) {
  // Lowest byte first: 258 gives 2, 1, 0, 0.
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

struct ConnFixture : ::testing::Test {
  void SetUp() override {
    if (!pkiDir().empty()) app.set("/General/SSLCAFile", wxString::FromUTF8(pki("ca.pem")));
    slot = &driver;
  }
  void TearDown() override {
    // Closing pumps the bus and may still deliver to the driver, so it comes before the slot is
    // emptied.
    for (auto& c : conns) closeAndDelete(c);
    slot = nullptr;
  }

  Connection& open(int port, bool tls = false, const wxString& name = "offered", uint16_t id = 1) {
    auto* t = new TCPTransport(-1, &app, "127.0.0.1", port, tls);
    conns.push_back(std::make_unique<Connection>(t, &app, name, id, slot));
    // Stays valid when more connections are opened, because the vector holds pointers and only
    // those move.
    return *conns.back();
  }
  // States posted for one id, in order.
  std::vector<int> statesOf(uint16_t id) const {
    std::vector<int> s;
    for (const auto& r : states.records())
      if (r.payload && r.payload->connectionId == id) s.push_back(r.payload->state);
    return s;
  }
  // The scan runs to the end, so the latest state wins; null until the first one for this id has
  // arrived.
  const ConnectionEvent* lastEvent(uint16_t id) const {
    const ConnectionEvent* e = nullptr;
    for (const auto& r : states.records())
      if (r.payload && r.payload->connectionId == id) e = &*r.payload;
    return e;
  }
  bool reached(uint16_t id, int state, int ms = 30000) {
    // Looks at the latest state only: one that has already been followed by another does not
    // count. To check states passed on the way, use statesOf.
    return pumpUntil([&] { auto* e = lastEvent(id); return e && e->state == state; }, ms);
  }
  // Up, greeted and announced: the hub got MSG_PROTOCOL_READY.
  bool ready(Connection& c, simhub::SimHub& hub, int ms = 30000) {
    // The handler shows this side is ready, the message shows the hub heard of it. The hub's
    // messages are not told apart by connection, so on a second connection to the same hub the
    // second half may already be true.
    return pumpUntil([&] { return c.hasProtocolHandler() && hasType(hub, 9); }, ms);
  }
  static size_t countType(const simhub::SimHub& hub, uint8_t type) {
    size_t n = 0;
    for (const auto& r : hub.received())
      if (r.type == type) ++n;
    return n;
  }
  static bool hasType(const simhub::SimHub& hub, uint8_t type) { return countType(hub, type) > 0; }
  void closeAndDelete(std::unique_ptr<Connection>& c) {
    // A test may have closed this connection itself; its empty pointer stays in the list and is
    // passed over at teardown.
    if (!c) return;
    const uint16_t id = c->connectionId();
    if (c->state() != ConnectionEvent::kClosed) {
      // Closing is asked for over the bus and finishes later, so the object may go only once the
      // closed state has been seen. On a timeout the failure is recorded and the object is deleted
      // all the same.
      busPostInt(BUS_CLOSE_CONNECTION, id);
      EXPECT_TRUE(reached(id, ConnectionEvent::kClosed, 30000));
    }
    c.reset();
  }

  // Members are destroyed in reverse order, so connections go first and the driver and application
  // they were given go last.
  FakeApplication app;
  RecordingDriver driver;
  DriverSlot slot{nullptr};
  BusCollector<ConnectionEvent> states{BUS_CONNECTION_CHANGED};
  std::vector<std::unique_ptr<Connection>> conns;
};

}  // namespace tw::test
