// One client connection of a line, served as the accepting task serves it,
// with the container side played by the test: the bridge both ways, the
// shell's restart, the failure texts, our own end, and the kill of the shell
// on each way out of the connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/testing/send_testing.hpp"
#include "kavrin/testing/docker_testing.hpp"
#include "kavrin/lines/connection.hpp"
#include "kavrin/lines/lines_testing.hpp"

namespace kavrin::lines {
namespace {

using namespace std::chrono_literals;
using kavrin::testing::Eventually;
using testing::Child;
using testing::LineRig;
using testing::PairStream;
using testing::Quiet;
using testing::ReadToEnd;
using testing::ReadUntil;
using testing::SendAll;
using testing::SocketPair;
using ::testing::_;
using ::testing::Return;

ExecInspectJSON running(int64_t pid, std::string exec = "e1") {
  ExecInspectJSON x;
  x.ExecID = std::move(exec);
  x.Running = true;
  x.Pid = pid;
  return x;
}

// A connection served on a thread of its own, as by the accepting task.
// The opener gives the streams the test queues, one per call (or waits
// for one to be queued).
class Served {
 public:
  Served(LineRig& rig, const std::string& type, std::shared_ptr<LineNode> cfg = nullptr)
      : rig_(rig), state_(std::make_shared<State>()) {
    if (!cfg) {
      cfg = std::make_shared<LineNode>();
      cfg->id = "11111111-2222-3333-4444-555555555555";
      cfg->dockerId = "c1";
      cfg->shell = "/bin/sh";
      cfg->day0done = std::make_shared<std::atomic<bool>>(false);
    }
    cfg_ = cfg;
    auto st = state_;
    hjrFunc hjr = [st](const LineNode&, bool day0, bool tty) -> OpenedStream {
      EXPECT_FALSE(day0);
      EXPECT_TRUE(tty);
      std::unique_lock<std::mutex> g(st->mu);
      ++st->opens;
      st->cv.notify_all();
      st->cv.wait(g, [&] { return !st->queue.empty() || st->dying; });
      if (st->queue.empty()) return {nullptr, std::nullopt, common::Error::New("test over")};
      auto next = st->queue.front();
      st->queue.erase(st->queue.begin());
      return next;
    };
    auto conn = std::make_shared<lineConn>(rig.env(), hjr, std::make_unique<common::net::FdConn>(client_.Release()), "/n/" + type + ".sock",
                                           rig.env()->log.WithGroup("line").With({{"type", type}}), cfg_);
    thread_ = std::thread([conn] { lineConn::handleConnection(conn); });
  }
  ~Served() {
    {
      std::lock_guard<std::mutex> g(state_->mu);
      state_->dying = true;
    }
    state_->cv.notify_all();
    if (client_.theirs >= 0) CloseClient();
    thread_.join();
  }

