// The service's side of VNC displays, in the test process with the real
// engine: what the start, the reaper, the engine's "die", killProc and the
// registry do with display processes and numbers. Stand-ins play the two
// programs where the real ones cannot be made to misbehave on demand (an X
// server that is never ready, or exits at once, or is not this process's
// child).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/proc/signals.hpp"
#include "kavrin/display/display_testing.hpp"
#include "kavrin/display/pidfile.hpp"
#include "kavrin/testing/service_testing.hpp"

namespace kavrin {
namespace {

using namespace std::chrono_literals;
using testing::Docker;
using testing::Eventually;
using testing::LifecycleFixture;
using testing::ServiceFixture;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

// The reaper and the readiness wait hear SIGCHLD and SIGUSR1 only through
// the signal hub, which needs the signals blocked before any thread starts.
const bool kSignalsBlocked = (common::proc::BlockSignals(), true);

bool alive(pid_t pid) { return display::testing::Running(pid); }

// Descriptors of this process open on `path`.
int openOn(const std::string& path) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    if (fs::read_symlink(e.path(), ec) == path) ++n;
  }
  return n;
}

// The service's reaper collects every child of this process: the test's
// own runs of the docker program hold the managed gate, as creation does.
testing::DockerRun managedDocker(Kavrin& k, std::vector<std::string> args) {
  k.enterManaged();
  auto r = Docker(std::move(args));
  k.exitManaged();
  return r;
}

std::string running(Kavrin& k, const std::string& containerId) {
  return managedDocker(k, {"inspect", "-f", "{{.State.Running}}", containerId}).out;
}

// A service whose X server and VNC server are the stand-in, steered through
// the environment it inherits.
class StandInFixture : public ServiceFixture {
 public:
  explicit StandInFixture(const char* xvfbMode) {
    ::setenv("ORRERY_STANDIN_XVFB", xvfbMode, 1);
    records_ = dir_ + "/records";
    fs::create_directories(records_);
    ::setenv("ORRERY_STANDIN_DIR", records_.c_str(), 1);
    peer().SetDisplayPrograms(display::Programs{DISPLAY_STANDIN_PATH, DISPLAY_STANDIN_PATH});
  }
  ~StandInFixture() {
    ::unsetenv("ORRERY_STANDIN_XVFB");
    ::unsetenv("ORRERY_STANDIN_DIR");
  }

  // A registered VNC node with a container and a display number of its own.
  NodePtr VncNode() {
    service().enterManaged();
    auto cid = CreateContainer();
    service().exitManaged();
    auto n = AddNode(cid);
    n->Vnc = VNC{24, 600, 800};
    auto number = peer().NextFreeDisplay();
    EXPECT_TRUE(number) << number.error().Message();
    n->Display = number ? *number : 0;
    return n;
  }

  // The stand-in runs that played `role` ("xvfb", "x11vnc").
  size_t Runs(const std::string& role) const {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(records_, ec)) {
      if (e.path().filename().string().rfind(role + ".", 0) == 0) ++n;
    }
    return n;
  }

 private:
  std::string records_;
};

std::string readAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(Displays, AServerNeverReadyIsGivenUpAtTheBound) {
  StandInFixture f("silent");
  f.peer().SetDisplayReadyLimit(500ms);
  auto node = f.VncNode();
  ASSERT_FALSE(f.peer().Start(node)) << f.Log();
  EXPECT_EQ(running(f.service(), node->Docker.Id), "true") << "the node runs without display";
  EXPECT_EQ(f.CountLog({"ERROR", "Xvfb ready", "not ready after 0.5s"}), 1u) << f.Log();
  EXPECT_TRUE(Eventually([&] { return f.CountLog({"Xvfb ready done"}) == 1; }));
  EXPECT_EQ(f.Runs("x11vnc"), 0u);
  EXPECT_FALSE(fs::exists(node->pidFilename("x11vnc")));

  // Its X server is still the node's, and the container's death ends it.
  pid_t xvfb = node->getPid(Orrerycontainer::kSlotXvfb);
  ASSERT_TRUE(alive(xvfb));
  f.peer().Die(node);
  EXPECT_TRUE(Eventually([&] { return node->getPid(Orrerycontainer::kSlotXvfb) == 0; })) << f.Log();
  EXPECT_FALSE(fs::exists(node->pidFilename("xvfb")));
  EXPECT_FALSE(f.peer().InProcessTable(xvfb));
  EXPECT_TRUE(f.peer().DisplayAllocated(node->Display)) << "the number stays with the node";
}

