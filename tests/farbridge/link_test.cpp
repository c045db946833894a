// The status link against the in-process fake status server.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_status_server.h"
#include "farbridge/core/link_socket.h"
#include "farbridge/core/status_frames.h"
#include "farbridge/core/util.h"
#include "fb_peer_process.h"
#include "fb_test_support.h"

using namespace farbridge;
using namespace fbtest;
using fakes::FakeStatusServer;
using Steady = std::chrono::steady_clock;

namespace {

// Measured on the steady clock, so a change of the system time during a test cannot bend the
// limits checked with it.
long MsSince(Steady::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t).count());
}

// Real sockets whose sends can be made to stall, as a server that stopped reading would.
class StallingFactory : public LinkSocketFactory {
 public:
  // Passes everything through to a real socket except the wait for writability. It refers to the
  // factory's flag instead of copying it, so a test can stall a live connection, and the factory
  // must outlive its sockets.
  class Sock : public LinkSocket {
   public:
    Sock(std::unique_ptr<LinkSocket> inner, std::atomic<bool>& stall) : inner_(std::move(inner)), stall_(stall) {}
    Wait waitReadable(int ms) override { return inner_->waitReadable(ms); }
    Wait waitWritable(int ms) override {
      if (!stall_) return inner_->waitWritable(ms);
      // Sleeps the whole slice before reporting a timeout, as a full send buffer would; returning
      // at once would let the caller spin through its tries.
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return Wait::Timeout;
    }
    ssize_t send(const void* d, size_t n) override { return inner_->send(d, n); }
    ssize_t recv(void* d, size_t n) override { return inner_->recv(d, n); }

   private:
    std::unique_ptr<LinkSocket> inner_;
    std::atomic<bool>& stall_;
  };
  std::unique_ptr<LinkSocket> connect(const std::string& host, uint16_t port, const std::atomic<bool>& stop) override {
    // Stands for a connect that gets no answer. Only the stop flag ends it, so a stop that failed
    // to set the flag would hang here.
    if (hangInConnect) {
      while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return nullptr;
    }
    auto s = real_.connect(host, port, stop);
    if (!s) return nullptr;
    return std::make_unique<Sock>(std::move(s), stall);
  }
  // Atomic because the test sets the flags while the link's thread reads them.
  std::atomic<bool> stall{false};
  std::atomic<bool> hangInConnect{false};

 private:
  TcpLinkSocketFactory real_;
};

