#include "netknot/core/search.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "netknot/core/frame.h"
#include "netknot/core/reply.h"
#include "platform/net.h"

namespace netknot {

void SearchStop::request() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
}

bool SearchStop::requested() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stop_;
}

bool SearchStop::waitFor(int ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_; });
}

namespace {

struct SearchSocket {
  int fd = -1;
  std::string localIp;
};

void closeAll(std::vector<SearchSocket>& sockets) {
  for (auto& s : sockets) tw::platform::closeSocket(s.fd);
  sockets.clear();
}

// One UDP socket per adapter, allowed to broadcast and bound to the adapter's
// address. All or nothing: a half-made set sends nothing.
bool openSockets(const std::vector<Adapter>& adapters, std::vector<SearchSocket>& sockets) {
  for (const auto& adapter : adapters) {
    if (sockets.size() >= kMaxSearchSockets) break;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = 0;
    if (::inet_pton(AF_INET, adapter.ip.c_str(), &local.sin_addr) != 1) return false;
    int fd = tw::platform::openSocket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockets.push_back(SearchSocket{fd, adapter.ip});
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return false;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return false;
  }
  return true;
}

// Sends one request from every socket, then reads replies until the sockets
// stay quiet for the reply wait. Returns false when a stop cut it short.
bool runPass(std::vector<SearchSocket>& sockets, SearchSink& sink, const SearchStop& stop,
             int pass) {
  uint8_t request[kFrameHeaderSize + 4];
  const size_t requestLength =
      FrameBuildDiscoveryRequest(request, sizeof request, 0, 0, nullptr, nullptr);
  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  dest.sin_port = htons(kDiscoveryPort);
  dest.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  for (const auto& s : sockets) {
    // A send that fails (adapter gone, no route) only costs this adapter's pass.
    (void)::sendto(s.fd, request, requestLength, MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
  }
  sink.setProgress(pass);

  // Without sockets there is nothing to wait for: the wait fails at once, as
  // the platform's select() does on an empty set, and only the pauses remain.
  if (sockets.empty()) return true;
  std::vector<pollfd> fds;
  for (const auto& s : sockets) fds.push_back(pollfd{s.fd, POLLIN, 0});
  for (;;) {
    int ready = ::poll(fds.data(), fds.size(), kReplyWaitMs);
    if (ready <= 0) return true;  // quiet (or the wait failed): the pass is over
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLERR))) continue;
      uint8_t buffer[kReceiveBufferSize] = {};
      ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
      DiscoveryReply reply;
      if (n > 0 && ReadDiscoveryReply(buffer, static_cast<size_t>(n), &reply))
        sink.report(sockets[i].localIp, reply.name, reply.ip, reply.mac);
      if (stop.requested()) return false;
    }
  }
}

}  // namespace

void SearchDevices(const std::vector<Adapter>& adapters, SearchSink& sink, const SearchStop& stop) {
  std::vector<SearchSocket> sockets;
  if (!openSockets(adapters, sockets)) {
    closeAll(sockets);
    sink.finished();
    return;
  }
  for (int pass = 1; pass <= kSearchPasses; ++pass) {
    if (!runPass(sockets, sink, stop, pass)) break;
    if (stop.waitFor(kPassPauseMs)) break;
  }
  sink.setProgress(0);
  closeAll(sockets);
  sink.finished();
}

bool SearchEventQueue::push(SearchEvent event, bool& wasEmpty) {
  std::unique_lock<std::mutex> lock(mutex_);
  room_.wait(lock, [this] { return closed_ || events_.size() < kCapacity; });
  wasEmpty = false;
  if (closed_) return false;
  wasEmpty = events_.empty();
  events_.push_back(std::move(event));
  return true;
}

std::vector<SearchEvent> SearchEventQueue::drain() {
  std::vector<SearchEvent> out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    out.assign(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
    events_.clear();
  }
  room_.notify_all();
  return out;
}

void SearchEventQueue::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    events_.clear();
  }
  room_.notify_all();
}

void SearchEventQueue::reopen() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = false;
}

size_t SearchEventQueue::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_.size();
}

}  // namespace netknot
