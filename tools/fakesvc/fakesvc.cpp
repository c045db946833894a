// fakesvc: answers the front-end's pipe requests from a script, on a socket of
// its own. It speaks the pipe's framing (one datagram per text, an empty text
// as one zero byte) without the client's server code, so the front-end's
// tests see what a peer really sends.
//
//   fakesvc --socket PATH [--reply WORD=TEXT]... [--states FILE...]
//           [--hang WORD] [--log FILE]
//
// A request matches WORD when it equals WORD or begins with WORD and a comma;
// an unmatched request gets the client's unknown-request text. Each "GET
// CLIENT STATE" gets the next --states file, the last one repeating. A --hang
// request is never answered. --log appends each request as one line (line
// breaks as "\n"). Prints READY once listening; SIGTERM removes the socket.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

std::string socketPath;
std::map<std::string, std::string> replies;
std::vector<std::string> states;
size_t nextState = 0;
std::vector<std::string> hangs;
std::string logPath;
std::mutex mutex;

void onTerm(int) {
  if (!socketPath.empty()) ::unlink(socketPath.c_str());
  ::_exit(0);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool matches(const std::string& request, const std::string& word) {
  return request == word || request.compare(0, word.size() + 1, word + ",") == 0;
}

void logRequest(const std::string& request) {
  if (logPath.empty()) return;
  std::string line;
  for (char c : request) line += c == '\n' ? std::string("\\n") : std::string(1, c);
  std::ofstream out(logPath, std::ios::app);
  out << line << "\n";
}

// False: leave the caller waiting.
bool answer(const std::string& request, std::string& reply) {
  std::lock_guard<std::mutex> lock(mutex);
  logRequest(request);
  for (const auto& word : hangs)
    if (matches(request, word)) return false;
  if (request == "GET CLIENT STATE" && !states.empty()) {
    reply = states[nextState];
    if (nextState + 1 < states.size()) ++nextState;
    return true;
  }
  auto exact = replies.find(request);
  if (exact != replies.end()) {
    reply = exact->second;
    return true;
  }
  for (const auto& [word, text] : replies)
    if (matches(request, word)) {
      reply = text;
      return true;
    }
  reply = "ERROR: Unknown IPC request \"" + request + "\"";
  return true;
}

void serve(int fd) {
  std::vector<char> buf(65536);
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    std::string request(buf.data(), strnlen(buf.data(), static_cast<size_t>(n)));
    std::string reply;
    if (!answer(request, reply)) {
      // Held until the caller gives up.
      while (::recv(fd, buf.data(), buf.size(), 0) > 0) {
      }
      break;
    }
    if (reply.empty()) reply.assign(1, '\0');
    if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
  }
  ::close(fd);
}

int usage() {
  std::fprintf(stderr,
               "usage: fakesvc --socket PATH [--reply WORD=TEXT]... [--states FILE...] [--hang WORD] "
               "[--log FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--socket") {
      const char* v = value();
      if (!v) return usage();
      socketPath = v;
    } else if (a == "--reply") {
      const char* v = value();
      if (!v || !std::strchr(v, '=')) return usage();
      std::string s = v;
      replies[s.substr(0, s.find('='))] = s.substr(s.find('=') + 1);
    } else if (a == "--states") {
      while (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) states.push_back(readFile(argv[++i]));
    } else if (a == "--hang") {
      const char* v = value();
      if (!v) return usage();
      hangs.push_back(v);
    } else if (a == "--log") {
      const char* v = value();
      if (!v) return usage();
      logPath = v;
    } else {
      return usage();
    }
  }
  sockaddr_un addr{};
  if (socketPath.empty() || socketPath.size() >= sizeof(addr.sun_path)) return usage();
  std::signal(SIGTERM, onTerm);
  std::signal(SIGPIPE, SIG_IGN);
  int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size());
  ::unlink(socketPath.c_str());
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listener, 64) != 0) {
    std::perror("fakesvc");
    return 1;
  }
  std::printf("READY\n");
  std::fflush(stdout);
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread(serve, fd).detach();
  }
}
