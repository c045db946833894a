// A bare client (its own framing, no compression) against simhub: what the
// server answers for each device scenario, and what the program prints.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "tools/simhub/simhub.h"

namespace {

struct Msg {
  uint8_t type = 0;
  uint32_t address = 0;
  std::vector<uint8_t> bytes;  // the whole message
  int32_t status() const { return bytes.size() >= 37 ? int32_t(le32(37 - 4)) : INT32_MIN; }
  uint32_t le32(size_t off) const {
    return uint32_t(bytes[off]) | uint32_t(bytes[off + 1]) << 8 | uint32_t(bytes[off + 2]) << 16 |
           uint32_t(bytes[off + 3]) << 24;
  }
  // Device reports.
  uint32_t deviceAddress() const { return le32(165); }
  bool inUse() const { return (bytes[169] & 2) != 0; }
  bool gone() const { return bytes[169] == 0; }
  std::string nickname() const { return std::string(reinterpret_cast<const char*>(&bytes[190])); }
  std::array<uint8_t, 16> bound() const {
    std::array<uint8_t, 16> u{};
    std::memcpy(u.data(), &bytes[170], 16);
    return u;
  }
};

class RawClient {
 public:
  explicit RawClient(int port, bool v6 = false) {
    fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(uint16_t(port));
      a.sin6_addr = in6addr_loopback;
      connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(uint16_t(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }

  void send(uint8_t type, uint32_t address, const std::vector<uint8_t>& body = {}) {
    std::vector<uint8_t> f(8 + 33, 0);
    put32(f, 4, uint32_t(33 + body.size()));
    f[8] = type;
    put32(f, 8 + 25, address);
    put32(f, 8 + 29, uint32_t(body.size()));
    f.insert(f.end(), body.begin(), body.end());
    ASSERT_EQ(::send(fd_, f.data(), f.size(), MSG_NOSIGNAL), ssize_t(f.size()));
  }
  // The next message, or type 255 after ms without one.
  Msg next(int ms = 30000) {
    Msg m;
    m.type = 255;
    std::vector<uint8_t> h;
    if (!readN(h, 8, ms)) return m;
    uint32_t size = get32(&h[4]);
    EXPECT_EQ(get32(&h[0]), 0u) << "uncompressed frames only";
    if (size < 33 || !readN(m.bytes, size, ms)) return m;
    m.type = m.bytes[0];
    m.address = get32(&m.bytes[25]);
    return m;
  }
  // Hello and protocol ready; returns the device reports of the first list.
  std::vector<Msg> join(size_t devices) {
    send(0, 0, std::vector<uint8_t>(128, 'u'));
    Msg r = next();
    EXPECT_EQ(r.type, 1);
    if (r.bytes.size() >= 217) std::memcpy(uuid.data(), &r.bytes[201], 16);
    send(9, 0);
      return take(devices);
  }
  // The next n messages (fewer after a silence of ms).
  std::vector<Msg> take(size_t n, int ms = 30000) {
    std::vector<Msg> got;
    while (got.size() < n) {
      Msg m = next(ms);
      if (m.type == 255) break;
      got.push_back(m);
    }
    return got;
  }
  // Everything the server sent before it answered a ping.
  std::vector<Msg> drain() {
    send(10, 0);
    std::vector<Msg> got;
    for (Msg m = next(); m.type != 11 && m.type != 255; m = next()) got.push_back(m);
    return got;
  }
  std::array<uint8_t, 16> uuid{};

 private:
  static void put32(std::vector<uint8_t>& f, size_t off, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) f[off + i] = uint8_t(v >> (8 * i));
  }
  static uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  }
  bool readN(std::vector<uint8_t>& out, size_t n, int ms) {
    out.resize(n);
    size_t got = 0;
    while (got < n) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, ms) <= 0) return false;
      ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) return false;
      got += size_t(r);
    }
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
};

std::vector<uint8_t> passwordBody(const std::string& typed) {
  size_t slash = typed.find('\\');
  std::string pw = slash == std::string::npos ? typed : typed.substr(slash + 1);
  std::string digest = simhub::md5Hex(pw);
  std::vector<uint8_t> body(digest.begin(), digest.end());
  if (slash != std::string::npos) body.insert(body.end(), typed.begin(), typed.begin() + long(slash));
  return body;
}

