#include "kavrin/images/deferred_starts.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace kavrin::images {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& pred) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

struct Starts : ::testing::Test {
  common::TaskGroup tasks;
  common::ContextPtr ctx = common::Context::WithCancel(common::Context::Background());
  DeferredStarts starts{tasks, ctx, 50ms};
  ~Starts() override {
    ctx->Cancel();
    EXPECT_TRUE(tasks.WaitFor(5000ms));
  }
};

TEST_F(Starts, RunsOnceAfterTheDelayAsATask) {
  std::atomic<int> ran{0};
  UUID node = NewUUID();
  starts.Arm(node, [&] { ++ran; });
  EXPECT_EQ(tasks.Count(), 1u);
  EXPECT_EQ(starts.Armed(), 1u);
  ASSERT_TRUE(eventually([&] { return tasks.Count() == 0; }));
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(starts.Armed(), 0u);
  EXPECT_FALSE(starts.Cancel(node)) << "nothing is armed any more";
}

TEST_F(Starts, CancelledBeforeTheDelayNeverRuns) {
  std::atomic<int> ran{0};
  UUID a = NewUUID(), b = NewUUID();
  starts.Arm(a, [&] { ran += 1; });
  starts.Arm(b, [&] { ran += 10; });
  EXPECT_TRUE(starts.Cancel(a));
  ASSERT_TRUE(eventually([&] { return tasks.Count() == 0; }));
  EXPECT_EQ(ran, 10);
}

TEST_F(Starts, ArmedAgainReplacesTheEarlierStart) {
  std::atomic<int> ran{0};
  UUID a = NewUUID();
  starts.Arm(a, [&] { ran += 1; });
  starts.Arm(a, [&] { ran += 10; });
  ASSERT_TRUE(eventually([&] { return tasks.Count() == 0; }));
  EXPECT_EQ(ran, 10);
}

TEST(DeferredStarts, EndWithoutStartingWhenTheServiceStops) {
  common::TaskGroup tasks;
  auto ctx = common::Context::WithCancel(common::Context::Background());
  DeferredStarts starts(tasks, ctx, 10s);
  std::atomic<int> ran{0};
  starts.Arm(NewUUID(), [&] { ++ran; });
  ctx->Cancel();
  EXPECT_TRUE(tasks.WaitFor(2000ms)) << "the armed start held the shutdown";
  EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace kavrin::images
