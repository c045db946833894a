#pragma once
// The broadcast search: four passes of discovery requests from the chosen
// adapters, each followed by collecting the replies. Runs on a worker thread
// and reaches the outside only through its sink.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "netknot/core/adapters.h"

namespace netknot {

constexpr int kSearchPasses = 4;
constexpr int kReplyWaitMs = 500;
constexpr int kPassPauseMs = 500;

class SearchSink {
 public:
  virtual ~SearchSink() = default;
  virtual void setProgress(int pass) = 0;
  // Texts are the gateway's raw bytes (see ReadDiscoveryReply).
  virtual void report(const std::string& localIp, const std::string& name,
                      const std::string& ip, const std::string& mac) = 0;
  // Called exactly once, last.
  virtual void finished() = 0;
};

// The stop request of a search. Waits on it end as soon as a stop is asked.
class SearchStop {
 public:
  void request();
  bool requested() const;
  // Sleeps up to ms; returns true at once when a stop is (or gets) requested.
  bool waitFor(int ms) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool stop_ = false;
};

// One search over a snapshot of the adapters. At most 32 sockets; when one
// cannot be made or bound, no request is sent at all. Without adapters the
// passes still run their waits. A stop is looked at after every receive and
// after every pass, and wakes the pause between passes.
void SearchDevices(const std::vector<Adapter>& adapters, SearchSink& sink, const SearchStop& stop);

// What a search tells the window, in order, carried between threads.
struct SearchEvent {
  enum class Kind { Progress, Report, Finished } kind = Kind::Progress;
  int pass = 0;
  std::string localIp, name, ip, mac;
};

// A bounded queue between the search and the window thread. A full queue
// makes the producer wait (the window is behind) until there is room or the
// queue is closed, so a gateway that floods replies cannot grow it.
class SearchEventQueue {
 public:
  static constexpr size_t kCapacity = 256;

  // Queues the event, waiting while the queue is full. Returns false when
  // the queue is closed (the event is dropped). wasEmpty tells whether the
  // consumer must be asked to drain.
  bool push(SearchEvent event, bool& wasEmpty);
  // Takes everything queued, oldest first, and wakes a waiting producer.
  std::vector<SearchEvent> drain();
  // Drops whatever is queued and makes every push return at once.
  void close();
  void reopen();
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::deque<SearchEvent> events_;
  bool closed_ = false;
};

}  // namespace netknot
