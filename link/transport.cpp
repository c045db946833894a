#include "link/transport.h"

#include <algorithm>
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
  rxBegin_ = rxEnd_ = 0;
  compressedIn_.release();
  joined_.release();
  tlsRecord_.release();
  pieces_ = {};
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

bool Transport::sendMsgs(MsgPtr* msgs, size_t count, GrowBuffer& frame) {
  // Checked in order first: a refused message ends the batch where it stands.
  size_t sendable = 0;
  uint64_t room = 0;
  for (; sendable < count; ++sendable) {
    const Msg& msg = *msgs[sendable];
    const uint64_t n = MSG_HEADER_SIZE + uint64_t{msg.bodyLength()};
    if (n > MAX_MESSAGE_SIZE) {
      if (flags_) flags_->error = true;
      wxLogError("%s", wxString::Format("Msg too big (%llu bytes) to send!", static_cast<unsigned long long>(n)));
      break;
    }
    if (n > msg.size()) {
      // A block shorter than its own header claims would be read past its end.
      if (flags_) flags_->error = true;
      wxLogError("%s", wxString::Format("Msg of %llu bytes claims %llu bytes, not sent",
                                        static_cast<unsigned long long>(msg.size()),
                                        static_cast<unsigned long long>(n)));
      break;
    }
    room += FRAME_HEADER_SIZE;
    // Room for LZ4's worst case: with less, LZ4 checks the output bound on
    // every sequence and compresses large messages at about 60 % of its speed.
    if (n > static_cast<uint32_t>(compressionLimit_)) room += static_cast<uint64_t>(LZ4_compressBound(static_cast<int>(n)));
  }
  if (sendable == 0) return false;

  // The frame buffer holds the headers and the LZ4 blocks; an uncompressed
  // message leaves from its own block.
  frame.grow(static_cast<uint32_t>(room));
  uint8_t* out = frame.data();
  pieces_.clear();
  for (size_t i = 0; i < sendable; ++i) {
    const Msg& msg = *msgs[i];
    const auto n = static_cast<uint32_t>(MSG_HEADER_SIZE + msg.bodyLength());
    uint8_t* header = out;
    out += FRAME_HEADER_SIZE;
    uint32_t compressedSize = 0;
    if (n > static_cast<uint32_t>(compressionLimit_)) {
      const int bound = LZ4_compressBound(static_cast<int>(n));
      int c = LZ4_compress_default(reinterpret_cast<const char*>(msg.data()), reinterpret_cast<char*>(out),
                                   static_cast<int>(n), bound);
      // Data that does not shrink goes out as it is.
      if (c > 0 && static_cast<uint32_t>(c) <= n) compressedSize = static_cast<uint32_t>(c);
    }
    putLE32(header, compressedSize);
    putLE32(header + 4, n);
    if (compressedSize != 0) {
      pieces_.push_back({header, FRAME_HEADER_SIZE + compressedSize});
      out += compressedSize;
    } else {
      pieces_.push_back({header, FRAME_HEADER_SIZE});
      pieces_.push_back({const_cast<uint8_t*>(msg.data()), n});
    }
  }
  if (!writePieces(pieces_.data(), pieces_.size())) return false;
  for (size_t i = 0; i < sendable; ++i) msgs[i].reset();
  return sendable == count;
}

int32_t Transport::sendPieces(const iovec* pieces, int count) {
  uint64_t total = 0;
  for (int i = 0; i < count; ++i) total += pieces[i].iov_len;
  joined_.grow(static_cast<uint32_t>(total));
  uint8_t* p = joined_.data();
  for (int i = 0; i < count; ++i) {
    std::memcpy(p, pieces[i].iov_base, pieces[i].iov_len);
    p += pieces[i].iov_len;
  }
  return send(joined_.data(), static_cast<int32_t>(total));
}

int32_t Transport::recvPieces(const iovec* pieces, int count) {
  (void)count;
  return recv(pieces[0].iov_base, static_cast<int32_t>(pieces[0].iov_len));
}

