// simhub executable: prints "LISTENING <port>" and serves until SIGTERM.
#include <csignal>
#include <cstdio>
#include <pthread.h>

#include "tools/simhub/simhub.h"

int main(int argc, char** argv) {
  simhub::Options options;
  std::string error;
  if (!simhub::parseArgs(argc, argv, options, error)) {
    std::fprintf(stderr, "simhub: %s\n", error.c_str());
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  simhub::SimHub hub(options);
  if (!hub.startError().empty()) {
    std::fprintf(stderr, "simhub: %s\n", hub.startError().c_str());
    return 1;
  }
  if (options.dial.empty()) std::printf("LISTENING %d\n", hub.port());
  else std::printf("DIALLED %s\n", options.dial.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  hub.stop();
  return 0;
}
