#pragma once
// The client certificate's private key, shared by the transports that run
// TLS: the user's password request, the cache of passwords that opened a
// key, the choice of certificate from the setting and the loading loop. Each
// transport keeps its own cache and its own failure texts.
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <wx/string.h>

#include <mbedtls/pk.h>

namespace tw {

class Application;

// Passwords that opened a client certificate's key, by certificate path, for
// the life of the process. Connect threads of several servers use one cache
// at once.
class KeyPasswordCache {
 public:
  // Copies the password cached for path into buffer when it fits with its
  // terminator; otherwise leaves the buffer as it is.
  void fill(const std::string& path, char* buffer, size_t capacity);
  void store(const std::string& path, const char* password);
  // Wipes and forgets every password.
  void clear();

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> passwords_;
};

// Asks the user for the key password over the bus and waits (never on the
// main thread). The buffer holds the UTF-8 answer, or stays empty on cancel,
// in the service (nobody sees the question there) or for an answer that does
// not fit with its terminator.
void requestKeyPassword(Application* application, char* buffer, size_t capacity);

// The certificate file of a "/General/SSLClientCert" setting (comma-separated
// entries): with a hostKey ("host:port|"), the entry that starts with it wins;
// otherwise the first entry without a "|". Logs the choice. Empty when no
// entry fits.
wxString selectClientCertPath(const wxString& setting, const wxString& hostKey);


// Loads the private key at path into key. Starts with the cached password,
// then asks up to three times while the key wants a password or the given one
// is wrong. A password that opened the key goes into the cache. Returns an
// empty text on success, else the failure text.
wxString loadClientKey(mbedtls_pk_context* key, const wxString& path, KeyPasswordCache& cache,
                       const std::function<void(char* buffer, size_t capacity)>& ask,
                       const std::function<wxString(int code)>& otherFailure);

}  // namespace tw
