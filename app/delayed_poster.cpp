#include "app/delayed_poster.h"

#include <system_error>
#include <vector>

#include <wx/log.h>

#include "app/bus_guard.h"

namespace tw {

DelayedPoster::DelayedPoster(bool manual) : manual_(manual), manualNow_(Clock::time_point{}) {}

DelayedPoster::~DelayedPoster() { stop(); }

DelayedPoster::Clock::time_point DelayedPoster::now() { return manual_ ? manualNow_ : Clock::now(); }

bool DelayedPoster::schedule(std::chrono::milliseconds delay, std::function<void()> post) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopped_) return false;
  if (!manual_ && !thread_.joinable()) {
    try {
      thread_ = std::thread(&DelayedPoster::run, this);
    } catch (const std::system_error&) {
      return false;
    }
  }
  // multimap keeps equal due times in insertion order.
  entries_.emplace(now() + delay, std::move(post));
  lock.unlock();
  wake_.notify_one();
  return true;
}

void DelayedPoster::stop() {
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    entries_.clear();
    worker = std::move(thread_);
  }
  wake_.notify_one();
  if (worker.joinable()) worker.join();
}

void DelayedPoster::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopped_) {
    if (entries_.empty()) {
      wake_.wait(lock);
      continue;
    }
    auto first = entries_.begin();
    // A copy: the entry may be gone when the wait ends.
    const Clock::time_point due = first->first;
    if (due > Clock::now()) {
      wake_.wait_until(lock, due);
      continue;
    }
    std::function<void()> post = std::move(first->second);
    entries_.erase(first);
    lock.unlock();
    BusGuard::instance().post(post);
    lock.lock();
  }
}

void DelayedPoster::advance(std::chrono::milliseconds by) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    manualNow_ += by;
    while (!entries_.empty() && entries_.begin()->first <= manualNow_) {
      due.push_back(std::move(entries_.begin()->second));
      entries_.erase(entries_.begin());
    }
  }
  for (auto& post : due) BusGuard::instance().post(post);
}

std::vector<std::chrono::milliseconds> DelayedPoster::pendingDelays() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::chrono::milliseconds> out;
  Clock::time_point at = now();
  for (const auto& e : entries_)
    out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(e.first - at));
  return out;
}

size_t DelayedPoster::pendingCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

}  // namespace tw
