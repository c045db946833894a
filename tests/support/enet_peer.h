#pragma once
// A bare ENet peer for tests of the rendezvous link's other end: an ENet host
// on a socket the test bound (or was handed), one peer, packets as they come,
// and an optional TLS client (OpenSSL over memory BIOs, one record per
// packet). Single-threaded; link with PkgConfig::ENET and OpenSSL::SSL.
#include <arpa/inet.h>
#include <enet/enet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace test {
namespace enet {

using Bytes = std::vector<uint8_t>;

// A UDP socket bound to a free loopback port; address gets it.
inline int boundUdp(sockaddr_in& address) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t len = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
  return fd;
}

inline uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// An uncompressed frame of a message of the given type and body.
inline Bytes frame(uint8_t type, const Bytes& body = {}) {
  Bytes f(8 + 33, 0);
  const uint32_t size = uint32_t(33 + body.size());
  for (int i = 0; i < 4; ++i) f[4 + i] = uint8_t(size >> (8 * i));
  f[8] = type;
  for (int i = 0; i < 4; ++i) f[8 + 29 + i] = uint8_t(body.size() >> (8 * i));
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// The message of a packet that holds exactly one uncompressed frame, or empty.
inline Bytes messageOf(const Bytes& packet) {
  if (packet.size() < 8 + 33 || le32(&packet[0]) != 0 || le32(&packet[4]) + 8 != packet.size()) return {};
  return Bytes(packet.begin() + 8, packet.end());
}

class Peer {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes fd over (the host closes it); other is the far end's address.
  Peer(int fd, const sockaddr_in& other, uint32_t mtu) : other_(other) {
    enet_initialize();
    host_ = enet_host_create(nullptr, 1, 1, 0, 0);
    enet_socket_destroy(host_->socket);
    host_->socket = fd;
    enet_socket_set_option(fd, ENET_SOCKOPT_NONBLOCK, 1);
    host_->mtu = mtu;
    for (size_t i = 0; i < host_->peerCount; ++i) host_->peers[i].mtu = mtu;
    host_->intercept = &Peer::measure;
    largestDatagram() = 0;
  }
  ~Peer() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    enet_host_destroy(host_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The largest datagram any peer's host received since it was made.
  static size_t& largestDatagram() {
    static size_t largest = 0;
    return largest;
  }

  // Connects (or waits for the far end's connect) within ms.
  bool open(bool connect, int ms = 20000) {
    if (connect) {
      ENetAddress a{other_.sin_addr.s_addr, ntohs(other_.sin_port)};
      peer_ = enet_host_connect(host_, &a, 1, 0);
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < deadline) {
      ENetEvent ev{};
      if (enet_host_service(host_, &ev, 50) > 0 && ev.type == ENET_EVENT_TYPE_CONNECT) {
        peer_ = ev.peer;
        return true;
      }
    }
    return false;
  }
  uint32_t peerMtu() const { return peer_ ? peer_->mtu : 0; }
  void sendPacket(const Bytes& bytes) {
    enet_peer_send(peer_, 0, enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE));
    enet_host_flush(host_);
  }
  // The next packet within ms; empty on time-out or disconnect.
  Bytes packet(int ms = 20000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (packets_.empty() && !gone_ && Clock::now() < deadline) service(20);
    if (packets_.empty()) return {};
    Bytes p = std::move(packets_.front());
    packets_.pop_front();
    return p;
  }
  bool gone() const { return gone_; }

  // TLS: the handshake, verified against ca.
  bool startTls(const std::string& ca) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx_, ca.c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in_, -1);
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_connect_state(ssl_);
    for (int i = 0; i < 50; ++i) {
      int r = SSL_do_handshake(ssl_);
      flushRecords();
      if (r == 1) return true;
      if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ || !feedRecord()) return false;
    }
    return false;
  }
  void tlsSend(const Bytes& bytes) {
    SSL_write(ssl_, bytes.data(), int(bytes.size()));
    flushRecords();
  }
  // The next n bytes of application data, or empty.
  Bytes tlsRead(size_t n) {
    Bytes out(n);
    size_t got = 0;
    while (got < n) {
      int r = SSL_read(ssl_, out.data() + got, int(n - got));
      if (r > 0) {
        got += size_t(r);
        continue;
      }
      if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ || !feedRecord()) return {};
    }
    return out;
  }
  // Received packets that were not exactly one TLS record.
  int recordMismatches = 0;

 private:
  static int measure(ENetHost* host, ENetEvent*) {
    largestDatagram() = std::max(largestDatagram(), host->receivedDataLength);
    return 0;
  }
  void service(int ms) {
    ENetEvent ev{};
    if (enet_host_service(host_, &ev, uint32_t(ms)) <= 0) return;
    if (ev.type == ENET_EVENT_TYPE_DISCONNECT) gone_ = true;
    if (ev.type != ENET_EVENT_TYPE_RECEIVE) return;
    packets_.emplace_back(ev.packet->data, ev.packet->data + ev.packet->dataLength);
    enet_packet_destroy(ev.packet);
  }
  void flushRecords() {
    char buf[20000];
    Bytes all;
    for (int n; (n = BIO_read(out_, buf, sizeof buf)) > 0;) all.insert(all.end(), buf, buf + n);
    for (size_t pos = 0; pos + 5 <= all.size();) {
      size_t len = 5 + (size_t(all[pos + 3]) << 8 | all[pos + 4]);
      sendPacket(Bytes(all.begin() + long(pos), all.begin() + long(pos + len)));
      pos += len;
    }
  }
  bool feedRecord() {
    Bytes p = packet();
    if (p.empty()) return false;
    if (p.size() < 5 || p.size() != 5 + (size_t(p[3]) << 8 | p[4])) ++recordMismatches;
    BIO_write(in_, p.data(), int(p.size()));
    return true;
  }

  sockaddr_in other_;
  ENetHost* host_ = nullptr;
  ENetPeer* peer_ = nullptr;
  std::deque<Bytes> packets_;
  bool gone_ = false;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
};

}  // namespace enet
}  // namespace test
