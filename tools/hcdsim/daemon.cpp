/*
 * Serves two Unix packet sockets in one directory from a single-threaded poll loop: one takes a
 * single client speaking a binary message protocol, the other takes text commands. Client messages
 * go through readClient to handle, which updates the plugged devices, the counters and the active
 * request run; messages to the client queue in out_ until flushClient sends them. A command is
 * answered at once or parked until its condition or deadline is met, and its answer closes the
 * connection. The simulated driver store lives in memory and is mirrored to text files by publish.
 * control() is the calling end: it sends one command, prints the answer and turns it into an exit
 * code.
 */
#include "tools/hcdsim/daemon.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <memory>
#include <poll.h>
#include <sstream>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "platform/hcd_linux.h"
#include "platform/net.h"
#include "platform/paths.h"

namespace hcdsim {

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// The controller's message header: type at 0, a 20-byte tag at 5, the
// address at 25 and the body length at 29, little-endian.
constexpr size_t HDR = 33;
constexpr size_t TAG = 5;
constexpr size_t ADDR = 25;
constexpr size_t LEN = 29;
// These offsets count from the start of the message, header included. The last two fields end
// exactly at the minimum size: 65713 + 2 = 65715 and 65715 + 4 = 65719.
constexpr size_t ATTACH_SIZE = 65719;
constexpr size_t ATTACH_CONN = 65713;
constexpr size_t ATTACH_SERVER = 65715;
constexpr uint8_t T_LOGIN = 3, T_LOGIN_ACK = 4, T_STOP = 5, T_STOPPED = 6, T_DETACH = 7,
                  T_ATTACH = 39, T_DEBUG = 46, T_COMMAND = 52;

constexpr const char* GUID_USB3 = "{cd0ba15e-1596-4bc3-8327-e94ee9ea84f1}";
// The usb2 mode uses two GUIDs: this one in the drivers file and GUID_HUB in the interfaces file.
// The usb3 mode uses one GUID for both.
constexpr const char* GUID_HCD = "{b95a5388-4167-4423-b021-fb7d8c2c8fde}";
constexpr const char* GUID_HUB = "{4bfc3844-3f9c-4953-bb49-42e6ef852027}";
// The drivers this simulator carries, one per mode (the INF's DriverVer).
constexpr const char* CARRIED_USB3 = "11/16/2018,18.15.19.112";
constexpr const char* CARRIED_USB2 = "09/30/2017,21.41.2.515";

// A packet has to fit the socket buffer whole, so this covers the largest body the "request"
// command accepts (0x900000), the 33-byte header and 65536 bytes of headroom.
constexpr int SOCKET_BUFFER = 0x900000 + 33 + 65536;

// Assembles the value byte by byte, so neither alignment nor host byte order matters: 02 01 00 00
// gives 258.
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
// Returns a zeroed message whose length field already matches its body; callers fill in tag and
// body but must not resize it.
Bytes message(uint8_t type, uint32_t address, uint32_t bodyLength) {
  Bytes m(HDR + bodyLength, 0);
  m[0] = type;
  put32(&m[ADDR], address);
  put32(&m[LEN], bodyLength);
  return m;
}

// Writes a temporary file next to the target and renames it over, so a reader finds either the old
// text or the complete new one. A short write counts as failure and leaves the target untouched.
bool writeAtomically(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close comes first in the condition so that the descriptor is released even when the write
  // failed.
  ok = ::close(fd) == 0 && ok;
  return ok && ::rename(tmp.c_str(), path.c_str()) == 0;
}

int listenOn(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equality is refused too, because the copy below includes the terminating zero.
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = tw::platform::openSocket(AF_UNIX, SOCK_SEQPACKET, 0);
  if (fd < 0) return -1;
  ::unlink(path.c_str());
  // The umask makes bind create the socket file with mode 0600 from the start, instead of leaving
  // it wider until the chmod. It is process-wide, so it is restored right after.
  mode_t old = ::umask(0177);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    tw::platform::closeSocket(fd);
    return -1;
  }
  // A peer may vanish between poll and accept; a blocking accept would then stall the whole loop.
  tw::platform::setNonBlocking(fd, true);
  return fd;
}

struct Device {
  uint8_t local;
  uint16_t connection;
  uint32_t server;
};

