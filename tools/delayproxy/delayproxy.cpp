/*
 * Relays TCP connections with an added delay and an optional rate cap. One accept thread takes a
 * client, connects to the target and starts two pipes, each with a reader and a writer thread that
 * share a queue under the pipe's mutex. The end of a stream travels down the same queue as an
 * empty chunk, so it arrives after the data before it. Pipe threads shut sockets down but leave
 * closing them to the proxy, once the threads are joined.
 */
#include "tools/delayproxy/delayproxy.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace delayproxy {

using Clock = std::chrono::steady_clock;

namespace {

// Tries each resolved address in turn and returns the first connected socket, or -1. It blocks the
// accept thread, so further clients wait in the listen backlog meanwhile.
int connectTo(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = res; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  return fd;
}

// Without this, Nagle's algorithm could hold small chunks back beyond their due time.
void noDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

// One direction: a reader stamps each chunk with the time it may leave, a
// writer lets it out then. The stamp models a link: the chunk first waits for
// the wire (the rate), then travels (the delay). Reading stops while
// holdLimit bytes are held, so a fast sender is slowed by TCP, as by a real
// bottleneck, instead of being buffered without end.
struct Proxy::Pipe {
  Pipe(int from, int to, const Options& o) : from(from), to(to), options(o) {}

  struct Chunk {
    Clock::time_point due;
    std::vector<char> bytes;  // empty: the sender finished
  };

  int from, to;
  Options options;
  std::mutex m;
  std::condition_variable cv;
  std::deque<Chunk> queue;
  // Bytes read but not yet fully sent, including a chunk the writer has already taken off the
  // queue.
  size_t held = 0;
  bool closed = false;
  // When the wire will have passed the last chunk; the next one starts no earlier.
  Clock::time_point wireFree{};
  std::thread reader, writer;
  std::atomic<int> finished{0};  // of reader and writer

  void close() {
    {
      // Set under the lock, so that a thread between testing its condition and going to sleep
      // cannot miss the wake-up.
      std::lock_guard<std::mutex> lock(m);
      closed = true;
    }
    cv.notify_all();
    // Wakes a reader blocked in recv and a writer blocked in send.
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
  }

  void readLoop() {
    // Counts the thread as finished on every return; declared before the lock, it runs after the
    // mutex is released.
    struct Done { std::atomic<int>& n; ~Done() { ++n; } } done{finished};
    std::vector<char> buf(64 * 1024);
    for (;;) {
      ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      auto now = Clock::now();
      std::unique_lock<std::mutex> lock(m);
      if (closed) return;
      Chunk c;
      if (n > 0) {
        c.bytes.assign(buf.begin(), buf.begin() + n);
        // With 50000 bytes a second and a delay of 100 ms, 5000 bytes read at 0 ms on an idle wire
        // leave it at 100 ms and are due at 200 ms. Another 5000 read at 10 ms start at 100 ms and
        // are due at 300 ms.
        auto start = std::max(now, wireFree);
        if (options.bytesPerSecond > 0) {
          wireFree = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(double(n) / double(options.bytesPerSecond)));
        } else {
          wireFree = start;
        }
        c.due = wireFree + std::chrono::milliseconds(options.delayMs);
      } else {
        // An end or a receive error waits for the wire too, so it is never due before the last
        // data.
        c.due = std::max(now, wireFree) + std::chrono::milliseconds(options.delayMs);
      }
      const bool end = n <= 0;
      held += c.bytes.size();
      queue.push_back(std::move(c));
      cv.notify_all();
      if (end) return;
      // Tested after the chunk is queued, so held can pass the limit by up to one buffer.
      cv.wait(lock, [&] { return closed || held < options.holdLimit; });
      if (closed) return;
    }
  }

  void writeLoop() {
    struct Done { std::atomic<int>& n; ~Done() { ++n; } } done{finished};
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      cv.wait(lock, [&] { return closed || !queue.empty(); });
      if (closed) return;
      auto due = queue.front().due;
      // Due times never decrease along the queue, so the front is the next to go; a new chunk may
      // wake this wait but does not end it.
      if (cv.wait_until(lock, due, [&] { return closed; })) return;
      Chunk c = std::move(queue.front());
      queue.pop_front();
      // send may block, and the reader must be able to queue meanwhile; the close() below also
      // takes this mutex.
      lock.unlock();
      if (c.bytes.empty()) {
        ::shutdown(to, SHUT_WR);
        return;
      }
      size_t off = 0;
      while (off < c.bytes.size()) {
        ssize_t w = ::send(to, c.bytes.data() + off, c.bytes.size() - off, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          close();
          return;
        }
        off += size_t(w);
      }
      lock.lock();
      held -= c.bytes.size();
      cv.notify_all();
    }
  }
};

