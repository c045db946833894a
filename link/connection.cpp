/*
 * Carries one server link from connect through hello and traffic to close. Outgoing messages meet
 * in one queue, which the send thread empties in batches. Incoming ones reach dispatchMsg on the
 * receive thread, which answers link housekeeping itself and hands the rest to the protocol
 * handler. That handler is made on the main thread while the receive thread waits for it.
 * stateMutex_ is taken before fieldsMutex_ or handlerMutex_ where they nest. The close joins the
 * threads in an order that frees each waiter first, and posts kClosed as its last step.
 */
#include "link/connection.h"

#include <cstring>
#include <ctime>
#include <vector>

#include <wx/log.h>
#include <wx/utils.h>

#include "common/Application.h"
#include "common/bus_values.h"
#include "common/connection_event.h"
#include "common/payloads.h"
#include "common/utils.h"
#include "driver/client_driver.h"
#include "link/link_texts.h"
#include "link/protocol_handler.h"

namespace tw {

const char* const kDownloadSite = "https://www.twclient.example/download";

namespace {

// The hello reply's fixed part: every field up to the server revision.
constexpr uint32_t kHelloReplyFixedBody = 187;
// The ping thread divides nowNs() values by this, because its timeout is compared in whole
// seconds.
constexpr int64_t kNsPerSecond = 1000000000;

// Bytes that are not valid UTF-8 give an empty string, because wxString::FromUTF8 converts the
// whole input or nothing.
wxString fromUtf8(const std::string& s) { return wxString::FromUTF8(s.data(), s.size()); }

}  // namespace

Connection::Connection(Transport* transport, Application* application, const wxString& name,
                       uint16_t connectionId, DriverSlot& driver)
    : transport_(transport), application_(application), driver_(driver), connectionId_(connectionId) {
  flags_.id = connectionId;
  transport_->setConnection(&flags_);
  // The lookup's name serves as the serial until the hello reply brings the server's own, so
  // hasServerSerial can recognise a duplicate from the start.
  serverSerial_ = name;
  readPingSettings();
  // Bound before a thread starts: the hello reply makes the receive thread ask over the bus for a
  // handler and then wait, and that request must find this object listening.
  bindBusHandlers();
  if (transport_->isClosed()) {
    connectThread_ = ToolkitThread(&Connection::connectThreadRoutine, this);
  } else {
    // handleHelloReply takes the same mutex, so even a very quick reply is processed after
    // startThreads has finished and posted kLinkUp.
    std::lock_guard<std::mutex> lock(stateMutex_);
    startThreads();
  }
}

// Either waits for a close that is already running or performs the whole close on the calling
// thread. closeStarted_ decides between the two, so closeThreadRoutine runs once per connection.
Connection::~Connection() {
  unbindBusHandlers();
  if (!closeStarted_.exchange(true)) {
    // Deleted without a close (the owner went away first): close here. The
    // receive thread may wait for a handler the main thread will never make.
    closeRequested_ = true;
    if (ProtocolHandler* ph = protocolHandler_.load()) ph->unbindBusHandlers();
    declineHandler();
    closeThreadRoutine();
  }
  if (closeThread_.joinable()) closeThread_.join();
  // The connect thread that started it has been joined by the close.
  {
    // The delay thread tests the flag under this mutex, so the wake-up cannot fall between its
    // test and its sleep.
    std::lock_guard<std::mutex> lock(delayedMutex_);
    delayedCancel_ = true;
  }
  delayedCondition_.notify_all();
  if (delayedCloseThread_.joinable()) delayedCloseThread_.join();
  sendQueue_.clear();
}

void Connection::readPingSettings() {
  lastReceived_ = nowNs();
  pingInterval_ = application_ ? application_->configReadInt("/Transport/PingInterval", 3) : 3;
  pingTimeout_ = application_ ? application_->configReadInt("/Transport/PingTimeout", 10) : 10;
  // Pings back to back would flood the server; one a second is the least wait.
  if (pingInterval_ < 1) pingInterval_ = 1;
}

void Connection::bindBusHandlers() {
  busBind(BUS_CLOSE_CONNECTION, this, &Connection::handleCloseConnection);
  busBind(BUS_SERVER_CONFIG_CHANGED, this, &Connection::handleServerConfigChanged);
  busBind(BUS_SERVER_DEBUG_LEVEL, this, &Connection::handleSetDebugLevel);
  busBind(BUS_CREATE_PROTOCOL_HANDLER, this, &Connection::handleCreateProtocolHandler);
  bound_ = true;
}

void Connection::unbindBusHandlers() {
  // bound_ turns a second call into a no-op.
  if (!bound_) return;
  busUnbind(BUS_CLOSE_CONNECTION, this, &Connection::handleCloseConnection);
  busUnbind(BUS_SERVER_CONFIG_CHANGED, this, &Connection::handleServerConfigChanged);
  busUnbind(BUS_SERVER_DEBUG_LEVEL, this, &Connection::handleSetDebugLevel);
  busUnbind(BUS_CREATE_PROTOCOL_HANDLER, this, &Connection::handleCreateProtocolHandler);
  bound_ = false;
}

void Connection::connectThreadRoutine() {
  // Held for the whole connect attempt, so a state change from a hello reply cannot come between
  // kConnecting and the end of startThreads.
  std::lock_guard<std::mutex> lock(stateMutex_);
  state_ = ConnectionEvent::kConnecting;
  postConnectionEvent();
  wxString error = transport_->connect();
  if (!error.empty()) closeOnConnectError(error);
  else startThreads();
}

// The caller holds stateMutex_. The address, time and state are stored before a thread starts, so
// the receive thread finds kLinkUp in place when it adds kHelloDone.
void Connection::startThreads() {
  {
    wxString peer = transport_->getPeerAddressString();
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    peerAddress_ = peer;
  }
  connectedTime_ = localSecondsNow();
  state_ = ConnectionEvent::kLinkUp;
  postConnectionEvent();
  txThread_ = ToolkitThread(&Connection::txThreadRoutine, this);
  rxThread_ = ToolkitThread(&Connection::rxThreadRoutine, this);
  // Queued before the ping thread exists, so no ping can go out ahead of the hello.
  send(buildHello());
  pingThread_ = ToolkitThread(&Connection::serverPingThreadRoutine, this);
}

// Leaves the failed connection in place for three seconds with its error flag set, then has it
// closed over the bus like a working one.
void Connection::closeOnConnectError(const wxString& text) {
  flags_.error = true;
  wxLogMessage("%s", text);
  // The wait has its own thread so that the connect thread can end at once: a close joins the
  // connect thread first and would otherwise sit out the delay.
  delayedCloseThread_ = ToolkitThread(&Connection::delayedCloseThreadRoutine, this, connectionId_);
}

void Connection::delayedCloseThreadRoutine(uint16_t connectionId) {
  std::unique_lock<std::mutex> lock(delayedMutex_);
  // True means the destructor cancelled the wait, and then no close request may be posted for an
  // object that is going away.
  if (delayedCondition_.wait_for(lock, std::chrono::seconds(3), [this] { return delayedCancel_; })) return;
  lock.unlock();
  busPostInt(BUS_CLOSE_CONNECTION, connectionId);
}

void Connection::send(MsgPtr msg) {
  {
    std::lock_guard<std::mutex> lock(sendMutex_);
    // A null entry adds no bytes, and the send thread likewise subtracts nothing when it takes one
    // out.
    if (msg) sendQueueBytes_ += msg->size();
    sendQueue_.push_back(std::move(msg));
  }
  sendCondition_.notify_one();
}

void Connection::sendWaiting(MsgPtr msg) { queueWithRoom(msg, nullptr); }

bool Connection::sendWithin(MsgPtr& msg, std::chrono::milliseconds wait) {
  // Fixed once as a point in time, so repeated wake-ups without room do not lengthen the total
  // wait.
  const Clock::time_point deadline = Clock::now() + wait;
  return queueWithRoom(msg, &deadline);
}

// The message must not be null, since its size is counted. True means the message was taken, which
// includes being dropped by a stopping link; false leaves it untouched with the caller.
bool Connection::queueWithRoom(MsgPtr& msg, const Clock::time_point* deadline) {
  std::unique_lock<std::mutex> lock(sendMutex_);
  // The bounds are tested before the message is added, so one message may overshoot them: with one
  // byte less than 32 MiB queued, a 1 MiB message still enters, and the next producer waits. The
  // stop flags come first, since a queue nobody empties would never have room.
  auto ready = [this] {
    return flags_.rxStop.load() || flags_.txEnded.load() ||
           (sendQueueBytes_ < kLinkQueueByteLimit && sendQueue_.size() < kLinkQueueEntryLimit);
  };
  if (!deadline)
    sendSpace_.wait(lock, ready);
  else if (!sendSpace_.wait_until(lock, *deadline, ready))
    return false;
  if (flags_.rxStop.load() || flags_.txEnded.load()) {
    msg.reset();  // nobody will send it
    return true;
  }
  sendQueueBytes_ += msg->size();
  sendQueue_.push_back(std::move(msg));
  lock.unlock();
  sendCondition_.notify_one();
  return true;
}

void Connection::txThreadRoutine() {
  const bool optimizeIsoOut = application_ && application_->configReadBool("/General/OptimizeIsoOut", false);
  // Every message queued when the thread wakes goes out in one write, up to
  // these bounds, so a burst of small messages costs one system call.
  constexpr size_t kBatchEntries = 512;
  // Tested before each take, so the batch may pass 4 MiB by its last message. A single message
  // larger than that still goes out, as a batch of one.
  constexpr uint64_t kBatchBytes = 4u << 20;
  GrowBuffer frame;
  std::vector<MsgPtr> batch;
  batch.reserve(kBatchEntries);
  bool end = false;
  while (!end) {
    {
      std::unique_lock<std::mutex> lock(sendMutex_);
      sendCondition_.wait(lock, [this] { return !sendQueue_.empty(); });
      uint64_t bytes = 0;
      while (!sendQueue_.empty() && batch.size() < kBatchEntries && bytes < kBatchBytes) {
        MsgPtr msg = std::move(sendQueue_.front());
        sendQueue_.pop_front();
        // The null entry ends the loop only after the messages taken before it have been sent
        // below. Entries behind it stay in the queue.
        if (!msg) {
          end = true;
          break;
        }
        // Room is given back when a message leaves the queue, not when it has been written, so up
        // to one batch is in memory beyond the queue's own bounds.
        sendQueueBytes_ -= msg->size();
        bytes += msg->size();
        batch.push_back(std::move(msg));
      }
    }
    sendSpace_.notify_all();
    // Refused messages are squeezed out in place: kept is the next free slot, so with the second
    // of three refused, the third moves to index 1 and the batch shrinks to two.
    size_t kept = 0;
    for (auto& msg : batch) {
      // Widened to 64 bits before adding, because a body length near the 32-bit limit would wrap
      // to a small sum and pass the check.
      const uint64_t claimed = MSG_HEADER_SIZE + uint64_t{msg->bodyLength()};
      if (claimed > Transport::MAX_MESSAGE_SIZE) {
        // Refused before a byte went out: the stream is intact, so later
        // messages still go; only this one is lost.
        flags_.error = true;
        wxLogError("%s",
                   wxString::Format("Msg too big (%llu bytes) to send!", static_cast<unsigned long long>(claimed)));
        msg.reset();
        continue;
      }
      // Needs the option, an isochronous transfer and a clear top bit in byte 33. The transfer is
      // still sent to the server; the local completion comes in addition.
      const bool localCompletion = optimizeIsoOut && msg->type() == MSG_ISOCH_TRANSFER && (msg->u8(33) & 0x80) == 0;
      if (localCompletion) queueLocalCompletion(*msg);
      batch[kept++] = std::move(msg);
    }
    batch.resize(kept);
    // A failed write ends the thread for good. The batch is cleared below and what is still queued
    // is dropped by the close.
    if (!batch.empty() && !transport_->sendMsgs(batch.data(), batch.size(), frame)) break;
    batch.clear();
  }
  frame.release();
  // From here on queueWithRoom drops what it is given instead of waiting for a thread that has
  // gone.
  flags_.txEnded = true;
  sendSpace_.notify_all();
  batch.clear();
}

// Builds the completion from the transfer's own packet table, reporting each packet as fully done,
// and schedules it for the completion thread.
void Connection::queueLocalCompletion(const Msg& transfer) {
  // Only a transfer whose packet table lies inside its block is answered.
  const uint64_t body = transfer.bodyLength();
  const uint64_t n = transfer.u32(46);
  // The table starts 17 bytes into the body with 12 bytes per packet, so 8 packets need a body of
  // 17 + 96 = 113 bytes. The last test compares the claimed body with the block really held.
  if (body < 17 || n > 65535 || 17 + 12 * n > body || MSG_HEADER_SIZE + body > transfer.size()) {
    wxLogError("%s", wxString::Format("Connection %u isochronous transfer of %llu bytes with %llu packets not completed locally",
                                      connectionId_, static_cast<unsigned long long>(body),
                                      static_cast<unsigned long long>(n)));
    return;
  }
  // The body is 12 fixed bytes plus 12 per packet, which makes 108 for 8 packets. The bound on n
  // above keeps this far inside 32 bits.
  auto completion = std::make_unique<Msg>(MSG_ISOCH_COMPLETE, static_cast<uint32_t>(12 * n + 12), transfer.address());
  completion->putBytes(5, transfer.data() + 5, 20);
  uint32_t total = 0;
  for (uint64_t i = 0; i < n; ++i) {
    uint32_t length = transfer.u32(50 + 12 * i);
    // Each 12-byte entry gets the packet's length twice and then a zero. Entries start at 45 here
    // but at 50 in the transfer.
    completion->putU32(45 + 12 * i, length);
    completion->putU32(49 + 12 * i, length);
    completion->putU32(53 + 12 * i, 0);
    total += length;
  }
  completion->putU32(33, total);
  {
    std::lock_guard<std::mutex> lock(completionMutex_);
    // Started by the first completion, so links that never need one have no such thread. Only the
    // send thread gets here, so the close can trust the handle once it has joined that thread.
    if (!completionThread_.joinable())
      completionThread_ = ToolkitThread(&Connection::deliverLocalCompletionThreadRoutine, this);
    // Each entry is due 5 ms after it is queued. The clock is steady and entries go in under the
    // mutex, so the front one is due first and the delivery thread need look no further.
    completions_.emplace_back(Clock::now() + std::chrono::milliseconds(5), std::move(completion));
  }
  completionCondition_.notify_one();
}

void Connection::deliverLocalCompletionThreadRoutine() {
  std::unique_lock<std::mutex> lock(completionMutex_);
  for (;;) {
    if (completionStop_) break;
    if (completions_.empty()) {
      completionCondition_.wait(lock);
      continue;
    }
    auto due = completions_.front().first;
    if (Clock::now() < due) {
      completionCondition_.wait_until(lock, due);
      continue;
    }
    MsgPtr msg = std::move(completions_.front().second);
    completions_.pop_front();
    // Released for the hand-over, which may wait for room in the driver's queue; the send thread
    // must still be able to add completions meanwhile.
    lock.unlock();
    if (ClientDriver* driver = driver_.load()) driver->sendToDriver(std::move(msg), connectionId_);
    msg.reset();
    lock.lock();
  }
  completions_.clear();
}

void Connection::rxThreadRoutine() {
  while (!flags_.rxStop.load()) {
    MsgPtr msg = transport_->readMsg();
    if (!msg) break;
    dispatchMsg(std::move(msg));
  }
  flags_.rxEnded = true;
}

// Runs on the receive thread. Any message counts as a sign of life for the ping timeout. Ping
// replies and time requests are handled here even when a handler exists. Before there is a handler
// only the first hello reply is used, and other types are dropped.
void Connection::dispatchMsg(MsgPtr msg) {
  lastReceived_ = nowNs();
  const uint8_t type = msg->type();
  if (type == MSG_PING_REPLY) {
    handlePingReply(std::move(msg));
  } else if (type == MSG_TIME_REQUEST) {
    msg.reset();
    answerTimeRequest();
  } else if (ProtocolHandler* ph = protocolHandler_.load()) {
    ph->queueRxMsg(std::move(msg));
  } else if (type == MSG_HELLO_REPLY && (state_.load() & ConnectionEvent::kHelloDone) == 0) {
    handleHelloReply(std::move(msg));
  }
}

void Connection::answerTimeRequest() {
  // Carries the low 32 bits of the current time in seconds. Waiting for room here also stops
  // reading, so a server that keeps asking cannot grow the send queue without bound.
  sendWaiting(makeTimeReply(static_cast<uint32_t>(static_cast<uint64_t>(time(nullptr)))));
}

void Connection::handleHelloReply(MsgPtr msg) {
  // Stays held while bindToProtocolHandler waits for the main thread, so a main-thread handler
  // must not take stateMutex_, or both would wait for each other.
  std::lock_guard<std::mutex> lock(stateMutex_);
  bindToProtocolHandler(*msg);
  // Set even when the reply was refused or the handler declined, so a second hello reply is
  // ignored.
  state_ = state_.load() | ConnectionEvent::kHelloDone;
  postConnectionEvent();
  msg.reset();
}

void Connection::bindToProtocolHandler(const Msg& reply) {
  const int version = reply.u8(33);
  if (version != PROTOCOL_VERSION) {
    wxLogError("%s", wxString::Format("Protocol version %d is not handled. You need to upgrade your client AND server. "
                                      "Please visit %s to download",
                                      version, kDownloadSite));
    return;
  }
  const uint32_t body = reply.bodyLength();
  // Both tests are needed: the first makes sure the claimed body covers the fixed fields, the
  // second that the block received really holds the claimed body.
  if (body < kHelloReplyFixedBody || MSG_HEADER_SIZE + uint64_t{body} > reply.size()) {
    // Too short to hold its fixed fields: treated like a refused version.
    wxLogError("%s", wxString::Format("(TProtocolHandler) malformed msg %d (body %u bytes) dropped",
                                      int(MSG_HELLO_REPLY), body));
    return;
  }
  {
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    protocolVersion_ = PROTOCOL_VERSION;
    // An empty name in the reply leaves the present one alone.
    if (reply.u8(34) != 0) serverName_ = fromUtf8(reply.text(34, 128));
    serverSerial_ = fromUtf8(reply.text(162, 37));
    auto id = reply.bytes(201, 16);
    std::copy(id.begin(), id.end(), uuid_.begin());
    serverMajor_ = reply.u8(217);
    serverMinor_ = reply.u8(218);
    serverRevision_ = reply.u8(219);
    // From here the fields are optional, and a shorter reply leaves their defaults. Offsets count
    // from the message start with the body at 33, so body byte 188 is offset 220, and a body of
    // 444 ends at 477, just behind the 256-byte host name at 221.
    if (reply.bodyHas(188)) remoteAdmin_ = reply.u8(220) == 1;
    if (reply.bodyHas(444)) hostname_ = fromUtf8(reply.text(221, 256));
    if (reply.bodyHas(700)) interfaceName_ = fromUtf8(reply.text(477, 256));
    if (reply.bodyHas(718)) {
      skyReachAvailable_ = reply.flag(733);
      skyReachEnabled_ = reply.flag(734);
      auto sid = reply.bytes(735, 16);
      std::copy(sid.begin(), sid.end(), skyReachId_.begin());
    }
    if (reply.bodyHas(723)) {
      auto pin = reply.bytes(751, 4);
      std::copy(pin.begin(), pin.end(), skyReachPin_.begin());
    }
  }
  // Locked before the request is posted: the main thread needs this mutex to store the handler, so
  // it gets in only once the wait below has released it.
  std::unique_lock<std::mutex> lock(handlerMutex_);
  busPostInt(BUS_CREATE_PROTOCOL_HANDLER, connectionId_);
  handlerCondition_.wait(lock, [this] { return protocolHandler_.load() != nullptr || handlerDeclined_; });
}

// The flag is not taken back, so a creation request handled later makes no handler either.
void Connection::declineHandler() {
  std::lock_guard<std::mutex> lock(handlerMutex_);
  handlerDeclined_ = true;
  handlerCondition_.notify_all();
}

void Connection::handleCreateProtocolHandler(BusEvent& evt) {
  // The sign is tested because the cast drops the upper bits: -65535 would become 1 and match
  // connection 1.
  if (static_cast<uint16_t>(evt.GetInt()) != connectionId_ || evt.GetInt() < 0) {
    passOn(evt);
    return;
  }
  if (closeRequested_) {
    // Its close already ran on this thread and would never unbind a handler
    // made now: the hello finishes without one.
    declineHandler();
    return;
  }
  std::lock_guard<std::mutex> lock(handlerMutex_);
  // A repeated request must not replace a live handler, whose pointer the receive thread may be
  // using.
  if (protocolHandler_.load() || handlerDeclined_) return;
  const bool service = application_ && application_->isRunningAsService();
  // Owned by this connection through a plain atomic pointer, and deleted in closeThreadRoutine.
  protocolHandler_ = new ProtocolHandler(*this, driver_, service);
  handlerCondition_.notify_all();
}

// Pings, sleeps one interval, then checks the silence. With interval 3 and timeout 10, and nothing
// heard since second 0, the checks at 3, 6 and 9 pass and the one at 12 ends the link.
void Connection::serverPingThreadRoutine() {
  for (;;) {
    pingSent_ = nowNs();
    send(buildPing());
    {
      std::unique_lock<std::mutex> lock(pingMutex_);
      if (pingCondition_.wait_for(lock, std::chrono::seconds(pingInterval_), [this] { return pingStop_.load(); }))
        return;
    }
    // Both times are cut to whole seconds before subtracting, so the limit can be reached up to a
    // second early: last heard at 5.9 and now 15.1 gives 15 - 5 = 10.
    const int64_t nowSeconds = nowNs() / kNsPerSecond;
    const int64_t lastSeconds = lastReceived_.load() / kNsPerSecond;
    if (nowSeconds - lastSeconds >= pingTimeout_) break;
  }
  wxLogMessage("%s", wxString::Format("Server ping timeout, shutting down connection %u...", unsigned(connectionId_)));
  // The close is only requested here, because closeThreadRoutine joins this thread and it cannot
  // join itself.
  busPostInt(BUS_CLOSE_CONNECTION, connectionId_);
}

void Connection::handlePingReply(MsgPtr msg) {
  const int64_t now = nowNs();
  lastReceived_ = now;
  // Counted from the most recent ping sent. 250000 ns become 0.25 in the payload.
  const uint64_t elapsed = static_cast<uint64_t>(now - pingSent_.load());
  ConnectionLatencyStatisticPayload payload;
  payload.connectionId = connectionId_;
  // In fractions of a millisecond: a hub on the local network answers in
  // well under one, and a whole-millisecond figure would be 0, no sample.
  payload.latency = static_cast<float>(static_cast<double>(elapsed) / 1e6);
  payload.connectionName = serverName();
  busPost(BUS_CONNECTION_LATENCY, payload);
  msg.reset();
}

MsgPtr Connection::buildHello() {
  return makeHello(std::string(helloUserName().utf8_str()), std::string(helloComputerName().utf8_str()));
}

MsgPtr Connection::buildPing() { return makePing(); }

MsgPtr Connection::buildSetDebugLevelMsg(uint8_t level, const wxString& name) {
  return makeSetDebugLevel(level, std::string(name.utf8_str()));
}

void Connection::handleServerConfigChanged(BusEvent& evt) {
  passOn(evt);
  auto p = payloadAs<ServerConfigChangedEvent>(evt);
  if (!p) {
    logPayloadMismatch(evt, typeid(ServerConfigChangedEvent));
    return;
  }
  if (p->connectionId != connectionId_) return;
  {
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    serverName_ = p->serverName;
    skyReachAvailable_ = p->skyReachAvailable;
    skyReachEnabled_ = p->skyReachEnabled;
    skyReachId_ = p->skyReachId;
  }
  // Called after the block has released fieldsMutex_, which postConnectionEvent takes itself;
  // inside the block it would deadlock.
  postConnectionEvent();
}

void Connection::handleSetDebugLevel(BusEvent& evt) {
  passOn(evt);
  auto p = payloadAs<SetDebugLevelPayload>(evt);
  if (!p) {
    logPayloadMismatch(evt, typeid(SetDebugLevelPayload));
    return;
  }
  // The payload is not matched against a connection id, so each connection that receives the event
  // tells its own server.
  send(buildSetDebugLevelMsg(p->level, p->name));
}

void Connection::handleCloseConnection(BusEvent& evt) {
  passOn(evt);
  const int target = evt.GetInt();
  // -1 addresses every connection; this is what closeAllConnections posts.
  if (target != -1 && target != connectionId_) return;
  if (closeRequested_) return;
  closeRequested_ = true;
  // Done here because the handlers belong to the main thread, while the rest of the close runs on
  // another one.
  if (ProtocolHandler* ph = protocolHandler_.load()) ph->unbindBusHandlers();
  if (closeStarted_.exchange(true)) return;
  // A separate thread, since the close waits for the receive thread, which may itself be waiting
  // for the main thread to answer its handler request.
  closeThread_ = ToolkitThread(&Connection::closeThreadRoutine, this);
}

// First lets go of everything a thread could be blocked on, then joins. It must run without
// stateMutex_ until the joins are done, since the receive thread may hold that mutex while it
// waits.
void Connection::closeThreadRoutine() {
  // The connect thread may still be starting the others, so their handles are settled only after
  // this join.
  if (connectThread_.joinable()) connectThread_.join();
  // The receive thread looks at rxStop only between messages and may be inside readMsg, so the
  // transport is closed before that thread is joined.
  transport_->close();
  flags_.rxStop = true;
  {
    // Locked and released with nothing inside: a producer that tested rxStop just before it was
    // set is asleep by the time the lock is had, so the notify reaches it.
    std::lock_guard<std::mutex> lock(sendMutex_);
  }
  sendSpace_.notify_all();
  if (ProtocolHandler* ph = protocolHandler_.load()) ph->releaseProducers();
  // The handler's thread and the completion thread may wait for room in the
  // driver's queue, which only the driver empties.
  if (ClientDriver* driver = driver_.load()) driver->releaseConnection(connectionId_);
  if (rxThread_.joinable()) rxThread_.join();
  {
    std::lock_guard<std::mutex> lock(pingMutex_);
    pingStop_ = true;
  }
  pingCondition_.notify_all();
  if (pingThread_.joinable()) pingThread_.join();
  if (txThread_.joinable()) {
    // The send thread sleeps until the queue has an entry, and the null both wakes and ends it. If
    // it ended earlier, the null stays queued until the clear below.
    send(nullptr);
    txThread_.join();
  }
  {
    // Comes after the send thread's join, because that thread could otherwise still start the
    // completion thread.
    std::lock_guard<std::mutex> lock(completionMutex_);
    completionStop_ = true;
  }
  completionCondition_.notify_all();
  if (completionThread_.joinable()) completionThread_.join();
  // The pointer is emptied first, so hasProtocolHandler and other readers stop finding the
  // handler. The null message then ends its thread, which must be joined before the delete.
  if (ProtocolHandler* ph = protocolHandler_.exchange(nullptr)) {
    ph->queueRxMsg(nullptr);
    ph->joinRxThread();
    delete ph;
  }
  logThrottle_.flush();
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    transport_->releaseBuffers();
    state_ = ConnectionEvent::kClosed;
  }
  {
    std::lock_guard<std::mutex> lock(sendMutex_);
    sendQueue_.clear();
    sendQueueBytes_ = 0;
  }
  closeDone_ = true;
  // Last, because the manager answers kClosed by deleting this object; the destructor joins
  // closeThread_, so this call can still return.
  postConnectionEvent();
}

