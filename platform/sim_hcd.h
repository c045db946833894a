#pragma once
// An in-process virtual host controller for tests and benchmarks. It keeps a
// small device-setup store and behaves as the controller's driver does: it
// checks every message the bridge writes, answers the login and the stop,
// plugs and unplugs devices, and queues driver requests that the bridge's
// pending receives pick up. A fault plan makes chosen requests fail.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/hcd.h"

namespace tw::platform {

enum class HcdOp {
  GetClassDevs,
  BuildDriverList,
  DestroyList,
  InterfaceDetail,
  Open,
  CreateRequest,
  SendIssue,        // the control call of a write
  SendComplete,     // the wait of a pending write
  SendNow,          // a write that never waits (taken or not)
  ReceiveIssue,     // the control call of a read
  ReceiveComplete,  // the wait of a pending read
  GetAllPresentDevs,
  DeviceHardwareIds,
  RemoveDevice,
};

// The nth call of op (counted from 1) and the `count - 1` calls after it fail
// with `code`. For the issue ops, code 0 means "complete at once" instead of
// pending. For ReceiveComplete, `bytes` is the byte count reported with the
// failure (the size asked for with 1784); the queued message stays.
struct HcdFault {
  HcdOp op;
  unsigned nth = 1;
  unsigned count = 1;
  ErrorCode code = 0;
  uint32_t bytes = 0;
};

class SimHcd : public DeviceSetupApi, public DeviceIo {
 public:
  struct DeviceNode {
    std::vector<DriverInfo> drivers;
    bool interfacePresent = true;
  };
  struct Plugged {
    uint8_t local = 0;
    uint16_t connectionId = 0;
    uint32_t serverAddress = 0;
  };
  struct Counters {
    unsigned logins = 0;
    unsigned stops = 0;
    unsigned protocolErrors = 0;
    unsigned misrouted = 0;
    unsigned unknownDetaches = 0;
    unsigned uncleanDisconnects = 0;
    unsigned opens = 0;
    unsigned enumerations = 0;  // getClassDevs calls
    uint64_t sends = 0;
    uint64_t receives = 0;
  };
  using Tag = std::array<uint8_t, 20>;

  SimHcd();
  ~SimHcd() override;

  // --- store ---
  // The device path under which a present interface of the class opens.
  static std::string devicePath(const std::string& classGuid);
  // Nodes keep the order they were added in across all classes; that is the
  // order of the all-devices walk, which reads `hardwareIds` as a multi-string.
  void addDeviceNode(const std::string& classGuid, DeviceNode node,
                     std::vector<std::string> hardwareIds = {});
  void clearDeviceNodes(const std::string& classGuid);
  void setInterfacePresent(const std::string& classGuid, bool present);
  // The first id of every node, in walk order.
  std::vector<std::string> nodeHardwareIds() const;
  // Removing a node answers that a restart is needed to complete it.
  void setRemovalNeedsReboot(bool needsReboot);

  // --- driver behaviour ---
  // The protocol version of the login acknowledgement; none: never answer.
  void setLoginAckVersion(std::optional<uint8_t> version);
  void setAnswerStop(bool answer);
  // The length of the acknowledgement (35 by default).
  void setLoginAckLength(uint32_t length);
  void addFault(const HcdFault& fault);
  // Holds every completion until resume (or a cancel).
  void pauseCompletions();
  void resumeCompletions();

  // --- driver-side API ---
  // Queues a driver request: header with type, tag and local address, body.
  void submitRequest(uint8_t local, uint8_t type, const Tag& tag, const std::vector<uint8_t>& body);
  // Queues bytes exactly as a receive will transfer them.
  void submitRaw(std::vector<uint8_t> bytes);
  // The next message the bridge wrote, in order.
  std::optional<std::vector<uint8_t>> nextWritten(std::chrono::milliseconds timeout);
  std::vector<Plugged> plugged() const;
  bool waitPlugged(size_t n, std::chrono::milliseconds timeout) const;
  Counters counters() const;
  // Waits until `op` has been called at least n times.
  bool waitCalls(HcdOp op, unsigned n, std::chrono::milliseconds timeout) const;
  unsigned calls(HcdOp op) const;
  // The size of the receive buffer of the most recent receive request.
  uint32_t lastReceiveSize() const;

