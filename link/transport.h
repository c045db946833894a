#pragma once
// The carrier of program messages to one server. The frame format lives here
// once: an 8-byte header (compressed size, message size; little-endian) and
// the message, as one LZ4 block when that pays. Concrete carriers supply the
// eleven virtual operations below, and may supply a gather write and a
// scatter read (sendPieces, recvPieces) that spare the frame code its copies.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <sys/socket.h>
#include <sys/uio.h>
#include <vector>
#include <wx/object.h>
#include <wx/string.h>

#include "link/message.h"

namespace tw {

class Application;

// Flags of the owning connection that the frame code reads (and `error`, which
// the writer sets). Each is written by one thread and polled by others.
struct LinkFlags {
  std::atomic<int> id{0};
  std::atomic<bool> rxStop{false};
  std::atomic<bool> rxEnded{false};
  std::atomic<bool> txEnded{false};
  std::atomic<bool> error{false};
};

// A byte buffer that only grows: a larger need frees the old block and takes a
// new one of exactly that size (contents are not kept).
class GrowBuffer {
 public:
  uint8_t* data() { return data_.get(); }
  uint32_t capacity() const { return capacity_; }
  void grow(uint32_t n) {
    if (n <= capacity_) return;
    data_.reset();
    data_.reset(new uint8_t[n]);
    capacity_ = n;
  }
  void release() {
    data_.reset();
    capacity_ = 0;
  }

 private:
  std::unique_ptr<uint8_t[]> data_;
  uint32_t capacity_ = 0;
};

class Transport : public wxObject {
 public:
  static constexpr uint32_t MAX_MESSAGE_SIZE = 0x900000;
  static constexpr uint32_t FRAME_HEADER_SIZE = 8;
  using TransportId = std::array<uint8_t, 16>;

  Transport(Application* application, const wxString& host, int port, bool secure,
            const TransportId& transportId = TransportId{});
  ~Transport() override;

  virtual bool isClosed() = 0;
  virtual wxString connect() = 0;
  virtual void close() = 0;
  virtual wxString getPeerCertificateInfo() = 0;
  virtual void freeSSL() = 0;
  virtual int32_t getLastSSLError(int32_t result) = 0;
  virtual int32_t recv(void* buffer, int32_t length) = 0;
  virtual int32_t sslRead(void* buffer, int32_t length) = 0;
  virtual int32_t send(const void* buffer, int32_t length) = 0;
  virtual int32_t sslWrite(const void* buffer, int32_t length) = 0;
  virtual int32_t getPeerName(sockaddr* address, socklen_t* length) = 0;

  // One plain write of the pieces in order: the count written (may be short
  // of their sum), or what send() returns on failure. The default joins the
  // pieces and calls send() once.
  virtual int32_t sendPieces(const iovec* pieces, int count);
  // One plain read of whatever has arrived, up to the pieces' room, filling
  // them in order: the count read, 0 when the peer closed, below 0 on error.
  // The default reads into the first piece with recv().
  virtual int32_t recvPieces(const iovec* pieces, int count);

  // The owning connection's flags; not owned.
  void setConnection(LinkFlags* flags) { flags_ = flags; }
  wxString getHost() const { return host_; }
  int getPort() const { return port_; }
  bool isSecure() const { return secure_; }
  const TransportId& getTransportId() const { return transportId_; }
  int32_t compressionLimit() const { return compressionLimit_; }
  wxString getPeerAddressString();

  // Frees the TLS state and the frame buffers; the owner calls it once its
  // reading and writing threads have ended.
  void releaseBuffers();

  // Read loop: reads exactly n bytes unless rxStop stops it. Returns n, or the
  // ending result: 0 when the peer closed, negative on error, or the count read
  // so far when stopped.
  int32_t readFully(void* buffer, uint32_t n);
  // Write loop: n when every byte went out, else the ending result (0 or below).
  int32_t writeFully(const void* buffer, uint32_t n);

  // Frames and writes one message in one write call (repeated only for the
  // rest of a partial write). On success the message is freed and true
  // returned; on failure it stays with the caller. frame is the send thread's
  // own buffer, grown as needed.
  bool sendMsg(MsgPtr& msg, GrowBuffer& frame) { return sendMsgs(&msg, 1, frame); }
  // Frames and writes msgs[0, count) in order: plain, as one gather write of
  // frame headers and message blocks (LZ4 blocks live in frame); over TLS,
  // back to back into the session, small frames joined into full records.
  // On success every message is freed and true returned. A message that may
  // not be sent ends the batch: those before it go out, it and those after it
  // stay with the caller, and false is returned, as on a failed write.
  // Called by one thread at a time.
  bool sendMsgs(MsgPtr* msgs, size_t count, GrowBuffer& frame);
  // Reads one frame; nothing when stopped, closed, failed or malformed. Reads
  // go through one reused buffer, so a socket holding several small frames
  // is drained by one read; bytes beyond this frame wait there for the next
  // call. Called by one thread at a time.
  MsgPtr readMsg();

  // Set when a handshake on an accepted socket failed; the owner drops the
  // transport.
  bool setupFailed() const { return setupFailed_.load(); }

 protected:
  void markSetupFailed() { setupFailed_ = true; }
  // A carrier that delivers each write as one message: a plain read then asks
  // for exactly what the frame still lacks (its header, then exactly its
  // data), as over TLS, instead of whatever has arrived.
  virtual bool keepsMessageBoundaries() const { return false; }
  Application* application() const { return application_; }
  // True while sslWrite is writing a record that more records of the same
  // batch follow at once: a stream carrier may hold it back to send them
  // together.
  bool moreRecordsFollow() const { return tlsMoreFollows_.load(std::memory_order_relaxed); }

 private:
  enum class ReadEnd { Done, Stopped, Closed, Failed };
  struct ReadResult {
    ReadEnd end;
    int32_t result;     // last result of the read call
    uint32_t socketError;
  };
  ReadResult readLoop(uint8_t* buffer, uint32_t n);
  // One read into the pieces: over TLS the first piece only.
  int32_t readSome(const iovec* pieces, int count);
  // Until at least n (at most the buffer's size) unused bytes are buffered.
  ReadResult fill(uint32_t n);
  // n bytes of the stream into dest: buffered bytes first, the rest read
  // straight into dest where that saves a copy.
  ReadResult readInto(uint8_t* dest, uint32_t n);
  bool writePieces(iovec* pieces, size_t count);
  bool writeTls(const iovec* pieces, size_t count);
  bool stopRequested() const { return flags_ && flags_->rxStop.load(); }
  int connectionId() const { return flags_ ? flags_->id.load() : 0; }
  void reportReadFailure(const ReadResult& r, bool dataPhase);
  void reportWriteFailure(int32_t result, uint32_t socketError);

  Application* application_;
  wxString host_;
  int port_;
  bool secure_;
  TransportId transportId_;
  int32_t compressionLimit_;
  LinkFlags* flags_ = nullptr;
  std::atomic<bool> setupFailed_{false};

  // The receive thread's: the stream buffer, whose bytes [rxBegin_, rxEnd_)
  // are read and not yet used, and room for a compressed frame too large
  // for it.
  GrowBuffer receiveBuffer_;
  uint32_t rxBegin_ = 0, rxEnd_ = 0;
  GrowBuffer compressedIn_;
  // The send thread's: the pieces of a batch, the default sendPieces' join
  // and the TLS record being filled.
  std::vector<iovec> pieces_;
  GrowBuffer joined_;
  GrowBuffer tlsRecord_;
  std::atomic<bool> tlsMoreFollows_{false};
};

}  // namespace tw