// Counts run for the life of the daemon and are not reset when a client reconnects.
struct Stats {
  unsigned logins = 0, stops = 0, protocolErrors = 0, misrouted = 0, unknownDetaches = 0,
           uncleanDisconnects = 0;
};

// One injected request run of the "request" command.
struct RequestRun {
  // The control connection parked until the run ends. sent doubles as the next sequence number,
  // and at most window requests are outstanding at once.
  int ctlFd = -1;
  uint8_t local = 0, type = 0;
  uint32_t count = 0, body = 0, window = 1;
  uint32_t runId = 0;
  uint32_t sent = 0, matched = 0, wrong = 0;
  std::map<uint32_t, Clock::time_point> outstanding;  // sequence -> sent at
  std::vector<double> rttUs;
  Clock::time_point deadline;
};

// A parked "wait-plugged" command. n is compared for equality, so having more devices than n does
// not satisfy it.
struct PluggedWait {
  int ctlFd;
  size_t n;
  Clock::time_point deadline;
};

class Daemon {
 public:
  explicit Daemon(const Options& o) : opt_(o) {}
  int run();

 private:
  bool publish();
  void unpublish();
  void acceptClient();
  void readClient();
  void flushClient();
  void dropClient();
  void handle(const Bytes& m);
  // Only queues the message; the loop in run() sends it later in the same round or when the socket
  // has room.
  void toClient(Bytes m) { out_.push_back(std::move(m)); }
  void acceptCtl();
  void handleCtl(int fd);
  void reply(int fd, const std::string& text);
  void pumpRequests();
  void checkWaits(bool expireAll);
  int pollTimeout() const;

  Options opt_;
  std::string sock_, ctlSock_;
  int listen_ = -1, ctl_ = -1, client_ = -1, sig_ = -1;
  bool stopSeen_ = false;
  std::deque<Bytes> out_;
  std::map<uint8_t, Device> plugged_;
  Stats stats_;
  // Every open control connection, parked ones included. A descriptor held by waits_ or run_ is
  // also in this list, so closing one means removing it from both places.
  std::vector<int> ctlClients_;
  std::vector<PluggedWait> waits_;
  std::unique_ptr<RequestRun> run_;
  // A new id for each run lets handle() tell a late reply to an earlier run from a current one.
  uint32_t nextRunId_ = 1;
  int largest_ = 0;

  // The device-setup store: installed driver per mode ("usb3", "usb2"; an
  // empty version is a node class without a driver), device nodes in
  // installation order, trusted publishers.
  struct Node {
    std::string hwid;
    bool interface = false;
  };
  std::map<std::string, std::string> drivers_;
  std::vector<Node> nodes_;
  std::vector<std::string> trusted_;
  bool storeCommand(int fd, const std::string& cmd, std::istringstream& in);
};

std::string modeOfHwid(const std::string& hwid) {
  return hwid == "ROOT\\TWHCD" ? "usb2" : "usb3";
}

// Rewrites the three store files from memory. A mode is listed in drivers when it has a driver
// entry or a node: the bare GUID line marks the class, and a second line with the version follows
// only when that version is not empty.
bool Daemon::publish() {
  std::string drivers, interfaces, nodes;
  for (const char* mode : {"usb3", "usb2"}) {
    const std::string checkGuid = std::string(mode) == "usb3" ? GUID_USB3 : GUID_HCD;
    auto d = drivers_.find(mode);
    bool node = std::any_of(nodes_.begin(), nodes_.end(),
                            [&](const Node& n) { return modeOfHwid(n.hwid) == mode; });
    if (d == drivers_.end() && !node) continue;
    drivers += checkGuid + "\n";
    if (d != drivers_.end() && !d->second.empty()) drivers += checkGuid + " " + d->second + "\n";
  }
  for (const auto& n : nodes_) {
    nodes += n.hwid + "\n";
    if (!n.interface) continue;
    const std::string line =
        std::string(modeOfHwid(n.hwid) == "usb3" ? GUID_USB3 : GUID_HUB) + " " + sock_ + "\n";
    // The line depends only on the mode, so two interface nodes of the same mode would otherwise
    // list the same socket twice.
    if (interfaces.find(line) == std::string::npos) interfaces += line;
  }
  return writeAtomically(opt_.dir + "/drivers", drivers) &&
         writeAtomically(opt_.dir + "/interfaces", interfaces) &&
         writeAtomically(opt_.dir + "/nodes", nodes);
}

