// A rendezvous server for tests, on loopback or in test namespaces:
//   rdvserver --listen ADDR:PORT [--answer-from ADDR:PORT] [--refuse-register]
//             [--no-keepalive-ack] [--candidates same|a-dead|b-dead]
//             [--junk 89|91] [--forge-wrong-pin ID-PIN] [--print-keys]
// Prints "LISTENING <port>" (and "ANSWERING <port>" of --answer-from), then
// "RX|TX <type> <peer> [id=<base58>]" for every datagram (RX lines end with
// "on=<port>" of the receiving socket). With --print-keys: "CLIENTKEY <peer>
// <hex>" for every client public key, and "KEY <peer> id=<base58> <hex>" once
// a client has registered (the key it shares with that client).
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "peer_codec.h"

using namespace rdvpeer;

namespace {

struct Client {
  std::unique_ptr<X25519Pair> pair;
  Key32 secret{};
  bool keyed = false;
  bool registered = false;
  uint32_t token = 0;
  uint8_t id[16] = {};
  uint8_t pin[4] = {};
  uint8_t role = 0;
  sockaddr_in observed{};
  sockaddr_in reported{};
  int socket = -1;  // where it talks to us from the registration on
};

struct Options {
  std::string listen;
  std::string answerFrom;
  bool refuse = false;
  bool noAck = false;
  std::string candidates;
  int junk = 0;
  std::string forge;
  bool printKeys = false;
};

Options opt;
std::map<std::string, Client> clients;
int mainSocket = -1, otherSocket = -1, forgeSocket = -1;

int bindUdp(const std::string& text) {
  sockaddr_in a{};
  if (!parseAddress(text, a)) {
    std::fprintf(stderr, "rdvserver: bad address %s\n", text.c_str());
    std::exit(2);
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("rdvserver: bind");
    std::exit(2);
  }
  return fd;
}

uint16_t portOf(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

// RX lines end with the port of the socket that received the datagram.
void line(const char* dir, int type, const sockaddr_in& peer, const uint8_t* id, int fd = -1) {
  std::string text = std::string(dir) + " " + std::to_string(type) + " " + addressText(peer);
  if (id) text += " id=" + base58(id, 16);
  if (fd >= 0) text += " on=" + std::to_string(portOf(fd));
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

void sendRaw(int fd, const sockaddr_in& to, const uint8_t* data, size_t n) {
  sendto(fd, data, n, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void sendPlain(int fd, const sockaddr_in& to, const Bytes90& d, const uint8_t* id = nullptr) {
  sendRaw(fd, to, d.data(), d.size());
  line("TX", d[0], to, id);
}

void sendSealed(int fd, const sockaddr_in& to, const Key32& key, const Bytes90& d, const uint8_t* id = nullptr) {
  Bytes90 c = cipher(key, d, true);
  sendRaw(fd, to, c.data(), c.size());
  line("TX", d[0], to, id);
}

// Nobody listens at a port that was just released.
sockaddr_in deadAddress(const sockaddr_in& near) {
  sockaddr_in a = near;
  a.sin_port = 0;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  a.sin_port = htons(portOf(fd));
  close(fd);
  return a;
}

// Type 7 to `to`, introducing `target`.
void sendCandidates(const Client& to, const Client& target) {
  sockaddr_in a = target.observed, b = target.reported;
  if (opt.candidates == "same") b = a;
  if (opt.candidates == "a-dead") a = deadAddress(a);
  if (opt.candidates == "b-dead") b = deadAddress(b);
  Bytes90 d{};
  d[0] = 7;
  std::memcpy(d.data() + 5, target.secret.data(), 32);
  put16(d.data() + 37, ntohs(b.sin_port));
  put32(d.data() + 39, ntohl(b.sin_addr.s_addr));
  put16(d.data() + 43, ntohs(a.sin_port));
  put32(d.data() + 45, ntohl(a.sin_addr.s_addr));
  sendSealed(to.socket, to.observed, to.secret, d);
}

void wrongPin(const Client& to, const uint8_t* id, const uint8_t* pin, int fd) {
  Bytes90 d{};
  d[0] = 12;
  std::memcpy(d.data() + 5, id, 16);
  std::memcpy(d.data() + 21, pin, 4);
  sendSealed(fd, to.observed, to.secret, d, id);
}

void handle(int fd, const uint8_t* data, ssize_t n, const sockaddr_in& from) {
  const std::string key = addressText(from);
  if (n != static_cast<ssize_t>(kSize)) {
    std::printf("RX junk(%zd) %s\n", n, key.c_str());
    std::fflush(stdout);
    return;
  }
  Bytes90 raw{};
  std::memcpy(raw.data(), data, kSize);
  // Only the client key travels in the clear, so a sealed datagram begins
  // with the byte 1 for one key in 256. A keyed client's datagram is opened
  // first; only one that opens to nothing a client seals starts a new key.
  auto known = clients.find(key);
  bool sealed = false;
  if (known != clients.end() && known->second.keyed) {
    const uint8_t type = cipher(known->second.secret, raw, false)[0];
    sealed = type == 3 || type == 5 || type == 6;
  }
  if (raw[0] == 1 && !sealed) {
    line("RX", 1, from, nullptr, fd);
    Client& c = clients[key];
    c = Client{};
    c.pair = std::make_unique<X25519Pair>();
    Key32 peer{};
    std::memcpy(peer.data(), raw.data() + 5, 32);
    if (opt.printKeys) std::printf("CLIENTKEY %s %s\n", key.c_str(), hex(peer.data(), 32).c_str());
    if (!c.pair->agree(peer, c.secret)) {
      std::printf("BADKEY %s\n", key.c_str());
      std::fflush(stdout);
      clients.erase(key);
      return;
    }
    c.keyed = true;
    getrandom(&c.token, sizeof c.token, 0);
    c.observed = from;
    c.socket = otherSocket >= 0 ? otherSocket : fd;
    Bytes90 d{};
    d[0] = 2;
    put32(d.data() + 1, c.token);
    std::memcpy(d.data() + 5, c.pair->publicKey().data(), 32);
    sendPlain(c.socket, from, d);
    return;
  }
  auto it = clients.find(key);
  if (it == clients.end() || !it->second.keyed) {
    line("RX", raw[0], from, nullptr, fd);
    return;
  }
  Client& c = it->second;
  Bytes90 d = cipher(c.secret, raw, false);
  switch (d[0]) {
    case 3: {
      line("RX", 3, from, d.data() + 5, fd);
      std::memcpy(c.id, d.data() + 5, 16);
      std::memcpy(c.pin, d.data() + 21, 4);
      c.role = d[29];
      c.reported = sockaddr_in{};
      c.reported.sin_family = AF_INET;
      c.reported.sin_port = htons(get16(d.data() + 30));
      c.reported.sin_addr.s_addr = htonl(get32(d.data() + 32));
      Bytes90 r{};
      r[0] = 4;
      put32(r.data() + 5, 0x5a5a5a5a);
      r[9] = opt.refuse ? 0 : 1;
      c.registered = !opt.refuse;
      // A hub that restarts registers again from a new port while its old
      // entry still stands: the newest registration of an id is the one
      // that is introduced, whatever the order of the addresses.
      if (c.registered)
        for (auto& entry : clients)
          if (&entry.second != &c && std::memcmp(entry.second.id, c.id, 16) == 0) entry.second.registered = false;
      sendSealed(c.socket, from, c.secret, r);
      if (c.registered && opt.printKeys) {
        std::printf("KEY %s id=%s %s\n", key.c_str(), base58(c.id, 16).c_str(), hex(c.secret.data(), 32).c_str());
        std::fflush(stdout);
      }
      if (c.registered && opt.junk > 0) {
        std::vector<uint8_t> junk(static_cast<size_t>(opt.junk), 0x33);
        junk[0] = 9;
        sendRaw(c.socket, from, junk.data(), junk.size());
        std::printf("TX junk(%d) %s\n", opt.junk, key.c_str());
        std::fflush(stdout);
      }
      return;
    }
    case 5:
      line("RX", 5, from, nullptr, fd);
      if (!opt.noAck) {
        Bytes90 r{};
        r[0] = 10;
        sendSealed(c.socket, from, c.secret, r);
      }
      return;
    case 6: {
      line("RX", 6, from, d.data() + 5, fd);
      const uint8_t* id = d.data() + 5;
      const uint8_t* pin = d.data() + 21;
      if (!opt.forge.empty()) {
        // A notice about some other entry from the real address, and a
        // matching one from a socket the client never registered with.
        const size_t dash = opt.forge.find('-');
        uint8_t otherId[16], otherPin[4];
        if (dash != std::string::npos && unbase58(opt.forge.substr(0, dash), otherId, 16) &&
            unbase58(opt.forge.substr(dash + 1), otherPin, 4))
          wrongPin(c, otherId, otherPin, c.socket);
        wrongPin(c, id, pin, forgeSocket);
        return;
      }
      const Client* target = nullptr;
      for (auto& entry : clients)
        if (entry.second.registered && std::memcmp(entry.second.id, id, 16) == 0 && &entry.second != &c)
          target = &entry.second;
      if (!target || std::memcmp(target->pin, pin, 4) != 0) {
        wrongPin(c, id, pin, c.socket);
        return;
      }
      sendCandidates(c, *target);
      sendCandidates(*target, c);
      return;
    }
    default:
      line("RX", d[0], from, nullptr, fd);
      return;
  }
}

void onTerm(int) { _exit(0); }

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "rdvserver: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--listen") opt.listen = next();
    else if (a == "--answer-from") opt.answerFrom = next();
    else if (a == "--refuse-register") opt.refuse = true;
    else if (a == "--no-keepalive-ack") opt.noAck = true;
    else if (a == "--candidates") opt.candidates = next();
    else if (a == "--junk") opt.junk = std::atoi(next().c_str());
    else if (a == "--forge-wrong-pin") opt.forge = next();
    else if (a == "--print-keys") opt.printKeys = true;
    else {
      std::fprintf(stderr, "rdvserver: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (opt.listen.empty()) {
    std::fprintf(stderr, "usage: rdvserver --listen ADDR:PORT [options]\n");
    return 2;
  }
  signal(SIGTERM, onTerm);
  mainSocket = bindUdp(opt.listen);
  if (!opt.answerFrom.empty()) otherSocket = bindUdp(opt.answerFrom);
  {
    sockaddr_in a{};
    parseAddress(opt.listen, a);
    a.sin_port = 0;
    forgeSocket = bindUdp(addressText(a));
  }
  std::printf("LISTENING %u\n", portOf(mainSocket));
  if (otherSocket >= 0) std::printf("ANSWERING %u\n", portOf(otherSocket));
  std::fflush(stdout);
  for (;;) {
    pollfd p[2] = {{mainSocket, POLLIN, 0}, {otherSocket, POLLIN, 0}};
    if (poll(p, otherSocket >= 0 ? 2 : 1, -1) <= 0) continue;
    for (int k = 0; k < 2; ++k) {
      if (!(p[k].revents & POLLIN)) continue;
      uint8_t buf[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(p[k].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n >= 0) handle(p[k].fd, buf, n, from);
    }
  }
}
