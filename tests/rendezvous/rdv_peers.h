#pragma once
// rdvserver and rdvpunch as processes on loopback for the rendezvous tests:
// the server on 127.0.0.1, the punching server on 127.0.0.3, and the client's
// exchange on 127.0.0.2 (the only address the interface list shows it).
#include <algorithm>
#include <arpa/inet.h>

#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "common/base58.h"
#include "lookup/rendezvous_exchange.h"
#include "platform/netif.h"
#include "tests/support/netns_program.h"

namespace tw::test {

inline void showOnlyAddress(const char* dotted) {
  const uint32_t address = ::inet_addr(dotted);
  platform::setInterfaceSource([address](std::vector<platform::InterfaceRecord>& records) {
    records.push_back({"lo", 0, AF_INET, ::inet_addr("127.0.0.1")});
    records.push_back({"lo", 0, AF_INET, address});
    return true;
  });
}

struct RdvServer {
  NetnsProgram program;
  int port = 0;
  int answerPort = 0;
  // `ns` null: in the test's own namespace.
  bool start(const std::string& listen, std::vector<std::string> extra = {}, const char* ns = nullptr) {
    std::vector<std::string> args = {RDVSERVER_BIN, "--listen", listen, "--print-keys"};
    args.insert(args.end(), extra.begin(), extra.end());
    if (!(ns ? program.start(args, ns) : program.startHere(args))) return false;
    const auto first = program.lines().at(0);
    if (first.rfind("LISTENING ", 0) != 0) return false;
    port = std::stoi(first.substr(10));
    // Its second line, when it answers from a socket of its own.
    if (std::find(extra.begin(), extra.end(), "--answer-from") != extra.end() &&
        !program.waitLine([](const std::string& l) { return l.rfind("ANSWERING ", 0) == 0; }, 30000))
      return false;
    for (const auto& l : program.linesStarting("ANSWERING ")) answerPort = std::stoi(l.substr(10));
    return true;
  }
  // Lines "RX <type> ..." or "TX <type> ...".
  std::vector<std::string> datagrams(const std::string& dir, int type) const {
    return program.linesStarting(dir + " " + std::to_string(type) + " ");
  }
  // The key it shares with the client registered under this id (hex).
  std::string keyOf(const std::string& idText) const {
    for (const auto& l : program.linesStarting("KEY ")) {
      std::smatch m;
      static const std::regex re("^KEY (\\S+) id=(\\S+) ([0-9a-f]{64})$");
      if (std::regex_match(l, m, re) && m[2] == idText) return m[3];
    }
    return {};
  }
};

struct RdvPunch {
  NetnsProgram program;
  rendezvous::Id id{};
  rendezvous::Pin pin{};
  std::string address;  // as registered
  std::string idText() const { return base58Encode(id.data(), id.size()); }
  std::string pinText() const { return base58Encode(pin.data(), pin.size()); }
  bool start(const std::string& server, const std::string& bind, const std::string& scenario,
             const std::string& name = "hub-one", const char* ns = nullptr, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {RDVPUNCH_BIN, "--server", server, "--bind", bind, "--id", idText(), "--pin",
                                     pinText(), "--name", name, "--scenario", scenario};
    args.insert(args.end(), extra.begin(), extra.end());
    if (!(ns ? program.start(args, ns) : program.startHere(args))) return false;
    if (!program.waitLine([](const std::string& l) { return l.rfind("REGISTERED ", 0) == 0; }, 20000)) return false;
    address = program.linesStarting("REGISTERED ").at(0).substr(11);
    return true;
  }
  // "PUNCHED mode=<m> peer=<addr>", or empty.
  std::string punched() const {
    auto l = program.linesStarting("PUNCHED ");
    return l.empty() ? std::string() : l.front();
  }
};

// The hooks of an attempt run by a test: every line, notice and result kept.
class RecordingHooks : public RendezvousHooks {
 public:
  void log(const std::string& text) override { add("LOG " + text); }
  void debug(const std::string& text) override { add("DEBUG " + text); }
  void registered(RendezvousContext& ctx) override { ctx.queueConnectRequest(); }
  void wrongPin(const rendezvous::Id& id, const rendezvous::Pin& pin) override {
    add("WRONGPIN " + base58Encode(id.data(), id.size()) + "-" + base58Encode(pin.data(), pin.size()));
  }
  void connectionAvailable(RendezvousResult& r) override {
    std::lock_guard<std::mutex> lock(mutex_);
    result = r;
  }
  void attemptEnded(RendezvousContext&) override { add("ENDED"); }
  int random(unsigned char* out, size_t n) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(gen_());
    return 0;
  }
  bool saw(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }

  std::mutex mutex_;
  std::vector<std::string> lines;
  std::optional<RendezvousResult> result;

 private:
  void add(const std::string& l) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines.push_back(l);
  }
  std::mt19937 gen_{std::random_device{}()};
};

inline std::string hexOf(const uint8_t* data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

}  // namespace tw::test