bool Transport::writePieces(iovec* pieces, size_t count) {
  if (secure_) return writeTls(pieces, count);
  // Bounds of one gather write: the system's piece limit, and a byte count
  // that the int32 result holds.
  constexpr size_t kMaxPieces = 1024;
  constexpr uint64_t kMaxBytes = 1u << 30;
  size_t i = 0;
  while (i < count) {
    size_t n = 0;
    uint64_t bytes = 0;
    while (i + n < count && n < kMaxPieces && (n == 0 || bytes + pieces[i + n].iov_len <= kMaxBytes))
      bytes += pieces[i + n++].iov_len;
    errno = 0;
    int32_t r = sendPieces(pieces + i, static_cast<int>(n));
    if (r <= 0) {
      reportWriteFailure(r, r < 0 ? platform::lastSocketError() : 0);
      return false;
    }
    // Past what went out; a piece partly sent goes on from where it stopped.
    auto left = static_cast<size_t>(r);
    while (left > 0 && i < count) {
      if (left >= pieces[i].iov_len) {
        left -= pieces[i].iov_len;
        ++i;
      } else {
        pieces[i].iov_base = static_cast<uint8_t*>(pieces[i].iov_base) + left;
        pieces[i].iov_len -= left;
        left = 0;
      }
    }
    while (i < count && pieces[i].iov_len == 0) ++i;
  }
  return true;
}

bool Transport::writeTls(const iovec* pieces, size_t count) {
  // mbedTLS makes one record of each write, up to this many bytes. Pieces
  // that fill a record go in as they are; smaller ones are joined first, so
  // a batch of small messages travels in full records.
  constexpr uint32_t kRecord = 16384;
  tlsRecord_.grow(kRecord);
  uint8_t* record = tlsRecord_.data();
  uint32_t staged = 0;
  uint64_t left = 0;  // bytes of the batch not yet handed to write
  for (size_t i = 0; i < count; ++i) left += pieces[i].iov_len;
  auto write = [&](const uint8_t* p, uint32_t n) {
    left -= n;
    while (n > 0) {
      errno = 0;
      // Every record but the batch's last is followed at once by another
      // (mbedTLS takes at most kRecord a call): the carrier may send them
      // together, the last one pushes them out.
      tlsMoreFollows_.store(left > 0 || n > kRecord, std::memory_order_relaxed);
      int32_t r = sslWrite(p, static_cast<int32_t>(std::min<uint32_t>(n, 1u << 30)));
      tlsMoreFollows_.store(false, std::memory_order_relaxed);
      if (r <= 0) {
        reportWriteFailure(r, r < 0 ? platform::lastSocketError() : 0);
        return false;
      }
      p += r;
      n -= static_cast<uint32_t>(r);
    }
    return true;
  };
  for (size_t i = 0; i < count; ++i) {
    const auto* p = static_cast<const uint8_t*>(pieces[i].iov_base);
    auto n = static_cast<uint32_t>(pieces[i].iov_len);
    while (n > 0) {
      if (staged == 0 && (n >= kRecord || i + 1 == count)) {
        // Whole records, or the last piece with nothing to join it to.
        const uint32_t direct = i + 1 == count ? n : n - n % kRecord;
        if (!write(p, direct)) return false;
        p += direct;
        n -= direct;
        continue;
      }
      const uint32_t take = std::min(n, kRecord - staged);
      std::memcpy(record + staged, p, take);
      staged += take;
      p += take;
      n -= take;
      if (staged == kRecord) {
        if (!write(record, staged)) return false;
        staged = 0;
      }
    }
  }
  return staged == 0 || write(record, staged);
}

int32_t Transport::readSome(const iovec* pieces, int count) {
  errno = 0;
  if (secure_) return sslRead(pieces[0].iov_base, static_cast<int32_t>(pieces[0].iov_len));
  if (keepsMessageBoundaries()) return recv(pieces[0].iov_base, static_cast<int32_t>(pieces[0].iov_len));
  return recvPieces(pieces, count);
}

namespace {

// The stream buffer: many small frames fit, and a large frame's bytes beyond
// it are read straight into the message block.
constexpr uint32_t kReceiveBufferSize = 64 * 1024;
// What a read straight into a block also takes of the stream beyond it: the
// next header and small frames, without copying much of a large next frame.
constexpr uint32_t kLookAhead = 4096;

}  // namespace

