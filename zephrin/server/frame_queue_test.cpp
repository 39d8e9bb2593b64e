#include "zephrin/server/frame_queue.hpp"

#include <gtest/gtest.h>

#include <future>

namespace zephrin::server {
namespace {

using namespace std::chrono_literals;

FrameForwardRequest frame(int32_t signal) {
  return {std::make_shared<const std::vector<uint8_t>>(), signal, nullptr};
}

// The forwarding task's next work, waited for on a thread of its own.
std::future<FrameQueue::Work> waitAsync(FrameQueue& q, const common::ContextPtr& ctx) {
  return std::async(std::launch::async, [&q, ctx] { return q.Wait(*ctx); });
}

// The task's wait ends with the frame of signal `signal`.
void expectFrame(std::future<FrameQueue::Work>& waiting, int32_t signal) {
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  const FrameQueue::Work w = waiting.get();
  ASSERT_EQ(w.kind, FrameQueue::Work::Kind::Frame);
  EXPECT_EQ(w.frame.SignalStrength, signal);
}

TEST(FrameQueue, FramesGoOneAtATimeInOrderAndWakeTheTaskOnlyWhenTheForwardingStandsStill) {
  FrameQueue q(2);
  auto ctx = common::Context::WithCancel(common::Context::Background());
  ASSERT_TRUE(q.TrySend(frame(1)));
  ASSERT_TRUE(q.TrySend(frame(2)));
  EXPECT_FALSE(q.TrySend(frame(3)));  // full

  auto w = q.Wait(*ctx);
  ASSERT_EQ(w.kind, FrameQueue::Work::Kind::Frame);
  EXPECT_EQ(w.frame.SignalStrength, 1);
  ASSERT_TRUE(q.TrySend(frame(3)));

  // While frame 1 moves, the task is not given the next one: the end of
  // frame 1's injection takes it.
  auto waiting = waitAsync(q, ctx);
  q.Begin(common::Clock::now() + 1h, {7});
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(q.End(), std::vector<uint8_t>{7});
  auto next = q.Next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->SignalStrength, 2);
  next = q.Next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->SignalStrength, 3);
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);

  // The queue is empty: the forwarding stands still, and the next frame
  // goes to the task.
  EXPECT_FALSE(q.Next());
  ASSERT_TRUE(q.TrySend(frame(4)));
  expectFrame(waiting, 4);
}

TEST(FrameQueue, TheTimeLimitOfAnInjectionIsReportedOnceAndAHandedBackFrameGoesToTheTask) {
  FrameQueue q(4);
  auto ctx = common::Context::WithCancel(common::Context::Background());
  ASSERT_TRUE(q.TrySend(frame(1)));
  ASSERT_EQ(q.Wait(*ctx).kind, FrameQueue::Work::Kind::Frame);
  const auto limit = common::Clock::now() + 50ms;
  q.Begin(limit, {1, 2});
  auto w = q.Wait(*ctx);
  ASSERT_EQ(w.kind, FrameQueue::Work::Kind::Expired);
  EXPECT_GE(w.now, limit);

  // Reported once: until that injection ends, the task waits for other work.
  auto waiting = waitAsync(q, ctx);
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(q.End(), (std::vector<uint8_t>{1, 2}));
  ASSERT_TRUE(q.TrySend(frame(2)));
  auto next = q.Next();
  ASSERT_TRUE(next);
  // Taken by the reader, which could not write it without waiting.
  q.HandOff(std::move(*next));
  expectFrame(waiting, 2);

  // An injection begun by another thread while the task waits gets its
  // own limit.
  waiting = waitAsync(q, ctx);
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  q.Begin(common::Clock::now() + 50ms, {});
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get().kind, FrameQueue::Work::Kind::Expired);
}

