#include <cerrno>
#include <gtest/gtest.h>

#include "platform/errors.h"

using namespace tw::platform;

TEST(Errors, FileErrnoMapsToWindowsNumbers) {
  struct Row { int err; ErrorCode want; } rows[] = {
      {0, 0}, {ENOENT, 2}, {EACCES, 5}, {EPERM, 5}, {EINVAL, 87}, {EIO, ERROR_GEN_FAILURE},
  };
  for (auto r : rows) EXPECT_EQ(fromErrno(r.err), r.want) << "errno " << r.err;
}

TEST(Errors, SocketErrnoMapsToWinsockNumbers) {
  struct Row { int err; ErrorCode want; } rows[] = {
      {EINTR, 10004}, {ECONNRESET, 10054}, {EPIPE, 10054}, {ENOBUFS, 10055}, {ENOMEM, 10055},
      {ETIMEDOUT, 10060}, {EAGAIN, 10035}, {EINPROGRESS, 10035}, {ECONNREFUSED, 10061},
  };
  for (auto r : rows) EXPECT_EQ(socketErrorFromErrno(r.err), r.want) << "errno " << r.err;
}
