// Stand-in for MeshlaneNode.exe and the client program in tests.
// As the node (any arguments): writes fake_node.log with its argv, working
// directory, uid, open descriptors and the mnd.xml it was given, then appends
// a line to mnd.run.status every FAKE_NODE_PERIOD_MS (default 200) ms until
// killed; FAKE_NODE_BURST=N first writes N bytes of filler lines.
// As the client (no arguments): appends "client argc=1" to fake_client.log
// and sleeps until killed.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <chrono>

namespace {

std::string OpenDescriptors() {
  std::string out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return out;
  int self = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    if (std::atoi(e->d_name) == self) continue;
    out += std::string(out.empty() ? "" : " ") + e->d_name;
  }
  ::closedir(dir);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Taken before any file of ours is open: what the starter let us inherit.
  const std::string inherited = OpenDescriptors();
  if (argc == 1) {
    std::ofstream("fake_client.log", std::ios::app) << "client argc=" << argc << " fds=" << inherited << "\n";
    while (true) ::pause();
  }
  char cwd[4096] = "";
  if (!::getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
  {
    std::ofstream log("fake_node.log", std::ios::trunc);
    log << "argc=" << argc << "\n";
    for (int i = 0; i < argc; ++i) log << "argv[" << i << "]=" << argv[i] << "\n";
    log << "cwd=" << cwd << "\n";
    log << "uid=" << ::getuid() << "\n";
    log << "fds=" << inherited << "\n";
    std::ifstream cfg("mnd.xml");
    std::stringstream text;
    text << cfg.rdbuf();
    log << "config-begin\n" << text.str() << "\nconfig-end\n";
  }
  long period = 200;
  if (const char* p = std::getenv("FAKE_NODE_PERIOD_MS")) period = std::atol(p) > 0 ? std::atol(p) : 200;
  if (const char* b = std::getenv("FAKE_NODE_BURST")) {
    long n = std::atol(b);
    std::ofstream status("mnd.run.status", std::ios::app);
    for (long written = 0; written < n; written += 40) status << "burst filler line of forty bytes ......\n";
  }
  for (long tick = 1;; ++tick) {
    std::ofstream("mnd.run.status", std::ios::app) << "node tick " << tick << "\n";
    std::this_thread::sleep_for(std::chrono::milliseconds(period));
  }
}
