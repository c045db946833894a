#pragma once
// One reliable, ordered, message-preserving channel to the one peer at the
// other end of a punched UDP socket, built on ENet. One write is one ENet
// packet on channel 0; the reader takes a packet whole, or its first part and
// then exactly the rest.
//
// Threads: open (the connect thread), one reader, one writer, close (any
// thread) and the link's own service thread. The host lock guards every use of
// the ENet host and peer; it is never held while a thread waits. The receive
// queue and the count of bytes in flight have locks of their own, always taken
// after the host lock when both are held.
//
// One thread at a time drives the host: runs ENet's service and waits on the
// socket. A reader that finds the queue empty drives itself while nobody
// else does, so a packet wakes only the thread that wants it; the service
// thread drives while the reader is away, taking over when the reader has
// not come back within HANDOVER_US, and gives the host up when it sees the
// reader waiting.
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

struct _ENetHost;
struct _ENetPeer;
struct _ENetPacket;

namespace tw {

struct ReliableUdpTimeouts {
  uint32_t connectMs = 3000;   // the one service pass that waits for the connect
  uint32_t serviceMs = 1000;   // one pass of the service thread; bounds close
  // ENet's peer time-out (limit, minimum, maximum): a silent peer is dropped
  // after this.
  uint32_t peerTimeoutLimit = 32;
  uint32_t peerTimeoutMinimumMs = 5000;
  uint32_t peerTimeoutMaximumMs = 30000;
  // Socket errors end the link only once they have lasted this long: a
  // single oversized datagram makes ENet report one.
  uint32_t errorGraceMs = 1000;
  uint32_t errorRetryMs = 10;
};

// Wakes whoever waits for the receive queue to change. A condition variable
// would do, but its waiter takes the queue mutex back marked as contended, so
// every hand-off to the reader cost one more futex call on the reader's path.
// Waiters read current(), look at the queue under its mutex, and sleep with
// wait() only if what they saw is still the latest change.
class QueueSignal {
 public:
  uint32_t current() const { return count_.load(); }
  // After the change, outside the queue mutex.
  void notify();
  // Returns after a notify that followed `seen`, after ms (-1: no limit), or
  // spuriously: callers look again.
  void wait(uint32_t seen, int ms);

 private:
  std::atomic<uint32_t> count_{0};
  std::atomic<uint32_t> sleepers_{0};
};

class ReliableUdpLink {
 public:
  static constexpr uint32_t MTU = 900;
  // The largest frame: 8-byte header and the largest message.
  static constexpr size_t MAX_PACKET_SIZE = 0x900008;
  // Received packet bytes held for the reader before the service thread stops
  // taking packets from ENet, and the level below which it takes them again.
  static constexpr size_t RECEIVE_QUEUE_LIMIT = 32u << 20;
  static constexpr size_t RECEIVE_QUEUE_RESUME = 16u << 20;
  // Bytes handed to ENet and not yet acknowledged beyond which a write waits.
  static constexpr size_t SEND_LIMIT = 16u << 20;
  // How long the reader may be away before the service thread drives again:
  // long enough for a reader that answers a packet and reads on, short
  // beside ENet's retransmission times.
  static constexpr long HANDOVER_US = 1000;
  // Result of the non-blocking twins when they would have to wait.
  static constexpr int WANT_READ = -2;
  static constexpr int WANT_WRITE = -3;

  using PeerId = std::array<uint8_t, 16>;

  // Takes the socket over: it is closed exactly once, by the host when one
  // was created on it, else by the destructor. mode 1 waits for the peer to
  // connect; mode 0 connects to it.
  ReliableUdpLink(int socket, const sockaddr_storage& peerAddress, const sockaddr_storage& localAddress,
                  const PeerId& peerId, int mode, const ReliableUdpTimeouts& timeouts = {});
  ~ReliableUdpLink();
  ReliableUdpLink(const ReliableUdpLink&) = delete;
  ReliableUdpLink& operator=(const ReliableUdpLink&) = delete;

  // Creates the host and connects; empty on success, else the error text.
  // At most once.
  std::string open();
  // length on success, -1 when refused (too large, peer not connected), 0
  // without a peer (never connected, ended, or closed while waiting for room).
  int sendPacket(const void* bytes, size_t length);
  // length delivered; 0 at the end of the stream; -1 when the read does not
  // fit the packet (which is dropped).
  int receivePacket(void* buffer, size_t length);
  // As above, but WANT_READ / WANT_WRITE instead of waiting.
  int tryReceivePacket(void* buffer, size_t length);
  int trySendPacket(const void* bytes, size_t length);
  // Wait at most ms for something to read (or the end) / for room to write
  // (or the end); true when it came.
  bool waitReadable(int ms);
  bool waitWritable(int ms);
  // Ends the link from any state: wakes a blocked reader (0) and writer (0),
  // stops and joins the service thread (which destroys the host).
  void close();

  bool connected();
  const sockaddr_storage& peerAddress() const { return peerAddress_; }
  const sockaddr_storage& localAddress() const { return localAddress_; }
  // Bytes held in the receive queue and bytes in flight, for tests.
  size_t queuedBytes();
  size_t outstandingBytes();

 private:
  // The reader's step: a held packet's rest, else the next packet (waiting
  // for one, or WANT_READ).
  int takePacket(void* buffer, size_t length, bool wait);
  int sendNow(const void* bytes, size_t length);
  int serviceHost(void* event, uint32_t timeoutMs);
  void serviceThreadRoutine();
  // Waits up to ms (-1: one service time-out) for a queue change after
  // `seen`: drives the host when nobody does, else sleeps on the queue signal.
  void awaitQueue(uint32_t seen, int ms);
  // The service thread between its turns at driving: until the hand-over
  // timer or close.
  void standBy();
  void armHandover(long us);
  void append(_ENetPacket* packet);
  void destroyHostLocked();
  static void packetFreed(_ENetPacket* packet);

  int socket_;
  sockaddr_storage peerAddress_;
  sockaddr_storage localAddress_;
  PeerId peerId_;
  int mode_;
  ReliableUdpTimeouts timeouts_;

  std::mutex hostLock_;
  _ENetHost* host_ = nullptr;  // guarded by hostLock_
  _ENetPeer* peer_ = nullptr;  // guarded by hostLock_
  std::atomic<bool> hostTookSocket_{false};
  std::atomic<bool> opened_{false};
  std::atomic<bool> closing_{false};
  std::thread serviceThread_;

  // Wakes whoever waits on the socket or stands by when the link closes.
  int closeFd_ = -1;
  // Fires when the reader has left the host alone for HANDOVER_US.
  int handoverFd_ = -1;

  enum class Driver { None, Service, Reader };
  std::mutex driveLock_;
  std::condition_variable readerLeft_;
  Driver driver_ = Driver::Service;  // guarded by driveLock_
  bool readerWaiting_ = false;      // guarded by driveLock_: sleeping while the service thread drives
  bool handoverArmed_ = false;      // guarded by driveLock_

  std::mutex queueLock_;
  QueueSignal queueChanged_;
  std::deque<_ENetPacket*> queue_;  // nullptr: the end marker
  size_t queueBytes_ = 0;
  bool queueFull_ = false;  // set at the limit, cleared below the resume level

  // The reader's own: a packet of which only the first part was taken.
  _ENetPacket* current_ = nullptr;
  size_t readPosition_ = 0;

  std::mutex sendLock_;
  std::condition_variable sendRoom_;
  size_t outstanding_ = 0;
};

}  // namespace tw
