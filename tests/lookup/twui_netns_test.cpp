// twui as the service in the first namespace of with-netns.sh --ipv6, driven
// through its control socket as a user would: discovery stays silent in a
// test configuration until it is switched on, and the reverse listeners
// (dual-stack with -p) take hubs that dial from the second namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/cmdline.h"
#include "tests/support/netns_program.h"
#include "tests/support/process_env.h"

using namespace tw::test;

namespace {

// A port nobody in this namespace listens on just now.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool refused(const char* address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address, &a.sin_addr);
  const bool failed = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  ::close(fd);
  return failed;
}

class TwuiNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("NK_GW_NETNS")) GTEST_SKIP() << "not run under with-netns.sh";
    const char* pki = std::getenv("TW_TEST_PKI");
    if (!pki) GTEST_SKIP() << "no test PKI (TW_TEST_PKI)";
    pkiDir = pki;
    dir = enterTempRuntime("twnetns");
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override {
    if (client > 0) {
      ::kill(client, SIGTERM);
      int status = 0;
      ::waitpid(client, &status, 0);
    }
    if (HasFailure()) std::fprintf(stderr, "run.log:\n%s\n", slurp(dir + "/run.log").c_str());
    leaveTempRuntime();
    if (!dir.empty()) std::system(("rm -rf " + tw::platform::quoteArgument(dir, true)).c_str());
  }

  // twui -n with the settings text (discovery off unless it says otherwise)
  // and the extra switches; waits until its control socket answers.
  bool startClient(const std::string& settings, std::vector<std::string> switches = {}) {
    if (!writeTestSettings(dir + "/cfg.ini", settings)) return false;
    std::vector<std::string> args = {TWUI_BIN, "-n", "-c", dir + "/cfg.ini", "-l", dir + "/run.log"};
    args.insert(args.end(), switches.begin(), switches.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir + "/twui.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = posix_spawn(&client, TWUI_BIN, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    return waitFor([&] { return control("VERSION").find("ERROR") == std::string::npos && !control("VERSION").empty(); },
                   30000);
  }
  // What `twui -t request` prints.
  std::string control(const std::string& request) {
    const std::string cmd = tw::platform::quoteArgument(TWUI_BIN) + " -t " + tw::platform::quoteArgument(request, true);
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  bool logHas(const std::string& text, int ms) {
    return waitFor([&] { return slurp(dir + "/run.log").find(text) != std::string::npos; }, ms);
  }
  bool listed(const std::string& text, int ms) {
    return waitFor([&] { return control("LIST").find(text) != std::string::npos; }, ms);
  }

  std::string pkiDir, dir;
  pid_t client = -1;
};

TEST_F(TwuiNetns, DiscoveryStaysSilentUntilSwitchedOn) {
  NetnsProgram responder;
  ASSERT_TRUE(responder.start({MDNSRESP_BIN, "--addr", "192.0.2.2", "--addr", "198.51.100.2", "--service",
                               "_twusb._tcp=7575,HUB", "--max-seconds", "200"}))
      << responder.error();
  ASSERT_TRUE(startClient(""));
  auto asked = [&](const std::string& l) { return l.rfind("QUERY ", 0) == 0; };
  EXPECT_FALSE(responder.waitLine(asked, 6000)) << "a test configuration sends no query";
  EXPECT_EQ(control("AUTOFIND"), "OK");
  EXPECT_TRUE(responder.waitLine(asked, 20000));
  EXPECT_NE(control("LIST").find("Auto-Find currently on"), std::string::npos);
}

TEST_F(TwuiNetns, ReverseListenersTakeDialersFromBothFamilies) {
  if (!std::getenv("NK_IPV6")) GTEST_SKIP() << std::getenv("NK_IPV6_ERROR");
  const int plain = freePort(), secure = freePort();
  ASSERT_TRUE(startClient("[General]\nSSLCAFile=" + pkiDir + "/ca.pem\nReverseLookupPort=" + std::to_string(plain) +
                              "\nSSLReverseLookupPort=" + std::to_string(secure) + "\n",
                          {"-p"}));
  ASSERT_EQ(control("REVERSE ON"), "OK");
  ASSERT_TRUE(logHas("ReverseLookupService listening on port " + std::to_string(plain) + " (IPv6 dual-stack)", 20000));

  // Hubs without a host name of their own, so LIST shows the address the
  // client named them by.
  const std::string p = std::to_string(plain), s = std::to_string(secure);
  NetnsProgram v4, v6, tls;
  ASSERT_TRUE(v4.start({SIMHUB_BIN, "--dial", "192.0.2.1:" + p, "--name", "V4HUB", "--hostname", ""})) << v4.error();
  EXPECT_TRUE(listed("V4HUB (192.0.2.2:", 20000)) << control("LIST");
  ASSERT_TRUE(v6.start({SIMHUB_BIN, "--dial", "[fd00:0:0:1::1]:" + p, "--name", "V6HUB", "--hostname", ""}))
      << v6.error();
  EXPECT_TRUE(listed("V6HUB (FD00:0:0:1::2:", 20000)) << control("LIST");

  ASSERT_EQ(control("SSLREVERSE ON"), "OK");
  ASSERT_TRUE(logHas("SSLReverseLookupService listening on port " + s + " (IPv6 dual-stack)", 20000));
  ASSERT_TRUE(tls.start({SIMHUB_BIN, "--dial", "192.0.2.1:" + s, "--name", "TLSHUB", "--hostname", "", "--tls",
                         "--cert", pkiDir + "/server.pem", "--key", pkiDir + "/server.key"}))
      << tls.error();
  EXPECT_TRUE(listed("TLSHUB (192.0.2.2:", 20000)) << control("LIST");

  // Switched off, the port is closed; the hubs it took stay.
  ASSERT_EQ(control("REVERSE OFF"), "OK");
  EXPECT_TRUE(waitFor([&] { return refused("192.0.2.1", plain); }, 10000));
  EXPECT_NE(control("LIST").find("V6HUB"), std::string::npos);
}

}  // namespace
