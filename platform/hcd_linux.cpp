/*
 * Carries out device queries and controller I/O on Linux with state files and Unix sockets. A
 * device query reads the files once into a numbered snapshot, and the later calls answer from that
 * snapshot until it is destroyed. For I/O, open connects a socket, ioctl merely records a request
 * and wait performs the send or receive, so the blocking happens in wait. Each class guards its
 * tables with its mutex but releases it before socket traffic that may block. Cancelling sets a
 * flag on the device and shuts its socket down, which the waiting loops turn into the aborted
 * result.
 */
#include "platform/hcd_linux.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/net.h"
#include "platform/paths.h"

namespace tw::platform {

std::string hcdStateDir() {
  const char* env = std::getenv("TWUI_HCD_DIR");
  if (env && *env) return env;
  std::string run = runtimeDir(Role::Desktop);
  return run.empty() ? std::string() : run + "/twhcd";
}

// --- device setup ---

LinuxDeviceSetupApi::LinuxDeviceSetupApi(std::string dir) : dir_(std::move(dir)) {}

// Succeeds even when nothing matches; the caller learns that from firstDevice. The files are read
// before the lock is taken, so slow file access does not hold up other sets. With presentOnly the
// drivers file is not read, and enumDriver then has no entries to give.
ErrorCode LinuxDeviceSetupApi::getClassDevs(const std::string& classGuid, bool presentOnly,
                                            DevInfoSet& set) {
  SetState s;
  s.classGuid = classGuid;
  // A node's drivers are listed in "drivers"; a present node also has its
  // interface in "interfaces". Both files are replaced atomically by the
  // daemon, so each read sees one whole state.
  std::ifstream interfaces(dir_ + "/interfaces");
  std::string line;
  while (std::getline(interfaces, line)) {
    std::istringstream in(line);
    std::string guid, path;
    // Extraction stops at white space, so a path ends at its first blank, and a line with a guid
    // alone is skipped.
    if (in >> guid >> path && guid == classGuid) s.interfacePaths.push_back(path);
  }
  if (presentOnly) {
    s.hasDevice = !s.interfacePaths.empty();
  } else {
    std::ifstream drivers(dir_ + "/drivers");
    while (std::getline(drivers, line)) {
      std::istringstream in(line);
      std::string guid, ver;
      if (!(in >> guid) || guid != classGuid) continue;
      s.hasDevice = true;
      DriverInfo info;
      // A line that does not parse is a driver without date data, as a
      // damaged driver store reports it.
      if (in >> ver && !parseDriverVer(ver, info)) info = DriverInfo{};
      if (!ver.empty()) s.drivers.push_back(info);
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Numbers count up from 1, so no set equals INVALID_DEV_INFO_SET.
  set = next_++;
  sets_[set] = std::move(s);
  return ERROR_SUCCESS;
}

ErrorCode LinuxDeviceSetupApi::firstDevice(DevInfoSet set) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sets_.find(set);
  if (it == sets_.end()) return ERROR_INVALID_HANDLE;
  return it->second.hasDevice ? ERROR_SUCCESS : ERROR_NO_MORE_ITEMS;
}

ErrorCode LinuxDeviceSetupApi::buildDriverList(DevInfoSet set) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sets_.find(set);
  if (it == sets_.end() || !it->second.hasDevice) return ERROR_INVALID_HANDLE;
  // The list was already read by getClassDevs; this flag only opens it to enumDriver, which
  // refuses the set until then.
  it->second.driversBuilt = true;
  return ERROR_SUCCESS;
}

ErrorCode LinuxDeviceSetupApi::enumDriver(DevInfoSet set, uint32_t index, DriverInfo& info) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sets_.find(set);
  if (it == sets_.end() || !it->second.driversBuilt) return ERROR_INVALID_PARAMETER;
  if (index >= it->second.drivers.size()) return ERROR_NO_MORE_ITEMS;
  info = it->second.drivers[index];
  return ERROR_SUCCESS;
}

ErrorCode LinuxDeviceSetupApi::firstInterface(DevInfoSet set, const std::string& classGuid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sets_.find(set);
  if (it == sets_.end()) return ERROR_INVALID_HANDLE;
  // The outcome is kept because interfaceDetail works only after a successful search; a failed
  // search closes it again.
  it->second.interfaceFound =
      it->second.classGuid == classGuid && !it->second.interfacePaths.empty();
  return it->second.interfaceFound ? ERROR_SUCCESS : ERROR_NO_MORE_ITEMS;
}

