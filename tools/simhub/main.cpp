// simhub executable: a simulated USB server for tests, benchmarks and the demo.
//
// Output, one line each, flushed at once:
//   LISTENING <port>                    per listener (DIALLED <host:port> with --dial)
//   DIALLING <host:port>                with --redial, at once; then per attempt
//   DIALLED <host:port> or DIAL FAILED <host:port>: <why>
//   READY <port> <client> plain|tls <peer>   a client sent MSG_PROTOCOL_READY
//   USE <port> <client> <address> <status>   a use request and the status answered
//   PASSWORD <port> <client> <address> ok|bad <status>
//   STOP <port> <client> <address> <status>
//   KICK <port> <client> <address>           the server took the device back
//   CLOSED <port> <client>                   a ready client went away
//   RENAME <port> <client> <name>            a rename, kept for later hellos
//   NICKNAME <port> <client> <address> <nickname>|no such device
//                                            a device nickname, reported to every client
//   IGNORE <port> <client> <entry>           an ignore request: the entry joins the
//                                            ignored list, the devices it covers are
//                                            taken back and reported gone
//   UNIGNORE <port> <client> <entry>         the entry leaves the list; devices it no
//                                            longer hides are reported again
//   RENDEZVOUS <port> <client> on|off        a rendezvous switch, kept as well
//   ADMIN DOCUMENT <port> <client> <bytes>   the administration document sent
//   ADMIN REQUEST <port> <client> <command>  a deciphered administration request
//                                            (control bytes shown as dots)
//   ADMIN UNREADABLE <port> <client> <n> bytes  one that did not decipher to a record
//   ADMIN PASSWORD <port> <client> changed|refused|unreadable  (never the password)
// <client> counts the connections of that listener from 1; <address> is the
// device address in decimal (--devices N gives 4096, 4097, ...).
//
// Devices and their scenarios:
//   --devices N            N devices that are granted (vendor 1d50+k, product 6000+k)
//   --device DESC          one more device; DESC is comma-separated
//                          vid=HEX,pid=HEX,vendor=T,product=T,serial=T,address=N,
//                          class=N,sub=N,proto=N,configs=N (first interface and
//                          configurations; 3,4,5,1 unless given), nick=T (empty:
//                          none; else "nick-<address>"), user=T and host=T (in use
//                          by that user elsewhere), hide[=0|1] (hide the user's
//                          details; set unless hide=0) and scenario items,
//                          e.g. --device vid=abcd,pid=1,serial=X,refuse=4
//   --scenario K:ITEMS     scenario of the K-th device (from 1), e.g. --scenario 2:refuse=6
// Scenario items: grant | refuse=N (the client sees result N: 1, 4, 6 or 7;
// no in-use report) | status=S (raw answer status) | defer (status -6) |
// password=PW (refused with result 6 until MSG_DEVICE_PASSWORD carries PW,
// then granted) | userpassword=USER\PW (the same with result 7, "USER\PW"
// typed in the client) | kick=MS (taken back MS ms after each grant: detach
// status 2 to the user, then a free report). Texts may not hold commas.
//
// The server: --name, --serial, --hostname, --server-version X.Y.Z,
// --rendezvous none|off|on (offered and switched on; off unless given),
// --rendezvous-id HEX (16 bytes), --rendezvous-pin HEX (4 bytes) and
// --no-remote-admin, all in the hello reply and every configuration change.
//
// Administration mode: --admin-doc FILE --admin-password TEXT. The document
// goes out enciphered under the password; requests are "echo TEXT", "get
// NAME", "set NAME VALUE" (settings in memory), "sleep MS" (answered that much
// later) and "flood N" (N answers); the password changes on request.
// --admin-garbage puts records whose lengths lie before every answer.
//
// --commands reads lines from standard input: "kick <address>",
// "scenario <address> <items>" and "flood <type> <count> [<text> [<offset>]]"
// (that many messages of that type to every client, the text at that offset,
// 65 unless given), and, as a hostile hub, "replies <address> <n>" (a driver
// reply 14 for each of n addresses from <address> on, reported or not) and
// "grants <address> <n>" (a grant for each, asked for or not) to every client;
// each is answered "OK" or "ERROR <why>".
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sstream>
#include <thread>
#include <vector>

#include "tools/simhub/simhub.h"

