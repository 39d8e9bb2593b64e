// The openers of the container side against a mock engine client: the exec
// settings, the waits on the engine's late pid, the failure texts, and the
// kill that checks the exec before it signals anything.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "kavrin/lines/lines_testing.hpp"
#include "kavrin/lines/openers.hpp"

namespace kavrin::lines {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::LineRig;
using testing::PairStream;
using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SaveArg;

// Builds an inspection record of exec "e1" in container "c1"; the exit code defaults to 0, so a
// running record needs only the running flag and the pid.
ExecInspectJSON execState(bool running, int64_t pid, int64_t exitCode = 0) {
  ExecInspectJSON x;
  x.ExecID = "e1";
  x.ContainerID = "c1";
  x.Running = running;
  x.Pid = pid;
  x.ExitCode = exitCode;
  return x;
}

// The shell text holds a space on purpose, so the tests can check that auxExecConfig passes it as
// one program path rather than splitting it; userId stays absent unless given.
LineNode node(std::optional<int64_t> user = std::nullopt) {
  LineNode n;
  n.id = "11111111-2222-3333-4444-555555555555";
  n.dockerId = "c1";
  n.shell = "/bin/sh -l";
  n.day0cmd = {"/bin/sh", "-c", "echo hi"};
  n.userId = user;
  return n;
}

// Each row traces auxExecConfig: for example user 1000, "privileged", day-0 gives User "1000",
// because the node's user overrides the "0" that day-0 sets, and Privileged true, because day-0
// and the "privileged" setting both hold.
TEST(AuxExecSettings, UserPrivilegeAndCommandTable) {
  struct Case {
    std::optional<int64_t> user;
    std::string privs;
    bool day0;
    std::string wantUser;
    bool wantPrivileged;
  } cases[] = {
      {std::nullopt, "privileged", false, "", false},  // a shell never is privileged
      {std::nullopt, "privileged", true, "0", true},
      {std::nullopt, "netadmin", true, "0", false},
      {std::nullopt, "keep", true, "0", false},
      {1000, "keep", false, "1000", false},
      {1000, "privileged", true, "1000", true},
      {0, "keep", false, "0", false},  // 0 is a user too: over the container's own
  };
  for (const auto& c : cases) {
    // A fresh rig per case, so the log count below sees only this case's lines and the privilege
    // setting is this case's.
    LineRig rig(c.privs);
    auto cfg = node(c.user);
    auto conf = auxExecConfig(*rig.env(), cfg, c.day0, !c.day0, rig.env()->log);
    SCOPED_TRACE(c.wantUser + (c.day0 ? " day0 " : " shell ") + c.privs);
    EXPECT_EQ(conf.User, c.wantUser);
    EXPECT_EQ(conf.Privileged, c.wantPrivileged);
    EXPECT_EQ(conf.Tty, !c.day0);
    EXPECT_TRUE(conf.AttachStdin && conf.AttachStdout && conf.AttachStderr);
    EXPECT_TRUE(conf.Env.empty());
    EXPECT_TRUE(conf.WorkingDir.empty());
    EXPECT_TRUE(conf.DetachKeys.empty());
    if (c.day0) {
      EXPECT_EQ(conf.Cmd, cfg.day0cmd);
    } else {
      EXPECT_EQ(conf.Cmd, std::vector<std::string>{"/bin/sh -l"}) << "one program path, not split";
    }
    // The user log line is written exactly when the node has a user id, 0 included.
    EXPECT_EQ(rig.CountLog({"aux exec user", "user_id"}), c.user ? 1u : 0u);
  }
}

// Sets the mock up for one exec "e1" in container "c1" whose inspections
// give `states` one after the other (the last one from then on).
std::shared_ptr<PairStream> expectExec(LineRig& rig, std::vector<common::Result<ExecInspectJSON>> states,
                                       ExecConfig* conf = nullptr, ExecStartOptions* start = nullptr) {
  // The stream is returned so tests can compare it by pointer with what the opener gives and check
  // whether its input was ended.
  auto stream = std::make_shared<PairStream>();
  auto& m = rig.mock();
  if (conf) {
    EXPECT_CALL(m, ContainerExecCreate(_, "c1", _)).WillOnce(DoAll(SaveArg<2>(conf), Return(std::string("e1"))));
  } else {
    EXPECT_CALL(m, ContainerExecCreate(_, "c1", _)).WillOnce(Return(std::string("e1")));
  }
  if (start) {
    EXPECT_CALL(m, ContainerExecAttach(_, "e1", _))
        .WillOnce(DoAll(SaveArg<2>(start), Return(std::shared_ptr<HijackedStream>(stream))));
  } else {
    EXPECT_CALL(m, ContainerExecAttach(_, "e1", _)).WillOnce(Return(std::shared_ptr<HijackedStream>(stream)));
  }
  // The states and the index live in shared pointers because the action is copied and outlives
  // this function; the index clamps to the last state, so with three states the fourth and later
  // inspections repeat the third.
  auto seq = std::make_shared<std::vector<common::Result<ExecInspectJSON>>>(std::move(states));
  auto at = std::make_shared<size_t>(0);
  // A default action, not an expectation, so a test can still set its own call count on the same
  // method.
  ON_CALL(m, ContainerExecInspect(_, "e1")).WillByDefault([seq, at](const common::ContextPtr&, const std::string&) {
    auto r = (*seq)[std::min(*at, seq->size() - 1)];
    ++*at;
    return r;
  });
  return stream;
}

TEST(AuxOpener, WaitsForThePidTheEngineRecordsLate) {
  LineRig rig;
  // Short settle and poll times keep the pid loop fast; the pid limit is left as the environment
  // has it.
  rig.mutableEnv().timing.execSettle = 10ms;
  rig.mutableEnv().timing.pidPoll = 5ms;
  ExecConfig conf;
  ExecStartOptions start;
  auto stream = expectExec(rig, {execState(true, 0), execState(true, 0), execState(true, 4242)}, &conf, &start);
  // One inspection after the settle wait and two in the pid loop; the third shows pid 4242, which
  // ends the loop, so there is no fourth.
  EXPECT_CALL(rig.mock(), ContainerExecInspect(_, "e1")).Times(3);
  auto opened = getAuxConn(*rig.env(), node(), false, true);
  EXPECT_FALSE(opened.err) << opened.err.Message();
  ASSERT_TRUE(opened.inspect);
  EXPECT_EQ(opened.inspect->Pid, 4242);
  EXPECT_EQ(opened.stream, stream);
  EXPECT_FALSE(start.Detach);
  EXPECT_TRUE(start.Tty);
  EXPECT_FALSE(stream->writeClosed()) << "a shell keeps its input";
  EXPECT_EQ(rig.CountLog({"aux exec", "id: e1"}), 1u) << rig.Log();
  // The record is logged as a group, so its fields appear with the "inspect." prefix.
  EXPECT_EQ(rig.CountLog({" DEBUG aux id", "inspect.Pid: 4242"}), 1u) << rig.Log();
}

TEST(AuxOpener, FailureTexts) {
  struct Case {
    const char* name;
    std::vector<common::Result<ExecInspectJSON>> states;
    std::string want;  // empty: opened
  } cases[] = {
      // The engine shows a start it cannot carry out as running first: the
      // verdict 126 comes later.
      {"not executable, late", {execState(true, 0), execState(true, 0), execState(false, 0, 126)}, "command not executable"},
      {"not executable", {execState(false, 0, 126)}, "command not executable"},
      {"ended at once", {execState(false, 0, 1)}, "command error"},
      {"ended well at once", {execState(false, 0, 0)}, "command error"},
      {"inspection failed", {common::Error::New("engine gone")}, "command error"},
      {"runs", {execState(true, 77)}, ""},
  };
  // "not executable, late": the loop keeps polling while the shell shows running without a pid;
  // the third state is not running with 126, giving "command not executable". "inspection failed":
  // the record is built from the exec and container ids, and the error case gives "command error".
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineRig rig;
    rig.mutableEnv().timing.execSettle = 1ms;
    rig.mutableEnv().timing.pidPoll = 1ms;
    auto stream = expectExec(rig, c.states);
    auto opened = getAuxConn(*rig.env(), node(), false, true);
    EXPECT_EQ(opened.err.Message(), c.want);
    EXPECT_EQ(opened.stream, stream) << "the stream comes with the error, for the caller to close";
    ASSERT_TRUE(opened.inspect);
    EXPECT_EQ(opened.inspect->ExecID, "e1") << "the exec stays known, so that it can be checked and killed";
  }
}