simhub::Options withDevices(std::vector<std::string> specs) {
  simhub::Options o;
  o.deviceSpecs = std::move(specs);
  return o;
}

}  // namespace

TEST(SimhubScenario, TextFormsAndErrors) {
  struct Case {
    const char* text;
    bool ok;
    int32_t status;
    const char* password;
    bool needsUser;
    int kick;
  };
  const Case cases[] = {
      {"grant", true, 1, "", false, -1},
      {"refuse=1", true, -1, "", false, -1},
      {"refuse=4", true, -4, "", false, -1},
      {"refuse=6", true, -7, "", false, -1},
      {"refuse=7", true, -8, "", false, -1},
      {"status=-5", true, -5, "", false, -1},
      {"defer", true, -6, "", false, -1},
      {"password=pw,kick=250", true, 1, "pw", false, 250},
      {"userpassword=bob\\s3", true, 1, "s3", true, -1},
      {"refuse=5", false, 0, "", false, -1},
      {"refuse=", false, 0, "", false, -1},
      {"password=", false, 0, "", false, -1},
      {"userpassword=nobackslash", false, 0, "", false, -1},
      {"kick=-1", false, 0, "", false, -1},
      {"grant,", false, 0, "", false, -1},
      {"explode", false, 0, "", false, -1},
  };
  for (const auto& c : cases) {
    simhub::Device d;
    std::string error;
    EXPECT_EQ(simhub::applyScenario(d, c.text, error), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_NE(error, "") << c.text;
      EXPECT_EQ(d.attachStatus, 1) << c.text << ": a bad text changes nothing";
      continue;
    }
    EXPECT_EQ(d.attachStatus, c.status) << c.text;
    EXPECT_EQ(d.password, c.password) << c.text;
    EXPECT_EQ(d.needsUser, c.needsUser) << c.text;
    EXPECT_EQ(d.kickAfterMs, c.kick) << c.text;
  }
  simhub::Device d = simhub::defaultDevice(0);
  std::string error;
  ASSERT_TRUE(simhub::parseDevice(d, "vid=abcd,pid=12,serial=SN 1;x,product=Pad,address=0x20,refuse=4", error)) << error;
  EXPECT_EQ(d.idVendor, 0xabcd);
  EXPECT_EQ(d.idProduct, 0x12);
  EXPECT_EQ(d.serial, "SN 1;x");
  EXPECT_EQ(d.product, "Pad");
  EXPECT_EQ(d.vendor, "SimVendor");
  EXPECT_EQ(d.address, 0x20u);
  EXPECT_EQ(d.attachStatus, -4);
  EXPECT_FALSE(simhub::parseDevice(d, "vid=xyz", error));

  // Command line: devices from --devices come first, --device after them.
  std::vector<std::string> args = {"simhub", "--devices", "2", "--device", "serial=Z,password=pw", "--scenario",
                                   "2:refuse=6"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  simhub::Options o;
  ASSERT_TRUE(simhub::parseArgs(int(argv.size()), argv.data(), o, error)) << error;
  simhub::SimHub hub(o);
  ASSERT_EQ(hub.startError(), "");
  auto devices = hub.devices();
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].attachStatus, 1);
  EXPECT_EQ(devices[1].attachStatus, -7);
  EXPECT_EQ(devices[2].serial, "Z");
  EXPECT_EQ(devices[2].address, 0x1002u);
  EXPECT_EQ(devices[2].password, "pw");

  o.scenarios = {{4, "grant"}};
  simhub::SimHub none(o);
  EXPECT_EQ(none.startError(), "no device 4 for a scenario");
  for (const char* bad : {"0:grant", "2", "2:nope", "x:grant"}) {
    std::vector<std::string> a2 = {"simhub", "--scenario", bad};
    std::vector<char*> v2;
    for (auto& a : a2) v2.push_back(&a[0]);
    simhub::Options o2;
    EXPECT_FALSE(simhub::parseArgs(int(v2.size()), v2.data(), o2, error)) << bad;
  }
}

