/*
 * A worker thread runs query passes back to back: each opens one UDP socket per usable IPv4
 * interface, sends the query on it, polls for answers and closes the sockets again. An answer is
 * parsed, stripped of addresses that cannot be a hub and posted to the bus as a transport. start,
 * stop and refresh change worker_ and state_ under lock_, while the thread itself watches
 * stopFlag_. Sockets are local to a pass, so a change of interfaces shows in the next one.
 */
#include "lookup/lite_lookup_service.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <thread>

#include <wx/log.h>

#include "common/Application.h"
#include "common/bus.h"
#include "link/tcp_transport.h"
#include "lookup/mdns_codec.h"
#include "platform/net.h"
#include "platform/netif.h"
#include "resources/language.h"

namespace tw {

namespace {

const char* const kMdnsGroup = "224.0.0.251";
constexpr uint16_t kMdnsPort = 5353;

// Shared by both instances and written by both query threads.
std::atomic<uint16_t>& queryIdCounter() {
  static std::atomic<uint16_t> counter{[] {
    uint16_t seed = 0;
    if (::getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed))
      seed = static_cast<uint16_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return seed;
  }()};
  return counter;
}

// Set by the first pass of either instance that ends; the empty label goes
// out exactly once.
std::atomic<bool> searchLabelCleared{false};

bool setInt(int fd, int level, int option, int value) {
  return ::setsockopt(fd, level, option, &value, sizeof value) == 0;
}

}  // namespace

// The timeout keeps the low 8 bits, so 4 stays 4 and 260 becomes 4 too. Whether transports are
// secure follows from the service's name, not from the port answered. The thread may start here
// because the members it reads are already set.
LiteLookupService::LiteLookupService(Application* application, const wxString& name, const wxString& description,
                                     const wxString& serviceType)
    : LookupService(application, name, description),
      serviceType_(serviceType),
      lookupTimeout_(static_cast<uint8_t>(application->configReadInt("/General/BonjourLookupTimeout", 4) & 0xff)),
      secure_(name.Contains("SSL")) {
  if (autoFindOn()) start();
}

// The base destructor joins a worker too, but by then serviceType_, which the thread reads, would
// be gone.
LiteLookupService::~LiteLookupService() { stop(); }

bool LiteLookupService::autoFindOn() {
  return application()->configReadBool("/General/AutoFind", application()->startupAutoFind());
}

void LiteLookupService::shutdown() {
  stop();
  LookupService::shutdown();
}

void LiteLookupService::startThread() {
  // Cleared before the thread exists, or the new worker would see the old stop and leave at once.
  // worker_ must not be joinable here: assigning over a joinable std::thread ends the program.
  stopFlag_ = false;
  worker_ = std::thread(&LiteLookupService::mdnsQueryThreadRoutine, this);
}

// Blocks until the worker next looks at the flag, which can take about WAIT_MS while it sits in
// poll. Callers hold lock_ meanwhile; the query routine does not take it.
void LiteLookupService::joinThread() {
  stopFlag_ = true;
  if (worker_.joinable()) worker_.join();
}

void LiteLookupService::start() {
  std::lock_guard<std::mutex> lock(lock_);
  if (state_ != State::Stopped) return;
  startThread();
  state_ = State::Running;
  wxLogMessage("%s", "Auto-find (" + name() + ") on");
}

void LiteLookupService::stop() {
  std::lock_guard<std::mutex> lock(lock_);
  if (state_ != State::Running) return;
  joinThread();
  wxLogMessage("%s", "Auto-find (" + name() + ") stopped");
  state_ = State::Stopped;
}

// Cuts the current pass short and begins a new one with fresh sockets. state_ stays Running
// throughout, and a stopped service is not started by this.
void LiteLookupService::refresh() {
  if (!autoFindOn()) return;
  std::lock_guard<std::mutex> lock(lock_);
  if (state_ != State::Running) return;
  joinThread();
  startThread();
}

void LiteLookupService::mdnsQueryThreadRoutine() {
  if (!searchLabelCleared.load()) busPostText(BUS_SET_TREE_ROOT_LABEL, translate("PLEASE_WAIT_SEARCHING_HUBS"));
  while (!stopFlag_.load()) queryPass();
}

std::vector<LiteLookupService::QuerySocket> LiteLookupService::openClientSockets() {
  std::vector<QuerySocket> sockets;
  std::vector<platform::InterfaceRecord> records;
  if (!platform::readInterfaces(records)) {
    wxLogMessage("Failed to get network adapter addresses for quering mDNS");
    return sockets;
  }
  in_addr group{};
  ::inet_pton(AF_INET, kMdnsGroup, &group);
  for (const auto& r : records) {
    if (sockets.size() >= MAX_QUERY_SOCKETS) break;
    if (r.family != AF_INET || (r.flags & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING)) continue;
    if (r.address == htonl(INADDR_LOOPBACK)) continue;
    int fd = platform::openSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0) continue;
    in_addr local{};
    local.s_addr = r.address;
    setInt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    // TTL 1 keeps the query on the local link; the loop option lets a server on this same machine
    // hear it.
    setInt(fd, IPPROTO_IP, IP_MULTICAST_TTL, 1);
    setInt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 1);
    ip_mreq membership{};
    membership.imr_multiaddr = group;
    membership.imr_interface = local;
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
      platform::closeSocket(fd);
      continue;
    }
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local);
    sockaddr_in bindAddr{};
    bindAddr.sin_family = AF_INET;
    bindAddr.sin_addr = local;
    bindAddr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&bindAddr), sizeof bindAddr) != 0) {
      platform::closeSocket(fd);
      continue;
    }
    platform::setNonBlocking(fd, true);
    sockets.push_back(QuerySocket{fd, r.name, -1, subnetBroadcast(r.address, r.netmask)});
  }
  return sockets;
}

