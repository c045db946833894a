// The manual lookup's first walk: one post of BUS_MANUAL_LOOKUP_REFRESH about
// a second after construction, and none once the application has shut down.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "common/bus_guard.h"
#include "lookup/manual_lookup_service.h"
#include "tests/lookup/lookup_fixture.h"
#include "tests/support/pump.h"

namespace tw {
namespace {

using Clock = std::chrono::steady_clock;

TEST(ManualLookupOneShot, ShutdownInsideTheSecondPostsNothing) {
  BusGuard::instance().open();
  test::FakeApplication app;
  app.set("/Settings/ManualHubs", "127.0.0.1:1");
  test::BusCollector<> refresh(BUS_MANUAL_LOOKUP_REFRESH);
  {
    ManualLookupService service(&app);
    // What the application's final shutdown does, before the object goes.
    BusGuard::instance().close();
    service.shutdown();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  test::pumpPending();
  EXPECT_EQ(refresh.size(), 0u);
}

TEST(ManualLookupOneShot, FirstWalkAboutOneSecondAfterConstruction) {
  BusGuard::instance().open();
  test::FakeApplication app;
  app.set("/Settings/ManualHubs", "127.0.0.1:1");
  test::BusCollector<> refresh(BUS_MANUAL_LOOKUP_REFRESH);
  test::BusCollector<LookupStateChangePayload> found(BUS_SERVER_FOUND);
  const auto begin = Clock::now();
  ManualLookupService service(&app);
  ASSERT_TRUE(test::pumpUntil([&] { return found.size() == 1; }, 30000));
  EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(950));
  EXPECT_EQ(refresh.size(), 0u) << "the service's handler ends the delivery";
  EXPECT_EQ(test::offered(found).at(0).name, "127.0.0.1:1");
  service.shutdown();
  BusGuard::instance().close();
}

}  // namespace
}  // namespace tw
