// The status link: a worker thread that logs in to the status server, asks
// whether each device is online and applies the server's reports.
#include <chrono>
#include <cstring>
#include <thread>

#include "farbridge/core/cui_core.h"
#include "farbridge/core/status_frames.h"
#include "farbridge/core/util.h"

namespace farbridge {

namespace {
// Longest single sleep or socket wait of the worker, so a set stopLink_ is noticed there within
// about 200 ms.
constexpr int kSliceMs = 200;
constexpr size_t kReportPayload = 36;  // peer id, u32, 16-byte address text
constexpr size_t kLoginAnswerPayload = 4;

void PutU16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v & 0xFF));
}
}  // namespace

void WriteMsgHeader(uint8_t* out, uint8_t type, uint16_t length) {
  out[0] = 0x10;
  out[1] = type;
  out[2] = static_cast<uint8_t>(length >> 8);
  out[3] = static_cast<uint8_t>(length & 0xFF);
}

// Needs four readable bytes. The bytes 10 03 00 10 give type 3, length 16 and version 1.
int ParseMsgHeader(const uint8_t* frame, uint8_t& type, uint16_t& length) {
  type = frame[1];
  length = static_cast<uint16_t>(frame[2] << 8 | frame[3]);
  return frame[0] >> 4;
}

// The payload is three fields, each after its own two-byte length: a 16-byte digest, an 8-byte
// user and a 32-byte token make 62 bytes, and the frame 66.
std::vector<uint8_t> BuildLoginMsg(const std::array<uint8_t, 16>& digest, const std::string& user,
                                   const std::string& token) {
  size_t payload = 2 + digest.size() + 2 + user.size() + 2 + token.size();
  if (payload > 0xFFFF) return {};
  std::vector<uint8_t> out(kFrameHeader);
  WriteMsgHeader(out.data(), MSG_LOGIN, static_cast<uint16_t>(payload));
  PutU16(out, digest.size());
  out.insert(out.end(), digest.begin(), digest.end());
  PutU16(out, user.size());
  out.insert(out.end(), user.begin(), user.end());
  PutU16(out, token.size());
  out.insert(out.end(), token.begin(), token.end());
  return out;
}

std::array<uint8_t, 20> BuildStatusQueryMsg(const std::array<uint8_t, 16>& peerId) {
  std::array<uint8_t, 20> out{};
  WriteMsgHeader(out.data(), MSG_STATUS_QUERY, 16);
  std::memcpy(out.data() + kFrameHeader, peerId.data(), 16);
  return out;
}

// missCount counts the queries since the last report. Below 2, the next query waits for more than
// 60 seconds, from then on for more than 30. The sixth unanswered one queues a single redraw, as
// the test is for exactly 6. The unsigned difference stays right when the clock wraps. The caller
// holds listLock, so queries are only collected here and RunWork sends them later.
void PollDeviceStatus(PtDevice* devices, int count, uint32_t now, StatusWork& work) {
  for (int i = 0; i < count; ++i) {
    PtDevice& d = devices[i];
    uint32_t since = now - d.lastQuery;
    bool due = d.missCount >= 2 ? since > 30 : since > 60;
    if (!due) continue;
    d.lastQuery = now;
    d.missCount += 1;
    if (d.missCount == 6) work.redraws.emplace_back(i, d.uuid);
    work.queries.push_back(d.peerId);
  }
}

// Updates each entry with this peer id. A redraw is queued only if missCount had reached 6, the
// point where PollDeviceStatus queued its own; otherwise the count is just reset.
void OnDeviceStatusReport(PtDevice* devices, int count, const std::array<uint8_t, 16>& peerId,
                          const std::string& lanIp, StatusWork& work) {
  for (int i = 0; i < count; ++i) {
    PtDevice& d = devices[i];
    if (d.peerId != peerId) continue;
    d.lanIp = lanIp.substr(0, 31);
    if (d.missCount > 5) {
      d.missCount = 0;
      work.redraws.emplace_back(i, d.uuid);
    }
    d.missCount = 0;
  }
}

// Does nothing while an earlier thread is unjoined, even one that has ended by itself, so
// StopStatusLink must come first. stopLink_ is cleared before the thread starts, or the thread
// could quit at once.
void CuiCore::StartStatusLink() {
  if (linkThread_.joinable() || !deps_.sockets) return;
  stopLink_ = false;
  linkThread_ = std::thread([this] { StatusLinkThreadRoutine(); });
}

void CuiCore::StopStatusLink() {
  stopLink_ = true;
  if (linkThread_.joinable()) linkThread_.join();
}

void CuiCore::SleepSliced(int ms) {
  while (ms > 0 && !stopLink_) {
    int slice = ms < kSliceMs ? ms : kSliceMs;
    std::this_thread::sleep_for(std::chrono::milliseconds(slice));
    ms -= slice;
  }
}

// Gives up after five timeouts for the whole message, about a second in all, since progress does
// not reset the count.
bool CuiCore::SendAll(LinkSocket& sock, const uint8_t* data, size_t len) {
  size_t sent = 0;
  int timeouts = 0;
  while (sent < len && !stopLink_) {
    LinkSocket::Wait w = sock.waitWritable(kSliceMs);
    if (w == LinkSocket::Wait::Error) break;
    if (w == LinkSocket::Wait::Timeout) {
      if (++timeouts >= 5) break;
      continue;
    }
    ssize_t n = sock.send(data + sent, len - sent);
    if (n < 0) break;
    sent += static_cast<size_t>(n);
  }
  return sent == len;
}