ErrorCode LinuxDeviceSetupApi::interfaceDetail(DevInfoSet set, char* buffer, size_t size,
                                               size_t& required) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sets_.find(set);
  if (it == sets_.end() || !it->second.interfaceFound) return ERROR_INVALID_PARAMETER;
  const std::string& path = it->second.interfacePaths.front();
  // The count includes the terminator: a 20-character path needs 21 bytes. It is set before the
  // size check, so a first call with no buffer still learns it.
  required = path.size() + 1;
  if (!buffer || size < required) return ERROR_INSUFFICIENT_BUFFER;
  std::memcpy(buffer, path.c_str(), required);
  return ERROR_SUCCESS;
}

ErrorCode LinuxDeviceSetupApi::destroyList(DevInfoSet set) {
  std::lock_guard<std::mutex> lock(mutex_);
  return sets_.erase(set) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// --- device removal ---

ErrorCode LinuxDeviceSetupApi::getAllPresentDevs(DevInfoSet& set) {
  SetState s;
  // "nodes": one line per present device node, its hardware id.
  std::ifstream nodes(dir_ + "/nodes");
  std::string line;
  while (std::getline(nodes, line))
    if (!line.empty()) s.nodes.push_back(line);
  std::lock_guard<std::mutex> lock(mutex_);
  set = next_++;
  // Only the nodes are filled in, so firstDevice on such a set answers ERROR_NO_MORE_ITEMS. The
  // snapshot does not shrink when a device is removed, so indexes stay valid during a removal
  // walk.
  sets_[set] = std::move(s);
  return ERROR_SUCCESS;
}

ErrorCode LinuxDeviceSetupApi::deviceHardwareIds(DevInfoSet set, uint32_t index, char* buffer,
                                                 size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sets_.find(set);
  if (it == sets_.end()) return ERROR_INVALID_HANDLE;
  if (index >= it->second.nodes.size()) return ERROR_NO_MORE_ITEMS;
  const std::string& id = it->second.nodes[index];
  // A multi-string: the id, its terminator and the list's.
  if (id.size() + 2 > size) return ERROR_INSUFFICIENT_BUFFER;
  // An id of 10 characters takes 12 bytes: the text, its terminator from this copy and the final
  // zero below.
  std::memcpy(buffer, id.c_str(), id.size() + 1);
  buffer[id.size() + 1] = '\0';
  return ERROR_SUCCESS;
}

ErrorCode LinuxDeviceSetupApi::removeDevice(DevInfoSet set, uint32_t index, bool& needsReboot) {
  needsReboot = false;
  std::string id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sets_.find(set);
    if (it == sets_.end()) return ERROR_INVALID_HANDLE;
    if (index >= it->second.nodes.size()) return ERROR_INVALID_PARAMETER;
    // Copied out so that the exchange with the daemon, which waits for a reply, runs without the
    // lock.
    id = it->second.nodes[index];
  }
  // The controller's daemon owns its store; it removes the node on request
  // and answers whether a restart is needed.
  const std::string path = dir_ + "/ctl.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return ERROR_FILE_NOT_FOUND;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = openSocket(AF_UNIX, SOCK_SEQPACKET, 0);
  if (fd < 0) return fromErrno(errno);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first because closing the socket may overwrite errno.
    int err = errno;
    closeSocket(fd);
    return err == ENOENT || err == ECONNREFUSED ? ERROR_FILE_NOT_FOUND : fromErrno(err);
  }
  const std::string request = "remove-node " + id;
  char reply[128];
  // Stays -1 when the send is short or no answer becomes readable in the allowed time, so those
  // cases end as ERROR_GEN_FAILURE together with a closed connection.
  ssize_t n = -1;
  if (sendSome(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size()) &&
      waitReadable(fd, 5000) == WaitResult::Ready)
    n = recvSome(fd, reply, sizeof reply - 1);
  closeSocket(fd);
  if (n <= 0) return ERROR_GEN_FAILURE;
  const std::string text(reply, static_cast<size_t>(n));
  if (text.rfind("ok", 0) != 0) return ERROR_FILE_NOT_FOUND;
  needsReboot = text.find("reboot=1") != std::string::npos;
  return ERROR_SUCCESS;
}

// --- device I/O ---

int raiseSocketBuffers(int fd, int wanted) {
  for (int opt : {SO_SNDBUF, SO_RCVBUF}) {
    int force = opt == SO_SNDBUF ? SO_SNDBUFFORCE : SO_RCVBUFFORCE;
    // Without the privilege the kernel caps the plain request at its maximum.
    if (::setsockopt(fd, SOL_SOCKET, force, &wanted, sizeof wanted) != 0)
      ::setsockopt(fd, SOL_SOCKET, opt, &wanted, sizeof wanted);
  }
  int sndbuf = 0;
  socklen_t len = sizeof sndbuf;
  ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len);
  return sndbuf;
}

