#pragma once
// Turns the service's client-state report into the connection and device
// events the window is driven by: once a second it asks for the report and
// posts one event for each element that is new or changed since the last one,
// and one for each that has gone.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <wx/string.h>

#include "control/frontend/pipe_application.h"

namespace tinyxml2 {
class XMLDocument;
}

namespace tw {

constexpr int SERVICE_GUI_POLL_INTERVAL_S = 1;

class StatePoller {
 public:
  struct Deps {
    PipeSend send;
    // The service is lost: the text of the box the user must see. Called on
    // the poll thread, once; the loop has ended by then.
    std::function<void(const wxString& text)> onLoss;
    std::chrono::milliseconds interval{SERVICE_GUI_POLL_INTERVAL_S * 1000};
  };
  explicit StatePoller(Deps deps);
  ~StatePoller();
  StatePoller(const StatePoller&) = delete;
  StatePoller& operator=(const StatePoller&) = delete;

  void start();
  // Wakes the sleep and joins the thread; safe to call more than once.
  void stop();

  // Compares one reply with the kept report and posts the differences.
  // False when the reply is no report: the kept state is dropped and onLoss
  // told. The poll thread alone calls it (tests call it instead of the thread).
  bool applyServiceState(const std::string& reply);

 private:
  void pollServiceThreadRoutine();
  // One request and its handling; false ends the loop.
  bool pollOnce();

  Deps deps_;
  std::unique_ptr<tinyxml2::XMLDocument> previous_;
  std::string previousText_;
  bool tooLargeNoticed_ = false;
  std::mutex stopMutex_;
  std::condition_variable stopWake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tw
