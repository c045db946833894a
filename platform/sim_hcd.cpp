#include "platform/sim_hcd.h"

#include <algorithm>
#include <cstring>

namespace tw::platform {

namespace {

constexpr uint32_t HEADER = 33;
constexpr uint32_t ATTACH_MIN = 65719;
constexpr uint32_t ATTACH_CONNECTION = 65713;
constexpr uint32_t ATTACH_SERVER_ADDRESS = 65715;

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

std::vector<uint8_t> headerOnly(uint8_t type, uint32_t bodyLength) {
  std::vector<uint8_t> m(HEADER + bodyLength, 0);
  m[0] = type;
  putLe32(&m[29], bodyLength);
  return m;
}

}  // namespace

SimHcd::SimHcd() = default;
SimHcd::~SimHcd() = default;

std::string SimHcd::devicePath(const std::string& classGuid) {
  return "\\\\?\\root#simhcd#0000#" + classGuid;
}

void SimHcd::addDeviceNode(const std::string& classGuid, DeviceNode node,
                           std::vector<std::string> hardwareIds) {
  std::lock_guard<std::mutex> lock(mutex_);
  store_[classGuid].push_back({std::move(node), std::move(hardwareIds), nextSerial_++});
}

void SimHcd::clearDeviceNodes(const std::string& classGuid) {
  std::lock_guard<std::mutex> lock(mutex_);
  store_.erase(classGuid);
}

void SimHcd::setInterfacePresent(const std::string& classGuid, bool present) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& nodes = store_[classGuid];
  if (nodes.empty()) nodes.push_back({DeviceNode{}, {}, nextSerial_++});
  for (auto& n : nodes) n.node.interfacePresent = present;
}

std::vector<SimHcd::StoredNode> SimHcd::allNodesLocked() const {
  std::vector<StoredNode> all;
  for (const auto& [guid, nodes] : store_) all.insert(all.end(), nodes.begin(), nodes.end());
  std::sort(all.begin(), all.end(),
            [](const StoredNode& a, const StoredNode& b) { return a.serial < b.serial; });
  return all;
}

std::vector<std::string> SimHcd::nodeHardwareIds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& n : allNodesLocked())
    ids.push_back(n.hardwareIds.empty() ? std::string() : n.hardwareIds.front());
  return ids;
}

void SimHcd::setRemovalNeedsReboot(bool needsReboot) {
  std::lock_guard<std::mutex> lock(mutex_);
  removalNeedsReboot_ = needsReboot;
}

void SimHcd::setLoginAckVersion(std::optional<uint8_t> version) {
  std::lock_guard<std::mutex> lock(mutex_);
  loginAckVersion_ = version;
}

void SimHcd::setAnswerStop(bool answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answerStop_ = answer;
}

void SimHcd::setLoginAckLength(uint32_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  loginAckLength_ = length;
}

void SimHcd::addFault(const HcdFault& fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back(fault);
}

void SimHcd::pauseCompletions() {
  std::lock_guard<std::mutex> lock(mutex_);
  paused_ = true;
}

void SimHcd::resumeCompletions() {
  std::lock_guard<std::mutex> lock(mutex_);
  paused_ = false;
  changed_.notify_all();
}

void SimHcd::submitRequest(uint8_t local, uint8_t type, const Tag& tag,
                           const std::vector<uint8_t>& body) {
  std::vector<uint8_t> m = headerOnly(type, static_cast<uint32_t>(body.size()));
  std::memcpy(&m[5], tag.data(), tag.size());
  m[25] = local;
  if (!body.empty()) std::memcpy(&m[HEADER], body.data(), body.size());
  submitRaw(std::move(m));
}

void SimHcd::submitRaw(std::vector<uint8_t> bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  queueToBridgeLocked(std::move(bytes));
}

void SimHcd::queueToBridgeLocked(std::vector<uint8_t> bytes) {
  toBridge_.push_back(std::move(bytes));
  changed_.notify_all();
}

std::optional<std::vector<uint8_t>> SimHcd::nextWritten(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!writtenChanged_.wait_for(lock, timeout, [&] { return !written_.empty(); })) return std::nullopt;
  std::vector<uint8_t> m = std::move(written_.front());
  written_.pop_front();
  return m;
}

std::vector<SimHcd::Plugged> SimHcd::plugged() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Plugged> out;
  for (auto& [local, p] : plugged_) out.push_back(p);
  return out;
}

bool SimHcd::waitPlugged(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return plugged_.size() == n; });
}

SimHcd::Counters SimHcd::counters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}

bool SimHcd::waitCalls(HcdOp op, unsigned n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return callsChanged_.wait_for(lock, timeout, [&] {
    auto it = calls_.find(op);
    return it != calls_.end() && it->second >= n;
  });
}

