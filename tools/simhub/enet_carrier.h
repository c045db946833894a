#pragma once
// simhub's ENet carrier: one client over ENet on a UDP socket that is already
// bound (and punched), instead of a TCP connection. Each write goes out as one
// reliable packet on channel 0; with TLS, an OpenSSL server runs over memory
// BIOs and each record travels as one packet.
//
// Apart from interrupt(), a carrier is used by one thread only: the thread
// that serves its client. ENet itself is not thread-safe.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <vector>

typedef struct _ENetHost ENetHost;
typedef struct _ENetPeer ENetPeer;
typedef struct _ENetPacket ENetPacket;
typedef struct _ENetEvent ENetEvent;
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;

namespace simhub {

struct EnetSettings {
  int fd = -1;                 // bound UDP socket; the carrier takes it over
  sockaddr_in peer{};          // the client's address (IPv4, as ENet speaks it)
  bool connect = false;        // true: this side connects; false: it waits
  uint32_t mtu = 900;
  int openMs = 10000;          // how long open() connects or waits
};

class EnetCarrier {
 public:
  explicit EnetCarrier(const EnetSettings& settings);
  ~EnetCarrier();
  EnetCarrier(const EnetCarrier&) = delete;
  EnetCarrier& operator=(const EnetCarrier&) = delete;

  // Creates the host on the socket and connects or waits for the client's
  // connect. While waiting, a connect from any address but the client's is
  // refused. False with why.
  bool open(const std::atomic<bool>& stop, std::string& why);
  // Runs the TLS server handshake (at most 10 s). False with why.
  bool acceptTls(SSL_CTX* ctx, const std::atomic<bool>& stop, std::string& why);
  SSL* ssl() const { return ssl_; }

  // Sends n bytes as one packet; with TLS, as the records SSL_write makes,
  // one packet each. Waits (servicing the host) while more than 16 MiB are
  // unacknowledged. False when the link is gone.
  bool send(const uint8_t* p, size_t n);
  // Services the host and waits at most ms for input, a wake on wakeFd or the
  // end. True when read() may find bytes (or the end).
  bool wait(int wakeFd, bool reading, int ms);
  // Takes what has arrived: the number of bytes, 0 at the end (peer gone,
  // close-notify, interrupt), -1 when nothing is there yet.
  long read(uint8_t* buffer, size_t n);
  // Keeps the link up (acknowledging, answering pings) but takes nothing in
  // and sends nothing, until the end.
  void idle(const std::atomic<bool>& stop);
  // Sends the TLS close-notify, then flushes what is queued (best effort).
  void finish();
  // From any thread: the next wait or read reports the end.
  void interrupt() { interrupted_ = true; }

  bool ended() const { return ended_ || interrupted_; }
  bool closeNotifySeen() const { return closeNotifySeen_; }
  std::string peerText() const;
  // Datagrams sent by the host so far (for tests).
  uint32_t datagramsSent() const;

 private:
  // One host service: takes every event now pending, then waits at most ms
  // on the socket (and wakeFd) when nothing came in.
  void pump(int wakeFd, int ms);
  void take(const ENetEvent& event);
  bool sendPacket(const uint8_t* p, size_t n);
  // Moves SSL's output to the link, one record per packet.
  bool drainTls();
  bool inputWaiting() const;
  static void packetFreed(ENetPacket* packet);

  EnetSettings settings_;
  ENetHost* host_ = nullptr;
  ENetPeer* peer_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;   // what arrived, for SSL to read
  BIO* out_ = nullptr;  // what SSL wrote, to go out
  std::vector<uint8_t> pendingOut_;
  std::deque<std::vector<uint8_t>> received_;  // plain packets not read yet
  size_t receivedPos_ = 0;
  size_t inFlight_ = 0;  // bytes of packets ENet holds
  bool ended_ = false;
  bool closeNotifySeen_ = false;
  std::atomic<bool> interrupted_{false};
};

}  // namespace simhub
