// hcdsim: a simulated virtual USB host controller.
//   hcdsim run [--dir D] [--mode usb3|usb2] [--protocol N] [--no-login-ack]
//              [--no-stop-ack] [--installed DATE,VERSION|none|empty] [--no-interface]
//   hcdsim plugged | stats [--dir D]
//   hcdsim wait-plugged N --timeout MS [--dir D]
//   hcdsim request --local L --type T --count N --body B [--window W] [--dir D]
//   hcdsim install-driver --mode M --date D --version V | remove-driver --mode M
//   hcdsim add-node --hwid ID [--interface] | remove-node --hwid ID
//   hcdsim trust FILE | state
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/hcd_linux.h"
#include "tools/hcdsim/daemon.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: hcdsim run [--dir D] [--mode usb3|usb2] [--protocol N] [--no-login-ack]\n"
               "                  [--no-stop-ack] [--installed DATE,VERSION|none|empty] "
               "[--no-interface]\n"
               "       hcdsim plugged|stats [--dir D]\n"
               "       hcdsim wait-plugged N --timeout MS [--dir D]\n"
               "       hcdsim request --local L --type T --count N --body B [--window W] "
               "[--dir D]\n"
               "       hcdsim install-driver --mode M --date D --version V | remove-driver --mode M\n"
               "       hcdsim add-node --hwid ID [--interface] | remove-node --hwid ID\n"
               "       hcdsim trust FILE | state      (all with [--dir D]; run also takes "
               "--reboot-on-remove)\n");
  return 2;
}

bool number(const std::string& s, long min, long max, long& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 0);
  if (*end || v < min || v > max) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  hcdsim::Options opt;
  opt.dir = tw::platform::hcdStateDir();
  long count = -1, timeoutMs = 10000, local = -1, type = -1, body = 0, window = 1;
  std::string positional, mode, date, version, hwid;
  bool withInterface = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    auto num = [&](long min, long max, long& out) {
      std::string v;
      if (!value(v) || !number(v, min, max, out)) {
        std::fprintf(stderr, "hcdsim: bad value for %s\n", a.c_str());
        return false;
      }
      return true;
    };
    std::string v;
    if (a == "--dir") {
      if (!value(opt.dir)) return usage();
    } else if (a == "--mode") {
      if (!value(v) || (v != "usb3" && v != "usb2")) return usage();
      opt.usb3 = v == "usb3";
      mode = v;
    } else if (a == "--date") {
      if (!value(date)) return usage();
    } else if (a == "--version") {
      if (!value(version)) return usage();
    } else if (a == "--hwid") {
      if (!value(hwid)) return usage();
    } else if (a == "--interface") {
      withInterface = true;
    } else if (a == "--reboot-on-remove") {
      opt.rebootOnRemove = true;
    } else if (a == "--protocol") {
      long p;
      if (!num(0, 255, p)) return 2;
      opt.protocol = static_cast<int>(p);
    } else if (a == "--no-login-ack") {
      opt.loginAck = false;
    } else if (a == "--no-stop-ack") {
      opt.stopAck = false;
    } else if (a == "--installed") {
      if (!value(opt.installed)) return usage();
    } else if (a == "--no-interface") {
      opt.interfacePresent = false;
    } else if (a == "--timeout") {
      if (!num(0, 3600000, timeoutMs)) return 2;
    } else if (a == "--local") {
      if (!num(0, 255, local)) return 2;
    } else if (a == "--type") {
      if (!num(0, 255, type)) return 2;
    } else if (a == "--count") {
      if (!num(1, 100000000, count)) return 2;
    } else if (a == "--body") {
      if (!num(0, 0x900000, body)) return 2;
    } else if (a == "--window") {
      if (!num(1, 65536, window)) return 2;
    } else if (positional.empty() && a[0] != '-') {
      positional = a;
    } else {
      return usage();
    }
  }
  if (opt.dir.empty()) {
    std::fprintf(stderr, "hcdsim: no state directory (set TWUI_HCD_DIR)\n");
    return 2;
  }
  if (cmd == "run") return hcdsim::runDaemon(opt);
  if (cmd == "plugged" || cmd == "stats") return hcdsim::control(opt.dir, cmd, 5000);
  if (cmd == "wait-plugged") {
    long n;
    if (!number(positional, 0, 251, n)) return usage();
    return hcdsim::control(opt.dir, "wait-plugged " + std::to_string(n) + " " +
                                        std::to_string(timeoutMs),
                           static_cast<int>(timeoutMs) + 5000);
  }
  // Words sent to the daemon must stay single words.
  auto word = [](const std::string& w) {
    return !w.empty() && w.size() <= 200 && w.find_first_of(" \t\r\n") == std::string::npos;
  };
  if (cmd == "install-driver") {
    tw::platform::DriverInfo info;
    if (mode.empty() || !word(date) || !word(version) ||
        !tw::platform::parseDriverVer(date + "," + version, info))
      return usage();
    return hcdsim::control(opt.dir, "install-driver " + mode + " " + date + "," + version, 5000);
  }
  if (cmd == "remove-driver") {
    if (mode.empty()) return usage();
    return hcdsim::control(opt.dir, "remove-driver " + mode, 5000);
  }
  if (cmd == "add-node" || cmd == "remove-node") {
    if (!word(hwid)) return usage();
    return hcdsim::control(opt.dir,
                           cmd + " " + hwid + (cmd == "add-node" ? (withInterface ? " 1" : " 0") : ""),
                           5000);
  }
  if (cmd == "trust") {
    // The store records the certificate's first line, as its name.
    std::ifstream in(positional, std::ios::binary);
    std::string first;
    if (positional.empty() || !in || !std::getline(in, first) || first.empty() ||
        first.size() > 1024) {
      std::fprintf(stderr, "hcdsim: cannot read a certificate from \"%s\"\n", positional.c_str());
      return 1;
    }
    return hcdsim::control(opt.dir, "trust " + first, 5000);
  }
  if (cmd == "state") return hcdsim::control(opt.dir, "state", 5000);
  if (cmd == "request") {
    if (local < 0 || type < 0 || count < 0) return usage();
    return hcdsim::control(opt.dir,
                           "request " + std::to_string(local) + " " + std::to_string(type) + " " +
                               std::to_string(count) + " " + std::to_string(body) + " " +
                               std::to_string(window),
                           -1);
  }
  return usage();
}
