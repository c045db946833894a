/*
 * Turns a punched UDP socket into a packet channel by running a one-peer ENet host on it. open
 * builds the host, connects or accepts within a deadline and starts the service thread. From then
 * on that thread or a waiting reader pumps ENet through serviceHost, and append queues received
 * packets, or a null end marker, for takePacket. Writers call ENet directly in sendNow, held back
 * by a byte count that packetFreed lowers. close queues the end marker, wakes the waiters and
 * joins the thread, which destroys the host on its way out.
 */
#include "lookup/reliable_udp_link.h"

#include <enet/enet.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>

#include "common/base58.h"
#include "platform/net.h"

namespace tw {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int SOCKET_BUFFER_SIZE = 262144;
// While the receive queue is full the service thread still services ENet
// (acknowledgements, pings, time-outs) and looks at the queue this often.
constexpr uint32_t FULL_QUEUE_PASS_MS = 10;

void initializeEnet() {
  static std::once_flag once;
  std::call_once(once, [] { enet_initialize(); });
}

// ENet keeps the host in network byte order, as sockaddr_in does, but the port in the machine's
// own order. Anything but IPv4 gives false and leaves *address as it was.
bool toEnetAddress(const sockaddr_storage& storage, ENetAddress* address) {
  if (storage.ss_family != AF_INET) return false;
  const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
  address->host = in->sin_addr.s_addr;
  address->port = ntohs(in->sin_port);
  return true;
}

// Rounds down, so a remaining time computed from it errs upward: 2.9 ms into a 10 ms wait counts
// as 2 and leaves 8.
long long millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

// The count must rise before sleepers_ is read, the mirror image of wait, which registers first
// and then reads the count. With nobody asleep the system call is skipped.
void QueueSignal::notify() {
  count_.fetch_add(1);
  if (sleepers_.load() != 0)
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&count_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void QueueSignal::wait(uint32_t seen, int ms) {
  timespec limit{ms / 1000, (ms % 1000) * 1000000L};
  sleepers_.fetch_add(1);
  // A notify after `seen` either changed the count before this look, or
  // comes after it and finds this sleeper: none is missed.
  if (count_.load() == seen)
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&count_), FUTEX_WAIT_PRIVATE, seen, ms < 0 ? nullptr : &limit,
              nullptr, 0);
  sleepers_.fetch_sub(1);
}

ReliableUdpLink::ReliableUdpLink(int socket, const sockaddr_storage& peerAddress, const sockaddr_storage& localAddress,
                                 const PeerId& peerId, int mode, const ReliableUdpTimeouts& timeouts)
    : socket_(socket),
      peerAddress_(peerAddress),
      localAddress_(localAddress),
      peerId_(peerId),
      mode_(mode),
      timeouts_(timeouts) {
  initializeEnet();
  // Either descriptor may come out as -1. poll ignores negative descriptors, and awaitQueue then
  // leaves all the driving to the service thread.
  closeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  handoverFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
}

ReliableUdpLink::~ReliableUdpLink() {
  close();
  {
    std::lock_guard<std::mutex> lock(queueLock_);
    for (ENetPacket* packet : queue_)
      if (packet) enet_packet_destroy(packet);
    queue_.clear();
  }
  if (current_) enet_packet_destroy(current_);
  // enet_host_destroy closes the socket it was given; a second close here could hit a descriptor
  // number already reused elsewhere.
  if (!hostTookSocket_) platform::closeSocket(socket_);
  if (closeFd_ >= 0) ::close(closeFd_);
  if (handoverFd_ >= 0) ::close(handoverFd_);
}