// The state never changes, so only pidLimit ends the loop; the shell still shows running, so the
// error comes from the successful inspection and is empty, and the pid stays 0.
TEST(AuxOpener, APidThatNeverComesEndsTheWaitAtItsLimit) {
  LineRig rig;
  rig.mutableEnv().timing.execSettle = 1ms;
  rig.mutableEnv().timing.pidPoll = 5ms;
  rig.mutableEnv().timing.pidLimit = 100ms;
  expectExec(rig, {execState(true, 0)});
  auto t0 = std::chrono::steady_clock::now();
  auto opened = getAuxConn(*rig.env(), node(), false, true);
  // A loose upper bound: it only shows that the wait ended, not how close to its limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_FALSE(opened.err);
  EXPECT_EQ(opened.inspect->Pid, 0);
}

// Both failures share one rig, so each count is over the whole log and each message appears once.
TEST(AuxOpener, EngineFailuresComeBackWithoutAStream) {
  LineRig rig;
  EXPECT_CALL(rig.mock(), ContainerExecCreate(_, "c1", _)).WillOnce(Return(common::Error::New("no such container")));
  auto opened = getAuxConn(*rig.env(), node(), false, true);
  EXPECT_EQ(opened.err.Message(), "no such container");
  EXPECT_FALSE(opened.stream);
  EXPECT_EQ(rig.CountLog({"aux exec create", "no such container"}), 1u);

  // A second exec id keeps this expectation apart from the first call's.
  EXPECT_CALL(rig.mock(), ContainerExecCreate(_, "c1", _)).WillOnce(Return(std::string("e2")));
  EXPECT_CALL(rig.mock(), ContainerExecAttach(_, "e2", _)).WillOnce(Return(common::Error::New("attach refused")));
  opened = getAuxConn(*rig.env(), node(), false, true);
  EXPECT_EQ(opened.err.Message(), "attach refused");
  EXPECT_FALSE(opened.stream);
  EXPECT_EQ(rig.CountLog({"aux exec attach", "attach refused"}), 1u);
}

