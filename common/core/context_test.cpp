/*
 * These tests cover context cancellation, callbacks, deadlines and WaitFd, then Channel's
 * blocking, closing and hand-over, and TaskGroup's start failures and waiting. Several tests let
 * another thread act after a short sleep and check what the blocked side returns.
 */
#include "common/core/context.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "common/core/channel.hpp"
#include "common/core/task_group.hpp"
#include "common/testing/limits_testing.hpp"

using namespace std::chrono_literals;
using common::Channel;
using common::Context;

TEST(Context, CancelReachesChildrenCallbacksAndWakeFd) {
  auto root = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(root);
  std::atomic<int> calls{0};
  auto reg = child->OnCancel([&] { calls++; });
  // Taken before the cancel, so the write in CancelWith is what makes it readable.
  int fd = child->WakeFd();
  EXPECT_FALSE(child->Done());
  EXPECT_FALSE(child->Err());
  root->Cancel();
  // The second cancel must not run the callback again: calls stays 1.
  root->Cancel();
  EXPECT_TRUE(child->Done());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(child->Err().Message(), "context canceled");
  struct pollfd p = {fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1);
  // With a 0ms timeout this still returns Cancelled, because WaitFd checks Done() before it polls.
  EXPECT_EQ(common::WaitFd(*child, fd, POLLIN, 0ms), common::WaitResult::Cancelled);
  // A callback registered after cancellation runs at once.
  auto late = child->OnCancel([&] { calls++; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(Context, DroppedRegistrationDoesNotRun) {
  auto ctx = Context::WithCancel(Context::Background());
  bool ran = false;
  { auto reg = ctx->OnCancel([&] { ran = true; }); }
  ctx->Cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, ChildReleasedDuringParentCancelDoesNotDeadlock) {
  auto parent = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(parent);
  // The child's only other owner lets go while the parent cancels it: the
  // child's destructor then runs inside the parent's callback.
  std::weak_ptr<Context> weak = child;
  // During the parent's cancel, its callback holds the child locally while the child's own
  // callback drops the test's pointer. The child's destructor then runs on that thread, and
  // Unregister sees its own running id and returns without waiting.
  auto reg = child->OnCancel([&child] { child.reset(); });
  parent->Cancel();
  EXPECT_TRUE(weak.expired());
}

TEST(Context, DeadlineCancelsWithItsOwnError) {
  auto ctx = Context::WithTimeout(Context::Background(), 30ms);
  // Sleep ends at the 30ms deadline, not after 5s.
  EXPECT_FALSE(ctx->Sleep(5s));
  EXPECT_TRUE(ctx->Err().Is(common::ErrorKind::DeadlineExceeded));
  EXPECT_EQ(ctx->Err().Message(), "context deadline exceeded");
}

TEST(Context, WaitFdEndsOnCancelWhileBlocked) {
  int sv[2];
  // Nothing is ever written to the pair, and no timeout is given, so only the cancel can end the
  // wait.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto ctx = Context::WithCancel(Context::Background());
  std::thread t([&] { std::this_thread::sleep_for(20ms); ctx->Cancel(); });
  EXPECT_EQ(common::WaitFd(*ctx, sv[0], POLLIN), common::WaitResult::Cancelled);
  t.join();
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST(Channel, SendWaitsWhileFullAndGivesUpOnCancel) {
  Channel<int> ch(1);
  auto ctx = Context::WithCancel(Context::Background());
  EXPECT_TRUE(ch.Send(*ctx, 1));
  EXPECT_FALSE(ch.TrySend(2));
  std::thread t([&] { std::this_thread::sleep_for(20ms); ctx->Cancel(); });
  // The queue of capacity 1 is full, so this blocks until the cancel at about 20ms, and the 3 is
  // dropped.
  EXPECT_FALSE(ch.Send(*ctx, 3));
  t.join();
  auto bg = Context::Background();
  EXPECT_EQ(ch.Receive(*bg), 1);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
}

TEST(Channel, CloseWakesReceiversAfterDraining) {
  Channel<int> ch(4);
  auto bg = Context::Background();
  ch.Send(*bg, 7);
  std::thread t([&] { std::this_thread::sleep_for(10ms); ch.Close(); });
  // The queued value is still received after Close; the next Receive waits for the Close and gets
  // none.
  EXPECT_EQ(ch.Receive(*bg), 7);
  EXPECT_EQ(ch.Receive(*bg), std::nullopt);
  t.join();
  EXPECT_FALSE(ch.Send(*bg, 8));
}

TEST(Channel, HandOverReturnsOnlyOnceTaken) {
  Channel<int> ch(0);
  auto bg = Context::Background();
  std::atomic<bool> sent{false};
  // Capacity 0: Send must still be blocked after 20ms, since no receiver has taken the 5.
  std::thread t([&] { ch.Send(*bg, 5); sent = true; });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Receive(*bg), 5);
  t.join();
  EXPECT_TRUE(sent.load());
}

// A thread that cannot be created (here: no address space left for its
// stack) is an error of TryGo: nothing counted, the task's captures released.
TEST(TaskGroup, TryGoReportsAThreadThatCannotStart) {
  // The address-space limit is set in a child process, so it cannot affect the test process; the
  // exit codes are spelled out below.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!common::testing::LimitAddressSpace(1u << 20)) ::_exit(10);
    common::TaskGroup g;
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    std::string err = g.TryGo("big", [h = std::move(held)] {});
    // Checks that the message starts with this prefix.
    if (err.rfind("start task big: ", 0) != 0) ::_exit(11);
    if (g.Count() != 0) ::_exit(12);
    if (!watch.expired()) ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no limit set, 11: no error, 12: counted, 13: captures kept";
}

TEST(TaskGroup, WaitForReportsZeroOrTimeout) {
  common::TaskGroup g;
  auto ctx = Context::WithCancel(Context::Background());
  g.Go("sleeper", [&] { ctx->Sleep(10s); });
  // The sleeper stays in its 10s Sleep until the cancel below, so a 20ms wait fails.
  EXPECT_FALSE(g.WaitFor(20ms));
  ASSERT_EQ(g.Describe().size(), 1u);
  EXPECT_NE(g.Describe()[0].find("sleeper"), std::string::npos);
  ctx->Cancel();
  EXPECT_TRUE(g.WaitFor(2s));
  { auto tok = g.Add("stop"); EXPECT_EQ(g.Count(), 1u); }
  EXPECT_EQ(g.Count(), 0u);
}
