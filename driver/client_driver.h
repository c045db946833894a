#pragma once
// The platform-independent half of the driver bridge: the dispatch of
// messages from the controller's driver, the address mapping, the queue of
// messages for the driver and the set of plugged devices.
#include <array>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "common/bus.h"
#include "driver/address_map.h"
#include "driver/driver_host.h"
#include "driver/driver_message.h"

namespace tw {

constexpr uint16_t kBridgeConnectionId = 0xFFFF;
// A device attach carries the connection id and the server address at its end.
constexpr size_t kAttachConnectionOffset = 65713;
constexpr size_t kAttachServerAddressOffset = 65715;
constexpr size_t kAttachMinSize = 65719;
// The bound of the queue towards the driver (that of a connection's queues).
constexpr size_t kDriverQueueMaxEntries = 8192;
constexpr size_t kDriverQueueMaxBytes = 32u << 20;

// The type a driver request goes to a server of that version as: 36 becomes
// 77 from 3.8 on, 50 becomes 26 up to 1.8.1, 51 becomes 22 up to 1.8.7,
// comparing each byte of the version on its own.
uint8_t retypeForServer(uint8_t type, uint8_t major, uint8_t minor, uint8_t revision);

class ClientDriver {
 public:
  ClientDriver(DriverHost& host, bool serviceFlag);
  virtual ~ClientDriver();
  ClientDriver(const ClientDriver&) = delete;
  ClientDriver& operator=(const ClientDriver&) = delete;

  virtual bool start() = 0;
  virtual void stop() = 0;
  virtual void setDebugLevel(BusEvent& evt) = 0;
  virtual void sendDriverCommand(BusEvent& evt);
  virtual void handleDriverNotify(MsgPtr msg, uint16_t connectionId);

  // Takes the message over. Blocks while the queue is at its bound; frees the
  // message when the bridge is stopped, its write thread has died or the
  // connection is closing. With nothing queued or being written, a server's
  // message is written from the calling thread with a send that never waits;
  // when the controller cannot take it now it is queued as any other.
  void sendToDriver(MsgPtr msg, uint16_t connectionId);
  // A connection is closing: its producers stop waiting for room and free
  // what they bring, and what it queued and the driver has not taken yet is
  // dropped. Its closed marker (the closed ConnectionEvent) ends that state.
  void releaseConnection(uint16_t connectionId);
  int getAttachedDeviceCount();
  uint8_t driverVersion() const { return driverVersion_; }
  bool serviceFlag() const { return serviceFlag_; }

  // Allocates for a new pair: only a server's grant of the device does that.
  uint8_t compressAddress(uint32_t serverAddress, uint16_t connectionId);
  // The pair's local address without allocating one; 0 when it has none.
  uint8_t grantedAddress(uint32_t serverAddress, uint16_t connectionId);
  // Rewrites the message's address with the server's; the connection id.
  uint16_t decompressAddress(Msg& msg);
  void releaseConnectionAddresses(uint16_t connectionId);
  void handleDriverRxMsg(MsgPtr msg, uint16_t connectionId);

  static MsgPtr buildHubLoginMsg();
  static MsgPtr buildDriverStopMsg();
  static MsgPtr buildDeviceDetachMsg(uint32_t serverAddress);
  static MsgPtr buildConnectionClosedMsg(uint16_t connectionId);
  // The name as UTF-8, cut to 32 bytes without a terminator when it fills them.
  static MsgPtr buildSetDebugLevelMsg(uint8_t level, const wxString& name);
  static MsgPtr buildDriverCommandMsg(const wxString& text);

  // Bus handlers.
  void handleStopDriverBridge(BusEvent& evt);
  void handleConnectionChanged(BusEvent& evt);

  size_t queuedEntries();

 protected:
  struct Entry {
    MsgPtr msg;
    uint16_t connectionId = 0;
    bool fromServer = false;  // queued by sendToDriver, not built by the bridge
  };
  // Main-thread entries (own messages, detaches, closed markers) never block.
  void queueNoWait(MsgPtr msg, uint16_t connectionId);
  // The oldest entry; an empty one when the write thread must end. The write
  // thread holds the writing turn from the take until finishedWrite: no
  // message is written around it meanwhile. It keeps the turn for good when
  // it ends.
  Entry driverTxBlockingTake();
  void finishedWrite();
  // The subclass's send that never waits (address translation included):
  // true when the controller took the message. Called with the writing turn,
  // without the queue's lock, only while direct writes are allowed.
  virtual bool tryWriteNow(Entry&) { return false; }
  // Allows direct writes once the controller is open and its threads run;
  // disallowing waits for a direct write under way (it never waits itself),
  // so that the controller can be closed after.
  void allowDirectWrites(bool allow);
  // The write thread died, or the bridge stopped: producers stop waiting and
  // free what they bring. `why` is logged once when the bridge is dead.
  void closeQueue(bool dead);
  // A server's message for a device it never granted to this client: logged
  // at most once a second, with the count of those left out since. Write
  // thread only.
  void dropUngranted(const Msg& msg, uint16_t connectionId);
  // Ends a blocked take (forced stop).
  void abortTake();
  void unbindBus();
  void detachAllLocked();

  DriverHost& host_;
  std::mutex attachedLock;
  std::set<uint64_t> attachedDevices;
  std::mutex startupLock;
  std::condition_variable startupCondition;
  std::atomic<uint8_t> driverVersion_{255};

 private:
  using Handler = void (ClientDriver::*)(MsgPtr, uint16_t);
  void onDebugLevel(BusEvent& evt) { setDebugLevel(evt); }
  void onDriverCommand(BusEvent& evt) { sendDriverCommand(evt); }
  void enqueue(MsgPtr msg, uint16_t connectionId, bool mayBlock);

  void handleHubLoginAck(MsgPtr msg, uint16_t connectionId);
  void freeMessage(MsgPtr msg, uint16_t connectionId);
  void forwardToServer(MsgPtr msg, uint16_t connectionId);
  void notify(MsgPtr msg, uint16_t connectionId) { handleDriverNotify(std::move(msg), connectionId); }

  std::array<Handler, 255> handlers_{};
  bool serviceFlag_;
  bool bound_ = false;

  std::mutex queueLock;
  std::condition_variable queueCondition;  // an entry was appended
  std::condition_variable queueSpace;      // an entry was taken, or the queue closed
  std::deque<Entry> driverQueue;
  size_t queuedBytes_ = 0;
  bool queueClosed_ = false;
  bool queueDead_ = false;
  bool deadLogged_ = false;
  bool takeAborted_ = false;
  bool directAllowed_ = false;
  bool directWriting_ = false;  // a producer is writing a message itself
  int directWaiters_ = 0;       // threads in allowDirectWrites waiting for that write
  bool txHolds_ = false;        // the write thread has taken an entry and not finished it
  std::set<uint16_t> closingConnections_;

  std::mutex addressLock;
  AddressMap addresses_;
  std::chrono::steady_clock::time_point ungrantedLogged_{};
  uint64_t ungrantedUnlogged_ = 0;
};

}  // namespace tw