// Copies the fields under the lock and posts after releasing it. The caller may hold stateMutex_
// but not fieldsMutex_.
void Connection::postConnectionEvent() {
  ConnectionEvent e;
  {
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    e.serverName = serverName_;
    e.interfaceName = interfaceName_;
    e.hostname = hostname_;
    e.serverSerial = serverSerial_;
    e.serverMajor = serverMajor_;
    e.serverMinor = serverMinor_;
    e.serverRevision = serverRevision_;
    e.remoteAdmin = remoteAdmin_;
    e.uuid = uuid_;
    e.skyReachAvailable = skyReachAvailable_;
    e.skyReachEnabled = skyReachEnabled_;
    e.skyReachId = skyReachId_;
    e.skyReachPin = skyReachPin_;
  }
  e.host = transport_->getHost();
  e.port = transport_->getPort();
  e.secure = transport_->isSecure();
  e.transportId = transport_->getTransportId();
  e.error = flags_.error.load();
  e.connectionId = connectionId_;
  e.state = state_.load();
  e.connectedTime = connectedTime_.load();
  busPost(BUS_CONNECTION_CHANGED, e);
}

bool Connection::hasServerSerial(const wxString& text) const {
  std::lock_guard<std::mutex> lock(fieldsMutex_);
  return serverSerial_ == text;
}

