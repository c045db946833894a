#pragma once
// The client's pipe server: callers' requests are answered on the main thread
// through BUS_IPC_REQUEST, one at a time, while the caller's thread waits.
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include <wx/string.h>

#include "common/bus.h"
#include "common/request_wait.h"

namespace tw::platform {
class IpcSocketServer;
}

namespace tw {

class LocalApplication;

class WindowsIPCServer {
 public:
  // service: what "IS SERVICE" answers; path: the socket to listen on.
  WindowsIPCServer(LocalApplication& app, bool service, std::string path);
  ~WindowsIPCServer();
  WindowsIPCServer(const WindowsIPCServer&) = delete;
  WindowsIPCServer& operator=(const WindowsIPCServer&) = delete;

  bool start();
  // Unbinds, answers every request still waiting, cuts the callers off and
  // joins every thread; the object may then be deleted.
  void stop();

  // On a caller's thread: hands the request to the main thread and waits.
  wxString processRequest(const wxString& request);
  // Requests handed to the main thread and not answered yet.
  size_t waitingRequests();

  // On the main thread: the answer to one command.
  wxString interpret(const wxString& request);

 private:
  void handleIpcRequest(BusEvent& evt);
  void handleDeviceChanged(BusEvent& evt);
  void handleReverseClientsList(BusEvent& evt);
  void bind();
  void unbind();

  LocalApplication& app_;
  bool service_;
  std::string path_;
  std::unique_ptr<platform::IpcSocketServer> socket_;
  bool bound_ = false;
  std::mutex pendingMutex_;
  bool stopping_ = false;
  std::list<SyncClass*> pending_;
};

}  // namespace tw
