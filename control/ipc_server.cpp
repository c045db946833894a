#include "control/ipc_server.h"

#include <chrono>
#include <cwctype>
#include <vector>

#include <wx/log.h>

#include "app/bus_guard.h"
#include "app/local_application.h"
#include "common/bus_values.h"
#include "common/device_event.h"
#include "common/utils.h"
#include "platform/ipc.h"

namespace tw {

const char* const kIpcShuttingDown = "ERROR: client is shutting down";

namespace {

constexpr auto kWaitSlice = std::chrono::milliseconds(3000);

bool isTrimmable(wxUniChar c) {
  const auto v = c.GetValue();
  return v <= 126 && std::iswspace(static_cast<wint_t>(v));
}

wxString trimmed(const wxString& text) {
  size_t begin = 0, end = text.length();
  while (begin < end && isTrimmable(text[begin])) ++begin;
  while (end > begin && isTrimmable(text[end - 1])) --end;
  return text.Mid(begin, end - begin);
}

// Everything after the n-th comma; empty when the text has fewer.
wxString afterComma(const wxString& text, int n) {
  size_t at = 0;
  for (int i = 0; i < n; ++i) {
    size_t comma = text.find(',', at);
    if (comma == wxString::npos) return wxString();
    at = comma + 1;
  }
  return text.Mid(at);
}

}  // namespace

IpcRequest parseIpcRequest(const wxString& text) {
  IpcRequest r;
  const wxString whole = trimmed(text);
  // Trailing commas add no field; an empty field between two commas is one.
  wxString body = whole;
  while (!body.empty() && body.Last() == ',') body.RemoveLast();
  std::vector<wxString> fields;
  size_t at = 0;
  while (true) {
    size_t comma = body.find(',', at);
    fields.push_back(body.Mid(at, comma == wxString::npos ? wxString::npos : comma - at));
    if (comma == wxString::npos) break;
    at = comma + 1;
  }
  r.command = trimmed(fields[0]).Upper();
  if (fields.size() > 1) r.arg1 = fields[1];
  if (fields.size() > 2) r.arg2 = fields[2];
  if (fields.size() > 3) r.arg3 = fields[3];
  r.hasThirdField = fields.size() >= 3;
  if (r.command == "EVT")
    r.tail = afterComma(whole, 1);
  else if (r.command == "CONFIG_WRITE_STRING")
    r.tail = afterComma(whole, 2);
  else if (r.command == "CONFIG_READ_STRING" && r.hasThirdField)
    r.tail = afterComma(whole, 2);
  return r;
}

// ---- the server object ------------------------------------------------------

IPCServer::IPCServer(LocalApplication& app, bool isService) : application(app), isService_(isService) {
  bind();
}

IPCServer::~IPCServer() { unbind(); }

void IPCServer::bind() {
  busBind(BUS_DEVICE_CHANGED, this, &IPCServer::handleDeviceChangedForWaits);
  busBind(BUS_IPC_REQUEST, this, &IPCServer::handleIPCRequest);
  busBind(BUS_REVERSE_CLIENTS_LIST, this, &IPCServer::handleReverseClientsListForWaits);
  busBind(BUS_BIND_ACK, this, &IPCServer::handleBindAckForWaits);
  bound_ = true;
}

void IPCServer::unbind() {
  if (!bound_) return;
  busUnbind(BUS_DEVICE_CHANGED, this, &IPCServer::handleDeviceChangedForWaits);
  busUnbind(BUS_IPC_REQUEST, this, &IPCServer::handleIPCRequest);
  busUnbind(BUS_REVERSE_CLIENTS_LIST, this, &IPCServer::handleReverseClientsListForWaits);
  busUnbind(BUS_BIND_ACK, this, &IPCServer::handleBindAckForWaits);
  bound_ = false;
}

void IPCServer::stop() { unbind(); }

wxString IPCServer::processRequest(const wxString& request) {
  std::mutex mutex;
  std::condition_variable condition;
  SyncClass sync;
  sync.mutex = &mutex;
  sync.condition = &condition;
  {
    std::lock_guard<std::mutex> lock(syncListMutex_);
    if (shuttingDown_) return kIpcShuttingDown;
    waitingSyncs_.push_back(&sync);
  }
  IPCRequestPayload payload;
  payload.sync = &sync;
  payload.request = request;
  wxString reply;
  ListenFor* wait = nullptr;
  {
    // Locked before the post: the reply cannot come before this thread waits.
    std::unique_lock<std::mutex> lock(mutex);
    bool posted = BusGuard::instance().post([&] { busPost(BUS_IPC_REQUEST, payload); });
    if (posted) condition.wait(lock, [&] { return sync.done; });
    reply = sync.done ? sync.reply : wxString(kIpcShuttingDown);
    wait = sync.wait;
  }
  {
    std::lock_guard<std::mutex> lock(syncListMutex_);
    waitingSyncs_.remove(&sync);
  }
  if (!wait) return reply;
  {
    std::unique_lock<std::mutex> lock(wait->mutex);
    // Each wake-up that is not a time-out starts a new wait of the full slice.
    while (!wait->done) {
      if (wait->condition.wait_for(lock, kWaitSlice) == std::cv_status::timeout) {
        reply = wait->timeoutReply;
        break;
      }
    }
    if (wait->done && wait->listWait) reply = wait->reply;
    if (wait->done && wait->failed) reply = wait->timeoutReply;
    if (wait->cancelled) reply = kIpcShuttingDown;
  }
  removeListenFor(wait);
  return reply;
}

void IPCServer::handleIPCRequest(BusEvent& evt) {
  passOn(evt);
  auto request = payloadAs<IPCRequestPayload>(evt);
  if (!request || !request->sync || !request->sync->mutex || !request->sync->condition) {
    logPayloadMismatch(evt, typeid(IPCRequestPayload));
    return;
  }
  SyncClass* sync = request->sync;
  {
    // Only a request still waiting is ours to answer: stop may have answered
    // it already, and its thread may be gone.
    std::lock_guard<std::mutex> lock(syncListMutex_);
    if (shuttingDown_) return;
    bool known = false;
    for (SyncClass* s : waitingSyncs_) known = known || s == sync;
    if (!known) return;
  }
  ListenFor* wait = nullptr;
  wxString reply = interpret(request->request, &wait);
  std::lock_guard<std::mutex> lock(*sync->mutex);
  sync->wait = wait;
  sync->reply = reply;
  sync->done = true;
  sync->condition->notify_all();
}

wxString IPCServer::interpret(const wxString& request, ListenFor** wait) {
  *wait = nullptr;
  const IpcRequest parsed = parseIpcRequest(request);
  // Nothing of a request is logged: "USE" may carry a device password.
  if (const CommandEntry* c = findCommand(parsed.command)) return (this->*c->run)(parsed, wait);
  return wxString::Format("ERROR: Unknown IPC request \"%s\"", request);
}

size_t IPCServer::waitingRequests() {
  std::lock_guard<std::mutex> lock(syncListMutex_);
  return waitingSyncs_.size();
}

size_t IPCServer::pendingWaits() {
  std::lock_guard<std::mutex> lock(waitListMutex_);
  return pendingWaits_.size();
}

void IPCServer::answerEverythingWaiting() {
  {
    std::lock_guard<std::mutex> lock(syncListMutex_);
    shuttingDown_ = true;
    for (SyncClass* sync : waitingSyncs_) {
      std::lock_guard<std::mutex> syncLock(*sync->mutex);
      if (sync->done) continue;
      sync->reply = kIpcShuttingDown;
      sync->done = true;
      sync->condition->notify_all();
    }
  }
  std::lock_guard<std::mutex> lock(waitListMutex_);
  for (ListenFor* wait : pendingWaits_) {
    std::lock_guard<std::mutex> waitLock(wait->mutex);
    wait->cancelled = true;
    wait->done = true;
    wait->condition.notify_all();
  }
}

// ---- addresses ----------------------------------------------------------------

namespace {

// An unsigned decimal of at most max: leading blanks, then digits to the
// very end; a sign of either kind is refused.
bool parseUnsigned(const wxString& text, uint64_t max, uint64_t& out) {
  size_t i = 0;
  const size_t n = text.length();
  while (i < n && isTrimmable(text[i])) ++i;
  if (i == n) return false;
  uint64_t value = 0;
  for (; i < n; ++i) {
    const auto c = text[i].GetValue();
    if (c < '0' || c > '9') return false;
    const uint64_t digit = c - '0';
    if (value > (max - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

}  // namespace

int IPCServer::findConnectionIdByHostname(const wxString& hostname) {
  std::lock_guard<std::mutex> lock(application.modelMutex);
  for (const auto& entry : application.connectionStates) {
    const ConnectionEvent* server = entry.second ? entry.second->latestEvent.get() : nullptr;
    // As the reports show it, so that every address they print is read back.
    if (server && server->hostname.length() == hostname.length() &&
        blankControls(server->hostname).CmpNoCase(blankControls(hostname)) == 0)
      return entry.first;
  }
  return -1;
}

bool IPCServer::parseDeviceAddress(const wxString& text, uint32_t& address, uint16_t& connectionId) {
  const size_t dot = text.rfind('.');
  if (dot != wxString::npos) {
    uint64_t value = 0;
    if (!parseUnsigned(text.Mid(dot + 1), UINT32_MAX, value)) return false;
    const int id = findConnectionIdByHostname(text.Left(dot));
    if (id < 0) return false;
    address = static_cast<uint32_t>(value);
    connectionId = static_cast<uint16_t>(id);
    return true;
  }
  uint64_t value = 0;
  if (!parseUnsigned(text, UINT64_MAX, value)) return false;
  address = static_cast<uint32_t>(value);
  connectionId = static_cast<uint16_t>(value >> 32);
  return true;
}

// ---- waits ----------------------------------------------------------------------

ListenFor* IPCServer::listenForDevice(uint32_t address, uint16_t connectionId, uint32_t wantedState) {
  auto* wait = new ListenFor;
  wait->address = address;
  wait->connectionId = connectionId;
  wait->wantedState = wantedState;
  std::lock_guard<std::mutex> lock(waitListMutex_);
  pendingWaits_.push_back(wait);
  return wait;
}

ListenFor* IPCServer::listenForReverseClients(const wxString& serverSerial) {
  auto* wait = new ListenFor;
  wait->serverSerial = serverSerial;
  wait->listWait = true;
  std::lock_guard<std::mutex> lock(waitListMutex_);
  pendingWaits_.push_back(wait);
  return wait;
}

void IPCServer::removeListenFor(ListenFor* wait) {
  {
    std::lock_guard<std::mutex> lock(waitListMutex_);
    pendingWaits_.remove(wait);
  }
  delete wait;
}

void IPCServer::handleDeviceChangedForWaits(BusEvent& evt) {
  passOn(evt);
  const DeviceEvent* device = evt.payloadPtr<DeviceEvent>();
  if (!device) return;
  const bool inUse = (device->state & DeviceEvent::kInUse) != 0;
  const bool byUs = device->boundConnectionUUID == device->connectionUUID;
  std::lock_guard<std::mutex> lock(waitListMutex_);
  for (ListenFor* wait : pendingWaits_) {
    if (wait->listWait || wait->address != device->address || wait->connectionId != device->connectionId) continue;
    const bool complete = inUse ? (wait->wantedState == 0 && byUs) : wait->wantedState == 1;
    if (!complete) continue;
    std::lock_guard<std::mutex> waitLock(wait->mutex);
    wait->done = true;
    wait->condition.notify_all();
  }
}

void IPCServer::handleBindAckForWaits(BusEvent& evt) {
  passOn(evt);
  const BindAckEvent* ack = evt.payloadPtr<BindAckEvent>();
  // Result 1 (an error, or no local address to plug the device in at) ends
  // the use; the others keep the wait, as a password may still get a grant.
  if (!ack || ack->result != 1) return;
  std::lock_guard<std::mutex> lock(waitListMutex_);
  for (ListenFor* wait : pendingWaits_) {
    if (wait->listWait || wait->wantedState != 0 || wait->address != ack->address ||
        wait->connectionId != ack->connectionId)
      continue;
    std::lock_guard<std::mutex> waitLock(wait->mutex);
    wait->failed = true;
    wait->done = true;
    wait->condition.notify_all();
  }
}

void IPCServer::handleReverseClientsListForWaits(BusEvent& evt) {
  passOn(evt);
  const ListReverseClientsAckPayload* list = evt.payloadPtr<ListReverseClientsAckPayload>();
  if (!list) return;
  std::lock_guard<std::mutex> lock(waitListMutex_);
  for (ListenFor* wait : pendingWaits_) {
    if (!wait->listWait || wait->serverSerial != list->serverSerial) continue;
    std::lock_guard<std::mutex> waitLock(wait->mutex);
    wait->reply = list->list;
    wait->done = true;
    wait->condition.notify_all();
  }
}

// ---- the transport ------------------------------------------------------------------

std::unique_ptr<PipeServer> makeWindowsIPCServer(LocalApplication& app, bool service, const std::string& path) {
  return std::make_unique<WindowsIPCServer>(app, service, path);
}

WindowsIPCServer::WindowsIPCServer(LocalApplication& app, bool service, std::string path)
    : IPCServer(app, service), path_(std::move(path)) {}

WindowsIPCServer::~WindowsIPCServer() { WindowsIPCServer::stop(); }

bool WindowsIPCServer::start() {
  if (path_.empty()) {
    wxLogError("Create pipe failed, error %u (%s)", platform::ERROR_FILE_NOT_FOUND,
               platform::systemMessage(platform::ERROR_FILE_NOT_FOUND));
    return false;
  }
  long group = -1;
  if (isService()) {
    // Members of this group may do everything the service can.
    const wxString name = application.configReadString("/General/IPCGroup", "");
    gid_t gid = 0;
    if (platform::resolveIpcGroup(std::string(name.utf8_str()), gid)) {
      group = static_cast<long>(gid);
    } else {
      wxLogWarning("No group \"%s\" (/General/IPCGroup); %s keeps its own group", name,
                   wxString::FromUTF8(path_.c_str()));
      group = static_cast<long>(::getegid());
    }
  }
  socket_ = std::make_unique<platform::IpcSocketServer>(
      path_, group,
      [this](const std::string& request) {
        // Whole, a zero byte inside too, so that a command can refuse it.
        return std::string(processRequest(wxString::FromUTF8(request.data(), request.size())).utf8_str());
      },
      [](platform::IpcSocketServer::LogLevel level, const std::string& line) {
        // Logged from the pipe's threads; the toolkit hands it to the target.
        const wxString text = wxString::FromUTF8(line.c_str());
        switch (level) {
          case platform::IpcSocketServer::LogLevel::Error: wxLogError("%s", text); break;
          case platform::IpcSocketServer::LogLevel::Warning: wxLogWarning("%s", text); break;
          case platform::IpcSocketServer::LogLevel::Message: wxLogMessage("%s", text); break;
        }
      });
  platform::ErrorCode error = 0;
  if (!socket_->start(&error)) {
    wxLogError("Create pipe failed, error %u (%s)", error, platform::systemMessage(error));
    socket_.reset();
    return false;
  }
  return true;
}

void WindowsIPCServer::stop() {
  // A handler may be waiting for the main thread, which is this one: answer
  // it before joining it, and let it write that answer before cutting it off.
  IPCServer::stop();
  if (socket_) socket_->stopListening();
  answerEverythingWaiting();
  if (socket_) {
    socket_->finishStop(std::chrono::milliseconds(1000));
    socket_.reset();
  }
}

}  // namespace tw