// A core whose status link talks to a fake server in this process. The link runs on its own thread
// and posts its drawing to the view, so nothing shows until the test pumps that view.
struct LinkRig {
  explicit LinkRig(FakeStatusServer::Options o, int devices = 3) : server(std::move(o)) {
    // Started first, because the port the core must connect to is known only afterwards.
    port = server.start();
    core = std::make_unique<CuiCore>(h.deps(nullptr, nullptr, &sockets));
    core->appId = "app1";
    core->appKey = "KEY1";
    core->appSecret = "SECRET1";
    core->pingSrvrAddr = "127.0.0.1";
    core->pingSrvrPort = port;
    for (int i = 0; i < devices; ++i) {
      PtDevice& d = core->devices[static_cast<size_t>(i)];
      d.name = "dev" + std::to_string(i);
      d.uuid = Uuid(i + 1);
      // Reports name a device by its peer ID, so it must be derived from the UUID before any
      // report can match.
      HexToPeerId(d.uuid, d.peerId);
      d.missCount = 6;
    }
    core->count = devices;
    core->selected = 0;
    core->FillDeviceList();
    // Builds the login name and token from the account set above, so it comes after those fields
    // and before any StartStatusLink.
    core->PrepareLoginCredentials();
  }
  ~LinkRig() {
    // The link stops first, while the server, sockets and view it uses still exist.
    core->StopStatusLink();
    server.stop();
  }
  // Runs posted work on this (the main) thread until pred holds or ms pass.
  template <class Pred>
  bool pumpUntil(int ms, Pred pred) {
    auto start = Steady::now();
    while (MsSince(start) < ms) {
      // Pumps before testing, because most conditions look at text that only posted work changes.
      h.view.pump();
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last round, so work posted during the final sleep still counts.
    h.view.pump();
    return pred();
  }
  static FakeStatusServer::Options Account(FakeStatusServer::LoginMode mode) {
    // The same account the constructor gives the core, so a login is judged valid unless a test
    // changes one side.
    FakeStatusServer::Options o;
    o.appId = "app1";
    o.appKey = "KEY1";
    o.appSecret = "SECRET1";
    o.login = mode;
    return o;
  }

  // The order matters: members are destroyed in reverse, so the core goes before the server,
  // sockets and harness it was built on.
  Harness h;
  StallingFactory sockets;
  FakeStatusServer server;
  uint16_t port = 0;
  std::unique_ptr<CuiCore> core;
};

TEST(FarbridgeStatusLink, LoginFirstQueriesFlowAndReportsMarkDevicesOnline) {
  // In this mode the test sends the login answer itself, which lets it look at the time between
  // login and answer.
  auto o = LinkRig::Account(FakeStatusServer::LoginMode::Manual);
  o.checkDigest = true;
  // The expected digest is the MD5 of app key, app secret and machine ID joined without
  // separators.
  o.digest = Md5Raw(std::string("KEY1SECRET1") + FixedMachineId().id);
  LinkRig rig(o);
  rig.core->StartStatusLink();
  // Every device is queried before the login is answered.
  ASSERT_TRUE(rig.server.waitFor(30000, [&] { return rig.server.queriesLocked() >= 3; }));
  auto logins = rig.server.logins();
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].user, rig.core->loginUser);
  EXPECT_EQ(logins[0].user.rfind("app1|", 0), 0u);
  EXPECT_TRUE(logins[0].tokenValid);
  EXPECT_TRUE(logins[0].digestValid);

  // A report before the login answer is dropped.
  ASSERT_TRUE(rig.server.sendRaw(FakeStatusServer::Report(rig.core->devices[0].peerId, "10.9.9.9")));
  // Time for the link to read the early report by itself, before the answer follows it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The answer arrives in two pieces: 1 byte, then 7.
  auto answer = FakeStatusServer::LoginAnswer(0);
  // One byte is less than a frame header, so the link has to keep it and join it with the rest.
  ASSERT_TRUE(rig.server.sendRaw({answer.begin(), answer.begin() + 1}));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(rig.server.sendRaw({answer.begin() + 1, answer.end()}));
  // If the early report had been kept and applied after the login, device 0 would turn online in
  // this time.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  rig.h.view.pump();
  EXPECT_EQ(rig.h.view.entries[0], "1. [离线] dev0");
  {
    // The link's thread writes this field under the list lock, so the test must hold it to read.
    std::lock_guard<std::mutex> lock(rig.core->listLock);
    EXPECT_EQ(rig.core->devices[0].lanIp, "");
  }

  // Three reports in one send, after the login.
  std::vector<uint8_t> three;
  // The three frames are joined into one buffer, so the link has to go on parsing after the first
  // frame instead of waiting for more data.
  for (int i = 0; i < 3; ++i) {
    auto r = FakeStatusServer::Report(rig.core->devices[static_cast<size_t>(i)].peerId,
                                      "192.168.1." + std::to_string(10 + i));
    three.insert(three.end(), r.begin(), r.end());
  }
  ASSERT_TRUE(rig.server.sendRaw(three));
  ASSERT_TRUE(rig.pumpUntil(30000, [&] { return rig.h.view.entries[2] == "3. [在线] dev2"; }));
  EXPECT_EQ(rig.h.view.entries[0], "1. [在线] dev0");
  EXPECT_EQ(rig.h.view.entries[1], "2. [在线] dev1");
  // Device 0 is selected and has no description, so the text is only the LAN part with its leading
  // space.
  EXPECT_EQ(rig.h.view.description, "" " [ LAN:192.168.1.10 ]");
}

