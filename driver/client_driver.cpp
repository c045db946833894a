#include "driver/client_driver.h"

#include <wx/log.h>

#include "common/Log.h"
#include "common/bus_values.h"
#include "common/connection_event.h"

namespace tw {

bool UnavailableDriverInstaller::installOrUpgradeDrivers(bool) {
  wxLogError("%s", "Driver installation is not available in this build");
  return false;
}

uint8_t retypeForServer(uint8_t type, uint8_t major, uint8_t minor, uint8_t revision) {
  switch (type) {
    case MSG_ISOCH_TRANSFER:
      return (major > 3 || (major == 3 && minor >= 8)) ? MSG_ISOCH_TRANSFER_V2 : type;
    case MSG_DRIVER_REQUEST_50:
      return (major <= 1 && minor <= 8 && revision <= 1) ? MSG_DRIVER_REQUEST_26 : type;
    case MSG_DRIVER_REQUEST_51:
      return (major <= 1 && minor <= 8 && revision <= 7) ? MSG_DRIVER_REQUEST_22 : type;
    default:
      return type;
  }
}

ClientDriver::ClientDriver(DriverHost& host, bool serviceFlag)
    : host_(host), serviceFlag_(serviceFlag) {
  handlers_[MSG_HUB_LOGIN_ACK] = &ClientDriver::handleHubLoginAck;
  handlers_[MSG_DRIVER_STOPPED] = &ClientDriver::freeMessage;
  for (uint8_t t : {MSG_DRIVER_REQUEST_13, MSG_DRIVER_REQUEST_18, MSG_DRIVER_REQUEST_20,
                    MSG_DRIVER_REQUEST_22, MSG_DRIVER_REQUEST_26, MSG_DRIVER_REQUEST_28,
                    MSG_DRIVER_REQUEST_30, MSG_DRIVER_REQUEST_33, MSG_STOP_USING_DEVICE,
                    MSG_DRIVER_REQUEST_59, MSG_ISOCH_TRANSFER, MSG_DRIVER_REQUEST_50,
                    MSG_DRIVER_REQUEST_51})
    handlers_[t] = &ClientDriver::forwardToServer;
  handlers_[MSG_DRIVER_NOTIFY_53] = &ClientDriver::notify;

  busBind(BUS_STOP_DRIVER_BRIDGE, this, &ClientDriver::handleStopDriverBridge);
  busBind(BUS_CONNECTION_CHANGED, this, &ClientDriver::handleConnectionChanged);
  busBind(BUS_DRIVER_DEBUG_LEVEL, this, &ClientDriver::onDebugLevel);
  busBind(BUS_DRIVER_COMMAND, this, &ClientDriver::onDriverCommand);
  bound_ = true;
}

ClientDriver::~ClientDriver() {
  unbindBus();
  // Whatever is still queued was never written; it goes with the bridge.
  std::lock_guard<std::mutex> lock(queueLock);
  driverQueue.clear();
}

void ClientDriver::unbindBus() {
  if (!bound_) return;
  bound_ = false;
  busUnbind(BUS_STOP_DRIVER_BRIDGE, this, &ClientDriver::handleStopDriverBridge);
  busUnbind(BUS_CONNECTION_CHANGED, this, &ClientDriver::handleConnectionChanged);
  busUnbind(BUS_DRIVER_DEBUG_LEVEL, this, &ClientDriver::onDebugLevel);
  busUnbind(BUS_DRIVER_COMMAND, this, &ClientDriver::onDriverCommand);
}

void ClientDriver::sendDriverCommand(BusEvent& evt) { passOn(evt); }

void ClientDriver::handleDriverNotify(MsgPtr, uint16_t) {}

// --- queue ---

namespace {

// Messages that change the plugged set or the address map, or end the
// driver, keep to the write thread, which does that bookkeeping.
bool directEligible(uint8_t type) {
  return type != MSG_DEVICE_ATTACH && type != MSG_DEVICE_DETACH && type != MSG_DRIVER_STOP &&
         type != MSG_CONNECTION_CLOSED;
}

}  // namespace

void ClientDriver::sendToDriver(MsgPtr msg, uint16_t connectionId) {
  enqueue(std::move(msg), connectionId, true);
}

void ClientDriver::queueNoWait(MsgPtr msg, uint16_t connectionId) {
  enqueue(std::move(msg), connectionId, false);
}

void ClientDriver::enqueue(MsgPtr msg, uint16_t connectionId, bool mayBlock) {
  if (!msg) return;
  std::unique_lock<std::mutex> lock(queueLock);
  if (mayBlock) {
    auto closing = [&] { return closingConnections_.count(connectionId) != 0; };
    queueSpace.wait(lock, [&] {
      return queueClosed_ || closing() ||
             (driverQueue.size() < kDriverQueueMaxEntries && queuedBytes_ < kDriverQueueMaxBytes);
    });
    if (closing()) return;  // the message is freed here
  }
  if (queueClosed_) {
    if (queueDead_ && !deadLogged_) {
      deadLogged_ = true;
      wxLogError("%s", "The driver connection has failed; messages for the driver are dropped");
    }
    return;  // the message is freed here
  }
  if (mayBlock && directAllowed_ && driverQueue.empty() && !txHolds_ && !directWriting_ &&
      directEligible(msg->type())) {
    // Nothing is ahead of it for any device: the thread that holds it writes
    // it, saving the hand-over to the write thread and back.
    directWriting_ = true;
    lock.unlock();
    Entry entry{std::move(msg), connectionId, true};
    const bool written = tryWriteNow(entry);
    lock.lock();
    directWriting_ = false;
    if (!written) {
      // Whatever came meanwhile waited behind this one.
      queuedBytes_ += entry.msg->size();
      driverQueue.push_front(std::move(entry));
    }
    // Only a write thread with something to take, or a close waiting for this
    // write, needs waking: a wake-up for nothing costs the idle write thread
    // two context switches per message.
    const bool wake = !driverQueue.empty() || directWaiters_ > 0;
    lock.unlock();
    if (wake) queueCondition.notify_all();
    return;
  }
  queuedBytes_ += msg->size();
  driverQueue.push_back(Entry{std::move(msg), connectionId, mayBlock});
  queueCondition.notify_one();
}

void ClientDriver::allowDirectWrites(bool allow) {
  std::unique_lock<std::mutex> lock(queueLock);
  directAllowed_ = allow;
  ++directWaiters_;
  queueCondition.wait(lock, [&] { return !directWriting_; });
  --directWaiters_;
}

void ClientDriver::finishedWrite() {
  std::lock_guard<std::mutex> lock(queueLock);
  txHolds_ = false;
}

void ClientDriver::releaseConnection(uint16_t connectionId) {
  size_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(queueLock);
    closingConnections_.insert(connectionId);
    // The bridge's own entries (detaches, the closed marker) stay: they keep
    // the driver's view of plugged devices and addresses right.
    for (auto it = driverQueue.begin(); it != driverQueue.end();) {
      if (!it->fromServer || it->connectionId != connectionId) {
        ++it;
        continue;
      }
      queuedBytes_ -= it->msg->size();
      it = driverQueue.erase(it);
      ++dropped;
    }
  }
  queueSpace.notify_all();
  if (dropped)
    wxLogMessage("%s", wxString::Format("Connection %u closed: dropped %zu messages queued for the driver",
                                        static_cast<unsigned>(connectionId), dropped));
}