// Grant, refusals, deferral: what the user and a second client are told.
TEST(SimhubScenario, UseAnswersAndInUseReports) {
  simhub::SimHub hub(withDevices({"address=1", "address=2,refuse=6", "address=3,refuse=4", "address=4,defer"}));
  ASSERT_EQ(hub.startError(), "");
  RawClient a(hub.port()), b(hub.port());
  auto list = a.join(4);
  for (const auto& m : list) EXPECT_EQ(m.type, 16);
  b.join(4);
  ASSERT_TRUE(hub.waitForReady(2, 30000));

  a.send(25, 1);
  auto got = a.drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, 39);
  EXPECT_EQ(got[0].status(), 1);
  EXPECT_GE(got[0].bytes.size(), 65719u);
  EXPECT_EQ(got[1].type, 16);
  EXPECT_TRUE(got[1].inUse());
  EXPECT_EQ(got[1].bound(), a.uuid);
  auto seen = b.drain();
  ASSERT_EQ(seen.size(), 1u) << "the other client hears of the use";
  EXPECT_TRUE(seen[0].inUse());
  EXPECT_EQ(seen[0].bound(), a.uuid);

  // Someone else's device, and the three refusals: an answer, no report.
  const std::pair<uint32_t, int32_t> refusals[] = {{1, -1}, {2, -7}, {3, -4}, {4, -6}};
  for (const auto& r : refusals) {
    b.send(25, r.first);
    got = b.drain();
    ASSERT_EQ(got.size(), 1u) << r.first;
    EXPECT_EQ(got[0].type, 39);
    EXPECT_EQ(got[0].address, r.first);
    EXPECT_EQ(got[0].status(), r.second);
    EXPECT_EQ(got[0].bytes.size(), 37u);
  }
  EXPECT_TRUE(a.drain().empty());

  // Stopping frees the device; so does its user going away.
  a.send(35, 1);
  got = a.drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, 7);
  EXPECT_FALSE(got[1].inUse());
  b.drain();
  {
    RawClient gone(hub.port());
    gone.join(4);
    gone.send(25, 1);
    ASSERT_EQ(gone.drain().at(0).status(), 1);
  }
  ASSERT_TRUE(hub.waitForDevice(1, false, 30000));
  seen = b.drain();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].inUse());
  EXPECT_FALSE(seen[1].inUse());

  auto events = hub.events();
  EXPECT_NE(std::find(events.begin(), events.end(), "USE " + std::to_string(hub.port()) + " 2 2 -7"), events.end());
}

TEST(SimhubScenario, PasswordsAreCheckedAndCounted) {
  simhub::SimHub hub(withDevices({"address=7,password=pw", "address=8,userpassword=bob\\s3"}));
  RawClient c(hub.port());
  c.join(2);
  struct Step {
    uint8_t type;
    uint32_t address;
    std::string typed;
    int32_t status;  // answer status; 1 comes with an in-use report
  };
  const Step steps[] = {
      {25, 7, "", -7}, {66, 7, "wrong", -7}, {66, 7, "pw", 1},  {35, 7, "", 0},  {25, 7, "", -7},
      {25, 8, "", -8}, {66, 8, "s3", -8},    {66, 8, "eve\\s3", -8}, {66, 8, "bob\\s3", 1},
  };
  for (const auto& s : steps) {
    c.send(s.type, s.address, s.type == 66 ? passwordBody(s.typed) : std::vector<uint8_t>{});
    auto got = c.drain();
    ASSERT_FALSE(got.empty()) << s.typed;
    EXPECT_EQ(got[0].status(), s.status) << int(s.type) << " " << s.typed;
    EXPECT_EQ(got.size(), s.status == 1 || s.type == 35 ? 2u : 1u) << int(s.type) << " " << s.typed;
  }
  auto devices = hub.devices();
  EXPECT_EQ(devices[0].passwordMessages, 2);
  EXPECT_EQ(devices[1].passwordMessages, 3);
  EXPECT_EQ(devices[1].boundClient, 1);
}

