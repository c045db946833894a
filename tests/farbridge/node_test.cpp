// The node configuration, the real start and stop of the fake node and
// client, and killing by name.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "farbridge/core/util.h"
#include "fb_node_support.h"

using namespace farbridge;
using namespace fbtest;

namespace {

// Checks the exact mnd.xml text written for network, serial and USB devices, then starts and stops
// real child processes and kills them by name. Prepare fills a core with one running device; plain
// NodeTest cases use the harness's own process control, while RealNodeTest passes a
// PosixProcessControl so that StartNode really spawns copies of the fake node. Those children run
// on their own and report through log files, so the tests poll a log before checking it. File
// names are relative, so the tests rely on the temp directory being the working directory.
const char kGuid[] = "0123456789ABCDEF0123456789ABCDEF";

// Builds the expected text up to the peer element. The password is the MD5 hex of key, nonce and
// secret joined without separators, and the nonce is the same one that follows the bar in the
// username. The port, app1, KEY1 and SECRET1 repeat the values set in Prepare, so change both
// together.
std::string Header(const std::string& srvr, const std::string& tun, const std::string& clientId) {
  return std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n") +
         "<mnd version=\"1.0\" describe=\"meshlane node config\">\n" + "\t<relay_server>" + srvr +
         "</relay_server>\n\t<relay_port>7077</relay_port>\n" + "\t<username>app1|" + kGuid + "</username>\n" +
         "\t<password>" + Md5Hex(std::string("KEY1") + kGuid + "SECRET1") + "</password>\n" +
         "\t<tun_mtu>1200</tun_mtu>\n\t<tun_name>mnd</tun_name>\n\t<tun_ipaddr>" + tun +
         "</tun_ipaddr>\n\t<tun_mask>255.255.255.0</tun_mask>\n\t<client_id>" + clientId + "</client_id>\n";
}

class NodeTest : public TempDirTest {
 protected:
  // Sets only the fields listed here. When a test calls it again on the same core, the serial
  // indexes and other fields keep the values of the previous step, while nicIp and protocol are
  // set afresh.
  void Prepare(CuiCore& core, int protocol) {
    core.appId = "app1";
    core.appKey = "KEY1";
    core.appSecret = "SECRET1";
    core.localCom = "COM3";
    core.relaySrvrPort = 7077;
    core.salt = "SALT";
    PtDevice& d = core.devices[0];
    d.name = "dev";
    d.uuid = Uuid(0xABC);
    d.srvr = "r05.relay.farbridge.invalid";
    d.protocol = protocol;
    d.nicIp = "10.0.0.5";
    core.count = 1;
    core.selected = 0;
    core.running = 0;
    d.running = true;
  }
};

TEST_F(NodeTest, GoldenConfigurations) {
  Harness h;
  // A fixed nonce makes username and password predictable, so the whole file can be compared byte
  // for byte.
  h.guids.fixed = kGuid;
  CuiCore core(h.deps());
  // The client id is the MD5 hex of app id, key, secret, machine id and salt, in this order and
  // without separators.
  const std::string clientId = Md5Hex("app1KEY1SECRET1" + h.machine.id + "SALT");
  const std::string peer = "\t<peer>\n\t\t<uuid>" + Uuid(0xABC) + "</uuid>\n";

  Prepare(core, PROTO_NET);
  // An old file with other content and mode 0644 shows that writing replaces the text and also
  // narrows the mode to 0600.
  WriteAll("mnd.xml", "old");
  ::chmod("mnd.xml", 0644);
  ASSERT_EQ(core.WriteNodeConfig("mnd.xml"), 1);
  EXPECT_EQ(ReadAll("mnd.xml"), Header("r05.relay.farbridge.invalid", "10.0.0.5", clientId) + peer +
                                    "\t\t<service>net</service>\n\t\t<param>\n"
                                    "\t\t\t<peer_ip>0.0.0.0</peer_ip>>\n\t\t\t<tun_jion>lan</tun_jion>\n"
                                    "\t\t</param>\n\t</peer>\n</mnd>");
  EXPECT_EQ(ModeOf("mnd.xml"), 0600u);

  Prepare(core, PROTO_SERIAL);
  // Baud and data bits are written as the values they select (6 gives 9600, 0 gives 8), while
  // parity 0 and stop bits 1 appear in the file as the same numbers as their indexes.
  core.devices[0].comIndex = 1;       // USBCOM
  core.devices[0].baudIndex = 6;      // 9600
  core.devices[0].dataBitsIndex = 0;  // 8
  core.devices[0].parityIndex = 0;    // None
  core.devices[0].stopBitsIndex = 1;  // 1.5
  ASSERT_EQ(core.WriteNodeConfig("mnd.xml"), 1);
  EXPECT_EQ(ReadAll("mnd.xml"), Header("r05.relay.farbridge.invalid", "10.0.0.5", clientId) + peer +
                                    "\t\t<service>tty</service>\n\t\t<param>\n"
                                    "\t\t\t<remote_dev>USBCOM</remote_dev>>\n\t\t\t<local_dev>COM3</local_dev>>\n"
                                    "\t\t\t<band>9600</band>>\n\t\t\t<data>8</data>>\n\t\t\t<parity>0</parity>>\n"
                                    "\t\t\t<stop>1</stop>>\n\t\t</param>\n\t</peer>\n</mnd>");
  core.devices[0].comIndex = 0;
  ASSERT_EQ(core.WriteNodeConfig("mnd.xml"), 1);
  EXPECT_NE(ReadAll("mnd.xml").find("\t\t\t<remote_dev>COM1</remote_dev>>\n"), std::string::npos);

  Prepare(core, PROTO_USB);
  core.devices[0].nicIp = "not an address";  // unused for USB
  ASSERT_EQ(core.WriteNodeConfig("mnd.xml"), 1);
  EXPECT_EQ(ReadAll("mnd.xml"), Header("r05.relay.farbridge.invalid", "10.10.7.1", clientId) + peer +
                                    "\t\t<service>net</service>\n\t\t<param>\n"
                                    "\t\t\t<peer_ip>10.10.7.2</peer_ip>>\n\t\t\t<tun_jion>none</tun_jion>\n"
                                    "\t\t</param>\n\t</peer>\n</mnd>");
}

TEST_F(NodeTest, ValuesAreEscapedAndBadAddressesRefused) {
  Harness h;
  CuiCore core(h.deps());
  Prepare(core, PROTO_NET);
  // Between them the two values contain all five characters that XML predefines entities for.
  core.appId = "a<b&c";
  core.devices[0].srvr = "x\"y'z>";
  ASSERT_EQ(core.WriteNodeConfig("mnd.xml"), 1);
  std::string x = ReadAll("mnd.xml");
  EXPECT_NE(x.find("<username>a&lt;b&amp;c|"), std::string::npos);
  EXPECT_NE(x.find("<relay_server>x&quot;y&apos;z&gt;</relay_server>"), std::string::npos);

  // An address is refused rather than escaped. StartNode must then give up before it spawns
  // anything or starts the timer.
  core.devices[0].nicIp = "1.2.3.4</tun_ipaddr><evil/>";
  EXPECT_EQ(core.WriteNodeConfig("mnd.xml"), 0);
  EXPECT_EQ(core.StartNode(), 0);
  EXPECT_TRUE(h.processes.calls().empty());
  EXPECT_FALSE(h.view.timer);
}

TEST_F(NodeTest, ClientIdFollowsAccountMachineAndSalt) {
  Harness h;
  CuiCore core(h.deps());
  Prepare(core, PROTO_NET);
  // Each call writes the file again and cuts out the id; 11 is the length of the opening tag.
  auto clientId = [&] {
    EXPECT_EQ(core.WriteNodeConfig("mnd.xml"), 1);
    std::string x = ReadAll("mnd.xml");
    size_t b = x.find("<client_id>") + 11;
    return x.substr(b, x.find("</client_id>") - b);
  };
  // Reads the file left by the last clientId() call without writing it, so it must be called after
  // clientId() to see a new nonce.
  auto user = [&] {
    std::string x = ReadAll("mnd.xml");
    size_t b = x.find("<username>") + 10;
    return x.substr(b, x.find("</username>") - b);
  };
  std::string first = clientId(), firstUser = user();
  EXPECT_EQ(clientId(), first);
  EXPECT_NE(user(), firstUser);  // a new nonce every time
  core.salt = "other";
  EXPECT_NE(clientId(), first);
  core.salt = "SALT";
  h.machine.id = "FFFFFFFF000000000000000000000000";
  EXPECT_NE(clientId(), first);
  // The machine id goes back to its first value before the key changes, so that each check varies
  // a single input.
  h.machine.id = FixedMachineId().id;
  core.appKey = "KEY2";
  EXPECT_NE(clientId(), first);
}

class RealNodeTest : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    ::setenv("FAKE_NODE_PERIOD_MS", "50", 1);
  }
  // A fixture member outlives the cores local to each test, which are handed a pointer to it.
  tw::platform::PosixProcessControl procs;
};