std::string ReliableUdpLink::open() {
  if (opened_.exchange(true)) return "The link to the Skyreach peer was already opened";
  const std::string peerText = base58Encode(peerId_.data(), peerId_.size());
  ENetHost* host = enet_host_create(nullptr, 1, 1, 0, 0);
  if (!host) return "Could not create the link to Skyreach peer " + peerText;
  // The host works on the punched socket, not one of its own.
  enet_socket_destroy(host->socket);
  host->socket = socket_;
  hostTookSocket_ = true;
  enet_socket_set_option(socket_, ENET_SOCKOPT_NONBLOCK, 1);
  enet_socket_set_option(socket_, ENET_SOCKOPT_BROADCAST, 1);
  enet_socket_set_option(socket_, ENET_SOCKOPT_RCVBUF, SOCKET_BUFFER_SIZE);
  enet_socket_set_option(socket_, ENET_SOCKOPT_SNDBUF, SOCKET_BUFFER_SIZE);
  fcntl(socket_, F_SETFD, fcntl(socket_, F_GETFD) | FD_CLOEXEC);
  sockaddr_storage own{};
  socklen_t ownLength = sizeof own;
  if (getsockname(socket_, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0 ||
      !toEnetAddress(own, &host->address))
    toEnetAddress(localAddress_, &host->address);
  // The connect request carries the peer slot's MTU, which host creation set
  // to ENet's default: both must say 900.
  host->mtu = MTU;
  for (size_t i = 0; i < host->peerCount; ++i) host->peers[i].mtu = MTU;
  // ENet allocates a whole packet when its first fragment arrives: no packet
  // may be larger than the largest frame.
  host->maximumPacketSize = MAX_PACKET_SIZE;
  {
    std::lock_guard<std::mutex> lock(hostLock_);
    host_ = host;
  }

  ENetEvent event{};
  bool connected = false;
  // The peer time-outs are set before the wait, so they also govern the connect attempt. A close
  // during the wait makes serviceHost return 0 and ends as a failed connect.
  if (mode_ == 0) {
    ENetAddress address{};
    ENetPeer* peer = toEnetAddress(peerAddress_, &address) ? enet_host_connect(host, &address, 1, 0) : nullptr;
    if (peer) {
      enet_peer_timeout(peer, timeouts_.peerTimeoutLimit, timeouts_.peerTimeoutMinimumMs,
                        timeouts_.peerTimeoutMaximumMs);
      {
        std::lock_guard<std::mutex> lock(hostLock_);
        peer_ = peer;
      }
      connected = serviceHost(&event, timeouts_.connectMs) > 0 && event.type == ENET_EVENT_TYPE_CONNECT;
      if (!connected) {
        std::lock_guard<std::mutex> lock(hostLock_);
        enet_peer_reset(peer);
      }
    }
  } else {
    ENetAddress expected{};
    const bool known = toEnetAddress(peerAddress_, &expected);
    const Clock::time_point start = Clock::now();
    for (;;) {
      // The deadline spans all attempts: with connectMs 3000, a peer turned away after 1200 ms
      // leaves 1800 ms for the expected one.
      const long long left = static_cast<long long>(timeouts_.connectMs) - millisSince(start);
      if (left <= 0 || serviceHost(&event, static_cast<uint32_t>(left)) <= 0) break;
      if (event.type != ENET_EVENT_TYPE_CONNECT) break;
      // Only the server at the other end of the punched path may connect;
      // anyone else who reaches the port is turned away.
      if (known && (event.peer->address.host != expected.host || event.peer->address.port != expected.port)) {
        std::lock_guard<std::mutex> lock(hostLock_);
        // The host has a single peer slot; without this reset the expected peer would find it
        // occupied.
        enet_peer_reset(event.peer);
        continue;
      }
      std::lock_guard<std::mutex> lock(hostLock_);
      enet_peer_timeout(event.peer, timeouts_.peerTimeoutLimit, timeouts_.peerTimeoutMinimumMs,
                        timeouts_.peerTimeoutMaximumMs);
      peer_ = event.peer;
      connected = true;
      break;
    }
  }
  if (!connected) {
    std::lock_guard<std::mutex> lock(hostLock_);
    destroyHostLocked();
    return (mode_ == 0 ? "(Server Mode) Connection to Skyreach peer " : "(Client Mode) Connection to Skyreach peer ") +
           peerText + " timed out";
  }
  serviceThread_ = std::thread([this] { serviceThreadRoutine(); });
  return {};
}

// The caller holds hostLock_ but must not hold sendLock_: ENet frees its unsent packets here,
// which runs packetFreed. The null pointers make later calls to serviceHost return -1 and sendNow
// 0.
void ReliableUdpLink::destroyHostLocked() {
  if (host_) enet_host_destroy(host_);
  host_ = nullptr;
  peer_ = nullptr;
}

// Returns above 0 with an event, 0 when time ran out or the link is closing, below 0 on an error
// or without a host. ENet itself is told not to wait; the waiting happens in poll without the host
// lock, so writers get in between passes. With a null event ENet still sends and receives, but
// received packets stay inside it.
int ReliableUdpLink::serviceHost(void* event, uint32_t timeoutMs) {
  const Clock::time_point start = Clock::now();
  for (;;) {
    int result;
    {
      std::lock_guard<std::mutex> lock(hostLock_);
      if (!host_) return -1;
      result = enet_host_service(host_, static_cast<ENetEvent*>(event), 0);
    }
    if (result != 0) return result;
    const long long left = static_cast<long long>(timeoutMs) - millisSince(start);
    if (left <= 0 || closing_) return 0;
    pollfd waiters[2] = {{socket_, POLLIN, 0}, {closeFd_, POLLIN, 0}};
    ::poll(waiters, 2, static_cast<int>(left));
  }
}

void ReliableUdpLink::serviceThreadRoutine() {
  bool failing = false;
  Clock::time_point failingSince;
  bool driving = true;  // open left the host to this thread
  while (!closing_) {
    if (!driving) {
      standBy();
      std::lock_guard<std::mutex> lock(driveLock_);
      if (driver_ == Driver::None && !readerWaiting_) {
        driver_ = Driver::Service;
        driving = true;
      }
      continue;
    }
    bool full;
    {
      std::lock_guard<std::mutex> lock(queueLock_);
      full = queueFull_;
    }
    ENetEvent event{};
    // `full` is read before the pass, and only this thread appends packets while it drives, so the
    // queue can go past its limit by no more than one packet.
    const int result = full ? serviceHost(nullptr, FULL_QUEUE_PASS_MS) : serviceHost(&event, timeouts_.serviceMs);
    // A reader came while this pass waited: from now on it drives, and
    // takes its packets straight from the socket.
    bool yielded;
    {
      std::lock_guard<std::mutex> lock(driveLock_);
      yielded = readerWaiting_;
      if (yielded) {
        driver_ = Driver::None;
        driving = false;
      }
    }
    // failingSince marks the start of the current run of errors, and a pass without an error ends
    // the run. With the defaults the loop retries after 10 ms and gives up at 1000 ms.
    if (result < 0) {
      if (yielded) queueChanged_.notify();
      // ENet reports a truncated datagram (anyone can send one to the port)
      // as a socket error; only errors that persist end the link.
      if (!failing) failingSince = Clock::now();
      failing = true;
      if (millisSince(failingSince) >= timeouts_.errorGraceMs) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(timeouts_.errorRetryMs));
      continue;
    }
    failing = false;
    // append notifies by itself. The last branch covers a yield that queued nothing: the reader is
    // asleep on the signal and must wake to take over the host.
    if (result > 0 && !full && event.type == ENET_EVENT_TYPE_RECEIVE)
      append(event.packet);
    else if (result > 0 && !full && event.type == ENET_EVENT_TYPE_DISCONNECT)
      append(nullptr);
    else if (yielded)
      queueChanged_.notify();
  }
  {
    // The host goes only once no reader waits on its socket; nobody drives
    // it after this.
    std::unique_lock<std::mutex> lock(driveLock_);
    readerLeft_.wait(lock, [&] { return driver_ != Driver::Reader; });
    driver_ = Driver::Service;
  }
  std::lock_guard<std::mutex> lock(hostLock_);
  destroyHostLocked();
}

