// Signal dispositions and masks are process-wide, so this binary has its own
// main(): it blocks the handled signals before any thread starts, as the
// programs do, and plays the scenarios that end the process in child
// processes of itself.
#include "common/proc/signals.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <set>
#include <string>

#include "common/proc/spawn.hpp"

namespace common::proc {
namespace {

// Upper bound for every wait, so a lost signal fails a test instead of hanging it.
constexpr auto kPatience = std::chrono::seconds(30);

TEST(SignalHub, SubscribedSigtermReachesTheCallback) {
  std::promise<SignalInfo> got;
  std::once_flag once;
  Subscription sub = SignalHub::Instance().Subscribe(SIGTERM, [&](const SignalInfo& i) {
    // call_once because a promise's value may be set only once, should SIGTERM be delivered more
    // than once.
    std::call_once(once, [&] { got.set_value(i); });
  });
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready);
  SignalInfo info = f.get();
  EXPECT_EQ(info.signo, SIGTERM);
  // The sender is this process, since the test sent the signal to itself.
  EXPECT_EQ(info.pid, ::getpid());
}

TEST(SignalHub, DroppedSubscriptionIsNotCalledAgain) {
  std::mutex mu;
  std::condition_variable cv;
  int a_calls = 0, b_calls = 0;
  auto wait_for = [&](int& counter, int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, kPatience, [&] { return counter >= n; });
  };
  Subscription a = SignalHub::Instance().Subscribe(SIGUSR1, [&](const SignalInfo&) {
    std::lock_guard<std::mutex> g(mu);
    ++a_calls;
    cv.notify_all();
  });
  ::kill(::getpid(), SIGUSR1);
  // Waiting for the first delivery before Reset makes the second kill a separate delivery that
  // only b can receive.
  ASSERT_TRUE(wait_for(a_calls, 1));
  a.Reset();
  Subscription b = SignalHub::Instance().Subscribe(SIGUSR1, [&](const SignalInfo&) {
    std::lock_guard<std::mutex> g(mu);
    ++b_calls;
    cv.notify_all();
  });
  ::kill(::getpid(), SIGUSR1);
  ASSERT_TRUE(wait_for(b_calls, 1));
  std::lock_guard<std::mutex> g(mu);
  // b has seen the second signal by now, so a count still at 1 shows that the reset subscription
  // was skipped.
  EXPECT_EQ(a_calls, 1);
}

TEST(SignalHub, UnsubscribedSignalsOtherThanIntAndTermAreDropped) {
  // Nobody listens to SIGHUP: the process must go on.
  ::kill(::getpid(), SIGHUP);
  std::promise<void> got;
  // A SIGUSR1 round trip shows that the process and the hub thread are still running after the
  // SIGHUP.
  Subscription sub = SignalHub::Instance().Subscribe(SIGUSR1, [&](const SignalInfo&) { got.set_value(); });
  ::kill(::getpid(), SIGUSR1);
  EXPECT_EQ(got.get_future().wait_for(kPatience), std::future_status::ready);
}

TEST(SignalHub, SigchldReaperCollectsEveryChild) {
  std::mutex mu;
  std::condition_variable cv;
  std::set<pid_t> reaped;
  // One notification may stand for several children: collect all of them.
  Subscription sub = SignalHub::Instance().Subscribe(SIGCHLD, [&](const SignalInfo&) {
    while (true) {
      int status = 0;
      // WNOHANG: the loop ends when no exited child remains (0) or there are no children left
      // (-1).
      pid_t p = ::waitpid(-1, &status, WNOHANG);
      if (p <= 0) break;
      std::lock_guard<std::mutex> g(mu);
      reaped.insert(p);
      cv.notify_all();
    }
  });
  std::set<pid_t> started;
  for (int i = 0; i < 5; ++i) {
    SpawnOptions o;
    o.path = "/bin/true";
    auto pid = Spawn(o);
    ASSERT_TRUE(pid) << pid.error().Message();
    started.insert(pid.value());
  }
  std::unique_lock<std::mutex> lock(mu);
  // Passes only when exactly the five spawned pids have been reaped.
  EXPECT_TRUE(cv.wait_for(lock, kPatience, [&] { return reaped == started; }));
}