TEST_F(RealNodeTest, StartTailAndStop) {
  std::string node = UniqueName("fbnode");
  CopyFakeNode(node);
  Harness h;
  CuiDeps deps = h.deps(nullptr, &procs);
  deps.nodeName = node;
  CuiCore core(deps);
  Prepare(core, PROTO_NET);
  ASSERT_EQ(core.StartNode(), 1);
  EXPECT_TRUE(h.view.timer);
  pid_t pid = core.nodeProcess.pid;
  // The config-end mark tells that the fake node has written its start report; reading the log
  // earlier could catch only part of it.
  ASSERT_TRUE(WaitUntil(30000, [] { return ReadAll("fake_node.log").find("config-end") != std::string::npos; }));
  std::string log = ReadAll("fake_node.log");
  EXPECT_NE(log.find("argc=4\nargv[0]=./" + node + "\nargv[1]=-u\nargv[2]=-c\nargv[3]=./mnd.xml\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("cwd=" + dir_ + "\n"), std::string::npos) << log;
  // The child may hold only stdin, stdout and stderr; any further number would be a descriptor
  // leaked from the test process.
  EXPECT_NE(log.find("fds=0 1 2\n"), std::string::npos) << log;
  EXPECT_NE(log.find("<tun_ipaddr>10.0.0.5</tun_ipaddr>"), std::string::npos);

  // No event loop runs here, so the test calls OnTimer itself until the node's output has reached
  // the view.
  ASSERT_TRUE(WaitUntil(30000, [&] {
    core.OnTimer();
    return h.view.log.find("node tick") != std::string::npos;
  }));
  EXPECT_EQ(core.devices[0].lastLog, h.view.log);

  auto t = std::chrono::steady_clock::now();
  EXPECT_EQ(core.StopNode(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::seconds(30));  // killed, not waited for
  EXPECT_FALSE(Alive(pid));  // killed and reaped
  EXPECT_FALSE(h.view.timer);
  // The size remembered while tailing is cleared, so a later run does not begin from this run's
  // position.
  EXPECT_EQ(core.lastStatusSize, 0u);
}

TEST_F(RealNodeTest, UsbStartsTheClientAndStopEndsBoth) {
  std::string node = UniqueName("fbnode"), client = UniqueName("fbclient");
  CopyFakeNode(node);
  CopyFakeNode(client);
  Harness h;
  CuiDeps deps = h.deps(nullptr, &procs);
  deps.nodeName = node;
  deps.client = {dir_ + "/" + client, client};
  CuiCore core(deps);
  Prepare(core, PROTO_USB);
  ASSERT_EQ(core.StartNode(), 1);
  pid_t nodePid = core.nodeProcess.pid, clientPid = core.clientProcess.pid;
  // The client is the same fake program under another name; argc=1 means that it was started with
  // its name alone.
  ASSERT_TRUE(WaitUntil(30000, [] { return ReadAll("fake_client.log").find("client argc=1") != std::string::npos; }));
  EXPECT_NE(ReadAll("fake_client.log").find("fds=0 1 2\n"), std::string::npos);
  // The node already ended on its own: stopping still reaps it.
  ASSERT_EQ(::kill(nodePid, SIGKILL), 0);
  // Ended: its state in /proc/<pid>/stat (after the name's ")") is Z until reaped.
  ASSERT_TRUE(WaitUntil(30000, [&] {
    // The name in the stat line may itself contain a parenthesis, so the search runs from the end.
    // Empty text means the process entry is already gone.
    const std::string stat = ReadAll("/proc/" + std::to_string(nodePid) + "/stat");
    const size_t end = stat.rfind(')');
    return stat.empty() || (end != std::string::npos && stat.compare(end, 3, ") Z") == 0);
  }));
  EXPECT_EQ(core.StopNode(), 1);
  EXPECT_FALSE(Alive(nodePid));
  EXPECT_FALSE(Alive(clientPid));
}

TEST_F(RealNodeTest, MissingNodeProgramStartsNothing) {
  Harness h;
  CuiDeps deps = h.deps(nullptr, &procs);
  deps.nodeName = UniqueName("absent");
  CuiCore core(deps);
  Prepare(core, PROTO_NET);
  EXPECT_EQ(core.StartNode(), 0);
  EXPECT_FALSE(core.nodeProcess.valid());
  // The status file exists even after a failed start, so its presence does not prove that a node
  // ran.
  EXPECT_TRUE(Exists("mnd.run.status"));
}

TEST_F(RealNodeTest, KillProcessByName) {
  std::string name = UniqueName("fbkill");
  CopyFakeNode(name);
  tw::platform::ProcessRecord a, b;
  ASSERT_TRUE(procs.spawn("./" + name, {"./" + name, "x"}, a));
  ASSERT_TRUE(procs.spawn("./" + name, {"./" + name, "x"}, b));
  // Each call kills one match, the lowest pid first. Pids can wrap around, so the spawn order does
  // not tell which is lower.
  pid_t first = std::min(a.pid, b.pid), second = std::max(a.pid, b.pid);
  EXPECT_TRUE(procs.killProcessByName(name));
  EXPECT_FALSE(Alive(first));  // killed and, being our child, reaped
  EXPECT_TRUE(Alive(second));

  // A process whose program file was deleted still matches by its name.
  ::unlink(name.c_str());
  // Linux adds " (deleted)" to the /proc exe link of such a process, so a match through that link
  // has to allow for the suffix.
  EXPECT_TRUE(procs.killProcessByName(name));
  EXPECT_FALSE(Alive(second));
  EXPECT_FALSE(procs.killProcessByName(name));  // no match, nothing
  EXPECT_FALSE(procs.killProcessByName(""));
  // The pidfds in these records belong to the test, since killProcessByName gets only a name and
  // cannot close them.
  if (a.pidfd >= 0) ::close(a.pidfd);
  if (b.pidfd >= 0) ::close(b.pidfd);
}

TEST_F(RealNodeTest, KillByNameNeverTouchesAnotherUser) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  std::string name = UniqueName("fbother");
  // The other user needs search permission on the temp directory to run the program in it.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  CopyFakeNode(name);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group must change first, because after setuid the process no longer has the right to
    // change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
    ::execl(("./" + name).c_str(), name.c_str(), "x", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Until exec succeeds the child still shows the test binary as its program, and a missing match
  // would then prove nothing.
  ASSERT_TRUE(WaitUntil(30000, [&] {
    char buf[4096];
    ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf);
    return n > 0 && std::string(buf, static_cast<size_t>(n)).find(name) != std::string::npos;
  }));
  // The test runs as root and could kill the process, so the refusal must come from comparing the
  // owner.
  EXPECT_FALSE(procs.killProcessByName(name));
  EXPECT_TRUE(Alive(pid));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST_F(NodeTest, ClientProgramLookup) {
  ::setenv("FARBRIDGE_CLIENT_PROGRAM", "/opt/x/fakeclient", 1);
  ClientProgram c = ResolveClientProgram("twui");
  EXPECT_EQ(c.path, "/opt/x/fakeclient");
  EXPECT_EQ(c.name, "fakeclient");
  std::string name = UniqueName("fbpathclient");
  CopyFakeNode(name);
  // Copied into a string because the next setenv may invalidate the pointer from getenv.
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", ("/nonexistent:" + dir_).c_str(), 1);
  ::setenv("FARBRIDGE_CLIENT_PROGRAM", name.c_str(), 1);
  c = ResolveClientProgram("twui");
  // A bare name is searched along PATH; the missing first directory is passed over and the second
  // one supplies the full path.
  EXPECT_EQ(c.path, dir_ + "/" + name);
  EXPECT_EQ(c.name, name);
  ::unsetenv("FARBRIDGE_CLIENT_PROGRAM");
  c = ResolveClientProgram("twui-" + name);  // found nowhere: started by name, and fails then
  EXPECT_EQ(c.path, "twui-" + name);
  ::setenv("PATH", oldPath.c_str(), 1);
}

}  // namespace