unsigned SimHcd::calls(HcdOp op) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

uint32_t SimHcd::lastReceiveSize() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastReceiveSize_;
}

std::optional<HcdFault> SimHcd::faultFor(HcdOp op) {
  unsigned n = ++calls_[op];
  callsChanged_.notify_all();
  for (const auto& f : faults_) {
    if (f.op == op && n >= f.nth && n - f.nth < f.count) return f;
  }
  return std::nullopt;
}

// --- DeviceSetupApi ---

ErrorCode SimHcd::getClassDevs(const std::string& classGuid, bool presentOnly, DevInfoSet& set) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++counters_.enumerations;
  if (auto f = faultFor(HcdOp::GetClassDevs)) return f->code;
  SetState s;
  s.classGuid = classGuid;
  auto it = store_.find(classGuid);
  if (it != store_.end()) {
    for (const auto& stored : it->second) {
      if (!presentOnly || stored.node.interfacePresent) s.nodes.push_back(stored.node);
    }
  }
  set = nextSet_++;
  sets_[set] = std::move(s);
  return ERROR_SUCCESS;
}

ErrorCode SimHcd::firstDevice(DevInfoSet set) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sets_.find(set);
  if (it == sets_.end()) return ERROR_INVALID_HANDLE;
  return it->second.nodes.empty() ? ERROR_NO_MORE_ITEMS : ERROR_SUCCESS;
}

ErrorCode SimHcd::buildDriverList(DevInfoSet set) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sets_.find(set);
  if (it == sets_.end() || it->second.nodes.empty()) return ERROR_INVALID_HANDLE;
  if (auto f = faultFor(HcdOp::BuildDriverList)) return f->code;
  it->second.driverListBuilt = true;
  return ERROR_SUCCESS;
}

ErrorCode SimHcd::enumDriver(DevInfoSet set, uint32_t index, DriverInfo& info) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sets_.find(set);
  if (it == sets_.end() || !it->second.driverListBuilt) return ERROR_INVALID_PARAMETER;
  const auto& drivers = it->second.nodes.front().drivers;
  if (index >= drivers.size()) return ERROR_NO_MORE_ITEMS;
  info = drivers[index];
  return ERROR_SUCCESS;
}

ErrorCode SimHcd::firstInterface(DevInfoSet set, const std::string& classGuid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sets_.find(set);
  if (it == sets_.end()) return ERROR_INVALID_HANDLE;
  bool found = it->second.classGuid == classGuid &&
               std::any_of(it->second.nodes.begin(), it->second.nodes.end(),
                           [](const DeviceNode& n) { return n.interfacePresent; });
  it->second.interfaceFound = found;
  return found ? ERROR_SUCCESS : ERROR_NO_MORE_ITEMS;
}

ErrorCode SimHcd::interfaceDetail(DevInfoSet set, char* buffer, size_t size, size_t& required) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sets_.find(set);
  if (it == sets_.end() || !it->second.interfaceFound) return ERROR_INVALID_PARAMETER;
  if (auto f = faultFor(HcdOp::InterfaceDetail)) return f->code;
  std::string path = devicePath(it->second.classGuid);
  required = path.size() + 1;
  if (!buffer || size < required) return ERROR_INSUFFICIENT_BUFFER;
  std::memcpy(buffer, path.c_str(), required);
  return ERROR_SUCCESS;
}

ErrorCode SimHcd::destroyList(DevInfoSet set) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto f = faultFor(HcdOp::DestroyList)) {
    sets_.erase(set);
    return f->code;
  }
  return sets_.erase(set) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

ErrorCode SimHcd::getAllPresentDevs(DevInfoSet& set) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto f = faultFor(HcdOp::GetAllPresentDevs)) {
    set = INVALID_DEV_INFO_SET;
    return f->code;
  }
  SetState s;
  s.allNodes = allNodesLocked();
  set = nextSet_++;
  sets_[set] = std::move(s);
  return ERROR_SUCCESS;
}

ErrorCode SimHcd::deviceHardwareIds(DevInfoSet set, uint32_t index, char* buffer, size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sets_.find(set);
  if (it == sets_.end()) return ERROR_INVALID_HANDLE;
  if (index >= it->second.allNodes.size()) return ERROR_NO_MORE_ITEMS;
  if (auto f = faultFor(HcdOp::DeviceHardwareIds)) return f->code;
  // Each id with its terminator, then the list's own.
  std::string multi;
  for (const auto& id : it->second.allNodes[index].hardwareIds) multi.append(id).push_back('\0');
  multi.push_back('\0');
  if (!buffer || multi.size() > size) return ERROR_INSUFFICIENT_BUFFER;
  std::memcpy(buffer, multi.data(), multi.size());
  return ERROR_SUCCESS;
}