ClientDriver::Entry ClientDriver::driverTxBlockingTake() {
  Entry e;
  {
    std::unique_lock<std::mutex> lock(queueLock);
    queueCondition.wait(lock, [&] { return (!driverQueue.empty() && !directWriting_) || takeAborted_; });
    // Aborted while a producer writes: the turn is not the write thread's.
    if (driverQueue.empty() || directWriting_) return e;
    e = std::move(driverQueue.front());
    driverQueue.pop_front();
    queuedBytes_ -= e.msg->size();
    txHolds_ = true;
  }
  queueSpace.notify_one();
  if (host_.traceMessages()) TW_LOG_DEBUG(wxString::Format("u->d:%02d %02d", e.msg->type(), e.msg->address()));
  return e;
}

void ClientDriver::closeQueue(bool dead) {
  bool stranded = false;
  {
    std::lock_guard<std::mutex> lock(queueLock);
    queueClosed_ = true;
    queueDead_ = queueDead_ || dead;
    // Messages queued between the failure and this close reach no driver
    // either: they are dropped as much as the ones sent after it.
    if (queueDead_ && !driverQueue.empty() && !deadLogged_) stranded = deadLogged_ = true;
  }
  if (stranded) wxLogError("%s", "The driver connection has failed; messages for the driver are dropped");
  queueSpace.notify_all();
}