// Unignore and the reverse add and remove change what later answers list,
// and each is one line of what happened.
TEST(SimhubScenario, ListsFollowUnignoreAndReverseChanges) {
  simhub::Options o;
  o.ignoredList = "4d8/101,1234/5678/ABC";
  o.reverseList = "10.0.0.5:7573";
  simhub::SimHub hub(o);
  RawClient c(hub.port());
  c.join(0);
  auto text = [](const std::string& t) {
    std::vector<uint8_t> body(t.begin(), t.end());
    body.push_back(0);
    return body;
  };
  auto listed = [&](uint8_t ask) {
    c.send(ask, 0);
    Msg m = c.next();
    EXPECT_EQ(m.type, ask + 1);
    return std::string(reinterpret_cast<const char*>(&m.bytes[33]));
  };
  EXPECT_EQ(listed(78), "4d8/101,1234/5678/ABC");
  EXPECT_EQ(listed(64), "10.0.0.5:7573");
  c.send(80, 0, text("4d8/101"));
  c.send(62, 0, text("host:7000"));
  c.send(62, 0, text("host:7000"));
  c.send(63, 0, text("10.0.0.5:7573"));
  EXPECT_EQ(listed(78), "1234/5678/ABC");
  EXPECT_EQ(listed(64), "host:7000");
  std::vector<std::string> lines;
  for (const std::string& e : hub.events())
    if (e.rfind("UNIGNORE", 0) == 0 || e.rfind("REVERSE", 0) == 0) lines.push_back(e);
  const std::string who = std::to_string(hub.port()) + " 1 ";
  EXPECT_EQ(lines, (std::vector<std::string>{"UNIGNORE " + who + "4d8/101", "REVERSE ADD " + who + "host:7000",
                                             "REVERSE ADD " + who + "host:7000",
                                             "REVERSE REMOVE " + who + "10.0.0.5:7573"}));
}