// Called without listLock, because sending can block. Reports pass no socket, as they queue only
// redraws.
void CuiCore::RunWork(LinkSocket* sock, StatusWork& work) {
  // Redraws go to the main thread, which checks that the entry still holds the
  // device; nothing here waits for them.
  for (const auto& [index, uuid] : work.redraws) {
    int i = index;
    std::string u = uuid;
    deps_.view->post([this, i, u] { RedrawFromLink(i, u); });
  }
  if (sock) {
    for (const auto& peer : work.queries) {
      auto frame = BuildStatusQueryMsg(peer);
      SendAll(*sock, frame.data(), frame.size());
    }
  }
  work = StatusWork{};
}

// Waits for an account and at least one device, then repeats: connect, send the login, and
// alternate polling with reading until the connection ends, a new login is requested or the link
// is stopped.
void CuiCore::StatusLinkThreadRoutine() {
  auto snapshot = [this] {
    std::lock_guard<std::mutex> lock(accountLock_);
    return account_;
  };
  while (!stopLink_ && (snapshot().appId.empty() || count < 1)) SleepSliced(linkWaits.retryMs);
  if (stopLink_) return;
  // The host is taken once; a later change of the parameter is not followed.
  const std::string host = snapshot().host;

  while (!stopLink_) {
    // Read anew for each connection, so a new login uses the current port, digest, user and token.
    LinkAccount account = snapshot();
    std::unique_ptr<LinkSocket> sock = deps_.sockets->connect(host, account.port, stopLink_);
    if (!sock) {
      SleepSliced(linkWaits.retryMs);
      continue;
    }
    bool loggedIn = false;
    reloginRequested = false;
    std::vector<uint8_t> login = BuildLoginMsg(account.digest, account.user, account.token);
    if (!login.empty()) SendAll(*sock, login.data(), login.size());
    uint8_t buf[kLinkBufferSize];
    size_t fill = 0;
    bool reconnectNow = false;

    while (!stopLink_) {
      if (reloginRequested) {
        reconnectNow = true;
        break;
      }
      StatusWork work;
      {
        std::lock_guard<std::mutex> lock(listLock);
        PollDeviceStatus(devices.data(), count, deps_.clock->NowSeconds(), work);
      }
      RunWork(sock.get(), work);

      LinkSocket::Wait w = LinkSocket::Wait::Timeout;
      // With a silent server this wait ends after about readMs, and the loop goes back to polling.
      for (int waited = 0; waited < linkWaits.readMs && !stopLink_ && w == LinkSocket::Wait::Timeout; waited += kSliceMs)
        w = sock->waitReadable(kSliceMs);
      if (w != LinkSocket::Wait::Ready) continue;

      // A full buffer without a whole frame reads 0 bytes and ends the connection.
      ssize_t n = fill < sizeof buf ? sock->recv(buf + fill, sizeof buf - fill) : 0;
      if (n <= 0) break;
      fill += static_cast<size_t>(n);

      size_t pos = 0;
      while (fill - pos >= kFrameHeader) {
        uint8_t type = 0;
        uint16_t length = 0;
        ParseMsgHeader(buf + pos, type, length);
        // An incomplete frame waits for the next read. If 50 bytes hold a 40-byte report and 10
        // bytes of the next frame, pos stops at 40 and those 10 bytes move to the front.
        if (fill - pos < kFrameHeader + length) break;
        const uint8_t* payload = buf + pos + kFrameHeader;
        if (!loggedIn) {
          // Short frames are dropped rather than read past their end.
          if (type == MSG_LOGIN && length >= kLoginAnswerPayload) {
            uint32_t result = static_cast<uint32_t>(payload[0]) << 24 | static_cast<uint32_t>(payload[1]) << 16 |
                              static_cast<uint32_t>(payload[2]) << 8 | payload[3];
            // A non-zero result ends the thread without another connection attempt.
            if (result != 0) {
              Trace("status server refused the login; status link ended\n");
              linkEnded_ = true;
              return;
            }
            loggedIn = true;
          }
        } else if (type == MSG_STATUS_REPORT && length >= kReportPayload) {
          // Bytes 0 to 15 are the peer id, 16 to 19 are ignored, and 20 to 35 hold the address
          // text, which may fill its field without a terminator.
          std::array<uint8_t, 16> peer{};
          std::memcpy(peer.data(), payload, 16);
          const char* text = reinterpret_cast<const char*>(payload + 20);
          std::string lanIp(text, strnlen(text, 16));
          StatusWork reportWork;
          {
            std::lock_guard<std::mutex> lock(listLock);
            OnDeviceStatusReport(devices.data(), count, peer, lanIp, reportWork);
          }
          RunWork(nullptr, reportWork);
        }
        pos += kFrameHeader + length;
      }
      std::memmove(buf, buf + pos, fill - pos);
      fill -= pos;
    }
    sock.reset();
    if (!reconnectNow) SleepSliced(linkWaits.retryMs);
  }
}

}  // namespace farbridge
