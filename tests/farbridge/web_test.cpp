// Signed requests to the fake web service over real TLS.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include "farbridge/core/https_client.h"
#include "farbridge/core/texts.h"
#include "farbridge/core/util.h"
#include "fb_peer_process.h"
#include "fb_test_support.h"

using namespace farbridge;
using namespace fbtest;

namespace {

// Drives a CuiCore through the real CurlHttpsClient against a Python service on 127.0.0.1. The
// suite creates its certificates once in g_certs, SetUp points FARBRIDGE_CA_FILE at their CA,
// StartService picks certificate and replies, and Configure aims the core at the returned port.
// The service records each request as a line in record.jsonl, and the tests compare those lines,
// the message boxes and devices.xml with what the core should have done. The credentials test at
// the end needs no service.
const std::string kScripts = FAKE_WEBSVC_DIR;
std::string g_certs;

// Only lines ended by a newline are returned, so a record still being written is not counted.
std::vector<std::string> RecordLines(const std::string& path) {
  std::vector<std::string> lines;
  std::string all = ReadAll(path), line;
  for (char c : all) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return lines;
}

// A free loopback port with nothing listening on it.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, which lets the kernel choose a free one; getsockname then tells which.
  // Closing the socket without ever listening makes later connections to it fail.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class WebTest : public TempDirTest {
 protected:
  static void SetUpTestSuite() {
    // libcurl takes proxies from these variables, and one set on the build machine could divert
    // the loopback requests.
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy",
                          "no_proxy", "NO_PROXY"})
      ::unsetenv(v);
    // mkdtemp fills in the X characters in place, so this must be a writable array.
    char buf[] = "/tmp/fbcerts.XXXXXX";
    ASSERT_NE(::mkdtemp(buf), nullptr);
    g_certs = buf;
    std::string cmd = kScripts + "/make-test-certs.sh " + g_certs;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() {
    std::string cmd = "rm -rf '" + g_certs + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE();
  }
  // Sets the CA file anew for every test, because FailedSyncKeepsTheStoredList changes and unsets
  // the variable.
  void SetUp() override {
    TempDirTest::SetUp();
    ::setenv("FARBRIDGE_CA_FILE", (g_certs + "/ca.pem").c_str(), 1);
  }

  // Port 0 leaves the choice to the service, and start returns the port it took. A fatal ASSERT
  // cannot be used in a function that returns a value, so a failed start is only recorded.
  int StartService(const std::vector<std::string>& extra, const std::string& cert = "server") {
    std::vector<std::string> argv = {"python3",  kScripts + "/fake_websvc.py", "--port", "0", "--cert",
                                     g_certs + "/" + cert + ".pem", "--key", g_certs + "/" + cert + ".key",
                                     "--record", dir_ + "/record.jsonl"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    int port = service_.start(argv);
    EXPECT_GT(port, 0);
    return port;
  }

  void Configure(CuiCore& core, int port) {
    core.appId = "app1";
    core.appKey = "KEY1";
    core.appSecret = "SECRET1";
    core.webSrvrAddr = "127.0.0.1";
    core.webSrvrPort = static_cast<uint16_t>(port);
  }

  // There is one service per fixture, so a test that needs another stops the running one first.
  PeerProcess service_;
};

TEST_F(WebTest, SyncStoresTheListAndRequestsAreSigned) {
  std::string list = DeviceXml({{"一", Uuid(1), "h.example", "d1"}, {"two", Uuid(2)}, {"three", Uuid(3)}}, "reply");
  WriteAll(dir_ + "/served.xml", list);
  int port = StartService({"--account", "app1:KEY1:SECRET1", "--devices", dir_ + "/served.xml"});
  Harness h;
  CurlHttpsClient web;
  CuiCore core(h.deps(&web));
  Configure(core, port);

  // Standard output is captured around both requests to prove that neither the key, the secret nor
  // the token gets printed.
  testing::internal::CaptureStdout();
  core.SyncDeviceList();
  core.RebootDevice(0);
  std::string out = testing::internal::GetCapturedStdout();

  // The reply is stored byte for byte, not rebuilt from the parsed devices.
  EXPECT_EQ(ReadAll("devices.xml"), list);
  EXPECT_EQ(core.count, 3);
  ASSERT_EQ(h.view.boxes.size(), 2u);
  EXPECT_EQ(h.view.boxes[0].text, "同步设备列表成功!");
  EXPECT_EQ(h.view.boxes[0].title, "同步成功");
  EXPECT_EQ(h.view.boxes[1].text, "重启命令下发成功！");
  auto lines = RecordLines(dir_ + "/record.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) {
    EXPECT_NE(l.find("\"token_valid\": true"), std::string::npos) << l;
    // Each request needs a fresh nonce, so the second one must not repeat that of the first.
    EXPECT_NE(l.find("\"nonce_reused\": false"), std::string::npos) << l;
    EXPECT_NE(l.find("\"User-Agent\": \"kestu App\""), std::string::npos) << l;
    EXPECT_NE(l.find("\"Accept\": \"text/html\""), std::string::npos) << l;
  }
  EXPECT_NE(lines[0].find("\"path\": \"/api/get_pt_devices_v2.php\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"reboot\": \"1\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"uuid\": \"" + Uuid(1) + "\""), std::string::npos);
  for (const char* secret : {"KEY1", "SECRET1", "token="}) EXPECT_EQ(out.find(secret), std::string::npos) << secret;
  EXPECT_NE(out.find("received all data."), std::string::npos);

  // A well-formed list without devices empties the table.
  WriteAll(dir_ + "/served.xml", "<ptdev/>");
  service_.stop();
  port = StartService({"--account", "app1:KEY1:SECRET1", "--devices", dir_ + "/served.xml"});
  // The restarted service may have another port, so the core has to be pointed at it again.
  core.webSrvrPort = static_cast<uint16_t>(port);
  core.SyncDeviceList();
  // An empty but valid list counts as a success and clears the three devices, unlike an unusable
  // reply, which keeps the old list.
  EXPECT_EQ(core.count, 0);
  EXPECT_EQ(h.view.boxes.back().text, "同步设备列表成功!");
}

