// The event reader answers the service's pings by itself, so a test that is
// busy elsewhere for longer than the service's patience with a silent
// consumer still gets its events.
#include <gtest/gtest.h>

#include "common/testing/wait_testing.hpp"
#include "kavrin/testing/event_reader_testing.hpp"
#include "kavrin/testing/service_testing.hpp"

namespace kavrin::testing {
namespace {

using namespace std::chrono_literals;

TEST(EventReader, StaysConnectedWhileTheTestIsBusyElsewhere) {
  LifecycleFixture f;
  EventReader events(f.socketPath());
  ASSERT_TRUE(events.ok());
  // The service pings every 2 s and drops a consumer after five pings
  // without an answer; the test does not call Next meanwhile.
  ASSERT_TRUE(common::testing::WaitFor([&] { return events.Pings() >= 7; }, 60s)) << f.Log();
  EXPECT_EQ(f.CountLog({"event consumer done"}), 0u) << f.Log();

  auto bare = f.NewNode();
  f.peer().Register(bare);
  ASSERT_FALSE(f.peer().Delete(bare));
  EXPECT_EQ(events.Next(), EventLine(bare->Id, "delete"));
}

TEST(EventReader, EndsWhenTheServiceGoes) {
  std::optional<EventReader> events;
  {
    LifecycleFixture f;
    events.emplace(f.socketPath());
    ASSERT_TRUE(events->ok());
    ASSERT_TRUE(common::testing::WaitFor([&] { return f.CountLog({"connected from"}) > 0; })) << f.Log();
  }
  // The connection is gone: Next gives none at once rather than at its limit.
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(events->Next(60s), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 50s);
  EXPECT_FALSE(EventReader("/nonexistent/socket").ok());
}

}  // namespace
}  // namespace kavrin::testing
