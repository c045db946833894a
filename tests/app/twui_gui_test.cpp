// The desktop client as a program on a display of its own: it opens its
// window, a second start brings that window up and ends, and "EXIT" over the
// pipe and SIGTERM both end it with 0 after saving the window's place.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/cmdline.h"
#include "platform/process.h"
#include "tests/support/process_env.h"
#include "tests/support/raw_socket.h"

using namespace tw::platform;
using tw::test::acceptsCallers;
using tw::test::slurp;
using tw::test::waitFor;

namespace {

class TwuiGui : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    char tmpl[] = "/tmp/twgui.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ::setenv("TWUI_RUNTIME_DIR", dir.c_str(), 1);
    ::setenv("TWUI_STATE_DIR", dir.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir + "/xdg").c_str(), 1);
  }
  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    launcher.commandProcessor("rm -rf " + quoteArgument(dir, true));
  }
  // Starts the client in the background with the settings file of the folder.
  void startClient() {
    pid = ::fork();
    if (pid == 0) {
      std::string ini = dir + "/twui.ini", out = dir + "/client.txt";
      if (!freopen(out.c_str(), "w", stdout)) _exit(127);
      execl(TWUI_BIN, TWUI_BIN, "-c", ini.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitFor([&] { return acceptsCallers(dir + "/twclient"); }, 60000))
        << slurp(dir + "/client.txt");
  }
  int twui(const std::string& args) {
    return launcher.commandProcessor(quoteArgument(TWUI_BIN) + " " + args + " >" + dir + "/out.txt 2>&1");
  }
  // The client's exit status, or -1 when it did not end in time.
  int clientExit() {
    int status = 0;
    bool ended = waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60000);
    if (!ended) return -1;
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string dir;
  pid_t pid = -1;
  RealProcessLauncher launcher;
};

TEST_F(TwuiGui, OpensItsWindowAndEndsOnExit) {
  startClient();
  EXPECT_EQ(twui("-c " + dir + "/twui.ini"), 0) << slurp(dir + "/out.txt");  // a second copy
  EXPECT_EQ(twui("-t EXIT"), 0) << slurp(dir + "/out.txt");
  EXPECT_EQ(clientExit(), 0);
  std::string ini = slurp(dir + "/twui.ini");
  EXPECT_NE(ini.find("MainFrameX="), std::string::npos) << ini;
  EXPECT_NE(ini.find("MainFrameWidth="), std::string::npos) << ini;
}

TEST_F(TwuiGui, EndsWithZeroOnSigterm) {
  startClient();
  ::kill(pid, SIGTERM);
  EXPECT_EQ(clientExit(), 0);
  EXPECT_NE(slurp(dir + "/twui.ini").find("MainFrameY="), std::string::npos);
}

}  // namespace
