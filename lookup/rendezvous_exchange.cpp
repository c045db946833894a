/*
 * Runs one attempt to reach a target server through a rendezvous server. The exchange thread
 * agrees on a key and registers from one local address after another until it holds a registered
 * socket, then starts three threads: one sends what is queued, one receives and answers, one sends
 * keep-alives. They work together through the context's queue and atomic flags, while the plain
 * peer fields are read after the receive thread is joined. A finished handshake hands the socket
 * to the hooks; otherwise it is closed. The attempt thread outside sets the time budget and stops
 * the exchange.
 */
#include "lookup/rendezvous_exchange.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstdarg>
#include <cstring>
#include <thread>
#include <vector>

#include "common/base58.h"
#include "platform/net.h"
#include "platform/netif.h"

namespace tw {

using namespace rendezvous;

namespace {

// The steady clock keeps keep-alive ages right when the system time is changed. The values are
// good for differences, not as dates.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

enum class Level { Message, Debug };

void rendezvousLog(RendezvousContext& ctx, Level level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void rendezvousLog(RendezvousContext& ctx, Level level, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (level == Level::Debug) ctx.hooks.debug(text);
  else ctx.hooks.log(text);
}

// Takes host order and stores network order: 0xc0000201 becomes the bytes c0 00 02 01, which is
// 192.0.2.1.
sockaddr_storage ipv4(uint32_t address, uint16_t port) {
  sockaddr_storage s{};
  auto* a = reinterpret_cast<sockaddr_in*>(&s);
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(address);
  a->sin_port = htons(port);
  return s;
}

// Compares address and port alone, since the rest of the storage may differ for the same peer.
// Anything but two IPv4 addresses counts as different.
bool sameAddress(const sockaddr_storage& x, const sockaddr_storage& y) {
  if (x.ss_family != AF_INET || y.ss_family != AF_INET) return false;
  const auto* a = reinterpret_cast<const sockaddr_in*>(&x);
  const auto* b = reinterpret_cast<const sockaddr_in*>(&y);
  return a->sin_addr.s_addr == b->sin_addr.s_addr && a->sin_port == b->sin_port;
}

bool sendPlain(int fd, const Datagram& d, const sockaddr_storage& to) {
  return platform::sendDatagram(fd, d.data(), d.size(), reinterpret_cast<const sockaddr*>(&to),
                                sizeof(sockaddr_in)) == static_cast<ssize_t>(d.size());
}

// One 90-byte datagram within the receive time-out; false for anything else.
bool receiveExact(int fd, int ms, Datagram& d, sockaddr_storage& from) {
  size_t n = 0;
  // A shorter datagram is received without error, so the length has to be checked as well.
  return platform::receiveDatagram(fd, d.data(), d.size(), ms, n, &from) == platform::DatagramResult::Received &&
         n == d.size();
}

// IPv4 only, in the resolver's order. A failed lookup gives an empty list, so the registration
// loop has nothing to try and the round moves on.
std::vector<sockaddr_storage> resolve(const std::string& host, const std::string& port) {
  std::vector<sockaddr_storage> out;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) return out;
  for (addrinfo* p = list; p; p = p->ai_next) {
    sockaddr_storage s{};
    std::memcpy(&s, p->ai_addr, std::min<size_t>(p->ai_addrlen, sizeof s));
    out.push_back(s);
  }
  ::freeaddrinfo(list);
  return out;
}

struct RandomAdapter {
  RendezvousHooks& hooks;
  int operator()(unsigned char* out, size_t length) const { return hooks.random(out, length); }
};

// One registration round from one local address; true with ctx.socket set.
bool registerFrom(RendezvousContext& ctx, uint32_t local, const KeyPair& pair, const Datagram& clientKey) {
  // No SO_REUSEADDR: on Linux two reuse sockets binding port 0 may be handed
  // the same port, and concurrent attempts would then take each other's
  // datagrams. Windows never shares an ephemeral port, reuse or not.
  const int fd = platform::openSocket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  // Port 0 lets the system choose; localAddress then reads the choice back, because the
  // registration has to state the real port.
  sockaddr_storage bindTo = ipv4(local, 0);
  sockaddr_storage bound{};
  if (::bind(fd, reinterpret_cast<sockaddr*>(&bindTo), sizeof(sockaddr_in)) != 0 ||
      !platform::localAddress(fd, bound)) {
    platform::closeSocket(fd);
    return false;
  }
  const int waitMs = static_cast<int>(ctx.timings.receiveTimeout.count());
  const RandomFunction random = RandomAdapter{ctx.hooks};
  for (sockaddr_storage server : resolve(ctx.host, ctx.port)) {
    // Stop is looked at before every send and receive, so an attempt that is
    // told to end never waits out a whole round.
    if (ctx.stop) break;
    // On a failure, continue moves on to the next resolved server address with the same socket and
    // key pair.
    if (!sendPlain(fd, clientKey, server)) continue;
    if (ctx.stop) break;
    Datagram d{};
    // The sender's address replaces the loop's copy of the server address. The registration goes
    // to whoever answered, and that address is later kept as rendezvousAddress, against which
    // onDatagram checks senders.
    if (!receiveExact(fd, waitMs, d, server) || d[0] != RENDEZVOUS_SERVER_KEY) continue;
    Fields keyFields;
    parse(d, keyFields);
    Key secret{};
    if (!pair.agree(keyFields.key, random, secret)) continue;
    Fields reg;
    reg.type = RENDEZVOUS_REGISTER;
    // The token arrives with the server's key and is repeated in the registration, and later in
    // the probes, keep-alives and the connect request.
    reg.token = keyFields.token;
    reg.id = ctx.ownId;
    reg.pin = ctx.ownPin;
    reg.value = ctx.registrationValue;
    reg.role = ctx.role;
    const auto* own = reinterpret_cast<const sockaddr_in*>(&bound);
    reg.port = ntohs(own->sin_port);
    reg.address = ntohl(own->sin_addr.s_addr);
    Datagram plain{}, sealed{};
    build(reg, plain);
    if (!encipher(secret, plain, sealed) || !sendPlain(fd, sealed, server)) continue;
    if (ctx.stop) break;
    sockaddr_storage from{};
    if (!receiveExact(fd, waitMs, d, from) || !decipher(secret, d, plain) || plain[0] != RENDEZVOUS_REGISTER_REPLY)
      continue;
    Fields reply;
    parse(plain, reply);
    if (reply.status != 0) {
      // From here the context owns the socket, so this path must not reach the close below. The
      // agreed secret becomes serverKey, under which the receive thread deciphers all it gets.
      ctx.socket = fd;
      ctx.serverKey = secret;
      ctx.rendezvousAddress = server;
      ctx.token = keyFields.token;
      return true;
    }
    break;  // refused: leave this local address
  }
  platform::closeSocket(fd);
  return false;
}

// Two halves set by different threads: the sender sets replySent once our answer has gone out, the
// receiver sets peerHeard once the peer has answered us.
bool handshakeComplete(const RendezvousContext& ctx) { return ctx.replySent && ctx.peerHeard; }

// The flags are looked at between entries only. While the queue is empty this thread sleeps in
// takeEntry, so whoever ends the handshake must also queue something to wake it.
void sendThreadRoutine(RendezvousContext& ctx) {
  for (;;) {
    if (ctx.stop || ctx.abort || handshakeComplete(ctx)) return;
    QueuedDatagram entry;
    if (!ctx.takeEntry(entry)) return;
    Datagram sealed{};
    if (!encipher(entry.key, entry.plain, sealed) || !sendPlain(ctx.socket, sealed, entry.destination)) {
      // The next pass sees abort and returns; the other two threads see it at their next check.
      ctx.abort = true;
      continue;
    }
    const uint8_t type = entry.plain[0];
    // Set after the send, not when queued, so the handshake cannot count as complete while our
    // answer still waits in the queue.
    if (type == RENDEZVOUS_PEER_PROBE_REPLY || type == RENDEZVOUS_PEER_CONFIRM) ctx.replySent = true;
  }
}

// Runs on the receive thread without a lock, which holds because the exchange reads these fields
// after joining that thread.
void takePeer(RendezvousContext& ctx, const sockaddr_storage& from, const Fields& f) {
  ctx.peerAddress = from;
  platform::localAddress(ctx.socket, ctx.localAddress);
  ctx.peerId = f.id;
  ctx.peerKey = f.key;
}

// Works in two passes: the first switch drops datagrams from the wrong sender or about another
// server, the second acts on what is left.
void onDatagram(RendezvousContext& ctx, const Datagram& plain, const sockaddr_storage& from) {
  Fields f;
  if (!parse(plain, f)) return;
  const bool fromServer = sameAddress(from, ctx.rendezvousAddress);
  switch (f.type) {
    case RENDEZVOUS_WRONG_PIN:
      // Only the rendezvous server speaks these; anyone else who learnt our
      // key from a probe could otherwise redirect us or shorten the list.
      if (!fromServer || f.id != ctx.targetId || f.pin != ctx.targetPin) {
        rendezvousLog(ctx, Level::Message, "Ignored a rendezvous wrong-PIN notice that does not match %s",
                      base58Encode(ctx.targetId.data(), ctx.targetId.size()).c_str());
        return;
      }
      break;
    case RENDEZVOUS_PEER_CANDIDATES:
    case RENDEZVOUS_KEEPALIVE_ACK:
      if (!fromServer) {
        rendezvousLog(ctx, Level::Debug, "Ignored a rendezvous datagram of type %d from %s", f.type,
                      socketAddressText(from).c_str());
        return;
      }
      break;
    case RENDEZVOUS_PEER_PROBE:
    case RENDEZVOUS_PEER_PROBE_REPLY:
      // Peers are matched by the id they carry, because their address need not be one of the
      // candidates we were given.
      if (f.id != ctx.targetId) {
        rendezvousLog(ctx, Level::Debug, "Ignored a rendezvous datagram of type %d from %s: not the server asked for",
                      f.type, socketAddressText(from).c_str());
        return;
      }
      break;
    default: break;
  }
  switch (f.type) {
    case RENDEZVOUS_PEER_CANDIDATES: {
      Fields probe;
      probe.type = RENDEZVOUS_PEER_PROBE;
      probe.token = ctx.token;
      probe.id = ctx.ownId;
      // The receive thread deciphers with serverKey alone, so the peer must be told this key to
      // encrypt its answer. The probe itself goes out under the key that came with the candidates.
      probe.key = ctx.serverKey;
      probe.text = makePeerText(ctx.hooks.role());
      ctx.queue(probe, ipv4(f.addressA, f.portA), f.key);
      ctx.queue(probe, ipv4(f.addressB, f.portB), f.key);
      break;
    }
    case RENDEZVOUS_PEER_PROBE: {
      // Stored even when the probe has already been answered, since in mode 0 the peer's name is
      // taken from here.
      ctx.probeName = peerTextString(f.text);
      ctx.haveProbeName = true;
      if (ctx.probeAnswered) break;
      takePeer(ctx, from, f);
      ctx.peerName = f.text;
      Fields reply;
      reply.type = RENDEZVOUS_PEER_PROBE_REPLY;
      reply.token = ctx.token;
      reply.id = ctx.ownId;
      reply.text = f.text;
      reply.key = ctx.serverKey;
      ctx.queue(reply, from, f.key);
      // Set on queueing, so a second probe arriving before the reply is sent does not get a second
      // reply.
      ctx.probeAnswered = true;
      break;
    }
    case RENDEZVOUS_PEER_PROBE_REPLY:
      if (ctx.replySent) {
        // We answered its probe first; its reply ends the handshake.
        ctx.peerHeard = true;
        ctx.mode = 1;
        // The sender may be asleep on an empty queue, where it cannot see that the handshake is
        // complete.
        ctx.queueEmpty();
      } else {
        ctx.peerHeard = true;
        takePeer(ctx, from, f);
        ctx.peerName = f.text;
        ctx.probeAnswered = true;
        ctx.mode = 0;
        Fields confirm;
        confirm.type = RENDEZVOUS_PEER_CONFIRM;
        confirm.token = ctx.token;
        // No empty entry is needed here: the confirmation wakes the sender, which sets replySent
        // after sending it and then finds the handshake complete.
        ctx.queue(confirm, from, f.key);
      }
      break;
    case RENDEZVOUS_KEEPALIVE_ACK: ctx.lastKeepAliveReplyMs = nowMs(); break;
    case RENDEZVOUS_PEER_CONFIRM:
      // Only the peer whose probe we answered may confirm.
      if (!ctx.probeAnswered || !sameAddress(from, ctx.peerAddress)) {
        rendezvousLog(ctx, Level::Debug, "Ignored a rendezvous confirmation from %s", socketAddressText(from).c_str());
        break;
      }
      ctx.mode = 1;
      // Must come before the replySent test. If the reply is still on its way out, the sender sets
      // replySent afterwards and then sees peerHeard; if it has gone, the empty entry wakes the
      // sender.
      ctx.peerHeard = true;
      if (ctx.replySent) ctx.queueEmpty();
      break;
    case RENDEZVOUS_WRONG_PIN:
      // The notice does not end the handshake by itself; what follows is up to the hook.
      ctx.hooks.wrongPin(f.id, f.pin);
      break;
    default: break;
  }
}

void receiveThreadRoutine(RendezvousContext& ctx) {
  const int waitMs = static_cast<int>(ctx.timings.receiveTimeout.count());
  for (;;) {
    if (ctx.abort || handshakeComplete(ctx)) return;
    Datagram raw{};
    sockaddr_storage from{};
    size_t n = 0;
    // The time-out bounds how long this thread can miss a change of the flags: one second with the
    // default timings.
    const platform::DatagramResult r = platform::receiveDatagram(ctx.socket, raw.data(), raw.size(), waitMs, n, &from);
    if (ctx.stop) return;
    switch (r) {
      case platform::DatagramResult::Timeout: continue;
      case platform::DatagramResult::Error: ctx.abort = true; return;
      case platform::DatagramResult::TooLong:
        // Any host can send us one datagram; it must not end the handshake.
        rendezvousLog(ctx, Level::Debug, "Ignored an oversize rendezvous datagram from %s",
                      socketAddressText(from).c_str());
        continue;
      case platform::DatagramResult::Received: break;
    }
    if (n != raw.size()) continue;
    Datagram plain{};
    if (!decipher(ctx.serverKey, raw, plain)) continue;
    onDatagram(ctx, plain, from);
  }
}

void keepAliveThreadRoutine(RendezvousContext& ctx) {
  const int interval = ctx.timings.keepAliveIntervalSeconds;
  for (;;) {
    // With an interval of 10 and steps of 500 ms this is 20 steps, or 10 s. Short steps let the
    // thread notice the end of the handshake quickly.
    for (int i = 0; i < 2 * interval; ++i) {
      if (ctx.stop || ctx.abort || handshakeComplete(ctx)) return;
      std::this_thread::sleep_for(ctx.timings.keepAliveStep);
    }
    if (ctx.stop || ctx.abort || handshakeComplete(ctx)) return;
    Fields f;
    f.type = RENDEZVOUS_KEEPALIVE;
    f.token = ctx.token;
    ctx.queue(f, ctx.rendezvousAddress, ctx.serverKey);
    const int64_t seconds = (nowMs() - ctx.lastKeepAliveReplyMs) / 1000;
    // One and a half intervals without fractions: for an interval of 10, 14 s gives 28 against 30
    // and passes, 15 s gives 30 and aborts.
    if (seconds * 2 >= int64_t(interval) * 3) {
      rendezvousLog(ctx, Level::Message, "No keep-alive reply from the rendezvous server for %lld seconds",
                    static_cast<long long>(seconds));
      ctx.abort = true;
      return;
    }
  }
}

// Called while none of the three handshake threads runs. It leaves stop alone, so an order to end
// that came during registration still holds.
void clearHandshake(RendezvousContext& ctx) {
  ctx.abort = false;
  ctx.replySent = false;
  ctx.peerHeard = false;
  ctx.probeAnswered = false;
  ctx.mode = 0;
  ctx.peerKey = Key{};
}

}  // namespace

// Hooks are held by reference and must outlive the context; the timings are copied.
RendezvousContext::RendezvousContext(RendezvousHooks& h, const RendezvousTimings& t) : hooks(h), timings(t) {}

void RendezvousContext::queue(const Fields& fields, const sockaddr_storage& to, const Key& key) {
  QueuedDatagram entry;
  entry.empty = false;
  // Entries are queued in plain form with their own key and destination; the send thread enciphers
  // them.
  build(fields, entry.plain);
  entry.destination = to;
  entry.key = key;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    queue_.push_back(entry);
  }
  notEmpty_.notify_one();
}

