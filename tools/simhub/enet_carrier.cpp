/*
 * Carries one client's data over an ENet peer, plain or under a TLS server. open() puts an ENet
 * host on the UDP socket it was given and obtains the peer; acceptTls(), when used, comes after
 * it, since the handshake travels in the same packets. Outgoing data passes through sendPacket(),
 * while pump() and take() file what arrives into in_ for SSL or into received_ for read(). A
 * disconnect event sets ended_, another thread may set interrupted_, and the loops test both
 * through ended().
 */
#include "tools/simhub/enet_carrier.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <enet/enet.h>
#include <fcntl.h>
#include <mutex>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

namespace simhub {

namespace {

using Clock = std::chrono::steady_clock;

// Unacknowledged bytes a writer may leave with ENet before it waits.
constexpr size_t kSendLimit = 16u << 20;
constexpr int kHandshakeMs = 10000;

void initEnetOnce() {
  static std::once_flag once;
  std::call_once(once, [] { enet_initialize(); });
}

// Never negative, so the result can be passed on as an unsigned timeout; 0 also means that less
// than a millisecond is left.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? int(left) : 0;
}

// ENet keeps the host in network byte order but the port in host order, so only the port would
// need converting elsewhere.
std::string addressText(const ENetAddress& a) {
  char host[64] = {};
  in_addr in{};
  in.s_addr = a.host;
  inet_ntop(AF_INET, &in, host, sizeof host);
  return std::string(host) + ":" + std::to_string(a.port);
}

}  // namespace

EnetCarrier::EnetCarrier(const EnetSettings& settings) : settings_(settings) { initEnetOnce(); }

EnetCarrier::~EnetCarrier() {
  if (ssl_) SSL_free(ssl_);  // frees both BIOs
  // The socket has one owner at a time: settings_ until open() moves it into the host, the host
  // from then on.
  if (host_) {
    // Packets still queued are freed here and call back into this carrier.
    enet_host_destroy(host_);  // closes the socket it took over
  } else if (settings_.fd >= 0) {
    ::close(settings_.fd);
  }
}

std::string EnetCarrier::peerText() const {
  ENetAddress a{};
  a.host = settings_.peer.sin_addr.s_addr;
  a.port = ntohs(settings_.peer.sin_port);
  return addressText(a);
}

uint32_t EnetCarrier::datagramsSent() const { return host_ ? host_->totalSentPackets : 0; }

