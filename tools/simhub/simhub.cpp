/*
 * Plays a USB server towards its clients over TCP, TLS or ENet, and lets tests script what it
 * grants, refuses, delays or takes back. The SimHub constructor prepares devices and TLS and then
 * adopts an ENet socket, dials out or listens. serve() runs a connection: it unpacks frames and
 * passes each message to handleMessage(), which goes on to handleHubMessage(). Answers are framed
 * by queueFrames(), wait in the client's out list and are written by the serving thread. mutex_
 * guards devices, clients and records, and is taken before a client's outMutex when both are
 * needed. Methods ending in Locked expect mutex_ to be held.
 */
#include "tools/simhub/simhub.h"

#include "tools/simhub/admin.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <lz4.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <csignal>
#include <random>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace simhub {

namespace {

// Limits both lengths of an incoming frame in serve(), before the unpacking buffer is sized from
// them.
constexpr uint32_t kMaxMessage = 0x900000;
// Header layout: the type at 0, 20 bytes at 5 that a driver reply copies back, the device address
// at 25 and the body length at 29. The body starts at 33, and the offsets used below count from
// the start of the message, not of the body.
constexpr size_t kHeader = 33;
constexpr uint8_t kHello = 0, kHelloReply = 1, kPing = 10, kPingReply = 11, kSourceType = 14;

using Clock = std::chrono::steady_clock;

// Assembled byte by byte, so p needs no alignment and the host's byte order does not matter.
uint32_t rd32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
void wr32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// Everything not set later stays zero, which is what terminates the texts that putString() writes
// and what an unset field reads as.
std::vector<uint8_t> newMessage(uint8_t type, uint32_t bodyLength, uint32_t address = 0) {
  std::vector<uint8_t> m(kHeader + bodyLength, 0);
  m[0] = type;
  wr32(&m[25], address);
  wr32(&m[29], bodyLength);
  return m;
}

// Writes at most width - 1 bytes, so a 64-byte field takes 63 characters and keeps its zero. A
// field that starts past the end of a shortened message is left out, and one that crosses the end
// is cut.
void putString(std::vector<uint8_t>& m, size_t off, size_t width, const std::string& s) {
  if (off >= m.size()) return;
  size_t n = std::min({s.size(), width - 1, m.size() - off});
  std::memcpy(&m[off], s.data(), n);
}

// A text that fills the whole field needs no terminator. The caller must make sure that width
// bytes can be read.
std::string fieldText(const uint8_t* p, size_t width) {
  size_t n = 0;
  while (n < width && p[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}


std::vector<uint8_t> sourcePayload(const Options& o, std::mt19937& rng) {
  // A message cannot be smaller than its header: a size of 10 gives 33 bytes and an empty body.
  uint32_t size = std::max<uint32_t>(o.size, kHeader);
  auto m = newMessage(kSourceType, size - uint32_t(kHeader));
  static const char words[] = "usb device hub port transfer endpoint interface config ";
  for (size_t i = kHeader; i < m.size(); ++i) {
    switch (o.data) {
      case DataKind::Random: m[i] = uint8_t(rng()); break;
      // Steps through the words by 7 and shifts by one more every 13 bytes; the modulus leaves out
      // the terminating zero.
      case DataKind::Text: m[i] = uint8_t(words[(i * 7 + i / 13) % (sizeof words - 1)]); break;
      case DataKind::Zeros: break;
    }
  }
  return m;
}

// "host:port", "[v6]:port".
bool splitHostPort(const std::string& text, std::string& host, int& port) {
  // The last colon separates the port, so the colons inside a bracketed IPv6 address do no harm.
  // Without brackets "::1:80" is refused, because the host part still holds a colon.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  host = text.substr(0, colon);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return false;
  }
  char* end = nullptr;
  const char* digits = text.c_str() + colon + 1;
  long p = std::strtol(digits, &end, 10);
  // Port 0 is let through: a listener then gets a port chosen by the system, which the constructor
  // reads back.
  if (end == digits || *end != '\0' || p < 0 || p > 65535) return false;
  port = int(p);
  return true;
}

std::string peerText(const sockaddr_storage& a) {
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (a.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    port = ntohs(v4->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  if (a.ss_family == AF_INET6) {
    auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    port = ntohs(v6->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return "?";
}

// The reply type of a driver request, 0 when the type has none.
uint8_t pairedReply(uint8_t request) {
  switch (request) {
    case 13: return 14;
    case 18: return 19;
    case 20: return 21;
    case 22: case 51: return 23;
    case 26: case 50: return 27;
    case 28: return 29;
    case 30: return 31;
    case 33: return 34;
    case 59: return 60;
    // Two request types can share one reply type; handleMessage() recognises isochronous transfers
    // by this 37.
    case 36: case 77: return 37;
    default: return 0;
  }
}

// The whole text must be one number within lo to hi; on failure out keeps its old value. Base 0
// accepts both 4096 and 0x1000.
bool parseInt(const std::string& text, int base, long long lo, long long hi, long long& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it, so an old value would look like a
  // failure.
  errno = 0;
  long long v = std::strtoll(text.c_str(), &end, base);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  out = v;
  return true;
}

// Exactly n bytes as 2n hex digits.
bool parseHexBytes(const std::string& text, uint8_t* out, size_t n) {
  if (text.size() != 2 * n) return false;
  for (size_t i = 0; i < n; ++i) {
    long long b = 0;
    if (!parseInt(text.substr(2 * i, 2), 16, 0, 255, b)) return false;
    out[i] = uint8_t(b);
  }
  return true;
}

// Base58 (the Bitcoin alphabet) of exactly n bytes; a leading "1" stands for
// a zero byte.
bool parseBase58(const std::string& text, uint8_t* out, size_t n) {
  static const char alphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  if (text.empty()) return false;
  std::vector<uint8_t> number(n, 0);  // big-endian
  for (char ch : text) {
    const char* at = std::strchr(alphabet, ch);
    // strchr also finds the terminating zero of the alphabet, so a zero character has to be tested
    // for by itself.
    if (ch == '\0' || !at) return false;
    unsigned carry = unsigned(at - alphabet);
    // Computes number * 58 + digit in place, from the last byte up. For "21" the digits are 1 and
    // 0, and the number goes from 0 to 1 to 58.
    for (size_t i = n; i-- > 0;) {
      carry += 58u * number[i];
      number[i] = uint8_t(carry & 0xFF);
      carry >>= 8;
    }
    if (carry) return false;  // more than n bytes
  }
  size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '1') ++zeros;
  size_t significant = n;
  while (significant > 0 && number[n - significant] == 0) --significant;
  // The leading "1"s must account exactly for the leading zero bytes. With n = 4, "1112" has three
  // zeros and one significant byte and is accepted as 00 00 00 01, while "112" adds up to 3 and is
  // refused.
  if (zeros + significant != n) return false;
  std::memcpy(out, number.data(), n);
  return true;
}

// Empty parts are kept: "a,,b" gives three parts and an empty text gives one empty part.
std::vector<std::string> splitCommas(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return parts;
    start = comma + 1;
  }
}

}  // namespace

// A frame is two 32-bit lengths and the data: first the compressed length, or 0 when the data is
// raw, then the message length. A raw message of 100 bytes becomes 0, 100 and the message, 108
// bytes in all.
std::vector<uint8_t> encodeFrame(const std::vector<uint8_t>& msg, const Options& o) {
  bool compress = o.compress == Compress::Always ||
                  (o.compress == Compress::Above && msg.size() > o.compressAbove);
  std::vector<uint8_t> frame;
  if (compress) {
    int bound = LZ4_compressBound(int(msg.size()));
    frame.resize(8 + size_t(bound));
    int c = LZ4_compress_default(reinterpret_cast<const char*>(msg.data()), reinterpret_cast<char*>(&frame[8]),
                                 int(msg.size()), bound);
    // Under Always a block is sent compressed even when it came out larger than the message; under
    // Above such a block falls through to the raw form.
    bool use = c > 0 && (o.compress == Compress::Always || size_t(c) <= msg.size());
    if (use) {
      frame.resize(8 + size_t(c));
      wr32(&frame[0], uint32_t(c));
      wr32(&frame[4], uint32_t(msg.size()));
      return frame;
    }
  }
  frame.resize(8 + msg.size());
  wr32(&frame[0], 0);
  wr32(&frame[4], uint32_t(msg.size()));
  std::memcpy(&frame[8], msg.data(), msg.size());
  return frame;
}

bool applyScenario(Device& d, const std::string& items, std::string& error) {
  // Works on a copy, so one bad item leaves the device as it was. Items apply from left to right:
  // "refuse=6,password=x" ends with status 1 behind the password, "password=x,refuse=6" refuses
  // even after the right password.
  Device t = d;
  for (const auto& item : splitCommas(items)) {
    size_t eq = item.find('=');
    std::string key = item.substr(0, eq), value = eq == std::string::npos ? "" : item.substr(eq + 1);
    long long v = 0;
    if (item == "grant") {
      t.attachStatus = 1;
      t.password.clear();
      t.needsUser = false;
    } else if (item == "defer") {
      t.attachStatus = -6;
    } else if (key == "refuse" && parseInt(value, 10, 0, 99, v)) {
      // The client maps answer statuses to results: -1 -> 1, -7 -> 6,
      // -8 -> 7, and 0, -4, -5 and the rest -> 4.
      static const std::pair<int, int32_t> results[] = {{1, -1}, {4, -4}, {6, -7}, {7, -8}};
      bool known = false;
      for (const auto& r : results)
        if (r.first == v) t.attachStatus = r.second, known = true;
      // Reached by numbers from 0 to 99 that the table lacks, such as 5; larger ones end in the
      // general message below.
      if (!known) return error = "refuse takes the result 1, 4, 6 or 7, not " + value, false;
    } else if (key == "status" && parseInt(value, 10, INT32_MIN, INT32_MAX, v)) {
      t.attachStatus = int32_t(v);
    } else if (key == "password" && eq != std::string::npos && !value.empty()) {
      t.password = value;
      t.needsUser = false;
      t.passwordUser.clear();
      // attachStatus is what the device answers once the password has matched, so an earlier
      // refusal is turned back into a grant.
      if (t.attachStatus != 1) t.attachStatus = 1;
    } else if (key == "userpassword" && value.find('\\') != std::string::npos &&
               value.find('\\') + 1 < value.size()) {
      // Split at the first backslash: A\b\c means user A with password b\c. The user may be empty,
      // the password may not.
      size_t slash = value.find('\\');
      t.passwordUser = value.substr(0, slash);
      t.password = value.substr(slash + 1);
      t.needsUser = true;
      if (t.attachStatus != 1) t.attachStatus = 1;
    } else if (key == "kick" && parseInt(value, 10, 0, 3600000, v)) {
      t.kickAfterMs = int(v);
    } else {
      return error = "bad scenario item '" + item + "'", false;
    }
  }
  d = t;
  return true;
}

bool parseDevice(Device& d, const std::string& text, std::string& error) {
  // As in applyScenario(), a copy is changed and d is assigned only when the whole description is
  // good.
  Device t = d;
  std::string scenario;
  for (const auto& item : splitCommas(text)) {
    size_t eq = item.find('=');
    std::string key = item.substr(0, eq), value = eq == std::string::npos ? "" : item.substr(eq + 1);
    long long v = 0;
    if (key == "vid" || key == "pid") {
      // The ids are hexadecimal with or without a prefix, unlike the address and class numbers,
      // which are decimal unless written 0x.
      if (!parseInt(value, 16, 0, 0xffff, v)) return error = "bad " + key + " '" + value + "'", false;
      (key == "vid" ? t.idVendor : t.idProduct) = uint16_t(v);
    } else if (key == "address") {
      if (!parseInt(value, 0, 1, UINT32_MAX, v)) return error = "bad address '" + value + "'", false;
      t.address = uint32_t(v);
    } else if (key == "vendor" && eq != std::string::npos) {
      t.vendor = value;
    } else if (key == "product" && eq != std::string::npos) {
      t.product = value;
    } else if (key == "serial" && eq != std::string::npos) {
      t.serial = value;
    } else if (key == "class" || key == "sub" || key == "proto" || key == "configs") {
      if (!parseInt(value, 0, 0, 255, v)) return error = "bad " + key + " '" + value + "'", false;
      (key == "class" ? t.interfaceClass : key == "sub" ? t.interfaceSubClass
                                         : key == "proto" ? t.interfaceProtocol : t.configs) = uint8_t(v);
    } else if (key == "nick" && eq != std::string::npos) {
      // "nick=" without text switches the nickname off. buildDeviceInfo() makes up
      // "nick-<address>" only when hasNick is set and nick is empty.
      t.hasNick = !value.empty();
      t.nick = value;
    } else if ((key == "user" || key == "host") && eq != std::string::npos) {
      (key == "user" ? t.user : t.host) = value;
      t.state = 3;
      // -1 is neither 0, which marks a free device, nor a client's index, since those count from
      // 1. Use requests from any client are therefore answered as taken.
      t.boundClient = -1;
      t.boundUuid.fill(0xEE);
    } else if (key == "hide") {
      if (eq != std::string::npos && value != "0" && value != "1") return error = "bad hide '" + value + "'", false;
      t.hide = eq == std::string::npos || value == "1";
    } else {
      // Unknown keys are collected here too, so applyScenario() is what reports them. Scenario
      // items apply after all others, wherever they stand in the description.
      scenario += (scenario.empty() ? "" : ",") + item;
    }
  }
  if (!scenario.empty() && !applyScenario(t, scenario, error)) return false;
  d = t;
  return true;
}

// n counts from 0 but the visible names from 1: n = 2 gives address 4098, ids 1d52/6002,
// "SimDevice 3" and serial SER3.
Device defaultDevice(int n) {
  Device d;
  d.address = uint32_t(0x1000 + n);
  d.idVendor = uint16_t(0x1d50 + n);
  d.idProduct = uint16_t(0x6000 + n);
  d.vendor = "SimVendor";
  d.product = "SimDevice " + std::to_string(n + 1);
  d.serial = "SER" + std::to_string(n + 1);
  return d;
}

// One connection with all its buffers. It is held by shared_ptr, so the sockets and the pipe stay
// open until both clients_ and the thread that serves it have let go.
struct SimHub::Client {
  int index = 0;
  int fd = -1;
  SSL* ssl = nullptr;
  // A byte written to wake[1] ends the serving thread's wait, so that it flushes what another
  // thread has queued.
  int wake[2] = {-1, -1};
  std::mutex outMutex;
  std::vector<std::vector<uint8_t>> out;  // each entry goes out in one write
  // Answers to send later, with their due time; only the serving thread touches them, so they need
  // no lock.
  std::vector<std::pair<Clock::time_point, std::vector<uint8_t>>> delayed;
  std::vector<uint8_t> in;
  // Bytes of in before this position are already handled; serve() removes them in bulk.
  size_t inPos = 0;
  std::mt19937 rng;
  // Drawn anew for each hello reply and copied into a device on a grant, by which the client can
  // tell its own devices from others' devices.
  std::array<uint8_t, 16> uuid{};
  // Under SimHub::mutex_: the hello has come, but its reply waits for releaseHello().
  bool helloHeld = false;
  std::string peer;
  bool ready = false;   // under SimHub::mutex_
  bool closed = false;  // under SimHub::mutex_
  std::vector<std::pair<Clock::time_point, uint32_t>> kicks;  // serving thread only
  // Stream job, under outMutex.
  uint32_t streamAddress = 0, streamSize = 0;
  // streamTag runs on from one stream job to the next, so tags do not repeat on a connection when
  // a new job replaces an old one.
  uint64_t streamLeft = 0, streamTag = 0;
  // Atomic because queueBytes() reads it from other threads. Until serve() sets it, it equals no
  // running thread, so everything queued early writes a wake byte.
  std::atomic<std::thread::id> server{};  // the thread that serves it
  std::unique_ptr<EnetCarrier> carrier;   // over ENet instead of fd and ssl

  // The wake pipe exists before any other thread can queue to this client.
  Client() {
    // Without a pipe serve() returns at once, as nothing could wake it.
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) wake[0] = wake[1] = -1;
  }
  ~Client() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
  }
};

// Later switches override earlier ones. On failure o may already hold the values of the switches
// before the bad one.
bool parseArgs(int argc, char** argv, Options& o, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument as the value, whatever it looks like, and moves i past it, so the
    // loop does not read it as a switch.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        error = "missing value for " + a;
        return false;
      }
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--tls") {
      o.tls = true;
    } else if (a == "--require-client-cert") {
      o.requireClientCert = true;
    } else if (a == "--coalesce") {
      o.coalesce = true;
    } else if (a == "--listen") {
      if (!value(v) || !splitHostPort(v, o.listenHost, o.listenPort)) return error = "bad --listen " + v, false;
    } else if (a == "--dial") {
      if (!value(v)) return false;
      o.dial = v;
    } else if (a == "--redial") {
      long long ms = 0;
      if (!value(v) || !parseInt(v, 10, 0, 3600000, ms)) return error = "bad --redial " + v, false;
      o.redialMs = int(ms);
    } else if (a == "--dial-stall") {
      if (!value(v)) return false;
      if (v == "silent") o.dialStall = Options::Stall::Silent;
      else if (v == "trickle") o.dialStall = Options::Stall::Trickle;
      else return error = "bad --dial-stall " + v, false;
    } else if (a == "--cert") {
      if (!value(o.certFile)) return false;
    } else if (a == "--key") {
      if (!value(o.keyFile)) return false;
    } else if (a == "--ca") {
      if (!value(o.caFile)) return false;
    } else if (a == "--compress") {
      if (!value(v)) return false;
      if (v == "never") o.compress = Compress::Never;
      else if (v == "always") o.compress = Compress::Always;
      else if (v.rfind("above=", 0) == 0) o.compress = Compress::Above, o.compressAbove = uint32_t(std::stoul(v.substr(6)));
      else return error = "bad --compress " + v, false;
    } else if (a == "--mode") {
      if (!value(v)) return false;
      if (v == "hub") o.mode = Mode::Hub;
      else if (v == "sink") o.mode = Mode::Sink;
      else if (v == "source") o.mode = Mode::Source;
      else if (v == "echo") o.mode = Mode::Echo;
      else if (v == "driver-echo") o.mode = Mode::DriverEcho;
      else if (v == "stream") o.mode = Mode::Stream;
      else return error = "bad --mode " + v, false;
    } else if (a == "--size") {
      if (!value(v)) return false;
      o.size = uint32_t(std::stoul(v));
    } else if (a == "--count") {
      if (!value(v)) return false;
      o.count = std::stoull(v);
    } else if (a == "--data") {
      if (!value(v)) return false;
      if (v == "random") o.data = DataKind::Random;
      else if (v == "text") o.data = DataKind::Text;
      else if (v == "zeros") o.data = DataKind::Zeros;
      else return error = "bad --data " + v, false;
    } else if (a == "--chunk") {
      if (!value(v)) return false;
      o.chunk = std::stoul(v);
    } else if (a == "--protocol-version") {
      if (!value(v)) return false;
      o.protocolVersion = uint8_t(std::stoul(v));
    } else if (a == "--hello-body") {
      if (!value(v)) return false;
      o.helloReplyBody = uint32_t(std::stoul(v));
    } else if (a == "--server-version") {
      if (!value(v)) return false;
      unsigned x, y, z;
      if (std::sscanf(v.c_str(), "%u.%u.%u", &x, &y, &z) != 3) return error = "bad --server-version " + v, false;
      o.version = {uint8_t(x), uint8_t(y), uint8_t(z)};
    } else if (a == "--ping") {
      if (!value(v)) return false;
      if (v == "now") o.ping = Options::Ping::Now;
      else if (v == "never") o.ping = Options::Ping::Never;
      else if (v.rfind("delay=", 0) == 0) o.ping = Options::Ping::Delayed, o.pingDelayMs = std::stoi(v.substr(6));
      else return error = "bad --ping " + v, false;
    } else if (a == "--devices") {
      if (!value(v)) return false;
      o.devices = std::stoi(v);
    } else if (a == "--device-info-body") {
      if (!value(v)) return false;
      o.deviceInfoBody = uint32_t(std::stoul(v));
      // The limits follow buildDeviceInfo(): 33 + 226 ends just after offset 258, the last
      // interface byte, and 33 + 499 just after 531, the hide flag.
      if (o.deviceInfoBody < 226 || o.deviceInfoBody > 499) return error = "bad --device-info-body " + v, false;
    } else if (a == "--attach-status") {
      if (!value(v)) return false;
      o.attachStatus = std::stoi(v);
    } else if (a == "--detach-status") {
      if (!value(v)) return false;
      o.detachStatus = std::stoi(v);
    } else if (a == "--grant-size") {
      if (!value(v)) return false;
      o.grantSize = uint32_t(std::stoul(v));
    } else if (a == "--hold-hello") {
      o.holdHello = true;
    } else if (a == "--time-request-first") {
      o.timeRequestFirst = true;
    } else if (a == "--reply-size") {
      if (!value(v)) return false;
      o.echoReplySize = uint32_t(std::stoul(v));
    } else if (a == "--device-password") {
      if (!value(o.devicePassword)) return false;
    } else if (a == "--device") {
      if (!value(v)) return false;
      // A trial run on a throwaway device, so that mistakes are reported here. The constructor
      // applies the text again to the real device, whose defaults depend on its place in the list.
      Device probe = defaultDevice(0);
      if (!parseDevice(probe, v, error)) return error = "--device " + v + ": " + error, false;
      o.deviceSpecs.push_back(v);
    } else if (a == "--scenario") {
      if (!value(v)) return false;
      size_t colon = v.find(':');
      long long k = 0;
      // Only the items can be checked now; whether device K exists is known to the constructor,
      // after all switches are read.
      Device probe;
      if (colon == std::string::npos || !parseInt(v.substr(0, colon), 10, 1, 100000, k))
        return error = "bad --scenario " + v + " (K:ITEMS)", false;
      if (!applyScenario(probe, v.substr(colon + 1), error)) return error = "--scenario " + v + ": " + error, false;
      o.scenarios.emplace_back(int(k), v.substr(colon + 1));
    } else if (a == "--ignored") {
      if (!value(o.ignoredList)) return false;
    } else if (a == "--reverse") {
      if (!value(o.reverseList)) return false;
    } else if (a == "--name") {
      if (!value(o.serverName)) return false;
    } else if (a == "--rendezvous") {
      if (!value(v)) return false;
      if (v == "none") o.rendezvous = Options::Rendezvous::None;
      else if (v == "off") o.rendezvous = Options::Rendezvous::Off;
      else if (v == "on") o.rendezvous = Options::Rendezvous::On;
      else return error = "bad --rendezvous " + v + " (none, off or on)", false;
    } else if (a == "--rendezvous-id") {
      if (!value(v)) return false;
      if (!parseHexBytes(v, o.rendezvousId.data(), o.rendezvousId.size()))
        return error = "bad --rendezvous-id " + v + " (32 hex digits)", false;
    } else if (a == "--rendezvous-pin") {
      if (!value(v)) return false;
      if (!parseHexBytes(v, o.rendezvousPin.data(), o.rendezvousPin.size()))
        return error = "bad --rendezvous-pin " + v + " (8 hex digits)", false;
    } else if (a == "--admin-doc") {
      if (!value(v)) return false;
      std::ifstream file(v, std::ios::binary);
      if (!file) return error = "cannot read --admin-doc " + v, false;
      o.adminDocument.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
      // This switch alone turns the administration desk on; a password or --admin-garbage without
      // a document has no effect.
      o.admin = true;
    } else if (a == "--admin-password") {
      if (!value(o.adminPassword)) return false;
      if (o.adminPassword.size() > 56) return error = "--admin-password longer than 56 bytes", false;
    } else if (a == "--admin-garbage") {
      o.adminGarbage = true;
    } else if (a == "--skyreach-id") {
      if (!value(v)) return false;
      if (!parseBase58(v, o.rendezvousId.data(), o.rendezvousId.size()))
        return error = "bad --skyreach-id " + v + " (Base58 of 16 bytes)", false;
      // Fills the same id as --rendezvous-id, but from Base58, and switches the rendezvous on as
      // well. A later --rendezvous off still wins.
      o.rendezvous = Options::Rendezvous::On;
    } else if (a == "--skyreach-pin") {
      if (!value(v)) return false;
      if (!parseBase58(v, o.rendezvousPin.data(), o.rendezvousPin.size()))
        return error = "bad --skyreach-pin " + v + " (Base58 of 4 bytes)", false;
      o.rendezvous = Options::Rendezvous::On;
    } else if (a == "--enet-mtu") {
      long long mtu = 0;
      if (!value(v)) return false;
      // The limits are ENet's own smallest and largest MTU.
      if (!parseInt(v, 10, 576, 4096, mtu)) return error = "bad --enet-mtu " + v + " (576 to 4096)", false;
      o.enet.mtu = uint32_t(mtu);
    } else if (a == "--enet-silent") {
      o.enetSilent = true;
    } else if (a == "--no-remote-admin") {
      o.remoteAdmin = false;
    } else if (a == "--serial") {
      if (!value(o.serverSerial)) return false;
    } else if (a == "--hostname") {
      if (!value(o.hostname)) return false;
    } else {
      error = "unknown switch " + a;
      return false;
    }
  }
  return true;
}

