#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "netknot/core/search.h"

using namespace netknot;

namespace {
SearchEvent progress(int n) {
  SearchEvent e;
  e.kind = SearchEvent::Kind::Progress;
  e.pass = n;
  return e;
}
}  // namespace

TEST(SearchEventQueue, FullQueueHoldsTheProducerUntilDrainedOrClosed) {
  SearchEventQueue q;
  std::atomic<int> pushed{0};
  std::atomic<int> wakeups{0};
  std::thread producer([&] {
    for (int i = 0; i < 600; ++i) {
      bool wasEmpty = false;
      if (!q.push(progress(i), wasEmpty)) return;
      if (wasEmpty) ++wakeups;
      ++pushed;
    }
  });
  while (pushed < static_cast<int>(SearchEventQueue::kCapacity)) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(pushed.load(), 256) << "the producer must wait at a full queue";

  // Draining gives the events in order and lets the producer go on.
  auto first = q.drain();
  ASSERT_EQ(first.size(), 256u);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(first[static_cast<size_t>(i)].pass, i);
  while (pushed < 512) std::this_thread::yield();

  // Closing releases the waiting producer at once and drops the rest.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  q.close();
  producer.join();
  EXPECT_EQ(pushed.load(), 512);
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(wakeups.load(), 2);
  bool wasEmpty = true;
  EXPECT_FALSE(q.push(progress(1), wasEmpty));
  EXPECT_FALSE(wasEmpty);
}

TEST(SearchStop, WaitEndsWhenAStopIsRequested) {
  SearchStop stop;
  EXPECT_FALSE(stop.waitFor(10));
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    stop.request();
  });
  // Ten minutes unless the request wakes it.
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(stop.waitFor(600000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  t.join();
  EXPECT_TRUE(stop.requested());
}