TEST(FarbridgeStatusLink, ShortAndOversizedFrames) {
  auto o = LinkRig::Account(FakeStatusServer::LoginMode::Manual);
  LinkRig rig(o, 1);
  rig.core->StartStatusLink();
  ASSERT_TRUE(rig.server.waitFor(30000, [&] { return rig.server.loginsLocked() >= 1; }));
  // A login answer without its result, and a report shorter than its fields: dropped.
  ASSERT_TRUE(rig.server.sendRaw(FakeStatusServer::Frame(MSG_LOGIN, {0, 0})));
  ASSERT_TRUE(rig.server.sendRaw(FakeStatusServer::LoginAnswer(0)));
  // Only the peer ID, with nothing of the address that should follow. It names a real device, so a
  // link that accepted it would turn that device online.
  std::vector<uint8_t> shortReport(rig.core->devices[0].peerId.begin(), rig.core->devices[0].peerId.end());
  ASSERT_TRUE(rig.server.sendRaw(FakeStatusServer::Frame(MSG_STATUS_REPORT, shortReport)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  rig.h.view.pump();
  EXPECT_EQ(rig.h.view.entries[0], "1. [离线] dev0");
  ASSERT_TRUE(rig.server.sendRaw(FakeStatusServer::Report(rig.core->devices[0].peerId, "1.2.3.4")));
  ASSERT_TRUE(rig.pumpUntil(30000, [&] { return rig.h.view.entries[0] == "1. [在线] dev0"; }));
  // Frames too short for their fields are skipped; they must not cost the connection.
  EXPECT_EQ(rig.server.connections(), 1);

  // A frame longer than the receive buffer can hold ends the connection; a new one follows in about 1 s.
  auto sent = Steady::now();
  ASSERT_TRUE(rig.server.sendRaw(FakeStatusServer::Frame(MSG_STATUS_REPORT, std::vector<uint8_t>(600, 0x41))));
  ASSERT_TRUE(rig.server.waitFor(30000, [&] { return rig.server.connectionsLocked() >= 2; }));
  // The pause is about 1000 ms; 800 leaves room for timing differences but still rules out an
  // immediate reconnect.
  EXPECT_GE(MsSince(sent), 800);  // after the pause, never at once
}

TEST(FarbridgeStatusLink, RejectedLoginEndsTheLinkForGood) {
  LinkRig rig(LinkRig::Account(FakeStatusServer::LoginMode::Reject));
  rig.core->StartStatusLink();
  ASSERT_TRUE(rig.pumpUntil(30000, [&] { return rig.core->StatusLinkEnded(); }));
  // New credentials and a relogin request would revive a running link. After a rejection neither
  // may do so.
  rig.core->appKey = "KEY2";
  rig.core->PrepareLoginCredentials();
  rig.core->reloginRequested = true;
  // Longer than the usual pause of about a second, so another try would show up as a second
  // connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(rig.server.connections(), 1);
}

TEST(FarbridgeStatusLink, ReloginUsesTheNewCredentials) {
  LinkRig rig(LinkRig::Account(FakeStatusServer::LoginMode::Accept));
  rig.core->linkWaits.retryMs = 60000;
  rig.core->StartStatusLink();
  ASSERT_TRUE(rig.server.waitFor(30000, [&] { return rig.server.loginsLocked() >= 1; }));
  // The account stays the same, yet the login name changes, which is how the test tells the second
  // login from the first.
  rig.core->PrepareLoginCredentials();  // a new nonce and token
  std::string newUser = rig.core->loginUser;
  // Raised only after the credentials are complete, since the link may act on it right away.
  rig.core->reloginRequested = true;
  // The new login follows at once, not after the pause between connection
  // tries; a minute's pause tells the two apart on any machine.
  ASSERT_TRUE(rig.server.waitFor(30000, [&] { return rig.server.loginsLocked() >= 2; }))
      << "the relogin waited for the pause between connection tries";
  auto logins = rig.server.logins();
  EXPECT_EQ(logins[1].user, newUser);
  EXPECT_NE(logins[1].user, logins[0].user);
  EXPECT_TRUE(logins[1].tokenValid);
}

// Variant 0 has devices but no app ID, variant 1 an account but no devices. Either lack must keep
// the link from connecting, and a stop must still end its wait early.
TEST(FarbridgeStatusLink, NoAccountOrNoDevicesNoConnection) {
  for (int variant = 0; variant < 2; ++variant) {
    LinkRig rig(LinkRig::Account(FakeStatusServer::LoginMode::Accept), variant == 0 ? 2 : 0);
    if (variant == 0) {
      rig.core->appId.clear();
      // Run again so the emptied app ID also reaches the prepared login, which was built with the
      // old one in the constructor.
      rig.core->PrepareLoginCredentials();
    }
    rig.core->linkWaits.retryMs = 60000;  // a stop that waited the check out takes a minute
    rig.core->StartStatusLink();
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    EXPECT_EQ(rig.server.connections(), 0) << variant;
    auto t = Steady::now();
    rig.core->StopStatusLink();
    EXPECT_LT(MsSince(t), 30000) << variant;
  }
}

TEST(FarbridgeStatusLink, StalledSendsNeverHoldTheListLock) {
  auto o = LinkRig::Account(FakeStatusServer::LoginMode::Accept);
  LinkRig rig(o, 20);
  rig.sockets.stall = true;  // every query waits out its five 200 ms slices
  rig.core->StartStatusLink();
  ASSERT_TRUE(rig.server.waitFor(30000, [&] { return rig.server.connectionsLocked() >= 1; }));
  // Lets the link get into its queries; with twenty devices at about a second each, it is still
  // busy during the whole measurement.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A send made under the lock would hold it a whole second (its five stalled
  // waits) and the next one straight after: nearly every try would wait most
  // of a second. Half a second leaves a loaded machine room.
  long worst = 0;
  // The tries are spread over at least half a second, so they fall at different points of the
  // stalled sends instead of all into one gap.
  for (int i = 0; i < 20; ++i) {
    auto t = Steady::now();
    { std::lock_guard<std::mutex> lock(rig.core->listLock); }
    // Only the longest wait counts, since one long hold of the lock is what would freeze the
    // window.
    worst = std::max(worst, MsSince(t));
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_LT(worst, 500);
  // The rest of the twenty stalled queries would take about twenty seconds
  // if the stop did not cut them short.
  auto t = Steady::now();
  rig.core->StopStatusLink();
  EXPECT_LT(MsSince(t), 10000);
}

TEST(FarbridgeStatusLink, StopCutsTheWaitShortInEveryState) {
  enum State { Waiting, Connecting, AwaitingAnswer, LoggedIn };
  for (State s : {Waiting, Connecting, AwaitingAnswer, LoggedIn}) {
    // Each state is reached by its setup: no devices keeps the link waiting, a hanging factory
    // keeps it connecting, and a manual server leaves the login unanswered. The accepting server
    // brings it to the logged-in state.
    LinkRig rig(LinkRig::Account(s == AwaitingAnswer ? FakeStatusServer::LoginMode::Manual
                                                     : FakeStatusServer::LoginMode::Accept),
                s == Waiting ? 0 : 2);
    rig.sockets.hangInConnect = s == Connecting;
    // Waits of a minute: a stop that let one run out takes a minute, a prompt
    // one a slice, whatever the load.
    rig.core->linkWaits.retryMs = 60000;
    rig.core->linkWaits.readMs = 60000;
    rig.core->StartStatusLink();
    // Only these two states get as far as a login; waiting for one in the others would run into
    // the timeout.
    if (s == AwaitingAnswer || s == LoggedIn) {
      ASSERT_TRUE(rig.server.waitFor(30000, [&] { return rig.server.loginsLocked() >= 1; }));
    }
    // Lets the link settle into the long wait that the stop has to cut short.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto t = Steady::now();
    rig.core->StopStatusLink();
    EXPECT_LT(MsSince(t), 30000) << s;
  }
}

// The same link against the server as a separate program. Only the second device is reported, so
// the first has to stay offline.
TEST(FarbridgeStatusLink, AgainstTheStatusServerProgram) {
  char dir[] = "/tmp/fblink.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string record = std::string(dir) + "/record.txt";
  PeerProcess peer;
  // Port 0 lets the system pick a free port; start returns the one to connect to.
  int port = peer.start({FAKE_STATUS_SERVER_PATH, "--port", "0", "--account", "app1:KEY1:SECRET1", "--report",
                         Uuid(2) + "=192.168.7.2", "--mode", "split", "--record", record});
  ASSERT_GT(port, 0);
  Harness h;
  TcpLinkSocketFactory sockets;
  CuiCore core(h.deps(nullptr, nullptr, &sockets));
  core.appId = "app1";
  core.appKey = "KEY1";
  core.appSecret = "SECRET1";
  core.pingSrvrAddr = "127.0.0.1";
  core.pingSrvrPort = static_cast<uint16_t>(port);
  for (int i = 0; i < 2; ++i) {
    core.devices[static_cast<size_t>(i)].uuid = Uuid(i + 1);
    core.devices[static_cast<size_t>(i)].name = "d" + std::to_string(i);
    core.devices[static_cast<size_t>(i)].missCount = 6;
    HexToPeerId(Uuid(i + 1), core.devices[static_cast<size_t>(i)].peerId);
  }
  core.count = 2;
  core.FillDeviceList();
  core.PrepareLoginCredentials();
  core.StartStatusLink();
  bool online = false;
  // The view is pumped here, on the test's thread, because the link only posts its redraws. The
  // loop ends as soon as the second device shows online.
  for (int waited = 0; waited < 30000 && !online; waited += 20) {
    h.view.pump();
    online = h.view.entries[1] == "2. [在线] d1";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(online);
  EXPECT_EQ(h.view.entries[0], "1. [离线] d0");
  core.StopStatusLink();
  // Stopped before the record is read, so the program is no longer writing to it.
  peer.stop();
  std::string log = ReadAll(record);
  EXPECT_NE(log.find("login user=app1|"), std::string::npos) << log;
  EXPECT_NE(log.find("token_valid=1"), std::string::npos) << log;
  // The login is recorded, but the app key must not appear in it as plain text.
  EXPECT_EQ(log.find("KEY1"), std::string::npos);
  std::string cmd = std::string("rm -rf '") + dir + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(FarbridgeLinkSockets, ResolveConnectAndRefuse) {
  FakeStatusServer server(FakeStatusServer::Options{});
  uint16_t port = server.start();
  TcpLinkSocketFactory factory;
  std::atomic<bool> stop{false};
  EXPECT_NE(factory.connect("localhost", port, stop), nullptr);  // through the resolver
  EXPECT_NE(factory.connect("127.0.0.1", port, stop), nullptr);
  auto t = Steady::now();
  EXPECT_EQ(factory.connect("relay.farbridge.invalid", port, stop), nullptr);  // never looked up
  EXPECT_EQ(factory.connect("", port, stop), nullptr);
  // The reserved name and the empty one must fail without a resolver query, which could take
  // seconds.
  EXPECT_LT(MsSince(t), 100);
  // With the stop flag already set, even a host that connected a moment ago gives no socket.
  stop = true;
  EXPECT_EQ(factory.connect("localhost", port, stop), nullptr);
  server.stop();
}

// A redraw is posted with the index and UUID of its device and may run after the list has changed.
// It draws only if that index still exists and still holds that UUID.
TEST(FarbridgeStatusLink, StaleRedrawDrawsNothing) {
  Harness h;
  CuiCore core(h.deps());
  core.devices[0].uuid = Uuid(1);
  core.devices[0].name = "a";
  core.count = 1;
  core.FillDeviceList();
  int before = h.view.entryUpdates;
  // Index 0 exists but holds another UUID; in the next call the UUID exists, but index 1 is past
  // the count.
  core.RedrawFromLink(0, Uuid(2));
  core.RedrawFromLink(1, Uuid(1));
  EXPECT_EQ(h.view.entryUpdates, before);
  core.RedrawFromLink(0, Uuid(1));
  EXPECT_EQ(h.view.entryUpdates, before + 1);
}

TEST(FarbridgeStatusPolling, QueryScheduleAndOfflineTime) {
  PtDevice d;
  d.missCount = 6;  // as after a load
  StatusWork w;
  // A freshly loaded device is queried on the first pass. It already counts as offline, so nothing
  // is redrawn.
  PollDeviceStatus(&d, 1, 60, w);
  ASSERT_EQ(w.queries.size(), 1u);  // first pass after a load
  EXPECT_TRUE(w.redraws.empty());
  w = StatusWork{};
  const uint32_t answered = 100;
  // The report makes the device online again, and setting lastQuery fixes the moment from which
  // the schedule below is counted.
  OnDeviceStatusReport(&d, 1, d.peerId, "1.1.1.1", w);
  d.lastQuery = answered;
  std::vector<uint32_t> queriedAt;
  uint32_t offlineAt = 0;
  // One pass per second, as offsets from the answer. No report comes in, so each query goes
  // unanswered.
  for (uint32_t t = answered + 1; t <= answered + 250; ++t) {
    StatusWork pass;
    PollDeviceStatus(&d, 1, t, pass);
    if (!pass.queries.empty()) queriedAt.push_back(t - answered);
    if (!pass.redraws.empty()) offlineAt = t - answered;
  }
  // The first two gaps are 61 seconds, then 31 each: 61, 122, 153, 184, 215, 246. A query goes out
  // once more than 60, later more than 30, seconds have passed.
  EXPECT_EQ(queriedAt, (std::vector<uint32_t>{61, 122, 153, 184, 215, 246}));
  // The redraw falls on the pass of the sixth unanswered query, about four minutes after the last
  // report.
  EXPECT_EQ(offlineAt, 246u);
}

TEST(FarbridgeStatusPolling, ReportsResetCountsAndRedrawOnlyFromOffline) {
  PtDevice d[3];
  // All three get the same peer ID, then the last gets its own, so one report matches two records
  // and must leave the third alone.
  for (auto& x : d) HexToPeerId(Uuid(5), x.peerId);
  HexToPeerId(Uuid(6), d[2].peerId);
  d[0].missCount = 3;
  d[1].missCount = 6;
  d[2].missCount = 6;
  StatusWork w;
  // An address of 40 characters is cut to the 31 that a record keeps.
  OnDeviceStatusReport(d, 3, d[0].peerId, std::string(40, '9'), w);
  EXPECT_EQ(d[0].missCount, 0);
  EXPECT_EQ(d[1].missCount, 0);
  EXPECT_EQ(d[2].missCount, 6);
  EXPECT_EQ(d[0].lanIp.size(), 31u);
  // Both matches are reset, but device 0 had only 3 misses and already showed online. Only device
  // 1, coming from 6, needs a redraw.
  ASSERT_EQ(w.redraws.size(), 1u);
  EXPECT_EQ(w.redraws[0].first, 1);
}

TEST(FarbridgeStatusFrames, LoginAndQueryLayout) {
  std::array<uint8_t, 16> digest{};
  digest.fill(0xAB);
  auto login = BuildLoginMsg(digest, "id|N", "tok");
  // A four-byte header, then each field behind a two-byte length, high byte first. The body is
  // 2+16 for the digest, 2+4 for the name and 2+3 for the token, 29 in all, so the name's length
  // stands at 4+2+16 = 22.
  const std::vector<uint8_t> expected = {0x10, 2, 0, 2 + 16 + 2 + 4 + 2 + 3, 0, 16};
  ASSERT_EQ(login.size(), 4u + 29u);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), login.begin()));
  EXPECT_EQ(login[22], 0);
  EXPECT_EQ(login[23], 4);
  EXPECT_EQ(std::string(login.begin() + 24, login.begin() + 28), "id|N");
  // A two-byte length holds at most 65535, so a name of 70000 gives an empty message instead of a
  // wrapped length.
  EXPECT_TRUE(BuildLoginMsg(digest, std::string(70000, 'u'), "t").empty());
  auto q = BuildStatusQueryMsg(digest);
  uint8_t type = 0;
  uint16_t len = 0;
  EXPECT_EQ(ParseMsgHeader(q.data(), type, len), 1);
  EXPECT_EQ(type, MSG_STATUS_QUERY);
  // The query's body is the 16-byte peer ID alone, without a length in front.
  EXPECT_EQ(len, 16);
}

}  // namespace

namespace {
// Starting a device writes files under relative names, so this link test needs a temporary
// directory, which the plain tests above do without.
class StatusLinkWithNode : public TempDirTest {};
}  // namespace

// Reports write a record's LAN address from the link's thread while the
// window starts and stops that device: every read of the record must hold the
// list lock. The ThreadSanitizer step makes a missed lock fail here.
TEST_F(StatusLinkWithNode, ReportsStreamWhileStartAndStopAreClicked) {
  WriteAll(kDefaultNodeName, "#!/bin/sh\n");
  LinkRig rig(LinkRig::Account(FakeStatusServer::LoginMode::Accept), 2);
  rig.core->relaySrvrPort = 7077;
  for (int i = 0; i < 2; ++i) {
    rig.core->devices[static_cast<size_t>(i)].srvr = "r05.relay.farbridge.invalid";
    rig.core->devices[static_cast<size_t>(i)].nicIp = "0.0.0.0";
  }
  rig.h.view.selected = 0;
  rig.h.view.settings.protocol = PROTO_SERIAL;
  rig.core->StartStatusLink();
  ASSERT_TRUE(rig.server.waitFor(10000, [&] { return rig.server.loginsLocked() >= 1; }));

  std::atomic<bool> done{false};
  std::atomic<int> sent{0};
  // Plays a device that reports all the time, with a changing address, so the link's thread keeps
  // writing the record during the clicks.
  std::thread stream([&] {
    for (int n = 0; !done; ++n) {
      // The remainder keeps the number between 0 and 249, a valid part of an address.
      if (!rig.server.sendRaw(FakeStatusServer::Report(rig.core->devices[0].peerId,
                                                       "10.0." + std::to_string(n % 250) + ".1")))
        break;
      ++sent;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // Clicking begins only once reports are flowing; otherwise the clicks could be over before both
  // threads touch the record.
  ASSERT_TRUE(rig.pumpUntil(10000, [&] { return sent >= 20; }));
  for (int click = 0; click < 400; ++click) {
    rig.core->OnBnClickedStartStop();
    // Runs the redraws that the reports posted, so they mix with the clicks on this thread as they
    // would in the window.
    rig.h.view.pump();
  }
  done = true;
  // Joined before the checks, as the thread uses the rig and the local flags by reference.
  stream.join();
  EXPECT_TRUE(rig.h.view.boxes.empty());
  EXPECT_EQ(rig.core->running, -1);  // an even number of clicks ends stopped
  EXPECT_FALSE(rig.core->devices[0].running);
  // The stream reached the table: the device shows online with the last address.
  ASSERT_TRUE(rig.pumpUntil(10000, [&] {
    // The link may still be working through reports already sent, so the record is polled, and
    // read under the lock.
    std::lock_guard<std::mutex> lock(rig.core->listLock);
    return rig.core->devices[0].missCount == 0 && !rig.core->devices[0].lanIp.empty();
  }));
}