ErrorCode SimHcd::removeDevice(DevInfoSet set, uint32_t index, bool& needsReboot) {
  std::lock_guard<std::mutex> lock(mutex_);
  needsReboot = false;
  auto it = sets_.find(set);
  if (it == sets_.end()) return ERROR_INVALID_HANDLE;
  if (index >= it->second.allNodes.size()) return ERROR_INVALID_PARAMETER;
  if (auto f = faultFor(HcdOp::RemoveDevice)) return f->code;
  const uint64_t serial = it->second.allNodes[index].serial;
  for (auto& [guid, nodes] : store_) {
    auto node = std::find_if(nodes.begin(), nodes.end(),
                             [&](const StoredNode& n) { return n.serial == serial; });
    if (node == nodes.end()) continue;
    nodes.erase(node);
    needsReboot = removalNeedsReboot_;
    changed_.notify_all();
    return ERROR_SUCCESS;
  }
  // Removed since the set was made.
  return ERROR_FILE_NOT_FOUND;
}

// --- DeviceIo ---

ErrorCode SimHcd::open(const std::string& path, DeviceHandle& handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto f = faultFor(HcdOp::Open)) return f->code;
  bool found = false;
  for (const auto& [guid, nodes] : store_) {
    if (devicePath(guid) != path) continue;
    found = std::any_of(nodes.begin(), nodes.end(),
                        [](const StoredNode& n) { return n.node.interfacePresent; });
  }
  if (!found) return ERROR_FILE_NOT_FOUND;
  ++counters_.opens;
  handle = nextHandle_++;
  handles_[handle] = Handle{};
  return ERROR_SUCCESS;
}

void SimHcd::unplugAllLocked() {
  plugged_.clear();
  changed_.notify_all();
}

void SimHcd::close(DeviceHandle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = handles_.find(handle);
  if (it == handles_.end()) return;
  if (!it->second.stopped) {
    ++counters_.uncleanDisconnects;
    unplugAllLocked();
  }
  handles_.erase(it);
  for (auto r = requests_.begin(); r != requests_.end();) {
    r = r->second.handle == handle ? requests_.erase(r) : std::next(r);
  }
  // What the driver had queued for this client goes with it.
  toBridge_.clear();
  changed_.notify_all();
}

ErrorCode SimHcd::createRequest(DeviceHandle handle, IoRequest& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!handles_.count(handle)) return ERROR_INVALID_HANDLE;
  if (auto f = faultFor(HcdOp::CreateRequest)) return f->code;
  request = nextRequest_++;
  requests_[request].handle = handle;
  return ERROR_SUCCESS;
}

void SimHcd::closeRequest(DeviceHandle, IoRequest request) {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.erase(request);
}

ErrorCode SimHcd::ioctl(DeviceHandle handle, IoRequest request, uint32_t code, const void* in,
                        uint32_t inLength, void* out, uint32_t outLength, uint32_t& bytes) {
  std::unique_lock<std::mutex> lock(mutex_);
  bytes = 0;
  auto h = handles_.find(handle);
  auto r = requests_.find(request);
  if (h == handles_.end() || r == requests_.end() || r->second.handle != handle)
    return ERROR_INVALID_HANDLE;
  if (code != IOCTL_HCD_SEND && code != IOCTL_HCD_RECEIVE) return ERROR_INVALID_PARAMETER;
  if (h->second.cancelled) return ERROR_OPERATION_ABORTED;
  Request& req = r->second;
  req.code = code;
  req.in = static_cast<const uint8_t*>(in);
  req.inLength = inLength;
  req.out = static_cast<uint8_t*>(out);
  req.outLength = outLength;
  HcdOp op = code == IOCTL_HCD_SEND ? HcdOp::SendIssue : HcdOp::ReceiveIssue;
  if (code == IOCTL_HCD_RECEIVE) lastReceiveSize_ = outLength;
  if (auto f = faultFor(op)) {
    if (f->code != ERROR_SUCCESS) return f->code;
    return completeLocked(lock, req, bytes, true);
  }
  req.pending = true;
  return ERROR_IO_PENDING;
}

ErrorCode SimHcd::wait(DeviceHandle handle, IoRequest request, uint32_t& bytes) {
  std::unique_lock<std::mutex> lock(mutex_);
  bytes = 0;
  auto r = requests_.find(request);
  if (r == requests_.end() || r->second.handle != handle || !r->second.pending)
    return ERROR_INVALID_PARAMETER;
  Request& req = r->second;
  req.pending = false;
  HcdOp op = req.code == IOCTL_HCD_SEND ? HcdOp::SendComplete : HcdOp::ReceiveComplete;
  if (auto f = faultFor(op)) {
    bytes = f->bytes;
    return f->code;
  }
  return completeLocked(lock, req, bytes, false);
}

