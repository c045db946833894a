#pragma once
// Helpers shared by the link tests: a log capture, an in-memory transport, a
// loopback socket pair and the test PKI's location.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <utility>
#include <vector>
#include <wx/log.h>

#include "link/transport.h"

namespace tw::test {

// Collects log records (worker threads' records arrive when the main thread
// flushes, which lines() does).
class LogCapture : public wxLog {
 public:
  LogCapture() { previous_ = wxLog::SetActiveTarget(this); }
  ~LogCapture() override {
    wxLog::FlushActive();
    wxLog::SetActiveTarget(previous_);
  }
  std::vector<std::string> lines() {
    wxLog::FlushActive();
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  int count(const std::string& part) {
    int n = 0;
    for (const auto& l : lines())
      if (l.find(part) != std::string::npos) ++n;
    return n;
  }
  bool has(const std::string& part) { return count(part) > 0; }
  void clear() {
    wxLog::FlushActive();
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
    components_.clear();
  }
  std::string all() {
    std::string s;
    for (const auto& l : lines()) s += l + "\n";
    return s;
  }

 protected:
  void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::string(level == wxLOG_Error ? "E " : "M ") + msg.utf8_string());
    components_.push_back(info.component ? info.component : "");
  }

 public:
  // The component text of the first line holding that part ("?" for none).
  std::string componentOf(const std::string& part) {
    wxLog::FlushActive();
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < lines_.size(); ++i)
      if (lines_[i].find(part) != std::string::npos) return components_[i];
    return "?";
  }

 private:
  wxLog* previous_ = nullptr;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::string> components_;
};

// A transport over byte vectors: reads come from `input` in pieces of at most
// `reads[i]` bytes for the i-th read, then `piece` bytes; with `scatter`, a
// scattered read fills its pieces in order. Writes land in `output`, at most `maxWrite` bytes a
// call.
class MemTransport : public Transport {
 public:
  explicit MemTransport(Application* app = nullptr) : Transport(app, "mem", 1, false) {}

  std::vector<uint8_t> input;
  size_t inPos = 0;
  size_t piece = SIZE_MAX;
  std::vector<size_t> reads;
  size_t readCalls = 0;
  bool scatter = false;
  int endErrno = 0;                  // at the end of input: 0 closes, else fails with this errno
  std::function<void()> beforeRead;  // runs before each read
  std::vector<uint8_t> output;
  size_t maxWrite = SIZE_MAX;
  int writeCalls = 0;
  int writeFailAfter = -1;  // this many calls succeed, then writes fail with writeErrno
  int writeErrno = ECONNRESET;

  bool isClosed() override { return false; }
  wxString connect() override { return {}; }
  void close() override {}
  wxString getPeerCertificateInfo() override { return {}; }
  void freeSSL() override {}
  int32_t getLastSSLError(int32_t) override { return 0; }
  int32_t recv(void* buffer, int32_t length) override {
    iovec one{buffer, size_t(length)};
    return read(&one, 1);
  }
  // With scatter unset a scattered read is the carrier's default: recv()
  // into the first piece.
  int32_t recvPieces(const iovec* pieces, int count) override {
    return scatter ? read(pieces, count) : Transport::recvPieces(pieces, count);
  }
  int32_t sslRead(void* b, int32_t l) override { return recv(b, l); }
  int32_t send(const void* buffer, int32_t length) override {
    if (writeFailAfter >= 0 && writeCalls >= writeFailAfter) {
      ++writeCalls;
      errno = writeErrno;
      return -1;
    }
    ++writeCalls;
    size_t n = std::min(size_t(length), maxWrite);
    const auto* p = static_cast<const uint8_t*>(buffer);
    output.insert(output.end(), p, p + n);
    return int32_t(n);
  }
  int32_t sslWrite(const void* b, int32_t l) override { return send(b, l); }
  int32_t getPeerName(sockaddr*, socklen_t*) override { return -1; }

 private:
  int32_t read(const iovec* pieces, int count) {
    if (beforeRead) beforeRead();
    const size_t limit = readCalls < reads.size() ? reads[readCalls] : piece;
    ++readCalls;
    if (inPos >= input.size()) {
      if (endErrno == 0) return 0;
      errno = endErrno;
      return -1;
    }
    size_t n = 0;
    for (int i = 0; i < count && n < limit && inPos < input.size(); ++i) {
      size_t take = std::min({pieces[i].iov_len, limit - n, input.size() - inPos});
      std::memcpy(pieces[i].iov_base, &input[inPos], take);
      inPos += take;
      n += take;
    }
    return int32_t(n);
  }
};

// A connected loopback TCP pair (client, server).
inline std::pair<int, int> loopbackPair() {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1) != 0) return {-1, -1};
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {-1, -1};
  int s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(l);
  int one = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {c, s};
}

// Where the PKI fixture wrote its files.
inline std::string pkiDir() {
  const char* d = std::getenv("TW_TEST_PKI");
  return d ? d : "";
}

// The password of the PKI's encrypted client key, as the fixture wrote it.
inline std::string pkiKeyPassword() {
  FILE* f = std::fopen((pkiDir() + "/key-password.txt").c_str(), "r");
  char buf[128] = {};
  if (f) {
    if (!std::fgets(buf, sizeof buf, f)) buf[0] = 0;
    std::fclose(f);
  }
  std::string s = buf;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

inline std::vector<uint8_t> rawMessage(uint8_t type, uint32_t body, uint8_t fill = 0) {
  std::vector<uint8_t> m(33 + body, fill);
  m[0] = type;
  std::memset(&m[1], 0, 32);
  for (int i = 0; i < 4; ++i) m[29 + i] = uint8_t(body >> (8 * i));
  return m;
}

}  // namespace tw::test
