#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "platform/net.h"

using namespace tw::platform;

TEST(Net, SendToClosedPeerGivesResetWithoutSigpipe) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  close(sv[1]);
  // Without MSG_NOSIGNAL this would kill the test process.
  char buf[64] = {};
  EXPECT_EQ(sendAll(sv[0], buf, sizeof buf), WSAECONNRESET);
  close(sv[0]);
}

TEST(Net, SocketsAreCloseOnExec) {
  int fd = openSocket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(setNoDelay(fd));
  closeSocket(fd);
}

TEST(Net, WaitReadableWorksAboveFdSetSize) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 1100) {
    lim.rlim_cur = lim.rlim_max < 2048 ? lim.rlim_max : 2048;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  int hi = fcntl(sv[0], F_DUPFD_CLOEXEC, 1500);
  if (hi < 0) GTEST_SKIP() << "cannot raise the descriptor limit here";
  EXPECT_EQ(waitReadable(hi, 10), WaitResult::Timeout);
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  EXPECT_EQ(waitReadable(hi, 1000), WaitResult::Ready);
  char c;
  EXPECT_EQ(recvSome(hi, &c, 1), 1);
  close(hi);
  close(sv[0]);
  close(sv[1]);
}