bool splitAddress(const std::string& text, std::string& host, int& port) {
  // The last colon splits, so "[::1]:80" gives the host "::1" and port 80. Port 0 passes here, and
  // host may already be changed when the result is false.
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) return false;
  host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  char* end = nullptr;
  long p = std::strtol(text.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || p < 0 || p > 65535 || host.empty()) return false;
  port = int(p);
  return true;
}

Proxy::Proxy(const Options& options) : options_(options) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // The listen host must be a numeric address; names are not looked up.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (::getaddrinfo(options_.listenHost.c_str(), std::to_string(options_.listenPort).c_str(), &hints, &res) != 0)
    throw std::runtime_error("cannot resolve the listen address " + options_.listenHost);
  listenFd_ = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool ok = listenFd_ >= 0 && ::bind(listenFd_, res->ai_addr, res->ai_addrlen) == 0 && ::listen(listenFd_, 16) == 0;
  ::freeaddrinfo(res);
  if (!ok) {
    std::string why = std::strerror(errno);
    if (listenFd_ >= 0) ::close(listenFd_);
    throw std::runtime_error("cannot listen: " + why);
  }
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

Proxy::~Proxy() { stop(); }

void Proxy::acceptLoop() {
  pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  while (!stopping_) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // stop() writes to this descriptor, which ends a poll that has no timeout.
    if (fds[1].revents) return;
    int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    int server = connectTo(options_.targetHost, options_.targetPort);
    if (server < 0) {
      ::close(client);
      continue;
    }
    noDelay(client);
    noDelay(server);
    // Clients whose target could not be reached are not counted.
    ++accepted_;
    reapFinished();
    auto up = std::make_shared<Pipe>(client, server, options_);
    auto down = std::make_shared<Pipe>(server, client, options_);
    for (auto& p : {up, down}) {
      p->reader = std::thread([p] { p->readLoop(); });
      p->writer = std::thread([p] { p->writeLoop(); });
    }
    std::lock_guard<std::mutex> lock(pipesMutex_);
    // The two must stay adjacent: reapFinished walks the list in steps of two.
    pipes_.push_back(up);
    pipes_.push_back(down);
  }
}

// A connection whose four threads have all ended gives back its sockets now,
// so a long-running proxy does not collect descriptors.
void Proxy::reapFinished() {
  std::lock_guard<std::mutex> lock(pipesMutex_);
  for (size_t i = 0; i + 1 < pipes_.size();) {
    auto& up = pipes_[i];
    auto& down = pipes_[i + 1];
    if (up->finished == 2 && down->finished == 2) {
      up->reader.join();
      up->writer.join();
      down->reader.join();
      down->writer.join();
      ::close(up->from);
      ::close(down->from);
      pipes_.erase(pipes_.begin() + long(i), pipes_.begin() + long(i) + 2);
    } else {
      i += 2;
    }
  }
}

void Proxy::stop() {
  // A repeated call, such as the destructor's after an explicit stop, returns at once.
  if (stopping_.exchange(true)) return;
  uint64_t one = 1;
  if (::write(wakeFd_, &one, sizeof one) < 0) {
    // The accept thread then ends at its next connection; nothing else to do.
  }
  // Joined first, so no pipe can be added after the list is taken.
  acceptThread_.join();
  std::vector<std::shared_ptr<Pipe>> pipes;
  {
    std::lock_guard<std::mutex> lock(pipesMutex_);
    pipes.swap(pipes_);
  }
  // All pipes are told to end before the first join, so they wind down together. The sockets are
  // closed after the joins, since a freed descriptor number could be reused while a thread still
  // works with it.
  for (auto& p : pipes) p->close();
  for (auto& p : pipes) {
    p->reader.join();
    p->writer.join();
  }
  // Each socket belongs to two pipes (one reads it, the other writes it);
  // the pipe reading a socket closes it.
  for (auto& p : pipes) ::close(p->from);
  ::close(listenFd_);
  ::close(wakeFd_);
}

}  // namespace delayproxy