// A failure leaves its reason in startError_ and starts no thread; the caller has to ask
// startError() before using the hub.
SimHub::SimHub(Options options)
    : options_(std::move(options)),
      serverName_(options_.serverName),
      rendezvousOn_(options_.rendezvous == Options::Rendezvous::On) {
  for (int i = 0; i < options_.devices + int(options_.deviceSpecs.size()); ++i) {
    // The devices of --device go on counting after those of --devices: with --devices 2 the first
    // described one starts from address 4098.
    Device d = defaultDevice(i);
    // Set before the description is read, so that its scenario items override the hub-wide status.
    d.attachStatus = options_.attachStatus;
    d.detachStatus = options_.detachStatus;
    if (i >= options_.devices && !parseDevice(d, options_.deviceSpecs[size_t(i - options_.devices)], startError_))
      return;
    devices_.push_back(d);
  }
  for (const auto& s : options_.scenarios) {
    if (s.first < 1 || size_t(s.first) > devices_.size()) {
      startError_ = "no device " + std::to_string(s.first) + " for a scenario";
      return;
    }
    // Comes after the device descriptions and so overrides their scenario items; K counts both
    // kinds of device from 1.
    if (!applyScenario(devices_[size_t(s.first - 1)], s.second, startError_)) return;
  }
  if (options_.admin)
    admin_ = std::make_unique<AdminDesk>(options_.adminDocument, options_.adminPassword, options_.adminGarbage);
  if (options_.tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // The same version as minimum and maximum: the hub speaks TLS 1.2 and nothing else.
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
    if (SSL_CTX_use_certificate_chain_file(ctx, options_.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, options_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
      startError_ = "cannot load server certificate " + options_.certFile + " / key " + options_.keyFile;
      SSL_CTX_free(ctx);
      return;
    }
    if (!options_.caFile.empty() && SSL_CTX_load_verify_locations(ctx, options_.caFile.c_str(), nullptr) != 1) {
      startError_ = "cannot load CA file " + options_.caFile;
      SSL_CTX_free(ctx);
      return;
    }
    if (options_.requireClientCert) SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // From here on a set sslCtx_ is what makes serve() start with a handshake.
    sslCtx_ = ctx;
  }

  if (options_.enet.fd >= 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (getsockname(options_.enet.fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) port_ = ntohs(local.sin_port);
    auto c = std::make_shared<Client>();
    c->carrier = std::make_unique<EnetCarrier>(options_.enet);
    options_.enet.fd = -1;  // the carrier owns it now
    c->peer = c->carrier->peerText();
    std::lock_guard<std::mutex> lock(mutex_);
    c->index = ++clientsSeen_;
    clients_.push_back(c);
    threads_.emplace_back(&SimHub::runEnet, this, c);
    return;
  }

  if (!options_.dial.empty()) {
    std::string host;
    int port = 0;
    if (!splitHostPort(options_.dial, host, port)) {
      startError_ = "bad dial address " + options_.dial;
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // With redial the first attempt already runs on the thread, so an unreachable peer is
    // announced as an event. Without it a failed dial is a start error.
    if (options_.redialMs >= 0) {
      threads_.emplace_back(&SimHub::dialLoop, this);
      return;
    }
    std::string why;
    int fd = dialOnce(why);
    if (fd < 0) {
      startError_ = "cannot dial " + options_.dial + ": " + why;
      return;
    }
    auto c = std::make_shared<Client>();
    c->fd = fd;
    c->peer = options_.dial;
    c->index = ++clientsSeen_;
    clients_.push_back(c);
    threads_.emplace_back(&SimHub::runDialled, this, c);
    return;
  }

  const std::string where = (options_.listenHost.find(':') != std::string::npos ? "[" + options_.listenHost + "]"
                                                                                 : options_.listenHost) +
                            ":" + std::to_string(options_.listenPort);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (int rc = getaddrinfo(options_.listenHost.c_str(), std::to_string(options_.listenPort).c_str(), &hints, &list)) {
    startError_ = "cannot listen on " + where + ": " + gai_strerror(rc);
    return;
  }
  // Only the first address that the name resolves to is used.
  listenFd_ = socket(list->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets a restarted hub bind its port while connections of the previous run are still in
  // TIME_WAIT.
  if (listenFd_ >= 0) setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (listenFd_ < 0 || bind(listenFd_, list->ai_addr, list->ai_addrlen) != 0 || listen(listenFd_, 128) != 0) {
    startError_ = "cannot listen on " + where + ": " + std::strerror(errno);
    freeaddrinfo(list);
    return;
  }
  freeaddrinfo(list);
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  // Reads the port back, because port 0 lets the system choose one.
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  acceptThread_ = std::thread(&SimHub::acceptLoop, this);
}

SimHub::~SimHub() {
  // The serving threads use the context, so they must have ended before it is freed.
  stop();
  if (sslCtx_) SSL_CTX_free(static_cast<SSL_CTX*>(sslCtx_));
}

void SimHub::stop() {
  // A second call returns immediately, even if the first is still joining threads.
  if (stopping_.exchange(true)) return;
  // Shut down but not closed: the accept thread still uses the number, which could otherwise be
  // given to another file. It is closed after the joins.
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  // Once this thread has ended, no accepted client can be missed by the loop below.
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> threads;
  {
    // Holding the lock, a thread in pause() is either already waiting and hears the notify, or has
    // yet to test stopping_ and sees it set.
    std::lock_guard<std::mutex> lock(mutex_);
    notify();  // a redialling hub waits between attempts
    for (auto& c : clients_) {
      if (c->carrier) c->carrier->interrupt();
      ::shutdown(c->fd, SHUT_RDWR);
      if (c->wake[1] >= 0) (void)!::write(c->wake[1], "x", 1);
    }
    // Moved out so that the joins run without the lock, which serving threads need in order to
    // finish in releaseClientDevices().
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  std::lock_guard<std::mutex> lock(mutex_);
  clients_.clear();
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
}

// Returns a connected, blocking socket that the caller owns, or -1 with the reason in why.
int SimHub::dialOnce(std::string& why) {
  std::string host;
  int port = 0;
  splitHostPort(options_.dial, host, port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list)) {
    why = gai_strerror(rc);
    return -1;
  }
  int fd = socket(list->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int rc = fd < 0 ? -1 : ::connect(fd, list->ai_addr, list->ai_addrlen);
  freeaddrinfo(list);
  // Non-blocking, so that a stop is not held by a peer that never answers.
  if (rc != 0 && fd >= 0 && errno == EINPROGRESS) {
    // Stays the result when 20 seconds pass without an answer or a stop ends the loop early;
    // otherwise SO_ERROR replaces it, with 0 for success.
    int err = ETIMEDOUT;
    for (int waited = 0; waited < 20000 && !stopping_; waited += 100) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 100) > 0) {
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        break;
      }
    }
    // Puts the outcome where the common failure branch below looks for it.
    errno = err;
    rc = err == 0 ? 0 : -1;
  }
  if (rc != 0) {
    why = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  // Blocking again: writeAll() and SSL_accept treat a socket that would block as a failure.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// True when the whole time has passed, false when the hub is stopping. The predicate matters
// because changed_ is also notified for every other change of state.
bool SimHub::pause(int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping_.load(); });
}

// Handles one connection at a time, as runDialled() returns only when it has ended, and pauses
// after each attempt, successful or not.
void SimHub::dialLoop() {
  while (!stopping_) {
    std::string why;
    int fd = dialOnce(why);
    if (fd < 0) {
      announce("DIAL FAILED " + options_.dial + ": " + why);
    } else {
      auto c = std::make_shared<Client>();
      c->fd = fd;
      c->peer = options_.dial;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) break;  // c closes its socket on the way out
        c->index = ++clientsSeen_;
        clients_.push_back(c);
      }
      runDialled(c);
    }
    if (!pause(options_.redialMs)) break;
  }
}