// A nickname request renames the device in every client's next report; an
// ignore request takes the devices it covers from their user, reports them
// gone and lists them as ignored, until an unignore brings them back. One
// printed line each.
TEST(SimhubScenario, NicknameAndIgnoreRequestsActAsAHubDoes) {
  simhub::SimHub hub(withDevices({"address=5,vid=abcd,pid=12,serial=S5", "address=6,vid=abcd,pid=13"}));
  RawClient c(hub.port()), other(hub.port());
  c.join(2);
  other.join(2);
  auto nickname = [](uint16_t vid, uint16_t pid, uint32_t address, const std::string& nick) {
    std::vector<uint8_t> body(200, 0);
    body[0] = uint8_t(vid), body[1] = uint8_t(vid >> 8), body[2] = uint8_t(pid), body[3] = uint8_t(pid >> 8);
    for (int i = 0; i < 4; ++i) body[4 + i] = uint8_t(address >> (8 * i));
    std::copy(nick.begin(), nick.end(), body.begin() + 8);
    return body;
  };
  auto ignore = [](uint16_t vid, uint16_t pid, const std::string& serial) {
    std::vector<uint8_t> body(133, 0);
    body[0] = uint8_t(vid), body[1] = uint8_t(vid >> 8), body[2] = uint8_t(pid), body[3] = uint8_t(pid >> 8);
    body[4] = serial.empty() ? 0 : 1;
    std::copy(serial.begin(), serial.end(), body.begin() + 5);
    return body;
  };
  auto listed = [&c] {
    c.send(78, 0);
    Msg m = c.next();
    EXPECT_EQ(m.type, 79);
    return std::string(reinterpret_cast<const char*>(&m.bytes[33]));
  };

  c.send(42, 0, nickname(0xabcd, 0x12, 5, "Scan\nner"));
  for (RawClient* r : {&c, &other}) {
    auto got = r->drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, 16);
    EXPECT_EQ(got[0].deviceAddress(), 5u);
    EXPECT_EQ(got[0].nickname(), "Scan\nner");
  }
  c.send(42, 0, nickname(0xabcd, 0x12, 5, ""));  // the nickname taken away
  auto got = c.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].nickname(), "");
  c.send(42, 0, nickname(0xabcd, 0x12, 99, "x"));  // no such device
  c.send(42, 0, nickname(0xabcd, 99, 5, "x"));   // not the device at that address
  EXPECT_TRUE(c.drain().empty());
  c.send(42, 0, nickname(0xffff, 0xffff, 6, "By address"));
  got = c.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].deviceAddress(), 6u);
  EXPECT_EQ(got[0].nickname(), "By address");

  // The device in use by c is taken back from it, then reported gone. In
  // use, it names its user's address: link-local, with the device address.
  c.send(25, 6);
  auto use = c.take(2);
  ASSERT_EQ(use.size(), 2u);
  ASSERT_TRUE(use[1].inUse());
  const std::vector<uint8_t> v6(use[1].bytes.begin() + 323, use[1].bytes.begin() + 339);
  EXPECT_EQ(v6, (std::vector<uint8_t>{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6}));
  other.drain();
  // (Each drain answers after what its own requests caused: the asking
  // client is drained first, so the others' reports are queued by then.)
  other.send(61, 0, ignore(0xabcd, 0x13, ""));
  got = other.drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[1].gone());
  got = c.drain();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].type, 7);
  EXPECT_EQ(got[0].status(), 2);
  EXPECT_FALSE(got[1].inUse());
  EXPECT_TRUE(got[2].gone());
  EXPECT_EQ(got[2].deviceAddress(), 6u);
  EXPECT_EQ(listed(), "1234/5678/,abcd/ef01/SER,abcd/13");
  c.send(25, 6);
  EXPECT_EQ(c.next().status(), -1);
  RawClient late(hub.port());
  auto list = late.join(1);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].deviceAddress(), 5u);
  EXPECT_TRUE(late.drain().empty());

  // Only the serial named: the device with that serial goes.
  c.send(61, 0, ignore(0xabcd, 0x12, "S5"));
  EXPECT_EQ(c.drain().size(), 1u);
  got = late.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].gone());
  EXPECT_EQ(listed(), "1234/5678/,abcd/ef01/SER,abcd/13,abcd/12/S5");

  // Unignored, a device comes back to every client.
  std::vector<uint8_t> entry{'a', 'b', 'c', 'd', '/', '1', '3', 0};
  c.send(80, 0, entry);
  EXPECT_EQ(c.drain().size(), 1u);
  got = late.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].deviceAddress(), 6u);
  EXPECT_FALSE(got[0].gone());

  std::vector<std::string> lines;
  for (const std::string& e : hub.events())
    if (e.rfind("NICKNAME", 0) == 0 || e.rfind("IGNORE", 0) == 0) lines.push_back(e);
  const std::string who = std::to_string(hub.port()) + " ";
  EXPECT_EQ(lines, (std::vector<std::string>{"NICKNAME " + who + "1 5 Scan.ner", "NICKNAME " + who + "1 5 ",
                                             "NICKNAME " + who + "1 99 no such device",
                                             "NICKNAME " + who + "1 5 no such device",
                                             "NICKNAME " + who + "1 6 By address", "IGNORE " + who + "2 abcd/13",
                                             "IGNORE " + who + "1 abcd/12/S5"}));
  EXPECT_TRUE(hub.errors().empty());
}

TEST(SimhubScenario, KickTellsTheUserThenReportsFree) {
  simhub::SimHub hub(withDevices({"address=5,kick=50", "address=6"}));
  RawClient c(hub.port()), other(hub.port());
  c.join(2);
  other.join(2);
  c.send(25, 5);
  auto got = c.take(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].status(), 1);
  EXPECT_TRUE(got[1].inUse());
  EXPECT_EQ(got[2].type, 7);
  EXPECT_EQ(got[2].status(), 2);
  EXPECT_EQ(got[3].type, 16);
  EXPECT_FALSE(got[3].inUse());
  EXPECT_TRUE(hub.waitForDevice(5, false, 30000));

  // Taken back on request; a free device cannot be.
  c.send(25, 6);
  ASSERT_TRUE(hub.waitForDevice(6, true, 30000));
  EXPECT_TRUE(hub.kick(6));
  EXPECT_FALSE(hub.kick(6));
  got = c.drain();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2].status(), 2);
  EXPECT_FALSE(got[3].inUse());
  EXPECT_EQ(other.drain().size(), 4u) << "in use, free, in use, free";
}