ErrorCode SimHcd::completeLocked(std::unique_lock<std::mutex>& lock, Request& req,
                                 uint32_t& bytes, bool) {
  const DeviceHandle handle = req.handle;
  auto cancelled = [&] {
    auto h = handles_.find(handle);
    return h == handles_.end() || h->second.cancelled;
  };
  if (req.code == IOCTL_HCD_SEND) {
    changed_.wait(lock, [&] { return !paused_ || cancelled(); });
    if (cancelled()) return ERROR_OPERATION_ABORTED;
    ErrorCode rc = processWriteLocked(req.in, req.inLength);
    if (rc == ERROR_SUCCESS) {
      bytes = req.inLength;
      if (req.inLength >= HEADER && req.in[0] == 5) handles_[handle].stopped = true;
    }
    return rc;
  }
  changed_.wait(lock, [&] { return (!paused_ && !toBridge_.empty()) || cancelled(); });
  if (cancelled()) return ERROR_OPERATION_ABORTED;
  auto& head = toBridge_.front();
  if (head.size() > req.outLength) {
    bytes = static_cast<uint32_t>(head.size());
    return ERROR_INSUFFICIENT_BUFFER_SIZE;
  }
  if (!head.empty()) std::memcpy(req.out, head.data(), head.size());
  bytes = static_cast<uint32_t>(head.size());
  toBridge_.pop_front();
  ++counters_.receives;
  return ERROR_SUCCESS;
}

ErrorCode SimHcd::processWriteLocked(const uint8_t* data, uint32_t length) {
  if (length < HEADER || static_cast<uint64_t>(HEADER) + le32(data + 29) != length) {
    ++counters_.protocolErrors;
    return ERROR_INVALID_PARAMETER;
  }
  ++counters_.sends;
  const uint8_t type = data[0];
  const uint32_t address = le32(data + 25);
  const bool control = type == 3 || type == 5 || type == 46 || type == 52;
  if (control ? address != 0 : (address < 4 || address > 254)) ++counters_.misrouted;
  switch (type) {
    case 3:
      ++counters_.logins;
      if (loginAckVersion_) {
        uint32_t len = std::max<uint32_t>(loginAckLength_, HEADER);
        std::vector<uint8_t> ack = headerOnly(4, len - HEADER);
        if (ack.size() > 34) ack[34] = *loginAckVersion_;
        queueToBridgeLocked(std::move(ack));
      }
      break;
    case 5:
      ++counters_.stops;
      if (answerStop_) queueToBridgeLocked(headerOnly(6, 0));
      break;
    case 39:
      if (length < ATTACH_MIN || address < 4 || address > 254) {
        ++counters_.protocolErrors;
      } else {
        Plugged p;
        p.local = static_cast<uint8_t>(address);
        p.connectionId = static_cast<uint16_t>(data[ATTACH_CONNECTION] | data[ATTACH_CONNECTION + 1] << 8);
        p.serverAddress = le32(data + ATTACH_SERVER_ADDRESS);
        plugged_[p.local] = p;
      }
      break;
    case 7:
      if (address > 255 || !plugged_.erase(static_cast<uint8_t>(address))) ++counters_.unknownDetaches;
      break;
    default:
      break;
  }
  written_.emplace_back(data, data + length);
  writtenChanged_.notify_all();
  if (type == 39 || type == 7) changed_.notify_all();  // the plugged set may have changed
  return ERROR_SUCCESS;
}

bool SimHcd::writeNow(DeviceHandle handle, const void* in, uint32_t inLength) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++calls_[HcdOp::SendNow];
  callsChanged_.notify_all();
  auto h = handles_.find(handle);
  if (h == handles_.end() || h->second.cancelled || h->second.stopped || paused_) return false;
  for (const auto& f : faults_)
    if (f.op == HcdOp::SendIssue || f.op == HcdOp::SendComplete) return false;
  const auto* data = static_cast<const uint8_t*>(in);
  if (processWriteLocked(data, inLength) != ERROR_SUCCESS) return false;
  if (inLength >= HEADER && data[0] == 5) h->second.stopped = true;
  return true;
}

void SimHcd::cancelAll(DeviceHandle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto h = handles_.find(handle);
  if (h == handles_.end()) return;
  h->second.cancelled = true;
  changed_.notify_all();
}

}  // namespace tw::platform