void SimHub::runDialled(std::shared_ptr<Client> c) {
  announce("DIALLED " + options_.dial);
  if (options_.dialStall == Options::Stall::None) serve(c);
  else stall(*c);
  if (options_.redialMs < 0) return;
  // A redialling hub makes a connection per attempt: keep only the live ones.
  std::lock_guard<std::mutex> lock(mutex_);
  clients_.erase(std::remove(clients_.begin(), clients_.end(), c), clients_.end());
}

void SimHub::runEnet(std::shared_ptr<Client> c) {
  std::string why;
  if (!c->carrier->open(stopping_, why)) {
    noteError(why);
    announce("ENET FAILED " + why);
  } else {
    announce("ENET CONNECTED " + c->peer);
    if (options_.enetSilent) c->carrier->idle(stopping_);
    else serve(c);
    announce("ENET ENDED " + c->peer);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // serve() marks the client closed only when it runs to its end; a failed open, a silent link or
  // a failed handshake gets its mark here.
  c->closed = true;
  notify();
}

// Holds a connection open without serving it: silent mode sends nothing, trickle mode a byte at a
// time, until the peer hangs up or the hub stops.
void SimHub::stall(Client& c) {
  static const uint8_t record[] = {0x16, 0x03, 0x03, 0x40, 0x00};
  size_t sent = 0;
  auto next = Clock::now() + std::chrono::milliseconds(options_.trickleMs);
  while (!stopping_) {
    pollfd p{c.fd, POLLIN, 0};
    // What arrives is read and dropped; only its end matters. With a quiet peer each pass takes
    // 100 ms, so a shorter trickleMs does not send any faster.
    if (poll(&p, 1, 100) > 0) {
      char drain[4096];
      ssize_t got = ::recv(c.fd, drain, sizeof drain, 0);
      if (got == 0 || (got < 0 && errno != EINTR)) break;  // the peer gave up on us
    }
    if (options_.dialStall != Options::Stall::Trickle || Clock::now() < next) continue;
    // After the five bytes of record only zeros follow.
    const uint8_t byte = sent < sizeof record ? record[sent] : 0;
    if (::send(c.fd, &byte, 1, MSG_NOSIGNAL) != 1) break;
    ++sent;
    next += std::chrono::milliseconds(options_.trickleMs);
  }
  ::shutdown(c.fd, SHUT_RDWR);
  std::lock_guard<std::mutex> lock(mutex_);
  c.closed = true;
  notify();
}

void SimHub::acceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The time limit lets the loop look at stopping_ even when nobody connects.
    if (poll(&p, 1, 100) <= 0) continue;
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    int fd = accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_shared<Client>();
    c->fd = fd;
    c->peer = peerText(peer);
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) break;
    c->index = ++clientsSeen_;  // in the order of connection
    clients_.push_back(c);
    threads_.emplace_back(&SimHub::serve, this, c);
  }
}