// Needs the token, address and key of a finished registration, so the registered hook is the
// earliest place to call it.
void RendezvousContext::queueConnectRequest() {
  Fields f;
  f.type = RENDEZVOUS_CONNECT_REQUEST;
  f.token = token;
  f.id = targetId;
  f.pin = targetPin;
  queue(f, rendezvousAddress, serverKey);
}

void RendezvousContext::queueEmpty() {
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    queue_.push_back(QueuedDatagram{});
  }
  notEmpty_.notify_one();
}

bool RendezvousContext::takeEntry(QueuedDatagram& entry) {
  std::unique_lock<std::mutex> lock(queueMutex_);
  // Waits without a time-out. The condition is tested under the lock, so an entry queued before
  // the wait began is not missed.
  notEmpty_.wait(lock, [&] { return !queue_.empty(); });
  entry = queue_.front();
  queue_.pop_front();
  return !entry.empty;
}

void RendezvousContext::dropQueue() {
  std::lock_guard<std::mutex> lock(queueMutex_);
  queue_.clear();
}

std::vector<uint32_t> rendezvousLocalAddresses() {
  std::vector<platform::InterfaceRecord> records;
  std::vector<uint32_t> out;
  if (!platform::readInterfaces(records)) return out;
  for (const auto& r : records) {
    if (r.family != AF_INET) continue;
    const uint32_t a = ntohl(r.address);
    if (a == 0x7f000001 || a == 0 || (a >> 28) == 0xe) continue;
    if (out.size() == 8) break;  // the first eight are tried
    out.push_back(a);
  }
  return out;
}

