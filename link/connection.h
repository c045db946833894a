#pragma once
// One server link: connects its transport on its own thread, then runs a send,
// a receive and a ping thread; greets the server, has the main thread create
// its ProtocolHandler once the hello reply came, answers pings and time
// requests itself, and closes itself on silence or when the bus asks. Every
// change of state is posted as a ConnectionEvent on BUS_CONNECTION_CHANGED.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <wx/string.h>

#include "common/bus.h"
#include "common/log_throttle.h"
#include "common/toolkit_thread.h"
#include "driver/driver_host.h"
#include "link/driver_slot.h"
#include "link/message.h"
#include "link/transport.h"

namespace tw {

class Application;
class ProtocolHandler;

// Bounds of the network-fed queues (receive queue, send queue): a producer
// that may block waits while either is reached.
constexpr uint64_t kLinkQueueByteLimit = 32ull << 20;
constexpr size_t kLinkQueueEntryLimit = 8192;

// Where the product's downloads are; named in the protocol-version error.
extern const char* const kDownloadSite;

// It is also the bridge's view of a server (DriverPeer): version and send.
class Connection : public DriverPeer {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes the transport over. An unconnected transport is connected on the
  // connect thread; one a server opened starts its threads at once.
  Connection(Transport* transport, Application* application, const wxString& name, uint16_t connectionId,
             DriverSlot& driver);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Queues a message for the server (null ends the send thread); any thread,
  // never blocks beyond the queue's own lock.
  void send(MsgPtr msg) override;
  // Queues the message once the send queue has room, waiting at most `wait`;
  // false, the message left with the caller, when it stayed full. A stopping
  // connection takes the message and drops it. For a producer that must not
  // fill the queue without bound but may not block for long.
  bool sendWithin(MsgPtr& msg, std::chrono::milliseconds wait);
  void postConnectionEvent();

  bool hasServerSerial(const wxString& text) const;
  bool matchesHostPort(const wxString& host, int port) const;
  bool matchesHostnamePort(const wxString& text, int port) const;
  wxString getHost() const { return transport_->getHost(); }
  int getPort() const { return transport_->getPort(); }
  void getUuid(uint8_t out[16]) const;
  // Read under the transport's TLS lock, so a close freeing the session is safe.
  wxString getPeerCertificateInfo() { return transport_->getPeerCertificateInfo(); }
  // Taken when the link came up: the socket may be closed, and its number
  // reused, by the time a report asks.
  wxString getPeerAddressString() const;

  uint16_t connectionId() const { return connectionId_; }
  wxString serverSerial() const;
  wxString serverName() const;
  wxString interfaceName() const;
  std::array<uint8_t, 16> uuid() const;
  // Major, minor and revision from the hello reply; zero before.
  std::array<uint8_t, 3> serverVersion() const;
  uint8_t serverMajor() const override { return serverVersion()[0]; }
  uint8_t serverMinor() const override { return serverVersion()[1]; }
  uint8_t serverRevision() const override { return serverVersion()[2]; }
  // The rendezvous feature is offered and on, under this id.
  bool hasSkyreachId(const std::array<uint8_t, 16>& id) const;
  int32_t state() const { return state_.load(); }
  bool error() const { return flags_.error.load(); }
  bool hasProtocolHandler() const { return protocolHandler_.load() != nullptr; }
  int pingInterval() const { return pingInterval_; }
  // The handler while it exists (tests read its queue figures).
  const ProtocolHandler* protocolHandler() const { return protocolHandler_.load(); }
  // Lines that this server's messages cause go through here, limited per kind.
  log::Throttle& logThrottle() { return logThrottle_; }

 private:
  void readPingSettings();
  void bindBusHandlers();
  void unbindBusHandlers();
  void startThreads();
  void closeOnConnectError(const wxString& text);

  void connectThreadRoutine();
  void txThreadRoutine();
  void rxThreadRoutine();
  void serverPingThreadRoutine();
  void closeThreadRoutine();
  void delayedCloseThreadRoutine(uint16_t connectionId);
  void deliverLocalCompletionThreadRoutine();

  void dispatchMsg(MsgPtr msg);
  void handleHelloReply(MsgPtr msg);
  void bindToProtocolHandler(const Msg& reply);
  void handlePingReply(MsgPtr msg);
  MsgPtr buildHello();
  MsgPtr buildSetDebugLevelMsg(uint8_t level, const wxString& name);
  MsgPtr buildPing();
  void answerTimeRequest();
  void queueLocalCompletion(const Msg& transfer);
  // The receive thread's send: waits while the send queue is full.
  void sendWaiting(MsgPtr msg);
  // Waits for room (until the deadline, when given) and queues; false when
  // the deadline came first.
  bool queueWithRoom(MsgPtr& msg, const Clock::time_point* deadline);
  // Ends the receive thread's wait for a ProtocolHandler without one.
  void declineHandler();

  void handleCloseConnection(BusEvent& evt);
  void handleServerConfigChanged(BusEvent& evt);
  void handleSetDebugLevel(BusEvent& evt);
  void handleCreateProtocolHandler(BusEvent& evt);

  static int64_t nowNs() { return Clock::now().time_since_epoch().count(); }

  std::unique_ptr<Transport> transport_;
  Application* application_;
  DriverSlot& driver_;
  const uint16_t connectionId_;
  LinkFlags flags_;  // rxStop, rxEnded, txEnded and error, shared with the transport
  std::atomic<ProtocolHandler*> protocolHandler_{nullptr};
  std::atomic<int32_t> state_{-2};
  std::atomic<int64_t> connectedTime_{0};

  // Text fields and the hello reply's values: held only to copy.
  mutable std::mutex fieldsMutex_;
  wxString serverSerial_;
  wxString serverName_;
  wxString hostname_;
  wxString interfaceName_;
  wxString peerAddress_;
  std::array<uint8_t, 16> uuid_{};
  uint8_t serverMajor_ = 0, serverMinor_ = 0, serverRevision_ = 0;
  bool remoteAdmin_ = false;
  bool skyReachAvailable_ = false, skyReachEnabled_ = false;
  std::array<uint8_t, 16> skyReachId_{};
  std::array<uint8_t, 4> skyReachPin_{};
  uint8_t protocolVersion_ = 0;

  int pingInterval_ = 3;
  int pingTimeout_ = 10;
  std::atomic<int64_t> lastReceived_{0};
  std::atomic<int64_t> pingSent_{0};
  std::atomic<bool> pingStop_{false};
  std::mutex pingMutex_;
  std::condition_variable pingCondition_;

  log::Throttle logThrottle_;

  bool closeRequested_ = false;  // main thread only
  bool bound_ = false;

  std::mutex sendMutex_;
  std::condition_variable sendCondition_;  // the send thread waits for entries
  std::condition_variable sendSpace_;      // the receive thread waits for room
  std::deque<MsgPtr> sendQueue_;
  uint64_t sendQueueBytes_ = 0;

  std::mutex stateMutex_;
  std::mutex handlerMutex_;
  std::condition_variable handlerCondition_;
  bool handlerDeclined_ = false;

  std::mutex delayedMutex_;
  std::condition_variable delayedCondition_;
  bool delayedCancel_ = false;

  std::mutex completionMutex_;
  std::condition_variable completionCondition_;
  std::deque<std::pair<Clock::time_point, MsgPtr>> completions_;
  bool completionStop_ = false;

  ToolkitThread connectThread_, txThread_, rxThread_, pingThread_, closeThread_, delayedCloseThread_,
      completionThread_;
  std::atomic<bool> closeStarted_{false};
  std::atomic<bool> closeDone_{false};
};

}  // namespace tw