void LiteLookupService::sendQuery(QuerySocket& socket, const std::string& queryName) {
  const uint16_t id = queryIdCounter().fetch_add(1);
  sockaddr_in own{};
  socklen_t ownLength = sizeof own;
  uint16_t qclass = MDNS_CLASS_IN_UNICAST;
  if (::getsockname(socket.fd, reinterpret_cast<sockaddr*>(&own), &ownLength) == 0 && ntohs(own.sin_port) == kMdnsPort)
    qclass = MDNS_CLASS_IN;
  const std::vector<uint8_t> query = buildMdnsQuery(queryName, id, qclass);
  // Stays -1 when the query cannot be built or sent whole; parseMdnsAnswer then accepts any
  // transaction id on this socket.
  socket.queryId = -1;
  if (query.empty()) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kMdnsPort);
  ::inet_pton(AF_INET, kMdnsGroup, &to.sin_addr);
  ssize_t n = ::sendto(socket.fd, query.data(), query.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
                       sizeof to);
  if (n == static_cast<ssize_t>(query.size())) socket.queryId = id;
}

void LiteLookupService::receiveOne(const QuerySocket& socket, PassState& pass) {
  uint8_t buffer[MDNS_BUFFER_SIZE];
  iovec iov{buffer, sizeof buffer};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // MSG_TRUNC gives the datagram's real length: one over the buffer is
  // dropped whole rather than read cut.
  ssize_t n = ::recvmsg(socket.fd, &msg, MSG_TRUNC | MSG_DONTWAIT);
  if (n <= 0 || static_cast<size_t>(n) > sizeof buffer || (msg.msg_flags & MSG_TRUNC)) return;
  auto answer = parseMdnsAnswer(buffer, static_cast<size_t>(n), socket.queryId);
  if (!answer) return;
  // The broadcast of any attached subnet: from here it reaches that subnet,
  // whichever interface the answer came in on.
  for (const std::string& line : refuseNonHubAddresses(*answer, pass.broadcasts)) {
    // Caps the log, not the refusal: the addresses are already cleared from the answer at this
    // point.
    if (pass.refusalsLogged.size() >= MAX_REFUSALS_LOGGED || !pass.refusalsLogged.insert(line).second) continue;
    wxLogMessage("%s", wxString::FromUTF8(line.c_str()));
  }
  const std::string host = chooseMdnsHost(*answer, application()->ipv6Preferred(), socket.ifname);
  if (host.empty()) return;
  wxString serverName = wxString::FromUTF8(answer->name.c_str());
  // FromUTF8 gives an empty text for invalid UTF-8, as when the 37-byte cut falls inside a
  // character; the bytes are then taken one by one.
  if (serverName.empty() && !answer->name.empty()) serverName = wxString::From8BitData(answer->name.c_str());
  postFoundServer(new TCPTransport(-1, application(), wxString::FromUTF8(host.c_str()), answer->port, secure_),
                  serverName);
}

void LiteLookupService::queryPass() {
  std::vector<QuerySocket> sockets = openClientSockets();
  if (sockets.empty()) {
    // Nothing to ask from (a loopback-only machine): pause a second, still
    // answering a stop at once.
    for (int i = 0; i < 10 && !stopFlag_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return;
  }
  const std::string queryName = std::string(serviceType_.utf8_str()) + ".local.";
  PassState pass;
  for (QuerySocket& s : sockets) {
    sendQuery(s, queryName);
    if (s.broadcast != 0) pass.broadcasts.push_back(s.broadcast);
  }

  std::vector<pollfd> fds;
  for (const QuerySocket& s : sockets) fds.push_back(pollfd{s.fd, POLLIN, 0});
  // Rounds with answers count too, but the limit is tested only after a wait without any. With a
  // timeout of 4, four silent seconds end the pass; after one round with answers, three do.
  unsigned waits = 0;
  for (;;) {
    for (pollfd& p : fds) p.revents = 0;
    int ready = ::poll(fds.data(), fds.size(), WAIT_MS);
    if (ready <= 0) {
      ++waits;
      if (waits >= lookupTimeout_ || stopFlag_.load()) break;
      continue;
    }
    // fds was filled in the order of sockets, so one index serves both. A socket error is read as
    // well, since recvmsg clears it; otherwise poll would report it again at once.
    for (size_t i = 0; i < fds.size(); ++i)
      if (fds[i].revents & (POLLIN | POLLERR)) receiveOne(sockets[i], pass);
    ++waits;
    if (stopFlag_.load()) break;
  }
  for (const QuerySocket& s : sockets) platform::closeSocket(s.fd);
  // exchange tests and sets in one step, so two passes ending together still post one label. A
  // pass without sockets returns earlier and leaves the label standing.
  if (!searchLabelCleared.exchange(true)) busPostText(BUS_SET_TREE_ROOT_LABEL, wxString());
}

}  // namespace tw
