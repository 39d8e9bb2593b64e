#include "zephrin/server/path_queues.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zephrin::server {
namespace {

using namespace std::chrono_literals;

struct Queues {
  Queues(size_t workers) {
    EXPECT_EQ(q.Start(tasks, ctx, workers), "");
  }
  ~Queues() {
    ctx->Cancel();
    EXPECT_TRUE(tasks.WaitFor(10s));
  }
  bool drained(std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (q.Pending() != 0) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  common::TaskGroup tasks;
  common::ContextPtr ctx = common::Context::WithCancel(common::Context::Background());
  PathQueues q;
};

// A path's pause holds back that path only; the others' actions run at once
// and side by side.
TEST(PathQueues, APauseHoldsBackOnlyItsOwnPath) {
  Queues w(4);
  std::atomic<bool> paused_ran{false};
  std::atomic<int> others{0};
  w.q.Post("slow", common::Clock::now() + 10s, [&] { paused_ran = true; });
  // Two actions that each wait for the other: they finish only when run at once.
  std::atomic<int> arrived{0};
  auto meet = [&] {
    ++arrived;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (arrived < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    ++others;
  };
  w.q.Post("a", common::Clock::now(), meet);
  w.q.Post("b", common::Clock::now(), meet);
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (others < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(others.load(), 2);
  EXPECT_EQ(arrived.load(), 2);
  // The two count as finished once their workers are back from them.
  while (w.q.Pending() > 1 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(paused_ran.load());
  EXPECT_EQ(w.q.Pending(), 1u);
}

// The actions of one path run one at a time in the order posted, a later
// one without a pause waiting behind an earlier paused one; many paths
// together all run.
TEST(PathQueues, OnePathsActionsKeepTheirOrder) {
  Queues w(8);
  std::mutex mu;
  std::map<std::string, std::vector<int>> seen;
  std::map<std::string, int> inside;
  bool overlapped = false;
  for (int p = 0; p < 50; ++p) {
    const std::string path = "p" + std::to_string(p);
    for (int i = 0; i < 4; ++i) {
      // The first action of each path waits 50 ms, the rest not at all.
      const auto due = common::Clock::now() + (i == 0 ? 50ms : 0ms);
      w.q.Post(path, due, [&, path, i] {
        {
          std::lock_guard<std::mutex> g(mu);
          overlapped |= inside[path]++ != 0;
        }
        std::this_thread::sleep_for(1ms);
        std::lock_guard<std::mutex> g(mu);
        --inside[path];
        seen[path].push_back(i);
      });
    }
  }
  ASSERT_TRUE(w.drained());
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(seen.size(), 50u);
  for (const auto& [path, order] : seen) EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3})) << path;
}

// Cancelling ends the workers; what was not begun is dropped, and later posts
// are ignored.
TEST(PathQueues, CancelEndsTheWorkers) {
  common::TaskGroup tasks;
  auto ctx = common::Context::WithCancel(common::Context::Background());
  std::atomic<bool> ran{false};
  {
    PathQueues q;
    ASSERT_EQ(q.Start(tasks, ctx, 3), "");
    q.Post("x", common::Clock::now() + 1h, [&] { ran = true; });
    ctx->Cancel();
    EXPECT_TRUE(tasks.WaitFor(10s));
    q.Post("y", common::Clock::now(), [&] { ran = true; });
  }
  EXPECT_FALSE(ran.load());
}

}  // namespace
}  // namespace zephrin::server