void ReliableUdpLink::standBy() {
  pollfd waiters[2] = {{handoverFd_, POLLIN, 0}, {closeFd_, POLLIN, 0}};
  if (::poll(waiters, 2, static_cast<int>(timeouts_.serviceMs)) > 0 && (waiters[0].revents & POLLIN)) {
    uint64_t expirations;
    [[maybe_unused]] ssize_t n = ::read(handoverFd_, &expirations, sizeof expirations);
  }
}

// The caller holds driveLock_. 0 disarms the timer; 1000 us becomes 0 s and 1000000 ns, replacing
// any earlier setting.
void ReliableUdpLink::armHandover(long us) {
  itimerspec when{};
  when.it_value.tv_sec = us / 1000000;
  when.it_value.tv_nsec = (us % 1000000) * 1000;
  timerfd_settime(handoverFd_, 0, &when, nullptr);
  handoverArmed_ = us != 0;
}

// A return promises nothing about the queue, so callers loop and look again. The reader drives
// only if the host is unclaimed and the link is not closing; otherwise it sleeps, and
// readerWaiting_ asks the service thread to yield after its current pass.
void ReliableUdpLink::awaitQueue(uint32_t seen, int ms) {
  const bool canDrive = closeFd_ >= 0 && handoverFd_ >= 0;
  bool drive = false;
  if (canDrive) {
    std::lock_guard<std::mutex> lock(driveLock_);
    if (driver_ == Driver::None && !closing_) {
      driver_ = Driver::Reader;
      drive = true;
      if (handoverArmed_) armHandover(0);
    } else {
      readerWaiting_ = driver_ == Driver::Service;
    }
  }
  if (!drive) {
    queueChanged_.wait(seen, ms);
    if (!canDrive) return;
    std::lock_guard<std::mutex> lock(driveLock_);
    readerWaiting_ = false;
    // The service thread gave the host up for this reader: it takes it back
    // if the reader does not come again soon.
    if (driver_ == Driver::None) armHandover(HANDOVER_US);
    return;
  }
  bool failed = false;
  // The service thread may have queued something before it gave the host up.
  if (queueChanged_.current() == seen) {
    const Clock::time_point start = Clock::now();
    for (;;) {
      // Without a limit each turn waits up to another serviceMs, and the loop runs until an event,
      // an error, a queue change or close.
      const long long left = ms < 0 ? static_cast<long long>(timeouts_.serviceMs) : ms - millisSince(start);
      if (left <= 0 || closing_) break;
      ENetEvent event{};
      const int result = serviceHost(&event, static_cast<uint32_t>(left));
      if (result < 0) {
        failed = true;
        break;
      }
      if (result > 0 && event.type == ENET_EVENT_TYPE_RECEIVE) {
        append(event.packet);
        break;
      }
      if (result > 0 && event.type == ENET_EVENT_TYPE_DISCONNECT) {
        append(nullptr);
        break;
      }
      if (queueChanged_.current() != seen) break;  // close's end marker
    }
  }
  {
    std::lock_guard<std::mutex> lock(driveLock_);
    // Must change before readerLeft_ is signalled, because the service thread's exit waits for it.
    // The timer below gets 1 us after a failure, not 0, since 0 would disarm it.
    driver_ = Driver::None;
    // After a socket error the service thread takes over at once and applies
    // its grace period.
    armHandover(failed ? 1 : HANDOVER_US);
  }
  readerLeft_.notify_all();
  // Holds the reader back so that the service thread can claim the host before the reader returns
  // to a socket that may still be failing.
  if (failed) queueChanged_.wait(queueChanged_.current(), static_cast<int>(timeouts_.errorRetryMs));
}

