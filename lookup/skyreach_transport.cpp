/*
 * Carries a client connection over a reliable UDP link, either as plain packets or as TLS whose
 * records go through that link. connect() opens the link and, for a secure transport, loads
 * credentials, sets up the session and runs the handshake; sslRead and sslWrite then step the
 * session. tlsMutex_ guards the session and is held for single steps only, with the waiting done
 * outside it, so a reader and a writer do not block each other while the link is idle. Setting
 * closing_ makes the loops end.
 */
#include "lookup/skyreach_transport.h"

#include <wx/log.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include "common/Application.h"
#include "common/base58.h"
#include "link/key_password.h"
#include "link/tls_setup.h"

namespace tw {

namespace {

// Passwords that opened a key for a rendezvous server; the TCP transport
// keeps its own.
KeyPasswordCache& skyreachKeyPasswords() {
  // One cache for all transports of this class, created on first use; clearKeyPasswordCache
  // empties it for all of them.
  static KeyPasswordCache cache;
  return cache;
}

// Taken from the steady clock, so setting the system time neither shortens nor stretches the
// handshake limits.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Each byte is widened to unsigned before the shift, since a top byte of 0x80 or more would
// otherwise shift into the sign bit of an int. Bytes 10 02 00 00 (hex) give 0x210, that is 528,
// whatever the host's byte order or the pointer's alignment.
uint32_t readLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

struct SkyreachTransport::Tls : TlsSession {};

SkyreachTransport::SkyreachTransport(int socket, const sockaddr_storage& peerAddress,
                                     const sockaddr_storage& localAddress, Application* application,
                                     const wxString& host, int port, const TransportId& serverId, bool secure,
                                     int mode, const ReliableUdpTimeouts& timeouts)
    : Transport(application, host, port, secure, serverId),
      link_(socket, peerAddress, localAddress, serverId, mode, timeouts),
      mode_(mode) {}

// close() has to come first, as its close notification still needs the session that freeSSL
// destroys.
SkyreachTransport::~SkyreachTransport() {
  close();
  freeSSL();
}

// Returns an empty string on success, else the text of the failure. The link is opened before TLS
// because the handshake already sends its records through it.
wxString SkyreachTransport::connect() {
  const std::string failure = link_.open();
  if (!failure.empty()) return wxString::FromUTF8(failure.c_str());
  if (isSecure()) return connectSkyreachSSL();
  // Device lists, password digests and all USB data cross the network in
  // clear: say so for every link.
  const TransportId& id = getTransportId();
  wxLogWarning("%s", wxString::Format("Rendezvous link to %s is not encrypted: set /General/SSLCAFile to use TLS",
                                      base58Encode(id.data(), id.size())));
  return {};
}

// The order is fixed: closing_ first, so that read, write and handshake loops give up; then the
// TLS close notification, within its time budget, while the link can still carry it; the link
// last.
void SkyreachTransport::close() {
  closing_ = true;
  if (isSecure()) {
    sendCloseNotify(
        tlsMutex_, [this] { return tls_.get(); }, CLOSE_NOTIFY_BUDGET_MS,
        [this](int ret, int ms) { waitFor(ret, ms); });
  }
  link_.close();
}

void SkyreachTransport::freeSSL() {
  // Keeps the session from being destroyed in the middle of another thread's read or write step.
  std::lock_guard<std::mutex> lock(tlsMutex_);
  tls_.reset();
}

// The direction comes from the mbedTLS code and not from the caller's operation, because a TLS
// read may have to send first and a write may have to receive.
void SkyreachTransport::waitFor(int ret, int ms) {
  if (ret == MBEDTLS_ERR_SSL_WANT_WRITE)
    link_.waitWritable(ms);
  else
    link_.waitReadable(ms);
}

int32_t SkyreachTransport::recv(void* buffer, int32_t length) {
  // A negative length would become a huge size_t in the cast below.
  if (length < 0) return -1;
  return link_.receivePacket(buffer, static_cast<size_t>(length));
}

int32_t SkyreachTransport::send(const void* buffer, int32_t length) {
  if (length < 0) return -1;
  return link_.sendPacket(buffer, static_cast<size_t>(length));
}

// Collects bytes in pendingFrame_ until a frame is whole, then sends it as one packet. The buffer
// outlives the call, so a frame cut between two batches is completed by the next one. The body
// length is the first header field, or the second when the first is 0: fields 0 and 100 mean 100
// bytes after the header, 40 and 100 mean 40.
int32_t SkyreachTransport::sendPieces(const iovec* pieces, int count) {
  // The base joins a batch into one write, and may cut a long batch between
  // a frame's pieces; the peer reads one frame per packet, so frames are
  // rebuilt here and each goes out whole.
  int64_t taken = 0;
  for (int i = 0; i < count; ++i) {
    const auto* p = static_cast<const uint8_t*>(pieces[i].iov_base);
    size_t left = pieces[i].iov_len;
    while (left > 0) {
      // Bytes still lacking from the header; the min keeps the unsigned subtraction from wrapping
      // once the buffer is longer than a header. Zero means the length fields can be read, and
      // need becomes the rest of the body.
      size_t need = FRAME_HEADER_SIZE - std::min<size_t>(pendingFrame_.size(), FRAME_HEADER_SIZE);
      if (need == 0) {
        const uint32_t compressed = readLE32(pendingFrame_.data());
        const uint32_t size = compressed ? compressed : readLE32(pendingFrame_.data() + 4);
        need = FRAME_HEADER_SIZE + size - pendingFrame_.size();
      }
      const size_t n = std::min(need, left);
      pendingFrame_.insert(pendingFrame_.end(), p, p + n);
      p += n;
      left -= n;
      if (pendingFrame_.size() < FRAME_HEADER_SIZE) continue;
      // Read again because the header may have been completed just now. A frame without a body is
      // thus sent at once instead of waiting for the next piece.
      const uint32_t compressed = readLE32(pendingFrame_.data());
      const uint32_t size = compressed ? compressed : readLE32(pendingFrame_.data() + 4);
      if (pendingFrame_.size() < FRAME_HEADER_SIZE + static_cast<size_t>(size)) continue;
      const int32_t r = send(pendingFrame_.data(), static_cast<int32_t>(pendingFrame_.size()));
      pendingFrame_.clear();
      // The frame is already dropped from the buffer, and the remaining pieces are not looked at.
      if (r <= 0) return r;
    }
    taken += static_cast<int64_t>(pieces[i].iov_len);
  }
  // Counts bytes taken in, not bytes sent: the start of an unfinished frame is included although
  // it still waits in pendingFrame_.
  return static_cast<int32_t>(taken);
}

// mbedTLS calls this while tlsMutex_ is held, so it must not block and uses the link's try call. A
// result of 0 becomes a reset error, so that mbedTLS sees a failed send and not a count of zero.
int SkyreachTransport::bioSend(void* ctx, const unsigned char* buf, size_t len) {
  auto* self = static_cast<SkyreachTransport*>(ctx);
  const int r = self->link_.trySendPacket(buf, len);
  if (r > 0) return r;
  if (r == ReliableUdpLink::WANT_WRITE) return MBEDTLS_ERR_SSL_WANT_WRITE;
  return r == 0 ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_SEND_FAILED;
}

int SkyreachTransport::bioRecv(void* ctx, unsigned char* buf, size_t len) {
  auto* self = static_cast<SkyreachTransport*>(ctx);
  const int r = self->link_.tryReceivePacket(buf, len);
  if (r > 0) {
    // Restarts the quiet period that handshake() measures.
    self->lastRecordMs_ = nowMs();
    return r;
  }
  if (r == ReliableUdpLink::WANT_READ) return MBEDTLS_ERR_SSL_WANT_READ;
  // Unlike in bioSend, 0 is passed through: mbedTLS takes it from a receive callback as the end of
  // the connection.
  return r == 0 ? 0 : MBEDTLS_ERR_NET_RECV_FAILED;
}

int32_t SkyreachTransport::sslRead(void* buffer, int32_t length) {
  for (;;) {
    if (closing_) return 0;
    int ret;
    bool pending;
    {
      std::lock_guard<std::mutex> lock(tlsMutex_);
      ret = tlsReadStep(tls_.get(), buffer, static_cast<size_t>(length), pending);
    }
    if (ret >= 0) return ret;
    if (tlsWants(ret)) {
      // With pending set the step is repeated at once, because data the session already holds
      // would not make the link readable and the wait could run its full length for nothing.
      if (!pending) waitFor(ret, TLS_WAIT_MS);
      continue;
    }
    lastSSLError_ = ret;
    // An error that arrives during a close is reported as an ordinary end, though its code is
    // still kept in lastSSLError_.
    return closing_ ? 0 : ret;
  }
}

int32_t SkyreachTransport::sslWrite(const void* buffer, int32_t length) {
  for (;;) {
    if (closing_) return 0;
    int ret;
    bool pending;  // unused: a want here waits on the link whatever the session holds
    {
      std::lock_guard<std::mutex> lock(tlsMutex_);
      // After a want, mbedTLS expects the write to be repeated with the same arguments, so the
      // loop does not change buffer or length.
      ret = tlsWriteStep(tls_.get(), buffer, static_cast<size_t>(length), pending);
    }
    if (ret >= 0) return ret;
    if (tlsWants(ret)) {
      waitFor(ret, TLS_WAIT_MS);
      continue;
    }
    lastSSLError_ = ret;
    return closing_ ? 0 : ret;
  }
}

int32_t SkyreachTransport::getPeerName(sockaddr* address, socklen_t* length) {
  // A plain sockaddr_in of 16 bytes is refused with nothing written; callers need a
  // sockaddr_storage, which has 128 bytes on Linux.
  if (!address || !length || *length < 128) return -1;
  *length = 128;
  std::memcpy(address, &link_.peerAddress(), 128);
  return 0;
}

wxString SkyreachTransport::getPeerCertificateInfo() {
  if (!isSecure()) return {};
  std::lock_guard<std::mutex> lock(tlsMutex_);
  return peerCertificateLine(tls_.get());
}

// The format must take a hex number and then a string. mbedTLS codes are negative and the formats
// carry the minus sign themselves: -26624 is passed as 26624 and printed as -0x6800.
wxString SkyreachTransport::tlsErrorText(const char* format, int code) {
  return wxString::Format(format, std::abs(code), tlsReason(code));
}

void SkyreachTransport::requestKeyPassword(char* buffer, size_t capacity) {
  // The qualification is needed: the member of the same name hides the free function.
  tw::requestKeyPassword(application(), buffer, capacity);
}

void SkyreachTransport::clearKeyPasswordCache() { skyreachKeyPasswords().clear(); }

// Starts each time with a fresh session object, then fills in the credentials. ok turns true only
// at the very end; until then the returned text tells what failed. Loading runs outside tlsMutex_,
// as it can ask for a key password.
wxString SkyreachTransport::initSSL(bool& ok) {
  ok = false;
  {
    std::lock_guard<std::mutex> lock(tlsMutex_);
    tls_ = std::make_unique<Tls>();
  }
  TlsCredentialTexts texts;
  texts.clientCert = [this](int code) {
    return tlsErrorText("Error -0x%04x loading client certificate when connecting via Skyreach, %s", code);
  };
  texts.clientKey = [](int code, const wxString& path) {
    return wxString::Format("Error -0x%04x loading client certificate privatekey (%s) connecting via Skyreach, %s",
                            std::abs(code), path, tlsReason(code));
  };
  texts.missingCaFile =
      "You must specify the SSLCAFile in the settings when connecting via Skyreach. In the client right click USB "
      "Hubs->Advanced Settings->Certificate Authority File";
  texts.caFile = [this](int code) {
    return tlsErrorText(
        "Error -0x%04x loading CA certificate when connecting via Skyreach, %s. Double-check the setting USB "
        "Hubs->Advanced Settings->Certificate Authority File",
        code);
  };
  // No host key: a rendezvous server has no host and port to pick an entry by.
  const wxString failure = loadTlsCredentials(
      *tls_, application(), wxString(), skyreachKeyPasswords(),
      [this](char* buffer, size_t capacity) { requestKeyPassword(buffer, capacity); }, texts);
  if (!failure.empty()) return failure;
  ok = true;
  return {};
}

// Steps the handshake under two limits: TLS_WAIT_MS since the last packet received and
// HANDSHAKE_LIMIT_MS in total. If these were 5000 and 30000, with the last packet at 27 s and the
// time now 28 s, quiet would be 4000 and total 2000, so the next wait lasts 2 s at most. A close
// also ends it with the timeout code.
int SkyreachTransport::handshake() {
  const int64_t start = nowMs();
  lastRecordMs_ = start;
  for (;;) {
    int ret;
    {
      std::lock_guard<std::mutex> lock(tlsMutex_);
      ret = mbedtls_ssl_handshake(&tls_->ssl);
    }
    if (ret == 0 || !tlsWants(ret)) return ret;
    // Nothing else ends a handshake that stalls or trickles: the close
    // thread waits for the connect thread before it closes.
    const int64_t now = nowMs();
    const int64_t quiet = TLS_WAIT_MS - (now - lastRecordMs_.load());
    const int64_t total = HANDSHAKE_LIMIT_MS - (now - start);
    if (quiet <= 0 || total <= 0 || closing_) return MBEDTLS_ERR_SSL_TIMEOUT;
    waitFor(ret, static_cast<int>(std::min(quiet, total)));
  }
}

// Runs the set-up steps in the order mbedTLS needs: generator seeded, configuration complete,
// session set up from it, callbacks attached, handshake. The first failing step fills the text and
// skips the rest. The session is configured as a TLS stream, not DTLS, so it depends on the link
// to deliver records complete and in order.
wxString SkyreachTransport::connectSkyreachSSL() {
  bool ok = false;
  wxString failure = initSSL(ok);
  if (!ok) {
    wxLogMessage("%s", failure);
    return failure;
  }
  Tls& t = *tls_;
  int ret = mbedtls_ctr_drbg_seed(&t.drbg, mbedtls_entropy_func, &t.entropy, nullptr, 0);
  if (ret != 0) {
    failure = tlsErrorText("Skyreach SSL Error -0x%04x calling ssl entropy seed when connecting, %s", ret);
  } else if ((ret = mbedtls_ssl_config_defaults(&t.conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                                 MBEDTLS_SSL_PRESET_DEFAULT)) != 0) {
    failure = tlsErrorText("Skyreach SSL Error -0x%04x setting ssl config defaults when connecting, %s", ret);
  } else {
    ret = configureVerifiedClient(t);
    if (ret == 0) {
      std::lock_guard<std::mutex> lock(tlsMutex_);
      ret = mbedtls_ssl_setup(&t.ssl, &t.conf);
      if (ret == 0) mbedtls_ssl_set_bio(&t.ssl, this, bioSend, bioRecv, nullptr);
    }
    if (ret != 0) {
      failure = tlsErrorText("Skyreach SSL Error -0x%04x calling ssl setup when connecting, %s", ret);
    } else if ((ret = handshake()) != 0) {
      failure = tlsErrorText("Skyreach SSL Error -0x%04x during SSL handshake when connecting, %s", ret);
    } else {
      // Marked ready only after a completed handshake, and under the mutex, so a thread that holds
      // it sees the finished session together with the flag.
      std::lock_guard<std::mutex> lock(tlsMutex_);
      t.sessionReady = true;
    }
  }
  if (!failure.empty()) wxLogMessage("%s", failure);
  return failure;
}

}  // namespace tw