// Returns false only for a command it does not know, with fd still open and unanswered. True means
// reply() has already closed fd. Branches that change the store and fall through share the publish
// and "ok" at the end.
bool Daemon::storeCommand(int fd, const std::string& cmd, std::istringstream& in) {
  std::string a, b;
  if (cmd == "install-driver") {
    if (!(in >> a >> b) || (a != "usb3" && a != "usb2")) return reply(fd, "ERROR bad command\n"), true;
    drivers_[a] = b;
  } else if (cmd == "remove-driver") {
    if (!(in >> a) || !drivers_.erase(a)) return reply(fd, "ERROR no driver of that mode\n"), true;
  } else if (cmd == "add-node") {
    int iface = 0;
    if (!(in >> a >> iface)) return reply(fd, "ERROR bad command\n"), true;
    auto it = std::find_if(nodes_.begin(), nodes_.end(), [&](const Node& n) { return n.hwid == a; });
    if (it == nodes_.end())
      nodes_.push_back({a, iface != 0});
    else
      it->interface = iface != 0;
  } else if (cmd == "remove-node") {
    if (!(in >> a)) return reply(fd, "ERROR bad command\n"), true;
    auto it = std::find_if(nodes_.begin(), nodes_.end(), [&](const Node& n) { return n.hwid == a; });
    if (it == nodes_.end()) return reply(fd, "ERROR no such node\n"), true;
    nodes_.erase(it);
    if (!publish()) return reply(fd, "ERROR cannot write the store\n"), true;
    // This command publishes for itself because its answer also has to tell whether a reboot is
    // wanted.
    return reply(fd, opt_.rebootOnRemove ? "ok reboot=1\n" : "ok reboot=0\n"), true;
  } else if (cmd == "trust") {
    // Takes the rest of the line, since a publisher name may contain spaces.
    std::getline(in >> std::ws, a);
    if (a.empty()) return reply(fd, "ERROR bad command\n"), true;
    // Adding a publisher that is already trusted replaces it, as a forced add does.
    if (std::find(trusted_.begin(), trusted_.end(), a) == trusted_.end()) trusted_.push_back(a);
  } else if (cmd == "state") {
    std::ostringstream out;
    for (const auto& [mode, ver] : drivers_) {
      size_t comma = ver.find(',');
      if (comma == std::string::npos)
        out << "driver " << mode << " none\n";
      else
        out << "driver " << mode << " " << ver.substr(comma + 1) << " dated " << ver.substr(0, comma) << "\n";
    }
    for (const auto& n : nodes_) out << "node " << n.hwid << (n.interface ? " interface" : "") << "\n";
    for (const auto& t : trusted_) out << "trusted " << t << "\n";
    std::string text = out.str();
    return reply(fd, text.empty() ? "empty\n" : text), true;
  } else {
    return false;
  }
  if (!publish()) return reply(fd, "ERROR cannot write the store\n"), true;
  reply(fd, "ok\n");
  return true;
}

// Failures are ignored, so this also serves a start that failed before all of these files existed.
void Daemon::unpublish() {
  for (const char* f : {"/drivers", "/interfaces", "/nodes", "/hcd.sock", "/ctl.sock"})
    ::unlink((opt_.dir + f).c_str());
}