// All waiters share one condition variable and test different things, so all of them have to be
// woken.
void SimHub::notify() const { changed_.notify_all(); }

// Takes mutex_ itself, so it must not be called with the lock held; handleHubMessage() keeps its
// error text until the end for that reason.
void SimHub::noteError(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  errors_.push_back(text);
  notify();
}

// Kept under the lock, so a waiter that sees a state sees its line too;
// handed to onEvent after the lock is gone.
void SimHub::eventLocked(std::vector<std::string>& pending, std::string line) {
  // At most 10000 lines are kept; later ones still reach onEvent through pending.
  if (events_.size() < 10000) events_.push_back(line);
  pending.push_back(std::move(line));
  notify();
}

// For callers that do not hold mutex_; the others use eventLocked() and emit the lines after
// unlocking.
void SimHub::announce(const std::string& line) {
  std::vector<std::string> pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    eventLocked(pending, line);
  }
  emit(line);
}

// Called with mutex_ released, so that onEvent may itself call methods that take the lock.
void SimHub::emit(const std::string& line) {
  if (options_.onEvent) options_.onEvent(line);
}

std::vector<std::string> SimHub::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::string SimHub::adminSetting(const std::string& name) const {
  return admin_ ? admin_->setting(name) : std::string();
}

int SimHub::readyClients() const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const auto& c : clients_) n += c->ready && !c->closed;
  return n;
}

bool SimHub::waitForReady(int n, int ms) const {
  // True at once when enough clients are ready already, false when the time runs out. A client
  // that was ready and has closed does not count.
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
    int ready = 0;
    for (const auto& c : clients_) ready += c->ready && !c->closed;
    return ready >= n;
  });
}

bool SimHub::waitForDevice(uint32_t address, bool inUse, int ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
    // A device marked as used elsewhere has boundClient -1 and counts as in use. An unknown
    // address simply waits out the time.
    for (const auto& d : devices_)
      if (d.address == address) return (d.boundClient != 0) == inUse;
    return false;
  });
}

std::vector<Received> SimHub::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

std::vector<Hello> SimHub::hellos() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hellos_;
}

std::vector<std::string> SimHub::errors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_;
}

bool SimHub::waitFor(size_t receivedCount, int ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // received_ stops growing at 10000 entries, so a larger count can only time out.
  return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return received_.size() >= receivedCount; });
}

bool SimHub::waitForClients(int n, int ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts the connections ever made, closed ones included, unlike waitForReady().
  return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return clientsSeen_.load() >= n; });
}

void SimHub::queueBytes(Client& c, std::vector<uint8_t> bytes) {
  {
    std::lock_guard<std::mutex> lock(c.outMutex);
    c.out.push_back(std::move(bytes));
  }
  // The serving thread flushes before it waits again; others must wake it.
  if (c.server.load() != std::this_thread::get_id() && c.wake[1] >= 0) (void)!::write(c.wake[1], "x", 1);
}

// Frames the messages and decides how they are grouped. Three messages become one entry on TCP or
// TLS, three entries over ENet, and one entry anywhere with --coalesce.
void SimHub::queueFrames(Client& c, const std::vector<std::vector<uint8_t>>& messages) {
  std::vector<uint8_t> joined;
  for (const auto& m : messages) {
    auto f = encodeFrame(m, options_);
    // Over ENet a batch is a packet per frame, as the client's link expects.
    if (!options_.coalesce && (messages.size() == 1 || c.carrier)) {
      queueBytes(c, std::move(f));
      continue;
    }
    joined.insert(joined.end(), f.begin(), f.end());
  }
  if (!joined.empty()) queueBytes(c, std::move(joined));
}

void SimHub::send(const std::vector<uint8_t>& message) { sendBatch({message}); }

void SimHub::sendBatch(const std::vector<std::vector<uint8_t>>& messages) {
  // Held over the whole loop, so two batches sent at the same time reach every client in the same
  // order.
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& c : clients_) queueFrames(*c, messages);
}

// The bytes bypass encodeFrame(), so the caller supplies the frame headers, which may be malformed
// on purpose.
void SimHub::sendRaw(const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& c : clients_) queueBytes(*c, bytes);
}

void SimHub::dropClients() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& c : clients_) {
    ::shutdown(c->fd, SHUT_RDWR);
    // An ENet client has no fd to shut down; its thread is told through the carrier and then woken
    // from its wait.
    if (!c->carrier) continue;
    c->carrier->interrupt();
    if (c->wake[1] >= 0) (void)!::write(c->wake[1], "x", 1);
  }
}

namespace {

// Returns true only when all n bytes are written. It needs a blocking socket and waits as long as
// the peer does not read.
bool writeAll(int fd, SSL* ssl, const uint8_t* p, size_t n) {
  while (n > 0) {
    if (ssl) {
      int w = SSL_write(ssl, p, int(std::min<size_t>(n, 1 << 30)));
      if (w <= 0) return false;
      p += w;
      n -= size_t(w);
    } else {
      // MSG_NOSIGNAL turns a lost peer into an error return where SIGPIPE would otherwise be
      // raised.
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= size_t(w);
    }
  }
  return true;
}

bool writeAllPieces(int fd, const std::vector<std::vector<uint8_t>>& units) {
  // Empty units are left out: a sendmsg of nothing but empty pieces returns 0, which would be
  // taken for a lost link.
  std::vector<iovec> pieces;
  for (const auto& u : units)
    if (!u.empty()) pieces.push_back({const_cast<uint8_t*>(u.data()), u.size()});
  size_t i = 0;
  while (i < pieces.size()) {
    msghdr m{};
    m.msg_iov = &pieces[i];
    // Linux accepts at most 1024 pieces in one call, so a longer list takes several.
    m.msg_iovlen = std::min<size_t>(pieces.size() - i, 1024);
    ssize_t w = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    auto left = size_t(w);
    // Steps over what was written. With pieces of 10 and 20 bytes and 15 written, the first is
    // done and the second moves on by 5 with 15 left.
    while (left > 0) {
      if (left >= pieces[i].iov_len) {
        left -= pieces[i++].iov_len;
      } else {
        pieces[i].iov_base = static_cast<uint8_t*>(pieces[i].iov_base) + left;
        pieces[i].iov_len -= left;
        left = 0;
      }
    }
  }
  return true;
}

}  // namespace

