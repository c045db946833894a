// The single-instance guard: lock file, raise socket, shared memory.
#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "fb_test_support.h"

using tw::platform::NamedSharedMemory;
using tw::platform::SingleInstance;

namespace {

// Runs SingleInstance in a temp directory, between two processes and between objects of one
// process, and then checks the lifetime of NamedSharedMemory. The first acquire takes the lock
// file and listens on the socket; a later one gets Second and sends a raise that runs the first
// one's callback. That callback arrives asynchronously, so its effect is kept in atomics and
// polled with WaitFor.
class SingleInstanceTest : public fbtest::TempDirTest {};

template <class Pred>
bool WaitFor(int ms, Pred pred) {
  // Counts only the sleeps, so the real wait can be longer than ms. The predicate is tried once
  // more at the end, hence at least once even for 0.
  for (int waited = 0; waited < ms; waited += 5) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

TEST_F(SingleInstanceTest, TwoRacingProcessesOneWinsAndIsRaised) {
  // Exit codes: 10 = won and was raised, 20 = lost and sent the raise.
  int go[2];
  // The pipe is a starting gate: both children block in read until the parent writes two bytes,
  // one for each.
  ASSERT_EQ(::pipe(go), 0);
  pid_t kids[2];
  for (pid_t& k : kids) {
    k = ::fork();
    ASSERT_GE(k, 0);
    if (k == 0) {
      char b;
      if (::read(go[0], &b, 1) != 1) ::_exit(1);
      std::atomic<bool> raised{false};
      SingleInstance si(dir_, "MeshlaneNodeUI");
      auto r = si.acquire([&] { raised = true; });
      if (r == SingleInstance::Result::Second) ::_exit(20);
      if (r != SingleInstance::Result::First) ::_exit(2);
      bool ok = WaitFor(30000, [&] { return raised.load(); });
      // _exit runs no destructors, so without this call the winner would leave its socket file
      // behind.
      si.release();
      ::_exit(ok ? 10 : 3);
    }
  }
  ASSERT_EQ(::write(go[1], "gg", 2), 2);
  int codes[2];
  for (int i = 0; i < 2; ++i) {
    int status = 0;
    ASSERT_EQ(::waitpid(kids[i], &status, 0), kids[i]);
    ASSERT_TRUE(WIFEXITED(status));
    codes[i] = WEXITSTATUS(status);
  }
  // Of the possible exit codes 1, 2, 3, 10 and 20, only 10 and 20 add up to 30, whichever child
  // won.
  EXPECT_EQ(codes[0] + codes[1], 30) << codes[0] << " " << codes[1];
  EXPECT_FALSE(fbtest::Exists(dir_ + "/MeshlaneNodeUI.sock"));
  ::close(go[0]);
  ::close(go[1]);
}

TEST_F(SingleInstanceTest, StaleSocketIsReplacedAndOnlyTheOwnerMayUseIt) {
  // A socket file nobody listens on, left by a crashed instance.
  std::string sock = dir_ + "/MeshlaneNodeUI.sock";
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, sock.c_str());
  // bind creates the file, and closing the socket does not remove it.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);

  std::atomic<int> raises{0};
  SingleInstance first(dir_, "MeshlaneNodeUI");
  ASSERT_EQ(first.acquire([&] { ++raises; }), SingleInstance::Result::First);
  EXPECT_EQ(fbtest::ModeOf(sock), 0600u);
  EXPECT_EQ(fbtest::ModeOf(dir_ + "/MeshlaneNodeUI.lock"), 0600u);

  SingleInstance second(dir_, "MeshlaneNodeUI");
  // The lock must also conflict between two objects in one process, which classic fcntl record
  // locks would not do.
  EXPECT_EQ(second.acquire(nullptr), SingleInstance::Result::Second);
  EXPECT_TRUE(WaitFor(30000, [&] { return raises.load() == 1; }));

  // Anything but the word is ignored.
  int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Begins with the right word, so a check of the prefix alone would wrongly count it.
  ASSERT_EQ(::send(c, "raisex", 6, MSG_NOSIGNAL), 6);
  ::close(c);
  // An event that must not happen cannot be polled for, so the test waits a fixed time.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(raises.load(), 1);

  first.release();
  EXPECT_FALSE(fbtest::Exists(sock));
  // Released: the next start is first again.
  SingleInstance third(dir_, "MeshlaneNodeUI");
  EXPECT_EQ(third.acquire(nullptr), SingleInstance::Result::First);
}

TEST_F(SingleInstanceTest, NoUsableDirectoryIsAnError) {
  SingleInstance si(dir_ + "/missing", "MeshlaneNodeUI");
  EXPECT_EQ(si.acquire(nullptr), SingleInstance::Result::Error);
  EXPECT_NE(si.lastError().find("missing/MeshlaneNodeUI.lock"), std::string::npos);
}

TEST_F(SingleInstanceTest, SharedMemoryIsUnlinkedAtTheEnd) {
  std::string name = "/fbtest_shm_" + std::to_string(::getpid());
  {
    NamedSharedMemory m(name, 64);
    ASSERT_TRUE(m.valid());
    int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 64);
    ::close(fd);
  }
  // Opening by name fails once the destructor has unlinked the object.
  EXPECT_LT(::shm_open(name.c_str(), O_RDONLY, 0), 0);
}

}  // namespace