TEST(SimhubModes, DriverEchoAnswersEachRequestWithItsPair) {
  simhub::Options o;
  o.mode = simhub::Mode::DriverEcho;
  o.echoReplySize = 100;
  simhub::SimHub hub(o);
  RawClient c(hub.port());
  c.join(0);
  const std::pair<uint8_t, uint8_t> pairs[] = {{13, 14}, {18, 19}, {20, 21}, {22, 23}, {51, 23}, {26, 27}, {50, 27},
                                               {28, 29}, {30, 31}, {33, 34}, {59, 60}, {36, 37}, {77, 37}};
  for (const auto& p : pairs) {
    std::vector<uint8_t> body(10, 0);
    c.send(p.first, 0x42, body);
    Msg r = c.next();
    EXPECT_EQ(r.type, p.second) << int(p.first);
    EXPECT_EQ(r.address, 0x42u);
    EXPECT_EQ(r.bytes.size(), 100u);
  }
  c.send(17, 0);  // no pair: recorded, not answered
  EXPECT_TRUE(c.drain().empty());

  // A plain hub answers and records, but leaves isochronous transfers alone.
  simhub::SimHub plain{simhub::Options{}};
  RawClient p(plain.port());
  p.join(0);
  p.send(13, 9, std::vector<uint8_t>(5, 0));
  p.send(36, 9, std::vector<uint8_t>(5, 0));
  auto got = p.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, 14);
  EXPECT_EQ(got[0].bytes.size(), 38u);
  ASSERT_TRUE(plain.waitFor(4, 30000));
  auto received = plain.received();
  EXPECT_EQ(received[2].type, 13);
  EXPECT_EQ(received[3].type, 36);
}

TEST(SimhubModes, StreamSendsAfterAGrantAndCountsWhatComes) {
  simhub::Options o;
  o.mode = simhub::Mode::Stream;
  o.devices = 1;
  o.size = 4096;
  o.count = 300;
  simhub::SimHub hub(o);
  RawClient c(hub.port());
  c.join(1);
  for (int i = 0; i < 50; ++i) c.send(13, 0x1000, std::vector<uint8_t>(1000, 1));
  c.send(25, 0x1000);
  size_t replies = 0, other = 0;
  for (const Msg& m : c.take(302)) {
    if (m.type == 14 && m.bytes.size() == 4096 && m.address == 0x1000) ++replies;
    else ++other;
  }
  EXPECT_EQ(replies, 300u);
  EXPECT_EQ(other, 2u) << "the grant and its report";
  EXPECT_TRUE(c.drain().empty()) << "requests are not answered";
  EXPECT_GE(hub.sinkBytes(), 50u * 1033u);
}

TEST(SimhubListen, Ipv6Loopback) {
  simhub::Options o;
  std::string error;
  std::vector<std::string> args = {"simhub", "--listen", "[::1]:0"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  ASSERT_TRUE(simhub::parseArgs(int(argv.size()), argv.data(), o, error)) << error;
  EXPECT_EQ(o.listenHost, "::1");
  simhub::SimHub hub(o);
  if (!hub.startError().empty()) GTEST_SKIP() << "no IPv6 on loopback: " << hub.startError();
  RawClient c(hub.port(), true);
  ASSERT_TRUE(c.connected());
  c.join(0);
  ASSERT_TRUE(hub.waitForReady(1, 30000));
  auto events = hub.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].rfind("READY " + std::to_string(hub.port()) + " 1 plain [::1]:", 0), 0u) << events[0];

  for (const char* bad : {"::1:0", "[::1:0", "[]:5", "host:", "host:70000"}) {
    std::vector<std::string> a2 = {"simhub", "--listen", bad};
    std::vector<char*> v2;
    for (auto& a : a2) v2.push_back(&a[0]);
    EXPECT_FALSE(simhub::parseArgs(int(v2.size()), v2.data(), o, error)) << bad;
  }
}