bool SimHub::write(Client& c, const uint8_t* p, size_t n) {
  return c.carrier ? c.carrier->send(p, n) : writeAll(c.fd, c.ssl, p, n);
}

// Takes the whole queue in one swap and writes without the lock, so that a slow client does not
// hold up the threads that queue to it. Only the serving thread may call it, or writes would
// interleave.
bool SimHub::flush(Client& c) {
  std::vector<std::vector<uint8_t>> out;
  {
    std::lock_guard<std::mutex> lock(c.outMutex);
    out.swap(c.out);
  }
  // Over ENet each unit is a packet of its own unless --coalesce joins them.
  if (options_.chunk == 0 && out.size() > 1 && (!c.carrier || options_.coalesce)) {
    // Everything queued goes out in one write: a gather write on a plain
    // socket, one joined buffer over TLS.
    if (!c.ssl && !c.carrier) return writeAllPieces(c.fd, out);
    std::vector<uint8_t> joined;
    for (const auto& unit : out) joined.insert(joined.end(), unit.begin(), unit.end());
    return write(c, joined.data(), joined.size());
  }
  for (const auto& unit : out) {
    if (options_.chunk == 0) {
      if (!write(c, unit.data(), unit.size())) return false;
      continue;
    }
    // A chunk size also turns joining off: with 1000, a unit of 2500 bytes is written as 1000,
    // 1000 and 500.
    for (size_t off = 0; off < unit.size(); off += options_.chunk) {
      if (!write(c, unit.data() + off, std::min(options_.chunk, unit.size() - off))) return false;
    }
  }
  return true;
}

// serve() has already checked that n is at least the header and agrees with the body length, so
// the header fields can be read without a test.
bool SimHub::handleMessage(Client& c, const uint8_t* msg, size_t n) {
  const uint8_t type = msg[0];
  if (options_.onMessage) options_.onMessage(c.index, msg, n);
  // Counted before the modes part, so the totals cover messages that are neither recorded nor
  // answered.
  sinkMessages_++;
  sinkBytes_ += n;
  if (options_.mode == Mode::Sink) return true;
  if (const uint8_t reply = pairedReply(type)) {
    // A server answers the driver's requests: the paired reply of the set
    // size with the request's tag and address. Plain hubs record them too
    // and leave isochronous transfers to the tests that send them.
    const bool isoch = reply == 37;
    if (options_.mode == Mode::Stream) return true;
    if (options_.mode == Mode::DriverEcho || (options_.mode == Mode::Hub && !isoch)) {
      // The reply is as long as the request unless --reply-size is given, and never shorter than a
      // header.
      uint32_t size =
          options_.echoReplySize ? std::max<uint32_t>(options_.echoReplySize, uint32_t(kHeader)) : uint32_t(n);
      auto r = newMessage(reply, size - uint32_t(kHeader), rd32(msg + 25));
      // Bytes 5 to 24 go back unchanged, so the client can match the reply to its request.
      std::memcpy(&r[5], msg + 5, 20);
      queueFrames(c, {r});
      if (options_.mode == Mode::DriverEcho) return true;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (received_.size() < 10000) {
      Received r;
      r.client = c.index;
      r.type = type;
      r.address = rd32(msg + 25);
      r.body.assign(msg + kHeader, msg + n);
      received_.push_back(std::move(r));
      notify();
    }
  }
  if (options_.mode == Mode::Echo) {
    queueFrames(c, {std::vector<uint8_t>(msg, msg + n)});
    return true;
  }
  if (options_.mode != Mode::Hub && options_.mode != Mode::DriverEcho && options_.mode != Mode::Stream) return true;

  // Hub behaviour, by message type; types without an entry are only recorded.
  using Handler = std::function<void()>;
  // Only hello and ping are handled in this table; handleHubMessage() sees every message
  // afterwards and ignores those two.
  const std::pair<uint8_t, Handler> table[] = {
      {kHello,
       [&] {
         // 161 is the header plus two text fields of 64 bytes. Any other length is noted as an
         // error and gets no reply, but the connection stays up.
         if (n != 161) {
           noteError("hello of " + std::to_string(n) + " bytes");
           return;
         }
         bool hold;
         {
           std::lock_guard<std::mutex> lock(mutex_);
           hellos_.push_back({fieldText(msg + 33, 64), fieldText(msg + 97, 64)});
           hold = options_.holdHello && !helloReleased_;
           // Decided under the same lock that releaseHello() takes, so a release at the same
           // moment either finds this client held or makes hold false. The reply cannot get lost.
           if (hold) c.helloHeld = true;
         }
         // Sent even when the hello reply itself is being held back.
         if (options_.timeRequestFirst) queueFrames(c, {newMessage(12, 0)});
         if (!hold) {
           std::lock_guard<std::mutex> lock(mutex_);
           queueFrames(c, {helloReplyLocked(c)});
         }
       }},
      {kPing,
       [&] {
         auto reply = newMessage(kPingReply, 0);
         if (options_.ping == Options::Ping::Now) queueFrames(c, {reply});
         else if (options_.ping == Options::Ping::Delayed)
           c.delayed.emplace_back(Clock::now() + std::chrono::milliseconds(options_.pingDelayMs), reply);
       }},
  };
  for (const auto& entry : table)
    if (entry.first == type) entry.second();
  handleHubMessage(c, msg, n);
  return true;
}

std::vector<uint8_t> SimHub::helloReplyLocked(Client& c) {
  // The body length decides which fields exist, and each test below is the length that holds the
  // field to its end: 188 reaches past offset 220, 444 past the host name at 221 to 476.
  const uint32_t body = options_.helloReplyBody;
  auto r = newMessage(kHelloReply, body);
  auto put8 = [&](size_t off, uint8_t v) {
    if (off < r.size()) r[off] = v;
  };
  put8(33, options_.protocolVersion);
  putString(r, 34, 128, serverName_);
  putString(r, 162, 37, options_.serverSerial);
  for (size_t i = 0; i < 16; ++i) {
    // Kept in c.uuid because a later grant writes it into the device's report.
    c.uuid[i] = uint8_t(c.rng());
    put8(201 + i, c.uuid[i]);
  }
  put8(217, options_.version[0]);
  put8(218, options_.version[1]);
  put8(219, options_.version[2]);
  if (body >= 188) put8(220, options_.remoteAdmin ? 1 : 0);
  if (body >= 444) putString(r, 221, 256, options_.hostname);
  if (body >= 700) putString(r, 477, 256, "lo");
  if (body >= 718) {
    put8(733, options_.rendezvous != Options::Rendezvous::None ? 1 : 0);
    put8(734, rendezvousOn_ ? 1 : 0);
    for (size_t i = 0; i < 16; ++i) put8(735 + i, options_.rendezvousId[i]);
  }
  if (body >= 723)
    for (size_t i = 0; i < 4; ++i) put8(751 + i, options_.rendezvousPin[i]);
  return r;
}

// The server's configuration as it stands: name, serial and rendezvous row.
std::vector<uint8_t> SimHub::configChangedLocked() const {
  // 33 + 192 makes 225 bytes, so the last field, which ends at 224, fits and the copies need no
  // bounds test.
  auto r = newMessage(41, 192);
  putString(r, 33, 128, serverName_);
  putString(r, 161, 37, options_.serverSerial);
  r[202] = options_.rendezvous != Options::Rendezvous::None ? 1 : 0;
  r[203] = rendezvousOn_ ? 1 : 0;
  std::memcpy(&r[204], options_.rendezvousId.data(), 16);
  std::memcpy(&r[220], options_.rendezvousPin.data(), 4);
  return r;
}

void SimHub::releaseHello() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Stays set, so hellos that arrive later are answered at once.
  helloReleased_ = true;
  for (auto& c : clients_) {
    if (!c->helloHeld) continue;
    c->helloHeld = false;
    queueFrames(*c, {helloReplyLocked(*c)});
  }
}

void SimHub::setDevices(std::vector<Device> devices) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Clients that are already connected are not told of the new list.
  devices_ = std::move(devices);
}

std::vector<Device> SimHub::devices() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return devices_;
}

std::vector<uint8_t> SimHub::attachMessage(uint32_t address, int32_t status) const {
  // Only status 1 makes a long message, padded up to grantSize; any other answer is the header and
  // the status, 37 bytes.
  uint32_t size = status == 1 ? std::max<uint32_t>(options_.grantSize, 37) : 37;
  auto a = newMessage(39, size - uint32_t(kHeader), address);
  wr32(&a[33], uint32_t(status));
  // A fixed pattern that the receiver can verify: byte 37 is 37 * 31 + 7 = 1154, of which the low
  // eight bits are 130.
  for (size_t i = 37; i < a.size(); ++i) a[i] = uint8_t(i * 31 + 7);
  return a;
}

// A device as the hub reports it: a free one names no user (no client id,
// address, client host or hidden flag), so that clients list it as free; an
// ignored one is reported gone (state 0).
static std::vector<uint8_t> reportedInfo(const Device& d, uint32_t bodyLength) {
  // The ranges blanked below are cut at the end of the message, as a shorter body does not have
  // all of them.
  auto m = buildDeviceInfo(d, bodyLength);
  if (d.boundClient == 0)
    for (auto [off, n] : {std::pair<size_t, size_t>{259, 64}, {323, 16}, {467, 64}, {531, 1}})
      for (size_t i = off; i < off + n && i < m.size(); ++i) m[i] = 0;
  if (d.ignored) m[169] = 0;
  return m;
}

// Every client that is ready learns of a changed device, as from a real
// server: its user sees it in use by itself, the others by someone else.
void SimHub::broadcastInfoLocked(const Device& d) {
  auto info = reportedInfo(d, options_.deviceInfoBody);
  for (auto& c : clients_)
    if (c->ready && !c->closed) queueFrames(*c, {info});
}

