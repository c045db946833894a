#pragma once
// The one way other threads post on the bus once the application object can
// go away: a post runs under the guard's mutex only while the application is
// alive; after the final shutdown has closed the guard, posts are dropped.
#include <functional>
#include <mutex>

namespace tw {

class BusGuard {
 public:
  static BusGuard& instance();

  // The application object exists and takes posts; runs a post that was kept.
  void open();
  // The application object is about to go away; later posts are dropped.
  void close();
  bool isOpen();

  // Runs post() while the application is alive; false when dropped.
  bool post(const std::function<void()>& post);
  // Like post(), but before the application exists the post is kept and runs
  // at open() (a stop request that arrives during start-up).
  bool postOrKeep(const std::function<void()>& post);

 private:
  std::mutex mutex_;
  bool open_ = false;
  bool closed_ = false;
  std::function<void()> kept_;
};

}  // namespace tw
