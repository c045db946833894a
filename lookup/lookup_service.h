#pragma once
// A lookup service is one way of finding USB servers. Each hands every server
// it finds to the connection manager as a ready Transport on the bus, and is
// started, stopped and refreshed by name through BUS_LOOKUP_STATE_CONTROL.
#include <atomic>
#include <mutex>
#include <thread>

#include <wx/event.h>
#include <wx/string.h>

#include "common/bus.h"

namespace tw {

class Application;
class Transport;

class LookupService : public wxEvtHandler {
 public:
  enum class State { Running, Stopped };

  LookupService(Application* application, const wxString& name, const wxString& description);
  ~LookupService() override;
  LookupService(const LookupService&) = delete;
  LookupService& operator=(const LookupService&) = delete;

  // Unbinds the service's bus handlers; a service with threads stops them first.
  virtual void shutdown();
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void refresh() = 0;

  // Posts BUS_SERVER_FOUND; the transport goes with the event. Any thread.
  void postFoundServer(Transport* transport, const wxString& serverName);

  const wxString& name() const { return name_; }
  // Whether the service counts as running (a listener that failed to come
  // up still does, until it is stopped).
  bool isRunning() {
    std::lock_guard<std::mutex> lock(lock_);
    return state_ == State::Running;
  }
  const wxString& description() const { return description_; }

 protected:
  Application* application() const { return application_; }

  // Guarded by lock_ in start, stop and refresh of the services with a worker.
  State state_ = State::Stopped;
  std::mutex lock_;
  std::thread worker_;
  // Read by the worker between its waits, set by the main thread.
  std::atomic<bool> stopFlag_{false};

 private:
  void handleLookupStateControl(BusEvent& evt);

  wxString name_;
  wxString description_;
  Application* application_;
  bool bound_ = false;
};

}  // namespace tw
