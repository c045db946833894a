#include "link/transport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <lz4.h>
#include <netinet/in.h>
#include <wx/log.h>

#include "common/Application.h"
#include "platform/errors.h"

namespace tw {

namespace {

uint32_t getLE32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

void putLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

Transport::Transport(Application* application, const wxString& host, int port, bool secure,
                     const TransportId& transportId)
    : application_(application), host_(host), port_(port), secure_(secure), transportId_(transportId) {
  long limit = application_ ? application_->configReadLong("/Transport/CompressionLimit", 384) : 384;
  compressionLimit_ = static_cast<int32_t>(limit);
}

Transport::~Transport() = default;

wxString Transport::getPeerAddressString() {
  sockaddr_storage addr{};
  static_assert(sizeof addr == 128, "the peer address buffer is 128 bytes");
  socklen_t len = sizeof addr;
  if (getPeerName(reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  char text[64] = {};
  if (addr.ss_family == AF_INET) {
    if (!inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text, sizeof text)) return {};
  } else if (addr.ss_family == AF_INET6) {
    if (!inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr, text, sizeof text)) return {};
  } else {
    return {};
  }
  return wxString::FromUTF8(text);
}

void Transport::releaseBuffers() {
  freeSSL();
  receiveBuffer_.release();
  compressBuffer_.release();
}

Transport::ReadResult Transport::readLoop(uint8_t* buffer, uint32_t n) {
  uint32_t got = 0;
  while (got < n) {
    if (stopRequested()) return {ReadEnd::Stopped, static_cast<int32_t>(got), 0};
    int32_t want = static_cast<int32_t>(n - got);
    errno = 0;
    int32_t r = secure_ ? sslRead(buffer + got, want) : recv(buffer + got, want);
    if (r > 0) {
      got += static_cast<uint32_t>(r);
      continue;
    }
    if (r == 0) return {ReadEnd::Closed, 0, 0};
    uint32_t err = platform::lastSocketError();
    if (err == platform::WSAETIMEDOUT) continue;  // the loop re-checks rxStop
    return {ReadEnd::Failed, r, err};
  }
  return {ReadEnd::Done, static_cast<int32_t>(n), 0};
}

int32_t Transport::readFully(void* buffer, uint32_t n) {
  ReadResult r = readLoop(static_cast<uint8_t*>(buffer), n);
  return r.result;
}

int32_t Transport::writeFully(const void* buffer, uint32_t n) {
  const auto* p = static_cast<const uint8_t*>(buffer);
  uint32_t sent = 0;
  while (sent < n) {
    int32_t want = static_cast<int32_t>(n - sent);
    errno = 0;
    int32_t r = secure_ ? sslWrite(p + sent, want) : send(p + sent, want);
    if (r <= 0) return r;
    sent += static_cast<uint32_t>(r);
  }
  return static_cast<int32_t>(n);
}

void Transport::reportReadFailure(const ReadResult& r, bool dataPhase) {
  if (flags_ && flags_->txEnded.load()) return;
  int id = connectionId();
  wxString line;
  if (r.end == ReadEnd::Closed) {
    line.Printf("Connection %d remotely disconnected gracefully (rx)", id);
  } else if (r.socketError == 0) {
    line.Printf("Connection %d closed (rx)", id);
  } else if (r.socketError == platform::WSAEINTR) {
    line.Printf("Connection %d socket closed (rx)", id);
  } else if (r.socketError == platform::WSAECONNRESET) {
    line.Printf("Connection %d remotely disconnected abruptly (rx)", id);
  } else {
    int code = secure_ ? getLastSSLError(r.result) : static_cast<int>(r.socketError);
    line.Printf(dataPhase ? "Connection %d receiving msg data didnt complete due to error %d, %s"
                          : "Connection %d receiving msg size didnt complete due to error %d, %s",
                id, code, "");
  }
  wxLogMessage("%s", line);
}

void Transport::reportWriteFailure(int32_t result, uint32_t socketError) {
  if (flags_ && flags_->rxEnded.load()) return;
  int id = connectionId();
  wxString line;
  if (result == 0) {
    line.Printf("Connection %d remotely disconnected gracefully (tx)", id);
  } else if (socketError == 0) {
    line.Printf("Connection %d closed (tx)", id);
  } else if (socketError == platform::WSAEINTR) {
    line.Printf("Connection %d socket closed (tx)", id);
  } else if (socketError == platform::WSAECONNRESET) {
    line.Printf("Connection %d remotely disconnected abruptly (tx)", id);
  } else {
    int code = secure_ ? getLastSSLError(result) : static_cast<int>(socketError);
    line.Printf("Connection %d sending msg didnt complete due to error %d, %s", id, code, "");
  }
  wxLogMessage("%s", line);
}

bool Transport::sendMsg(MsgPtr& msg, GrowBuffer& frame) {
  uint64_t n = MSG_HEADER_SIZE + uint64_t{msg->bodyLength()};
  if (n > MAX_MESSAGE_SIZE) {
    if (flags_) flags_->error = true;
    wxLogError("%s", wxString::Format("Msg too big (%llu bytes) to send!", static_cast<unsigned long long>(n)));
    return false;
  }
  if (n > msg->size()) {
    // A block shorter than its own header claims would be read past its end.
    if (flags_) flags_->error = true;
    wxLogError("%s", wxString::Format("Msg of %llu bytes claims %llu bytes, not sent",
                                      static_cast<unsigned long long>(msg->size()),
                                      static_cast<unsigned long long>(n)));
    return false;
  }
  const auto n32 = static_cast<uint32_t>(n);
  const uint8_t* data = msg->data();
  uint32_t dataLength = n32;
  uint32_t compressedSize = 0;
  if (n32 > static_cast<uint32_t>(compressionLimit_)) {
    // Room for LZ4's worst case: with less, LZ4 checks the output bound on
    // every sequence and compresses large messages at about 60 % of its speed.
    const int bound = LZ4_compressBound(static_cast<int>(n32));
    compressBuffer_.grow(static_cast<uint32_t>(bound));
    int c = LZ4_compress_default(reinterpret_cast<const char*>(msg->data()),
                                 reinterpret_cast<char*>(compressBuffer_.data()), static_cast<int>(n32), bound);
    // Data that does not shrink goes out as it is.
    if (c > 0 && static_cast<uint32_t>(c) <= n32) {
      compressedSize = static_cast<uint32_t>(c);
      data = compressBuffer_.data();
      dataLength = compressedSize;
    }
  }
  frame.grow(dataLength + FRAME_HEADER_SIZE);
  putLE32(frame.data(), compressedSize);
  putLE32(frame.data() + 4, n32);
  std::memcpy(frame.data() + FRAME_HEADER_SIZE, data, dataLength);

  const uint32_t total = dataLength + FRAME_HEADER_SIZE;
  const uint8_t* p = frame.data();
  uint32_t sent = 0;
  while (sent < total) {
    int32_t want = static_cast<int32_t>(total - sent);
    errno = 0;
    int32_t r = secure_ ? sslWrite(p + sent, want) : send(p + sent, want);
    if (r <= 0) {
      reportWriteFailure(r, r < 0 ? platform::lastSocketError() : 0);
      return false;
    }
    sent += static_cast<uint32_t>(r);
  }
  msg.reset();
  return true;
}

MsgPtr Transport::readMsg() {
  if (stopRequested()) return nullptr;
  uint8_t header[FRAME_HEADER_SIZE];
  ReadResult r = readLoop(header, sizeof header);
  if (r.end == ReadEnd::Stopped) return nullptr;
  if (r.end != ReadEnd::Done) {
    reportReadFailure(r, false);
    return nullptr;
  }
  const uint32_t compressedSize = getLE32(header);
  const uint32_t uncompressedSize = getLE32(header + 4);
  if (compressedSize > MAX_MESSAGE_SIZE || uncompressedSize > MAX_MESSAGE_SIZE) {
    wxLogError("%s", wxString::Format("Data stream corruption, compressedSize=%u, uncompressedSize=%u",
                                      compressedSize, uncompressedSize));
    return nullptr;
  }
  // The message is read (raw) or decoded (LZ4) straight into the block that is
  // returned, so a frame costs one allocation and no extra copy.
  MsgPtr block = Msg::unfilled(uncompressedSize);
  uint32_t decodedLength = uncompressedSize;
  if (compressedSize == 0) {
    r = readLoop(block->data(), uncompressedSize);
    if (r.end == ReadEnd::Stopped) return nullptr;
    if (r.end != ReadEnd::Done) {
      reportReadFailure(r, true);
      return nullptr;
    }
  } else {
    receiveBuffer_.grow(compressedSize);
    r = readLoop(receiveBuffer_.data(), compressedSize);
    if (r.end == ReadEnd::Stopped) return nullptr;
    if (r.end != ReadEnd::Done) {
      reportReadFailure(r, true);
      return nullptr;
    }
    int d = LZ4_decompress_safe(reinterpret_cast<const char*>(receiveBuffer_.data()),
                                reinterpret_cast<char*>(block->data()), static_cast<int>(compressedSize),
                                static_cast<int>(uncompressedSize));
    if (d < 0) {
      wxLogError("%s", wxString::Format("Message decompression error (%d:%d:%d)", static_cast<int>(uncompressedSize),
                                        static_cast<int>(compressedSize), d));
      return nullptr;
    }
    decodedLength = static_cast<uint32_t>(d);
  }
  const uint8_t* decoded = block->data();

  // 64-bit arithmetic: a body length near 4 GiB must not wrap into a short block.
  uint64_t messageLength = MSG_HEADER_SIZE;
  if (decodedLength >= MSG_HEADER_SIZE) messageLength += getLE32(decoded + MSG_OFF_BODY_LENGTH);
  if (decodedLength < MSG_HEADER_SIZE || messageLength > decodedLength) {
    wxLogError("%s", wxString::Format("Connection %d malformed frame: %u bytes of data for a message of %llu bytes",
                                      connectionId(), decodedLength, static_cast<unsigned long long>(messageLength)));
    return nullptr;
  }
  if (messageLength == block->size()) return block;
  // Data beyond the message's own length is dropped: the block is exact.
  return Msg::fromBytes(decoded, static_cast<size_t>(messageLength));
}

}  // namespace tw