namespace {
// The largest message plus room: the server link's 0x900000 bytes and a header.
constexpr int SOCKET_BUFFER = 0x900000 + 33 + 65536;
// A wait re-checks for a cancel this often even if no wake-up came.
constexpr int POLL_SLICE_MS = 200;
}  // namespace

// Shared ownership lets a wait keep using this record after close has dropped it from the table.
// The flag is atomic because cancelAll sets it without the mutex while waiting threads read it.
struct LinuxDeviceIo::Device {
  int fd = -1;
  std::atomic<bool> cancelled{false};
};

LinuxDeviceIo::LinuxDeviceIo() = default;

LinuxDeviceIo::~LinuxDeviceIo() {
  for (auto& [h, dev] : devices_) closeSocket(dev->fd);
}

std::shared_ptr<LinuxDeviceIo::Device> LinuxDeviceIo::device(DeviceHandle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = devices_.find(handle);
  return it == devices_.end() ? nullptr : it->second;
}

ErrorCode LinuxDeviceIo::open(const std::string& path, DeviceHandle& handle) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return ERROR_FILE_NOT_FOUND;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = openSocket(AF_UNIX, SOCK_SEQPACKET, 0);
  if (fd < 0) return fromErrno(errno);
  // A Unix datagram must fit the send buffer as a whole, so without this a large message would
  // fail instead of going out in pieces.
  raiseSocketBuffers(fd, SOCKET_BUFFER);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    closeSocket(fd);
    if (err == ENOENT || err == ECONNREFUSED) return ERROR_FILE_NOT_FOUND;
    if (err == EACCES || err == EPERM) return ERROR_ACCESS_DENIED;
    return fromErrno(err);
  }
  // Done after connect, so that connecting either finishes or fails in that one call and does not
  // report that it would block.
  setNonBlocking(fd, true);
  auto dev = std::make_shared<Device>();
  dev->fd = fd;
  std::lock_guard<std::mutex> lock(mutex_);
  handle = nextHandle_++;
  devices_[handle] = dev;
  return ERROR_SUCCESS;
}

void LinuxDeviceIo::close(DeviceHandle handle) {
  std::shared_ptr<Device> dev;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = devices_.find(handle);
    if (it == devices_.end()) return;
    dev = it->second;
    devices_.erase(it);
    // Requests go with their device; a later wait on one of them finds nothing and answers
    // ERROR_INVALID_PARAMETER.
    for (auto r = requests_.begin(); r != requests_.end();) {
      r = r->second.handle == handle ? requests_.erase(r) : std::next(r);
    }
  }
  closeSocket(dev->fd);
}

ErrorCode LinuxDeviceIo::createRequest(DeviceHandle handle, IoRequest& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!devices_.count(handle)) return ERROR_INVALID_HANDLE;
  request = nextRequest_++;
  requests_[request].handle = handle;
  return ERROR_SUCCESS;
}

void LinuxDeviceIo::closeRequest(DeviceHandle, IoRequest request) {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.erase(request);
}

ErrorCode LinuxDeviceIo::ioctl(DeviceHandle handle, IoRequest request, uint32_t code,
                               const void* in, uint32_t inLength, void* out,
                               uint32_t outLength, uint32_t& bytes) {
  bytes = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  auto d = devices_.find(handle);
  auto r = requests_.find(request);
  if (d == devices_.end() || r == requests_.end() || r->second.handle != handle)
    return ERROR_INVALID_HANDLE;
  if (code != IOCTL_HCD_SEND && code != IOCTL_HCD_RECEIVE) return ERROR_INVALID_PARAMETER;
  if (d->second->cancelled) return ERROR_OPERATION_ABORTED;
  Request& req = r->second;
  req.code = code;
  req.in = in;
  req.inLength = inLength;
  req.out = out;
  req.outLength = outLength;
  // Nothing is sent here and the buffers are not copied; wait picks up these fields. A request
  // holds one operation, so it is waited for before it is used again.
  req.pending = true;
  return ERROR_IO_PENDING;
}

