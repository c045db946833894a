#include "dialogs/admin_records.h"

#include <algorithm>
#include <cstring>

#include "common/utils.h"

namespace tw::admin {
namespace {

void putLength(std::vector<uint8_t>& out, size_t offset, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t getLength(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The key must not outlive the one call that needs it.
void wipe(std::vector<uint8_t>& bytes) {
  volatile uint8_t* p = bytes.data();
  for (size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
  bytes.clear();
}

bool runCipher(bool encipher, const wxString& password, const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
  out.clear();
  std::optional<std::vector<uint8_t>> key = adminKey(password);
  if (!key || in.size() > static_cast<size_t>(INT32_MAX)) {
    if (key) wipe(*key);
    return false;
  }
  out.resize(in.size());
  const auto keyLength = static_cast<int32_t>(key->size());
  const auto length = static_cast<int32_t>(in.size());
  const bool ok = encipher ? encryptBuffer(key->data(), keyLength, in.data(), out.data(), length)
                           : decryptBuffer(key->data(), keyLength, in.data(), out.data(), length);
  wipe(*key);
  if (!ok) out.clear();
  return ok;
}

}  // namespace

std::optional<std::vector<uint8_t>> adminKey(const std::string& passwordUtf8) {
  if (passwordUtf8.size() > kMaxKeyBytes) return std::nullopt;
  std::vector<uint8_t> key(std::max<size_t>(8, passwordUtf8.size()), 0);
  std::memcpy(key.data(), passwordUtf8.data(), passwordUtf8.size());
  return key;
}

std::optional<std::vector<uint8_t>> adminKey(const wxString& password) {
  const wxScopedCharBuffer utf8 = password.utf8_str();
  return adminKey(std::string(utf8.data(), utf8.length()));
}

bool adminEncipher(const wxString& password, const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
  return runCipher(true, password, in, out);
}

bool adminDecipher(const wxString& password, const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
  return runCipher(false, password, in, out);
}

bool looksDeciphered(const std::vector<uint8_t>& document) {
  static const uint8_t kXml[] = {'x', 'm', 'l'};
  return std::search(document.begin(), document.end(), std::begin(kXml), std::end(kXml)) != document.end();
}

std::vector<uint8_t> buildRemoteExecRecord(const RemoteExecRecord& record) {
  const std::string* texts[] = {&record.first, &record.callback, &record.context};
  size_t total = 12;
  for (const std::string* t : texts) total += t->size();
  std::vector<uint8_t> out(total);
  size_t at = 12;
  for (int i = 0; i < 3; ++i) {
    putLength(out, 4 * i, static_cast<uint32_t>(texts[i]->size()));
    std::memcpy(out.data() + at, texts[i]->data(), texts[i]->size());
    at += texts[i]->size();
  }
  return out;
}

std::optional<RemoteExecRecord> parseRemoteExecRecord(const uint8_t* data, size_t size) {
  if (!data || size < 12) return std::nullopt;
  // Summed in 64 bits: three 32-bit lengths cannot wrap there, so lengths
  // that lie about the data are caught however large they are.
  uint64_t need = 12;
  uint32_t len[3];
  for (int i = 0; i < 3; ++i) {
    len[i] = getLength(data + 4 * i);
    need += len[i];
  }
  if (need > size) return std::nullopt;
  const char* p = reinterpret_cast<const char*>(data) + 12;
  RemoteExecRecord r;
  r.first.assign(p, len[0]);
  r.callback.assign(p + len[0], len[1]);
  r.context.assign(p + len[0] + len[1], len[2]);
  return r;
}

std::vector<uint8_t> buildPasswordChangeRecord(const std::string& newPasswordBytes) {
  std::vector<uint8_t> out(newPasswordBytes.begin(), newPasswordBytes.end());
  out.push_back(0);
  return out;
}

std::optional<std::string> parsePasswordChangeRecord(const uint8_t* data, size_t size) {
  if (!data || size == 0 || data[size - 1] != 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(data), size - 1);
}

std::optional<RemoteExecRecord> openRemoteExecResponse(const wxString& password, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> plain;
  if (!adminDecipher(password, data, plain)) return std::nullopt;
  return parseRemoteExecRecord(plain);
}

bool sealRemoteExecRequest(const wxString& password, const RemoteExecRecord& request, std::vector<uint8_t>& out) {
  return adminEncipher(password, buildRemoteExecRecord(request), out);
}

bool sealPasswordChange(const wxString& currentPassword, const std::string& newPasswordBytes,
                        std::vector<uint8_t>& out) {
  return adminEncipher(currentPassword, buildPasswordChangeRecord(newPasswordBytes), out);
}

}  // namespace tw::admin