// Binds the device to c and tells everyone. It must run on c's serving thread, since c.kicks has
// no lock, and after the caller has made sure that nobody else has the device.
void SimHub::grantLocked(Client& c, Device& d, std::vector<std::string>& events) {
  d.state = 3;
  d.boundUuid = c.uuid;
  d.boundClient = c.index;
  broadcastInfoLocked(d);
  if (d.kickAfterMs >= 0) c.kicks.emplace_back(Clock::now() + std::chrono::milliseconds(d.kickAfterMs), d.address);
  if (options_.mode == Mode::Stream) {
    std::lock_guard<std::mutex> lock(c.outMutex);
    c.streamAddress = d.address;
    c.streamSize = std::max<uint32_t>(options_.size, uint32_t(kHeader));
    // Replaces whatever was left of an earlier job; serve() picks the new one up through
    // streamSome().
    c.streamLeft = options_.count;
  }
  (void)events;
}

// Returns false for a free device. One marked as used elsewhere matches no client, so it is freed
// and reported without a detach message or an event.
bool SimHub::kickLocked(Device& d, std::vector<std::string>& events) {
  if (d.boundClient == 0) return false;
  for (auto& c : clients_) {
    if (c->index != d.boundClient || c->closed) continue;
    // The detach is queued before the free report below, so the user first hears of its loss and
    // then sees the device free.
    auto detach = newMessage(7, 4, d.address);
    wr32(&detach[33], 2);
    queueFrames(*c, {detach});
    eventLocked(events, "KICK " + std::to_string(port_) + " " + std::to_string(c->index) + " " +
                     std::to_string(d.address));
  }
  d.state = 1;
  d.boundUuid = {};
  d.boundClient = 0;
  broadcastInfoLocked(d);
  notify();
  return true;
}

bool SimHub::kick(uint32_t address) {
  std::vector<std::string> events;
  bool kicked = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& d : devices_)
      if (d.address == address) kicked = kickLocked(d, events);
  }
  // After the lock is released, as emit() requires.
  for (const auto& e : events) emit(e);
  return kicked;
}

bool SimHub::setScenario(uint32_t address, const std::string& items, std::string& error) {
  // Takes effect at the next request or grant; a client that has the device now keeps it.
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& d : devices_)
    if (d.address == address) return applyScenario(d, items, error);
  error = "no device " + std::to_string(address);
  return false;
}

void SimHub::stream(uint32_t address, uint32_t size, uint64_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& c : clients_) {
    // Needs no grant: the messages carry the given address whether or not the client uses that
    // device.
    if (!c->ready || c->closed) continue;
    {
      std::lock_guard<std::mutex> out(c->outMutex);
      c->streamAddress = address;
      c->streamSize = std::max<uint32_t>(size, uint32_t(kHeader));
      c->streamLeft = count;
    }
    if (c->wake[1] >= 0) (void)!::write(c->wake[1], "x", 1);
  }
}

// A closed client's devices become free, and the others hear of it.
std::vector<std::string> SimHub::releaseClientDevices(Client& c) {
  std::vector<std::string> events;
  std::lock_guard<std::mutex> lock(mutex_);
  // Set before the reports go out, so that broadcastInfoLocked() skips the client that has gone.
  c.closed = true;
  if (c.ready) eventLocked(events, "CLOSED " + std::to_string(port_) + " " + std::to_string(c.index));
  for (auto& d : devices_) {
    if (d.boundClient != c.index) continue;
    d.state = 1;
    d.boundUuid = {};
    d.boundClient = 0;
    broadcastInfoLocked(d);
  }
  notify();
  return events;
}

namespace {
// The server's comma lists: entries compared whole.
std::vector<std::string> listEntries(const std::string& list) {
  // Unlike splitCommas(), an empty text gives no entries and a trailing comma adds none.
  std::vector<std::string> out;
  size_t begin = 0;
  while (begin < list.size()) {
    size_t comma = list.find(',', begin);
    if (comma == std::string::npos) comma = list.size();
    out.push_back(list.substr(begin, comma - begin));
    begin = comma + 1;
  }
  return out;
}
std::string joinEntries(const std::vector<std::string>& entries) {
  std::string out;
  for (const auto& e : entries) out += (out.empty() ? "" : ",") + e;
  return out;
}
// An entry that is already there is not added again, and the order of the others is kept.
void listAdd(std::string& list, const std::string& entry) {
  std::vector<std::string> entries = listEntries(list);
  for (const auto& e : entries)
    if (e == entry) return;
  entries.push_back(entry);
  list = joinEntries(entries);
}
void listRemove(std::string& list, const std::string& entry) {
  std::vector<std::string> kept;
  for (const auto& e : listEntries(list))
    if (e != entry) kept.push_back(e);
  list = joinEntries(kept);
}
// An entry of the ignored list ("vid/pid" in hexadecimal, "/serial" when it
// covers only that serial) covers the device.
bool entryCovers(const std::string& entry, const Device& d) {
  // "1d50/6000" covers the device with any serial, "1d50/6000/SER1" only the one whose serial is
  // exactly SER1. The ids are compared as numbers, so their case and leading zeros do not matter.
  // An entry without a slash covers nothing.
  const size_t slash = entry.find('/');
  if (slash == std::string::npos) return false;
  const size_t second = entry.find('/', slash + 1);
  long long vid = 0, pid = 0;
  if (!parseInt(entry.substr(0, slash), 16, 0, 0xffff, vid) ||
      !parseInt(entry.substr(slash + 1, second == std::string::npos ? std::string::npos : second - slash - 1), 16, 0,
                0xffff, pid))
    return false;
  if (vid != d.idVendor || pid != d.idProduct) return false;
  return second == std::string::npos || entry.substr(second + 1) == d.serial;
}
}  // namespace

void SimHub::renameDeviceLocked(const uint8_t* msg, const std::string& who, std::vector<std::string>& events) {
  // The caller has checked the length: the name field ends at offset 105, well within 33 + 200
  // bytes.
  const uint16_t vid = uint16_t(msg[33] | msg[34] << 8), pid = uint16_t(msg[35] | msg[36] << 8);
  const uint32_t address = rd32(msg + 37);
  const std::string nickname = fieldText(msg + 41, 64);
  // Ids 0xffff name the device by its address alone (the client's
  // "/General/QualifyNicknameByAddress").
  const bool byAddress = vid == 0xffff && pid == 0xffff;
  for (auto& d : devices_) {
    if (d.address != address || d.ignored || (!byAddress && (d.idVendor != vid || d.idProduct != pid))) continue;
    // An empty name removes the nickname, so buildDeviceInfo() leaves the field blank.
    d.hasNick = !nickname.empty();
    d.nick = nickname;
    broadcastInfoLocked(d);
    eventLocked(events, "NICKNAME " + who + " " + std::to_string(address) + " " + printable(nickname));
    return;
  }
  eventLocked(events, "NICKNAME " + who + " " + std::to_string(address) + " no such device");
}

void SimHub::ignoreDeviceLocked(const uint8_t* msg, const std::string& who, std::vector<std::string>& events) {
  char ids[16];
  // Written without leading zeros: the bytes 50 1d 00 60 give "1d50/6000", but an id of 1 gives
  // just "1". listRemove() compares whole texts, so the entry must be spelled the same way to be
  // removed.
  std::snprintf(ids, sizeof ids, "%x/%x", unsigned(msg[33] | msg[34] << 8), unsigned(msg[35] | msg[36] << 8));
  std::string entry = ids;
  if (msg[37] == 1) entry += "/" + fieldText(msg + 38, 128);
  listAdd(options_.ignoredList, entry);
  eventLocked(events, "IGNORE " + who + " " + printable(entry));
  for (auto& d : devices_) {
    if (d.ignored || !entryCovers(entry, d)) continue;
    // Its user loses it first, as when the server takes a device back.
    kickLocked(d, events);
    d.ignored = true;
    broadcastInfoLocked(d);
  }
}

void SimHub::unhideLocked() {
  const std::vector<std::string> entries = listEntries(options_.ignoredList);
  for (auto& d : devices_) {
    if (!d.ignored) continue;
    // A device stays hidden as long as one entry still covers it: removing "1d50/6000/SER1"
    // changes nothing while "1d50/6000" is in the list.
    if (std::any_of(entries.begin(), entries.end(), [&d](const std::string& e) { return entryCovers(e, d); }))
      continue;
    d.ignored = false;
    broadcastInfoLocked(d);
  }
}