bool EnetCarrier::open(const std::atomic<bool>& stop, std::string& why) {
  host_ = enet_host_create(nullptr, 1, 1, 0, 0);
  if (!host_) {
    why = "cannot create the ENet host";
    return false;
  }
  // The host made a socket of its own: it serves on the given one instead.
  enet_socket_destroy(host_->socket);
  host_->socket = settings_.fd;
  settings_.fd = -1;
  enet_socket_set_option(host_->socket, ENET_SOCKOPT_NONBLOCK, 1);
  enet_socket_set_option(host_->socket, ENET_SOCKOPT_RCVBUF, 262144);
  enet_socket_set_option(host_->socket, ENET_SOCKOPT_SNDBUF, 262144);
  fcntl(host_->socket, F_SETFD, FD_CLOEXEC);
  enet_socket_get_address(host_->socket, &host_->address);
  host_->mtu = settings_.mtu;
  // ENet copied its default MTU into the peers when it created the host, so changing the host's
  // value alone would not reach them.
  for (size_t i = 0; i < host_->peerCount; ++i) host_->peers[i].mtu = settings_.mtu;

  ENetAddress expected{};
  expected.host = settings_.peer.sin_addr.s_addr;
  expected.port = ntohs(settings_.peer.sin_port);
  if (settings_.connect) {
    peer_ = enet_host_connect(host_, &expected, 1, 0);
    if (!peer_) {
      why = "cannot start the ENet connect to " + peerText();
      return false;
    }
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(settings_.openMs);
  while (!stop && !interrupted_) {
    ENetEvent ev{};
    // Slices of at most 100 ms, so that a stop or an interrupt is noticed long before the
    // deadline.
    int r = enet_host_service(host_, &ev, uint32_t(std::min(100, msLeft(deadline))));
    if (r > 0 && ev.type == ENET_EVENT_TYPE_CONNECT) {
      // The one client this carrier serves, and nobody who found the port.
      if (ev.peer->address.host == expected.host && ev.peer->address.port == expected.port) {
        peer_ = ev.peer;
        return true;
      }
      // The host has a single peer slot; resetting the stranger frees it for the expected client.
      enet_peer_reset(ev.peer);
    } else if (r > 0 && ev.type == ENET_EVENT_TYPE_RECEIVE) {
      enet_packet_destroy(ev.packet);
    }
    if (msLeft(deadline) == 0) break;
  }
  why = std::string(settings_.connect ? "ENet connect to " : "no ENet connect from ") + peerText() +
        (stop || interrupted_ ? ": stopped" : ": timed out");
  // With peer_ null, sendPacket() and finish() return early after a failed open.
  if (peer_) enet_peer_reset(peer_);
  peer_ = nullptr;
  return false;
}

bool EnetCarrier::acceptTls(SSL_CTX* ctx, const std::atomic<bool>& stop, std::string& why) {
  ssl_ = SSL_new(ctx);
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  if (!ssl_ || !in_ || !out_) {
    why = "cannot set up TLS";
    return false;
  }
  // An empty memory BIO reads as "try again", not as the end of the stream.
  BIO_set_mem_eof_return(in_, -1);
  // ssl_ owns both BIOs from here on; in_ and out_ stay as borrowed pointers.
  SSL_set_bio(ssl_, in_, out_);
  SSL_set_accept_state(ssl_);
  const auto deadline = Clock::now() + std::chrono::milliseconds(kHandshakeMs);
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    // Sent before the result is judged, so that an alert reaches the client even when the
    // handshake has failed.
    if (!drainTls()) {
      why = "link lost during the TLS handshake";
      return false;
    }
    if (r == 1) return true;
    int e = SSL_get_error(ssl_, r);
    // Only missing input is worth waiting for: output goes to a memory BIO, which grows and does
    // not block.
    if (e != SSL_ERROR_WANT_READ) {
      char buf[256] = {};
      ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
      why = buf;
      return false;
    }
    if (ended() || stop || msLeft(deadline) == 0) {
      why = ended() ? "link lost during the TLS handshake" : "TLS handshake timed out";
      return false;
    }
    pump(-1, std::min(100, msLeft(deadline)));
  }
}

// ENet calls this when it lets go of a packet, from inside its own calls on the carrier's thread,
// so inFlight_ needs no lock.
void EnetCarrier::packetFreed(ENetPacket* packet) {
  auto* self = static_cast<EnetCarrier*>(packet->userData);
  if (self) self->inFlight_ -= packet->dataLength;
}

bool EnetCarrier::sendPacket(const uint8_t* p, size_t n) {
  if (ended() || !peer_) return false;
  // Tested before the new packet is added, so one packet may exceed the limit by its whole size.
  while (inFlight_ > kSendLimit) {
    pump(-1, 10);
    if (ended()) return false;
  }
  ENetPacket* packet = enet_packet_create(p, n, ENET_PACKET_FLAG_RELIABLE);
  if (!packet) return false;
  packet->userData = this;
  packet->freeCallback = &EnetCarrier::packetFreed;
  // Counted before the send, because destroying the packet on failure runs packetFreed(), which
  // subtracts the same amount.
  inFlight_ += n;
  if (enet_peer_send(peer_, 0, packet) != 0) {
    enet_packet_destroy(packet);
    return false;
  }
  enet_host_flush(host_);
  return true;
}

bool EnetCarrier::drainTls() {
  char buf[16384];
  int got;
  while ((got = BIO_read(out_, buf, sizeof buf)) > 0) pendingOut_.insert(pendingOut_.end(), buf, buf + got);
  size_t pos = 0;
  while (pendingOut_.size() - pos >= 5) {
    // A TLS record has a 5-byte header with its big-endian length in bytes 3 and 4: 01 02 there
    // makes 5 + 258 = 263 bytes. An incomplete record stays in pendingOut_ for the next call.
    const size_t record = 5 + (size_t(pendingOut_[pos + 3]) << 8 | pendingOut_[pos + 4]);
    if (pendingOut_.size() - pos < record) break;
    if (!sendPacket(&pendingOut_[pos], record)) return false;
    pos += record;
  }
  pendingOut_.erase(pendingOut_.begin(), pendingOut_.begin() + long(pos));
  return true;
}

