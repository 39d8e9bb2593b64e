// Readiness of displays from the signals the service hands on, with the
// display sockets in a private directory.
#include "kavrin/display/readiness.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "common/testing/temp_dir_testing.hpp"

namespace kavrin::display {
namespace {

using namespace std::chrono_literals;

// A private directory that serves as both socket and lock directory of XPaths, so each case gets
// its own display sockets for Readiness's socket test. The listening descriptors stay open until
// the destructor, so a socket keeps accepting for as long as the Sockets object lives.
class Sockets {
 public:
  Sockets() {
    paths_.socketDir = dir_.path();
    paths_.lockDir = dir_.path();
  }
  ~Sockets() {
    for (int fd : fds_) ::close(fd);
  }
  const XPaths& paths() const { return paths_; }

  // A server of `display` listening, as Xvfb is once ready.
  void Listen(int64_t display) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string p = paths_.Socket(display);
    std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
    // ASSERT_* in a void helper leaves only Listen, not the test, on failure.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    // Kept open: closing it would stop the path from accepting, and the display would no longer
    // count as ready through its socket.
    fds_.push_back(fd);
  }

 private:
  common::testing::TempDir dir_{"kvdr"};
  XPaths paths_;
  std::vector<int> fds_;
};

TEST(Readiness, WhichSignalMakesADisplayReady) {
  struct Case {
    const char* name;
    bool listening;        // its socket accepts connections
    bool bareNode;         // its socket path is the node a stopped display leaves
    pid_t sender;          // relative: 0 its own server, 1 another process
    bool signalFirst;      // the signal arrives before its pid is known
    Outcome want;
    bool bySocket;
  };
  // Another process's signal readies a display only if its socket accepts a connection, and that
  // case sets bySocket. A socket path that exists but does not listen (bareNode) counts the same
  // as no socket at all.
  const Case cases[] = {
      {"its own server's signal", false, false, 0, false, Outcome::Ready, false},
      {"its own server's signal before the spawn returned", false, false, 0, true, Outcome::Ready, false},
      {"another's signal while its socket listens (merged)", true, false, 1, false, Outcome::Ready, true},
      {"another's signal, its socket a bare node", false, true, 1, false, Outcome::Pending, false},
      {"another's signal, no socket at all", false, false, 1, false, Outcome::Pending, false},
      {"another's signal early, socket listening", true, false, 1, true, Outcome::Ready, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sockets s;
    if (c.listening) s.Listen(200);
    if (c.bareNode) {
      ASSERT_FALSE(CreateDisplaySocket(s.paths(), 200));
    }
    Readiness r(s.paths());
    // The watch is made before Started, in the order the service must use, so a signal that
    // arrives before the pid is known (signalFirst) is kept and matched when Started runs.
    auto w = r.Watch(200, 10s);
    // Readiness is fed these pids directly; no process is spawned.
    const pid_t server = 4000001, other = 4000002;
    const pid_t sender = c.sender == 0 ? server : other;
    if (c.signalFirst) r.Signal(sender);
    r.Started(w, server);
    if (!c.signalFirst) r.Signal(sender);
    EXPECT_EQ(r.State(w), c.want);
    EXPECT_EQ(r.ReadyBySocket(w), c.bySocket);
    // Pending() counts only unsettled watches, so it is 1 exactly in the cases that expect
    // Pending.
    EXPECT_EQ(r.Pending(), c.want == Outcome::Pending ? 1u : 0u);
  }
}

TEST(Readiness, OneSignalForTwoServersStartingAtOnce) {
  Sockets s;
  Readiness r(s.paths());
  auto a = r.Watch(200, 10s);
  auto b = r.Watch(201, 10s);
  auto c = r.Watch(202, 10s);
  r.Started(a, 4000001);
  r.Started(b, 4000002);
  r.Started(c, 4000003);
  s.Listen(200);
  s.Listen(201);  // b has signalled too, but the kernel delivered one
  // A single signal from a's server: a is ready through its sender, b through its listening socket
  // 201, and c stays pending because 202 does not listen yet.
  r.Signal(4000001);
  EXPECT_EQ(r.State(a), Outcome::Ready);
  EXPECT_EQ(r.State(b), Outcome::Ready);
  EXPECT_EQ(r.State(c), Outcome::Pending) << "c's server does not listen yet";
  s.Listen(202);
  r.Signal(4000003);
  EXPECT_EQ(r.State(c), Outcome::Ready);
  // c later becomes ready through its own sender, so it is not marked by socket even though its
  // socket now listens.
  EXPECT_FALSE(r.ReadyBySocket(c));
}

TEST(Readiness, TheOtherWaysAWatchEnds) {
  Sockets s;
  Readiness r(s.paths());
  auto collected = r.Watch(200, 10s);
  auto given = r.Watch(201, 10s);
  r.Started(collected, 4000001);
  // Ended with a pid that no watch holds leaves every watch as it was.
  r.Ended(4000009);  // someone else's process
  EXPECT_EQ(r.State(collected), Outcome::Pending);
  r.Ended(4000001);
  EXPECT_EQ(r.State(collected), Outcome::Ended);
  r.Signal(4000001);
  EXPECT_EQ(r.State(collected), Outcome::Ended) << "settled once";

  // Abandon works on a watch whose server was never Started.
  r.Abandon(given);
  EXPECT_EQ(r.State(given), Outcome::Ended);
  auto ctx = common::Context::WithCancel(common::Context::Background());
  EXPECT_EQ(r.Wait(given, *ctx), Outcome::Ended) << "a settled watch answers at once";
  EXPECT_EQ(r.Pending(), 0u);
}

TEST(Readiness, WaitingEndsAtTheBoundOrWithTheContext) {
  Sockets s;
  Readiness r(s.paths());
  auto ctx = common::Context::WithCancel(common::Context::Background());

  auto bounded = r.Watch(200, 100ms);
  r.Started(bounded, 4000001);
  // No signal comes, so the 100ms bound passes and the watch itself settles as TimedOut, not just
  // this wait.
  EXPECT_EQ(r.Wait(bounded, *ctx), Outcome::TimedOut);
  EXPECT_EQ(r.State(bounded), Outcome::TimedOut) << "for every waiter";

  auto cancelled = r.Watch(201, 1h);
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    ctx->Cancel();
  });
  EXPECT_EQ(r.Wait(cancelled, *ctx), Outcome::Cancelled);
  t.join();
  // With the context already cancelled, Wait returns at once despite the one-hour bound.
  EXPECT_EQ(r.Wait(r.Watch(202, 1h), *ctx), Outcome::Cancelled) << "an ended context does not wait";
}

TEST(Readiness, TwoWaitersSeeTheSameReadiness) {
  Sockets s;
  Readiness r(s.paths());
  auto ctx = common::Context::WithCancel(common::Context::Background());
  auto w = r.Watch(200, 1h);
  r.Started(w, 4000001);
  Outcome first = Outcome::Pending;
  // Both this thread and the main thread wait on the same watch, and the single Signal must wake
  // both with Ready.
  std::thread waiter([&] { first = r.Wait(w, *ctx); });
  std::thread signaller([&] {
    std::this_thread::sleep_for(50ms);
    r.Signal(4000001);
  });
  EXPECT_EQ(r.Wait(w, *ctx), Outcome::Ready);
  waiter.join();
  signaller.join();
  EXPECT_EQ(first, Outcome::Ready);
}

}  // namespace
}  // namespace kavrin::display
