#include "link/key_password.h"

#include <cstring>
#include <mbedtls/platform_util.h>
#include <wx/log.h>

#include "common/Application.h"
#include "common/bus.h"
#include "common/bus_values.h"
#include "common/request_wait.h"

namespace tw {

void KeyPasswordCache::fill(const std::string& path, char* buffer, size_t capacity) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = passwords_.find(path);
  if (it != passwords_.end() && it->second.size() < capacity)
    std::memcpy(buffer, it->second.c_str(), it->second.size() + 1);
}

void KeyPasswordCache::store(const std::string& path, const char* password) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string& slot = passwords_[path];
  if (!slot.empty()) mbedtls_platform_zeroize(&slot[0], slot.size());
  slot = password;
}

void KeyPasswordCache::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& entry : passwords_)
    if (!entry.second.empty()) mbedtls_platform_zeroize(&entry.second[0], entry.second.size());
  passwords_.clear();
}

// A connect thread asks the main thread, which asks the user, and waits for
// the answer without a time limit.
void requestKeyPassword(Application* application, char* buffer, size_t capacity) {
  std::memset(buffer, 0, capacity);
  // In the service nobody sees the question: answer "none" at once, so a
  // connect, a close or a service stop never waits for it.
  if (application && application->isRunningAsService()) return;
  RequestWait<wxString> wait;
  busPost(BUS_GET_KEY_PASSWORD, GetPasswordPayload("GET_SSL_PASSWORD", wait));
  wxString answer = wait.wait();
  wxScopedCharBuffer bytes = answer.utf8_str();
  // An answer that does not fit with its terminator counts as no password.
  if (bytes.length() > 0 && bytes.length() < capacity) std::memcpy(buffer, bytes.data(), bytes.length() + 1);
  mbedtls_platform_zeroize(bytes.data(), bytes.length());
}

wxString selectClientCertPath(const wxString& setting, const wxString& hostKey) {
  if (!hostKey.empty()) {
    for (size_t pos = setting.find(hostKey); pos != wxString::npos; pos = setting.find(hostKey, pos + 1)) {
      if (pos != 0 && setting[pos - 1] != ',') continue;
      size_t start = pos + hostKey.length();
      size_t end = setting.find(',', start);
      wxString path = setting.substr(start, end == wxString::npos ? wxString::npos : end - start);
      wxLogMessage("%s", wxString::Format("Using ClientSSLCert at %s", path));
      return path;
    }
  }
  size_t start = 0;
  while (start < setting.length()) {
    size_t end = setting.find(',', start);
    wxString piece = setting.substr(start, end == wxString::npos ? wxString::npos : end - start);
    if (piece.find('|') == wxString::npos) {
      wxLogMessage("%s", wxString::Format("Using ClientSSLCert at %s", piece));
      return piece;
    }
    if (end == wxString::npos) break;
    start = end + 1;
  }
  return {};
}

namespace {

// A wrong password decrypts an encrypted key to garbage. The library spots
// most of it by the first bytes, but about one wrong password in a few hundred
// yields bytes that pass that check and then fail as a malformed key. Such a
// user has typed a wrong password and must be asked again, not told that the
// key is broken: a format error counts as a wrong password when the file is a
// key that needs one.
bool wrongPasswordLooksLikeBadKey(int ret, const std::string& path) {
  const int high = -(-ret & 0xFF80);
  if (high != MBEDTLS_ERR_PK_KEY_INVALID_FORMAT && high != MBEDTLS_ERR_PK_KEY_INVALID_VERSION) return false;
  mbedtls_pk_context probe;
  mbedtls_pk_init(&probe);
  const bool encrypted = mbedtls_pk_parse_keyfile(&probe, path.c_str(), nullptr) == MBEDTLS_ERR_PK_PASSWORD_REQUIRED;
  mbedtls_pk_free(&probe);
  return encrypted;
}

}  // namespace

wxString loadClientKey(mbedtls_pk_context* key, const wxString& path, KeyPasswordCache& cache,
                       const std::function<void(char* buffer, size_t capacity)>& ask,
                       const std::function<wxString(int code)>& otherFailure) {
  wxScopedCharBuffer pathUtf8 = path.utf8_str();
  const std::string pathBytes(pathUtf8.data(), pathUtf8.length());
  char password[64] = {};
  cache.fill(pathBytes, password, sizeof password);
  int budget = 3;
  wxString failure;
  for (;;) {
    int ret = mbedtls_pk_parse_keyfile(key, pathBytes.c_str(), password[0] ? password : nullptr);
    if (ret == 0) break;
    if (password[0] && wrongPasswordLooksLikeBadKey(ret, pathBytes)) ret = MBEDTLS_ERR_PK_PASSWORD_MISMATCH;
    if (ret == MBEDTLS_ERR_PK_PASSWORD_REQUIRED) {
      wxLogMessage("%s", wxString::Format("Password is required for Client Certificate %s", path));
      if (budget == 0) {
        failure = wxString::Format("Error, password required for certificate %s, but none provided", path);
        break;
      }
    } else if (ret == MBEDTLS_ERR_PK_PASSWORD_MISMATCH) {
      wxLogMessage("%s", wxString::Format("Invalid password for Client Certificate %s", path));
      if (budget == 0) {
        failure = wxString::Format("Error: Password incorrect for client certificate %s", path);
        break;
      }
    } else {
      failure = otherFailure(ret);
      break;
    }
    ask(password, sizeof password);
    --budget;
  }
  if (failure.empty() && password[0]) cache.store(pathBytes, password);
  mbedtls_platform_zeroize(password, sizeof password);
  return failure;
}

}  // namespace tw
