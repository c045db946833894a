#pragma once
// What a server's administration dialog exchanges with its server, without
// any window: the key made from the administrator password, the remote
// execution record (the same layout both ways) and the password change
// record. The protocol handler carries these bytes enciphered and never looks
// inside; only the administration dialog and these functions do.
#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tw::admin {

// The longest password (in UTF-8 bytes) that can still serve as a key; a
// longer one counts as a wrong password.
constexpr size_t kMaxKeyBytes = 56;

// The administration key: the password's UTF-8 bytes, padded with zero bytes
// to 8 when shorter; its length is max(8, byte count). Empty when the
// password is longer than kMaxKeyBytes bytes (no usable key).
std::optional<std::vector<uint8_t>> adminKey(const std::string& passwordUtf8);
std::optional<std::vector<uint8_t>> adminKey(const wxString& password);

// Enciphers or deciphers bytes under the key of the password (Blowfish
// CFB-64, output as long as the input). The key is made for this call and
// wiped afterwards. False (out left empty) when the password gives no key.
bool adminEncipher(const wxString& password, const std::vector<uint8_t>& in, std::vector<uint8_t>& out);
bool adminDecipher(const wxString& password, const std::vector<uint8_t>& in, std::vector<uint8_t>& out);

// True when deciphered document bytes hold "xml" somewhere: the sign that the
// password was right. Fewer than three bytes never pass.
bool looksDeciphered(const std::vector<uint8_t>& document);

// A remote execution record: in a request the command, the callback name and
// the context; in a response the command's output and the two carried back.
// The texts are bytes as the script or the server gave them.
struct RemoteExecRecord {
  std::string first;     // command (request) or output (response)
  std::string callback;  // script function that gets the response; empty: none
  std::string context;   // empty: the callback gets the output alone
};

// Three 32-bit little-endian lengths, then the three texts, no padding.
std::vector<uint8_t> buildRemoteExecRecord(const RemoteExecRecord& record);
// Empty when the bytes are shorter than the 12-byte header or the three
// lengths, summed without overflow, need more bytes than there are. Bytes
// beyond the record are ignored.
std::optional<RemoteExecRecord> parseRemoteExecRecord(const uint8_t* data, size_t size);
inline std::optional<RemoteExecRecord> parseRemoteExecRecord(const std::vector<uint8_t>& data) {
  return parseRemoteExecRecord(data.data(), data.size());
}

// The password change record: the new password's bytes and one zero byte.
std::vector<uint8_t> buildPasswordChangeRecord(const std::string& newPasswordBytes);
// The new password's bytes; empty when the record does not end in a zero
// byte. (What a server does with it; the client only builds it.)
std::optional<std::string> parsePasswordChangeRecord(const uint8_t* data, size_t size);

// The response of bus 68 as the dialog uses it: deciphered under the current
// password and parsed. Empty when there is no key or the record does not fit
// (the dialog drops such a response without a word).
std::optional<RemoteExecRecord> openRemoteExecResponse(const wxString& password, const std::vector<uint8_t>& data);

// A request ready for bus 67 / 71: built and enciphered under the current
// password. False when the password gives no key.
bool sealRemoteExecRequest(const wxString& password, const RemoteExecRecord& request, std::vector<uint8_t>& out);
bool sealPasswordChange(const wxString& currentPassword, const std::string& newPasswordBytes,
                        std::vector<uint8_t>& out);

}  // namespace tw::admin