TEST_F(WebTest, EmptySecretSignsAndValuesArriveExactly) {
  int port = StartService({"--account", "app1:KEY1:"});
  WriteAll("devices.xml", DeviceXml({{"old", Uuid(1), "r01.relay.farbridge.invalid", "od"}}));
  Harness h;
  CurlHttpsClient web;
  CuiCore core(h.deps(&web));
  Configure(core, port);
  core.appSecret = "";
  ASSERT_EQ(core.LoadDevices(), 1);

  // Space, ampersand, equals and plus have a meaning of their own in a query or form body, so the
  // values arrive intact only if they are encoded.
  core.SetDeviceInfo(0, "a b&c/中文", "x=y+z");
  EXPECT_TRUE(h.view.boxes.empty());
  EXPECT_EQ(core.devices[0].name, "a b&c/中文");
  EXPECT_EQ(h.view.entries[0], "1. [离线] a b&c/中文");
  // The same name is escaped for XML in the file, while the view and the device keep it raw.
  EXPECT_NE(ReadAll("devices.xml").find("<name>a b&amp;c/中文</name>"), std::string::npos);
  auto lines = RecordLines(dir_ + "/record.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"name\": \"a b&c/中文\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"desc\": \"x=y+z\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"token_valid\": true"), std::string::npos);

  // The region name is turned into its host, here r19, and the view then shows the region name
  // again.
  core.SetDeviceServer(0, core.regions.RegionHostFromName("海外东南亚2"));
  ASSERT_EQ(h.view.boxes.size(), 1u);
  EXPECT_EQ(h.view.boxes[0].text, "修改成功！请重启设备！");
  EXPECT_EQ(core.devices[0].srvr, "r19.relay.farbridge.invalid");
  EXPECT_EQ(h.view.server, "海外东南亚2");
  EXPECT_NE(ReadAll("devices.xml").find("<srvr>r19.relay.farbridge.invalid</srvr>"), std::string::npos);
}

TEST_F(WebTest, SuccessWordAndIndexChecks) {
  int port = StartService({"--reply", "/api/reboot_pt_device.php=unsuccessful", "--reply",
                           "/api/set_pt_device.php=fail"});
  WriteAll("devices.xml", DeviceXml({{"a", Uuid(1)}}));
  Harness h;
  CurlHttpsClient web;
  CuiCore core(h.deps(&web));
  Configure(core, port);
  ASSERT_EQ(core.LoadDevices(), 1);
  core.RebootDevice(0);  // "unsuccessful" contains the success word
  core.SetDeviceInfo(0, "n", "d");
  core.RebootDevice(-1);
  // With one device loaded, index 1 is just past the end; like -1 it must be refused before any
  // request.
  core.SetDeviceServer(1, "h");
  ASSERT_EQ(h.view.boxes.size(), 4u);
  EXPECT_EQ(h.view.boxes[0].text, "重启命令下发成功！");
  EXPECT_EQ(h.view.boxes[1].text, "网络超时，请确保电脑能联网！");
  EXPECT_EQ(h.view.boxes[1].title, "提示");
  // A refused change leaves the local name as it was.
  EXPECT_EQ(core.devices[0].name, "a");
  EXPECT_EQ(h.view.boxes[2].text, "没有选择设备？");
  EXPECT_EQ(h.view.boxes[3].text, "没有选择设备？");
  EXPECT_EQ(RecordLines(dir_ + "/record.jsonl").size(), 2u);  // nothing sent for bad indexes
}

