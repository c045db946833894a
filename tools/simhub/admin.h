#pragma once
// The administration desk of simhub: the server side of a server's own
// administration dialog. It keeps an administration document and a password,
// hands the document out enciphered, deciphers the requests, runs them
// against a small command table and enciphers the answers. Its own cipher
// (OpenSSL's Blowfish) and record code, apart from the client's.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace simhub {

// Blowfish CFB-64 under the administration key of a password: its bytes,
// padded with zero bytes to 8 when shorter. Empty when the password is longer
// than 56 bytes (no key).
bool adminCipher(bool encipher, const std::string& password, const uint8_t* in, size_t n,
                 std::vector<uint8_t>& out);

// The remote execution record: three 32-bit little-endian lengths, then the
// three texts (command or output, callback name, context).
struct AdminRecord {
  std::string text, callback, context;
};
std::vector<uint8_t> writeAdminRecord(const AdminRecord& r);
bool readAdminRecord(const uint8_t* p, size_t n, AdminRecord& r);

// What one request gets: the bodies of the answers (enciphered records, one
// message 57 each), sent after delayMs; and what the log says of it: the
// event word ("REQUEST", "UNREADABLE") and its detail (the command).
struct AdminAnswer {
  std::vector<std::vector<uint8_t>> bodies;
  int delayMs = 0;
  std::string event, detail;
};

class AdminDesk {
 public:
  // garbage: each answer is preceded by records whose lengths lie.
  AdminDesk(std::string document, std::string password, bool garbage);

  // The body of message 55: the document under the current password.
  std::vector<uint8_t> documentBody() const;
  // Message 56: "echo TEXT", "get NAME", "set NAME VALUE", "sleep MS",
  // "flood N", "upload DATA" (a file as the script reads it); each answer carries the request's callback and context back.
  AdminAnswer request(const uint8_t* body, size_t n);
  // Message 69: a new password, enciphered under the current one; it becomes
  // current when it deciphers to a record that ends in a zero byte and can
  // serve as a key. Says "changed", "refused" or "unreadable", never the
  // password.
  std::string passwordChange(const uint8_t* body, size_t n);

  std::string setting(const std::string& name) const;

 private:
  std::vector<uint8_t> sealLocked(const AdminRecord& r) const;
  std::vector<std::vector<uint8_t>> garbageLocked() const;

  mutable std::mutex mutex_;
  std::string document_;
  std::string password_;
  bool garbage_ = false;
  std::map<std::string, std::string> settings_;
};

// A client's text as one printed line: control bytes become dots and a long
// one (an upload) is cut.
std::string printable(const std::string& s);

// The settings a desk starts with (what the sample document reads).
const std::map<std::string, std::string>& defaultAdminSettings();

}  // namespace simhub