Transport::ReadResult Transport::fill(uint32_t n) {
  if (receiveBuffer_.capacity() < kReceiveBufferSize) {
    receiveBuffer_.grow(kReceiveBufferSize);
    rxBegin_ = rxEnd_ = 0;
  }
  uint8_t* buffer = receiveBuffer_.data();
  if (rxBegin_ == rxEnd_) rxBegin_ = rxEnd_ = 0;
  if (rxEnd_ - rxBegin_ >= n) return {ReadEnd::Done, static_cast<int32_t>(n), 0};
  if (rxBegin_ + n > kReceiveBufferSize) {
    std::memmove(buffer, buffer + rxBegin_, rxEnd_ - rxBegin_);
    rxEnd_ -= rxBegin_;
    rxBegin_ = 0;
  }
  while (rxEnd_ - rxBegin_ < n) {
    if (stopRequested()) return {ReadEnd::Stopped, static_cast<int32_t>(rxEnd_ - rxBegin_), 0};
    // TLS hands over at most a record per read from its own buffer, so there
    // a read asks only for what is missing: no copy of a large frame's body.
    // A message carrier must be asked for exactly the frame's parts.
    const uint32_t want =
        secure_ || keepsMessageBoundaries() ? n - (rxEnd_ - rxBegin_) : kReceiveBufferSize - rxEnd_;
    iovec piece{buffer + rxEnd_, want};
    int32_t r = readSome(&piece, 1);
    if (r > 0) {
      rxEnd_ += static_cast<uint32_t>(r);
      continue;
    }
    if (r == 0) return {ReadEnd::Closed, 0, 0};
    uint32_t err = platform::lastSocketError();
    if (err == platform::WSAETIMEDOUT) continue;  // the loop re-checks rxStop
    return {ReadEnd::Failed, r, err};
  }
  return {ReadEnd::Done, static_cast<int32_t>(n), 0};
}

Transport::ReadResult Transport::readInto(uint8_t* dest, uint32_t n) {
  uint32_t got = std::min(n, rxEnd_ - rxBegin_);
  if (got > 0) std::memcpy(dest, receiveBuffer_.data() + rxBegin_, got);
  rxBegin_ += got;
  while (got < n) {
    const uint32_t rest = n - got;
    if (rest <= kLookAhead) {
      ReadResult r = fill(rest);
      if (r.end != ReadEnd::Done) return r;
      std::memcpy(dest + got, receiveBuffer_.data() + rxBegin_, rest);
      rxBegin_ += rest;
      break;
    }
    // The buffer is empty here: the rest goes straight into dest, and what
    // follows it in the stream into the buffer.
    if (stopRequested()) return {ReadEnd::Stopped, static_cast<int32_t>(got), 0};
    rxBegin_ = rxEnd_ = 0;
    iovec pieces[2] = {{dest + got, rest}, {receiveBuffer_.data(), kLookAhead}};
    int32_t r = readSome(pieces, 2);
    if (r > 0) {
      const auto read = static_cast<uint32_t>(r);
      if (read > rest) rxEnd_ = read - rest;
      got += std::min(read, rest);
      continue;
    }
    if (r == 0) return {ReadEnd::Closed, 0, 0};
    uint32_t err = platform::lastSocketError();
    if (err == platform::WSAETIMEDOUT) continue;  // the loop re-checks rxStop
    return {ReadEnd::Failed, r, err};
  }
  return {ReadEnd::Done, static_cast<int32_t>(n), 0};
}

MsgPtr Transport::readMsg() {
  if (stopRequested()) return nullptr;
  ReadResult r = fill(FRAME_HEADER_SIZE);
  if (r.end == ReadEnd::Stopped) return nullptr;
  if (r.end != ReadEnd::Done) {
    reportReadFailure(r, false);
    return nullptr;
  }
  const uint8_t* header = receiveBuffer_.data() + rxBegin_;
  const uint32_t compressedSize = getLE32(header);
  const uint32_t uncompressedSize = getLE32(header + 4);
  rxBegin_ += FRAME_HEADER_SIZE;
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
    r = readInto(block->data(), uncompressedSize);
    if (r.end == ReadEnd::Stopped) return nullptr;
    if (r.end != ReadEnd::Done) {
      reportReadFailure(r, true);
      return nullptr;
    }
  } else {
    // A compressed frame is decoded where it lies in the stream buffer when
    // it fits there.
    const uint8_t* source;
    if (compressedSize <= kReceiveBufferSize) {
      r = fill(compressedSize);
      source = receiveBuffer_.data() + rxBegin_;
    } else {
      compressedIn_.grow(compressedSize);
      r = readInto(compressedIn_.data(), compressedSize);
      source = compressedIn_.data();
    }
    if (r.end == ReadEnd::Stopped) return nullptr;
    if (r.end != ReadEnd::Done) {
      reportReadFailure(r, true);
      return nullptr;
    }
    int d = LZ4_decompress_safe(reinterpret_cast<const char*>(source), reinterpret_cast<char*>(block->data()),
                                static_cast<int>(compressedSize), static_cast<int>(uncompressedSize));
    if (compressedSize <= kReceiveBufferSize) rxBegin_ += compressedSize;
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
