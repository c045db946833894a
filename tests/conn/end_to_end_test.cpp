// The whole road with simhub as its own process: a lookup offers it, the
// client connects, greets, lists devices, uses one, and notices the server's
// death; then fifty servers at once, and nothing left behind.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>

#include "common/device_event.h"
#include "common/payloads.h"
#include "link/connection_manager.h"
#include "tests/conn/conn_fixture.h"

// Runs the ConnectionManager against simhub servers in child processes, so that a server can
// really be killed. HubProcess spawns the child and learns its ports from its output; the fixture
// offers those ports through a test lookup, and the manager connects on its own. The tests then
// follow the state and device events on the bus. Stopping has a fixed order: post that the driver
// bridge has stopped, wait for the manager's answer, then delete the manager and after it the
// lookup.
extern char** environ;

namespace tw {
namespace {

// A simhub process; its ports come from its "LISTENING" lines.
struct HubProcess {
  pid_t pid = -1;
  std::vector<int> ports;

  explicit HubProcess(std::vector<std::string> args, size_t listeners = 1) {
    int out[2];
    // Both pipe ends close on exec; only the copy that the spawn action puts on descriptor 1 stays
    // open in the child.
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (listeners > 1) args.insert(args.end(), {"--listeners", std::to_string(listeners)});
    args.insert(args.begin(), SIMHUB_PATH);
    std::vector<char*> argv;
    // The pointers refer into the strings of args, so args must not change from here until the
    // spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, SIMHUB_PATH, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent's write end is already closed, so if the child exits early fgets returns null and
    // the loop ends with too few ports, where it would otherwise block forever.
    FILE* f = fdopen(out[0], "r");
    char line[128];
    // The count is tested before reading, because a child that has printed its last port stays
    // silent and another fgets would hang.
    while (ports.size() < listeners && f && std::fgets(line, sizeof line, f)) {
      int port = 0;
      if (std::sscanf(line, "LISTENING %d", &port) == 1) ports.push_back(port);
    }
    if (f) std::fclose(f);
  }
  void kill(int sig) {
    // A pid of -1 passed to the system call would signal every process the user may signal, and 0
    // the whole process group.
    if (pid <= 0) return;
    ::kill(pid, sig);
    int status = 0;
    // Reaps the child, so it is gone when this returns. Resetting pid afterwards turns the
    // destructor's call into a no-op.
    waitpid(pid, &status, 0);
    pid = -1;
  }
  ~HubProcess() { kill(SIGTERM); }
};

struct EndToEnd : ::testing::Test {
  void SetUp() override {
    ASSERT_FALSE(test::pkiDir().empty());
    app.set("/General/SSLCAFile", wxString::FromUTF8(test::pki("ca.pem")));
    app.set("/General/AutoRefreshLookupPeriod", "0");
    app.set("/Transport/PingInterval", "1");
    app.set("/Transport/PingTimeout", "3");
    slot = &driver;
  }
  void startManager() {
    manager = std::make_unique<ConnectionManager>(&app, slot);
    lookup = std::make_unique<test::TestLookup>(&app);
  }
  void stopManager() {
    // Lets a test stop the manager itself; the call from TearDown then finds nothing to do.
    if (!manager) return;
    // Bound before the post, so the answer cannot slip by.
    test::BusCollector<> stopped(BUS_CONNECTION_MANAGER_STOPPED);
    busPost(BUS_DRIVER_BRIDGE_STOPPED);
    EXPECT_TRUE(test::pumpUntil([&] { return stopped.size() == 1; }, 20000));
    manager.reset();
    lookup.reset();
  }
  void TearDown() override { stopManager(); }
  std::vector<std::string> tlsArgs() {
    return {"--tls", "--cert", test::pki("server.pem"), "--key", test::pki("server.key")};
  }