int Daemon::run() {
  if (opt_.installed != "carried" && opt_.installed != "none" && opt_.installed != "empty" &&
      opt_.installed.find(',') == std::string::npos) {
    std::fprintf(stderr, "hcdsim: --installed wants DATE,VERSION, none or empty\n");
    return 2;
  }
  if (!tw::platform::ensureDir(opt_.dir, 0700)) {
    std::fprintf(stderr, "hcdsim: cannot create %s\n", opt_.dir.c_str());
    return 1;
  }
  // SIGTERM and SIGINT are blocked and read through a descriptor instead, so a stop request is one
  // more poll event and the cleanup after the loop runs as ordinary code.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  sig_ = ::signalfd(-1, &mask, SFD_CLOEXEC);
  sock_ = opt_.dir + "/hcd.sock";
  // "none" starts with neither driver nor node, while "empty" adds a node whose driver version is
  // the empty string.
  if (opt_.installed != "none") {
    const std::string mode = opt_.usb3 ? "usb3" : "usb2";
    drivers_[mode] = opt_.installed == "carried" ? (opt_.usb3 ? CARRIED_USB3 : CARRIED_USB2)
                     : opt_.installed == "empty" ? ""
                                                  : opt_.installed;
    nodes_.push_back({opt_.usb3 ? "ROOT\\TWUSB3HC" : "ROOT\\TWHCD", opt_.interfacePresent});
  }
  ctlSock_ = opt_.dir + "/ctl.sock";
  listen_ = listenOn(sock_);
  ctl_ = listenOn(ctlSock_);
  // publish() comes last, so the files name a socket that is already listening.
  if (sig_ < 0 || listen_ < 0 || ctl_ < 0 || !publish()) {
    std::fprintf(stderr, "hcdsim: cannot serve in %s: %s\n", opt_.dir.c_str(),
                 std::strerror(errno));
    unpublish();
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  for (;;) {
    // The first three slots are fixed; the client, if there is one, takes slot 3 and the control
    // connections follow. POLLOUT is requested only while messages are queued, as an idle writable
    // socket would wake poll endlessly.
    std::vector<pollfd> fds = {{sig_, POLLIN, 0}, {listen_, POLLIN, 0}, {ctl_, POLLIN, 0}};
    if (client_ >= 0)
      fds.push_back({client_, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0});
    size_t ctlBase = fds.size();
    for (int fd : ctlClients_) fds.push_back({fd, POLLIN, 0});
    int n = ::poll(fds.data(), fds.size(), pollTimeout());
    if (n < 0 && errno != EINTR) break;
    if (fds[0].revents) break;
    if (fds[1].revents) acceptClient();
    if (fds[2].revents) acceptCtl();
    // acceptClient may have set client_ in this very round, when slot 3 is not the client's.
    // ctlBase is 4 only if the client was there when the list was built.
    if (client_ >= 0 && ctlBase == 4 && fds[3].revents) {
      if (fds[3].revents & POLLOUT) flushClient();
      // Checked again because flushClient drops the client on a send error.
      if (client_ >= 0 && fds[3].revents & (POLLIN | POLLHUP | POLLERR)) readClient();
    }
    for (size_t i = ctlBase; i < fds.size(); ++i)
      if (fds[i].revents) handleCtl(fds[i].fd);
    // Runs after the reads, so replies that freed window slots are followed by new requests in the
    // same round, and the flush below sends them. The waits come last to see every attach and
    // detach of this round.
    pumpRequests();
    if (client_ >= 0 && !out_.empty()) flushClient();
    checkWaits(false);
  }
  // Waits still parked at shutdown get their timeout answer now instead of a silent close.
  checkWaits(true);
  if (client_ >= 0) tw::platform::closeSocket(client_);
  for (int fd : ctlClients_) tw::platform::closeSocket(fd);
  unpublish();
  return 0;
}

// Gives the time to the nearest deadline of a wait or run, or -1 to sleep until an event when
// there is none.
int Daemon::pollTimeout() const {
  Clock::time_point next = Clock::time_point::max();
  for (const auto& w : waits_) next = std::min(next, w.deadline);
  if (run_) next = std::min(next, run_->deadline);
  if (next == Clock::time_point::max()) return -1;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
  // The cast drops fractions, so 1 is added: with 0.4 ms left, poll sleeps 1 ms instead of
  // spinning at 0. The cap of 60000 only causes an early wakeup, after which the timeout is
  // computed again.
  return static_cast<int>(std::clamp<long long>(ms + 1, 0, 60000));
}

void Daemon::acceptClient() {
  int fd = tw::platform::acceptSocket(listen_, nullptr, nullptr);
  if (fd < 0) return;
  if (client_ >= 0) {
    // One client at a time.
    tw::platform::closeSocket(fd);
    return;
  }
  largest_ = tw::platform::raiseSocketBuffers(fd, SOCKET_BUFFER) - 32;
  tw::platform::setNonBlocking(fd, true);
  client_ = fd;
  // plugged_ is not cleared here: devices left by a client that sent a stop before leaving are
  // still listed for the next one.
  stopSeen_ = false;
  out_.clear();
}

void Daemon::dropClient() {
  // Leaving without a stop message counts as unclean and unplugs everything; after a stop the
  // device table survives the disconnect.
  if (!stopSeen_) {
    ++stats_.uncleanDisconnects;
    plugged_.clear();
  }
  tw::platform::closeSocket(client_);
  client_ = -1;
  out_.clear();
}

void Daemon::readClient() {
  // The cap keeps a busy client from starving signals and control commands; whatever is left makes
  // the next poll return at once.
  for (int i = 0; i < 512 && client_ >= 0; ++i) {
    // With MSG_PEEK and MSG_TRUNC this returns the full length of the next packet without
    // consuming it, so the buffer can be sized exactly. Reading into a smaller one would lose the
    // rest of the packet.
    ssize_t size = ::recv(client_, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (size < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (size <= 0) {
      dropClient();
      return;
    }
    Bytes m(static_cast<size_t>(size));
    ssize_t got = ::recv(client_, m.data(), m.size(), MSG_DONTWAIT);
    if (got != size) {
      dropClient();
      return;
    }
    handle(m);
  }
}

// A packet socket takes a message whole or not at all, so there is no partial progress to track.
// When the socket is full the message stays at the front and order is kept.
void Daemon::flushClient() {
  while (client_ >= 0 && !out_.empty()) {
    const Bytes& m = out_.front();
    ssize_t n = ::send(client_, m.data(), m.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR || errno == ENOBUFS)) return;
    if (n < 0) {
      dropClient();
      return;
    }
    out_.pop_front();
  }
}

void Daemon::handle(const Bytes& m) {
  // The size test must come first, as the length field is read from the header. The sum is 64-bit
  // because a length of 0xffffffff plus 33 would wrap to 32 in 32 bits.
  if (m.size() < HDR || HDR + uint64_t(get32(&m[LEN])) != m.size()) {
    ++stats_.protocolErrors;
    return;
  }
  const uint8_t type = m[0];
  const uint32_t address = get32(&m[ADDR]);
  const bool control = type == T_LOGIN || type == T_STOP || type == T_DEBUG || type == T_COMMAND;
  // Control messages belong to address 0 and all others to 4 through 254. A misrouted message is
  // only counted here and still goes on to the switch.
  if (control ? address != 0 : (address < 4 || address > 254)) ++stats_.misrouted;
  switch (type) {
    case T_LOGIN:
      ++stats_.logins;
      if (opt_.loginAck) {
        Bytes ack = message(T_LOGIN_ACK, 0, 2);
        // The body starts at 33, so the protocol number goes into its second byte.
        ack[34] = static_cast<uint8_t>(opt_.protocol);
        toClient(std::move(ack));
      }
      return;
    case T_STOP:
      ++stats_.stops;
      stopSeen_ = true;
      if (opt_.stopAck) toClient(message(T_STOPPED, 0, 0));
      return;
    case T_ATTACH:
      if (m.size() < ATTACH_SIZE || address < 4 || address > 254) {
        ++stats_.protocolErrors;
      } else {
        // A second attach for the same address replaces the earlier device.
        plugged_[uint8_t(address)] = Device{uint8_t(address),
                                            uint16_t(m[ATTACH_CONN] | m[ATTACH_CONN + 1] << 8),
                                            get32(&m[ATTACH_SERVER])};
      }
      return;
    case T_DETACH:
      // The range test precedes the narrowing, since address 260 would become 4 and unplug the
      // wrong device.
      if (address > 255 || !plugged_.erase(uint8_t(address))) ++stats_.unknownDetaches;
      return;
    case T_DEBUG:
    case T_COMMAND:
      return;
    default:
      break;
  }
  // A reply to an injected request carries its tag back.
  if (!run_) return;
  // Reads back the tag words pumpRequests wrote. A reply counts as wrong if it has another run's
  // id, an unknown sequence number or another address; a duplicate does too, because the first
  // match removed its sequence number.
  const uint32_t runId = get32(&m[TAG]);
  const uint32_t seq = get32(&m[TAG + 4]);
  auto it = run_->outstanding.find(seq);
  if (runId != run_->runId || it == run_->outstanding.end() || address != run_->local) {
    ++run_->wrong;
    return;
  }
  run_->rttUs.push_back(
      std::chrono::duration<double, std::micro>(Clock::now() - it->second).count());
  run_->outstanding.erase(it);
  ++run_->matched;
}

// Tops up the window, then ends the run once all requests are matched, the deadline has passed or
// the client is gone. The last two answer "ERROR incomplete" with the figures so far.
void Daemon::pumpRequests() {
  if (!run_) return;
  RequestRun& r = *run_;
  while (client_ >= 0 && r.sent < r.count && r.outstanding.size() < r.window) {
    Bytes m = message(r.type, r.local, r.body);
    put32(&m[TAG], r.runId);
    put32(&m[TAG + 4], r.sent);
    put32(&m[TAG + 8], 0x68636473);  // "hcds"
    // The pattern varies with position and sequence number: request 2 starts with 2, 33, 64.
    for (uint32_t i = 0; i < r.body; ++i) m[HDR + i] = uint8_t(i * 31 + r.sent);
    // The clock starts when the message is queued, so the measured time includes its wait in out_.
    r.outstanding[r.sent] = Clock::now();
    ++r.sent;
    toClient(std::move(m));
  }
  bool done = r.matched == r.count;
  if (!done && Clock::now() < r.deadline && client_ >= 0) return;
  std::vector<double> v = r.rttUs;
  std::sort(v.begin(), v.end());
  auto pct = [&](double p) {
    if (v.empty()) return 0.0;
    // Rounds to the nearest rank: with 100 samples, 0.99 * 99 + 0.5 = 98.51 picks index 98.
    return v[std::min(v.size() - 1, static_cast<size_t>(p * double(v.size() - 1) + 0.5))];
  };
  char text[256];
  std::snprintf(text, sizeof text, "%smatched %u\nwrong %u\nmedian_us %.1f\np99_us %.1f\n",
                done ? "" : "ERROR incomplete\n", r.matched, r.wrong, pct(0.5), pct(0.99));
  reply(r.ctlFd, text);
  // r refers into run_, so the reset has to follow the last use of r.
  run_.reset();
}

void Daemon::checkWaits(bool expireAll) {
  auto now = Clock::now();
  for (auto it = waits_.begin(); it != waits_.end();) {
    // The count is tested before the deadline, so a wait met in the round it expires still gets
    // "ok".
    if (plugged_.size() == it->n) {
      reply(it->ctlFd, "ok\n");
    } else if (expireAll || now >= it->deadline) {
      reply(it->ctlFd, "ERROR timeout: " + std::to_string(plugged_.size()) + " plugged\n");
    } else {
      ++it;
      continue;
    }
    it = waits_.erase(it);
  }
}

void Daemon::acceptCtl() {
  int fd = tw::platform::acceptSocket(ctl_, nullptr, nullptr);
  if (fd < 0) return;
  if (ctlClients_.size() >= 16) {
    tw::platform::closeSocket(fd);
    return;
  }
  ctlClients_.push_back(fd);
}

// Sends the single answer a control connection gets and closes it. Callers must not use fd
// afterwards, and must drop any wait or run that still holds it.
void Daemon::reply(int fd, const std::string& text) {
  tw::platform::sendSome(fd, text.data(), text.size());
  tw::platform::closeSocket(fd);
  ctlClients_.erase(std::remove(ctlClients_.begin(), ctlClients_.end(), fd), ctlClients_.end());
}

void Daemon::handleCtl(int fd) {
  // A parked command's socket becomes readable only when its caller goes away.
  bool parked = (run_ && run_->ctlFd == fd) ||
                std::any_of(waits_.begin(), waits_.end(),
                            [&](const PluggedWait& w) { return w.ctlFd == fd; });
  char buf[4096];
  ssize_t n = tw::platform::recvSome(fd, buf, sizeof buf - 1);
  // Anything more a parked caller sends is read and discarded; only its disconnect matters, and
  // that cancels its run or wait.
  if (parked) {
    if (n <= 0) {
      if (run_ && run_->ctlFd == fd) run_.reset();
      waits_.erase(std::remove_if(waits_.begin(), waits_.end(),
                                  [&](const PluggedWait& w) { return w.ctlFd == fd; }),
                   waits_.end());
      tw::platform::closeSocket(fd);
      ctlClients_.erase(std::remove(ctlClients_.begin(), ctlClients_.end(), fd),
                        ctlClients_.end());
    }
    return;
  }
  if (n <= 0) {
    tw::platform::closeSocket(fd);
    ctlClients_.erase(std::remove(ctlClients_.begin(), ctlClients_.end(), fd), ctlClients_.end());
    return;
  }
  buf[n] = 0;
  std::istringstream in(buf);
  std::string cmd;
  in >> cmd;
  std::ostringstream out;
  if (cmd == "plugged") {
    for (const auto& [local, d] : plugged_) {
      char line[96];
      std::snprintf(line, sizeof line, "local=%u connection=%u server=0x%08x\n", d.local,
                    d.connection, d.server);
      out << line;
    }
    if (plugged_.empty()) out << "none\n";
    reply(fd, out.str());
  } else if (cmd == "stats") {
    out << "logins " << stats_.logins << "\nstops " << stats_.stops << "\nprotocol_errors "
        << stats_.protocolErrors << "\nmisrouted " << stats_.misrouted << "\nunknown_detaches "
        << stats_.unknownDetaches << "\nunclean_disconnects " << stats_.uncleanDisconnects
        << "\nlargest_message " << largest_ << "\nclient " << (client_ >= 0 ? 1 : 0) << "\n";
    reply(fd, out.str());
  } else if (cmd == "wait-plugged") {
    size_t count = 0;
    long ms = 0;
    if (!(in >> count >> ms)) return reply(fd, "ERROR bad command\n");
    waits_.push_back({fd, count, Clock::now() + std::chrono::milliseconds(ms)});
    // Answers at once when the count already holds, without waiting for another event.
    checkWaits(false);
  } else if (cmd == "request") {
    unsigned local = 0, type = 0, count = 0, body = 0, window = 1;
    if (!(in >> local >> type >> count >> body >> window) || local > 255 || type > 255 ||
        count == 0 || body > 0x900000 || window == 0)
      return reply(fd, "ERROR bad command\n");
    // There is a single run_ slot, so a second run is refused rather than queued.
    if (run_) return reply(fd, "ERROR a request run is active\n");
    if (client_ < 0) return reply(fd, "ERROR no client connected\n");
    run_ = std::make_unique<RequestRun>();
    run_->ctlFd = fd;
    run_->local = uint8_t(local);
    run_->type = uint8_t(type);
    run_->count = count;
    run_->body = body;
    run_->window = window;
    run_->runId = nextRunId_++;
    run_->deadline = Clock::now() + std::chrono::seconds(60);
    pumpRequests();
  } else if (!storeCommand(fd, cmd, in)) {
    reply(fd, "ERROR unknown command\n");
  }
}

}  // namespace

int runDaemon(const Options& options) { return Daemon(options).run(); }

// Returns 0 only when an answer arrived that does not begin with ERROR. One receive is enough
// because the daemon sends each answer as one packet.
int control(const std::string& dir, const std::string& command, int timeoutMs) {
  std::string path = dir + "/ctl.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return 1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = tw::platform::openSocket(AF_UNIX, SOCK_SEQPACKET, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "hcdsim: no simulator answers at %s (%s)\n", path.c_str(),
                 std::strerror(errno));
    if (fd >= 0) tw::platform::closeSocket(fd);
    return 1;
  }
  tw::platform::sendSome(fd, command.data(), command.size());
  if (tw::platform::waitReadable(fd, timeoutMs) != tw::platform::WaitResult::Ready) {
    std::fprintf(stderr, "hcdsim: no answer to \"%s\"\n", command.c_str());
    tw::platform::closeSocket(fd);
    return 1;
  }
  std::vector<char> buf(65536);
  ssize_t n = tw::platform::recvSome(fd, buf.data(), buf.size() - 1);
  tw::platform::closeSocket(fd);
  if (n <= 0) {
    std::fprintf(stderr, "hcdsim: the simulator closed without an answer\n");
    return 1;
  }
  std::string text(buf.data(), static_cast<size_t>(n));
  std::fputs(text.c_str(), stdout);
  // rfind with position 0 tests only the start of the text, so an ERROR further down does not
  // count as failure.
  return text.rfind("ERROR", 0) == 0 ? 1 : 0;
}

}  // namespace hcdsim