TEST_F(WebTest, FailedSyncKeepsTheStoredList) {
  struct Case {
    const char* name;
    // The path /x in some cases only makes the list non-empty, so that a service with the chosen
    // certificate runs.
    std::vector<std::string> args;  // empty: no service at all
    const char* cert;
    bool useCa;
    const char* text;
  };
  // A reply that arrives whole but is unusable gives the sync-failed text. Failures of connection,
  // certificate, size or a cut-off body give the network text instead.
  const Case cases[] = {
      {"refused", {}, "server", true, texts::kNetworkTimeout},
      {"untrusted CA", {"--reply", "/x=success"}, "other-server", true, texts::kNetworkTimeout},
      {"wrong name", {"--reply", "/x=success"}, "wrong-name", true, texts::kNetworkTimeout},
      {"system store only", {"--reply", "/x=success"}, "server", false, texts::kNetworkTimeout},
      {"500", {"--reply", "/api/get_pt_devices_v2.php=error500"}, "server", true, texts::kSyncFailed},
      {"not xml", {"--reply", "/api/get_pt_devices_v2.php=notxml"}, "server", true, texts::kSyncFailed},
      {"5 MiB", {"--reply", "/api/get_pt_devices_v2.php=huge"}, "server", true, texts::kNetworkTimeout},
      {"closed mid-body", {"--reply", "/api/get_pt_devices_v2.php=close-mid"}, "server", true, texts::kNetworkTimeout},
      {"closed early", {"--reply", "/api/get_pt_devices_v2.php=close-early"}, "server", true, texts::kNetworkTimeout},
  };
  const std::string stored = DeviceXml({{"keep", Uuid(7)}});
  for (const auto& c : cases) {
    // Written again for each case, so that damage done by one case cannot affect the next.
    WriteAll("devices.xml", stored);
    int port = c.args.empty() ? ClosedPort() : StartService(c.args, c.cert);
    if (c.useCa)
      ::setenv("FARBRIDGE_CA_FILE", (g_certs + "/ca.pem").c_str(), 1);
    else
      ::unsetenv("FARBRIDGE_CA_FILE");
    Harness h;
    CurlHttpsClient web;
    CuiCore core(h.deps(&web));
    Configure(core, port);
    testing::internal::CaptureStdout();
    core.SyncDeviceList();
    std::string out = testing::internal::GetCapturedStdout();
    // Stops the service before the next round starts its own; in the refused case none was
    // started.
    service_.stop();
    EXPECT_EQ(ReadAll("devices.xml"), stored) << c.name;
    EXPECT_EQ(core.count, 1) << c.name;  // reloaded from the kept file
    ASSERT_EQ(h.view.boxes.size(), 1u) << c.name;
    EXPECT_EQ(h.view.boxes[0].text, c.text) << c.name;
    // This compares pointers, not text. It works because the table holds the very same constant,
    // so a literal with equal wording would break it.
    EXPECT_EQ(h.view.boxes[0].title, c.text == texts::kSyncFailed ? "错误" : "提示") << c.name;
    for (const char* secret : {"KEY1", "SECRET1", "token="}) EXPECT_EQ(out.find(secret), std::string::npos) << c.name;
    if (std::string(c.name) == "5 MiB") {
      // The limit is 4 MiB, 4 * 1024 * 1024 = 4194304 bytes, which a 5 MiB reply exceeds.
      EXPECT_NE(out.find("reply exceeds 4194304 bytes; discarded"), std::string::npos);
    }
  }
}

TEST_F(WebTest, PlaceholderHostsAreNeverLookedUp) {
  Harness h;
  CurlHttpsClient web;
  HttpsReply r = web.Get("api.farbridge.invalid", 443, "/api/get_pt_devices_v2.php");
  EXPECT_FALSE(r.completed);
  // Letter case and a final dot make no difference, and only the last label counts:
  // invalid.example ends in example and passes.
  EXPECT_TRUE(IsInvalidHost("r05.relay.farbridge.INVALID."));
  EXPECT_FALSE(IsInvalidHost("invalid.example"));
}

TEST(FarbridgeCredentials, LoginCredentialsAndTokens) {
  Harness h;
  h.guids.fixed = "0123456789ABCDEF0123456789ABCDEF";
  CuiCore core(h.deps());
  // Without an app id the call returns with the login fields unset, rather than hashing empty
  // values.
  core.PrepareLoginCredentials();  // no appId: nothing
  EXPECT_EQ(core.loginUser, "");
  core.appId = "id";
  core.appKey = "k";
  core.appSecret = "s";
  core.PrepareLoginCredentials();
  EXPECT_EQ(core.loginUser, "id|0123456789ABCDEF0123456789ABCDEF");
  // The token hashes key, nonce and secret, with the same nonce that loginUser carries after the
  // bar.
  EXPECT_EQ(core.loginToken, Md5Hex("k0123456789ABCDEF0123456789ABCDEFs"));
  // The digest is the raw MD5, not hex, of key, secret and machine id. It contains no nonce, so it
  // stays the same from login to login.
  EXPECT_EQ(core.loginDigest, Md5Raw("ks" + h.machine.id));
}

}  // namespace
