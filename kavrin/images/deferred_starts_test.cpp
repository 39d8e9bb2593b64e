/*
 * Tests for DeferredStarts with short delays and a real TaskGroup. The Starts fixture gives each
 * test a cancellable service context and a 50 ms delay, and on teardown it cancels the context and
 * waits for the group, so no task outlives the locals it captured. eventually polls a condition
 * every 5 ms for up to ten seconds; a drained task count shows that every armed start has
 * finished.
 */
#include "kavrin/images/deferred_starts.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/testing/limits_testing.hpp"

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
  EXPECT_EQ(starts.Arm(node, [&] { ++ran; }), "");
  // Right after Arm the task is asleep in its delay, so it counts as one task and one armed entry.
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
  EXPECT_EQ(starts.Arm(a, [&] { ran += 1; }), "");
  EXPECT_EQ(starts.Arm(b, [&] { ran += 10; }), "");
  EXPECT_TRUE(starts.Cancel(a));
  ASSERT_TRUE(eventually([&] { return tasks.Count() == 0; }));
  EXPECT_EQ(ran, 10);
}

TEST_F(Starts, ArmedAgainReplacesTheEarlierStart) {
  std::atomic<int> ran{0};
  UUID a = NewUUID();
  EXPECT_EQ(starts.Arm(a, [&] { ran += 1; }), "");
  // The second Arm cancels the first entry's context and replaces it with a newer sequence, so
  // only the second start runs.
  EXPECT_EQ(starts.Arm(a, [&] { ran += 10; }), "");
  ASSERT_TRUE(eventually([&] { return tasks.Count() == 0; }));
  EXPECT_EQ(ran, 10);
}

TEST(DeferredStarts, EndWithoutStartingWhenTheServiceStops) {
  common::TaskGroup tasks;
  auto ctx = common::Context::WithCancel(common::Context::Background());
  // With a 10 s delay, the task can end within the 2 s wait only by seeing the cancelled context.
  DeferredStarts starts(tasks, ctx, 10s);
  std::atomic<int> ran{0};
  EXPECT_EQ(starts.Arm(NewUUID(), [&] { ++ran; }), "");
  ctx->Cancel();
  EXPECT_TRUE(tasks.WaitFor(2000ms)) << "the armed start held the shutdown";
  EXPECT_EQ(ran, 0);
}

// Without address space for the task's stack nothing is armed: a later
// Cancel finds nothing and the start never runs.
TEST(DeferredStarts, AStartWithoutAThreadIsNotArmed) {
  // The address-space limit is set in a child process so the test process keeps its own; the child
  // reports through its exit code.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    common::TaskGroup tasks;
    auto ctx = common::Context::WithCancel(common::Context::Background());
    DeferredStarts starts(tasks, ctx, 10ms);
    UUID node = NewUUID();
    if (!common::testing::LimitAddressSpace(1u << 20)) ::_exit(10);
    std::atomic<int> ran{0};
    std::string err = starts.Arm(node, [&] { ++ran; });
    // The error text is expected to begin with the task name that Arm gives.
    if (err.rfind("start task deferred start ", 0) != 0) ::_exit(11);
    if (starts.Armed() != 0 || starts.Cancel(node) || tasks.Count() != 0) ::_exit(12);
    ::_exit(ran == 0 ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no limit set, 11: no error, 12: still armed, 13: ran";
}

}  // namespace
}  // namespace kavrin::images