std::string socketAddressText(const sockaddr_storage& address) {
  if (address.ss_family != AF_INET) return "?";
  const auto* a = reinterpret_cast<const sockaddr_in*>(&address);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(a->sin_port));
}

void rendezvousExchangeThreadRoutine(RendezvousContext& ctx) {
  ctx.socket = -1;
  const RandomFunction random = RandomAdapter{ctx.hooks};
  while (!ctx.stop) {
    {
      // The inner block ends the key pair's life before the wait or the handshake; every round
      // makes a new one.
      KeyPair pair;
      std::string error;
      if (!pair.generate(random, error)) {
        ctx.hooks.log(error);
      } else {
        Fields f;
        f.type = RENDEZVOUS_CLIENT_KEY;
        f.key = pair.publicKey();
        Datagram clientKey{};
        build(f, clientKey);
        for (uint32_t local : rendezvousLocalAddresses()) {
          if (ctx.stop || registerFrom(ctx, local, pair, clientKey)) break;
        }
      }
    }
    if (ctx.socket >= 0) break;
    // Waits 20 steps of 500 ms by default, so a stop is noticed within about half a second instead
    // of after 10 s.
    for (int i = 0; i < ctx.timings.retrySteps && !ctx.stop; ++i) std::this_thread::sleep_for(ctx.timings.retryStep);
  }
  if (ctx.socket >= 0) {
    clearHandshake(ctx);
    // Must be set before the keep-alive thread starts, or the silence would be counted from clock
    // zero and abort the handshake at its first check.
    ctx.lastKeepAliveReplyMs = nowMs();
    // Runs before the threads start; what it queues waits for the sender.
    ctx.hooks.registered(ctx);
    std::thread sender(sendThreadRoutine, std::ref(ctx));
    std::thread receiver(receiveThreadRoutine, std::ref(ctx));
    std::thread keepAlive(keepAliveThreadRoutine, std::ref(ctx));
    receiver.join();
    keepAlive.join();
    // The receiver and keep-alive threads end by polling the flags, but the sender may be blocked
    // in takeEntry, so it is woken before its join.
    ctx.queueEmpty();
    sender.join();
    ctx.dropQueue();
    // Asks about completion and not about stop, so a handshake that finished just as the budget
    // ran out is still delivered.
    if (handshakeComplete(ctx)) {
      RendezvousResult result;
      result.socket = ctx.socket;
      result.peerAddress = ctx.peerAddress;
      result.localAddress = ctx.localAddress;
      result.peerId = ctx.peerId;
      result.mode = ctx.mode;
      // In mode 0 the peer's reply only echoes our own probe text; its name
      // is what its own probe said, or failing that its id.
      if (ctx.mode == 1) result.peerName = peerTextString(ctx.peerName);
      else if (ctx.haveProbeName) result.peerName = ctx.probeName;
      else result.peerName = base58Encode(ctx.peerId.data(), ctx.peerId.size());
      result.serverKey = ctx.serverKey;
      result.peerKey = ctx.peerKey;
      // Ownership passes with the result, so the context must no longer name the socket when the
      // hooks run.
      ctx.socket = -1;
      ctx.hooks.connectionAvailable(result);
    } else {
      ::shutdown(ctx.socket, SHUT_RDWR);
      platform::closeSocket(ctx.socket);
    }
    ctx.socket = -1;
    clearHandshake(ctx);
    ctx.serverKey = Key{};
  }
  // Also called when no registration succeeded, so the client hears of the end either way.
  ctx.hooks.attemptEnded(ctx);
}

void runRendezvousAttempt(RendezvousContext& ctx, const std::atomic<bool>& stopping) {
  std::atomic<bool> done{false};
  std::thread exchange([&] {
    rendezvousExchangeThreadRoutine(ctx);
    done = true;
  });
  for (int i = 0; i < ctx.timings.attemptSteps && !done; ++i) {
    if (stopping) break;
    std::this_thread::sleep_for(ctx.timings.attemptStep);
  }
  // The order matters: stop is set first, so that a sender woken by the empty entry finds it, and
  // the join comes before done and the captured references go out of scope.
  ctx.stop = true;
  ctx.queueEmpty();
  exchange.join();
  // The empty entry stays behind if the sender had already ended or never started.
  ctx.dropQueue();
}

}  // namespace tw
