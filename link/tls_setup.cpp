/*
 * Supplies the parts of a TLS client session that do not depend on how the bytes travel. A session
 * is constructed, gets its certificates from loadTlsCredentials and its checks from
 * configureVerifiedClient; the transport then runs the handshake and sets sessionReady. Until that
 * flag is set, the read, write, close and certificate functions refuse to touch the session. They
 * take no lock themselves, so the caller must hold one, except for sendCloseNotify, which locks
 * the mutex it is given.
 */
#include "link/tls_setup.h"

#include <chrono>
#include <mbedtls/error.h>

#include "common/Application.h"
#include "link/key_password.h"

namespace tw {

// Initialises every member, so the destructor can free them all even if setup stopped at the first
// step.
TlsSession::TlsSession() {
  mbedtls_ssl_init(&ssl);
  mbedtls_ssl_config_init(&conf);
  mbedtls_x509_crt_init(&clientCert);
  mbedtls_pk_init(&key);
  mbedtls_x509_crt_init(&ca);
  mbedtls_entropy_init(&entropy);
  mbedtls_ctr_drbg_init(&drbg);
}

// Users go before what they point to: ssl before conf, conf before the certificates and key, the
// generator before its entropy source.
TlsSession::~TlsSession() {
  mbedtls_ssl_free(&ssl);
  mbedtls_ssl_config_free(&conf);
  mbedtls_x509_crt_free(&clientCert);
  mbedtls_pk_free(&key);
  mbedtls_x509_crt_free(&ca);
  mbedtls_ctr_drbg_free(&drbg);
  mbedtls_entropy_free(&entropy);
}

wxString textFromLocal(const char* text) {
  wxString s = wxString::FromUTF8(text);
  // FromUTF8 gives an empty string for invalid UTF-8. Latin-1 accepts any byte, so a lone 0xE9
  // still shows as a letter and the message is not lost.
  if (s.empty() && text[0] != '\0') s = wxString(text, wxConvISO8859_1);
  return s;
}

std::string utf8Bytes(const wxString& s) {
  wxScopedCharBuffer b = s.utf8_str();
  return std::string(b.data(), b.length());
}

wxString tlsReason(int code) {
  char reason[256] = {};
  mbedtls_strerror(code, reason, sizeof reason);
  return textFromLocal(reason);
}

// An empty result means success. The client certificate is optional, the CA file is not; without
// an application both settings read as empty, so the call ends with missingCaFile.
wxString loadTlsCredentials(TlsSession& session, Application* application, const wxString& clientCertHostKey,
                            KeyPasswordCache& cache, const std::function<void(char* buffer, size_t capacity)>& ask,
                            const TlsCredentialTexts& texts) {
  const wxString certSetting = application ? application->configReadString("/General/SSLClientCert", "") : wxString();
  if (!certSetting.empty()) {
    const wxString path = selectClientCertPath(certSetting, clientCertHostKey);
    if (path.empty()) return wxString::Format("Invalid SSLClientCert path %s", certSetting);
    const int ret = mbedtls_x509_crt_parse_file(&session.clientCert, utf8Bytes(path).c_str());
    // A positive value counts certificates in the file that could not be parsed: three with one
    // damaged give 1, and loading goes on with the other two.
    if (ret < 0) return texts.clientCert(ret);
    const wxString failure =
        loadClientKey(&session.key, path, cache, ask, [&](int code) { return texts.clientKey(code, path); });
    if (!failure.empty()) return failure;
    // Set only when certificate and key are both loaded, so a half-loaded pair is never offered to
    // a server.
    session.haveClientCert = true;
  }

  const wxString caFile = application ? application->configReadString("/General/SSLCAFile", "") : wxString();
  if (caFile.empty()) return texts.missingCaFile;
  int ret = mbedtls_x509_crt_parse_file(&session.ca, utf8Bytes(caFile).c_str());
  // version stays 0 while no certificate has been stored, which catches a file that gave no error
  // but nothing usable either. The message needs a negative code, so one is filled in.
  if (ret < 0 || session.ca.version == 0) {
    if (ret >= 0) ret = MBEDTLS_ERR_X509_INVALID_FORMAT;
    return texts.caFile(ret);
  }
  return {};
}

// Call after the configuration defaults, which would undo these settings. The handshake fails
// unless the server's chain leads to session.ca. mbedTLS keeps pointers to the members, so they
// must live as long as conf.
int configureVerifiedClient(TlsSession& session) {
  mbedtls_ssl_conf_authmode(&session.conf, MBEDTLS_SSL_VERIFY_REQUIRED);
  mbedtls_ssl_conf_rng(&session.conf, mbedtls_ctr_drbg_random, &session.drbg);
  mbedtls_ssl_conf_ca_chain(&session.conf, &session.ca, nullptr);
  if (!session.haveClientCert) return 0;
  return mbedtls_ssl_conf_own_cert(&session.conf, &session.clientCert, &session.key);
}

wxString peerCertificateLine(const TlsSession* session) {
  if (!session || !session->sessionReady) return {};
  const mbedtls_x509_crt* cert = mbedtls_ssl_get_peer_cert(&session->ssl);
  if (!cert) return {};
  char text[1024] = {};
  const int r = mbedtls_x509_crt_info(text, sizeof text, "", cert);
  if (r < 0) return wxString::Format("Error %d getting peer certificate details", r);
  // Joins the multi-line description into one line. Walking the whole array is harmless, as the
  // zero bytes stay zero.
  for (char& c : text)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return textFromLocal(text);
}

namespace {

// Tells whether mbedTLS has input of its own, decrypted or still unprocessed. Such bytes have left
// the socket, so a poll would not report them.
bool holdsInput(TlsSession* session) {
  return mbedtls_ssl_get_bytes_avail(&session->ssl) > 0 || mbedtls_ssl_check_pending(&session->ssl) != 0;
}

}  // namespace

int tlsReadStep(TlsSession* session, void* buffer, size_t length, bool& pending) {
  pending = false;
  if (!session || !session->sessionReady) return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
  const int ret = mbedtls_ssl_read(&session->ssl, static_cast<unsigned char*>(buffer), length);
  if (tlsWants(ret)) pending = holdsInput(session);
  return ret;
}

int tlsWriteStep(TlsSession* session, const void* buffer, size_t length, bool& pending) {
  pending = false;
  if (!session || !session->sessionReady) return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
  const int ret = mbedtls_ssl_write(&session->ssl, static_cast<const unsigned char*>(buffer), length);
  // Narrower than in tlsReadStep: after WANT_WRITE only room in the socket helps, so buffered
  // input must not keep the caller from waiting.
  if (ret == MBEDTLS_ERR_SSL_WANT_READ) pending = holdsInput(session);
  return ret;
}

// Tries to tell the peer that the link ends, within one budget for all attempts. The outcome is
// not reported, as the caller closes anyway.
void sendCloseNotify(std::mutex& mutex, const std::function<TlsSession*()>& session, int budgetMs,
                     const std::function<void(int ret, int ms)>& wait) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budgetMs);
  for (;;) {
    int ret;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Fetched again in each round, because the session may be freed while the lock is released
      // for the wait.
      TlsSession* t = session();
      if (!t || !t->sessionReady) return;
      ret = mbedtls_ssl_close_notify(&t->ssl);
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!tlsWants(ret) || left.count() <= 0) return;
    // Gets only what is left: with a budget of 500 ms and 120 used, this wait may take 380.
    wait(ret, static_cast<int>(left.count()));
  }
}

}  // namespace tw
