/*
 * Carries traffic both ways for one server connection. Incoming messages enter a bounded queue,
 * and a single thread takes them out in order and picks a handler by message type; handlers post
 * bus events, pass the message to the driver, or log it. In the other direction, bus events that
 * name this connection are turned into messages and sent on it. The queue, its byte counts and the
 * release flag are shared between threads under one mutex, while the handler table is filled
 * before the thread starts and then only read. To stop, a null entry must be queued before the
 * thread is joined.
 */
#include "link/protocol_handler.h"

#include <cstring>
#include <string>
#include <vector>

#include <wx/log.h>

#include "common/bus_values.h"
#include "common/device_event.h"
#include "common/payloads.h"
#include "driver/client_driver.h"
#include "link/connection.h"
#include "link/link_texts.h"

namespace tw {

namespace {

// Both values are wxWidgets flag sums: wxOK is 4, wxICON_ERROR 512 and wxICON_INFORMATION 2048.
constexpr int32_t kStyleError = 516;        // OK button, error icon
constexpr int32_t kStyleInformation = 2052;  // OK button, information icon

// The length is passed explicitly, so the conversion does not depend on a terminator.
// wxString::FromUTF8 gives an empty string when the bytes are not valid UTF-8.
wxString fromUtf8(const std::string& s) { return wxString::FromUTF8(s.data(), s.size()); }

// The size of the destination array decides how many bytes are requested, so a caller states only
// the offset and must have checked that the message reaches that far.
template <size_t N>
void copyBytes(const Msg& msg, size_t off, std::array<uint8_t, N>& out) {
  auto b = msg.bytes(off, N);
  std::copy(b.begin(), b.end(), out.begin());
}

// Copies what follows the header, going by the bytes really held and not by the length the header
// declares. A message with nothing after its header gives an empty vector.
std::vector<uint8_t> bodyBytes(const Msg& msg) {
  const size_t n = msg.size() > MSG_HEADER_SIZE ? msg.size() - MSG_HEADER_SIZE : 0;
  return std::vector<uint8_t>(msg.data() + MSG_HEADER_SIZE, msg.data() + MSG_HEADER_SIZE + n);
}

}  // namespace

ProtocolHandler::ProtocolHandler(Connection& connection, DriverSlot& driver, bool runAsService)
    : connection_(connection), driver_(driver), runAsService_(runAsService) {
  // The table must be complete before the thread starts, because the thread reads it without a
  // lock.
  initRxHandlerTable();
  bindBusHandlers();
  connection_.send(makeProtocolReady());
  rxThread_ = ToolkitThread(&ProtocolHandler::rxThreadRoutine, this);
}

// The null entry goes behind whatever is already queued, so the thread still handles those
// messages before it ends and the join can take that long. If joinRxThread has already run, the
// thread is no longer joinable and this step is skipped.
ProtocolHandler::~ProtocolHandler() {
  if (rxThread_.joinable()) {
    queueRxMsg(nullptr);
    rxThread_.join();
  }
  // Frees entries that were left behind the null or were queued after the thread had ended.
  queue_.clear();
}

void ProtocolHandler::initRxHandlerTable() {
  // The array has no initializer of its own, so without this loop the unlisted types would hold
  // garbage instead of the null that rxThreadRoutine tests for.
  for (auto& entry : rxTable_) entry = nullptr;
  rxTable_[MSG_DEVICE_DETACH] = &ProtocolHandler::handleDeviceDetach;
  // These replies go to the driver unparsed, with no length check here.
  for (uint8_t t : {MSG_DRIVER_REPLY_14, MSG_DRIVER_REPLY_19, MSG_DRIVER_REPLY_21, MSG_DRIVER_REPLY_23,
                    MSG_DRIVER_REPLY_27, MSG_DRIVER_REPLY_29, MSG_DRIVER_REPLY_31, MSG_DRIVER_REPLY_32,
                    MSG_DRIVER_REPLY_34, MSG_ISOCH_COMPLETE, MSG_DRIVER_REPLY_60})
    rxTable_[t] = &ProtocolHandler::forwardToDriver;
  rxTable_[MSG_DEVICE_INFO] = &ProtocolHandler::handleDeviceInfo;
  rxTable_[MSG_SERVER_NOTICE] = &ProtocolHandler::handleServerNotice;
  rxTable_[MSG_DEVICE_ATTACH] = &ProtocolHandler::handleDeviceAttach;
  rxTable_[MSG_SERVER_CONFIG_CHANGED] = &ProtocolHandler::handleServerConfigChanged;
  rxTable_[MSG_CLIENT_MESSAGE] = &ProtocolHandler::handleClientMessage;
  rxTable_[MSG_PORT_POWER_ACK] = &ProtocolHandler::handlePowerPortAck;
  rxTable_[MSG_SERVER_ADMIN_SCRIPT] = &ProtocolHandler::handleServerAdminScript;
  rxTable_[MSG_REMOTE_EXEC_RESPONSE] = &ProtocolHandler::handleRemoteExecResponse;
  rxTable_[MSG_LIST_REVERSE_CLIENTS_ACK] = &ProtocolHandler::handleListReverseClientsAck;
  rxTable_[MSG_REQUEST_USE_DEVICE] = &ProtocolHandler::handleRequestUseDevice;
  // The packed form has its own handler, which rebuilds it as a plain MSG_ISOCH_COMPLETE and then
  // forwards it like the types above.
  rxTable_[MSG_ISOCH_COMPLETE_PACKED] = &ProtocolHandler::handleIsochCompletePacked;
  rxTable_[MSG_LIST_IGNORED_DEVICES_ACK] = &ProtocolHandler::handleListIgnoredDevicesAck;
}

// ---- receive queue and thread ----

void ProtocolHandler::queueRxMsg(MsgPtr msg) {
  // Limits are tested before the new message is counted, so the byte total can pass
  // kLinkQueueByteLimit by up to one message. That also lets a message bigger than the limit
  // through once the queue has drained below it. A null skips this block, so it can be queued even
  // when the queue is full or the producers are released.
  std::unique_lock<std::mutex> lock(queueMutex_);
  if (msg) {
    // Waiting here keeps the connection's receive thread from reading more,
    // so TCP pushes back on the server.
    queueSpace_.wait(lock, [this] {
      return producersReleased_ || (queueBytes_ < kLinkQueueByteLimit && queue_.size() < kLinkQueueEntryLimit);
    });
    if (producersReleased_) return;  // the message is freed
    queueBytes_ += msg->size();
    if (queueBytes_ > peakBytes_) peakBytes_ = queueBytes_;
  }
  queue_.push_back(std::move(msg));
  // Unlocking first means the woken thread does not run straight into a mutex that is still held.
  lock.unlock();
  queueCondition_.notify_one();
}

void ProtocolHandler::releaseProducers() {
  {
    // The flag is set under the queue's mutex so that a producer between testing its condition and
    // going to sleep cannot miss the change. Nothing sets it back to false.
    std::lock_guard<std::mutex> lock(queueMutex_);
    producersReleased_ = true;
  }
  // Every waiting producer has to see the flag, so waking one would not do.
  queueSpace_.notify_all();
}

// Only waits and does not ask the thread to end: unless a null has been queued, this blocks for
// good.
void ProtocolHandler::joinRxThread() {
  if (rxThread_.joinable()) rxThread_.join();
}

// A snapshot that may be out of date on return. A message being handled is no longer counted,
// since its bytes are subtracted when it is taken out.
uint64_t ProtocolHandler::queuedBytes() const {
  std::lock_guard<std::mutex> lock(queueMutex_);
  return queueBytes_;
}

// Counts a queued null as an entry, though it adds nothing to queuedBytes.
size_t ProtocolHandler::queuedCount() const {
  std::lock_guard<std::mutex> lock(queueMutex_);
  return queue_.size();
}

// The highest total since construction; it is never lowered and can lie above the byte limit by
// part of one message.
uint64_t ProtocolHandler::peakQueuedBytes() const {
  std::lock_guard<std::mutex> lock(queueMutex_);
  return peakBytes_;
}

void ProtocolHandler::rxThreadRoutine() {
  for (;;) {
    MsgPtr msg;
    {
      // The lock covers only the removal. The handler runs without it, so producers can add
      // messages while a slow handler works.
      std::unique_lock<std::mutex> lock(queueMutex_);
      queueCondition_.wait(lock, [this] { return !queue_.empty(); });
      msg = std::move(queue_.front());
      queue_.pop_front();
      if (msg) queueBytes_ -= msg->size();
    }
    // One removal wakes one producer; others still waiting get their turn at later removals.
    queueSpace_.notify_one();
    // The null is the end marker. Entries queued behind it are not handled.
    if (!msg) return;
    // The table has 256 entries, one for each value a byte can hold, and a null entry means the
    // type has no handler. The chosen handler takes ownership of the message.
    RxHandler handler = rxTable_[msg->type()];
    if (handler) {
      (this->*handler)(std::move(msg));
    } else {
      TW_LOG_LIMITED(connection_.logThrottle(), wxLOG_Error, "no handler " + std::to_string(msg->type()),
                     wxString::Format("(TProtocolHandler) no handler function for msg %d", int(msg->type())));
    }
  }
}

// Two conditions must hold: the declared body covers the fixed part, and the bytes received cover
// the declared body. The sum is made in 64 bits so that a declared length near the 32-bit maximum
// cannot wrap to a small number. The message is only borrowed here; it is freed when the caller
// returns after a false result.
bool ProtocolHandler::checkBody(const MsgPtr& msg, uint32_t fixedBody) {
  if (msg->bodyLength() >= fixedBody && MSG_HEADER_SIZE + uint64_t{msg->bodyLength()} <= msg->size()) return true;
  TW_LOG_LIMITED(connection_.logThrottle(), wxLOG_Error, "malformed " + std::to_string(msg->type()),
                 wxString::Format("(TProtocolHandler) malformed msg %d (body %u bytes) dropped", int(msg->type()),
                                  msg->bodyLength()));
  return false;
}

// ---- server messages ----

void ProtocolHandler::forwardToDriver(MsgPtr msg) {
  // The slot is read once, so the null test and the call use the same pointer. With no driver the
  // message is freed on return.
  if (ClientDriver* driver = driver_.load()) driver->sendToDriver(std::move(msg), connection_.connectionId());
}

void ProtocolHandler::handleDeviceDetach(MsgPtr msg) {
  if (!checkBody(msg, 4)) return;
  // Address and status are read now because forwardToDriver takes the message away.
  const uint32_t address = msg->address();
  const int32_t status = msg->i32(33);
  // A negative status means the device was not released: the user gets a box, the driver is not
  // told and no unbind event is posted. Zero and above go to the driver first and then to the bus
  // as the result.
  if (status < 0) {
    MessageBoxEvent box;
    box.text = "There was an error unsharing this device";
    box.style = kStyleError;
    busPost(BUS_SHOW_COALESCABLE_MESSAGE, box);
    return;
  }
  forwardToDriver(std::move(msg));
  UnbindAckEvent ack;
  ack.address = address;
  ack.connectionId = connection_.connectionId();
  ack.result = status;
  busPost(BUS_UNBIND_ACK, ack);
}

void ProtocolHandler::handleDeviceInfo(MsgPtr msg) {
  // Bodies start at offset 33, so 226 bytes reach offset 259, just past the last fixed field, the
  // byte at 258.
  if (!checkBody(msg, 226)) return;
  const Msg& m = *msg;
  DeviceEvent e;
  e.idVendor = m.u16(33);
  e.idProduct = m.u16(35);
  e.vendor = fromUtf8(m.text(37, 64));
  e.product = fromUtf8(m.text(101, 64));
  e.address = m.u32(165);
  // Keeps the low two bits, so a byte of 6 gives state 2.
  e.state = m.u8(169) & 3;
  copyBytes(m, 170, e.boundConnectionUUID);
  copyBytes(m, 186, e.boundConnectionIp);
  e.nickname = fromUtf8(m.text(190, 64));
  e.numConfigurations = m.u8(254);
  e.numInterfacesInFirstConfiguration = m.u8(255);
  e.firstInterfaceClass = m.u8(256);
  e.firstInterfaceSubClass = m.u8(257);
  e.firstInterfaceProtocol = m.u8(258);
  // The fields from here on are optional, and each limit is the field's end less the 33 header
  // bytes: the client id ends at 259 + 64 = 323, hence 290. A shorter body leaves the remaining
  // fields at the event's defaults. A new field must go at the end with a limit of its own.
  if (m.bodyHas(290)) e.clientId = fromUtf8(m.text(259, 64));
  if (m.bodyHas(306)) copyBytes(m, 323, e.boundConnectionIp6);
  if (m.bodyHas(434)) e.deviceSerial = fromUtf8(m.text(339, 128));
  if (m.bodyHas(498)) e.boundClientHostname = fromUtf8(m.text(467, 64));
  if (m.bodyHas(499)) e.hideClientInfo = m.u8(531) != 0;
  // These values come from the connection, not from the message, and tell receivers which server
  // the device belongs to.
  e.connectionId = connection_.connectionId();
  e.serverSerial = connection_.serverSerial();
  e.serverName = connection_.serverName();
  e.serverInterfaceName = connection_.interfaceName();
  e.connectionUUID = connection_.uuid();
  busPost(BUS_DEVICE_CHANGED, e);
}

void ProtocolHandler::handleServerNotice(MsgPtr msg) {
  // The server sends a key, which translateNotice turns into the shown text. Host and port are
  // added so that the user can tell servers apart.
  const wxString key = fromUtf8(msg->restText(33));
  MessageBoxEvent box;
  box.text = wxString::Format("%s (%s:%d)", translateNotice(key), connection_.getHost(), connection_.getPort());
  box.style = kStyleInformation;
  // Each box is a log line in the service role: a server that repeats it is
  // held to the throttle's rate, in the desktop's windows too.
  if (!TW_LOG_ADMIT(connection_.logThrottle(), wxLOG_Message, "notice", box.text)) return;
  busPost(BUS_SHOW_COALESCABLE_MESSAGE, box);
}

void ProtocolHandler::handleClientMessage(MsgPtr msg) {
  // The text starts after a 32-byte fixed part, at 33 + 32 = 65. The fixed part itself is not
  // used.
  if (!checkBody(msg, 32)) return;
  MessageBoxEvent box;
  box.text = fromUtf8(msg->restText(65));
  box.style = kStyleInformation;
  if (!TW_LOG_ADMIT(connection_.logThrottle(), wxLOG_Message, "client message", box.text)) return;
  busPost(BUS_SHOW_MESSAGE, box);
}

void ProtocolHandler::handleDeviceAttach(MsgPtr msg) {
  if (!checkBody(msg, 4)) return;
  const uint32_t address = msg->address();
  const uint16_t id = connection_.connectionId();
  const int32_t status = msg->i32(33);
  // Status -6 is not a final answer: it is posted as its own event, and no bind result goes out
  // for this message.
  if (status == -6) {
    busPost(BUS_BIND_DEFERRED, QualifiedAddressPayload(address, id));
    return;
  }
  BindAckEvent ack;
  ack.address = address;
  ack.connectionId = id;
  // Translates the server's status into the codes of the bind event, where 0 is success. For
  // example -8 becomes 7, and an unlisted value such as -3 becomes 4.
  switch (status) {
    case 1: ack.result = 0; break;
    case -1: ack.result = 1; break;
    case -7: ack.result = 6; break;
    case -8: ack.result = 7; break;
    default: ack.result = 4; break;
  }
  // The limit applies to the whole message, header included.
  if (status == 1 && msg->size() < kMinGrantSize) {
    // A grant without the device's data cannot be plugged in; hand the device
    // back so the server does not keep it bound to nobody.
    TW_LOG_LIMITED(connection_.logThrottle(), wxLOG_Error, "short attach",
                   wxString::Format("(TProtocolHandler) device attach of %llu bytes for device %u is too short",
                                    static_cast<unsigned long long>(msg->size()), address));
    ack.result = 4;
    busPost(BUS_BIND_ACK, ack);
    connection_.send(makeStopUsingDevice(address));
    return;
  }
  if (status == 1) {
    // The device's local address is taken now, so a grant that cannot be
    // plugged in is reported as a failed use instead of a success.
    ClientDriver* driver = driver_.load();
    // A result of 0 means no local address could be had. Like a missing driver, it turns the grant
    // into a failure and gives the device back to the server, so it must be tested before success
    // is posted.
    if (!driver || driver->compressAddress(address, id) == 0) {
      ack.result = 1;
      busPost(BUS_BIND_ACK, ack);
      connection_.send(makeStopUsingDevice(address));
      return;
    }
  }
  busPost(BUS_BIND_ACK, ack);
  if (status == 1) forwardToDriver(std::move(msg));
}

void ProtocolHandler::handleServerConfigChanged(MsgPtr msg) {
  if (!checkBody(msg, 165)) return;
  const Msg& m = *msg;
  ServerConfigChangedEvent e;
  e.connectionId = connection_.connectionId();
  // A name that starts with a zero byte is not copied, so the event's name keeps its default.
  if (m.u8(33) != 0) e.serverName = fromUtf8(m.text(33, 128));
  e.serverSerial = fromUtf8(m.text(161, 37));
  // The two optional parts end at offsets 220 and 225, which less the 33 header bytes gives 187
  // and 192. An older, shorter body leaves them at their defaults.
  if (m.bodyHas(187)) {
    e.skyReachAvailable = m.flag(202);
    e.skyReachEnabled = m.flag(203);
    copyBytes(m, 204, e.skyReachId);
  }
  if (m.bodyHas(192)) copyBytes(m, 220, e.skyReachPin);
  busPost(BUS_SERVER_CONFIG_CHANGED, e);
}

void ProtocolHandler::handlePowerPortAck(MsgPtr msg) {
  if (!checkBody(msg, 4)) return;
  TW_LOG_LIMITED(connection_.logThrottle(), wxLOG_Message, "port power",
                 wxString::Format("Change port power returned %d", msg->i32(33)));
}

void ProtocolHandler::handleServerAdminScript(MsgPtr msg) {
  // No checkBody is needed, because bodyBytes measures the message itself; an empty body is posted
  // as empty data.
  StartServerAdminPayload p;
  p.data = bodyBytes(*msg);
  p.connectionId = connection_.connectionId();
  p.serverName = connection_.serverName();
  busPost(BUS_START_SERVER_ADMIN, p);
}

void ProtocolHandler::handleRemoteExecResponse(MsgPtr msg) {
  RemoteExecResponse r;
  r.data = bodyBytes(*msg);
  busPost(BUS_REMOTE_EXEC_RESPONSE, r);
}

void ProtocolHandler::handleListReverseClientsAck(MsgPtr msg) {
  ListReverseClientsAckPayload p;
  // The list is labelled with the server's serial, the same value handleListReverseClients matches
  // its request by.
  p.serverSerial = connection_.serverSerial();
  p.list = fromUtf8(msg->restText(33));
  busPost(BUS_REVERSE_CLIENTS_LIST, p);
}

void ProtocolHandler::handleRequestUseDevice(MsgPtr msg) {
  // This posts BUS_USE_DEVICE and sends nothing to the server. The request goes out when
  // BUS_PERFORM_USE_DEVICE reaches handlePerformUseDevice.
  busPost(BUS_USE_DEVICE, QualifiedAddressPayload(msg->address(), connection_.connectionId()));
}

void ProtocolHandler::handleListIgnoredDevicesAck(MsgPtr msg) {
  // The answer carries no server of its own: the connection id tells the
  // open dialog whether the list is its server's.
  busPostIntText(BUS_IGNORED_DEVICES_LIST, connection_.connectionId(), fromUtf8(msg->restText(33)));
}

// The body holds 12 fixed bytes, 12 bytes for each packet and then the packets' data without gaps.
// The driver gets each packet at the offset its full length implies. Example: lengths 8 and 8 with
// actual lengths 3 and 2 give packed = 5 and body = 12 + 24 + 5 = 41, so count = (41 - 5 - 12) /
// 12 = 2. Data starts at 45 + 24 = 69, the new size is 85, and the second packet moves from data
// offset 3 to 8.
void ProtocolHandler::handleIsochCompletePacked(MsgPtr msg) {
  const uint64_t body = msg->bodyLength();
  auto drop = [&](const char* why) {
    TW_LOG_LIMITED(connection_.logThrottle(), wxLOG_Error, "malformed packed",
                   wxString::Format("(TProtocolHandler) malformed msg %d (body %u bytes) dropped: %s",
                                    int(MSG_ISOCH_COMPLETE_PACKED), msg->bodyLength(), why));
  };
  if (body < 24 || MSG_HEADER_SIZE + body > msg->size()) return drop("too short");
  const int64_t packed = msg->i32(33);
  // The 24 bytes kept back are the fixed part and one packet entry. This also keeps the
  // subtraction in the next step from going below zero.
  if (packed < 0 || static_cast<uint64_t>(packed) > body - 24) return drop("bad packed length");
  const uint64_t count = (body - static_cast<uint64_t>(packed) - 12) / 12;
  if (count < 1 || count > 65535) return drop("bad packet count");
  uint64_t total = 0, actualSum = 0;
  std::vector<uint32_t> lengths(count), actuals(count);
  for (uint64_t i = 0; i < count; ++i) {
    lengths[i] = msg->u32(45 + 12 * i);
    actuals[i] = msg->u32(49 + 12 * i);
    // This rule is what keeps expanded offsets from falling below packed ones, which the
    // last-first move relies on.
    if (actuals[i] > lengths[i]) return drop("actual length above length");
    total += lengths[i];
    actualSum += actuals[i];
  }
  // With the sums equal, the last packet ends exactly where the packed data ends, so the moves
  // read only data that was received.
  if (actualSum != static_cast<uint64_t>(packed)) return drop("actual lengths disagree with packed length");
  const uint64_t dataStart = 45 + 12 * count;
  // Must come before the size is narrowed to 32 bits for the new message. The sums cannot
  // overflow: at most 65535 lengths of 32 bits fit easily in 64.
  if (dataStart + total > Transport::MAX_MESSAGE_SIZE) return drop("expanded size too big");

  // One larger block; then each packet moves, last first, from its packed
  // offset up to its expanded one. Expanded offsets are never below packed
  // ones, so no data still to be moved is overwritten.
  const uint64_t newSize = dataStart + total;
  auto expanded = std::make_unique<Msg>(MSG_ISOCH_COMPLETE, static_cast<uint32_t>(newSize - MSG_HEADER_SIZE));
  // Copies header, packet entries and packed data in one go. The smaller size is taken because a
  // message with extra bytes at its end can be longer than the expanded one.
  std::memcpy(expanded->data(), msg->data(), std::min<uint64_t>(msg->size(), newSize));
  // Frees the packed copy before the moves. The drop lambda reads msg, so it must not be called
  // after this.
  msg.reset();
  std::vector<uint64_t> packedOffset(count), expandedOffset(count);
  for (uint64_t i = 1; i < count; ++i) {
    packedOffset[i] = packedOffset[i - 1] + actuals[i - 1];
    expandedOffset[i] = expandedOffset[i - 1] + lengths[i - 1];
  }
  uint8_t* data = expanded->data() + dataStart;
  // Stops at 1 because packet 0 has offset 0 in both layouts, and because an unsigned index could
  // not count below 0. A packet's old and new places may overlap, hence memmove.
  for (uint64_t i = count - 1; i >= 1; --i)
    std::memmove(data + expandedOffset[i], data + packedOffset[i], actuals[i]);
  // The copy brought over the packed message's header, so type and body length must both be
  // written again. In the example above the length becomes 24 + 16 + 12 = 52, which is 85 - 33.
  expanded->setType(MSG_ISOCH_COMPLETE);
  expanded->putU32(29, static_cast<uint32_t>(12 * count + total + 12));
  forwardToDriver(std::move(expanded));
}

// ---- requests to the server ----

void ProtocolHandler::bindBusHandlers() {
  // Makes a second call do nothing, so no handler is bound twice. The flag has no lock, so binding
  // and unbinding belong on one thread.
  if (bound_) return;
  busBind(BUS_PERFORM_USE_DEVICE, this, &ProtocolHandler::handlePerformUseDevice);
  busBind(BUS_PERFORM_STOP_USING_DEVICE, this, &ProtocolHandler::handlePerformStopUsingDevice);
  busBind(BUS_RENAME_SERVER, this, &ProtocolHandler::handleRenameServer);
  busBind(BUS_RENAME_SERVER_BY_ADDRESS, this, &ProtocolHandler::handleRenameServerByAddress);
  busBind(BUS_SET_DEVICE_NICKNAME, this, &ProtocolHandler::handleSetDeviceNickname);
  busBind(BUS_SERVER_CUSTOM_EVENT, this, &ProtocolHandler::handleDeviceCustomCommand);
  busBind(BUS_PORT_POWER_REQUEST, this, &ProtocolHandler::handlePortPowerRequest);
  busBind(BUS_REQUEST_SERVER_ADMIN, this, &ProtocolHandler::handleRequestServerAdmin);
  busBind(BUS_ADMIN_REQUEST, this, &ProtocolHandler::handleAdminRequest);
  busBind(BUS_ADMIN_PASSWORD_REQUEST, this, &ProtocolHandler::handleAdminTextRequest);
  busBind(BUS_IGNORE_DEVICE, this, &ProtocolHandler::handleIgnoreDevice);
  busBind(BUS_ADD_REVERSE_CLIENT, this, &ProtocolHandler::handleAddReverseClient);
  busBind(BUS_REMOVE_REVERSE_CLIENT, this, &ProtocolHandler::handleRemoveReverseClient);
  busBind(BUS_UNIGNORE_DEVICE, this, &ProtocolHandler::handleUnignoreDevice);
  busBind(BUS_LIST_REVERSE_CLIENTS, this, &ProtocolHandler::handleListReverseClients);
  busBind(BUS_REQUEST_IGNORED_DEVICES, this, &ProtocolHandler::handleRequestIgnoredDevices);
  busBind(BUS_DEVICE_PASSWORD, this, &ProtocolHandler::handleDevicePassword);
  busBind(BUS_TOGGLE_SERVER_RENDEZVOUS, this, &ProtocolHandler::handleToggleServerSkyreach);
  bound_ = true;
}

void ProtocolHandler::unbindBusHandlers() {
  // The list below must mirror bindBusHandlers pair by pair: an entry missing here would stay
  // bound while bound_ says otherwise. After this the handlers can be bound again.
  if (!bound_) return;
  busUnbind(BUS_PERFORM_USE_DEVICE, this, &ProtocolHandler::handlePerformUseDevice);
  busUnbind(BUS_PERFORM_STOP_USING_DEVICE, this, &ProtocolHandler::handlePerformStopUsingDevice);
  busUnbind(BUS_RENAME_SERVER, this, &ProtocolHandler::handleRenameServer);
  busUnbind(BUS_RENAME_SERVER_BY_ADDRESS, this, &ProtocolHandler::handleRenameServerByAddress);
  busUnbind(BUS_SET_DEVICE_NICKNAME, this, &ProtocolHandler::handleSetDeviceNickname);
  busUnbind(BUS_SERVER_CUSTOM_EVENT, this, &ProtocolHandler::handleDeviceCustomCommand);
  busUnbind(BUS_PORT_POWER_REQUEST, this, &ProtocolHandler::handlePortPowerRequest);
  busUnbind(BUS_REQUEST_SERVER_ADMIN, this, &ProtocolHandler::handleRequestServerAdmin);
  busUnbind(BUS_ADMIN_REQUEST, this, &ProtocolHandler::handleAdminRequest);
  busUnbind(BUS_ADMIN_PASSWORD_REQUEST, this, &ProtocolHandler::handleAdminTextRequest);
  busUnbind(BUS_IGNORE_DEVICE, this, &ProtocolHandler::handleIgnoreDevice);
  busUnbind(BUS_ADD_REVERSE_CLIENT, this, &ProtocolHandler::handleAddReverseClient);
  busUnbind(BUS_REMOVE_REVERSE_CLIENT, this, &ProtocolHandler::handleRemoveReverseClient);
  busUnbind(BUS_UNIGNORE_DEVICE, this, &ProtocolHandler::handleUnignoreDevice);
  busUnbind(BUS_LIST_REVERSE_CLIENTS, this, &ProtocolHandler::handleListReverseClients);
  busUnbind(BUS_REQUEST_IGNORED_DEVICES, this, &ProtocolHandler::handleRequestIgnoredDevices);
  busUnbind(BUS_DEVICE_PASSWORD, this, &ProtocolHandler::handleDevicePassword);
  busUnbind(BUS_TOGGLE_SERVER_RENDEZVOUS, this, &ProtocolHandler::handleToggleServerSkyreach);
  bound_ = false;
}

// Compares only the low 16 bits, so 0x10005 would match connection 5. A caller whose value may be
// wider has to check the range first, as handleRequestServerAdmin does.
bool ProtocolHandler::forMe(uint32_t connectionId) const {
  return static_cast<uint16_t>(connectionId) == connection_.connectionId();
}

namespace {
// The returned string holds its own copy, since the buffer from utf8_str lasts only until the end
// of the statement.
std::string utf8(const wxString& s) { return std::string(s.utf8_str()); }
}  // namespace

// Every request handler: a request for another connection passes on untouched;
// one for this connection is sent, and passes on unless its id consumes it.
#define TW_REQUEST(Type, evt, p)         \
  auto p = payloadAs<Type>(evt);         \
  if (!p) {                              \
    logPayloadMismatch(evt, typeid(Type)); \
    passOn(evt);                         \
    return;                              \
  }

void ProtocolHandler::handlePerformUseDevice(BusEvent& evt) {
  // Passed on before anything else, because each connection has its own handler for this event and
  // only the one whose id matches sends.
  passOn(evt);
  TW_REQUEST(QualifiedAddressPayload, evt, p);
  if (forMe(p->connectionId)) connection_.send(makeUseDevice(p->address));
}

void ProtocolHandler::handlePerformStopUsingDevice(BusEvent& evt) {
  passOn(evt);
  TW_REQUEST(QualifiedAddressPayload, evt, p);
  if (forMe(p->connectionId)) connection_.send(makeStopUsingDevice(p->address));
}

void ProtocolHandler::handleRenameServer(BusEvent& evt) {
  passOn(evt);
  TW_REQUEST(RenameServerPayload, evt, p);
  // Matched by server serial, not by connection id. handleRenameServerByAddress sends the same
  // message but finds its server by host and port.
  if (connection_.hasServerSerial(p->serverSerial)) connection_.send(makeRenameServer(utf8(p->serverName)));
}

void ProtocolHandler::handleRenameServerByAddress(BusEvent& evt) {
  passOn(evt);
  TW_REQUEST(RenameServerByHostnamePortEvent, evt, p);
  if (connection_.matchesHostnamePort(p->host, p->port)) connection_.send(makeRenameServer(utf8(p->serverName)));
}

void ProtocolHandler::handleSetDeviceNickname(BusEvent& evt) {
  passOn(evt);
  TW_REQUEST(SetDeviceNicknamePayload, evt, p);
  if (forMe(p->connectionId))
    connection_.send(makeSetDeviceNickname(p->idVendor, p->idProduct, p->address, utf8(p->nickname),
                                           utf8(p->deviceSerial)));
}

void ProtocolHandler::handleDeviceCustomCommand(BusEvent& evt) {
  passOn(evt);
  TW_REQUEST(AddressConnIdStringPayload, evt, p);
  if (forMe(p->connectionId)) connection_.send(makeDeviceCustomEvent(utf8(p->string)));
}

void ProtocolHandler::handlePortPowerRequest(BusEvent& evt) {
  passOn(evt);
  TW_REQUEST(PortPowerControlPayload, evt, p);
  if (forMe(p->connectionId)) connection_.send(makePortPower(p->address, p->powerOn));
}

void ProtocolHandler::handleRequestServerAdmin(BusEvent& evt) {
  passOn(evt);
  // The connection id travels in the event's integer, with no payload. The range is tested before
  // forMe shortens it: otherwise -1 would pass for 65535 and 65541 for 5.
  if (evt.GetInt() >= 0 && evt.GetInt() <= 0xFFFF && forMe(static_cast<uint32_t>(evt.GetInt())))
    connection_.send(makeServerAdminRequest());
}

void ProtocolHandler::handleAdminRequest(BusEvent& evt) {
  passOn(evt);
  TW_REQUEST(EncryptedRequest, evt, p);
  // The outcome goes back to the sender in the event's integer. If no connection matches, that
  // integer stays as the sender set it.
  if (forMe(p->connectionId)) queueAdminRequest(evt, makeAdminRequest(p->data));
}

void ProtocolHandler::handleAdminTextRequest(BusEvent& evt) {
  passOn(evt);
  TW_REQUEST(EncryptedRequest, evt, p);
  if (forMe(p->connectionId)) queueAdminRequest(evt, makeAdminTextRequest(p->data));
}

// A server's script can ask faster than the server reads: its requests wait
// for room in the send queue, a short while on each delivery, and the script
// delivers again until its time budget ends the wait.
void ProtocolHandler::queueAdminRequest(BusEvent& evt, MsgPtr msg) {
  constexpr std::chrono::milliseconds kWait{50};
  // Blocks the delivering thread for the wait at most. When there is no room the message is freed
  // on return, and the next delivery builds a new one from the payload.
  evt.SetInt(connection_.sendWithin(msg, kWait) ? kAdminRequestQueued : kAdminRequestNoRoom);
}

void ProtocolHandler::handleIgnoreDevice(BusEvent& evt) {
  passOn(evt);
  TW_REQUEST(IgnoreDevicePayload, evt, p);
  if (!forMe(p->connectionId)) return;
  const auto v = connection_.serverVersion();
  // Compares part by part: 3.0.0 passes by the first test, 2.5.0 by the second and 2.4.3 by the
  // third, while 2.4.2 fails all of them.
  const bool supported = v[0] > 2 || (v[0] == 2 && v[1] > 4) || (v[0] == 2 && v[1] == 4 && v[2] >= 3);
  // An older server is sent nothing; the user is told why instead.
  if (!supported) {
    MessageBoxEvent box;
    box.text = wxString::Format("Only supported with server version 2.4.3 or later.\n\nThis server is version %u.%u.%u",
                                unsigned(v[0]), unsigned(v[1]), unsigned(v[2]));
    box.style = kStyleError;
    busPost(BUS_SHOW_COALESCABLE_MESSAGE, box);
    return;
  }
  connection_.send(makeIgnoreDevice(p->idVendor, p->idProduct, p->qualifyBySerial, utf8(p->deviceSerial)));
}

void ProtocolHandler::handleAddReverseClient(BusEvent& evt) {
  passOn(evt);
  TW_REQUEST(ReversePayload, evt, p);
  // Matched by serial. The flag is the only difference from handleRemoveReverseClient: true adds
  // the client, false removes it.
  if (p->serverSerial == connection_.serverSerial())
    connection_.send(makeReverseClient(true, utf8(p->clientHost), static_cast<int>(p->clientPort)));
}

void ProtocolHandler::handleRemoveReverseClient(BusEvent& evt) {
  passOn(evt);
  TW_REQUEST(ReversePayload, evt, p);
  if (p->serverSerial == connection_.serverSerial())
    connection_.send(makeReverseClient(false, utf8(p->clientHost), static_cast<int>(p->clientPort)));
}

void ProtocolHandler::handleUnignoreDevice(BusEvent& evt) {
  TW_REQUEST(AddressConnIdStringPayload, evt, p);
  // Unlike the handlers above, this one passes on only requests meant for other connections; its
  // own stops here once sent. The next three handlers work the same way.
  if (!forMe(p->connectionId)) return passOn(evt);
  connection_.send(makeUnignoreDevice(utf8(p->string)));
}

void ProtocolHandler::handleListReverseClients(BusEvent& evt) {
  TW_REQUEST(StringPayload, evt, p);
  // The payload is just the serial of the server being asked, so it is compared directly instead
  // of through forMe.
  if (p->string != connection_.serverSerial()) return passOn(evt);
  connection_.send(makeListReverseClients());
}

void ProtocolHandler::handleRequestIgnoredDevices(BusEvent& evt) {
  TW_REQUEST(AddressConnIdStringPayload, evt, p);
  if (!forMe(p->connectionId)) return passOn(evt);
  // The answer comes back through handleListIgnoredDevicesAck, labelled with this connection's id.
  connection_.send(makeListIgnoredDevices());
}

void ProtocolHandler::handleDevicePassword(BusEvent& evt) {
  TW_REQUEST(AddressConnIdStringPayload, evt, p);
  // Calling passOn before this test would also hand this connection's password to the handlers
  // that follow.
  if (!forMe(p->connectionId)) return passOn(evt);
  connection_.send(makeDevicePassword(p->address, utf8(p->string)));
}

void ProtocolHandler::handleToggleServerSkyreach(BusEvent& evt) {
  passOn(evt);
  TW_REQUEST(ToggleSkyreachPayload, evt, p);
  // Only sends the request and records nothing here; the state reaches the bus when
  // handleServerConfigChanged gets a message that carries it.
  if (connection_.hasServerSerial(p->serverSerial)) connection_.send(makeToggleSkyreach(p->on));
}

#undef TW_REQUEST

}  // namespace tw
