#include "tests/netknot/gateway_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

extern char** environ;

namespace netknot::test {
namespace {

std::string field(const std::string& line, const std::string& key) {
  const std::string quoted = "\"" + key + "\":";
  auto at = line.find(quoted);
  if (at == std::string::npos) return "";
  at += quoted.size();
  if (line[at] == '"') {
    auto end = line.find('"', at + 1);
    return line.substr(at + 1, end - at - 1);
  }
  auto end = line.find_first_of(",}", at);
  return line.substr(at, end - at);
}

}  // namespace

FakeGateway::FakeGateway() {
  char templ[] = "/tmp/nkgw-XXXXXX";
  if (mkdtemp(templ)) dir_ = templ;
}

FakeGateway::~FakeGateway() {
  stopCurrent();
  if (!dir_.empty()) {
    std::remove(recordPath_.c_str());
    ::rmdir(dir_.c_str());
  }
}

void FakeGateway::stopCurrent() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  if (!scriptGatewayStopped_) {
    // The gateway with-netns.sh started is the script's child, not ours.
    if (const char* p = std::getenv("NK_GW_PID")) {
      pid_t pid = static_cast<pid_t>(std::atol(p));
      if (pid > 0) ::kill(pid, SIGTERM);
    }
    scriptGatewayStopped_ = true;
  }
}

bool FakeGateway::restart(const std::vector<std::string>& options) {
  stopCurrent();
  const char* ns = std::getenv("NK_GW_NETNS");
  const char* program = std::getenv("NK_FAKE_GATEWAY");
  if (!ns || !program || dir_.empty()) {
    error_ = "NK_GW_NETNS or NK_FAKE_GATEWAY not set (run under with-netns.sh)";
    return false;
  }
  if (!recordPath_.empty()) std::remove(recordPath_.c_str());
  recordPath_ = dir_ + "/record.jsonl";

  std::vector<std::string> args = {"ip", "netns", "exec", ns, program, "--record", recordPath_,
                                   "--max-seconds", "120"};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  int rc = posix_spawnp(&pid_, "ip", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    pid_ = -1;
    ::close(out[0]);
    error_ = std::string("cannot start the gateway: ") + std::strerror(rc);
    return false;
  }

  std::string seen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (seen.find("READY") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  if (seen.find("READY") == std::string::npos) {
    error_ = "the gateway did not report READY";
    return false;
  }
  return true;
}

std::vector<RecordedRequest> FakeGateway::requests() const {
  std::vector<RecordedRequest> out;
  std::ifstream in(recordPath_);
  std::string line;
  while (std::getline(in, line)) {
    RecordedRequest r;
    r.time = std::atof(field(line, "time").c_str());
    r.source = field(line, "source");
    r.interface = field(line, "interface");
    r.length = std::atol(field(line, "length").c_str());
    r.hex = field(line, "hex");
    out.push_back(r);
  }
  return out;
}

}  // namespace netknot::test
