#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/paths.h"

using namespace tw::platform;

TEST(Paths, RuntimeDirOrder) {
  setenv("TWUI_RUNTIME_DIR", "/tmp/x-runtime", 1);
  EXPECT_EQ(runtimeDir(Role::Service), "/tmp/x-runtime");
  unsetenv("TWUI_RUNTIME_DIR");
  EXPECT_EQ(runtimeDir(Role::Service), "/run");
  setenv("XDG_RUNTIME_DIR", "/tmp/x-xdg", 1);
  EXPECT_EQ(runtimeDir(Role::Desktop), "/tmp/x-xdg");
  unsetenv("XDG_RUNTIME_DIR");
}

TEST(Paths, FallbackRuntimeDirIsPrivateOrRefused) {
  char tmpl[] = "/tmp/twpathsXXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  setenv("TMPDIR", tmpl, 1);
  unsetenv("TWUI_RUNTIME_DIR");
  unsetenv("XDG_RUNTIME_DIR");
  std::string d = runtimeDir(Role::Desktop);
  ASSERT_EQ(d, std::string(tmpl) + "/twui-" + std::to_string(getuid()));
  struct stat st {};
  ASSERT_EQ(stat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A directory that others can reach into is not ours to trust.
  chmod(d.c_str(), 0777);
  EXPECT_EQ(runtimeDir(Role::Desktop), "");
  rmdir(d.c_str());
  rmdir(tmpl);
  unsetenv("TMPDIR");
}

TEST(Paths, StateAndConfigFiles) {
  setenv("TWUI_STATE_DIR", "/tmp/st", 1);
  EXPECT_EQ(stateDir(), "/tmp/st");
  unsetenv("TWUI_STATE_DIR");
  EXPECT_EQ(stateDir(), "/var/lib/twui");
  setenv("XDG_CONFIG_HOME", "/tmp/cfg", 1);
  EXPECT_EQ(userConfigFile(), "/tmp/cfg/twui/twui.ini");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(makeAbsolute("/a/b"), "/a/b");
  EXPECT_EQ(makeAbsolute("x.ini").front(), '/');
}
