// delayproxy --to HOST:PORT --delay MS [--listen ADDR:PORT] [--rate BYTES/S]
// Prints "LISTENING <port>", relays until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "tools/delayproxy/delayproxy.h"

namespace {

// The 2 becomes main's exit status; a proxy that cannot start gives 1.
int usage(const char* why) {
  std::fprintf(stderr,
               "delayproxy: %s\nusage: delayproxy --to HOST:PORT --delay MS [--listen ADDR:PORT] "
               "[--rate BYTES_PER_SECOND]\n",
               why);
  return 2;
}

bool number(const char* text, long long max, long long& out) {
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success.
  errno = 0;
  out = std::strtoll(text, &end, 10);
  // Comparing end with text refuses input without a number, which would otherwise read as 0.
  return errno == 0 && end != text && *end == '\0' && out >= 0 && out <= max;
}

}  // namespace

int main(int argc, char** argv) {
  delayproxy::Options o;
  bool haveTarget = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Each option takes a value, so a last word on its own is refused, whatever it is.
    if (i + 1 >= argc) return usage(("missing value after " + a).c_str());
    const char* v = argv[++i];
    long long n = 0;
    if (a == "--to") {
      // Port 0 is allowed for --listen, where the system then picks one, but it cannot be a
      // target.
      if (!delayproxy::splitAddress(v, o.targetHost, o.targetPort) || o.targetPort == 0)
        return usage("--to wants HOST:PORT");
      haveTarget = true;
    } else if (a == "--listen") {
      if (!delayproxy::splitAddress(v, o.listenHost, o.listenPort)) return usage("--listen wants ADDR:PORT");
    } else if (a == "--delay") {
      if (!number(v, 600000, n)) return usage("--delay wants milliseconds, 0 to 600000");
      o.delayMs = int(n);
    } else if (a == "--rate") {
      if (!number(v, 1LL << 40, n)) return usage("--rate wants bytes per second (0: no cap)");
      o.bytesPerSecond = uint64_t(n);
    } else {
      return usage(("unknown option " + a).c_str());
    }
  }
  if (!haveTarget) return usage("--to is required");

  // Blocked before the proxy starts its threads; otherwise a signal's default action would end the
  // process without stop().
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the relay threads inherit the mask
  try {
    delayproxy::Proxy proxy(o);
    std::printf("LISTENING %d\n", proxy.port());
    // A piped stdout is buffered, so without the flush a script waiting for this line would not
    // see it.
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    proxy.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "delayproxy: %s\n", e.what());
    return 1;
  }
  return 0;
}
