/*
 * A status server for tests that listens on loopback and serves one client at a time from a
 * background thread. serve accepts a client; handle cuts the byte stream into frames, records
 * logins and queries, and answers as the options say, which can also ask for short, oversized,
 * split or joined frames. Tests read the records as copies taken under mutex_, while writeMutex_
 * keeps writes from different threads apart.
 */
#include "fake_status_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mbedtls/md5.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

namespace fakes {

namespace {

std::string Hex(const uint8_t* data, size_t len, const char* digits = "0123456789abcdef") {
  std::string out;
  for (size_t i = 0; i < len; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

std::string Md5Hex(const std::string& s) {
  uint8_t d[16];
  mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return Hex(d, 16);
}

bool WaitIn(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

}  // namespace

FakeStatusServer::FakeStatusServer(Options options) : options_(std::move(options)) {}

FakeStatusServer::~FakeStatusServer() { stop(); }

// The header is 0x10, the type and the payload length in two bytes, high byte first: a 600-byte
// payload gives 02 58. Payloads must stay below 65536 bytes, since higher bits of the length are
// lost.
std::vector<uint8_t> FakeStatusServer::Frame(uint8_t type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> f(4 + payload.size());
  f[0] = 0x10;
  f[1] = type;
  f[2] = static_cast<uint8_t>(payload.size() >> 8);
  f[3] = static_cast<uint8_t>(payload.size() & 0xFF);
  if (!payload.empty()) std::memcpy(f.data() + 4, payload.data(), payload.size());
  return f;
}

std::vector<uint8_t> FakeStatusServer::LoginAnswer(uint32_t result) {
  return Frame(2, {static_cast<uint8_t>(result >> 24), static_cast<uint8_t>(result >> 16),
                   static_cast<uint8_t>(result >> 8), static_cast<uint8_t>(result)});
}

std::vector<uint8_t> FakeStatusServer::Report(const std::array<uint8_t, 16>& peer, const std::string& lanIp) {
  std::vector<uint8_t> p(36, 0);
  std::memcpy(p.data(), peer.data(), 16);
  for (size_t i = 0; i < 16 && i < lanIp.size(); ++i) p[20 + i] = static_cast<uint8_t>(lanIp[i]);
  return Frame(4, p);
}

// Low half from the even character, high half from the odd one.
std::array<uint8_t, 16> FakeStatusServer::PeerIdOf(const std::string& uuid) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  };
  std::array<uint8_t, 16> id{};
  if (uuid.size() != 32) return id;
  // The text pair "1f" gives 0xF1. A character that is not a hex digit counts as 0, and text that
  // is not 32 long has already returned an all-zero id.
  for (size_t k = 0; k < 16; ++k) id[k] = static_cast<uint8_t>(val(uuid[2 * k]) | val(uuid[2 * k + 1]) << 4);
  return id;
}

// Returns the port the system chose, or 0 on failure. The socket listens before the thread starts,
// so a client may connect as soon as this returns.
uint16_t FakeStatusServer::start() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 8) != 0)
    return 0;
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  thread_ = std::thread([this] { serve(); });
  return ntohs(addr.sin_port);
}

// The thread tests stop_ between its 50 ms waits. The listening socket is closed after the join
// because serve still polls it; a repeated call finds nothing left to do.
void FakeStatusServer::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
}

void FakeStatusServer::record(const std::string& line) {
  if (options_.recordFile.empty()) return;
  std::ofstream(options_.recordFile, std::ios::app) << line << "\n";
}

bool FakeStatusServer::writeFrame(int fd, const std::vector<uint8_t>& frame) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  // With splitFrames the first byte travels alone, 30 ms ahead of the rest. The lock is held
  // throughout, so sendRaw cannot put bytes in between.
  size_t first = options_.splitFrames && frame.size() > 1 ? 1 : frame.size();
  if (::send(fd, frame.data(), first, MSG_NOSIGNAL) != static_cast<ssize_t>(first)) return false;
  if (first < frame.size()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    if (::send(fd, frame.data() + first, frame.size() - first, MSG_NOSIGNAL) !=
        static_cast<ssize_t>(frame.size() - first))
      return false;
  }
  return true;
}

bool FakeStatusServer::sendRaw(const std::vector<uint8_t>& bytes) {
  int fd = clientFd_;
  if (fd < 0) return false;
  std::lock_guard<std::mutex> lock(writeMutex_);
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Serves LoginMode::Manual, where handle leaves the login unanswered. False when no client is
// connected.
bool FakeStatusServer::answerLogin(uint32_t result) {
  int fd = clientFd_;
  return fd >= 0 && writeFrame(fd, LoginAnswer(result));
}

int FakeStatusServer::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

std::vector<FakeStatusServer::Login> FakeStatusServer::logins() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return logins_;
}

std::vector<std::array<uint8_t, 16>> FakeStatusServer::queries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queries_;
}

void FakeStatusServer::serve() {
  while (!stop_) {
    if (!WaitIn(listenFd_, 50)) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++connections_;
    }
    changed_.notify_all();
    record("connect");
    clientFd_ = fd;
    handle(fd);
    // Cleared before the close, which takes writeMutex_ so that a write in progress ends first.
    clientFd_ = -1;
    {
      std::lock_guard<std::mutex> lock(writeMutex_);
      ::close(fd);
    }
    record("disconnect");
  }
}

