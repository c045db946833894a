// The twui program itself, run as a user would, against a scripted socket
// server or against a service instance of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>
#include <unistd.h>

#include "platform/cmdline.h"
#include "platform/ipc.h"
#include "platform/process.h"
#include "platform/service.h"
#include "tests/support/process_env.h"
#include "tests/support/raw_socket.h"

using namespace tw::platform;
using namespace tw::test;

namespace {

class TwuiProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = enterTempRuntime("twproc");
    ASSERT_FALSE(dir.empty());
  }
  // A case that fails half-way leaves its service running: end it, so that
  // it holds no socket or port of a later test.
  void TearDown() override {
    for (pid_t pid : services)
      if (runsInDir(pid)) ::kill(pid, SIGKILL);
    leaveTempRuntime();
  }

  // Runs twui with the given argument text in dir; output goes to out.
  int twui(const std::string& args) {
    return launcher.commandProcessor("cd " + quoteArgument(dir, true) + " && " + quoteArgument(TWUI_BIN) +
                                     " " + args + " >out.txt 2>&1");
  }
  std::string out() { return slurp(dir + "/out.txt"); }
  // twui -n with cfg.ini and log.txt in dir, in the background: its pid, or 0.
  pid_t startService() {
    if (launcher.commandProcessor("cd " + quoteArgument(dir, true) + " && (" + quoteArgument(TWUI_BIN) +
                                  " -n -c cfg.ini -l log.txt >svc.txt 2>&1 & echo $! > pid)") != 0)
      return 0;
    const pid_t pid = std::atoi(slurp(dir + "/pid").c_str());
    if (pid > 0) services.push_back(pid);
    return pid;
  }

  // The pid is still our service, not a process that got its number since.
  bool runsInDir(pid_t pid) const {
    char path[4096];
    const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), path, sizeof path);
    return n > 0 && std::string(path, static_cast<size_t>(n)) == dir;
  }

  RealProcessLauncher launcher;
  std::string dir;
  std::vector<pid_t> services;
};

}  // namespace

TEST_F(TwuiProcess, HelpAndBadOptionPrintUsageAndExitZero) {
  EXPECT_EQ(twui("-h"), 0);
  EXPECT_NE(out().find("Display this help"), std::string::npos);
  EXPECT_EQ(twui("--bogus"), 0);
  EXPECT_NE(out().find("Usage:"), std::string::npos);
}