// Server behaviour beyond hello and ping: device reports, grants and
// releases, and the answers to administration requests.
void SimHub::handleHubMessage(Client& c, const uint8_t* msg, size_t n) {
  const uint8_t type = msg[0];
  const uint32_t address = rd32(msg + 25);
  // The caller must hold mutex_ for as long as it uses the result, which points into devices_.
  // Ignored devices are treated as absent.
  auto findDevice = [&](uint32_t a) -> Device* {
    for (auto& d : devices_)
      if (d.address == a && !d.ignored) return &d;
    return nullptr;
  };
  const std::string who = std::to_string(port_) + " " + std::to_string(c.index);
  // Messages, error text and events are collected here and dealt with after the switch, when the
  // cases have released mutex_, because noteError() takes that lock itself.
  std::vector<std::vector<uint8_t>> out;
  std::vector<std::string> events;
  std::string error;
  switch (type) {
    case 9: {  // protocol ready: report every device
      std::lock_guard<std::mutex> lock(mutex_);
      c.ready = true;
      // Queued under the lock, so no later change can overtake the list.
      for (const auto& d : devices_)
        if (!d.ignored) queueFrames(c, {reportedInfo(d, options_.deviceInfoBody)});
      eventLocked(events, "READY " + who + (c.ssl || (c.carrier && c.carrier->ssl()) ? " tls " : " plain ") + c.peer);
      notify();
      break;
    }
    case 25: {  // use device
      std::lock_guard<std::mutex> lock(mutex_);
      Device* d = findDevice(address);
      // Also the answer when the address is unknown or the device is ignored.
      int32_t status = -1;
      if (d) {
        d->useRequests++;
        // Being in use comes before the password, so a client is not asked for one it could not
        // use. The present user may ask again and gets the usual answer.
        if (d->boundClient != 0 && d->boundClient != c.index) status = -1;  // someone else has it
        else if (!d->password.empty()) status = d->needsUser ? -8 : -7;
        else status = d->attachStatus;
      }
      // Queued before grantLocked() reports the device, so the client has its answer before it
      // sees the device as its own.
      queueFrames(c, {attachMessage(address, status)});
      if (d && status == 1) grantLocked(c, *d, events);
      eventLocked(events, "USE " + who + " " + std::to_string(address) + " " + std::to_string(status));
      notify();
      break;
    }
    case 35: {  // stop using device
      std::lock_guard<std::mutex> lock(mutex_);
      Device* d = findDevice(address);
      int32_t status = d ? d->detachStatus : -1;
      auto a = newMessage(7, 4, address);
      wr32(&a[33], uint32_t(status));
      queueFrames(c, {a});
      // A negative detach status is reported as it is and leaves the device bound.
      if (d && status >= 0) {
        d->state = 1;
        d->boundUuid = {};
        d->boundClient = 0;
        broadcastInfoLocked(*d);
      }
      eventLocked(events, "STOP " + who + " " + std::to_string(address) + " " + std::to_string(status));
      notify();
      break;
    }
    case 40:
    case 75: {  // rename, rendezvous switch: the configuration changed, and stays so
      std::lock_guard<std::mutex> lock(mutex_);
      if (type == 40) {
        // The name ends at its first zero byte, as the client pads it.
        const char* text = reinterpret_cast<const char*>(msg + kHeader);
        serverName_.assign(text, strnlen(text, n - kHeader));
        eventLocked(events, "RENAME " + who + " " + serverName_);
      } else if (n > kHeader) {
        rendezvousOn_ = msg[kHeader] != 0;
        eventLocked(events, std::string("RENDEZVOUS ") + who + (rendezvousOn_ ? " on" : " off"));
      }
      // Goes to the asking client alone. A type 75 without a body switches nothing but is answered
      // as well.
      out.push_back(configChangedLocked());
      break;
    }
    case 42:
    case 61: {
      // Both handlers read at fixed offsets; the ignore request needs 38 + 128 = 166 bytes, which
      // is 33 + 133.
      if (n < kHeader + (type == 42 ? 200 : 133)) {
        error = (type == 42 ? "device nickname request of " : "ignore request of ") + std::to_string(n) + " bytes";
        break;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      if (type == 42) renameDeviceLocked(msg, who, events);
      else ignoreDeviceLocked(msg, who, events);
      break;
    }
    case 48: {
      auto r = newMessage(49, 4, address);
      out.push_back(std::move(r));
      break;
    }
    case 54: {
      if (admin_) {
        const std::vector<uint8_t> doc = admin_->documentBody();
        auto r = newMessage(55, uint32_t(doc.size()));
        std::copy(doc.begin(), doc.end(), r.begin() + kHeader);
        out.push_back(std::move(r));
        std::lock_guard<std::mutex> lock(mutex_);
        eventLocked(events, "ADMIN DOCUMENT " + who + " " + std::to_string(doc.size()));
        break;
      }
      auto r = newMessage(55, 16);
      // Without an administration desk the body is fixed: the 16 bytes 33 to 48.
      for (size_t i = 33; i < r.size(); ++i) r[i] = uint8_t(i);
      out.push_back(std::move(r));
      break;
    }
    case 56:
      if (admin_) {
        AdminAnswer a = admin_->request(msg + kHeader, n - kHeader);
        std::vector<std::vector<uint8_t>> answers;
        for (const auto& body : a.bodies) {
          auto r = newMessage(57, uint32_t(body.size()));
          std::copy(body.begin(), body.end(), r.begin() + kHeader);
          answers.push_back(std::move(r));
        }
        if (a.delayMs > 0) {
          // serve() sends these when they are due and goes on serving the connection in the
          // meantime, so a sleep does not block other requests.
          for (auto& r : answers) c.delayed.emplace_back(Clock::now() + std::chrono::milliseconds(a.delayMs), std::move(r));
        } else {
          // A flood goes out in batches, each in one write.
          for (size_t i = 0; i < answers.size(); i += 1000) {
            // 2500 answers go out as 1000, 1000 and 500.
            const size_t end = std::min(answers.size(), i + 1000);
            queueFrames(c, std::vector<std::vector<uint8_t>>(answers.begin() + long(i), answers.begin() + long(end)));
          }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        eventLocked(events, "ADMIN " + a.event + " " + who + " " + a.detail);
        break;
      }
      [[fallthrough]];
    case 69: {
      if (admin_ && type == 69) {
        const std::string outcome = admin_->passwordChange(msg + kHeader, n - kHeader);
        std::lock_guard<std::mutex> lock(mutex_);
        eventLocked(events, "ADMIN PASSWORD " + who + " " + outcome);
        break;
      }
      // Without a desk, types 56 and 69 both get their own body back as a message 57.
      auto r = newMessage(57, uint32_t(n - kHeader));
      std::memcpy(&r[kHeader], msg + kHeader, n - kHeader);
      out.push_back(std::move(r));
      break;
    }
    case 64:
    case 78: {
      std::string list;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        list = type == 64 ? options_.reverseList : options_.ignoredList;
      }
      // The answer type is one above the request, 65 or 79, and the extra byte is the terminating
      // zero.
      auto r = newMessage(type + 1, uint32_t(list.size() + 1));
      std::memcpy(&r[kHeader], list.data(), list.size());
      out.push_back(std::move(r));
      break;
    }
    case 62:
    case 63:
    case 80: {  // reverse add and remove, unignore: the text, zero-terminated
      std::string text(reinterpret_cast<const char*>(msg + kHeader), n - kHeader);
      // Cut at the first zero; a body without one is taken whole.
      text = text.substr(0, text.find('\0'));
      std::lock_guard<std::mutex> lock(mutex_);
      std::string& list = type == 80 ? options_.ignoredList : options_.reverseList;
      if (type == 62) listAdd(list, text);
      else listRemove(list, text);
      // Has to follow the removal, as it decides by the entries that are left.
      if (type == 80) unhideLocked();
      const char* what = type == 62 ? "REVERSE ADD " : type == 63 ? "REVERSE REMOVE " : "UNIGNORE ";
      eventLocked(events, what + who + " " + text);
      notify();
      break;
    }
    case 66: {
      if (n < kHeader + 32) {
        error = "device password of " + std::to_string(n) + " bytes";
        break;
      }
      // The body is the digest as 32 hex characters, then the user name up to the end of the
      // message.
      std::string digest(reinterpret_cast<const char*>(msg + kHeader), 32);
      std::string prefix(reinterpret_cast<const char*>(msg + kHeader + 32), n - kHeader - 32);
      std::lock_guard<std::mutex> lock(mutex_);
      Device* d = findDevice(address);
      if (d && !d->password.empty()) {
        // A matching password is answered with the device's own status (a
        // grant unless refused otherwise); a wrong one with the refusal again.
        d->passwordMessages++;
        // Compared as text, so the digest must be in lower case, as md5Hex() writes it. The user
        // name counts only when the device asks for one.
        bool ok = digest == md5Hex(d->password) && (!d->needsUser || prefix == d->passwordUser);
        int32_t status = !ok ? (d->needsUser ? -8 : -7)
                             : (d->boundClient != 0 && d->boundClient != c.index) ? -1 : d->attachStatus;
        queueFrames(c, {attachMessage(address, status)});
        if (status == 1) grantLocked(c, *d, events);
        eventLocked(events, "PASSWORD " + who + " " + std::to_string(address) + (ok ? " ok " : " bad ") +
                         std::to_string(status));
        notify();
      } else if (!options_.devicePassword.empty() && digest != md5Hex(options_.devicePassword)) {
        // The hub-wide password only checks what the client sends: a mismatch is noted as an error
        // and nothing is answered.
        error = "device password digest mismatch";
      }
      break;
    }
    default: break;
  }
  for (auto& m : out) queueFrames(c, {m});
  if (!error.empty()) noteError(error);
  for (const auto& e : events) emit(e);
}

std::vector<uint8_t> buildMessage(uint8_t type, uint32_t bodyLength, uint32_t address) {
  return newMessage(type, bodyLength, address);
}

std::vector<uint8_t> buildDeviceInfo(const Device& d, uint32_t bodyLength) {
  // The address in the header stays 0; the device's own address is part of the body, at offset
  // 165.
  auto m = newMessage(16, bodyLength);
  auto put16 = [&](size_t off, uint16_t v) {
    // Writes both bytes or neither, so a short message does not end in half a number.
    if (off + 2 <= m.size()) m[off] = uint8_t(v), m[off + 1] = uint8_t(v >> 8);
  };
  put16(33, d.idVendor);
  put16(35, d.idProduct);
  putString(m, 37, 64, d.vendor);
  putString(m, 101, 64, d.product);
  if (m.size() >= 169) wr32(&m[165], d.address);
  if (m.size() > 169) m[169] = d.state;
  for (size_t i = 0; i < 16 && 170 + i < m.size(); ++i) m[170 + i] = d.boundUuid[i];
  if (d.hasNick) putString(m, 190, 64, d.nick.empty() ? "nick-" + std::to_string(d.address) : d.nick);
  if (m.size() > 258) {
    m[254] = d.configs;
    m[255] = 2;
    m[256] = d.interfaceClass;
    m[257] = d.interfaceSubClass;
    m[258] = d.interfaceProtocol;
  }
  // Each length test below asks whether the field fits whole: the user name at 259 ends at 323,
  // which is 33 + 290.
  if (bodyLength >= 290) putString(m, 259, 64, d.user);
  if (bodyLength >= 306) {
    // The user's IPv6 address: link-local, the device address in its last bytes.
    m[323] = 0xfe;
    m[324] = 0x80;
    // Most significant byte first: address 4096 ends the IPv6 address with 00 00 10 00.
    for (size_t i = 0; i < 4; ++i) m[335 + i] = uint8_t(d.address >> (24 - 8 * i));
  }
  if (bodyLength >= 434) putString(m, 339, 128, d.serial);
  if (bodyLength >= 498) putString(m, 467, 64, d.host);
  if (bodyLength >= 499) m[531] = d.hide ? 1 : 0;
  return m;
}

std::vector<uint8_t> buildPackedCompletion(const std::vector<std::pair<uint32_t, uint32_t>>& packets) {
  // The body is 12 bytes, then 12 per packet, then all packet data back to back. Lengths 3 and 2
  // give 5 packed bytes, a body of 12 + 24 + 5 = 41 and data from offset 69: three bytes 0x10 and
  // two bytes 0x11.
  uint32_t packed = 0;
  for (const auto& p : packets) packed += p.second;
  auto m = newMessage(76, uint32_t(12 + 12 * packets.size() + packed));
  wr32(&m[33], packed);
  size_t data = 45 + 12 * packets.size();
  for (size_t i = 0; i < packets.size(); ++i) {
    wr32(&m[45 + 12 * i], packets[i].first);
    wr32(&m[49 + 12 * i], packets[i].second);
    // Each packet has a fill byte of its own, so a receiver that splits the data in the wrong
    // place can be caught.
    for (uint32_t k = 0; k < packets[i].second; ++k) m[data++] = uint8_t(0x10 + i);
  }
  return m;
}

// Gives 32 lower-case hex characters, the form in which message 66 carries a password.
std::string md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  std::string hex;
  char buf[3];
  for (unsigned i = 0; i < length; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", digest[i]);
    hex += buf;
  }
  return hex;
}

