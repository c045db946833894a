/*
 * Checks that a NamedMutex is visible across processes and free again once its holder has ended.
 * Two pipes keep the child and the parent in step.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/mutex.h"

using namespace tw::platform;

TEST(NamedMutex, SecondProcessSeesAlreadyExistsUntilFirstEnds) {
  char tmpl[] = "/tmp/twmutex.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  ::setenv("TWUI_RUNTIME_DIR", tmpl, 1);
  int toChild[2], toParent[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(toParent), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    NamedMutex m;
    char c = m.create("TEST_GUARD") && m.lastError() == 0 ? 'y' : 'n';
    if (::write(toParent[1], &c, 1) != 1) ::_exit(2);
    // Blocks with the mutex held until the parent has made its own attempt.
    if (::read(toChild[0], &c, 1) < 0) ::_exit(2);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(toParent[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  {
    NamedMutex m;
    EXPECT_TRUE(m.create("TEST_GUARD"));
    // As with CreateMutex, finding an existing mutex is still a success; lastError and held tell
    // the two cases apart.
    EXPECT_EQ(m.lastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(m.held());
  }
  c = 'x';
  ASSERT_EQ(::write(toChild[1], &c, 1), 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Comes after waitpid, so the child's hold is surely over.
  NamedMutex m;
  EXPECT_TRUE(m.create("TEST_GUARD"));
  EXPECT_EQ(m.lastError(), 0u);
  EXPECT_TRUE(m.held());
  ::unsetenv("TWUI_RUNTIME_DIR");
}

// Without a usable directory, create itself fails and leaves an error code.
TEST(NamedMutex, NoRuntimeDirectoryGivesNoHandle) {
  ::setenv("TWUI_RUNTIME_DIR", "/nonexistent/twui-test", 1);
  NamedMutex m;
  EXPECT_FALSE(m.create("X"));
  EXPECT_NE(m.lastError(), 0u);
  ::unsetenv("TWUI_RUNTIME_DIR");
}
