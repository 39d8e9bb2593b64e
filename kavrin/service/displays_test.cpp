// The service's side of VNC displays, in the test process with the real
// engine: a node whose display cannot be had still starts, the engine's
// "die" ends the display of an earlier run only, and numbers follow the
// registry. What the display manager itself does with the processes is
// kavrin/display/manager_test.cpp's. Stand-ins play the two programs where
// the real ones cannot be made to misbehave on demand (an X server that is
// never ready, or exits at once).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "common/proc/signals.hpp"
#include "kavrin/display/display_testing.hpp"
#include "kavrin/testing/kavrin_process_testing.hpp"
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
    peer().SetDisplayPrograms(display::Programs{DISPLAY_STANDIN_PATH, DISPLAY_STANDIN_PATH});
  }
  ~StandInFixture() { ::unsetenv("ORRERY_STANDIN_XVFB"); }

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
};

std::string readAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(Displays, ANodeWhoseDisplayCannotBeHadStartsWithoutIt) {
  struct Case {
    const char* name;
    const char* xvfbMode;
    std::function<void(StandInFixture&, const NodePtr&)> spoil;
    // After the start: what the engine's "die" of the node then does.
    std::function<void(StandInFixture&, const NodePtr&)> die;
  };
  const auto nothing = [](StandInFixture&, const NodePtr&) {};
  const Case cases[] = {
      {"the server is never ready", "silent",
       [](StandInFixture& f, const NodePtr&) { f.peer().SetDisplayReadyLimit(500ms); },
       [](StandInFixture& f, const NodePtr& node) {
         // Its X server is still the node's, and the container's death ends it.
         pid_t xvfb = node->getPid(Orrerycontainer::kSlotXvfb);
         ASSERT_TRUE(alive(xvfb));
         f.peer().Die(node);
         EXPECT_TRUE(Eventually([&] { return node->getPid(Orrerycontainer::kSlotXvfb) == 0; })) << f.Log();
       }},
      {"the server exits at once", "exit", nothing,
       [](StandInFixture& f, const NodePtr& node) {
         EXPECT_TRUE(Eventually([&] { return f.peer().ProcessTableSize() == 0; }));
         f.peer().Die(node);
         EXPECT_EQ(f.CountLog({"events kill xvfb"}), 0u) << "no stale pid is signalled";
       }},
      {"the program is missing", "ready",
       [](StandInFixture& f, const NodePtr&) {
         f.peer().SetDisplayPrograms(display::Programs{"/nonexistent/Xvfb", "/nonexistent/x11vnc"});
       },
       nothing},
      {"the authority file cannot be written", "ready",
       [](StandInFixture&, const NodePtr& n) { fs::create_directories(n->nodeDir + "/xauthority/x"); }, nothing},
      {"the log cannot be opened", "ready",
       [](StandInFixture&, const NodePtr& n) { fs::create_directories(n->nodeDir + "/xvfb.log"); }, nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInFixture f(c.xvfbMode);
    auto node = f.VncNode();
    c.spoil(f, node);
    ASSERT_FALSE(f.peer().Start(node)) << f.Log();
    EXPECT_EQ(running(f.service(), node->Docker.Id), "true") << "the node runs without display";
    c.die(f, node);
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

// A stop and a deletion that the engine's "die" never reaches in time (here
// it never comes): the deletion ends the node's lines and its display.
TEST(Displays, ADeletionBeforeTheDieEndsTheLinesAndTheDisplay) {
  LifecycleFixture f;
  ::setenv("ORRERY_STANDIN_XVFB", "ready", 1);
  struct Unset {
    ~Unset() { ::unsetenv("ORRERY_STANDIN_XVFB"); }
  } unset;
  f.peer().SetDisplayPrograms(display::Programs{DISPLAY_STANDIN_PATH, DISPLAY_STANDIN_PATH});
  auto n = f.NewNode();
  n->Vnc = VNC{24, 600, 800};
  n->Shell = "/bin/sh";
  ASSERT_FALSE(f.peer().Create(n)) << f.Log();
  ASSERT_FALSE(f.peer().Start(n)) << f.Log();
  const pid_t xvfb = n->getPid(Orrerycontainer::kSlotXvfb);
  ASSERT_TRUE(alive(xvfb)) << f.Log();
  ASSERT_TRUE(Eventually([&] { return n->getPid(Orrerycontainer::kSlotX11vnc) > 0; })) << f.Log();
  const pid_t vnc = n->getPid(Orrerycontainer::kSlotX11vnc);
  // The fixture ends only what registered nodes hold: these are the test's
  // when the deletion left them.
  struct EndLeft {
    std::vector<pid_t> pids;
    ~EndLeft() {
      for (pid_t p : pids) {
        if (p > 0 && display::IsOwnChild(p)) ::kill(p, SIGKILL);
      }
    }
  } endLeft{{xvfb, vnc}};
  for (const char* line : {"/con.sock", "/aux.sock"}) {
    int fd = testing::ConnectUnix(n->nodeDir + line);
    EXPECT_GE(fd, 0) << line;
    if (fd >= 0) ::close(fd);
  }

  ASSERT_FALSE(f.peer().Stop(n)) << f.Log();
  ASSERT_FALSE(f.peer().Delete(n)) << f.Log();
  EXPECT_FALSE(f.peer().Registered(n->Id));
  for (const char* line : {"/con.sock", "/aux.sock"}) {
    int fd = testing::ConnectUnix(n->nodeDir + line);
    EXPECT_LT(fd, 0) << line << " still accepts";
    if (fd >= 0) ::close(fd);
  }
  EXPECT_TRUE(Eventually([&] { return n->getPid(Orrerycontainer::kSlotXvfb) == 0; })) << f.Log();
  EXPECT_TRUE(Eventually([&] { return n->getPid(Orrerycontainer::kSlotX11vnc) == 0; })) << f.Log();
  EXPECT_FALSE(alive(xvfb));
  EXPECT_EQ(f.peer().ProcessTableSize(), 0u);
  EXPECT_FALSE(f.peer().DisplayAllocated(n->Display));
  ::unlink(display::XPaths{}.Socket(n->Display).c_str());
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
