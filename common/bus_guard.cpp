#include "common/bus_guard.h"

namespace tw {

BusGuard& BusGuard::instance() {
  // Never destroyed: a detached one-shot thread may still ask it while the
  // process runs its exit handlers.
  static BusGuard* guard = new BusGuard;
  return *guard;
}

void BusGuard::open() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = true;
  closed_ = false;
  if (kept_) {
    auto kept = std::move(kept_);
    kept_ = nullptr;
    kept();
  }
}

void BusGuard::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = false;
  closed_ = true;
  kept_ = nullptr;
}

bool BusGuard::isOpen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_;
}

bool BusGuard::post(const std::function<void()>& post) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!open_) return false;
  post();
  return true;
}

bool BusGuard::postOrKeep(const std::function<void()>& post) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (open_) {
    post();
    return true;
  }
  if (!closed_) kept_ = post;
  return false;
}

}  // namespace tw
