/*
 * Exercises the request and reply exchange between sendRequest or sendRequestTo and
 * IpcSocketServer over a Unix SOCK_SEQPACKET socket. Most tests start a server with a small
 * handler at a path in a fresh directory, call it, and compare the reply or the exact error text.
 * Where the client's own checks would get in the way, raw sockets are used instead. The rest
 * covers who may call, what happens at the size and caller limits, how waits time out, and what
 * stopping a server does to its callers and its socket file.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/ipc.h"
#include "tests/support/process_env.h"
#include "tests/support/raw_socket.h"

using namespace tw::platform;
using tw::test::connectSeqpacket;

namespace {

// Gives a test its own runtime directory. sendRequest takes no path and finds the socket through
// TWUI_RUNTIME_DIR, so path_ must name the same file that the client looks up there.
class IpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/twipc.XXXXXX";
    // mkdtemp creates the directory with mode 0700, so tests that act as another user have to
    // widen it first.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("TWUI_RUNTIME_DIR", dir_.c_str(), 1);
    path_ = dir_ + "/twclient";
  }
  void TearDown() override { ::unsetenv("TWUI_RUNTIME_DIR"); }

  // A scripted server: replies are produced by the given function.
  std::unique_ptr<IpcSocketServer> serve(IpcSocketServer::Handler h, long group = -1) {
    auto s = std::make_unique<IpcSocketServer>(path_, group, std::move(h),
                                               [this](IpcSocketServer::LogLevel, const std::string& l) {
                                                 // The logger can be called from a server thread
                                                 // while the test reads the lines, so logs_ has a
                                                 // lock.
                                                 std::lock_guard<std::mutex> lock(logMutex_);
                                                 logs_.push_back(l);
                                               });
    EXPECT_TRUE(s->start());
    return s;
  }

  std::string dir_, path_;
  std::mutex logMutex_;
  std::vector<std::string> logs_;
};

// Sends one raw datagram and reads the reply, bypassing the client's own checks.
std::string rawExchange(const std::string& path, const std::string& data) {
  int fd = connectSeqpacket(path);
  if (fd < 0) return "connect failed";
  ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
  char buf[256] = {};
  // One byte is held back so that the zeroed buffer always ends in a terminator. A SEQPACKET
  // socket keeps message borders, so one recv yields one reply.
  ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
  ::close(fd);
  return n > 0 ? std::string(buf) : std::string("<eof>");
}

// A socket at path that listens and never accepts; a holds its address.
int listenWithoutAccepting(const std::string& path, int backlog, sockaddr_un& a) {
  int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  a = sockaddr_un{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  // The kernel completes a connect by itself as long as the queue has room. The backlog thus
  // decides how a client fails here: with a full queue it cannot connect, with room it connects
  // and then waits for a reply.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, backlog) != 0) {
    ::close(listener);
    return -1;
  }
  return listener;
}

}  // namespace

// On failure the caller's reply string must be left as it was, and only the error is filled in.
TEST_F(IpcTest, NoServerGivesNotRunningText) {
  std::string reply = "unchanged", error;
  EXPECT_FALSE(sendRequest("HELP", reply, error));
  EXPECT_EQ(error, "ERROR: An existing client is not running. Start the client first so it can be connected to");
  EXPECT_EQ(reply, "unchanged");
}

// The limits themselves are allowed: a request may have 4095 bytes and a reply 131071. One byte
// more is refused, for requests on both sides.
TEST_F(IpcTest, SizesAtAndBeyondTheLimits) {
  auto server = serve([](const std::string& req) {
    if (req == "BIG") return std::string(IPC_MAX_REPLY, 'r');
    if (req == "HUGE") return std::string(IPC_MAX_REPLY + 1, 'r');
    return "len=" + std::to_string(req.size());
  });
  std::string reply, error;
  EXPECT_TRUE(sendRequest(std::string(IPC_MAX_REQUEST, 'q'), reply, error)) << error;
  EXPECT_EQ(reply, "len=4095");
  // Here the client refuses before the server sees anything. The raw exchange below skips that
  // check to reach the server's own.
  EXPECT_FALSE(sendRequest(std::string(IPC_MAX_REQUEST + 1, 'q'), reply, error));
  EXPECT_EQ(error, "ERROR: IPC client WriteFile failed, error 87 (The parameter is incorrect.)");
  EXPECT_EQ(rawExchange(path_, std::string(IPC_MAX_REQUEST + 1, 'q')), "ERROR: request too long");

  ASSERT_TRUE(sendRequest("BIG", reply, error)) << error;
  EXPECT_EQ(reply, std::string(IPC_MAX_REPLY, 'r'));
  // The call succeeds although the handler's reply was too long: the server sends an error text in
  // its place, and to the client that is a reply like any other.
  ASSERT_TRUE(sendRequest("HUGE", reply, error)) << error;
  EXPECT_EQ(reply, "ERROR: reply too long (131072 bytes, at most 131071)");
}

// An empty message is a full exchange in both directions and must not be taken for a closed
// connection; the old content of reply is overwritten with the empty text.
TEST_F(IpcTest, EmptyAndUtf8TextsBothWays) {
  std::vector<std::string> seen;
  std::mutex m;
  auto server = serve([&](const std::string& req) {
    // The test thread is blocked in sendRequest while the handler runs, so the handler is on
    // another thread.
    std::lock_guard<std::mutex> lock(m);
    seen.push_back(req);
    if (req.empty()) return std::string();
    return "Grüße " + req;
  });
  std::string reply = "x", error;
  ASSERT_TRUE(sendRequest("", reply, error)) << error;
  EXPECT_EQ(reply, "");
  ASSERT_TRUE(sendRequest("设备 ä", reply, error)) << error;
  EXPECT_EQ(reply, "Grüße 设备 ä");
  EXPECT_EQ(seen, (std::vector<std::string>{"", "设备 ä"}));
}

TEST_F(IpcTest, SocketModeAndStopRemovesIt) {
  auto server = serve([](const std::string&) { return std::string("OK"); });
  struct stat st {};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  server->stop();
  EXPECT_NE(::access(path_.c_str(), F_OK), 0);
  std::string reply, error;
  EXPECT_FALSE(sendRequest("X", reply, error));
  // rfind with position 0 looks only at the start of the string, so this is a test for a prefix.
  EXPECT_EQ(error.rfind("ERROR: An existing client is not running", 0), 0u);
}

TEST_F(IpcTest, StaleSocketIsReplacedLiveOneIsNot) {
  {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    // bind creates the file and close does not remove it, which is just what a server that died
    // leaves behind.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);  // leaves the file behind, nobody listening
  }
  auto server = serve([](const std::string&) { return std::string("OK"); });
  IpcSocketServer second(path_, -1, [](const std::string&) { return std::string("NO"); });
  ErrorCode err = 0;
  // A live socket must make the second start fail, and that failure must not damage the first
  // server, which still answers below.
  EXPECT_FALSE(second.start(&err));
  EXPECT_EQ(err, ERROR_ALREADY_EXISTS);
  std::string reply, error;
  ASSERT_TRUE(sendRequest("X", reply, error)) << error;
  EXPECT_EQ(reply, "OK");
}

TEST_F(IpcTest, StopCutsOffAConnectedIdleCaller) {
  auto server = serve([](const std::string&) { return std::string("OK"); });
  int fd = connectSeqpacket(path_);
  ASSERT_GE(fd, 0);
  // A caller the listener has accepted, not one still in its backlog.
  ASSERT_TRUE(tw::test::waitFor([&] { return server->activeCallers() == 1; }));
  server->stop();  // must not hang on the idle caller
  char c;
  // Zero means the server closed the connection in an orderly way.
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
  ::close(fd);
}

// Runs one exchange as another user (fork, setgid, setuid) and returns the
// reply, or the error text when the exchange failed.
std::string exchangeAs(const std::string& path, uid_t uid, gid_t gid) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. The child leaves through _exit so that it does not run the test program's exit
    // handlers.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    std::string reply, error;
    bool ok = sendRequestTo(path, "X", reply, error);
    std::string text = ok ? reply : error;
    if (::write(out[1], text.data(), text.size()) < 0) ::_exit(4);
    ::_exit(0);
  }
  ::close(out[1]);
  char buf[256] = {};
  // The parent has closed its own write end by now, so a child that dies without writing gives end
  // of file and "no output" instead of a read that never returns.
  ssize_t n = ::read(out[0], buf, sizeof buf - 1);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return n > 0 ? std::string(buf) : "no output";
}

TEST_F(IpcTest, WhoMayCall) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  ::chmod(dir_.c_str(), 0755);
  const std::string denied = "ERROR: access denied";
  // Two barriers are told apart. The file mode makes connect fail with error 5, while a caller who
  // gets through is judged by the server and told "access denied". Widening the mode to 0666
  // removes the first barrier to show the second. Group membership lets a caller in only when the
  // server was given a group: gid 4242 reaches the service socket even without widening, but gid 0
  // does not help on a desktop socket.
  struct Case {
    const char* what;
    long group;       // the server's group, -1 for a desktop socket
    mode_t widenTo;   // 0: keep the server's own mode
    gid_t callerGid;
    std::string expected;
  } cases[] = {
      {"desktop 0600, other user", -1, 0, 65534,
       "ERROR: IPC client CreateFile failed, error 5 (Access is denied.)"},
      {"desktop made 0666, other user", -1, 0666, 65534, denied},
      {"desktop, member of its group", -1, 0666, 0, denied},
      {"service, member of its group", 4242, 0, 4242, "SECRET"},
      {"service, not a member", 4242, 0666, 65534, denied},
  };
  for (const Case& c : cases) {
    logs_.clear();
    auto server = serve([](const std::string&) { return std::string("SECRET"); }, c.group);
    if (c.widenTo) ::chmod(path_.c_str(), c.widenTo);
    // The uid is the same in all cases; what varies is the caller's group.
    EXPECT_EQ(exchangeAs(path_, 65534, c.callerGid), c.expected) << c.what;
    server->stop();
    // Only a refusal by the server itself must be logged, with one line. The pid is not known
    // here, so the comparison stops before it.
    if (c.expected == denied) {
      ASSERT_EQ(logs_.size(), 1u) << c.what;
      EXPECT_EQ(logs_[0].rfind("Refused IPC caller (uid 65534, pid ", 0), 0u) << logs_[0];
    }
  }
}

// The client, too, checks whom it talks to: a socket that another user serves is refused with the
// same text as a socket it may not open, and the reply "FAKE" must not get through.
TEST_F(IpcTest, ServerOfAnotherUserIsNotTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ::chmod(dir_.c_str(), 0777);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    IpcSocketServer s(path_, 0, [](const std::string&) { return std::string("FAKE"); });
    if (!s.start()) ::_exit(5);
    ::chmod(path_.c_str(), 0666);
    // Sent only after the socket is listening and open to all. If the parent called earlier, the
    // call could fail for another reason than the owner of the server.
    char c = 'y';
    if (::write(ready[1], &c, 1) < 0) ::_exit(4);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  std::string reply, error;
  EXPECT_FALSE(sendRequestTo(path_, "X", reply, error));
  EXPECT_EQ(error, "ERROR: IPC client CreateFile failed, error 5 (Access is denied.)");
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

TEST_F(IpcTest, BusyListenerGivesTheWaitTimeoutText) {
  // A listener that never accepts, its queue full.
  sockaddr_un a{};
  int listener = listenWithoutAccepting(path_, 0, a);
  ASSERT_GE(listener, 0);
  std::vector<int> fillers;
  // The sockets are non-blocking, so a full queue shows as a failed connect instead of a wait. The
  // first failure ends the loop; eight is just an upper bound.
  for (int i = 0; i < 8; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      break;
    }
    fillers.push_back(fd);
  }
  std::string reply, error;
  auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(sendRequestTo(path_, "X", reply, error));
  EXPECT_EQ(error, "ERROR: IPC client WaitNamedPipe, error timeout");
  // Shows that the client kept trying for about a second before giving up; 900 ms leaves some
  // slack for timing.
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(900));
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

// An oversize request costs the caller an error reply but not the connection. The surplus bytes
// must not turn up as the next request either: after two refusals "VERSION" is still seen as
// exactly 7 bytes.
TEST_F(IpcTest, OversizeRequestIsRefusedAndTheConnectionGoesOn) {
  auto server = serve([](const std::string& req) { return "len=" + std::to_string(req.size()); });
  int fd = connectSeqpacket(path_);
  ASSERT_GE(fd, 0);
  auto exchange = [fd](const std::string& data) {
    ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    char buf[256] = {};
    ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("<eof>");
  };
  EXPECT_EQ(exchange(std::string(5000, 'q')), "ERROR: request too long");
  EXPECT_EQ(exchange(std::string(IPC_MAX_REQUEST + 1, 'q')), "ERROR: request too long");
  EXPECT_EQ(exchange("VERSION"), "len=7");
  ::close(fd);
}

TEST_F(IpcTest, TransientAcceptErrorsAreRetriedOtherErrorsEndTheListener) {
  IpcSocketServer server(path_, -1, [](const std::string&) { return std::string("OK"); },
                         [this](IpcSocketServer::LogLevel, const std::string& l) {
                           std::lock_guard<std::mutex> lock(logMutex_);
                           logs_.push_back(l);
                         });
  std::atomic<int> failures{3};
  std::atomic<int> fatal{0};
  // Set before start, because the listener calls it from then on.
  server.acceptCall = [&](int fd) {
    if (fatal.load()) {
      errno = EINVAL;
      return -1;
    }
    // With failures at 3 the calls leave 2, 1 and 0 behind, giving ECONNABORTED, EMFILE and
    // ECONNABORTED; the fourth call finds 0 and really accepts.
    if (failures.fetch_sub(1) > 0) {
      errno = failures.load() % 2 ? EMFILE : ECONNABORTED;
      return -1;
    }
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  };
  ASSERT_TRUE(server.start());
  std::string reply, error;
  ASSERT_TRUE(sendRequestTo(path_, "X", reply, error)) << error;
  EXPECT_EQ(reply, "OK");
  {
    std::lock_guard<std::mutex> lock(logMutex_);
    ASSERT_EQ(logs_.size(), 1u);  // one line for the whole burst
    EXPECT_EQ(logs_[0].rfind("IPC accept failed (", 0), 0u) << logs_[0];
  }
  fatal = 1;
  // The next caller sits in the backlog of a listener that has ended.
  std::thread caller([&] { sendRequestTo(path_, "X", reply, error); });
  // Waits until the fatal error has been logged, so that it is the accept error and not the stop
  // below that ends the listener.
  tw::test::waitFor([&] {
    std::lock_guard<std::mutex> lock(logMutex_);
    return logs_.size() >= 2;
  });
  server.stop();
  caller.join();
  std::lock_guard<std::mutex> lock(logMutex_);
  ASSERT_EQ(logs_.size(), 2u);
  // EINVAL is reported under its Windows number, 87.
  EXPECT_EQ(logs_[1], "IPC ConnectNamedPipe, error 87 (The parameter is incorrect.)");
}

TEST_F(IpcTest, AtMost255CallersAtOnceTheNextWaitsInTheBacklog) {
  // The idle callers must outlast their own connecting: with the 10 s idle
  // time the first were closed as silent before the last came in on a loaded
  // machine, and the count never reached the limit.
  auto server = std::make_unique<IpcSocketServer>(path_, -1, [](const std::string&) { return std::string("OK"); },
                                                  IpcSocketServer::Logger{}, std::chrono::minutes(10));
  ASSERT_TRUE(server->start());
  auto connectOne = [this] {
    int fd = connectSeqpacket(path_);
    EXPECT_GE(fd, 0);
    return fd;
  };
  std::vector<int> idle;
  for (size_t i = 0; i < IPC_MAX_CALLERS; ++i) idle.push_back(connectOne());
  tw::test::waitFor([&] { return server->activeCallers() >= IPC_MAX_CALLERS; }, 60000);
  ASSERT_EQ(server->activeCallers(), IPC_MAX_CALLERS);

  // Connecting succeeds because the kernel queues the caller, and the message it sends waits in
  // the socket until a handler is free.
  int late = connectOne();
  ASSERT_EQ(::send(late, "X", 1, MSG_NOSIGNAL), 1);
  pollfd p{late, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 200), 0) << "a 256th caller must not be served yet";
  ::close(idle.back());
  // One freed place is enough for the queued caller to be served. The descriptor is dropped from
  // the list so that the loop at the end does not close it twice.
  idle.pop_back();
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char buf[8] = {};
  EXPECT_EQ(::recv(late, buf, sizeof buf - 1, 0), 2);
  EXPECT_STREQ(buf, "OK");
  ::close(late);
  for (int fd : idle) ::close(fd);
  server->stop();
}

// Callers that connect and never send, more than there are handlers: each is
// closed once it has been silent for the idle time, a caller after one
// exchange too, and a caller queued behind them all is served.
TEST_F(IpcTest, SilentCallersAreClosedAndTheNextCallerIsServed) {
  // The idle time is cut to 500 ms so that handlers become free soon.
  IpcSocketServer server(path_, -1, [](const std::string&) { return std::string("OK"); }, {},
                         std::chrono::milliseconds(500));
  ASSERT_TRUE(server.start());
  std::vector<int> silent;
  int talked = connectSeqpacket(path_);
  ASSERT_GE(talked, 0);
  ASSERT_EQ(::send(talked, "X", 1, MSG_NOSIGNAL), 1);
  char buf[8] = {};
  ASSERT_EQ(::recv(talked, buf, sizeof buf, 0), 2);
  silent.push_back(talked);
  // 255 + 44 silent callers and the one that talked make 300, so at least 45 have to wait in the
  // queue for a handler.
  for (size_t i = 0; i < IPC_MAX_CALLERS + 44; ++i) {
    int fd = connectSeqpacket(path_);
    ASSERT_GE(fd, 0) << i;
    silent.push_back(fd);
  }
  std::string reply, error;
  EXPECT_TRUE(sendRequestTo(path_, "VERSION", reply, error)) << error;
  EXPECT_EQ(reply, "OK");
  for (int fd : silent) {
    pollfd p{fd, POLLIN, 0};
    // The limit is generous because a queued caller's silence is measured only after a handler has
    // taken it, which needs earlier callers to time out first.
    ASSERT_EQ(::poll(&p, 1, 30000), 1);
    EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0);  // closed by the server
    ::close(fd);
  }
  server.stop();
}

// A server that takes the call but never answers, and one whose handlers are
// all taken so that it never accepts: the caller gives up after its wait.
TEST_F(IpcTest, NoReplyWithinTheWaitIsAReadFileTimeout) {
  std::mutex gate;
  // The test holds the gate, so the handler blocks on it and no reply can come before the client's
  // 300 ms are over.
  gate.lock();
  IpcSocketServer stuck(path_, -1, [&gate](const std::string&) {
    std::lock_guard<std::mutex> lock(gate);
    return std::string("late");
  });
  ASSERT_TRUE(stuck.start());
  std::string reply = "unchanged", error;
  EXPECT_FALSE(sendRequestTo(path_, "VERSION", reply, error, std::chrono::milliseconds(300)));
  EXPECT_EQ(error, "ERROR: IPC client ReadFile failed, error 258 (The wait operation timed out.)");
  EXPECT_EQ(reply, "unchanged");
  // Until the gate is open the handler cannot return, so it is released before the server is
  // stopped.
  gate.unlock();
  stuck.stop();

  sockaddr_un a{};
  // The stop above removed the socket file, so the path can be bound again. A backlog of 8 leaves
  // room for the client to connect and send, so it fails at reading the reply and not at
  // connecting as with a full queue.
  int listener = listenWithoutAccepting(path_, 8, a);
  ASSERT_GE(listener, 0);
  error.clear();
  EXPECT_FALSE(sendRequestTo(path_, "VERSION", reply, error, std::chrono::milliseconds(300)));
  EXPECT_EQ(error, "ERROR: IPC client ReadFile failed, error 258 (The wait operation timed out.)");
  ::close(listener);
}

TEST_F(IpcTest, StopLeavesASocketThatIsNoLongerItsOwn) {
  auto first = serve([](const std::string&) { return std::string("FIRST"); });
  // With the file gone the second server can bind the same path while the first is still running.
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  auto second = serve([](const std::string&) { return std::string("SECOND"); });
  // The path now belongs to the second server. Removing it by name alone would cut that server off
  // from new callers, which the next call would show.
  first->stop();
  std::string reply, error;
  ASSERT_TRUE(sendRequestTo(path_, "X", reply, error)) << error;
  EXPECT_EQ(reply, "SECOND");
  second->stop();
  EXPECT_NE(::access(path_.c_str(), F_OK), 0);
}
