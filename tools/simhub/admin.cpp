/*
 * Plays the administration side of a simulated hub: it deciphers a request, runs the one text
 * command in it against settings held in memory, and returns enciphered replies. A record is three
 * strings behind their lengths, and the whole of it goes through adminCipher. AdminDesk keeps the
 * password and settings under one mutex; its methods ending in Locked rely on the caller holding
 * that mutex and must not take it again. A password change affects everything sealed or opened
 * afterwards.
 */
#include "tools/simhub/admin.h"

// The low-level Blowfish calls are the plainest road to CFB-64 with a short
// key; OpenSSL 3 keeps them, marked as old.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/blowfish.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <sstream>

namespace simhub {
namespace {

const unsigned char kIv[8] = {0x0c, 0x0a, 0x0d, 0x02, 0x08, 0x0e, 0x0b, 0x05};
// Blowfish takes keys of at most 448 bits, which is 56 bytes.
constexpr size_t kMaxKey = 56;
constexpr int kMaxSleepMs = 60000;
constexpr unsigned long kMaxFlood = 100000;

// Least significant byte first, the opposite of the rendezvous datagrams: 10 becomes 0a 00 00 00.
void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

// Makes text fit for one log line: it is cut at 200 bytes and control characters become dots. The
// cast to unsigned keeps bytes from 0x80 up, which a signed char would make negative and so turn
// into dots.
std::string printable(const std::string& s) {
  std::string out = s.size() > 200 ? s.substr(0, 200) + "..." : s;
  for (char& ch : out)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '.';
  return out;
}

// False means only that the password is too long, and out is then empty. A wrong password is not
// noticed here; it just yields noise, which the callers must detect from the content.
bool adminCipher(bool encipher, const std::string& password, const uint8_t* in, size_t n,
                 std::vector<uint8_t>& out) {
  out.clear();
  if (password.size() > kMaxKey) return false;
  unsigned char key[kMaxKey] = {};
  std::memcpy(key, password.data(), password.size());
  BF_KEY schedule;
  // Short passwords are padded with zeros to 8 bytes from the cleared buffer, so "abc" is used as
  // those three letters and five zero bytes. Longer ones are used at their own length.
  BF_set_key(&schedule, int(std::max<size_t>(8, password.size())), key);
  unsigned char iv[8];
  // The cipher changes the vector as it goes, so it works on a copy and kIv starts every body the
  // same way.
  std::memcpy(iv, kIv, sizeof iv);
  int num = 0;
  out.resize(n);
  if (n > 0) BF_cfb64_encrypt(in, out.data(), long(n), &schedule, iv, &num, encipher ? BF_ENCRYPT : BF_DECRYPT);
  // Unlike a plain memset, OPENSSL_cleanse is not optimised away for buffers that are about to go
  // out of scope.
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(&schedule, sizeof schedule);
  return true;
}

// Three lengths come first, then the three strings without separators. A text of "get X" with an
// empty callback and context takes 12 + 5 = 17 bytes.
std::vector<uint8_t> writeAdminRecord(const AdminRecord& r) {
  std::vector<uint8_t> v;
  put32(v, uint32_t(r.text.size()));
  put32(v, uint32_t(r.callback.size()));
  put32(v, uint32_t(r.context.size()));
  for (const std::string* s : {&r.text, &r.callback, &r.context}) v.insert(v.end(), s->begin(), s->end());
  return v;
}

bool readAdminRecord(const uint8_t* p, size_t n, AdminRecord& r) {
  if (n < 12) return false;
  // The lengths are held in 64 bits so that their sum cannot wrap. 0xFFFFFFFF twice and 10, plus
  // the 12 header bytes, would come to 20 in 32 bits and pass for a 20-byte record.
  const uint64_t l0 = get32(p), l1 = get32(p + 4), l2 = get32(p + 8);
  // Bytes after the third string are tolerated, and r is not touched on failure.
  if (12 + l0 + l1 + l2 > n) return false;
  const char* t = reinterpret_cast<const char*>(p + 12);
  r.text.assign(t, l0);
  r.callback.assign(t + l0, l1);
  r.context.assign(t + l0 + l1, l2);
  return true;
}

const std::map<std::string, std::string>& defaultAdminSettings() {
  static const std::map<std::string, std::string> settings = {
      {"HubName", "Workshop hub"}, {"MaxClients", "8"},   {"LogLevel", "Normal"},
      {"AutoShare", "1"},          {"Compression", "0"},  {"Sharing", "shared"},
      {"Greeting", "Welcome"},
  };
  return settings;
}

AdminDesk::AdminDesk(std::string document, std::string password, bool garbage)
    : document_(std::move(document)), password_(std::move(password)), garbage_(garbage),
      settings_(defaultAdminSettings()) {}

// Sealed anew on each call, so the document follows the current password after a change.
std::vector<uint8_t> AdminDesk::documentBody() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint8_t> out;
  adminCipher(true, password_, reinterpret_cast<const uint8_t*>(document_.data()), document_.size(), out);
  return out;
}

// An unknown name and a setting with an empty value both give an empty string.
std::string AdminDesk::setting(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = settings_.find(name);
  return it == settings_.end() ? std::string() : it->second;
}

std::vector<uint8_t> AdminDesk::sealLocked(const AdminRecord& r) const {
  std::vector<uint8_t> plain = writeAdminRecord(r), out;
  adminCipher(true, password_, plain.data(), plain.size(), out);
  return out;
}

// Bodies that decipher properly but hold records readAdminRecord would reject, to exercise the
// reader at the other end. The caller holds mutex_.
std::vector<std::vector<uint8_t>> AdminDesk::garbageLocked() const {
  std::vector<std::vector<uint8_t>> plain;
  // Lengths that wrap to the data's size when summed in 32 bits.
  std::vector<uint8_t> wraps;
  // In 32 bits these add up to -1 - 1 + 10 = 8, exactly the number of 'w' bytes that follow.
  put32(wraps, 0xFFFFFFFFu);
  put32(wraps, 0xFFFFFFFFu);
  put32(wraps, 10);
  wraps.insert(wraps.end(), 8, 'w');
  plain.push_back(wraps);
  // One byte more than the data.
  std::vector<uint8_t> oneMore;
  put32(oneMore, 5);
  put32(oneMore, 0);
  put32(oneMore, 0);
  oneMore.insert(oneMore.end(), 4, 'o');
  plain.push_back(oneMore);
  // One length far beyond anything.
  std::vector<uint8_t> huge;
  put32(huge, 0x7FFFFFFFu);
  put32(huge, 0);
  put32(huge, 0);
  huge.insert(huge.end(), 3, 'h');
  plain.push_back(huge);
  // Shorter than the lengths themselves, and nothing at all.
  plain.push_back(std::vector<uint8_t>(11, 1));
  plain.push_back({});
  std::vector<std::vector<uint8_t>> sealed;
  for (const auto& p : plain) {
    std::vector<uint8_t> out;
    adminCipher(true, password_, p.data(), p.size(), out);
    sealed.push_back(std::move(out));
  }
  return sealed;
}

// Answers one request under the lock. An unreadable body gets an event but no reply bodies; with a
// wrong password that normally shows as lengths that do not fit.
AdminAnswer AdminDesk::request(const uint8_t* body, size_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  AdminAnswer a;
  std::vector<uint8_t> plain;
  AdminRecord req;
  if (!adminCipher(false, password_, body, n, plain) || !readAdminRecord(plain.data(), plain.size(), req)) {
    a.event = "UNREADABLE";
    a.detail = std::to_string(n) + " bytes";
    return a;
  }
  a.event = "REQUEST";
  a.detail = printable(req.text);
  std::istringstream in(req.text);
  std::string word;
  in >> word;
  std::vector<std::string> outputs;
  if (word == "echo") {
    // Skips the five characters of "echo " and returns the rest untouched, inner spaces included.
    outputs.push_back(req.text.size() > 5 ? req.text.substr(5) : std::string());
  } else if (word == "get") {
    std::string name;
    in >> name;
    auto it = settings_.find(name);
    outputs.push_back(it == settings_.end() ? std::string() : it->second);
  } else if (word == "set") {
    std::string name, value;
    in >> name;
    // Takes the rest of the line, so "set Greeting Good day" stores "Good day". Names not yet in
    // the map are added.
    std::getline(in >> std::ws, value);
    if (name.empty()) {
      outputs.push_back("ERROR set needs a name");
    } else {
      settings_[name] = value;
      outputs.push_back("OK");
    }
  } else if (word == "sleep") {
    // A bare "sleep" leaves nothing to extract, so ms stays -1 and is refused.
    long ms = -1;
    in >> ms;
    if (ms < 0 || ms > kMaxSleepMs) {
      outputs.push_back("ERROR bad sleep");
    } else {
      // The wait is only recorded here, so the mutex is not held for its length.
      a.delayMs = int(ms);
      outputs.push_back("slept " + std::to_string(ms));
    }
  } else if (word == "flood") {
    unsigned long count = 0;
    in >> count;
    if (count == 0 || count > kMaxFlood) outputs.push_back("ERROR bad flood");
    // The range is tested again because the error above does not leave the branch. A count of 3
    // gives three separate replies, "1", "2" and "3".
    for (unsigned long i = 1; count <= kMaxFlood && i <= count; ++i) outputs.push_back(std::to_string(i));
  } else if (word == "upload") {
    // The data as a script reads a file: two backslashes, "x" and two hex
    // digits for each byte.
    std::string data;
    std::getline(in >> std::ws, data);
    size_t bytes = 0;
    // Counts markers only; the hex digits after them are not checked. The step of 3 is the
    // marker's length.
    for (size_t at = data.find("\\\\x"); at != std::string::npos; at = data.find("\\\\x", at + 3)) ++bytes;
    outputs.push_back("received " + std::to_string(bytes) + " bytes");
  } else {
    outputs.push_back("ERROR unknown command '" + printable(word) + "'");
  }
  // Garbage goes ahead of the real replies, so a reader has to get past it to reach its answer.
  if (garbage_) a.bodies = garbageLocked();
  // Every reply carries the request's callback and context back unchanged.
  for (const std::string& o : outputs) a.bodies.push_back(sealLocked({o, req.callback, req.context}));
  return a;
}

// The new password arrives sealed under the old one and must end in a zero byte, which is dropped.
// That byte also helps to tell a real change from noise.
std::string AdminDesk::passwordChange(const uint8_t* body, size_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint8_t> plain;
  if (!adminCipher(false, password_, body, n, plain) || plain.empty() || plain.back() != 0)
    return "unreadable";
  std::string next(plain.begin(), plain.end() - 1);
  // A longer password would make every later adminCipher call fail, so the old one stays in force.
  if (next.size() > kMaxKey) return "refused";
  password_ = std::move(next);
  // The password itself never reaches the log.
  return "changed";
}

}  // namespace simhub
