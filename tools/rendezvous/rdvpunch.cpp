// The server's side of a rendezvous handshake, for tests:
//   rdvpunch --server ADDR:PORT --bind ADDR:PORT --id B58 --pin B58 --name TEXT
//            [--scenario reply-first|probe-first|twice|other-id|silent]
//            [--serve [simhub switches: --tls --cert F --key F [--ca F] --devices N --serial S ...]]
// Registers with role 1, prints "REGISTERED <its address>", then plays types 7 to 11 as the
// scenario says and prints "PUNCHED mode=<its mode> peer=<addr>" when its side
// of the handshake completes. Every datagram is printed as "RX|TX <type> <peer>".
// It holds its socket until SIGTERM; its own send errors are ignored.
//
// With --serve it then serves the client as a simulated USB server over ENet
// on the same socket, in the role that mirrors the client's: it waits for the
// client's connect in mode 1 and connects in mode 0. The hello reply carries
// its own rendezvous id and PIN. It prints simhub's lines (ENET CONNECTED,
// READY, USE, ...) and exits when that one session ends ("ENET ENDED"). Any
// other switch goes to simhub (--chunk, --coalesce, --enet-mtu, --enet-silent,
// --tls, --devices, ...).
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "peer_codec.h"
#include "tools/simhub/simhub.h"

using namespace rdvpeer;