namespace {

const char kUsage[] =
    "usage: simhub [--listen HOST:PORT | --listen [V6]:PORT | --dial HOST:PORT] [--listeners N]\n"
    "              [--redial MS] [--dial-stall silent|trickle]\n"
    "              [--tls --cert F --key F [--ca F] [--require-client-cert]]\n"
    "              [--mode hub|driver-echo|stream|echo|sink|source] [--size B] [--count N] [--reply-size B]\n"
    "              [--devices N] [--device DESC]... [--scenario K:ITEMS]... [--serial S] [--name S] [--hostname S]\n"
    "              [--server-version X.Y.Z] [--rendezvous none|off|on] [--rendezvous-id HEX32] [--rendezvous-pin HEX8]\n"
    "              [--no-remote-admin] [--admin-doc FILE --admin-password TEXT [--admin-garbage]]\n"
    "              [--ignored LIST] [--reverse LIST]\n"
    "              [--commands] (other switches: see tools/simhub/simhub.cpp)\n"
    "  DESC: vid=HEX,pid=HEX,vendor=T,product=T,serial=T,address=N plus scenario items\n"
    "  ITEMS: grant | refuse=1|4|6|7 | status=S | defer | password=PW | userpassword=USER\\PW | kick=MS\n"
    "  hub (the default) answers driver requests with their paired replies (13->14, ...) and\n"
    "  records them; driver-echo answers isochronous ones too and records nothing; stream sends --count\n"
    "  replies of --size bytes after each grant and counts what the client sends.\n";

std::mutex outputMutex;

void printLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(outputMutex);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string runCommand(std::vector<std::unique_ptr<simhub::SimHub>>& hubs, const std::string& line) {
  std::istringstream in(line);
  std::string word, addressText;
  in >> word;
  if (word == "flood") {
    // flood TYPE COUNT [TEXT [OFFSET]]: COUNT messages of that type to every
    // client, each with TEXT and a zero byte at OFFSET (65 unless given; the
    // body starts at 33) after zero bytes.
    unsigned type = 256;
    unsigned long long count = 0;
    unsigned offset = 65;
    std::string text;
    if (!(in >> type >> count) || type > 255 || count == 0 || count > 10000000) return "ERROR bad flood";
    std::string offsetText;
    if ((in >> text) && (in >> offsetText)) offset = unsigned(std::strtoul(offsetText.c_str(), nullptr, 10));
    if (offset < 33 || offset > 4096) return "ERROR bad flood offset";
    auto m = simhub::buildMessage(uint8_t(type), uint32_t(offset - 33 + text.size() + 1));
    std::copy(text.begin(), text.end(), m.begin() + offset);
    std::vector<std::vector<uint8_t>> batch;
    for (unsigned long long i = 0; i < count; ++i) {
      batch.push_back(m);
      if (batch.size() == 1000 || i + 1 == count) {
        for (auto& h : hubs) h->sendBatch(batch);
        batch.clear();
      }
    }
    return "OK";
  }
  in >> addressText;
  char* end = nullptr;
  unsigned long address = std::strtoul(addressText.c_str(), &end, 0);
  if (addressText.empty() || *end != '\0') return "ERROR bad address '" + addressText + "'";
  if (word == "kick") {
    bool any = false;
    for (auto& h : hubs) any = h->kick(uint32_t(address)) || any;
    return any ? "OK" : "ERROR device " + addressText + " is not in use";
  }
  if (word == "scenario") {
    std::string items, error;
    in >> items;
    for (auto& h : hubs)
      if (!h->setScenario(uint32_t(address), items, error)) return "ERROR " + error;
    return "OK";
  }
  if (word == "replies" || word == "grants") {
    unsigned long n = 0;
    if (!(in >> n) || n > 100000) return "ERROR bad count";
    std::vector<std::vector<uint8_t>> batch;
    for (unsigned long i = 0; i < n; ++i) {
      const uint32_t a = uint32_t(address + i);
      if (word == "replies") {
        batch.push_back(simhub::buildMessage(14, 8, a));
      } else {
        auto grant = simhub::buildMessage(39, 65719 - 33, a);
        grant[33] = 1;  // status: granted
        batch.push_back(std::move(grant));
      }
    }
    for (auto& h : hubs) h->sendBatch(batch);
    return "OK";
  }
  return "ERROR unknown command '" + word + "'";
}

}  // namespace

int main(int argc, char** argv) {
  // --listeners N and --commands are the program's own switches: N hubs of
  // the same options.
  int listeners = 1;
  bool commands = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strcmp(argv[i], "--listeners") == 0 && i + 1 < argc) {
      listeners = std::atoi(argv[++i]);
      continue;
    }
    if (i > 0 && std::strcmp(argv[i], "--commands") == 0) {
      commands = true;
      continue;
    }
    if (i > 0 && (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    args.push_back(argv[i]);
  }
  if (listeners < 1 || listeners > 1000) {
    std::fprintf(stderr, "simhub: bad --listeners\n%s", kUsage);
    return 2;
  }
  simhub::Options options;
  std::string error;
  if (!simhub::parseArgs(int(args.size()), args.data(), options, error)) {
    std::fprintf(stderr, "simhub: %s\n%s", error.c_str(), kUsage);
    return 2;
  }
  options.onEvent = printLine;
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
    if (options.dial.empty()) printLine("LISTENING " + std::to_string(hubs.back()->port()));
    else if (options.redialMs >= 0) printLine("DIALLING " + options.dial);
    // A single dial announces its connection itself.
  }
  if (commands) {
    // Detached: it may sit in a read of standard input when the signal comes.
    std::thread([&hubs] {
      std::string line;
      while (std::getline(std::cin, line))
        if (!line.empty()) printLine(runCommand(hubs, line));
    }).detach();
  }
  int sig = 0;
  sigwait(&set, &sig);
  for (auto& h : hubs) h->stop();
  // The command reader may still hold the hubs; leave without destroying them.
  std::fflush(stdout);
  std::_Exit(0);
}
