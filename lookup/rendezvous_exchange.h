#pragma once
// One rendezvous attempt's datagram exchange: key agreement and registration
// with the rendezvous server, the request for one target server, and the punch
// handshake with it over the same UDP socket. The exchange reaches the client
// only through RendezvousHooks, so it runs the same under the lookup service
// and under a test.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "lookup/rendezvous_codec.h"

namespace tw {

// Every wait, budget and interval of the rendezvous lookup and its exchange.
struct RendezvousTimings {
  using ms = std::chrono::milliseconds;
  // The attempt gives its exchange this many steps before it stops it (7 s).
  int attemptSteps = 14;
  ms attemptStep{500};
  // Receive time-out of the registered socket, and of each registration reply.
  ms receiveTimeout{1000};
  // Between two registration rounds (10 s).
  int retrySteps = 20;
  ms retryStep{500};
  // A keep-alive every 2 × interval steps (10 s); no reply for 1.5 × interval
  // whole seconds aborts the handshake.
  int keepAliveIntervalSeconds = 10;
  ms keepAliveStep{500};
  // The refresh thread: a first wait, then a walk of the list every
  // walkSteps × walkStep (about 9 s).
  ms firstWalkDelay{1000};
  int walkSteps = 18;
  ms walkStep{500};
  // How long shutdown waits for attempts still ending.
  ms shutdownWait{1500};
};

struct RendezvousResult {
  int socket = -1;
  sockaddr_storage peerAddress{};
  sockaddr_storage localAddress{};
  rendezvous::Id peerId{};
  std::string peerName;  // UTF-8
  rendezvous::Key serverKey{};
  rendezvous::Key peerKey{};
  int mode = 0;
};

class RendezvousContext;

// What the exchange asks of its client. Called on the exchange's threads.
class RendezvousHooks {
 public:
  virtual ~RendezvousHooks() = default;
  virtual void log(const std::string& text) = 0;
  // Datagrams the exchange chose to ignore.
  virtual void debug(const std::string&) {}
  // Registered: queue the connect request for the target.
  virtual void registered(RendezvousContext& context) = 0;
  virtual void wrongPin(const rendezvous::Id& id, const rendezvous::Pin& pin) = 0;
  // The socket in the result is the receiver's from here on.
  virtual void connectionAvailable(RendezvousResult& result) = 0;
  virtual void attemptEnded(RendezvousContext& context) = 0;
  virtual std::string role() { return "client"; }
  // Random bytes for key pairs: 0 on success.
  virtual int random(unsigned char* out, size_t length) = 0;
};

struct QueuedDatagram {
  bool empty = true;  // wakes and ends the send thread
  rendezvous::Datagram plain{};
  sockaddr_storage destination{};
  rendezvous::Key key{};
};

class RendezvousContext {
 public:
  RendezvousContext(RendezvousHooks& hooks, const RendezvousTimings& timings);

  // Flags polled by the attempt's threads.
  std::atomic<bool> stop{false};
  std::atomic<bool> abort{false};
  std::atomic<bool> replySent{false};
  std::atomic<bool> peerHeard{false};
  std::atomic<bool> probeAnswered{false};
  std::atomic<int> mode{0};
  uint8_t role = 0;

  RendezvousHooks& hooks;
  const RendezvousTimings timings;

  rendezvous::Id ownId{};
  rendezvous::Pin ownPin{};
  uint32_t registrationValue = 0;
  // The server this attempt looks for: only its probes and replies, and only
  // a wrong-PIN notice about it, are acted on.
  rendezvous::Id targetId{};
  rendezvous::Pin targetPin{};
  std::string host;  // at most 254 bytes
  std::string port;  // at most 8 bytes

  void queue(const rendezvous::Fields& fields, const sockaddr_storage& to, const rendezvous::Key& key);
  void queueEmpty();
  // RENDEZVOUS_CONNECT_REQUEST for the target, to the rendezvous server.
  void queueConnectRequest();
  // Waits for an entry; false when it is the empty one.
  bool takeEntry(QueuedDatagram& entry);
  void dropQueue();

  // Set by the registration; read by the handshake's threads.
  int socket = -1;
  sockaddr_storage rendezvousAddress{};
  uint32_t token = 0;
  rendezvous::Key serverKey{};

  // Set by the receive thread; read by the exchange once it has joined it.
  sockaddr_storage peerAddress{};
  sockaddr_storage localAddress{};
  rendezvous::Id peerId{};
  rendezvous::PeerText peerName{};
  rendezvous::Key peerKey{};
  // Name from a probe of the peer, kept for when its reply names us instead.
  std::string probeName;
  bool haveProbeName = false;
  std::atomic<int64_t> lastKeepAliveReplyMs{0};

 private:
  std::mutex queueMutex_;
  std::condition_variable notEmpty_;
  std::deque<QueuedDatagram> queue_;
};

// Attempt thread: runs the exchange on a thread of its own and stops it when
// the budget is spent or `stopping` is set; returns once it has ended.
void runRendezvousAttempt(RendezvousContext& context, const std::atomic<bool>& stopping);

// The exchange thread's body: registration rounds, then one handshake.
void rendezvousExchangeThreadRoutine(RendezvousContext& context);

// The IPv4 addresses an exchange registers from: every interface's, except
// 127.0.0.1 (and 0.0.0.0), at most 8, in the system's order.
std::vector<uint32_t> rendezvousLocalAddresses();

std::string socketAddressText(const sockaddr_storage& address);

}  // namespace tw