// The program: its LISTENING and READY lines come as they happen, and the
// command reader kicks a device.
TEST(SimhubProgram, PrintsLinesAsTheyHappen) {
  int out[2], in[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(in[0], 0);
    execl(SIMHUB_PATH, "simhub", "--listen", "127.0.0.1:0", "--devices", "2", "--scenario", "2:refuse=4",
          "--commands", static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(out[1]);
  ::close(in[0]);
  std::string buffer;
  auto line = [&](int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      size_t nl = buffer.find('\n');
      if (nl != std::string::npos) {
        std::string l = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        return l;
      }
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                         .count());
      pollfd p{out[0], POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) <= 0) return std::string("(timeout)");
      char chunk[256];
      ssize_t n = ::read(out[0], chunk, sizeof chunk);
      if (n <= 0) return std::string("(eof)");
      buffer.append(chunk, size_t(n));
    }
  };
  std::string listening = line(5000);
  ASSERT_EQ(listening.rfind("LISTENING ", 0), 0u) << listening;
  int port = std::stoi(listening.substr(10));
  const std::string p = std::to_string(port);
  {
    RawClient c(port);
    c.join(2);
    EXPECT_EQ(line(5000).rfind("READY " + p + " 1 plain 127.0.0.1:", 0), 0u);
    c.send(25, 4097);
    EXPECT_EQ(line(5000), "USE " + p + " 1 4097 -4");
    c.send(25, 4096);
    EXPECT_EQ(line(5000), "USE " + p + " 1 4096 1");
    ASSERT_EQ(::write(in[1], "kick 4096\nkick 4096\nfly 1\n", 27), 27);
    EXPECT_EQ(line(5000), "KICK " + p + " 1 4096");
    EXPECT_EQ(line(5000), "OK");
    EXPECT_EQ(line(5000), "ERROR device 4096 is not in use");
    EXPECT_EQ(line(5000), "ERROR unknown command 'fly'");
  }
  EXPECT_EQ(line(5000), "CLOSED " + p + " 1");
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(out[0]);
  ::close(in[1]);
}

namespace {
std::vector<char*> argvOf(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  return argv;
}
std::string textAt(const Msg& m, size_t off, size_t len) {
  std::string s(reinterpret_cast<const char*>(&m.bytes.at(off)), len);
  return s.substr(0, s.find('\0'));
}
std::vector<uint8_t> bytesAt(const Msg& m, size_t off, size_t len) {
  return std::vector<uint8_t>(m.bytes.begin() + long(off), m.bytes.begin() + long(off + len));
}
}  // namespace