TEST(FrameQueue, ARestLeftGoesToTheTaskWithTheLimitOfTheInjectionUnderWayAndAfterIt) {
  FrameQueue q(4);
  auto ctx = common::Context::WithCancel(common::Context::Background());
  // With no injection under way: no limit.
  auto waiting = waitAsync(q, ctx);
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  q.RestLeft();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto w = waiting.get();
  ASSERT_EQ(w.kind, FrameQueue::Work::Kind::Rest);
  EXPECT_FALSE(w.until);

  // While one is under way: its limit; once past it, the limit comes first.
  ASSERT_TRUE(q.TrySend(frame(1)));
  ASSERT_EQ(q.Wait(*ctx).kind, FrameQueue::Work::Kind::Frame);
  const auto limit = common::Clock::now() + 1h;
  q.Begin(limit, {});
  q.RestLeft();
  w = q.Wait(*ctx);
  ASSERT_EQ(w.kind, FrameQueue::Work::Kind::Rest);
  ASSERT_TRUE(w.until);
  EXPECT_EQ(*w.until, limit);
  (void)q.End();
  EXPECT_FALSE(q.Next());
  ASSERT_TRUE(q.TrySend(frame(2)));
  ASSERT_EQ(q.Wait(*ctx).kind, FrameQueue::Work::Kind::Frame);
  q.Begin(common::Clock::now() - 1ms, {});
  q.RestLeft();
  EXPECT_EQ(q.Wait(*ctx).kind, FrameQueue::Work::Kind::Expired);
  w = q.Wait(*ctx);
  EXPECT_EQ(w.kind, FrameQueue::Work::Kind::Rest);
}

TEST(FrameQueue, TheEndOfTheSessionEndsTheWaitAndAClosedQueueTakesNothing) {
  FrameQueue q(4);
  auto ctx = common::Context::WithCancel(common::Context::Background());
  auto waiting = waitAsync(q, ctx);
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  ctx->Cancel();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get().kind, FrameQueue::Work::Kind::Cancelled);

  ASSERT_TRUE(q.TrySend(frame(1)));
  q.Close();
  EXPECT_TRUE(q.Closed());
  EXPECT_FALSE(q.TrySend(frame(2)));
  EXPECT_FALSE(q.Next());
}

TEST(FrameQueue, AFrameThatFindsTheForwardingStillGoesToItsBringerWhoseInjectionsLimitTheTaskStillWatches) {
  // The task sleeps at most 200 ms with no limit to watch.
  FrameQueue q(4, 200ms);
  auto ctx = common::Context::WithCancel(common::Context::Background());
  auto waiting = waitAsync(q, ctx);
  FrameForwardRequest now;
  ASSERT_EQ(q.TryPut(frame(1), /*mayForward=*/true, &now), FrameQueue::Put::Forward);
  EXPECT_EQ(now.SignalStrength, 1);
  // While it moves, the next frame waits for its end.
  ASSERT_EQ(q.TryPut(frame(2), true, &now), FrameQueue::Put::Queued);
  // Begun while the task sleeps, past the end of its sleep: nobody wakes it,
  // and still the limit is reported, not before it is reached.
  const auto limit = common::Clock::now() + 300ms;
  q.Begin(limit, {});
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto w = waiting.get();
  ASSERT_EQ(w.kind, FrameQueue::Work::Kind::Expired);
  EXPECT_GE(w.now, limit);
  (void)q.End();
  auto next = q.Next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->SignalStrength, 2);
  EXPECT_FALSE(q.Next());

  // A frame whose bringer may not forward it goes to the task.
  waiting = waitAsync(q, ctx);
  ASSERT_EQ(q.TryPut(frame(3), /*mayForward=*/false, &now), FrameQueue::Put::Queued);
  expectFrame(waiting, 3);
}

TEST(FrameQueue, FramesThatWaitedForTheReceiverGoBeforeTheOneThatFindsItReady) {
  FrameQueue q(2);
  FrameForwardRequest now;
  ASSERT_EQ(q.TryPut(frame(1), /*mayForward=*/false, &now), FrameQueue::Put::Queued);
  ASSERT_EQ(q.TryPut(frame(2), /*mayForward=*/true, &now), FrameQueue::Put::Forward);
  EXPECT_EQ(now.SignalStrength, 1);
  EXPECT_EQ(q.Size(), 1u);
  EXPECT_EQ(q.TryPut(frame(3), true, &now), FrameQueue::Put::Queued);
  EXPECT_EQ(q.TryPut(frame(4), true, &now), FrameQueue::Put::Refused);  // full
  auto next = q.Next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->SignalStrength, 2);
  q.Close();
  EXPECT_EQ(q.TryPut(frame(5), true, &now), FrameQueue::Put::Refused);
}

}  // namespace
}  // namespace zephrin::server
