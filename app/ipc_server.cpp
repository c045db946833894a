#include "app/ipc_server.h"

#include <condition_variable>

#include <wx/log.h>

#include "app/bus_guard.h"
#include "common/bus_values.h"
#include "app/local_application.h"
#include "platform/ipc.h"

namespace tw {

namespace {
const char* const kShuttingDown = "ERROR: client is shutting down";
}

WindowsIPCServer::WindowsIPCServer(LocalApplication& app, bool service, std::string path)
    : app_(app), service_(service), path_(std::move(path)) {
  bind();
}

WindowsIPCServer::~WindowsIPCServer() { stop(); }

void WindowsIPCServer::bind() {
  busBind(BUS_DEVICE_CHANGED, this, &WindowsIPCServer::handleDeviceChanged);
  busBind(BUS_IPC_REQUEST, this, &WindowsIPCServer::handleIpcRequest);
  busBind(BUS_REVERSE_CLIENTS_LIST, this, &WindowsIPCServer::handleReverseClientsList);
  bound_ = true;
}

void WindowsIPCServer::unbind() {
  if (!bound_) return;
  busUnbind(BUS_DEVICE_CHANGED, this, &WindowsIPCServer::handleDeviceChanged);
  busUnbind(BUS_IPC_REQUEST, this, &WindowsIPCServer::handleIpcRequest);
  busUnbind(BUS_REVERSE_CLIENTS_LIST, this, &WindowsIPCServer::handleReverseClientsList);
  bound_ = false;
}

bool WindowsIPCServer::start() {
  if (path_.empty()) {
    wxLogError("Create pipe failed, error %u (%s)", platform::ERROR_FILE_NOT_FOUND,
               platform::systemMessage(platform::ERROR_FILE_NOT_FOUND));
    return false;
  }
  // Callers of other users reach a service socket through its group: root's.
  long group = service_ ? 0 : -1;
  socket_ = std::make_unique<platform::IpcSocketServer>(
      path_, group,
      [this](const std::string& request) {
        return std::string(processRequest(wxString::FromUTF8(request.c_str())).utf8_str());
      },
      [](const std::string& line) {
        // Logged from the caller's thread; the toolkit hands it to the target.
        wxLogError("%s", wxString::FromUTF8(line.c_str()));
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
  unbind();
  {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    stopping_ = true;
    // Nothing on the bus will answer these any more.
    for (SyncClass* sync : pending_) {
      std::lock_guard<std::mutex> syncLock(*sync->mutex);
      if (!sync->done) {
        sync->reply = kShuttingDown;
        sync->done = true;
        sync->condition->notify_all();
      }
    }
  }
  if (socket_) {
    socket_->stop();
    socket_.reset();
  }
}

wxString WindowsIPCServer::processRequest(const wxString& request) {
  std::mutex mutex;
  std::condition_variable condition;
  SyncClass sync;
  sync.mutex = &mutex;
  sync.condition = &condition;
  {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    if (stopping_) return kShuttingDown;
    pending_.push_back(&sync);
  }
  IPCRequestPayload payload;
  payload.sync = &sync;
  payload.request = request;
  bool posted = BusGuard::instance().post([&] { busPost(BUS_IPC_REQUEST, payload); });
  wxString reply;
  {
    std::unique_lock<std::mutex> lock(mutex);
    if (posted) condition.wait(lock, [&] { return sync.done; });
    reply = sync.done ? sync.reply : wxString(kShuttingDown);
  }
  std::lock_guard<std::mutex> lock(pendingMutex_);
  pending_.remove(&sync);
  return reply;
}

size_t WindowsIPCServer::waitingRequests() {
  std::lock_guard<std::mutex> lock(pendingMutex_);
  return pending_.size();
}

void WindowsIPCServer::handleIpcRequest(BusEvent& evt) {
  passOn(evt);
  auto request = payloadAs<IPCRequestPayload>(evt);
  if (!request || !request->sync) {
    logPayloadMismatch(evt, typeid(IPCRequestPayload));
    return;
  }
  const SyncClass* sync = request->sync;
  // A request that stop() already answered is no longer ours to touch.
  {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    bool known = false;
    for (SyncClass* s : pending_) known = known || s == sync;
    if (!known) return;
  }
  request->reply(interpret(request->request));
}

wxString WindowsIPCServer::interpret(const wxString& request) {
  if (request == "IS SERVICE") return service_ ? "TRUE" : "FALSE";
  if (request == "SHOW") {
    busPost(BUS_SHOW_MAIN_WINDOW);
    return "OK";
  }
  if (request == "EXIT") {
    busPost(BUS_APP_EXIT_REQUEST, exitRequest(false));
    return "OK";
  }
  if (request == "DELETE_CONFIG_ON_EXIT") {
    app_.deleteConfigOnExit = true;
    return "OK";
  }
  return wxString::Format("ERROR: Unknown IPC request \"%s\"", request);
}

void WindowsIPCServer::handleDeviceChanged(BusEvent& evt) { passOn(evt); }

void WindowsIPCServer::handleReverseClientsList(BusEvent& evt) { passOn(evt); }

}  // namespace tw
