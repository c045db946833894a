#pragma once
// Posts that must wait: the delayed automatic use, the bind retry and the port
// power-on after a power cycle. One thread keeps them ordered by due time and
// runs each through the bus guard, so nothing is posted once the application is
// going away. Entries are never merged: two requests for one device give two
// posts.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>
#include <mutex>
#include <thread>

namespace tw {

class DelayedPoster {
 public:
  using Clock = std::chrono::steady_clock;
  // manual: no thread; time moves only by advance() (tests).
  explicit DelayedPoster(bool manual = false);
  ~DelayedPoster();
  DelayedPoster(const DelayedPoster&) = delete;
  DelayedPoster& operator=(const DelayedPoster&) = delete;

  // Runs post through the bus guard after delay; false (and logged by the
  // caller) when the scheduler is stopped or cannot run.
  bool schedule(std::chrono::milliseconds delay, std::function<void()> post);
  // Drops every pending entry and joins the thread; later schedules fail.
  void stop();

  // Manual mode: moves the clock on and runs what became due, in due order.
  void advance(std::chrono::milliseconds by);
  // Delays of the pending entries, from now, earliest first.
  std::vector<std::chrono::milliseconds> pendingDelays();
  size_t pendingCount();

 private:
  Clock::time_point now();
  void run();

  const bool manual_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::multimap<Clock::time_point, std::function<void()>> entries_;
  Clock::time_point manualNow_;
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace tw