// No poll time is set because day-0 skips the pid loop entirely.
TEST(AuxOpener, DayZeroRunsWithoutTerminalItsInputEnded) {
  LineRig rig("privileged");
  rig.mutableEnv().timing.execSettle = 1ms;
  ExecConfig conf;
  ExecStartOptions start;
  // Even a day-0 command that has ended already is no failure of its own.
  auto stream = expectExec(rig, {execState(false, 0, 3)}, &conf, &start);
  auto opened = getAuxConn(*rig.env(), node(), true, false);
  // Day-0 takes its error from the inspection alone, which succeeded, so an exit code of 3 is no
  // failure.
  EXPECT_FALSE(opened.err);
  EXPECT_EQ(conf.Cmd, node().day0cmd);
  EXPECT_TRUE(conf.Privileged);
  EXPECT_EQ(conf.User, "0");
  EXPECT_FALSE(conf.Tty);
  EXPECT_FALSE(start.Tty);
  // The opener ends day-0's input right after the attach.
  EXPECT_TRUE(stream->writeClosed());
}

// The flags passed are ignored by the console opener, so any values do.
TEST(ConsoleOpener, AttachesToEveryStream) {
  LineRig rig;
  ContainerAttachOptions o;
  auto stream = std::make_shared<PairStream>();
  EXPECT_CALL(rig.mock(), ContainerAttach(_, "c1", _))
      .WillOnce(DoAll(SaveArg<2>(&o), Return(std::shared_ptr<HijackedStream>(stream))));
  auto opened = getConsoleConn(*rig.env(), node(), false, true);
  EXPECT_FALSE(opened.err);
  EXPECT_FALSE(opened.inspect);
  EXPECT_TRUE(o.Stream && o.Stdin && o.Stdout && o.Stderr);
  EXPECT_FALSE(o.Logs);
  EXPECT_EQ(o.DetachKeys, "");
}

TEST(KillShell, SignalsOnlyAnExecStillRunningWithThatPid) {
  struct Case {
    const char* name;
    // -1 is a marker, replaced below by the pid of a real child process.
    int64_t recorded;  // -1: the child's pid
    std::vector<common::Result<ExecInspectJSON>> now;  // pid -1: the child's pid
    bool killed;
  } cases[] = {
      {"still running with its pid", -1, {execState(true, -1)}, true},
      {"ended meanwhile", -1, {execState(false, 0, 137)}, false},
      {"runs with another pid now", -1, {execState(true, 1)}, false},
      {"the engine cannot say", -1, {common::Error::New("engine gone")}, false},
      {"the exec is gone", -1, {common::Error::New("no such exec", common::ErrorKind::NotFound)}, false},
      // The pid the engine recorded late: two fresh inspections agree.
      {"pid unknown when opened", 0, {execState(true, -1), execState(true, -1)}, true},
      {"pid unknown and not running", 0, {execState(false, 0, 0)}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineRig rig;
    // A real process, so a signal can be observed; its destructor kills and reaps it if the test
    // did not.
    Child child;
    ASSERT_GT(child.pid, 0);
    for (auto& r : c.now) {
      if (r.ok() && r->Pid == -1) r->Pid = child.pid;
    }
    size_t at = 0;
    // The index is captured by reference and clamps to the last state; the context check shows the
    // inspections do not use the rig's cancelled context.
    EXPECT_CALL(rig.mock(), ContainerExecInspect(_, "e1"))
        .WillRepeatedly([&](const common::ContextPtr& ctx, const std::string&) {
          EXPECT_FALSE(ctx->Done());
          return c.now[std::min(at++, c.now.size() - 1)];
        });
    auto rec = execState(true, c.recorded == -1 ? child.pid : c.recorded);
    // Cancelled before the call, so a kill that happens proves killShell uses its own context.
    rig.ctx()->Cancel();  // as at shutdown: the check has a context of its own
    killShell(*rig.env(), rec, rig.env()->log);
    // A kill gets two seconds to show; otherwise 200ms of the child still running stands for no
    // kill, with 0 returned.
    EXPECT_EQ(child.KilledBy(c.killed ? 2s : 200ms), c.killed ? SIGKILL : 0);
    EXPECT_EQ(rig.CountLog({"sending kill", "pid: " + std::to_string(child.pid)}), c.killed ? 1u : 0u) << rig.Log();
    // Only a failure other than NotFound is logged, so "the exec is gone" stays silent and only
    // "the engine cannot say" logs.
    EXPECT_EQ(rig.CountLog({"container kill"}), std::string(c.name) == "the engine cannot say" ? 1u : 0u)
        << rig.Log();
  }
}

}  // namespace
}  // namespace kavrin::lines