TEST(Displays, AServerThatExitsAtOnceLeavesNoEntries) {
  StandInFixture f("exit");
  auto node = f.VncNode();
  ASSERT_FALSE(f.peer().Start(node)) << f.Log();
  // The start waited for the server's end (no readiness would come).
  EXPECT_TRUE(Eventually([&] { return f.CountLog({"ERROR", "Xvfb ready", "ended before it was ready"}) == 1; }))
      << f.Log();
  EXPECT_TRUE(Eventually([&] { return f.peer().ProcessTableSize() == 0; }));
  EXPECT_EQ(node->getPid(Orrerycontainer::kSlotXvfb), 0);
  EXPECT_FALSE(fs::exists(node->pidFilename("xvfb")));
  EXPECT_EQ(openOn(node->nodeDir + "/xvfb.log"), 0) << "the reaper closed its log";
  EXPECT_EQ(f.Runs("x11vnc"), 0u);
  struct stat st {};
  EXPECT_EQ(::lstat(display::XPaths{}.Socket(node->Display).c_str(), &st), 0) << "the mount source is there again";
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(running(f.service(), node->Docker.Id), "true");

  f.peer().Die(node);
  EXPECT_EQ(f.CountLog({"events kill xvfb"}), 0u) << "no stale pid is signalled";
  ::unlink(display::XPaths{}.Socket(node->Display).c_str());
}

