/*
 * Checks the service status file and the way runService turns signals into hook calls. Each test
 * points TWUI_STATE_DIR at its own directory, writes through setServiceStatus or runService and
 * reads the file back. The variable belongs to the whole process, so each test removes it at its
 * end.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <vector>
#include <unistd.h>

#include "platform/service.h"

using namespace tw::platform;

TEST(ServiceStatus, WrittenAtomicallyWithCheckpoints) {
  char tmpl[] = "/tmp/twstate.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  ::setenv("TWUI_STATE_DIR", tmpl, 1);
  ServiceStatus s;
  ASSERT_TRUE(setServiceStatus(SERVICE_START_PENDING, 0, 3000));
  ASSERT_TRUE(readServiceStatus(serviceStatusPath(), s));
  EXPECT_EQ(s.state, SERVICE_START_PENDING);
  EXPECT_EQ(s.waitHint, 3000);
  int first = s.checkPoint;
  EXPECT_GE(first, 1);
  EXPECT_EQ(s.pid, static_cast<long>(::getpid()));
  ASSERT_TRUE(setServiceStatus(SERVICE_RUNNING, 0, 0));
  ASSERT_TRUE(readServiceStatus(serviceStatusPath(), s));
  EXPECT_EQ(s.state, SERVICE_RUNNING);
  EXPECT_EQ(s.checkPoint, 0);
  ASSERT_TRUE(setServiceStatus(SERVICE_STOP_PENDING, 0, 0));
  ASSERT_TRUE(readServiceStatus(serviceStatusPath(), s));
  // The running state shows 0 but does not restart the counter: if the first pending state had 1,
  // this one has 2.
  EXPECT_EQ(s.checkPoint, first + 1);
  ::unsetenv("TWUI_STATE_DIR");
}

TEST(ServiceStatus, FailedWriteReturnsFalse) {
  ::setenv("TWUI_STATE_DIR", "/proc/no-such-dir/twui", 1);
  // No directory can be created under /proc, not even by root, so the write fails for every user.
  EXPECT_FALSE(setServiceStatus(SERVICE_RUNNING, 0, 0));
  ::unsetenv("TWUI_STATE_DIR");
}

TEST(ServiceHost, SignalsReachTheControlHandlerAndStatusEndsStopped) {
  char tmpl[] = "/tmp/twstate.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  ::setenv("TWUI_STATE_DIR", tmpl, 1);
  std::mutex m;
  std::condition_variable cv;
  bool stopped = false, suspended = false;
  std::vector<int> statesSeenAtStop;
  ServiceHooks hooks;
  // Sends both signals from inside the running service, then stays until both hooks have run. The
  // wait checks two flags because the hooks may come in either order.
  hooks.runToolkit = [&] {
    ::kill(::getpid(), SIGUSR1);
    ::kill(::getpid(), SIGTERM);
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return stopped && suspended; }));
  };
  hooks.onSuspend = [&] {
    std::lock_guard<std::mutex> lock(m);
    suspended = true;
    cv.notify_all();
  };
  hooks.onStop = [&] {
    ServiceStatus s;
    // Reading the file inside the hook shows that the stop-pending state was written before the
    // hook was called.
    readServiceStatus(serviceStatusPath(), s);
    std::lock_guard<std::mutex> lock(m);
    statesSeenAtStop.push_back(s.state);
    stopped = true;
    cv.notify_all();
  };
  EXPECT_TRUE(runService(hooks));
  EXPECT_EQ(statesSeenAtStop, std::vector<int>{SERVICE_STOP_PENDING});
  ServiceStatus s;
  ASSERT_TRUE(readServiceStatus(serviceStatusPath(), s));
  EXPECT_EQ(s.state, SERVICE_STOPPED);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  // Leaves the three signals unblocked in this thread for the tests that follow.
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::unsetenv("TWUI_STATE_DIR");
}
