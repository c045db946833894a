#pragma once
// Test peers for the reliable UDP link: pre-bound loopback UDP sockets, and a
// bare ENet host on one of them, serviced by its own thread, which keeps what
// it receives and, on request, what each received datagram carried.
#include <arpa/inet.h>
#include <enet/enet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace tw::test {

inline int boundUdpSocket(sockaddr_storage* address) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
  socklen_t length = sizeof *address;
  std::memset(address, 0, sizeof *address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(address), &length);
  return fd;
}

inline size_t openFdCount() {
  size_t count = 0;
  for (int fd = 0; fd < 4096; ++fd)
    if (fcntl(fd, F_GETFD) != -1) ++count;
  return count;
}

// What one received datagram carried: its size and, for each fragment
// command, its fragment number and data length.
struct Datagram {
  size_t size = 0;
  std::vector<std::pair<uint32_t, size_t>> fragments;
};

class BareEnet {
 public:
  // A host on fd (taken over) with the given MTU; it connects to peer when
  // connect is set, else it waits.
  BareEnet(int fd, const sockaddr_storage& peer, uint32_t mtu, bool connect) {
    enet_initialize();
    host_ = enet_host_create(nullptr, 1, 1, 0, 0);
    enet_socket_destroy(host_->socket);
    host_->socket = fd;
    enet_socket_set_option(fd, ENET_SOCKOPT_NONBLOCK, 1);
    enet_socket_set_option(fd, ENET_SOCKOPT_RCVBUF, 262144);
    enet_socket_set_option(fd, ENET_SOCKOPT_SNDBUF, 262144);
    host_->mtu = mtu;
    for (size_t i = 0; i < host_->peerCount; ++i) host_->peers[i].mtu = mtu;
    host_->maximumPacketSize = 0x900008;
    host_->intercept = intercept;
    if (connect) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
      ENetAddress address{in->sin_addr.s_addr, ntohs(in->sin_port)};
      peer_ = enet_host_connect(host_, &address, 1, 0);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~BareEnet() { stop(); }

  // Ends servicing and destroys the host without a word to the peer.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    if (host_) enet_host_destroy(host_);
    host_ = nullptr;
    for (ENetPacket* p : received_) enet_packet_destroy(p);
    received_.clear();
  }
  void setPaused(bool paused) { paused_ = paused; }
  void setCapture(bool capture) {
    std::lock_guard<std::mutex> lock(mutex_);
    capture_ = capture;
  }
  std::vector<Datagram> captured() {
    std::lock_guard<std::mutex> lock(mutex_);
    return datagrams_;
  }

  bool waitConnected(int ms = 20000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return connected_; });
  }
  // Reliable packet on channel 0, flushed at once; false when refused.
  bool send(const void* bytes, size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!peer_ || !connected_) return false;
    ENetPacket* packet = enet_packet_create(bytes, length, ENET_PACKET_FLAG_RELIABLE);
    if (enet_peer_send(peer_, 0, packet) < 0) {
      enet_packet_destroy(packet);
      return false;
    }
    enet_host_flush(host_);
    return true;
  }
  // The next received packet's bytes; empty after ms without one.
  std::vector<uint8_t> next(int ms = 20000) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !received_.empty(); })) return {};
    ENetPacket* p = received_.front();
    received_.pop_front();
    std::vector<uint8_t> bytes(p->data, p->data + p->dataLength);
    enet_packet_destroy(p);
    return bytes;
  }

 private:
  static thread_local BareEnet* servicing_;

  static int ENET_CALLBACK intercept(ENetHost* host, ENetEvent*) {
    BareEnet* self = servicing_;
    if (!self || !self->capture_) return 0;
    Datagram d;
    d.size = host->receivedDataLength;
    const uint8_t* data = host->receivedData;
    size_t at = 2;
    if (d.size < 2) return 0;
    uint16_t peerId;
    std::memcpy(&peerId, data, 2);
    if (ENET_NET_TO_HOST_16(peerId) & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) at += 2;
    while (at + sizeof(ENetProtocolCommandHeader) <= d.size) {
      const uint8_t command = data[at] & ENET_PROTOCOL_COMMAND_MASK;
      const size_t size = enet_protocol_command_size(command);
      if (size == 0 || at + size > d.size) break;
      size_t payload = 0;
      ENetProtocol p;
      std::memcpy(&p, data + at, size);
      switch (command) {
        case ENET_PROTOCOL_COMMAND_SEND_FRAGMENT:
        case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT:
          payload = ENET_NET_TO_HOST_16(p.sendFragment.dataLength);
          d.fragments.emplace_back(ENET_NET_TO_HOST_32(p.sendFragment.fragmentNumber), payload);
          break;
        case ENET_PROTOCOL_COMMAND_SEND_RELIABLE:
          payload = ENET_NET_TO_HOST_16(p.sendReliable.dataLength);
          break;
        case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE:
          payload = ENET_NET_TO_HOST_16(p.sendUnreliable.dataLength);
          break;
        case ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED:
          payload = ENET_NET_TO_HOST_16(p.sendUnsequenced.dataLength);
          break;
        default:
          break;
      }
      at += size + payload;
    }
    self->datagrams_.push_back(std::move(d));
    return 0;
  }

  void run() {
    while (!stop_) {
      if (!paused_) {
        std::lock_guard<std::mutex> lock(mutex_);
        servicing_ = this;
        ENetEvent event;
        while (enet_host_service(host_, &event, 0) > 0) {
          if (event.type == ENET_EVENT_TYPE_CONNECT) {
            peer_ = event.peer;
            connected_ = true;
          } else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
            received_.push_back(event.packet);
          } else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
            connected_ = false;
          }
          changed_.notify_all();
        }
        servicing_ = nullptr;
      }
      pollfd waiter{host_->socket, POLLIN, 0};
      ::poll(&waiter, 1, paused_ ? 20 : 5);
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  ENetHost* host_ = nullptr;
  ENetPeer* peer_ = nullptr;
  bool connected_ = false;
  bool capture_ = false;
  std::deque<ENetPacket*> received_;
  std::vector<Datagram> datagrams_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::thread thread_;
};

inline thread_local BareEnet* BareEnet::servicing_ = nullptr;

}  // namespace tw::test