void ReliableUdpLink::append(ENetPacket* packet) {
  {
    std::lock_guard<std::mutex> lock(queueLock_);
    queue_.push_back(packet);
    if (packet) {
      queueBytes_ += packet->dataLength;
      if (queueBytes_ >= RECEIVE_QUEUE_LIMIT) queueFull_ = true;
    }
  }
  queueChanged_.notify();
}

// Runs when ENet destroys a sent packet, for instance once it is acknowledged or the peer is
// reset. That happens under the host lock, so sendLock_ comes second here just as in sendNow.
void ReliableUdpLink::packetFreed(ENetPacket* packet) {
  auto* link = static_cast<ReliableUdpLink*>(packet->userData);
  std::lock_guard<std::mutex> lock(link->sendLock_);
  link->outstanding_ -= packet->dataLength;
  link->sendRoom_.notify_all();
}

int ReliableUdpLink::sendNow(const void* bytes, size_t length) {
  std::lock_guard<std::mutex> lock(hostLock_);
  if (!peer_) return 0;
  if (length > MAX_PACKET_SIZE || peer_->state != ENET_PEER_STATE_CONNECTED) return -1;
  ENetPacket* packet = enet_packet_create(bytes, length, ENET_PACKET_FLAG_RELIABLE);
  if (!packet) return -1;
  {
    // Counted before ENet gets the packet, because packetFreed may run inside the calls below; the
    // lock is dropped again first, because packetFreed takes the same mutex.
    std::lock_guard<std::mutex> sendLock(sendLock_);
    outstanding_ += length;
  }
  packet->userData = this;
  packet->freeCallback = packetFreed;
  if (enet_peer_send(peer_, 0, packet) < 0) {
    // ENet did not take the packet, so it is still ours; destroying it runs packetFreed, which
    // takes its bytes off the count.
    if (packet->referenceCount == 0) enet_packet_destroy(packet);
    return -1;
  }
  enet_host_flush(host_);
  return static_cast<int>(length);
}

