// fake_status_server: a status server for manual runs and scripts.
//   --port N (0: any; prints "LISTENING <port>")  --account id:key:secret
//   --digest HEX32  --login accept|reject|delay=MS  --report UUID=LANIP (repeatable)
//   --mode split|coalesce|early|short|oversize|close=N|noread  --record FILE
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fake_status_server.h"

// The handler does nothing but set this flag, since volatile sig_atomic_t is what a signal handler
// may portably write; stopping the server is left to main once its wait loop ends.
static volatile sig_atomic_t g_stop = 0;
static void OnSignal(int) { g_stop = 1; }

int main(int argc, char** argv) {
  fakes::FakeStatusServer::Options o;
  // Arguments are read as name and value pairs, so each option has to be followed by exactly one
  // value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--port") {
      if (v != "0") { std::fprintf(stderr, "only --port 0 is supported\n"); return 2; }
    } else if (k == "--account") {
      // With no first colon, the second search starts at npos and fails too. Only the first two
      // colons split, so "id:key:a:b" gives the secret "a:b".
      size_t a = v.find(':'), b = v.find(':', a == std::string::npos ? a : a + 1);
      if (a == std::string::npos || b == std::string::npos) { std::fprintf(stderr, "bad --account\n"); return 2; }
      o.appId = v.substr(0, a);
      o.appKey = v.substr(a + 1, b - a - 1);
      o.appSecret = v.substr(b + 1);
    } else if (k == "--digest" && v.size() == 32) {
      o.checkDigest = true;
      // Two hex digits make one byte: j = 1 reads characters 2 and 3, so "0aff..." starts with
      // 0x0a, 0xff.
      for (size_t j = 0; j < 16; ++j) o.digest[j] = static_cast<uint8_t>(std::stoi(v.substr(2 * j, 2), nullptr, 16));
    } else if (k == "--login") {
      if (v == "accept") o.login = fakes::FakeStatusServer::LoginMode::Accept;
      else if (v == "reject") o.login = fakes::FakeStatusServer::LoginMode::Reject;
      else if (v.rfind("delay=", 0) == 0) {
        o.login = fakes::FakeStatusServer::LoginMode::Delay;
        // Skips the six characters of "delay=", so "delay=250" gives 250 ms.
        o.loginDelayMs = std::atoi(v.c_str() + 6);
      }
    } else if (k == "--report") {
      size_t eq = v.find('=');
      if (eq != std::string::npos) o.reports[v.substr(0, eq)] = v.substr(eq + 1);
    } else if (k == "--mode") {
      // Each --mode sets its own field, so repeating the option combines modes.
      if (v == "split") o.splitFrames = true;
      else if (v == "coalesce") o.coalesceFrames = true;
      else if (v == "early") o.reportBeforeLogin = true;
      else if (v == "short") o.shortFrames = true;
      else if (v == "oversize") o.oversizeFrame = true;
      else if (v == "noread") o.stopReading = true;
      else if (v.rfind("close=", 0) == 0) o.closeAfterFrames = std::atoi(v.c_str() + 6);
    } else if (k == "--record") {
      o.recordFile = v;
    } else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  fakes::FakeStatusServer server(o);
  uint16_t port = server.start();
  if (!port) { std::fprintf(stderr, "cannot listen\n"); return 1; }
  std::printf("LISTENING %u\n", port);
  // Into a pipe stdout is block-buffered, so without the flush a script waiting for the port would
  // not see the line.
  std::fflush(stdout);
  while (!g_stop) ::pause();
  server.stop();
  return 0;
}