void ClientDriver::abortTake() {
  {
    std::lock_guard<std::mutex> lock(queueLock);
    takeAborted_ = true;
  }
  queueCondition.notify_all();
}

size_t ClientDriver::queuedEntries() {
  std::lock_guard<std::mutex> lock(queueLock);
  return driverQueue.size();
}

int ClientDriver::getAttachedDeviceCount() {
  std::lock_guard<std::mutex> lock(attachedLock);
  return static_cast<int>(attachedDevices.size());
}

// --- addresses ---

uint8_t ClientDriver::compressAddress(uint32_t serverAddress, uint16_t connectionId) {
  uint8_t local;
  {
    std::lock_guard<std::mutex> lock(addressLock);
    local = addresses_.compress(serverAddress, connectionId);
  }
  if (local == 0) wxLogError("%s", "Internal error, out of addresses!");
  return local;
}

uint8_t ClientDriver::grantedAddress(uint32_t serverAddress, uint16_t connectionId) {
  std::lock_guard<std::mutex> lock(addressLock);
  return addresses_.find(serverAddress, connectionId);
}

void ClientDriver::dropUngranted(const Msg& msg, uint16_t connectionId) {
  const auto now = std::chrono::steady_clock::now();
  if (ungrantedLogged_ != std::chrono::steady_clock::time_point{} &&
      now - ungrantedLogged_ < std::chrono::seconds(1)) {
    ++ungrantedUnlogged_;
    return;
  }
  wxString line = wxString::Format("Dropped a message of type %u from connection %u for device %u, which its "
                                   "server has not granted to this client",
                                   static_cast<unsigned>(msg.type()), static_cast<unsigned>(connectionId),
                                   msg.address());
  if (ungrantedUnlogged_)
    line += wxString::Format(" (and %llu more such messages since the last report)",
                             static_cast<unsigned long long>(ungrantedUnlogged_));
  wxLogWarning("%s", line);
  ungrantedLogged_ = now;
  ungrantedUnlogged_ = 0;
}

uint16_t ClientDriver::decompressAddress(Msg& msg) {
  uint64_t key;
  {
    std::lock_guard<std::mutex> lock(addressLock);
    key = addresses_.lookup(msg.u8(MSG_OFF_ADDRESS));
  }
  msg.setAddress(static_cast<uint32_t>(key));
  return static_cast<uint16_t>(key >> 32);
}

void ClientDriver::releaseConnectionAddresses(uint16_t connectionId) {
  std::lock_guard<std::mutex> lock(addressLock);
  addresses_.releaseConnection(connectionId);
}

// --- dispatch ---

void ClientDriver::handleDriverRxMsg(MsgPtr msg, uint16_t connectionId) {
  const uint8_t type = msg->type();
  Handler h = type < handlers_.size() ? handlers_[type] : nullptr;
  if (!h) {
    wxLogWarning("%s", wxString::Format("ClientDriver no handler function for msg %d", type));
    return;
  }
  if (host_.traceMessages()) TW_LOG_DEBUG(wxString::Format("d->u:%02d %02d", type, msg->address()));
  (this->*h)(std::move(msg), connectionId);
}