int ReliableUdpLink::sendPacket(const void* bytes, size_t length) {
  {
    std::unique_lock<std::mutex> lock(sendLock_);
    // Tests the bytes already in flight, not this packet: at exactly 16 MiB a write still goes
    // ahead and overshoots by its own length. The lock is released before sendNow, which takes the
    // host lock first.
    sendRoom_.wait(lock, [&] { return outstanding_ <= SEND_LIMIT || closing_; });
    if (closing_) return 0;
  }
  return sendNow(bytes, length);
}

int ReliableUdpLink::trySendPacket(const void* bytes, size_t length) {
  {
    std::lock_guard<std::mutex> lock(sendLock_);
    if (closing_) return 0;
    if (outstanding_ > SEND_LIMIT) return WANT_WRITE;
  }
  return sendNow(bytes, length);
}

bool ReliableUdpLink::waitWritable(int ms) {
  std::unique_lock<std::mutex> lock(sendLock_);
  return sendRoom_.wait_for(lock, std::chrono::milliseconds(ms),
                            [&] { return outstanding_ <= SEND_LIMIT || closing_; });
}

// A 20-byte packet read with length 8 yields 8 bytes and stays in current_ with readPosition_ 8.
// The next call must ask for exactly 12; another length drops the rest and returns -1. A packet
// shorter than the first read is dropped the same way.
int ReliableUdpLink::takePacket(void* buffer, size_t length, bool wait) {
  if (current_) {
    const size_t left = current_->dataLength - readPosition_;
    int result = -1;
    if (left == length) {
      std::memcpy(buffer, current_->data + readPosition_, length);
      result = static_cast<int>(length);
    }
    enet_packet_destroy(current_);
    current_ = nullptr;
    readPosition_ = 0;
    return result;
  }
  ENetPacket* packet;
  for (;;) {
    // Must be read before looking at the queue: an append after the look then makes the count
    // differ from `seen`, and awaitQueue does not sleep through it.
    const uint32_t seen = queueChanged_.current();
    {
      std::lock_guard<std::mutex> lock(queueLock_);
      if (!queue_.empty()) {
        packet = queue_.front();
        queue_.pop_front();
        if (!packet) return 0;
        queueBytes_ -= packet->dataLength;
        if (queueFull_ && queueBytes_ < RECEIVE_QUEUE_RESUME) queueFull_ = false;
        break;
      }
    }
    if (!wait) return WANT_READ;
    awaitQueue(seen, -1);
  }
  if (packet->dataLength == length) {
    std::memcpy(buffer, packet->data, length);
    enet_packet_destroy(packet);
    return static_cast<int>(length);
  }
  if (packet->dataLength > length) {
    std::memcpy(buffer, packet->data, length);
    current_ = packet;
    readPosition_ = length;
    return static_cast<int>(length);
  }
  enet_packet_destroy(packet);
  return -1;
}

int ReliableUdpLink::receivePacket(void* buffer, size_t length) { return takePacket(buffer, length, true); }

int ReliableUdpLink::tryReceivePacket(void* buffer, size_t length) { return takePacket(buffer, length, false); }

bool ReliableUdpLink::waitReadable(int ms) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const uint32_t seen = queueChanged_.current();
    {
      std::lock_guard<std::mutex> lock(queueLock_);
      // An end marker counts too, so the end of the stream wakes the caller. Looking before
      // checking the time makes ms 0 a plain test.
      if (!queue_.empty()) return true;
    }
    const long long left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    awaitQueue(seen, static_cast<int>(left));
  }
}

void ReliableUdpLink::close() {
  // The marker goes in before closing_ is set, so a reader that stops driving because of closing_
  // finds it in the queue instead of sleeping again.
  append(nullptr);
  {
    std::lock_guard<std::mutex> lock(sendLock_);
    // Set under sendLock_ so that a writer between testing its condition and falling asleep cannot
    // miss the wake-up.
    closing_ = true;
    sendRoom_.notify_all();
  }
  if (closeFd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(closeFd_, &one, sizeof one);
  }
  if (serviceThread_.joinable()) serviceThread_.join();
}

bool ReliableUdpLink::connected() {
  std::lock_guard<std::mutex> lock(hostLock_);
  return peer_ && peer_->state == ENET_PEER_STATE_CONNECTED;
}

size_t ReliableUdpLink::queuedBytes() {
  std::lock_guard<std::mutex> lock(queueLock_);
  return queueBytes_;
}

size_t ReliableUdpLink::outstandingBytes() {
  std::lock_guard<std::mutex> lock(sendLock_);
  return outstanding_;
}

}  // namespace tw