void FakeStatusServer::handle(int fd) {
  // Bytes not yet parsed. TCP keeps no frame boundaries, so a frame may be spread over several
  // reads and one read may hold several frames.
  std::vector<uint8_t> in;
  bool loggedIn = false;
  int frames = 0;
  std::vector<uint8_t> held;
  while (!stop_) {
    // The socket is left unread, so the client's sends stall once the buffers fill; its disconnect
    // goes unnoticed as well.
    if (loggedIn && options_.stopReading) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (!WaitIn(fd, 50)) continue;
    uint8_t buf[1024];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    in.insert(in.end(), buf, buf + n);
    while (in.size() >= 4) {
      size_t len = static_cast<size_t>(in[2] << 8 | in[3]);
      if (in.size() < 4 + len) break;
      std::vector<uint8_t> payload(in.begin() + 4, in.begin() + 4 + static_cast<long>(len));
      uint8_t type = in[1];
      in.erase(in.begin(), in.begin() + 4 + static_cast<long>(len));
      ++frames;
      if (type == 2) {
        Login login;
        size_t p = 0;
        // Reads a two-byte number, high byte first, and moves p past it; with fewer than two bytes
        // left it fails without moving.
        auto u16 = [&](size_t& v) {
          if (p + 2 > payload.size()) return false;
          v = static_cast<size_t>(payload[p] << 8 | payload[p + 1]);
          p += 2;
          return true;
        };
        size_t dl = 0, ul = 0, tl = 0;
        // The payload is digest, user and token, each after its length. Once a part does not fit,
        // ok stays false and the later parts stay empty, but the login is still recorded, with
        // tokenValid false.
        bool ok = u16(dl) && dl == 16 && p + 16 <= payload.size();
        if (ok) {
          std::memcpy(login.digest.data(), payload.data() + p, 16);
          p += 16;
        }
        ok = ok && u16(ul) && p + ul <= payload.size();
        if (ok) {
          login.user.assign(payload.begin() + static_cast<long>(p), payload.begin() + static_cast<long>(p + ul));
          p += ul;
        }
        ok = ok && u16(tl) && p + tl <= payload.size();
        if (ok) login.token.assign(payload.begin() + static_cast<long>(p), payload.begin() + static_cast<long>(p + tl));
        // The user text has the form "appId|nonce", split at the first bar; the nonce goes into
        // the expected token.
        size_t bar = login.user.find('|');
        std::string nonce = bar == std::string::npos ? "" : login.user.substr(bar + 1);
        login.tokenValid = ok && bar != std::string::npos && login.user.substr(0, bar) == options_.appId &&
                           login.token == Md5Hex(options_.appKey + nonce + options_.appSecret);
        login.digestValid = !options_.checkDigest || login.digest == options_.digest;
        {
          // Recorded before handle answers, so once that answer arrives the entry is there to be
          // read.
          std::lock_guard<std::mutex> lock(mutex_);
          logins_.push_back(login);
        }
        changed_.notify_all();
        record(std::string("login user=") + login.user + " token_valid=" + (login.tokenValid ? "1" : "0") +
               " digest_valid=" + (login.digestValid ? "1" : "0"));
        if (options_.reportBeforeLogin)
          for (const auto& [uuid, ip] : options_.reports) writeFrame(fd, Report(PeerIdOf(uuid), ip));
        // An empty appKey switches the token check off; the digest result still counts.
        bool accept = (options_.appKey.empty() || login.tokenValid) && login.digestValid;
        switch (options_.login) {
          case LoginMode::Manual: break;
          case LoginMode::Reject: writeFrame(fd, LoginAnswer(1)); break;
          case LoginMode::Delay:
            // Blocks this thread, so nothing is read meanwhile and stop() has to wait for it too.
            std::this_thread::sleep_for(std::chrono::milliseconds(options_.loginDelayMs));
            [[fallthrough]];
          case LoginMode::Accept:
            if (options_.shortFrames) writeFrame(fd, Frame(2, {0, 0}));
            writeFrame(fd, LoginAnswer(accept ? 0 : 1));
            break;
        }
        // Set even when the login was refused or is not yet answered.
        loggedIn = true;
        if (options_.oversizeFrame) writeFrame(fd, Frame(4, std::vector<uint8_t>(600, 0x41)));
      } else if (type == 3 && payload.size() == 16) {
        std::array<uint8_t, 16> peer{};
        std::memcpy(peer.data(), payload.data(), 16);
        {
          std::lock_guard<std::mutex> lock(mutex_);
          queries_.push_back(peer);
        }
        changed_.notify_all();
        record("query " + Hex(peer.data(), 16));
        // A peer without an entry here gets no answer at all.
        for (const auto& [uuid, ip] : options_.reports) {
          if (PeerIdOf(uuid) != peer) continue;
          if (options_.shortFrames) writeFrame(fd, Frame(4, std::vector<uint8_t>(peer.begin(), peer.end())));
          auto report = Report(peer, ip);
          if (options_.coalesceFrames) {
            held.insert(held.end(), report.begin(), report.end());
          } else {
            writeFrame(fd, report);
          }
        }
      }
      // Complete frames of any type count. Returning here also drops frames still in the buffer
      // and reports held back.
      if (options_.closeAfterFrames > 0 && frames >= options_.closeAfterFrames) return;
    }
    // Coalesced reports go out together once no more queries are waiting.
    if (!held.empty() && !WaitIn(fd, 20)) {
      // One send for all held frames, without the split of writeFrame.
      sendRaw(held);
      held.clear();
    }
  }
}

}  // namespace fakes