bool Connection::matchesHostPort(const wxString& host, int port) const {
  return port == transport_->getPort() && host == transport_->getHost();
}

bool Connection::matchesHostnamePort(const wxString& text, int port) const {
  if (port != transport_->getPort()) return false;
  // Copied out so the lock is gone before getPeerAddressString takes the same mutex, which is not
  // recursive.
  wxString hostname;
  {
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    hostname = hostname_;
  }
  // Without a host name from the server the configured host is compared. Once one is known, only
  // that name or the peer address matches.
  if (hostname.empty()) return text == transport_->getHost();
  return text == hostname || text == getPeerAddressString();
}

wxString Connection::getPeerAddressString() const {
  std::lock_guard<std::mutex> lock(fieldsMutex_);
  // Builds a new string from the characters, so the caller's copy shares no buffer with a field
  // that another thread may assign. The other text getters do the same.
  return wxString(peerAddress_.wc_str());
}

void Connection::getUuid(uint8_t out[16]) const {
  std::lock_guard<std::mutex> lock(fieldsMutex_);
  std::memcpy(out, uuid_.data(), 16);
}

std::array<uint8_t, 16> Connection::uuid() const {
  std::lock_guard<std::mutex> lock(fieldsMutex_);
  return uuid_;
}

wxString Connection::serverSerial() const {
  std::lock_guard<std::mutex> lock(fieldsMutex_);
  return wxString(serverSerial_.wc_str());
}

wxString Connection::serverName() const {
  std::lock_guard<std::mutex> lock(fieldsMutex_);
  return wxString(serverName_.wc_str());
}

wxString Connection::interfaceName() const {
  std::lock_guard<std::mutex> lock(fieldsMutex_);
  return wxString(interfaceName_.wc_str());
}

std::array<uint8_t, 3> Connection::serverVersion() const {
  std::lock_guard<std::mutex> lock(fieldsMutex_);
  // Read under one lock, so the three numbers belong to the same reply.
  return {serverMajor_, serverMinor_, serverRevision_};
}

bool Connection::hasSkyreachId(const std::array<uint8_t, 16>& id) const {
  std::lock_guard<std::mutex> lock(fieldsMutex_);
  // A matching id is not enough while the feature is unavailable or switched off.
  return skyReachAvailable_ && skyReachEnabled_ && skyReachId_ == id;
}

}  // namespace tw
