#include "common/core/ready_signal.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace common {
namespace {

using std::chrono::milliseconds;

TEST(ReadySignal, RaiseWakesEveryWaiterAndStays) {
  ReadySignal ready;
  EXPECT_FALSE(ready.Raised());
  auto ctx = Context::WithCancel(Context::Background());
  std::vector<std::thread> waiters;
  std::atomic<int> woken{0};
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      if (ready.Wait(*ctx)) ++woken;
    });
  ready.Raise();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken, 4);
  EXPECT_TRUE(ready.Raised());

  // Raised for good: a later wait returns at once, also on a cancelled
  // context, and raising again changes nothing.
  ready.Raise();
  ctx->Cancel();
  EXPECT_TRUE(ready.Wait(*ctx));
}

TEST(ReadySignal, WaitEndsWithItsContext) {
  ReadySignal ready;
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(20));
    ctx->Cancel();
  });
  EXPECT_FALSE(ready.Wait(*ctx));
  canceller.join();
  EXPECT_FALSE(ready.Raised());
  EXPECT_FALSE(ready.Wait(*ctx)) << "a cancelled context does not wait";
}

}  // namespace
}  // namespace common
