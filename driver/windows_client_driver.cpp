#include "driver/windows_client_driver.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <wx/log.h>

#include "common/Log.h"
#include "common/bus_values.h"

namespace tw {

using namespace platform;

namespace {

wxString withError(const char* what, ErrorCode code) {
  return wxString::Format("%s, %s", what, errorText(code));
}

std::string trim(const std::string& s) {
  const char* blanks = " \t\r\n";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

}  // namespace

std::string readInfDriverVer(const std::string& infText) {
  size_t pos = 0;
  while (pos < infText.size()) {
    size_t end = infText.find('\n', pos);
    if (end == std::string::npos) end = infText.size();
    std::string line = infText.substr(pos, end - pos);
    if (line.rfind("DriverVer", 0) == 0) {
      size_t eq = line.find('=');
      return eq == std::string::npos ? std::string() : trim(line.substr(eq + 1));
    }
    pos = end + 1;
  }
  return "";
}

std::optional<uint64_t> wxStringDateToFILETIME(const std::string& date) {
  unsigned long part[3] = {0, 0, 0};
  size_t start = 0;
  bool ok = true;
  for (int i = 0; i < 3 && ok; ++i) {
    size_t end = i < 2 ? date.find('/', start) : date.size();
    std::string p = end == std::string::npos ? "" : trim(date.substr(start, end - start));
    ok = !p.empty() && p.size() <= 5 && p.find_first_not_of("0123456789") == std::string::npos;
    if (ok) part[i] = std::stoul(p);
    start = end + 1;
  }
  uint64_t ft = 0;
  if (ok && dateToFileTime(static_cast<unsigned>(part[2]), static_cast<unsigned>(part[0]),
                           static_cast<unsigned>(part[1]), ft))
    return ft;
  wxLogError("%s", wxString::Format("SystemTimeToFileTime error,  %s",
                                    errorText(ERROR_INVALID_PARAMETER)));
  return std::nullopt;
}

uint64_t parseDriverVersion(const std::string& version) {
  uint64_t v = 0;
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    size_t end = version.find('.', start);
    std::string p = version.substr(start, end == std::string::npos ? std::string::npos : end - start);
    unsigned long n = 0;
    for (char c : p) {
      if (c < '0' || c > '9') break;
      n = std::min<unsigned long>(n * 10 + static_cast<unsigned long>(c - '0'), 0xFFFF);
    }
    v = (v << 16) | n;
    start = end == std::string::npos ? version.size() : end + 1;
  }
  return v;
}

WindowsClientDriver::WindowsClientDriver(DriverHost& host, bool serviceFlag, Deps deps)
    : ClientDriver(host, serviceFlag), deps_(std::move(deps)) {}

WindowsClientDriver::~WindowsClientDriver() {
  // A bridge that is deleted without a stop (a failed start) leaves nothing running.
  if (rxThread_.joinable() || txThread_.joinable()) forceEnd();
  if (handle_ != INVALID_DEVICE_HANDLE) deps_.io->close(handle_);
}

bool WindowsClientDriver::start() {
  busPostText(BUS_SET_TREE_ROOT_LABEL, "(Please wait, loading driver...)");
  bool ok = startImpl();
  busPostText(BUS_SET_TREE_ROOT_LABEL, wxString());
  return ok;
}

bool WindowsClientDriver::startImpl() {
  if (state_ != State::Created) return false;
  const bool usb3 = host_.usb3Mode();
  const std::string checkClass = usb3 ? GUID_TW_USB3_HCD_INTERFACE : GUID_TW_HCD_INTERFACE;
  const std::string infName = usb3 ? "twusb3hc.inf" : "twhcd.inf";

  // The newest installed driver of the first device of the class.
  DevInfoSet set = INVALID_DEV_INFO_SET;
  ErrorCode rc = deps_.setup->getClassDevs(checkClass, false, set);
  if (rc != ERROR_SUCCESS) {
    wxLogError("%s", withError("Error enumerating drivers", rc));
    return false;
  }
  uint64_t installedDate = 0, installedVersion = 0;
  ErrorCode walkEnd = 0;
  if (deps_.setup->firstDevice(set) == ERROR_SUCCESS) {
    walkEnd = deps_.setup->buildDriverList(set);
    for (uint32_t i = 0; walkEnd == ERROR_SUCCESS; ++i) {
      DriverInfo info;
      walkEnd = deps_.setup->enumDriver(set, i, info);
      if (walkEnd != ERROR_SUCCESS) break;
      if (info.driverDate > installedDate ||
          (info.driverDate == installedDate && info.driverVersion > installedVersion)) {
        installedDate = info.driverDate;
        installedVersion = info.driverVersion;
      }
    }
  }
  rc = deps_.setup->destroyList(set);
  if (rc != ERROR_SUCCESS) {
    wxLogError("%s", withError("Error enumerating drivers", rc));
    return false;
  }

  // The version this client carries.
  const std::string driverVer = readInfDriverVer(deps_.infText ? deps_.infText(infName) : "");
  const size_t comma = driverVer.find(',');
  std::optional<uint64_t> carriedDate =
      comma == std::string::npos ? std::nullopt : wxStringDateToFILETIME(driverVer.substr(0, comma));
  if (!carriedDate) {
    wxLogError("%s", wxString::Format("Invalid DriverVer in %s", infName));
    return false;
  }
  const uint64_t carriedVersion = parseDriverVersion(driverVer.substr(comma + 1));

  int install = -1;  // -1 none, 0 install, 1 upgrade
  if (walkEnd != ERROR_NO_MORE_ITEMS) {
    wxLogMessage("%s", "No drivers found, they will be installed");
    install = 0;
  } else if (installedDate == 0) {
    wxLogMessage("%s", "WARNING Installed drivers are corrupted (don't have date data) will "
                       "attempt to fix...");
    install = 0;
  } else if (*carriedDate > installedDate ||
             (*carriedDate == installedDate && carriedVersion > installedVersion)) {
    wxLogMessage("%s", "Drivers are old, they will be upgraded");
    install = 1;
  } else {
    wxLogStatus("%s", "Drivers are up-to-date");
  }
  if (install >= 0 && !deps_.installer->installOrUpgradeDrivers(install == 1)) return false;

  rc = openHub();
  if (rc == ERROR_NO_MORE_ITEMS) {
    deps_.installer->runEnumerator();
    rc = openHub();
  }
  if (rc != ERROR_SUCCESS) {
    wxLogError("%s", withError("Hub failed to open error", rc));
    return false;
  }

  rxRunning_ = true;
  rxThread_ = std::thread(&WindowsClientDriver::rxThreadRoutine, this);
  txRunning_ = true;
  txThread_ = std::thread(&WindowsClientDriver::txThreadRoutine, this);
  state_ = State::Started;
  allowDirectWrites(true);

  {
    std::unique_lock<std::mutex> lock(startupLock);
    queueNoWait(buildHubLoginMsg(), kBridgeConnectionId);
    bool answered = startupCondition.wait_for(lock, deps_.loginTimeout, [&] {
      return driverVersion_ != 255 || !rxRunning_;
    });
    if (!answered || driverVersion_ == 255) {
      lock.unlock();
      if (!answered)
        wxLogError("%s", wxString::Format("Driver did not answer the login within %u ms",
                                          static_cast<unsigned>(deps_.loginTimeout.count())));
      else
        wxLogError("%s", "The driver connection ended before the login was answered");
      forceEnd();
      return false;
    }
  }
  const uint8_t version = driverVersion_;
  if (version != kSupportedDriverProtocol) {
    wxLogError("%s",
               wxString::Format("Driver <-> Client mismatch. Installed driver is version %u, "
                                "this client supports version %d only. Please restart this "
                                "client and drivers should upgrade automatically",
                                static_cast<unsigned>(version), kSupportedDriverProtocol));
    stopThreads();
    return false;
  }
  if (host_.configReadBool("/General/SetAddressInstanceId", false))
    queueNoWait(buildDriverCommandMsg("SET ADDRESS_INSTANCEID"), kBridgeConnectionId);
  return true;
}

ErrorCode WindowsClientDriver::openHub() {
  handle_ = INVALID_DEVICE_HANDLE;
  const std::string openClass =
      host_.usb3Mode() ? GUID_TW_USB3_HCD_INTERFACE : GUID_TW_HUB_INTERFACE;
  DevInfoSet set = INVALID_DEV_INFO_SET;
  ErrorCode rc = deps_.setup->getClassDevs(openClass, true, set);
  if (rc != ERROR_SUCCESS) {
    wxLogMessage("%s", "SetupDiGetClassDevs failed");
    return rc;
  }
  ErrorCode result = deps_.setup->firstInterface(set, openClass);
  if (result != ERROR_SUCCESS) {
    wxLogMessage("%s", "SetupDiEnumDeviceInterfaces failed");
  } else {
    size_t required = 0;
    result = deps_.setup->interfaceDetail(set, nullptr, 0, required);
    if (result != ERROR_INSUFFICIENT_BUFFER) {
      wxLogMessage("%s", "SetupDiGetDeviceInterfaceDetail 1 failed");
      if (result == ERROR_SUCCESS) result = ERROR_GEN_FAILURE;
    } else {
      std::vector<char> detail(required + 1, 0);
      result = deps_.setup->interfaceDetail(set, detail.data(), detail.size(), required);
      if (result != ERROR_SUCCESS) {
        wxLogMessage("%s", "SetupDiGetDeviceInterfaceDetail 2 failed");
      } else {
        result = deps_.io->open(detail.data(), handle_);
        if (result != ERROR_SUCCESS) {
          handle_ = INVALID_DEVICE_HANDLE;
          wxLogMessage("%s", "CreateFile failed");
        }
      }
    }
  }
  ErrorCode destroyed = deps_.setup->destroyList(set);
  if (destroyed != ERROR_SUCCESS) {
    wxLogMessage("%s", "SetupDiDestroyDeviceInfoList failed");
    result = destroyed;
  }
  return result;
}

void WindowsClientDriver::stop() {
  if (state_ != State::Started) return;  // a second stop does nothing
  {
    std::lock_guard<std::mutex> lock(attachedLock);
    detachAllLocked();
  }
  stopThreads();
}

void WindowsClientDriver::stopThreads() {
  if (state_ != State::Started) return;
  state_ = State::Stopped;
  // From here every message takes the queue, and the stop is the last one written.
  allowDirectWrites(false);
  bool clean = true;
  if (txThread_.joinable()) {
    const bool txAlive = txRunning_;
    queueNoWait(buildDriverStopMsg(), kBridgeConnectionId);
    // A write thread that already died cannot write the stop, so nothing
    // would end the read thread: cancel at once then.
    clean = txAlive && waitThreadEnd(txRunning_, deps_.stopTimeout) &&
            waitThreadEnd(rxRunning_, deps_.stopTimeout);
    if (!clean && txAlive)
      wxLogWarning("%s", wxString::Format("The driver did not stop within %u ms; its requests "
                                          "are cancelled",
                                          static_cast<unsigned>(deps_.stopTimeout.count())));
  }
  if (!clean) {
    forceEnd();
  } else {
    if (txThread_.joinable()) txThread_.join();
    if (rxThread_.joinable()) rxThread_.join();
  }
  if (handle_ != INVALID_DEVICE_HANDLE) {
    deps_.io->close(handle_);
    handle_ = INVALID_DEVICE_HANDLE;
  }
  closeQueue(false);
}

void WindowsClientDriver::forceEnd() {
  state_ = State::Stopped;
  allowDirectWrites(false);
  tearingDown_ = true;
  threadsCondition_.notify_all();
  if (handle_ != INVALID_DEVICE_HANDLE) deps_.io->cancelAll(handle_);
  abortTake();
  if (txThread_.joinable()) txThread_.join();
  if (rxThread_.joinable()) rxThread_.join();
  if (handle_ != INVALID_DEVICE_HANDLE) {
    deps_.io->close(handle_);
    handle_ = INVALID_DEVICE_HANDLE;
  }
  closeQueue(false);
}

void WindowsClientDriver::threadEnded(std::atomic<bool>& running) {
  {
    std::lock_guard<std::mutex> lock(threadsLock_);
    running = false;
  }
  threadsCondition_.notify_all();
  std::lock_guard<std::mutex> lock(startupLock);
  startupCondition.notify_all();
}

bool WindowsClientDriver::waitThreadEnd(const std::atomic<bool>& running,
                                        std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(threadsLock_);
  return threadsCondition_.wait_for(lock, timeout, [&] { return !running; });
}

void WindowsClientDriver::retryPause() {
  std::unique_lock<std::mutex> lock(threadsLock_);
  threadsCondition_.wait_for(lock, deps_.resourceRetryDelay, [&] { return tearingDown_.load(); });
}

void WindowsClientDriver::setDebugLevel(BusEvent& evt) {
  auto p = payloadAs<SetDebugLevelPayload>(evt);
  if (!p) {
    logPayloadMismatch(evt, typeid(SetDebugLevelPayload));
    passOn(evt);
    return;
  }
  queueNoWait(buildSetDebugLevelMsg(p->level, p->name), kBridgeConnectionId);
  passOn(evt);
}

void WindowsClientDriver::sendDriverCommand(BusEvent& evt) {
  const wxString text = evt.GetString();
  if (text == "SET ADDRESS_INSTANCEID") host_.configWriteBool("/General/SetAddressInstanceId", true);
  queueNoWait(buildDriverCommandMsg(text), kBridgeConnectionId);
  passOn(evt);
}

// --- read thread ---

void WindowsClientDriver::rxThreadRoutine() {
  std::vector<uint8_t> buffer;
  try {
    buffer.assign(4096, 0);
  } catch (const std::bad_alloc&) {
    threadEnded(rxRunning_);
    return;
  }
  uint8_t handledType = 0;
  for (;;) {
    IoRequest request = 0;
    ErrorCode rc = deps_.io->createRequest(handle_, request);
    if (rc != ERROR_SUCCESS) {
      wxLogError("%s", withError("rxThread overlapped.hEvent failed", rc));
      break;
    }
    handledType = 0;
    bool goOn = processRxOverlapped(request, buffer, handledType);
    deps_.io->closeRequest(handle_, request);
    if (!goOn || handledType == MSG_DRIVER_STOPPED) break;
  }
  threadEnded(rxRunning_);
}

bool WindowsClientDriver::processRxOverlapped(IoRequest request, std::vector<uint8_t>& buffer,
                                              uint8_t& handledType) {
  for (;;) {
    const uint32_t size = static_cast<uint32_t>(buffer.size());
    uint32_t bytes = 0;
    ErrorCode rc = deps_.io->ioctl(handle_, request, IOCTL_HCD_RECEIVE, nullptr, 0, buffer.data(),
                                   size, bytes);
    if (rc == ERROR_NO_SYSTEM_RESOURCES) {
      retryPause();
      wxLogMessage("%s", "Warning driver rx (deviceIo) resources exhausted!");
      if (tearingDown_) return false;
      continue;
    }
    if (rc != ERROR_SUCCESS) {  // done at once is handled like a completion
      if (rc != ERROR_IO_PENDING) {
        wxLogError("%s", withError("Failed to send rxtxbuffer to driver", rc));
        return false;
      }
      rc = deps_.io->wait(handle_, request, bytes);
    }
    if (rc == ERROR_SUCCESS) {
      if (bytes < MSG_HEADER_SIZE || bytes > size) {
        wxLogError("%s", wxString::Format("Dropped a driver message of %u bytes: it is shorter "
                                          "than a message header",
                                          bytes));
        return true;
      }
      uint32_t bodyLength = 0;
      std::memcpy(&bodyLength, buffer.data() + MSG_OFF_BODY_LENGTH, 4);
      const uint64_t length = MSG_HEADER_SIZE + static_cast<uint64_t>(bodyLength);
      if (length > bytes) {
        wxLogError("%s", wxString::Format("Dropped a driver message of type %u: its body length "
                                          "%u exceeds the %u bytes received",
                                          buffer[0], bodyLength, bytes));
        return true;
      }
      MsgPtr msg = Msg::fromBytes(buffer.data(), static_cast<size_t>(length));
      const uint8_t type = msg->type();
      if (type == MSG_HUB_LOGIN_ACK && length < 35) {
        wxLogError("%s", wxString::Format("Dropped a login acknowledgement of %u bytes",
                                          static_cast<unsigned>(length)));
        return true;
      }
      uint16_t connectionId = kBridgeConnectionId;
      if (type != MSG_HUB_LOGIN_ACK && type != MSG_DRIVER_STOPPED)
        connectionId = decompressAddress(*msg);
      handledType = type;
      handleDriverRxMsg(std::move(msg), connectionId);
      return true;
    }
    if (rc == ERROR_INSUFFICIENT_BUFFER_SIZE) {
      if (bytes < MSG_HEADER_SIZE || bytes > kMaxDriverMessage || bytes <= size) {
        wxLogError("%s", wxString::Format("The driver asked for a receive buffer of %u bytes "
                                          "(now %u); the read thread ends",
                                          bytes, size));
        return false;
      }
      try {
        buffer.resize(bytes);
      } catch (const std::bad_alloc&) {
        wxLogError("%s", "Out of memory reallocing rx driver buffer");
        return false;
      }
      continue;
    }
    if (rc == ERROR_NO_SYSTEM_RESOURCES) {
      const uint32_t newSize = size < 8192 ? 4096 : size / 2;
      // Already at the floor: the retry would spin.
      if (size <= 4096) retryPause();
      if (tearingDown_) return false;
      try {
        buffer.resize(newSize);
        buffer.shrink_to_fit();
      } catch (const std::bad_alloc&) {
        wxLogError("%s", "Out of memory reallocing rx driver buffer when resources exhausted");
        return false;
      }
      wxLogMessage("%s", wxString::Format("Warning driver rx (Overlapped) resources exhausted, "
                                          "shrinking buffer %d -> %d",
                                          static_cast<int>(size), static_cast<int>(newSize)));
      continue;
    }
    wxLogError("%s", withError("rx GetOverlappedResult failed", rc));
    return false;
  }
}

// --- write thread ---

void WindowsClientDriver::txThreadRoutine() {
  bool stopWritten = false;
  for (;;) {
    Entry entry = driverTxBlockingTake();
    if (!entry.msg) break;
    if (entry.msg->type() == MSG_CONNECTION_CLOSED) {
      releaseConnectionAddresses(entry.msg->u16(MSG_OFF_ADDRESS));
      finishedWrite();
      continue;
    }
    IoRequest request = 0;
    ErrorCode rc = deps_.io->createRequest(handle_, request);
    if (rc != ERROR_SUCCESS) {
      wxLogError("%s", wxString::Format("tx overlapped.hEvent CreateEvent failed,  %s",
                                        errorText(rc)));
      break;
    }
    const bool isStop = entry.msg->type() == MSG_DRIVER_STOP;
    bool goOn = processTxOverlapped(request, entry);
    deps_.io->closeRequest(handle_, request);
    if (!goOn) {
      stopWritten = isStop && !entry.msg;
      break;  // keeping the writing turn: nothing is written after this
    }
    finishedWrite();
  }
  // Producers stop waiting: after the stop nothing more is written, and after
  // a failure the bridge is dead.
  closeQueue(!stopWritten);
  threadEnded(txRunning_);
}

bool WindowsClientDriver::tryWriteNow(Entry& entry) {
  Msg& msg = *entry.msg;
  // Anything the write thread would drop or report stays its to handle.
  if (MSG_HEADER_SIZE + static_cast<uint64_t>(msg.bodyLength()) != msg.size()) return false;
  const uint32_t serverAddress = msg.address();
  if (serverAddress != 0) {
    const uint8_t local = grantedAddress(serverAddress, entry.connectionId);
    if (local == 0) return false;
    msg.setAddress(local);
  }
  if (!deps_.io->writeNow(handle_, msg.data(), static_cast<uint32_t>(msg.size()))) {
    msg.setAddress(serverAddress);
    return false;
  }
  if (host_.traceMessages()) TW_LOG_DEBUG(wxString::Format("u->d:%02d %02d", msg.type(), serverAddress));
  entry.msg.reset();
  return true;
}

bool WindowsClientDriver::processTxOverlapped(IoRequest request, Entry& entry) {
  Msg& msg = *entry.msg;
  const uint8_t type = msg.type();
  const uint32_t serverAddress = msg.address();
  if (type == MSG_DEVICE_ATTACH && msg.size() < kAttachMinSize) {
    wxLogError("%s", wxString::Format("Dropped a device attach of %u bytes: too short to carry "
                                      "its connection and device address",
                                      static_cast<unsigned>(msg.size())));
    entry.msg.reset();
    return true;
  }
  if (MSG_HEADER_SIZE + static_cast<uint64_t>(msg.bodyLength()) != msg.size()) {
    wxLogError("%s", wxString::Format("Dropped a message of type %u for the driver: its body "
                                      "length %u does not match its %u bytes",
                                      type, msg.bodyLength(), static_cast<unsigned>(msg.size())));
    entry.msg.reset();
    return true;
  }
  if (serverAddress != 0) {
    // Only a grant maps a device: anything else a server sends for a device
    // it never granted would take local addresses from the other servers.
    const bool grant = type == MSG_DEVICE_ATTACH;
    const uint8_t local = grant ? compressAddress(serverAddress, entry.connectionId)
                                : grantedAddress(serverAddress, entry.connectionId);
    if (local == 0) {
      if (!grant) dropUngranted(msg, entry.connectionId);
      entry.msg.reset();  // never to the device at address 0
      return true;
    }
    msg.setAddress(local);
  }
  if (type == MSG_DEVICE_ATTACH) {
    msg.putU16(kAttachConnectionOffset, entry.connectionId);
    msg.putU32(kAttachServerAddressOffset, serverAddress);
  }
  const uint32_t length = static_cast<uint32_t>(msg.size());
  for (;;) {
    uint32_t bytes = 0;
    ErrorCode rc = deps_.io->ioctl(handle_, request, IOCTL_HCD_SEND, msg.data(), length, nullptr,
                                   0, bytes);
    if (rc == ERROR_NO_SYSTEM_RESOURCES) {
      retryPause();
      wxLogMessage("%s", "Warning tx (deviceIo) resources exhausted!");
      if (tearingDown_) return false;
      continue;
    }
    if (rc != ERROR_SUCCESS) {
      if (rc != ERROR_IO_PENDING) {
        wxLogError("%s", wxString::Format("tx GetLastError() != ERROR_IO_PENDING, error %s",
                                          errorText(rc)));
        return false;
      }
      rc = deps_.io->wait(handle_, request, bytes);
    }
    if (rc == ERROR_SUCCESS) {
      if (type == MSG_DEVICE_DETACH || type == MSG_DEVICE_ATTACH) {
        const uint64_t key = AddressMap::key(entry.connectionId, serverAddress);
        std::lock_guard<std::mutex> lock(attachedLock);
        if (type == MSG_DEVICE_DETACH)
          attachedDevices.erase(key);
        else
          attachedDevices.insert(key);
      }
      entry.msg.reset();
      return type != MSG_DRIVER_STOP;
    }
    if (rc == ERROR_NO_SYSTEM_RESOURCES) {
      retryPause();
      wxLogMessage("%s", "Warning tx (overlapped) resources exhausted");
      if (tearingDown_) return false;
      continue;
    }
    wxLogError("%s", withError("tx GetOverlappedResult failed", rc));
    return false;
  }
}

}  // namespace tw