void ClientDriver::handleHubLoginAck(MsgPtr msg, uint16_t) {
  const uint8_t version = msg->u8(34);
  driverVersion_ = version;
  wxLogInfo("%s", wxString::Format("Connected to the %s Driver (Version %d)", "Tarnwell Client",
                                   version));
  std::lock_guard<std::mutex> lock(startupLock);
  startupCondition.notify_all();
}

void ClientDriver::freeMessage(MsgPtr, uint16_t) {}

void ClientDriver::forwardToServer(MsgPtr msg, uint16_t connectionId) {
  host_.withConnection(connectionId, [&](DriverPeer& peer) {
    msg->setType(retypeForServer(msg->type(), peer.serverMajor(), peer.serverMinor(),
                                 peer.serverRevision()));
    peer.send(std::move(msg));
  });
  // No such connection: the message is freed here, without a log line.
}

// --- builders ---

MsgPtr ClientDriver::buildHubLoginMsg() { return std::make_unique<Msg>(MSG_HUB_LOGIN, 0); }

MsgPtr ClientDriver::buildDriverStopMsg() { return std::make_unique<Msg>(MSG_DRIVER_STOP, 0); }

MsgPtr ClientDriver::buildDeviceDetachMsg(uint32_t serverAddress) {
  return std::make_unique<Msg>(MSG_DEVICE_DETACH, 0, serverAddress);
}

MsgPtr ClientDriver::buildConnectionClosedMsg(uint16_t connectionId) {
  return std::make_unique<Msg>(MSG_CONNECTION_CLOSED, 0, connectionId);
}

MsgPtr ClientDriver::buildSetDebugLevelMsg(uint8_t level, const wxString& name) {
  auto m = std::make_unique<Msg>(MSG_SET_DEBUG_LEVEL, 33);
  m->putU8(33, level);
  wxScopedCharBuffer utf8 = name.utf8_str();
  m->putBytes(34, utf8.data(), std::min<size_t>(utf8.length(), 32));
  return m;
}

MsgPtr ClientDriver::buildDriverCommandMsg(const wxString& text) {
  wxScopedCharBuffer utf8 = text.utf8_str();
  const size_t n = std::min<size_t>(utf8.length(), 0x8FFFFF);
  auto m = std::make_unique<Msg>(MSG_DRIVER_COMMAND, static_cast<uint32_t>(n + 1));
  m->putBytes(33, utf8.data(), n);
  return m;
}

// --- bus ---

void ClientDriver::detachAllLocked() {
  for (uint64_t key : attachedDevices)
    queueNoWait(buildDeviceDetachMsg(static_cast<uint32_t>(key)), static_cast<uint16_t>(key >> 32));
  attachedDevices.clear();
}

void ClientDriver::handleConnectionChanged(BusEvent& evt) {
  auto ev = payloadAs<ConnectionEvent>(evt);
  if (!ev) {
    logPayloadMismatch(evt, typeid(ConnectionEvent));
    passOn(evt);
    return;
  }
  if (ev->state == 8) {
    const uint16_t id = ev->connectionId;
    {
      // Every thread of the connection has ended: an id that comes back is
      // a new connection.
      std::lock_guard<std::mutex> lock(queueLock);
      closingConnections_.erase(id);
    }
    std::lock_guard<std::mutex> lock(attachedLock);
    for (auto it = attachedDevices.begin(); it != attachedDevices.end();) {
      if (static_cast<uint16_t>(*it >> 32) != id) {
        ++it;
        continue;
      }
      queueNoWait(buildDeviceDetachMsg(static_cast<uint32_t>(*it)), id);
      it = attachedDevices.erase(it);
    }
    queueNoWait(buildConnectionClosedMsg(id), id);
  }
  passOn(evt);
}

void ClientDriver::handleStopDriverBridge(BusEvent&) {
  unbindBus();
  stop();
  busPost(BUS_DRIVER_BRIDGE_STOPPED);
}

}  // namespace tw