bool EnetCarrier::send(const uint8_t* p, size_t n) {
  if (!ssl_) return sendPacket(p, n);
  while (n > 0) {
    ERR_clear_error();
    int w = SSL_write(ssl_, p, int(std::min<size_t>(n, 1 << 30)));
    if (!drainTls() || w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

void EnetCarrier::take(const ENetEvent& ev) {
  if (ev.type == ENET_EVENT_TYPE_DISCONNECT) {
    ended_ = true;
    peer_ = nullptr;
  } else if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
    // Packet boundaries vanish in the TLS stream but are kept in received_.
    if (ssl_) BIO_write(in_, ev.packet->data, int(ev.packet->dataLength));
    else received_.emplace_back(ev.packet->data, ev.packet->data + ev.packet->dataLength);
    enet_packet_destroy(ev.packet);
  }
}

void EnetCarrier::pump(int wakeFd, int ms) {
  if (!host_) return;
  bool any = false;
  ENetEvent ev{};
  for (;;) {
    int r = enet_host_service(host_, &ev, 0);
    if (r < 0) {
      // A truncated datagram gives one negative result; a dead socket keeps
      // giving them, and the peer's time-out ends the link then.
      break;
    }
    if (r == 0) break;
    take(ev);
    any = true;
  }
  // Returns without sleeping when something came in, so the caller can look at it first.
  if (any || ms <= 0) return;
  pollfd p[2] = {{host_->socket, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  poll(p, wakeFd >= 0 ? 2 : 1, ms);
  if (wakeFd >= 0 && (p[1].revents & POLLIN)) {
    char drain[64];
    // Reads until the pipe is empty, so wakeFd must be non-blocking or this would hang.
    while (::read(wakeFd, drain, sizeof drain) > 0) {
    }
  }
  while (enet_host_service(host_, &ev, 0) > 0) take(ev);
}

bool EnetCarrier::inputWaiting() const {
  if (ssl_) return SSL_pending(ssl_) > 0 || BIO_ctrl_pending(in_) > 0;
  return !received_.empty();
}

bool EnetCarrier::wait(int wakeFd, bool reading, int ms) {
  if (reading && (inputWaiting() || ended())) return true;
  // Runs even when reading is false, so acknowledgements and pings go on while the caller takes no
  // input.
  pump(wakeFd, ms);
  return reading && (inputWaiting() || ended());
}

long EnetCarrier::read(uint8_t* buffer, size_t n) {
  if (interrupted_) return 0;
  if (ssl_) {
    ERR_clear_error();
    int r = SSL_read(ssl_, buffer, int(std::min<size_t>(n, 1 << 30)));
    // SSL_read may produce output of its own, such as an alert, which only drainTls() puts on the
    // link.
    if (!drainTls()) return 0;
    if (r > 0) return r;
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_ZERO_RETURN) {
      closeNotifySeen_ = true;
      return 0;
    }
    if (e == SSL_ERROR_WANT_READ) return ended_ ? 0 : -1;
    return 0;
  }
  if (received_.empty()) return ended_ ? 0 : -1;
  std::vector<uint8_t>& front = received_.front();
  // A packet larger than the buffer is handed out in pieces: 10 bytes read 4 at a time give 4, 4
  // and 2, and then the packet is dropped.
  const size_t take = std::min(n, front.size() - receivedPos_);
  std::memcpy(buffer, front.data() + receivedPos_, take);
  receivedPos_ += take;
  if (receivedPos_ == front.size()) {
    received_.pop_front();
    receivedPos_ = 0;
  }
  return long(take);
}

void EnetCarrier::idle(const std::atomic<bool>& stop) {
  while (!stop && !ended()) {
    pump(-1, 100);
    // pump() keeps filing packets, so they are thrown away on each pass to keep memory from
    // growing.
    received_.clear();
    receivedPos_ = 0;
    if (in_) (void)BIO_reset(in_);
  }
}

void EnetCarrier::finish() {
  if (!host_ || !peer_) return;
  // SSL_shutdown is an error before the handshake is complete, and its output needs drainTls() to
  // leave.
  if (ssl_ && !ended_ && SSL_is_init_finished(ssl_)) {
    SSL_shutdown(ssl_);
    drainTls();
  }
  enet_host_flush(host_);
}

}  // namespace simhub
