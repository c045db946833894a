// A start with no arguments on a display: the desktop role is chosen, and it
// says the window is missing without creating the pipe.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "platform/cmdline.h"
#include "platform/process.h"

using namespace tw::platform;

TEST(TwuiGui, NoArgumentsOnADisplay) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr);
  char tmpl[] = "/tmp/twgui.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  ::setenv("TWUI_RUNTIME_DIR", dir.c_str(), 1);
  ::setenv("TWUI_STATE_DIR", dir.c_str(), 1);
  RealProcessLauncher launcher;
  int rc = launcher.commandProcessor(quoteArgument(TWUI_BIN) + " >" + dir + "/out.txt 2>&1");
  EXPECT_EQ(rc, 0);
  std::ifstream in(dir + "/out.txt");
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_NE(s.str().find("The Tarnwell Client window is not available in this build; run \"twui -n\" to use "
                         "the client without windows"),
            std::string::npos)
      << s.str();
  EXPECT_NE(::access((dir + "/twclient").c_str(), F_OK), 0);
}
