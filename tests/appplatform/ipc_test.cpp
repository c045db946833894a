#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/ipc.h"

using namespace tw::platform;

namespace {

class IpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/twipc.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("TWUI_RUNTIME_DIR", dir_.c_str(), 1);
    path_ = dir_ + "/twclient";
  }
  void TearDown() override { ::unsetenv("TWUI_RUNTIME_DIR"); }

  // A scripted server: replies are produced by the given function.
  std::unique_ptr<IpcSocketServer> serve(IpcSocketServer::Handler h, long group = -1) {
    auto s = std::make_unique<IpcSocketServer>(path_, group, std::move(h),
                                               [this](const std::string& l) { logs_.push_back(l); });
    EXPECT_TRUE(s->start());
    return s;
  }

  std::string dir_, path_;
  std::vector<std::string> logs_;
};

// Sends one raw datagram and reads the reply, bypassing the client's own checks.
std::string rawExchange(const std::string& path, const std::string& data) {
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "connect failed";
  ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
  char buf[256] = {};
  ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
  ::close(fd);
  return n > 0 ? std::string(buf) : std::string("<eof>");
}

}  // namespace

TEST_F(IpcTest, NoServerGivesNotRunningText) {
  std::string reply = "unchanged", error;
  EXPECT_FALSE(sendRequest("HELP", reply, error));
  EXPECT_EQ(error, "ERROR: An existing client is not running. Start the client first so it can be connected to");
  EXPECT_EQ(reply, "unchanged");
}

TEST_F(IpcTest, SizesAtAndBeyondTheLimits) {
  auto server = serve([](const std::string& req) {
    if (req == "BIG") return std::string(IPC_MAX_REPLY, 'r');
    if (req == "HUGE") return std::string(IPC_MAX_REPLY + 1, 'r');
    return "len=" + std::to_string(req.size());
  });
  std::string reply, error;
  EXPECT_TRUE(sendRequest(std::string(IPC_MAX_REQUEST, 'q'), reply, error)) << error;
  EXPECT_EQ(reply, "len=4095");
  EXPECT_FALSE(sendRequest(std::string(IPC_MAX_REQUEST + 1, 'q'), reply, error));
  EXPECT_EQ(error, "ERROR: IPC client WriteFile failed, error 87 (The parameter is incorrect.)");
  EXPECT_EQ(rawExchange(path_, std::string(IPC_MAX_REQUEST + 1, 'q')), "ERROR: request too long");

  ASSERT_TRUE(sendRequest("BIG", reply, error)) << error;
  EXPECT_EQ(reply, std::string(IPC_MAX_REPLY, 'r'));
  ASSERT_TRUE(sendRequest("HUGE", reply, error)) << error;
  EXPECT_EQ(reply, "ERROR: reply too long");
}

TEST_F(IpcTest, EmptyAndUtf8TextsBothWays) {
  std::vector<std::string> seen;
  std::mutex m;
  auto server = serve([&](const std::string& req) {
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
  EXPECT_EQ(error.rfind("ERROR: An existing client is not running", 0), 0u);
}

TEST_F(IpcTest, StaleSocketIsReplacedLiveOneIsNot) {
  {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);  // leaves the file behind, nobody listening
  }
  auto server = serve([](const std::string&) { return std::string("OK"); });
  IpcSocketServer second(path_, -1, [](const std::string&) { return std::string("NO"); });
  ErrorCode err = 0;
  EXPECT_FALSE(second.start(&err));
  EXPECT_EQ(err, ERROR_ALREADY_EXISTS);
  std::string reply, error;
  ASSERT_TRUE(sendRequest("X", reply, error)) << error;
  EXPECT_EQ(reply, "OK");
}

TEST_F(IpcTest, StopCutsOffAConnectedIdleCaller) {
  auto server = serve([](const std::string&) { return std::string("OK"); });
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the listener accept it
  server->stop();  // must not hang on the idle caller
  char c;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
  ::close(fd);
}

TEST_F(IpcTest, PeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ::chmod(dir_.c_str(), 0755);
  auto server = serve([](const std::string&) { return std::string("SECRET"); }, 4242);
  ::chmod(path_.c_str(), 0666);  // let the other user reach the socket at all
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    std::string reply, error;
    bool ok = sendRequestTo(path_, "X", reply, error);
    std::string text = ok ? reply : error;
    if (::write(out[1], text.data(), text.size()) < 0) ::_exit(4);
    ::_exit(0);
  }
  ::close(out[1]);
  char buf[256] = {};
  ssize_t n = ::read(out[0], buf, sizeof buf - 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_GT(n, 0);
  // The server closes a refused peer at once, so the client sees the close
  // either while writing or while reading; what matters is that no reply came.
  const std::string text(buf);
  EXPECT_TRUE(text == "ERROR: IPC client ReadFile failed, error 109 (The pipe has been ended.)" ||
              text == "ERROR: IPC client WriteFile failed, error 232 (The pipe is being closed.)")
      << text;
  server->stop();
  ASSERT_FALSE(logs_.empty());
  EXPECT_NE(logs_[0].find("Refused IPC caller (uid 65534"), std::string::npos);
}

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
  int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> fillers;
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
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(900));
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}