  // --- DeviceSetupApi ---
  ErrorCode getClassDevs(const std::string& classGuid, bool presentOnly, DevInfoSet& set) override;
  ErrorCode firstDevice(DevInfoSet set) override;
  ErrorCode buildDriverList(DevInfoSet set) override;
  ErrorCode enumDriver(DevInfoSet set, uint32_t index, DriverInfo& info) override;
  ErrorCode firstInterface(DevInfoSet set, const std::string& classGuid) override;
  ErrorCode interfaceDetail(DevInfoSet set, char* buffer, size_t size, size_t& required) override;
  ErrorCode destroyList(DevInfoSet set) override;
  ErrorCode getAllPresentDevs(DevInfoSet& set) override;
  ErrorCode deviceHardwareIds(DevInfoSet set, uint32_t index, char* buffer, size_t size) override;
  ErrorCode removeDevice(DevInfoSet set, uint32_t index, bool& needsReboot) override;

  // --- DeviceIo ---
  ErrorCode open(const std::string& path, DeviceHandle& handle) override;
  void close(DeviceHandle handle) override;
  ErrorCode createRequest(DeviceHandle handle, IoRequest& request) override;
  void closeRequest(DeviceHandle handle, IoRequest request) override;
  ErrorCode ioctl(DeviceHandle handle, IoRequest request, uint32_t code, const void* in,
                  uint32_t inLength, void* out, uint32_t outLength, uint32_t& bytes) override;
  ErrorCode wait(DeviceHandle handle, IoRequest request, uint32_t& bytes) override;
  void cancelAll(DeviceHandle handle) override;
  // Takes the message unless completions are held, a send fault is planned
  // (those are the waiting path's) or the handle is cancelled.
  bool writeNow(DeviceHandle handle, const void* in, uint32_t inLength) override;

 private:
  struct StoredNode {
    DeviceNode node;
    std::vector<std::string> hardwareIds;
    uint64_t serial = 0;  // order of addition, and identity for removal
  };
  struct SetState {
    std::string classGuid;
    std::vector<DeviceNode> nodes;
    bool driverListBuilt = false;
    bool interfaceFound = false;
    // All present devices: the nodes as they were when the set was made.
    std::vector<StoredNode> allNodes;
  };
  struct Request {
    DeviceHandle handle = INVALID_DEVICE_HANDLE;
    bool pending = false;
    uint32_t code = 0;
    const uint8_t* in = nullptr;
    uint32_t inLength = 0;
    uint8_t* out = nullptr;
    uint32_t outLength = 0;
  };
  struct Handle {
    bool cancelled = false;
    bool stopped = false;  // a STOP was written through it
  };

  // Under mutex_.
  std::optional<HcdFault> faultFor(HcdOp op);
  std::vector<StoredNode> allNodesLocked() const;
  ErrorCode completeLocked(std::unique_lock<std::mutex>& lock, Request& req, uint32_t& bytes,
                           bool fromIssue);
  ErrorCode processWriteLocked(const uint8_t* data, uint32_t length);
  void queueToBridgeLocked(std::vector<uint8_t> bytes);
  void unplugAllLocked();

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  // Their own conditions: a wake-up for every call or write would also wake
  // the bridge's receive waiting for a request, which no benchmark's
  // baseline pays.
  mutable std::condition_variable callsChanged_;
  mutable std::condition_variable writtenChanged_;
  std::map<std::string, std::vector<StoredNode>> store_;
  uint64_t nextSerial_ = 1;
  bool removalNeedsReboot_ = false;
  std::map<DevInfoSet, SetState> sets_;
  DevInfoSet nextSet_ = 1;
  std::map<DeviceHandle, Handle> handles_;
  DeviceHandle nextHandle_ = 1;
  std::map<IoRequest, Request> requests_;
  IoRequest nextRequest_ = 1;

  std::optional<uint8_t> loginAckVersion_ = 2;
  uint32_t loginAckLength_ = 35;
  bool answerStop_ = true;
  bool paused_ = false;
  std::vector<HcdFault> faults_;
  std::map<HcdOp, unsigned> calls_;

  std::deque<std::vector<uint8_t>> toBridge_;
  std::deque<std::vector<uint8_t>> written_;
  std::map<uint8_t, Plugged> plugged_;
  Counters counters_;
  uint32_t lastReceiveSize_ = 0;
};

}  // namespace tw::platform