TEST(SignalHub, NotifyContextIsCancelledBySignal) {
  SignalContext sc = NotifyContext(Context::Background(), {SIGINT, SIGTERM});
  ::kill(::getpid(), SIGINT);
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mu);
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  // Nothing notifies cv; it serves only as a 10 ms sleep between checks of Done.
  while (!sc.ctx->Done() && std::chrono::steady_clock::now() < deadline) {
    cv.wait_for(lock, std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(sc.ctx->Done());
  EXPECT_TRUE(sc.ctx->Err().Is(ErrorKind::Cancelled));
}

RunResult RunSelf(const std::string& scenario) {
  RunOptions o;
  // Runs this same binary with a single --scenario= argument, bounded by a 30 s timeout context;
  // on failure an empty RunResult is returned.
  o.spawn.path = "/proc/self/exe";
  o.spawn.args = {"signals_test", "--scenario=" + scenario};
  auto bg = Context::WithTimeout(Context::Background(), kPatience);
  auto r = Run(*bg, o);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? r.value() : RunResult{};
}

TEST(SignalHub, UnsubscribedSigtermEndsTheProcess) {
  RunResult r = RunSelf("unsubscribed-term");
  // The printed line proves that the child reached its kill before it died by SIGTERM.
  EXPECT_EQ(r.term_signal, SIGTERM) << r.stdout_data;
  EXPECT_EQ(r.stdout_data, "sending\n");
}

TEST(SignalHub, SecondSigintAfterStopEndsTheProcess) {
  RunResult r = RunSelf("stop-then-int");
  // The first SIGINT only cancels the context; after Stop drops the subscriptions, the second one
  // kills the process.
  EXPECT_EQ(r.stdout_data, "cancelled\nstopped\n");
  EXPECT_EQ(r.term_signal, SIGINT);
}

// Scenarios that end the process, run as children of this binary.
int RunScenario(const std::string& name) {
  if (name == "unsubscribed-term") {
    Subscription s = SignalHub::Instance().Subscribe(SIGTERM, [](const SignalInfo&) {});
    s.Reset();
    std::printf("sending\n");
    std::fflush(stdout);
    ::kill(::getpid(), SIGTERM);
    ::sleep(30);
    // Reached only if SIGTERM did not end the process within 30 s.
    return 0;
  }
  if (name == "stop-then-int") {
    SignalContext sc = NotifyContext(Context::Background(), {SIGINT, SIGTERM});
    ::kill(::getpid(), SIGINT);
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(mu);
    // Waits up to 3000 × 10 ms = 30 s for the cancellation; exit code 3 reports that it never
    // came.
    for (int i = 0; i < 3000 && !sc.ctx->Done(); ++i) cv.wait_for(lock, std::chrono::milliseconds(10));
    if (!sc.ctx->Done()) return 3;
    std::printf("cancelled\n");
    sc.Stop();
    std::printf("stopped\n");
    std::fflush(stdout);
    ::kill(::getpid(), SIGINT);
    ::sleep(30);
    return 0;
  }
  // Exit code 2: there is no scenario of that name.
  return 2;
}

}  // namespace
}  // namespace common::proc

int main(int argc, char** argv) {
  // Runs before InitGoogleTest and before any thread starts, so every thread inherits the blocked
  // mask.
  common::proc::BlockSignals();
  if (argc == 2 && std::string(argv[1]).rfind("--scenario=", 0) == 0) {
    // 11 is the length of "--scenario=".
    return common::proc::RunScenario(std::string(argv[1]).substr(11));
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