namespace {

std::string scenario = "reply-first";
int sock = -1;
sockaddr_in server{};
Key32 serverKey{};
uint32_t token = 0;
uint8_t ownId[16] = {};
uint8_t ownPin[4] = {};
std::string name;

void say(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

void sendTo(const sockaddr_in& to, const Bytes90& plain, const Key32* key) {
  Bytes90 out = key ? cipher(*key, plain, true) : plain;
  sendto(sock, out.data(), out.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  say("TX " + std::to_string(plain[0]) + " " + addressText(to));
}

// Receives one 90-byte datagram within ms; false on time-out.
bool receive(Bytes90& d, sockaddr_in& from, int ms) {
  pollfd p{sock, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return false;
  uint8_t buf[2048];
  socklen_t len = sizeof from;
  ssize_t n = recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n != static_cast<ssize_t>(kSize)) return false;
  std::memcpy(d.data(), buf, kSize);
  return true;
}

const uint8_t* idOnWire() {
  static uint8_t other[16];
  if (scenario != "other-id") return ownId;
  std::memcpy(other, ownId, 16);
  other[15] ^= 0x5a;
  return other;
}

void probe(const sockaddr_in& to, const Key32& probeKey) {
  Bytes90 d{};
  d[0] = 8;
  put32(d.data() + 1, token);
  std::memcpy(d.data() + 5, idOnWire(), 16);
  std::memcpy(d.data() + 21, serverKey.data(), 32);
  std::strncpy(reinterpret_cast<char*>(d.data() + 53), name.c_str(), 36);
  const int times = scenario == "twice" ? 2 : 1;
  for (int i = 0; i < times; ++i) sendTo(to, d, &probeKey);
}

bool registerWithServer() {
  X25519Pair pair;
  for (int attempt = 0; attempt < 20; ++attempt) {
    Bytes90 d{};
    d[0] = 1;
    std::memcpy(d.data() + 5, pair.publicKey().data(), 32);
    sendTo(server, d, nullptr);
    Bytes90 r{};
    sockaddr_in from{};
    if (!receive(r, from, 1000) || r[0] != 2) continue;
    server = from;
    token = get32(r.data() + 1);
    Key32 peer{};
    std::memcpy(peer.data(), r.data() + 5, 32);
    if (!pair.agree(peer, serverKey)) continue;
    sockaddr_in own{};
    socklen_t n = sizeof own;
    getsockname(sock, reinterpret_cast<sockaddr*>(&own), &n);
    Bytes90 reg{};
    reg[0] = 3;
    put32(reg.data() + 1, token);
    std::memcpy(reg.data() + 5, ownId, 16);
    std::memcpy(reg.data() + 21, ownPin, 4);
    reg[29] = 1;
    put16(reg.data() + 30, ntohs(own.sin_port));
    put32(reg.data() + 32, ntohl(own.sin_addr.s_addr));
    sendTo(server, reg, &serverKey);
    if (!receive(r, from, 1000)) continue;
    r = cipher(serverKey, r, false);
    if (r[0] == 4 && r[9] != 0) return true;
  }
  return false;
}

void onTerm(int) { _exit(0); }

// Serves the punched client over ENet until that session ends.
int serve(simhub::Options options, const sockaddr_in& peer, int mode) {
  options.rendezvous = simhub::Options::Rendezvous::On;
  std::memcpy(options.rendezvousId.data(), ownId, 16);
  std::memcpy(options.rendezvousPin.data(), ownPin, 4);
  options.enet.fd = sock;
  options.enet.peer = peer;
  options.enet.connect = mode == 0;
  sock = -1;
  std::mutex mutex;
  std::condition_variable done;
  bool ended = false;
  options.onEvent = [&](const std::string& line) {
    say(line);
    if (line.rfind("ENET ENDED", 0) == 0 || line.rfind("ENET FAILED", 0) == 0) {
      std::lock_guard<std::mutex> lock(mutex);
      ended = true;
      done.notify_all();
    }
  };
  simhub::SimHub hub(std::move(options));
  if (!hub.startError().empty()) {
    say("SERVE FAILED " + hub.startError());
    return 1;
  }
  std::unique_lock<std::mutex> lock(mutex);
  done.wait(lock, [&] { return ended; });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string serverText, bindText, idText, pinText;
  bool serving = false;
  std::vector<char*> hubArgs = {argv[0]};
  const std::vector<std::string> ownSwitches = {"--server", "--bind", "--id", "--pin", "--name", "--scenario"};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--serve") {
      serving = true;
      continue;
    }
    if (std::find(ownSwitches.begin(), ownSwitches.end(), a) == ownSwitches.end()) {
      hubArgs.push_back(argv[i]);
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "rdvpunch: %s needs a value\n", a.c_str());
      return 2;
    }
    std::string v = argv[++i];
    if (a == "--server") serverText = v;
    else if (a == "--bind") bindText = v;
    else if (a == "--id") idText = v;
    else if (a == "--pin") pinText = v;
    else if (a == "--name") name = v;
    else if (a == "--scenario") scenario = v;
  }
  simhub::Options hubOptions;
  std::string hubError;
  if (hubArgs.size() > 1 && (!serving || !simhub::parseArgs(int(hubArgs.size()), hubArgs.data(), hubOptions, hubError))) {
    std::fprintf(stderr, "rdvpunch: %s\n", serving ? hubError.c_str() : "unknown option (simhub switches need --serve)");
    return 2;
  }
  sockaddr_in local{};
  if (!parseAddress(serverText, server) || !parseAddress(bindText, local) || !unbase58(idText, ownId, 16) ||
      !unbase58(pinText, ownPin, 4)) {
    std::fprintf(stderr, "usage: rdvpunch --server ADDR:PORT --bind ADDR:PORT --id B58 --pin B58 --name TEXT "
                         "[--scenario S] [--serve [simhub switches]]\n");
    return 2;
  }
  signal(SIGTERM, onTerm);
  sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0 || bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    std::perror("rdvpunch: bind");
    return 2;
  }
  if (!registerWithServer()) {
    say("NOT REGISTERED");
    return 1;
  }
  sockaddr_in own{};
  socklen_t ownLength = sizeof own;
  getsockname(sock, reinterpret_cast<sockaddr*>(&own), &ownLength);
  say("REGISTERED " + addressText(own));
  bool replied = false;   // sent 9
  bool punched = false;
  sockaddr_in peer{};
  Key32 clientKey{};     // the client's server key, from its probe
  bool haveClientKey = false;
  for (;;) {
    Bytes90 raw{};
    sockaddr_in from{};
    if (!receive(raw, from, 1000)) continue;
    Bytes90 d = cipher(serverKey, raw, false);
    say("RX " + std::to_string(d[0]) + " " + addressText(from));
    if (scenario == "silent" || punched) continue;
    switch (d[0]) {
      case 7: {
        if (scenario == "reply-first") break;
        Key32 probeKey{};
        std::memcpy(probeKey.data(), d.data() + 5, 32);
        clientKey = probeKey;
        haveClientKey = true;
        sockaddr_in a{}, b{};
        a.sin_family = b.sin_family = AF_INET;
        b.sin_port = htons(get16(d.data() + 37));
        b.sin_addr.s_addr = htonl(get32(d.data() + 39));
        a.sin_port = htons(get16(d.data() + 43));
        a.sin_addr.s_addr = htonl(get32(d.data() + 45));
        probe(a, probeKey);
        probe(b, probeKey);
        break;
      }
      case 8: {
        Key32 key{};
        std::memcpy(key.data(), d.data() + 21, 32);
        if (scenario == "reply-first" || scenario == "other-id") {
          if (replied) break;
          Bytes90 r{};
          r[0] = 9;
          put32(r.data() + 1, token);
          std::memcpy(r.data() + 5, idOnWire(), 16);
          std::memcpy(r.data() + 21, d.data() + 53, 37);
          std::memcpy(r.data() + 58, serverKey.data(), 32);
          sendTo(from, r, &key);
          replied = true;
          peer = from;
        } else {
          // Probing back now passes a NAT that has just seen the client's probe.
          probe(from, haveClientKey ? clientKey : key);
        }
        break;
      }
      case 9: {
        if (replied) break;
        Key32 key{};
        std::memcpy(key.data(), d.data() + 58, 32);
        Bytes90 c{};
        c[0] = 11;
        put32(c.data() + 1, token);
        sendTo(from, c, &key);
        punched = true;
        say("PUNCHED mode=0 peer=" + addressText(from));
        if (serving) return serve(hubOptions, from, 0);
        break;
      }
      case 11:
        if (replied) {
          punched = true;
          say("PUNCHED mode=1 peer=" + addressText(peer));
          if (serving) return serve(hubOptions, peer, 1);
        }
        break;
      default:
        break;
    }
  }
}
