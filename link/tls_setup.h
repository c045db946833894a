#pragma once
// The client side of a TLS session over a transport's own carrier: the
// mbedTLS contexts, the loading of the client certificate, its key and the CA
// from the settings, the verified client configuration, the close-notify and
// the peer certificate text. The transports keep their own carrier, waits,
// failure texts, key-password cache and TLS mutex.
#include <functional>
#include <mutex>
#include <string>
#include <wx/string.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

namespace tw {

class Application;
class KeyPasswordCache;

struct TlsSession {
  mbedtls_ssl_context ssl;
  mbedtls_ssl_config conf;
  mbedtls_x509_crt clientCert;
  mbedtls_pk_context key;
  mbedtls_x509_crt ca;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  bool haveClientCert = false;
  bool sessionReady = false;

  TlsSession();
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;
};

// The longest wait for one step of TLS, and the time close gives the
// close-notify alert.
constexpr int TLS_WAIT_MS = 5000;
constexpr int CLOSE_NOTIFY_BUDGET_MS = 200;

inline bool tlsWants(int ret) { return ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE; }

// Text from the C library (error strings, file names): UTF-8, else Latin-1.
wxString textFromLocal(const char* text);
std::string utf8Bytes(const wxString& s);
// mbedTLS's description of an error code.
wxString tlsReason(int code);

// A transport's failure texts for the credentials; code is the mbedTLS error.
struct TlsCredentialTexts {
  std::function<wxString(int code)> clientCert;
  std::function<wxString(int code, const wxString& path)> clientKey;
  wxString missingCaFile;
  std::function<wxString(int code)> caFile;
};

// Loads the client certificate picked from "/General/SSLClientCert" (by
// clientCertHostKey, see selectClientCertPath) with its key, asking for the
// key password through ask and the transport's cache, then the CA of
// "/General/SSLCAFile". Empty on success, else the failure text.
wxString loadTlsCredentials(TlsSession& session, Application* application, const wxString& clientCertHostKey,
                            KeyPasswordCache& cache, const std::function<void(char* buffer, size_t capacity)>& ask,
                            const TlsCredentialTexts& texts);

// After mbedtls_ssl_config_defaults: the peer's chain must verify against the
// loaded CA (no host name is compared), the session's random generator, and
// the client certificate when one was loaded. 0 or the mbedTLS error.
int configureVerifiedClient(TlsSession& session);

// Under the transport's TLS mutex: the peer certificate as one line (no tab,
// CR or LF); empty without a ready session or a certificate.
wxString peerCertificateLine(const TlsSession* session);

// Under the transport's TLS mutex: one mbedtls_ssl_read or mbedtls_ssl_write
// on a ready session (else MBEDTLS_ERR_SSL_BAD_INPUT_DATA). On a want,
// pending says whether the session already holds input to go on with, so the
// caller retries without waiting on its carrier.
int tlsReadStep(TlsSession* session, void* buffer, size_t length, bool& pending);
int tlsWriteStep(TlsSession* session, const void* buffer, size_t length, bool& pending);

// Sends the close-notify alert of a ready session for at most budgetMs. The
// session is read and used under mutex only; wait(ret, ms) waits outside it
// for what the alert wanted.
void sendCloseNotify(std::mutex& mutex, const std::function<TlsSession*()>& session, int budgetMs,
                     const std::function<void(int ret, int ms)>& wait);

}  // namespace tw
