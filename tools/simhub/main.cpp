// simhub executable: prints "LISTENING <port>" (one line per listener with
// --listeners N) and serves until SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <vector>

#include "tools/simhub/simhub.h"

int main(int argc, char** argv) {
  // --listeners N is the program's own switch: N hubs of the same options.
  int listeners = 1;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strcmp(argv[i], "--listeners") == 0 && i + 1 < argc) {
      listeners = std::atoi(argv[++i]);
      continue;
    }
    args.push_back(argv[i]);
  }
  if (listeners < 1 || listeners > 1000) {
    std::fprintf(stderr, "simhub: bad --listeners\n");
    return 2;
  }
  simhub::Options options;
  std::string error;
  if (!simhub::parseArgs(int(args.size()), args.data(), options, error)) {
    std::fprintf(stderr, "simhub: %s\n", error.c_str());
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::unique_ptr<simhub::SimHub>> hubs;
  for (int i = 0; i < listeners; ++i) {
    simhub::Options o = options;
    if (listeners > 1) o.serverSerial += "-" + std::to_string(i + 1);
    hubs.push_back(std::make_unique<simhub::SimHub>(o));
    if (!hubs.back()->startError().empty()) {
      std::fprintf(stderr, "simhub: %s\n", hubs.back()->startError().c_str());
      return 1;
    }
    if (options.dial.empty()) std::printf("LISTENING %d\n", hubs.back()->port());
    else std::printf("DIALLED %s\n", options.dial.c_str());
  }
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  for (auto& h : hubs) h->stop();
  return 0;
}