TEST_F(TwuiProcess, ControlCommandExitCodes) {
  EXPECT_EQ(twui("-t HELP"), 2);
  EXPECT_EQ(out(), "ERROR: An existing client is not running. Start the client first so it can be connected to\n");

  IpcSocketServer server(dir + "/twclient", -1, [](const std::string& request) {
    if (request.rfind("REPLY ", 0) == 0) return request.substr(6);
    return std::string("?");
  });
  ASSERT_TRUE(server.start());
  struct {
    const char* reply;
    int code;
  } cases[] = {{"OK", 0}, {"FAILED", 1}, {"ERROR: invalid address", 2}, {"failed x", 0}, {"Grüße", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(twui("-t " + quoteArgument(std::string("REPLY ") + c.reply, true)), c.code) << c.reply;
    EXPECT_EQ(out(), std::string(c.reply) + "\n");
  }
  // -r keeps the last output only.
  EXPECT_EQ(twui("-r red.txt -t \"REPLY FAILED\""), 1);
  EXPECT_EQ(slurp(dir + "/red.txt"), "FAILED\n");
  server.stop();
}

// A user the service does not admit gets its refusal, not a silent end.
TEST_F(TwuiProcess, ARefusedStartPrintsTheRefusal) {
  IpcSocketServer server(dir + "/twclient", -1, [](const std::string&) { return std::string("ERROR: access denied"); });
  ASSERT_TRUE(server.start());
  EXPECT_EQ(twui(""), 2);
  EXPECT_EQ(out(), "ERROR: access denied\n");
  server.stop();
}

// Root acting for a desktop user restarts the service but opens no window
// as root on that user's desktop.
TEST_F(TwuiProcess, RestartUnderSudoOpensNoFrontEndAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // The elevated case first: the plain one starts a front-end that is not
  // waited for, and its late output would land in the next run's file.
  ::setenv("SUDO_UID", "1000", 1);
  EXPECT_EQ(twui("-w"), 0);
  ::unsetenv("SUDO_UID");
  EXPECT_NE(out().find("Start Tarnwell Client again to open the service's window\n"), std::string::npos) << out();
  EXPECT_EQ(twui("-w"), 0);
  EXPECT_EQ(out().find("Start Tarnwell Client again to open the service's window"), std::string::npos) << out();
}

TEST_F(TwuiProcess, AWindowStartWithoutDisplaySaysSoAndListensNowhere) {
  for (const char* args : {"", "-c cfg.ini", "-g"}) {
    EXPECT_EQ(twui(args), 1) << args;
    EXPECT_EQ(out(), "twui: no display available; run \"twui -n\" to use the client without windows\n") << args;
    EXPECT_NE(::access((dir + "/twclient").c_str(), F_OK), 0);
  }
}

TEST_F(TwuiProcess, ServiceAnswersAndStopsOnSigterm) {
  const pid_t pid = startService();
  ASSERT_GT(pid, 0);
  ServiceStatus status;
  ASSERT_TRUE(waitFor([&] {
    return readServiceStatus(dir + "/twclient.status", status) && status.state == SERVICE_RUNNING &&
           acceptsCallers(dir + "/twclient");
  }));
  EXPECT_EQ(twui("-t \"IS SERVICE\""), 0);
  EXPECT_EQ(out(), "TRUE\n");
  EXPECT_EQ(twui("-t FOO"), 2);
  EXPECT_EQ(out(), "ERROR: Unknown IPC request \"FOO\"\n");

  EXPECT_EQ(twui(""), 0);  // where the service front-end would start
  EXPECT_NE(out().find("Tarnwell Client is currently running as a service, run:\n\n"), std::string::npos) << out();
  EXPECT_NE(out().find(" -t \"HELP\"\n\non the command line for help."), std::string::npos) << out();

  EXPECT_EQ(twui("-n -c cfg.ini"), 0);
  EXPECT_NE(out().find("An instance of Tarnwell Client service is already running!"), std::string::npos);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_TRUE(waitFor([&] {
    return readServiceStatus(dir + "/twclient.status", status) && status.state == SERVICE_STOPPED;
  }));
  EXPECT_TRUE(waitFor([&] { return ::access((dir + "/twclient").c_str(), F_OK) != 0; }));
  // The log file: its start line, then the start-up lines in order.
  std::string log = slurp(dir + "/log.txt");
  std::vector<std::string> expected = {
      "INFO  :Log Started\r\n",
      "INFO  :Tarnwell Client 5.1.4 starting (Compiled: Dec 13 2020 20:13:07)\r\n",
      "INFO  :Client OS is ",
      "INFO  :Using config at " + dir + "/cfg.ini\r\n",
      "INFO  :IPC available at " + dir + "/twclient\r\n",
      "INFO  :Tarnwell Client is running as a service\r\n",
  };
  size_t at = 0;
  for (const auto& e : expected) {
    size_t found = log.find(e, at);
    ASSERT_NE(found, std::string::npos) << e << " missing or out of order in:\n" << log;
    at = found + e.size();
  }
  EXPECT_EQ(log.find("Log Started"), 16u);  // the very first line: "HH:MM:SS INFO  :"
}

// More callers than the service has handlers connect and say nothing: the
// service closes them once they have been silent for ten seconds, so a
// control command queued behind them is still answered.
TEST_F(TwuiProcess, SilentCallersDoNotHoldTheControlSocket) {
  const pid_t pid = startService();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(waitFor([&] { return acceptsCallers(dir + "/twclient"); }, 30000));
  std::vector<int> silent;
  for (int i = 0; i < 300; ++i) {
    int fd = connectSeqpacket(dir + "/twclient");
    ASSERT_GE(fd, 0) << i;
    silent.push_back(fd);
  }
  EXPECT_EQ(twui("-t VERSION"), 0);
  EXPECT_EQ(out(), "5.1.4\n");
  char c;
  EXPECT_EQ(::recv(silent.front(), &c, 1, MSG_DONTWAIT), 0) << "the first silent caller is still connected";
  for (int fd : silent) ::close(fd);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ServiceStatus status;
  EXPECT_TRUE(waitFor([&] {
    return readServiceStatus(dir + "/twclient.status", status) && status.state == SERVICE_STOPPED;
  }, 30000));
}

TEST_F(TwuiProcess, SigtermAsEarlyAsTheServiceReportsStillShutsDown) {
  const pid_t pid = startService();
  ASSERT_GT(pid, 0);
  ServiceStatus status;
  // Signals are blocked before the first report, so from here on a stop is
  // never lost, whatever start-up is doing.
  ASSERT_TRUE(waitFor([&] { return readServiceStatus(dir + "/twclient.status", status); }));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_TRUE(waitFor([&] {
    return readServiceStatus(dir + "/twclient.status", status) && status.state == SERVICE_STOPPED;
  }));
  EXPECT_TRUE(waitFor([&] { return ::access((dir + "/twclient").c_str(), F_OK) != 0; }));
}
