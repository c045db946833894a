// fake_gateway: answers discovery requests on UDP port 7077 the way a
// pass-through gateway does, with switches for the faults netknot must
// survive, and records every request it hears.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t gTerminate = 0;
void onTerminate(int) { gTerminate = 1; }

struct Options {
  int port = 7077;
  std::string name = "GW-1";
  std::string ip;  // empty: the ingress interface's address
  std::string mac = "02:00:00:00:00:02";
  std::set<long> onPasses;  // empty: every request
  long ipAfter = 0;
  std::string ipAfterValue;
  long length = 112;
  int command = 0xFF;
  bool badMagic = false, badCrc = false, name32 = false, twin = false, silent = false;
  long flood = 1;
  std::string record;
  long maxSeconds = 60;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "fake_gateway: %s\n"
               "usage: fake_gateway [--port N] [--name S] [--ip S] [--mac S] [--on-passes 1,3]\n"
               "  [--ip-after N IP] [--length N] [--cmd 0xFE] [--bad-magic] [--bad-crc] [--name32]\n"
               "  [--twin] [--silent] [--flood N] [--record FILE] [--max-seconds N]\n",
               why);
  std::exit(2);
}

long number(const char* text, long lo, long hi, const char* what) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 0);
  if (errno || !end || *end || v < lo || v > hi) usage(what);
  return v;
}

Options parse(int argc, char** argv) {
  Options o;
  auto need = [&](int& i, int count) {
    if (i + count >= argc) usage(argv[i]);
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port") need(i, 1), o.port = static_cast<int>(number(argv[++i], 1, 65535, "bad --port"));
    else if (a == "--name") need(i, 1), o.name = argv[++i];
    else if (a == "--ip") need(i, 1), o.ip = argv[++i];
    else if (a == "--mac") need(i, 1), o.mac = argv[++i];
    else if (a == "--on-passes") {
      need(i, 1);
      std::stringstream list(argv[++i]);
      std::string item;
      while (std::getline(list, item, ','))
        o.onPasses.insert(number(item.c_str(), 1, 1000000, "bad --on-passes"));
    } else if (a == "--ip-after") {
      need(i, 2);
      o.ipAfter = number(argv[++i], 1, 1000000, "bad --ip-after");
      o.ipAfterValue = argv[++i];
    } else if (a == "--length") need(i, 1), o.length = number(argv[++i], 0, 1400, "bad --length");
    else if (a == "--cmd") need(i, 1), o.command = static_cast<int>(number(argv[++i], 0, 255, "bad --cmd"));
    else if (a == "--bad-magic") o.badMagic = true;
    else if (a == "--bad-crc") o.badCrc = true;
    else if (a == "--name32") o.name32 = true;
    else if (a == "--twin") o.twin = true;
    else if (a == "--silent") o.silent = true;
    else if (a == "--flood") need(i, 1), o.flood = number(argv[++i], 1, 100000, "bad --flood");
    else if (a == "--record") need(i, 1), o.record = argv[++i];
    else if (a == "--max-seconds") need(i, 1), o.maxSeconds = number(argv[++i], 1, 86400, "bad --max-seconds");
    else usage(("unknown option " + a).c_str());
  }
  return o;
}

// CRC-32 bit by bit (reflected 0xEDB88320, start 0, no final inversion).
uint32_t crc32Bitwise(const uint8_t* p, size_t n) {
  uint32_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc;
}

void be32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

void text32(std::vector<uint8_t>& out, size_t at, const std::string& s) {
  std::memcpy(&out[at], s.data(), std::min<size_t>(s.size(), 32));
}

std::vector<uint8_t> buildReply(const Options& o, const std::string& name, const std::string& ip) {
  std::vector<uint8_t> r(112, 0);
  be32(r, 0, o.badMagic ? 0xDEADBEEFu : 0x54231029u);
  be32(r, 4, 0);
  r[8] = 1;
  r[9] = static_cast<uint8_t>(o.command);
  r[10] = 0;
  r[11] = 96;
  if (o.name32) {
    const char full[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";  // 32 bytes, no NUL inside the field
    std::memcpy(&r[16], full, 32);
  } else {
    text32(r, 16, name);
  }
  text32(r, 48, ip);
  text32(r, 80, o.mac);
  uint32_t crc = crc32Bitwise(&r[16], 96);
  be32(r, 12, o.badCrc ? ~crc : crc);
  r.resize(static_cast<size_t>(o.length), 0);
  return r;
}

std::string interfaceAddress(const std::string& ifname) {
  ifaddrs* list = nullptr;
  std::string out;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || ifname != it->ifa_name) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof text);
    out = text;
    break;
  }
  freeifaddrs(list);
  return out;
}

std::string hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += digits[p[i] >> 4], s += digits[p[i] & 15];
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = onTerminate;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  FILE* record = nullptr;
  if (!o.record.empty() && !(record = std::fopen(o.record.c_str(), "a"))) {
    std::fprintf(stderr, "fake_gateway: cannot open %s: %s\n", o.record.c_str(), std::strerror(errno));
    return 1;
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(static_cast<uint16_t>(o.port));
  // The previous gateway of a test may still be going away: retry briefly.
  int bound = -1;
  for (int tries = 0; tries < 100 && bound != 0; ++tries) {
    bound = bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
    if (bound != 0 && errno == EADDRINUSE) usleep(20000);
    else if (bound != 0) break;
  }
  if (bound != 0) {
    std::fprintf(stderr, "fake_gateway: cannot bind 0.0.0.0:%d: %s\n", o.port, std::strerror(errno));
    return 1;
  }
  std::printf("READY\n");
  std::fflush(stdout);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.maxSeconds);
  long requests = 0;
  while (!gTerminate && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    uint8_t buf[2048];
    sockaddr_in src{};
    char control[256];
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_name = &src;
    msg.msg_namelen = sizeof src;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &msg, 0);
    if (n < 0) continue;
    ++requests;
    char ifname[IF_NAMESIZE + 1] = "?";
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        if (!if_indextoname(static_cast<unsigned>(info.ipi_ifindex), ifname)) std::snprintf(ifname, sizeof ifname, "?");
      }
    }
    char srcText[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &src.sin_addr, srcText, sizeof srcText);
    if (record) {
      double t = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
      std::fprintf(record,
                   "{\"time\":%.3f,\"source\":\"%s\",\"port\":%u,\"interface\":\"%s\",\"length\":%zd,\"hex\":\"%s\"}\n",
                   t, srcText, ntohs(src.sin_port), ifname, n, hex(buf, static_cast<size_t>(n)).c_str());
      std::fflush(record);
    }
    if (o.silent || (!o.onPasses.empty() && !o.onPasses.count(requests))) continue;

    std::string ip = o.ip.empty() ? interfaceAddress(ifname) : o.ip;
    if (o.ipAfter && requests >= o.ipAfter) ip = o.ipAfterValue;
    std::vector<std::vector<uint8_t>> replies{buildReply(o, o.name, ip)};
    if (o.twin) replies.push_back(buildReply(o, o.name + "-TWIN", ip));
    for (long k = 0; k < o.flood; ++k) {
      for (const auto& r : replies)
        sendto(fd, r.data(), r.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&src), sizeof src);
    }
  }
  if (record) std::fclose(record);
  close(fd);
  return 0;
}