void SimHub::serve(std::shared_ptr<Client> cp) {
  // OpenSSL writes with write(): a peer that went away must not kill the
  // process, and the client under test must not be covered for by a
  // process-wide SIG_IGN, so the signal is blocked in this thread only.
  sigset_t pipeSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);
  Client& c = *cp;
  // From here on queueBytes() on this thread skips the wake byte, as the loop flushes before it
  // waits.
  c.server = std::this_thread::get_id();
  // Mixes the index with the clock, so that clients get different ids even when they connect
  // together.
  c.rng.seed(uint32_t(c.index) * 7919u + uint32_t(Clock::now().time_since_epoch().count()));
  if (c.wake[0] < 0) return;
  notify();
  if (sslCtx_ && c.carrier) {
    std::string why;
    if (!c.carrier->acceptTls(static_cast<SSL_CTX*>(sslCtx_), stopping_, why)) {
      noteError("TLS handshake failed: " + why);
      return;
    }
  } else if (sslCtx_) {
    c.ssl = SSL_new(static_cast<SSL_CTX*>(sslCtx_));
    SSL_set_fd(c.ssl, c.fd);
    // Blocks until the handshake ends; stop() can still end it, by shutting the socket down.
    if (SSL_accept(c.ssl) != 1) {
      char buf[256];
      ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
      noteError(std::string("TLS handshake failed: ") + buf);
      ::shutdown(c.fd, SHUT_RDWR);
      return;
    }
  }
  if (options_.mode == Mode::Source) {
    // The fixed seed makes random data the same in every run, and the frame is encoded once for
    // all copies.
    std::mt19937 rng(12345);
    auto m = sourcePayload(options_, rng);
    auto frame = encodeFrame(m, options_);
    // All copies are written before any input is read; afterwards the connection is served like
    // the others.
    for (uint64_t i = 0; i < options_.count && !stopping_; ++i) {
      if (!write(c, frame.data(), frame.size())) break;
    }
  }

  std::vector<uint8_t> buf(256 * 1024);
  std::vector<uint8_t> decoded;
  for (;;) {
    if (!flush(c)) break;
    // The longest wait, so that stopping_ is looked at ten times a second; delayed answers and
    // kicks that fall due sooner shorten it.
    int timeout = 100;
    auto now = Clock::now();
    for (auto it = c.delayed.begin(); it != c.delayed.end();) {
      if (it->first <= now) {
        queueFrames(c, {it->second});
        it = c.delayed.erase(it);
      } else {
        // One is added because the cast rounds down: with 5.7 ms left it waits 6, where 5 would
        // end too early and spin through short waits.
        timeout = std::min<int>(timeout, int(std::chrono::duration_cast<std::chrono::milliseconds>(it->first - now).count()) + 1);
        ++it;
      }
    }
    if (!c.kicks.empty()) {
      std::vector<std::string> events;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = c.kicks.begin(); it != c.kicks.end();) {
          if (it->first > now) {
            timeout = std::min<int>(
                timeout, int(std::chrono::duration_cast<std::chrono::milliseconds>(it->first - now).count()) + 1);
            ++it;
            continue;
          }
          // Taken back only if this client still has it; a device released or passed on since the
          // grant is left alone.
          for (auto& d : devices_)
            if (d.address == it->second && d.boundClient == c.index) kickLocked(d, events);
          it = c.kicks.erase(it);
        }
      }
      for (const auto& e : events) emit(e);
    }
    // Sends what the two steps above have queued, which would otherwise sit there during the wait.
    if (!flush(c)) break;
    if (!streamSome(c)) break;
    {
      std::lock_guard<std::mutex> lock(c.outMutex);
      // With stream messages left, the wait only glances at the input, so reading and streaming
      // take turns.
      if (c.streamLeft > 0) timeout = 0;
    }
    if (stopping_) break;
    // While reading is paused the input stays in the socket, but writes, delayed answers and kicks
    // go on.
    bool paused = readingPaused_;
    // Bytes that OpenSSL has already decrypted no longer make the socket readable, so poll alone
    // would leave them lying.
    bool readable = !paused && c.ssl && SSL_pending(c.ssl) > 0;
    if (c.carrier) {
      readable = c.carrier->wait(c.wake[0], !paused, timeout);
    } else if (!readable) {
      pollfd p[2] = {{c.fd, short(paused ? 0 : POLLIN), 0}, {c.wake[0], POLLIN, 0}};
      int r = poll(p, 2, timeout);
      if (r < 0 && errno != EINTR) break;
      if (p[1].revents & POLLIN) {
        char drain[64];
        // The pipe is non-blocking, so this ends when it is empty. Several wakes may collapse into
        // one, which is enough, as flush() takes the whole queue.
        while (::read(c.wake[0], drain, sizeof drain) > 0) {
        }
      }
      // A hang-up or an error counts as readable, so that the read below reports the end.
      readable = !paused && (p[0].revents & (POLLIN | POLLHUP | POLLERR));
    }
    if (!readable) continue;
    ssize_t got;
    if (c.carrier) {
      got = c.carrier->read(buf.data(), buf.size());
      if (got < 0) continue;
    } else if (c.ssl) {
      int r = SSL_read(c.ssl, buf.data(), int(buf.size()));
      got = r > 0 ? r : 0;
    } else {
      got = ::recv(c.fd, buf.data(), buf.size(), 0);
      if (got < 0 && errno == EINTR) continue;
    }
    if (got <= 0) break;
    if (options_.onBytes) options_.onBytes(c.index, buf.data(), size_t(got));
    c.in.insert(c.in.end(), buf.begin(), buf.begin() + got);

    bool bad = false;
    // One read may bring several frames or part of one; an incomplete frame stays in c.in until
    // more arrives.
    while (c.in.size() - c.inPos >= 8) {
      const uint8_t* h = &c.in[c.inPos];
      uint32_t cs = rd32(h), us = rd32(h + 4);
      // Checked before the data is waited for, so that a false length ends the connection at once
      // and does not make the buffer grow.
      if (cs > kMaxMessage || us > kMaxMessage || us < kHeader) {
        noteError("bad frame header " + std::to_string(cs) + "/" + std::to_string(us));
        bad = true;
        break;
      }
      // The first length is 0 for a raw frame, in which case the message length counts: 0 and 161
      // mean 8 + 161 bytes in all.
      size_t dataLen = cs ? cs : us;
      if (c.in.size() - c.inPos - 8 < dataLen) break;
      const uint8_t* data = h + 8;
      if (cs) {
        decoded.resize(us);
        int d = LZ4_decompress_safe(reinterpret_cast<const char*>(data), reinterpret_cast<char*>(decoded.data()),
                                    int(cs), int(us));
        // The block has to unpack to exactly the announced length; an error shows as a negative
        // result.
        if (d != int(us)) {
          noteError("bad LZ4 block: " + std::to_string(d) + " of " + std::to_string(us) + " bytes");
          bad = true;
          break;
        }
        data = decoded.data();
      }
      // Added in 64 bits, because 33 + 0xffffffff would wrap to 32 in 32 bits. After this test the
      // handlers can rely on the body length.
      if (uint64_t(kHeader) + rd32(data + 29) != us) {
        noteError("frame of " + std::to_string(us) + " bytes holds a message claiming " +
                  std::to_string(uint64_t(kHeader) + rd32(data + 29)));
        bad = true;
        break;
      }
      handleMessage(c, data, us);
      c.inPos += 8 + dataLen;
    }
    if (bad) break;
    if (c.inPos == c.in.size()) {
      c.in.clear();
      c.inPos = 0;
    } else if (c.inPos > (1u << 20)) {
      // Handled bytes are removed only once they exceed 1 MiB, so that the rest is not moved for
      // every small frame.
      c.in.erase(c.in.begin(), c.in.begin() + long(c.inPos));
      c.inPos = 0;
    }
  }
  // Answers to the messages before a bad frame or the end still go out, if the link allows.
  flush(c);
  if (c.carrier) {
    if (c.carrier->closeNotifySeen()) announce("CLOSE NOTIFY " + std::to_string(port_) + " " + std::to_string(c.index));
    c.carrier->finish();
  }
  if (c.ssl) SSL_shutdown(c.ssl);
  ::shutdown(c.fd, SHUT_RDWR);
  // Comes last, so the others see the devices free only when this connection is finished.
  for (const auto& e : releaseClientDevices(c)) emit(e);
}

// Writes the next slice of a stream job; the serving thread reads between
// slices, so both directions run at once.
bool SimHub::streamSome(Client& c) {
  uint32_t address, size;
  uint64_t n, tag;
  {
    std::lock_guard<std::mutex> lock(c.outMutex);
    if (c.streamLeft == 0) return true;
    address = c.streamAddress;
    size = c.streamSize;
    // About 1 MiB per slice: messages of 65536 bytes go 16 at a time, and one larger than 1 MiB
    // goes alone. The size is at least 33, so the division cannot fail.
    n = std::min<uint64_t>(c.streamLeft, std::max<uint64_t>(1, (1u << 20) / size));
    tag = c.streamTag;
    // The slice is taken off the job before it is written, as the lock is not held while writing
    // and stream() may set a new job meanwhile.
    c.streamLeft -= n;
    c.streamTag += n;
  }
  auto m = newMessage(14, size - uint32_t(kHeader), address);
  std::vector<uint8_t> joined;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t t = tag + i;
    // The tag fills the first 8 of the 20 bytes at offset 5 and rises by one per message, which
    // lets a receiver notice gaps. Each message is therefore encoded anew.
    std::memcpy(&m[5], &t, sizeof t);
    auto f = encodeFrame(m, options_);
    if (c.carrier && !options_.coalesce) {
      if (!write(c, f.data(), f.size())) return false;
      continue;
    }
    joined.insert(joined.end(), f.begin(), f.end());
  }
  // An empty buffer means that every frame has already been written on its own; false means that
  // the link is gone.
  return joined.empty() || write(c, joined.data(), joined.size());
}

}  // namespace simhub
