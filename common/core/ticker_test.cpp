#include "common/core/ticker.hpp"

#include <gtest/gtest.h>

namespace common {
namespace {

using std::chrono::milliseconds;

TEST(Ticker, ARoundThatOutlastsTicksIsFollowedByOneRoundThenThePhase) {
  auto ctx = Context::WithCancel(Context::Background());
  // Started 35 intervals' worth ago: the ticks at 10, 20 and 30 have passed.
  const auto start = Clock::now() - milliseconds(350);
  Ticker ticker(milliseconds(100), start);

  const auto before = Clock::now();
  ASSERT_TRUE(ticker.Wait(*ctx));
  EXPECT_LT(Clock::now() - before, milliseconds(50)) << "the missed ticks give one round at once";
  EXPECT_EQ(ticker.Next(), start + milliseconds(400)) << "the rest are dropped and the phase is kept";

  ASSERT_TRUE(ticker.Wait(*ctx));
  EXPECT_GE(Clock::now(), start + milliseconds(400)) << "no second round before the next tick";
  EXPECT_EQ(ticker.Next(), start + milliseconds(500));
}

TEST(Ticker, WaitEndsWithItsContext) {
  auto ctx = Context::WithCancel(Context::Background());
  Ticker ticker(std::chrono::hours(1));
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(20));
    ctx->Cancel();
  });
  EXPECT_FALSE(ticker.Wait(*ctx));
  canceller.join();

  // Cancelled already: no round, even for a tick that has passed.
  Ticker late(milliseconds(10), Clock::now() - milliseconds(100));
  EXPECT_FALSE(late.Wait(*ctx));
}

}  // namespace
}  // namespace common
