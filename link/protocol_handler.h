#pragma once
// The per-connection translator between a server's program messages and the
// bus: server messages pass through a receive queue to one thread that runs
// the handler of their type; bus requests for this connection become messages
// on the connection's send queue.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include <wx/object.h>

#include "common/bus.h"
#include "common/toolkit_thread.h"
#include "link/driver_slot.h"
#include "link/message.h"

namespace tw {

class Connection;

class ProtocolHandler : public wxObject {
 public:
  // A grant shorter than this carries no device for the driver to plug in.
  static constexpr size_t kMinGrantSize = 65719;

  // Main thread: binds the request handlers, tells the server the client is
  // ready and starts the receive thread.
  ProtocolHandler(Connection& connection, DriverSlot& driver, bool runAsService);
  ~ProtocolHandler() override;
  ProtocolHandler(const ProtocolHandler&) = delete;
  ProtocolHandler& operator=(const ProtocolHandler&) = delete;

  // Appends a message (null ends the thread once the rest is handled). While
  // the queue is full a message waits for room; null never waits.
  void queueRxMsg(MsgPtr msg);
  // Wakes every waiting producer; from then on messages are freed, not queued.
  void releaseProducers();
  void joinRxThread();

  void bindBusHandlers();
  void unbindBusHandlers();
  bool isBound() const { return bound_; }

  // Queue figures, for the tests of its bound.
  uint64_t queuedBytes() const;
  size_t queuedCount() const;
  uint64_t peakQueuedBytes() const;

 private:
  using RxHandler = void (ProtocolHandler::*)(MsgPtr);
  void initRxHandlerTable();
  void rxThreadRoutine();
  // Logs and frees a message shorter than its fixed part; false then.
  bool checkBody(const MsgPtr& msg, uint32_t fixedBody);

  void forwardToDriver(MsgPtr msg);
  void handleDeviceDetach(MsgPtr msg);
  void handleDeviceInfo(MsgPtr msg);
  void handleServerNotice(MsgPtr msg);
  void handleDeviceAttach(MsgPtr msg);
  void handleServerConfigChanged(MsgPtr msg);
  void handleClientMessage(MsgPtr msg);
  void handlePowerPortAck(MsgPtr msg);
  void handleServerAdminScript(MsgPtr msg);
  void handleRemoteExecResponse(MsgPtr msg);
  void handleListReverseClientsAck(MsgPtr msg);
  void handleRequestUseDevice(MsgPtr msg);
  void handleListIgnoredDevicesAck(MsgPtr msg);
  void handleIsochCompletePacked(MsgPtr msg);

  bool forMe(uint32_t connectionId) const;
  void handlePerformUseDevice(BusEvent& evt);
  void handlePerformStopUsingDevice(BusEvent& evt);
  void handleRenameServer(BusEvent& evt);
  void handleRenameServerByAddress(BusEvent& evt);
  void handleSetDeviceNickname(BusEvent& evt);
  void handleDeviceCustomCommand(BusEvent& evt);
  void handlePortPowerRequest(BusEvent& evt);
  void handleRequestServerAdmin(BusEvent& evt);
  void handleAdminRequest(BusEvent& evt);
  void handleAdminTextRequest(BusEvent& evt);
  void queueAdminRequest(BusEvent& evt, MsgPtr msg);
  void handleIgnoreDevice(BusEvent& evt);
  void handleAddReverseClient(BusEvent& evt);
  void handleRemoveReverseClient(BusEvent& evt);
  void handleUnignoreDevice(BusEvent& evt);
  void handleListReverseClients(BusEvent& evt);
  void handleRequestIgnoredDevices(BusEvent& evt);
  void handleDevicePassword(BusEvent& evt);
  void handleToggleServerSkyreach(BusEvent& evt);

  Connection& connection_;
  DriverSlot& driver_;
  const bool runAsService_;
  RxHandler rxTable_[256];

  mutable std::mutex queueMutex_;
  std::condition_variable queueCondition_;  // the receive thread waits for entries
  std::condition_variable queueSpace_;      // producers wait for room
  std::deque<MsgPtr> queue_;
  uint64_t queueBytes_ = 0;
  uint64_t peakBytes_ = 0;
  bool producersReleased_ = false;

  bool bound_ = false;
  ToolkitThread rxThread_;
};

}  // namespace tw