ErrorCode LinuxDeviceIo::wait(DeviceHandle handle, IoRequest request, uint32_t& bytes) {
  bytes = 0;
  Request req;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto r = requests_.find(request);
    if (r == requests_.end() || r->second.handle != handle || !r->second.pending)
      return ERROR_INVALID_PARAMETER;
    // Clearing the flag lets each ioctl be finished by one wait. After
    // ERROR_INSUFFICIENT_BUFFER_SIZE the caller therefore issues a new ioctl with a larger buffer
    // before waiting again.
    r->second.pending = false;
    // A private copy, so closeRequest may erase the entry while the lock is free and the wait is
    // blocked.
    req = r->second;
  }
  auto dev = device(handle);
  if (!dev) return ERROR_INVALID_HANDLE;
  return req.code == IOCTL_HCD_SEND ? doSend(*dev, req, bytes) : doReceive(*dev, req, bytes);
}

namespace {

// Waits for `events` on fd, a slice at a time, until ready or cancelled.
ErrorCode pollFor(int fd, short events, const std::atomic<bool>& cancelled) {
  // A timeout gives 0 and an interrupted poll gives -1 with EINTR; both go round again. Error and
  // hang-up conditions also count as ready, and the following send or receive reports what
  // happened. The flag is read on both sides of the poll so a cancel that woke it wins over
  // readiness.
  for (;;) {
    if (cancelled) return ERROR_OPERATION_ABORTED;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, POLL_SLICE_MS);
    if (n < 0 && errno != EINTR) return fromErrno(errno);
    if (cancelled) return ERROR_OPERATION_ABORTED;
    if (n > 0) return ERROR_SUCCESS;
  }
}

ErrorCode ioFailure(int err) {
  if (err == ENOBUFS || err == ENOMEM) return ERROR_NO_SYSTEM_RESOURCES;
  return fromErrno(err);
}

}  // namespace

ErrorCode LinuxDeviceIo::doSend(Device& dev, const Request& req, uint32_t& bytes) {
  // The socket has room nearly always: try first, poll only when it is full.
  for (;;) {
    if (dev.cancelled) return ERROR_OPERATION_ABORTED;
    // MSG_NOSIGNAL turns a lost peer into EPIPE instead of a SIGPIPE that would by default end the
    // process.
    ssize_t n = ::send(dev.fd, req.in, req.inLength, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      bytes = static_cast<uint32_t>(n);
      return ERROR_SUCCESS;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      ErrorCode rc = pollFor(dev.fd, POLLOUT, dev.cancelled);
      if (rc != ERROR_SUCCESS) return rc;
      continue;
    }
    // A shutdown by cancelAll makes send fail; the flag tells that from a real fault.
    if (dev.cancelled) return ERROR_OPERATION_ABORTED;
    return ioFailure(errno);
  }
}

bool LinuxDeviceIo::writeNow(DeviceHandle handle, const void* in, uint32_t inLength) {
  auto dev = device(handle);
  if (!dev || dev->cancelled) return false;
  // A datagram goes whole or not at all.
  return ::send(dev->fd, in, inLength, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(inLength);
}

ErrorCode LinuxDeviceIo::doReceive(Device& dev, const Request& req, uint32_t& bytes) {
  for (;;) {
    ErrorCode rc = pollFor(dev.fd, POLLIN, dev.cancelled);
    if (rc != ERROR_SUCCESS) return rc;
    // The size of the next datagram, without taking it.
    ssize_t size = ::recv(dev.fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (size < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      if (dev.cancelled) return ERROR_OPERATION_ABORTED;
      return ioFailure(errno);
    }
    if (size == 0) {
      // End of stream: the controller went away (or we shut it down).
      return dev.cancelled ? ERROR_OPERATION_ABORTED : ERROR_BROKEN_PIPE;
    }
    // With room for 4096 bytes and a datagram of 5000, bytes becomes 5000 and the datagram stays
    // queued, since it was only peeked at. Reading it into the small buffer would lose the rest.
    if (static_cast<size_t>(size) > req.outLength) {
      bytes = static_cast<uint32_t>(size);
      return ERROR_INSUFFICIENT_BUFFER_SIZE;
    }
    ssize_t n = ::recv(dev.fd, req.out, req.outLength, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return ioFailure(errno);
    }
    bytes = static_cast<uint32_t>(n);
    return ERROR_SUCCESS;
  }
}

void LinuxDeviceIo::cancelAll(DeviceHandle handle) {
  auto dev = device(handle);
  if (!dev) return;
  // The order matters: shutdown wakes the poll at once, and a waiter that found the flag still
  // clear would report ERROR_BROKEN_PIPE instead of an abort.
  dev->cancelled = true;
  ::shutdown(dev->fd, SHUT_RDWR);
}

}  // namespace tw::platform
