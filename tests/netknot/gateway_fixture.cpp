/*
 * Replaces the running gateway with one started with other options and reads back the requests it
 * recorded. restart() stops the old one, points the new one at a record file in a private
 * temporary directory and returns once it prints READY. requests() reads the file afresh at each
 * call, so a test can poll it while the gateway is still writing.
 */
#include "tests/netknot/gateway_fixture.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace netknot::test {
namespace {

// Reads one value from a flat JSON line without a parser: {"length":20} gives 20 for length. The
// colon must follow the key directly, and a missing key gives "", which the numeric conversions in
// requests() turn into 0.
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
  // If this fails dir_ stays empty, and restart() then refuses to start anything.
  if (mkdtemp(templ)) dir_ = templ;
}

FakeGateway::~FakeGateway() {
  stopCurrent();
  if (!dir_.empty()) {
    // The record goes first, since rmdir removes only an empty directory.
    std::remove(recordPath_.c_str());
    ::rmdir(dir_.c_str());
  }
}

void FakeGateway::stopCurrent() {
  gateway_.stop();
  if (!scriptGatewayStopped_) {
    // The gateway with-netns.sh started is the script's child, not ours.
    if (const char* p = std::getenv("NK_GW_PID")) {
      pid_t pid = static_cast<pid_t>(std::atol(p));
      // A pid of 0 or below would make kill signal a whole group of processes; atol gives 0 for
      // text that is no number.
      if (pid > 0) ::kill(pid, SIGTERM);
    }
    scriptGatewayStopped_ = true;
  }
}

bool FakeGateway::restart(const std::vector<std::string>& options) {
  stopCurrent();
  const char* program = std::getenv("NK_FAKE_GATEWAY");
  if (!std::getenv("NK_GW_NETNS") || !program || dir_.empty()) {
    error_ = "NK_GW_NETNS or NK_FAKE_GATEWAY not set (run under with-netns.sh)";
    return false;
  }
  if (!recordPath_.empty()) std::remove(recordPath_.c_str());
  recordPath_ = dir_ + "/record.jsonl";

  std::vector<std::string> args = {program, "--record", recordPath_, "--max-seconds", "120"};
  args.insert(args.end(), options.begin(), options.end());
  if (!gateway_.start(args)) {
    error_ = gateway_.error();
    return false;
  }
  if (!gateway_.waitLine([](const std::string& line) { return line == "READY"; }, 10000)) {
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