  // These members come before the manager and lookup built from them, as members are destroyed in
  // reverse order.
  test::FakeApplication app;
  test::RecordingDriver driver;
  DriverSlot slot{nullptr};
  test::BusCollector<ConnectionEvent> states{BUS_CONNECTION_CHANGED};
  test::BusCollector<DeviceEvent> devices{BUS_DEVICE_CHANGED};
  std::unique_ptr<ConnectionManager> manager;
  std::unique_ptr<test::TestLookup> lookup;
};

TEST_F(EndToEnd, TlsServerFromConnectToDeath) {
  auto args = tlsArgs();
  args.insert(args.end(), {"--devices", "3"});
  HubProcess hub(args);
  ASSERT_EQ(hub.ports.size(), 1u);
  startManager();
  test::BusCollector<BindAckEvent> acks(BUS_BIND_ACK);
  // The -1 stands for no socket yet: the manager has to make the connection itself, which is why
  // the sequence below begins with 4.
  lookup->offer(new TCPTransport(-1, &app, "127.0.0.1", hub.ports[0], true), "tls hub");
  ASSERT_TRUE(test::pumpUntil([&] { return devices.size() == 3; }, 30000));
  std::vector<int> seen;
  for (const auto& r : states.records()) seen.push_back(r.payload->state);
  EXPECT_EQ(seen, (std::vector<int>{4, 1, 3}));
  EXPECT_TRUE(states.at(2).payload->secure);

  busPost(BUS_PERFORM_USE_DEVICE, QualifiedAddressPayload(devices.at(0).payload->address, 1));
  ASSERT_TRUE(test::pumpUntil([&] { return acks.size() == 1 && driver.count() == 1; }));
  EXPECT_EQ(acks.at(0).payload->result, 0);
  EXPECT_GE(driver.entries()[0].bytes.size(), 65719u);

  const auto killed = std::chrono::steady_clock::now();
  // SIGKILL leaves the server no chance to close in an orderly way.
  hub.kill(SIGKILL);
  ASSERT_TRUE(test::pumpUntil([&] { return states.records().back().payload->state == 8; }, 30000));
  EXPECT_LE(std::chrono::steady_clock::now() - killed, std::chrono::seconds(30))
      << "closed: by the lost socket or at the latest the ping time-out";
  EXPECT_EQ(manager->getConnectionCount(), 0u);
}

TEST_F(EndToEnd, FiftyServersComeUpAndGoLeavingNothing) {
  // Fifty hellos and twenty-five handshakes at once can keep a loaded machine
  // busy for longer than the fixture's short ping time-out; a connection it
  // closed before it was up would never come up. Coming up is the point here.
  app.set("/Transport/PingTimeout", "60");
  HubProcess plain({"--devices", "1"}, 25);
  auto args = tlsArgs();
  args.insert(args.end(), {"--devices", "1"});
  HubProcess secure(args, 25);
  ASSERT_EQ(plain.ports.size(), 25u);
  ASSERT_EQ(secure.ports.size(), 25u);
  test::pumpUntil([] { return false; }, 50);
  // The baseline is taken once both hubs run and before the manager exists, so whatever the
  // manager, lookup and connections add must be gone again at the end.
  const size_t fdsBefore = test::countEntries("/proc/self/fd");
  const size_t tasksBefore = test::countEntries("/proc/self/task");

  startManager();
  for (int p : plain.ports) lookup->offer(new TCPTransport(-1, &app, "127.0.0.1", p, false), "p" + std::to_string(p));
  for (int p : secure.ports) lookup->offer(new TCPTransport(-1, &app, "127.0.0.1", p, true), "s" + std::to_string(p));
  // Counts distinct connection ids, so a connection that posts state 3 more than once still counts
  // once.
  auto upCount = [&] {
    std::set<int> up;
    for (const auto& r : states.records())
      if (r.payload->state == 3) up.insert(r.payload->connectionId);
    return up.size();
  };
  ASSERT_TRUE(test::pumpUntil([&] { return upCount() == 50 && devices.size() == 50; }, 60000))
      << upCount() << " up, " << devices.size() << " devices";
  EXPECT_EQ(manager->getConnectionCount(), 50u);

  busPostInt(BUS_CLOSE_CONNECTION, -1);
  ASSERT_TRUE(test::pumpUntil([&] { return manager->getConnectionCount() == 0; }, 20000));
  // Stopped here and not left to TearDown, because the manager and lookup must be gone before the
  // counts are compared.
  stopManager();
  // Polled, since threads and descriptors may take a moment to disappear.
  EXPECT_TRUE(test::pumpUntil([&] {
    return test::countEntries("/proc/self/fd") == fdsBefore && test::countEntries("/proc/self/task") == tasksBefore;
  }, 30000)) << test::countEntries("/proc/self/fd") << " fds (was " << fdsBefore << "), "
            << test::countEntries("/proc/self/task") << " threads (was " << tasksBefore << ")";
}

}  // namespace
}  // namespace tw