// The rendezvous row and the administration flag come from the switches; a
// rename and a rendezvous switch are kept, so a client that joins later and
// every later change see them.
TEST(SimhubServer, RendezvousSwitchesAndARenameThatStays) {
  std::vector<std::string> args = {"simhub", "--rendezvous", "on", "--rendezvous-id", "00112233445566778899aabbccddeeff",
                                   "--rendezvous-pin", "DEADBEEF", "--no-remote-admin"};
  auto argv = argvOf(args);
  simhub::Options o;
  std::string error;
  ASSERT_TRUE(simhub::parseArgs(int(argv.size()), argv.data(), o, error)) << error;
  simhub::SimHub hub(o);
  ASSERT_EQ(hub.startError(), "");
  const std::vector<uint8_t> id = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                   0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  const std::vector<uint8_t> pin = {0xde, 0xad, 0xbe, 0xef};

  RawClient a(hub.port());
  a.send(0, 0, std::vector<uint8_t>(128, 'u'));
  Msg hello = a.next();
  ASSERT_EQ(hello.type, 1);
  EXPECT_EQ(hello.bytes.at(220), 0) << "no remote administration";
  EXPECT_EQ(hello.bytes.at(733), 1);
  EXPECT_EQ(hello.bytes.at(734), 1);
  EXPECT_EQ(bytesAt(hello, 735, 16), id);
  EXPECT_EQ(bytesAt(hello, 751, 4), pin);
  a.send(9, 0);

  std::vector<uint8_t> name(128, 0);
  std::memcpy(name.data(), "Desk Hub", 8);
  a.send(40, 0, name);
  std::vector<Msg> got = a.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, 41);
  EXPECT_EQ(textAt(got[0], 33, 128), "Desk Hub");
  EXPECT_EQ(textAt(got[0], 161, 37), "SIM-0001");
  EXPECT_EQ(got[0].bytes.at(202), 1);
  EXPECT_EQ(got[0].bytes.at(203), 1);
  EXPECT_EQ(bytesAt(got[0], 204, 16), id);
  EXPECT_EQ(bytesAt(got[0], 220, 4), pin);

  a.send(75, 0, {0});
  got = a.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(textAt(got[0], 33, 128), "Desk Hub") << "the rename outlives the next change";
  EXPECT_EQ(got[0].bytes.at(203), 0);
  EXPECT_EQ(bytesAt(got[0], 204, 16), id);

  RawClient b(hub.port());
  b.send(0, 0, std::vector<uint8_t>(128, 'u'));
  hello = b.next();
  ASSERT_EQ(hello.type, 1);
  EXPECT_EQ(textAt(hello, 34, 128), "Desk Hub");
  EXPECT_EQ(hello.bytes.at(734), 0);

  const std::string who = std::to_string(hub.port()) + " 1";
  auto events = hub.events();
  EXPECT_NE(std::find(events.begin(), events.end(), "RENAME " + who + " Desk Hub"), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), "RENDEZVOUS " + who + " off"), events.end());

  // Without the switches: offered, off, administration on; "none" offers nothing.
  simhub::SimHub plain{simhub::Options{}};
  RawClient c(plain.port());
  c.send(0, 0, std::vector<uint8_t>(128, 'u'));
  hello = c.next();
  EXPECT_EQ(hello.bytes.at(220), 1);
  EXPECT_EQ(hello.bytes.at(733), 1);
  EXPECT_EQ(hello.bytes.at(734), 0);
  simhub::Options none;
  none.rendezvous = simhub::Options::Rendezvous::None;
  simhub::SimHub hidden(none);
  RawClient d(hidden.port());
  d.send(0, 0, std::vector<uint8_t>(128, 'u'));
  d.next();
  d.send(75, 0, {1});
  got = d.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes.at(202), 0);

  for (std::vector<std::string> bad : {std::vector<std::string>{"simhub", "--rendezvous", "maybe"},
                                       {"simhub", "--rendezvous-id", "0011"},
                                       {"simhub", "--rendezvous-pin", "DEADBEEG"},
                                       {"simhub", "--rendezvous-pin", "DEADBEEF00"}}) {
    auto v = argvOf(bad);
    simhub::Options o2;
    EXPECT_FALSE(simhub::parseArgs(int(v.size()), v.data(), o2, error)) << bad[2];
  }
}

// Administration mode from the switches: the document is read from its file;
// a file that cannot be read and a password that cannot be a key are refused.
TEST(SimhubAdmin, SwitchesReadTheDocumentAndRefuseWhatCannotServe) {
  char dir[] = "/tmp/simhub-admin-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string doc = std::string(dir) + "/doc.xml";
  {
    FILE* f = fopen(doc.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("<?xml version=\"1.0\"?><resource/>", f);
    fclose(f);
  }
  simhub::Options o;
  std::string error;
  std::vector<std::string> args = {"simhub", "--admin-doc", doc, "--admin-password", "pw", "--admin-garbage"};
  std::vector<char*> argv = argvOf(args);
  ASSERT_TRUE(simhub::parseArgs(int(argv.size()), argv.data(), o, error)) << error;
  EXPECT_TRUE(o.admin);
  EXPECT_EQ(o.adminDocument, "<?xml version=\"1.0\"?><resource/>");
  EXPECT_EQ(o.adminPassword, "pw");
  EXPECT_TRUE(o.adminGarbage);
  const std::vector<std::vector<std::string>> bad = {
      {"simhub", "--admin-doc", std::string(dir) + "/missing.xml"},
      {"simhub", "--admin-password", std::string(57, 'p')},
  };
  for (auto a : bad) {
    simhub::Options o2;
    std::vector<char*> v = argvOf(a);
    EXPECT_FALSE(simhub::parseArgs(int(v.size()), v.data(), o2, error)) << a[1];
  }
  ::unlink(doc.c_str());
  ::rmdir(dir);
}