TEST(Displays, WhatKeepsTheServerFromStarting) {
  struct Case {
    const char* name;
    std::function<void(StandInFixture&, const NodePtr&)> spoil;
    const char* logged;
  };
  const Case cases[] = {
      {"the program is missing",
       [](StandInFixture& f, const NodePtr&) {
         f.peer().SetDisplayPrograms(display::Programs{"/nonexistent/Xvfb", "/nonexistent/x11vnc"});
       },
       "xvfb start"},
      {"the authority file cannot be written (no server admitting everyone)",
       [](StandInFixture&, const NodePtr& n) { fs::create_directories(n->nodeDir + "/xauthority/x"); },
       "create display"},
      {"the log cannot be opened", [](StandInFixture&, const NodePtr& n) { fs::create_directories(n->nodeDir + "/xvfb.log"); },
       "create display"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInFixture f("ready");
    auto node = f.VncNode();
    c.spoil(f, node);
    ASSERT_FALSE(f.peer().Start(node)) << f.Log();
    EXPECT_EQ(f.CountLog({"ERROR", c.logged}), 1u) << f.Log();
    EXPECT_EQ(f.CountLog({"ERROR", "create display"}), 1u);
    EXPECT_EQ(f.Runs("xvfb"), 0u);
    EXPECT_EQ(node->getPid(Orrerycontainer::kSlotXvfb), 0);
    EXPECT_FALSE(fs::exists(node->pidFilename("xvfb")));
    EXPECT_EQ(f.peer().ProcessTableSize(), 0u);
    EXPECT_EQ(openOn(node->nodeDir + "/xvfb.log"), 0) << "a log opened for a failed start is closed";
    EXPECT_EQ(running(f.service(), node->Docker.Id), "true");
    ::unlink(display::XPaths{}.Socket(node->Display).c_str());
  }
}

TEST(Displays, ADieDuringAStartLeavesTheNewDisplayAlone) {
  StandInFixture f("ready");
  auto node = f.VncNode();
  ASSERT_FALSE(f.peer().Start(node)) << f.Log();
  pid_t xvfb = node->getPid(Orrerycontainer::kSlotXvfb);
  ASSERT_TRUE(alive(xvfb));
  ASSERT_TRUE(Eventually([&] { return node->getPid(Orrerycontainer::kSlotX11vnc) > 0; })) << f.Log();

  // The late "die" of an earlier run, while a start of the node runs.
  node->starting = true;
  f.peer().Die(node);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(node->getPid(Orrerycontainer::kSlotXvfb), xvfb);
  EXPECT_EQ(f.CountLog({"events kill xvfb"}), 0u);
  node->starting = false;

  f.peer().Die(node);
  EXPECT_EQ(f.CountLog({"events kill xvfb", "pid: " + std::to_string(xvfb)}), 1u);
  EXPECT_TRUE(Eventually([&] { return node->getPid(Orrerycontainer::kSlotXvfb) == 0; })) << f.Log();
  // The VNC server ends with its display.
  EXPECT_TRUE(Eventually([&] { return node->getPid(Orrerycontainer::kSlotX11vnc) == 0; })) << f.Log();
  EXPECT_EQ(f.peer().ProcessTableSize(), 0u);
}

// A "die" of the node's previous run read after the node has started
// again: its new X server (and VNC server) live on.
TEST(Displays, ALateDieOfAnEarlierRunLeavesTheNewDisplayAlone) {
  StandInFixture f("ready");
  auto node = f.VncNode();
  ASSERT_FALSE(f.peer().Start(node)) << f.Log();
  const int64_t earlier = node->runStarted - 1;
  ASSERT_GT(earlier, 0);
  pid_t xvfb = node->getPid(Orrerycontainer::kSlotXvfb);
  ASSERT_TRUE(alive(xvfb));
  ASSERT_TRUE(Eventually([&] { return node->getPid(Orrerycontainer::kSlotX11vnc) > 0; })) << f.Log();
  const pid_t vnc = node->getPid(Orrerycontainer::kSlotX11vnc);

  f.peer().Die(node, earlier);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(node->getPid(Orrerycontainer::kSlotXvfb), xvfb);
  EXPECT_TRUE(alive(xvfb));
  EXPECT_EQ(node->getPid(Orrerycontainer::kSlotX11vnc), vnc);
  EXPECT_EQ(f.CountLog({"events kill xvfb"}), 0u);
  EXPECT_TRUE(node->CopyContainer().Running);

  // Its own run's end still ends the display.
  f.peer().Die(node, node->runStarted + 1);
  EXPECT_EQ(f.CountLog({"events kill xvfb", "pid: " + std::to_string(xvfb)}), 1u);
  EXPECT_TRUE(Eventually([&] { return node->getPid(Orrerycontainer::kSlotXvfb) == 0; })) << f.Log();
}

// A process that is not this process's child (its parent has gone): a
// display process as a pid file hands it to a service started later.
pid_t orphan(Kavrin& k, const std::vector<std::string>& args) {
  std::string cmd = std::string(DISPLAY_STANDIN_PATH);
  for (const auto& a : args) cmd += " '" + a + "'";
  common::proc::RunOptions o;
  o.spawn.path = "/bin/sh";
  o.spawn.args = {"sh", "-c", cmd + " >/dev/null 2>&1 </dev/null & echo $!"};
  auto bg = common::Context::Background();
  k.enterManaged();
  auto r = common::proc::Run(*bg, o);
  k.exitManaged();
  if (!r || !r->Success()) return -1;
  pid_t pid = std::stoi(r->stdout_data);
  // Until its exec is done /proc shows the shell.
  Eventually([&] { return display::IsDisplayProcess(pid, DISPLAY_STANDIN_PATH, std::stoi(args[0].substr(1))); }, 5s);
  return pid;
}

TEST(Displays, KillProcSignalsAnAdoptedProcessOnlyWhileItIsTheNodesServer) {
  StandInFixture f("silent");
  auto node = f.AddNode("");
  node->Vnc = VNC{24, 600, 800};
  auto number = f.peer().NextFreeDisplay();
  ASSERT_TRUE(number);
  node->Display = *number;

  // The node's X server, adopted: the right program on the node's display.
  pid_t adopted = orphan(f.service(), {":" + std::to_string(*number), "-screen", "0", "800x600x24"});
  ASSERT_TRUE(alive(adopted));
  ASSERT_FALSE(display::IsOwnChild(adopted));
  node->setPid(Orrerycontainer::kSlotXvfb, adopted);
  f.peer().KillProc(adopted, node);
  EXPECT_TRUE(Eventually([&] { return !alive(adopted); }));
  EXPECT_GE(f.CountLog({"kill sigterm", "proc: " + std::to_string(adopted)}), 1u) << f.Log();
  EXPECT_TRUE(Eventually([&] { return f.CountLog({"kill process doesn't exist"}) == 1; })) << f.Log();
  EXPECT_EQ(f.CountLog({"kill sigkill"}), 0u) << "SIGINT ended it";

  // A pid file's number now held by something else: never signalled.
  pid_t stranger = orphan(f.service(), {":" + std::to_string(*number + 1), "-screen", "0", "800x600x24"});
  ASSERT_TRUE(alive(stranger));
  node->setPid(Orrerycontainer::kSlotXvfb, stranger);
  f.peer().KillProc(stranger, node);
  EXPECT_EQ(f.CountLog({"kill sigterm", "proc: " + std::to_string(stranger)}), 0u) << f.Log();
  EXPECT_EQ(f.CountLog({"kill process doesn't exist"}), 2u);
  EXPECT_TRUE(alive(stranger));
  ::kill(stranger, SIGTERM);
  EXPECT_TRUE(Eventually([&] { return !alive(stranger); }));
}

TEST(Displays, NumbersStayWithTheirNodeUntilItLeavesTheRegistry) {
  LifecycleFixture f;
  auto vncNode = [&] {
    auto n = f.NewNode();
    n->Vnc = VNC{24, 600, 800};
    return n;
  };
  auto a = vncNode();
  ASSERT_FALSE(f.peer().Create(a)) << f.Log();
  const int64_t first = a->Display;
  ASSERT_GE(first, 200);
  EXPECT_TRUE(f.peer().DisplayAllocated(first));
  EXPECT_THAT(readAll(a->nodeDir + "/docker.json"), HasSubstr("\"display\":" + std::to_string(first)));
  EXPECT_EQ(readAll(a->nodeDir + "/xauthority"), "empty");

  // Deleted: its number goes to the next node.
  ASSERT_FALSE(f.peer().Delete(a)) << f.Log();
  EXPECT_FALSE(f.peer().DisplayAllocated(first));
  auto b = vncNode();
  ASSERT_FALSE(f.peer().Create(b)) << f.Log();
  EXPECT_EQ(b->Display, first);

  // A service that did not know it takes it back from the engine and its
  // record, number included, although no X server keeps it.
  f.peer().Forget(b);
  EXPECT_FALSE(f.peer().DisplayAllocated(first));
  ASSERT_FALSE(f.peer().Sync()) << f.Log();
  auto back = f.peer().Get(b->Id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Display, first);
  EXPECT_TRUE(f.peer().DisplayAllocated(first));
  auto c = vncNode();
  ASSERT_FALSE(f.peer().Create(c)) << f.Log();
  EXPECT_NE(c->Display, first);

  // Its container removed behind the service's back: stale at the next sync.
  ASSERT_EQ(managedDocker(f.service(), {"rm", "-f", b->Id.String()}).code, 0);
  ASSERT_FALSE(f.peer().Sync()) << f.Log();
  EXPECT_FALSE(f.peer().Registered(b->Id));
  EXPECT_FALSE(f.peer().DisplayAllocated(first));
  EXPECT_TRUE(f.peer().DisplayAllocated(c->Display));
  for (const auto& n : {a, b, c}) ::unlink(display::XPaths{}.Socket(n->Display).c_str());
}

}  // namespace
}  // namespace kavrin