  void Queue(OpenedStream s) {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->queue.push_back(std::move(s));
    state_->cv.notify_all();
  }
  std::shared_ptr<PairStream> QueueStream(std::optional<ExecInspectJSON> inspect = std::nullopt) {
    auto s = std::make_shared<PairStream>();
    Queue({s, std::move(inspect), {}});
    return s;
  }
  int Opens() {
    std::lock_guard<std::mutex> g(state_->mu);
    return state_->opens;
  }
  bool WaitOpens(int n) {
    std::unique_lock<std::mutex> g(state_->mu);
    return state_->cv.wait_for(g, 10s, [&] { return state_->opens >= n; });
  }
  // The accepting task is done with the connection.
  bool Ended(std::chrono::milliseconds limit) {
    return Eventually([&] { return rig_.CountLog({" INFO next"}) >= 1; }, limit);
  }
  // Both directions have ended.
  bool Finished(std::chrono::milliseconds limit = 10s) {
    return Eventually([&] { return rig_.CountLog({" INFO next"}) >= 1 && rig_.CountLog({"done-done"}) >= 1; }, limit);
  }
  int client() const { return client_.theirs; }
  void CloseClient() {
    ::close(client_.theirs);
    client_.theirs = -1;
  }
  LineNode& cfg() { return *cfg_; }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<OpenedStream> queue;
    int opens = 0;
    bool dying = false;
  };
  LineRig& rig_;
  std::shared_ptr<State> state_;
  SocketPair client_;
  std::shared_ptr<LineNode> cfg_;
  std::thread thread_;
};

TEST(LineConnection, ConsoleBridgesBothWaysAndEndsWithTheContainer) {
  LineRig rig;
  Served s(rig, "con");
  auto stream = s.QueueStream();
  SendAll(s.client(), "echo hi\n");
  std::string in;
  ASSERT_TRUE(ReadUntil(stream->peer(), in, "echo hi\n"));
  SendAll(stream->peer(), std::string("hi\r\n\0\xff", 6));
  std::string out;
  ASSERT_TRUE(ReadUntil(s.client(), out, std::string("hi\r\n\0\xff", 6)));

  // The container's end ends the client's connection without a word.
  stream->End();
  std::string rest;
  EXPECT_TRUE(ReadToEnd(s.client(), rest));
  EXPECT_EQ(rest, "");
  EXPECT_TRUE(s.Finished()) << rig.Log();
  EXPECT_EQ(s.Opens(), 1);
  EXPECT_TRUE(stream->closed());
  EXPECT_EQ(rig.CountLog({"socket closed connection"}), 1u) << rig.Log();
  EXPECT_EQ(rig.CountLog({"ERROR"}), 0u) << rig.Log();
}

TEST(LineConnection, TheClientLeavingClosesTheContainerSide) {
  LineRig rig;
  Served s(rig, "con");
  auto stream = s.QueueStream();
  ASSERT_TRUE(s.WaitOpens(1));
  s.CloseClient();
  EXPECT_TRUE(s.Finished()) << rig.Log();
  EXPECT_TRUE(stream->closed());
  EXPECT_EQ(rig.CountLog({"socket closed connection"}), 1u) << rig.Log();
  EXPECT_EQ(rig.CountLog({"ERROR"}), 0u) << rig.Log();
}

// The container side takes no input (a node that does not read it): a
// client's paste fills what lies between, and the bridge's write waits.
// The client leaving ends that write at once, and the rest is dropped.
TEST(LineConnection, TheClientLeavingEndsAWriteTheContainerDoesNotTake) {
  for (const char* type : {"con", "aux"}) {
    SCOPED_TRACE(type);
    LineRig rig;
    Served s(rig, type);
    auto stream = s.QueueStream();
    stream->ShrinkBuffers();
    ASSERT_TRUE(s.WaitOpens(1));
    // What fits of 1 MiB, until the bridge has stopped taking more.
    ASSERT_GT(common::testing::PasteUntilFull(s.client(), 1u << 20, 500ms), 0u) << "everything was taken";
    const auto left = std::chrono::steady_clock::now();
    s.CloseClient();
    EXPECT_TRUE(s.Finished(2s)) << rig.Log();
    EXPECT_LT(std::chrono::steady_clock::now() - left, 1s);
    EXPECT_TRUE(stream->closed());
    EXPECT_EQ(rig.CountLog({"socket closed connection"}), 1u) << rig.Log();
    EXPECT_EQ(rig.CountLog({"ERROR"}), 0u) << rig.Log();
  }
}

// The client takes none of the container's output: the bridge lets it go
// (and the container side with it, which would otherwise wait for its
// output to be taken), whichever line it is on.
TEST(LineConnection, AClientThatTakesNothingIsLetGo) {
  for (const char* type : {"con", "aux"}) {
    SCOPED_TRACE(type);
    LineRig rig;
    rig.mutableEnv().timing.clientStall = 300ms;
    Served s(rig, type);
    auto stream = s.QueueStream(running(0));
    ASSERT_TRUE(s.WaitOpens(1));
    // The container writes until nothing more is taken from it.
    ASSERT_GT(common::testing::PasteUntilFull(stream->peer(), 8u << 20, 1s), 0u) << "everything was taken";
    EXPECT_TRUE(s.Finished()) << rig.Log();
    EXPECT_TRUE(stream->closed());
    EXPECT_EQ(rig.CountLog({"ERROR container write", "taken nothing"}), 1u) << rig.Log();
    // What had reached the client is still there for it, then the end.
    std::string rest;
    EXPECT_TRUE(ReadToEnd(s.client(), rest));
    EXPECT_GT(rest.size(), 0u);
  }
}

TEST(LineConnection, InputBeforeTheStreamWaitsForIt) {
  LineRig rig;
  Served s(rig, "con");
  ASSERT_TRUE(s.WaitOpens(1));
  SendAll(s.client(), "early");
  std::this_thread::sleep_for(200ms);  // several client polls
  auto stream = s.QueueStream();
  std::string in;
  EXPECT_TRUE(ReadUntil(stream->peer(), in, "early"));
  EXPECT_EQ(in, "early");
}

TEST(LineConnection, ShellEndRestartsOnTheSameConnectionAndInputWaitsForTheNewShell) {
  LineRig rig;
  Served s(rig, "aux");
  auto first = s.QueueStream(running(0));
  SendAll(s.client(), "exit\n");
  std::string in;
  ASSERT_TRUE(ReadUntil(first->peer(), in, "exit\n"));

  first->End();
  std::string out;
  ASSERT_TRUE(ReadUntil(s.client(), out, std::string(kRestartText)));
  EXPECT_EQ(out, "Connection closed, restarting shell...\r\n\n");
  EXPECT_EQ(out.size(), 41u);
  ASSERT_TRUE(s.WaitOpens(2));
  // Typed while the new shell is being opened: it is the new shell's.
  SendAll(s.client(), "echo again\n");
  std::this_thread::sleep_for(200ms);
  auto second = s.QueueStream(running(0, "e2"));
  std::string in2;
  ASSERT_TRUE(ReadUntil(second->peer(), in2, "echo again\n"));
  EXPECT_EQ(in2, "echo again\n");
  SendAll(second->peer(), "again\r\n");
  std::string out2;
  EXPECT_TRUE(ReadUntil(s.client(), out2, "again\r\n"));
  EXPECT_TRUE(first->closed());
  EXPECT_FALSE(second->closed());
  EXPECT_EQ(rig.CountLog({"container closed connection"}), 1u);
}

TEST(LineConnection, OurOwnEndIsNeverTheShellsEnd) {
  LineRig rig;
  Served s(rig, "aux");
  auto stream = s.QueueStream(running(0));
  ASSERT_TRUE(s.WaitOpens(1));
  SendAll(s.client(), "x");
  std::string in;
  ASSERT_TRUE(ReadUntil(stream->peer(), in, "x"));
  rig.ctx()->Cancel();  // the service stops
  std::string rest;
  EXPECT_TRUE(ReadToEnd(s.client(), rest));
  EXPECT_EQ(rest, "") << "no restart text";
  EXPECT_TRUE(s.Finished()) << rig.Log();
  EXPECT_EQ(s.Opens(), 1) << "no new shell";
  EXPECT_EQ(rig.CountLog({"done ctx"}), 1u) << rig.Log();
  EXPECT_EQ(rig.CountLog({"unexpected"}), 0u) << rig.Log();
}

TEST(LineConnection, OpenerFailureGivesItsTextThenTheEnd) {
  LineRig rig;
  Served s(rig, "aux");
  auto stream = std::make_shared<PairStream>();
  ExecInspectJSON ended;
  ended.ExecID = "e1";
  EXPECT_CALL(rig.mock(), ContainerExecInspect(_, "e1")).WillRepeatedly(Return(ended));
  s.Queue({stream, ended, common::Error::New("command not executable")});
  std::string out;
  EXPECT_TRUE(ReadToEnd(s.client(), out));
  EXPECT_EQ(out, "command not executable");
  EXPECT_TRUE(s.Finished()) << rig.Log();
  EXPECT_TRUE(stream->closed());
  EXPECT_EQ(rig.CountLog({"ERROR", "hjr", "command not executable"}), 1u) << rig.Log();
}

TEST(LineConnection, RestartFailureGivesItsTextThenTheEnd) {
  LineRig rig;
  Served s(rig, "aux");
  auto first = s.QueueStream(running(0));
  ASSERT_TRUE(s.WaitOpens(1));
  first->End();
  s.Queue({nullptr, std::nullopt, common::Error::New("command error")});
  std::string out;
  EXPECT_TRUE(ReadToEnd(s.client(), out));
  EXPECT_EQ(out, std::string(kRestartText) + "command error");
  EXPECT_TRUE(s.Finished()) << rig.Log();
}

// The ways out of an auxiliary connection; each must kill the shell that
// still runs with the pid it had.
TEST(LineConnection, TheShellIsKilledOnEveryWayOut) {
  enum Way { ClientLeft, WriteToClientFailed, LeftDuringRestart, ServiceStopped };
  for (Way way : {ClientLeft, WriteToClientFailed, LeftDuringRestart, ServiceStopped}) {
    SCOPED_TRACE(way);
    LineRig rig;
    Child shell;
    EXPECT_CALL(rig.mock(), ContainerExecInspect(_, "e1")).WillRepeatedly(Return(running(shell.pid)));
    Served s(rig, "aux");
    std::shared_ptr<PairStream> stream;
    if (way == LeftDuringRestart) {
      auto old = s.QueueStream(running(0, "e0"));
      ASSERT_TRUE(s.WaitOpens(1));
      old->End();
      std::string out;
      ASSERT_TRUE(ReadUntil(s.client(), out, std::string(kRestartText)));
      ASSERT_TRUE(s.WaitOpens(2));
      s.CloseClient();
      ASSERT_TRUE(s.Ended(10s));
      stream = s.QueueStream(running(shell.pid));  // the new shell arrives after the client left
    } else {
      stream = s.QueueStream(running(shell.pid));
      ASSERT_TRUE(s.WaitOpens(1));
      if (way == ClientLeft) s.CloseClient();
      if (way == ServiceStopped) rig.ctx()->Cancel();
      if (way == WriteToClientFailed) {
        ::shutdown(s.client(), SHUT_RD);  // still writing, no longer reading
        SendAll(stream->peer(), "output");
      }
    }
    EXPECT_TRUE(s.Finished()) << rig.Log();
    EXPECT_EQ(shell.KilledBy(5s), SIGKILL) << rig.Log();
    EXPECT_EQ(rig.CountLog({"sending kill", "pid: " + std::to_string(shell.pid)}), 1u) << rig.Log();
    if (way == WriteToClientFailed) {
      EXPECT_EQ(rig.CountLog({"socket closed (broken pipe)"}), 1u) << rig.Log();
    }
  }
}

TEST(LineConnection, ConsoleKillsNothing) {
  LineRig rig;
  EXPECT_CALL(rig.mock(), ContainerExecInspect(_, _)).Times(0);
  Served s(rig, "con");
  s.QueueStream();
  ASSERT_TRUE(s.WaitOpens(1));
  s.CloseClient();
  EXPECT_TRUE(s.Finished()) << rig.Log();
}

TEST(LineConnection, DayZeroStartsOnceOnTheFirstConnection) {
  LineRig rig;
  rig.mutableEnv().timing.execSettle = 1ms;
  auto cfg = std::make_shared<LineNode>();
  cfg->id = "n1";
  cfg->dockerId = "c1";
  cfg->nodeDir = "/nonexistent-dir-of-the-test";
  cfg->day0cmd = {"/bin/true"};
  cfg->day0done = std::make_shared<std::atomic<bool>>(false);
  // The day-0 exec is refused: the test sees how often it was tried.
  EXPECT_CALL(rig.mock(), ContainerExecCreate(_, "c1", _)).WillOnce(Return(common::Error::New("refused")));
  for (int i = 0; i < 3; ++i) {
    Served s(rig, i % 2 ? "con" : "aux", cfg);
    s.QueueStream();
    ASSERT_TRUE(s.WaitOpens(1));
    s.CloseClient();
    ASSERT_TRUE(Eventually([&] { return rig.CountLog({" INFO next"}) >= static_cast<size_t>(i + 1); }));
  }
  EXPECT_TRUE(Eventually([&] { return rig.CountLog({"day0 exec failed", "refused"}) == 1; })) << rig.Log();
  EXPECT_TRUE(*cfg->day0done);
}

TEST(LineConnection, NoDayZeroCommandLeavesTheFlagAlone) {
  LineRig rig;
  EXPECT_CALL(rig.mock(), ContainerExecCreate(_, _, _)).Times(0);
  Served s(rig, "con");
  s.QueueStream();
  ASSERT_TRUE(s.WaitOpens(1));
  s.CloseClient();
  EXPECT_TRUE(s.Finished()) << rig.Log();
  EXPECT_FALSE(*s.cfg().day0done);
}

TEST(LineErrors, ResetAndBrokenPipeAlsoWrapped) {
  auto reset = common::Error::New("read: connection reset by peer");
  auto pipe = common::Error::New("write: Broken pipe");
  EXPECT_TRUE(isConnReset(reset));
  EXPECT_TRUE(isConnReset(common::Error::Wrap(reset, "copy")));
  EXPECT_FALSE(isConnReset(pipe));
  EXPECT_TRUE(isBrokenPipe(pipe));
  EXPECT_TRUE(isBrokenPipe(common::Error::Wrap(pipe, "copy")));
  EXPECT_FALSE(isBrokenPipe(common::Error::New("EOF")));
  EXPECT_EQ(getLineType("/b/l/n/con.sock"), "con");
  EXPECT_EQ(getLineType("/b/l/n/aux.sock"), "aux");
}

}  // namespace
}  // namespace kavrin::lines
