// Node start and stop against the real engine, and, through a scripted
// engine, the waits the real one cannot be made to hold on demand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>

#include "common/testing/temp_dir_testing.hpp"
#include "kavrin/testing/fake_engine_testing.hpp"
#include "kavrin/testing/service_testing.hpp"

namespace kavrin {
namespace {

using namespace std::chrono_literals;
using testing::Docker;
using testing::ServiceFixture;
using ::testing::HasSubstr;

const std::vector<std::string> kBusyboxMount = {
    "--mount", "type=bind,source=/usr/bin/busybox,target=/usr/bin/busybox,readonly"};

std::string readLink(const std::string& path) {
  std::error_code ec;
  auto t = std::filesystem::read_symlink(path, ec);
  return ec ? "" : t.string();
}

TEST(StartStop, StartRunsTheContainerOnceAndStopEndsIt) {
  ServiceFixture f;
  auto cid = f.CreateContainer(kBusyboxMount);
  ASSERT_FALSE(cid.empty());
  auto node = f.AddNode(cid, /*busybox=*/true);

  auto err = f.peer().Start(node);
  ASSERT_FALSE(err) << err.Message() << "\n" << f.Log();
  EXPECT_EQ(f.Inspect(cid, "{{.State.Running}}"), "true");
  EXPECT_TRUE(node->CopyContainer().Running);
  EXPECT_FALSE(node->starting);
  EXPECT_TRUE(node->BusyboxInstalled);
  EXPECT_EQ(Docker({"exec", cid, "/bin/sh", "-c", "test -L /bin/vi"}).code, 0) << "busybox applets installed";
  EXPECT_EQ(readLink(node->nodeDir + "/diffdisk"), f.Inspect(cid, "{{.GraphDriver.Data.UpperDir}}"));
  {
    // The installation is remembered in the node record file.
    std::ifstream in(node->nodeDir + "/docker.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_THAT(text, HasSubstr("\"busybox_installed\":true"));
  }
  EXPECT_EQ(f.CountLog({"container is running", "pid: ", node->Id.String()}), 1u) << f.Log();

  auto again = f.peer().Start(node);
  EXPECT_EQ(again.Message(), "container already running");

  ASSERT_FALSE(f.peer().Stop(node));
  EXPECT_EQ(f.Inspect(cid, "{{.State.Running}}"), "false");
  EXPECT_FALSE(node->CopyContainer().Running);
  EXPECT_EQ(f.CountLog({"stop done"}), 1u);
  auto running = f.peer().IsRunning(node);
  ASSERT_TRUE(running.ok());
  EXPECT_FALSE(*running);

  // A second stop has nothing to do and says so.
  ASSERT_FALSE(f.peer().Stop(node));
  EXPECT_EQ(f.CountLog({"container not running, ignoring", node->Id.String()}), 1u);
  EXPECT_EQ(f.CountLog({"stop done"}), 1u);

  // Started again, the same container keeps its busybox.
  ASSERT_FALSE(f.peer().Start(node));
  EXPECT_TRUE(*f.peer().IsRunning(node));
  EXPECT_EQ(f.CountLog({"start install busybox"}), 1u);
  ASSERT_FALSE(f.peer().Stop(node));
}

TEST(StartStop, RefusalsAndFailures) {
  ServiceFixture f;

  // A node whose container was never made.
  auto none = f.AddNode("");
  auto err = f.peer().Start(none);
  EXPECT_TRUE(err);
  EXPECT_EQ(f.CountLog({"ERROR", "inspect", none->Id.String()}), 1u) << f.Log();
  EXPECT_FALSE(f.peer().Stop(none));
  EXPECT_EQ(f.CountLog({"container does not exist, ignoring", none->Id.String()}), 1u);

  // A container whose program ends at once.
  auto quits = f.AddNode(f.CreateContainer({}, {"/bin/false"}));
  err = f.peer().Start(quits);
  EXPECT_EQ(err.Message(), "container failed to start");
  EXPECT_FALSE(quits->CopyContainer().Running);
  EXPECT_FALSE(quits->starting);
  EXPECT_EQ(f.CountLog({"ERROR", "failure", "container failed to start", quits->Id.String()}), 1u) << f.Log();
}

TEST(StartStop, FailedBusyboxInstallIsRetriedAtTheNextStart) {
  ServiceFixture f;
  // No /usr/bin/busybox in this container: the installation cannot work.
  auto node = f.AddNode(f.CreateContainer(), /*busybox=*/true);
  ASSERT_FALSE(f.peer().Start(node)) << f.Log();
  EXPECT_TRUE(node->CopyContainer().Running) << "the start goes on without busybox";
  EXPECT_FALSE(node->BusyboxInstalled);
  EXPECT_EQ(f.CountLog({"ERROR", "start busybox install", "exit status"}), 1u) << f.Log();
  EXPECT_FALSE(std::filesystem::exists(node->nodeDir + "/docker.json")) << "nothing new to store";

  ASSERT_FALSE(f.peer().Stop(node));
  ASSERT_FALSE(f.peer().Start(node));
  EXPECT_EQ(f.CountLog({"start install busybox"}), 2u);
  ASSERT_FALSE(f.peer().Stop(node));
}

TEST(StartStop, CommandInContainerIsJudgedByItsExitStatus) {
  ServiceFixture f;
  auto cid = f.CreateContainer();
  ASSERT_EQ(Docker({"start", cid}).code, 0);
  struct Case {
    std::vector<std::string> cmd;
    std::string error;  // empty: success
  } cases[] = {
      {{"/bin/true"}, ""},
      {{"/bin/sh", "-c", "exit 3"}, "/bin/sh: exit status 3"},
      {{"/no/such/program"}, "/no/such/program: exit status 12"},  // 126 or 127
      {{}, "error creating exec instance: no command"},
  };
  for (const auto& c : cases) {
    auto err = f.peer().Exec(cid, c.cmd);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_THAT(err.Message(), HasSubstr(c.error));
    }
  }
  auto gone = f.peer().Exec("no-such-container-" + NewUUID().String(), {"/bin/true"});
  EXPECT_THAT(gone.Message(), ::testing::StartsWith("error creating exec instance: "));
  EXPECT_TRUE(gone.Is(common::ErrorKind::NotFound));
}

TEST(StartStop, PidSlots) {
  Orrerycontainer n;
  n.setPid(Orrerycontainer::kSlotX11vnc, 11);
  n.setPid(Orrerycontainer::kSlotXvfb, 22);
  n.setPid(2, 33);
  n.setPid(-1, 44);
  EXPECT_EQ(n.x11vnc.pid, 11);
  EXPECT_EQ(n.xvfb.pid, 22);
  EXPECT_EQ(n.getPid(0), 11);
  EXPECT_EQ(n.getPid(1), 22);
  EXPECT_EQ(n.getPid(2), 0);
  EXPECT_EQ(n.getPid(-1), 0);
}

// ---- waits that only a scripted engine holds on demand

struct ScriptedEngine {
  // Inspections report this state; "/wait" holds until the client leaves.
  std::string status = "created";
  std::atomic<int> inspections{0};
  std::atomic<int> waits{0};
  common::testing::TempDir tmp{"kvf"};
  std::string dir = tmp.path();
  std::unique_ptr<kavrin::testing::FakeEngine> fake;

  ScriptedEngine() {
    fake = std::make_unique<kavrin::testing::FakeEngine>(
        dir + "/e.sock", [this](const kavrin::testing::FakeEngine::Request& req, auto& peer) {
          std::string t(req.target());
          using FE = kavrin::testing::FakeEngine;
          if (t.find("/events") != std::string::npos) {
            peer.write(FE::Json(500, R"({"message":"no events here"})"));
          } else if (t.find("/json") != std::string::npos) {
            ++inspections;
            bool running = status == "running";
            peer.write(FE::Json(200, R"({"Id":"c1","State":{"Status":")" + status + R"(","Running":)" +
                                         (running ? "true" : "false") +
                                         R"(,"Pid":0},"Config":{"Hostname":"h"},"GraphDriver":{"Data":{}}})"));
          } else if (t.find("/wait") != std::string::npos) {
            ++waits;
            char b[256];
            while (peer.read(b, sizeof b) > 0) {
            }
          } else {
            peer.write("HTTP/1.1 204 No Content\r\n\r\n");
          }
        });
  }
  ~ScriptedEngine() { fake.reset(); }
};

TEST(StartStopScripted, StartPollIsBoundedAndEndsWithTheServiceContext) {
  ScriptedEngine engine;
  ServiceFixture f(testing::FixtureOptions::Host(engine.fake->Host()));
  auto node = f.AddNode("c1");

  // A container that stays "created" gives up at the limit.
  f.peer().SetStartPollLimit(300ms);
  EXPECT_EQ(f.peer().Start(node).Message(), "container failed to start");
  EXPECT_FALSE(node->starting);

  // With the long limit, the end of the service context ends the poll.
  f.peer().SetStartPollLimit(60s);
  auto pending = std::async(std::launch::async, [&] { return f.peer().Start(node); });
  int seen = engine.inspections;
  ASSERT_TRUE(testing::Eventually([&] { return engine.inspections > seen + 2; }));
  f.ctx()->Cancel();
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(pending.get().Message(), "container failed to start");
  EXPECT_FALSE(node->CopyContainer().Running);
}

TEST(StartStopScripted, StopWaitEndsWithTheServiceContextAndIsCounted) {
  ScriptedEngine engine;
  engine.status = "running";
  ServiceFixture f(testing::FixtureOptions::Host(engine.fake->Host()));
  auto node = f.AddNode("c1");
  {
    std::unique_lock<std::shared_mutex> g(node->mu);
    node->Running = true;
  }
  node->day0done = true;
  size_t before = f.peer().Tasks();

  auto pending = std::async(std::launch::async, [&] { return f.peer().Stop(node); });
  ASSERT_TRUE(testing::Eventually([&] { return engine.waits > 0; }));
  EXPECT_EQ(f.peer().Tasks(), before + 1) << "shutdown waits for the stop";
  f.ctx()->Cancel();
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(pending.get());
  EXPECT_EQ(f.CountLog({"stop wait canceled", node->Id.String()}), 1u) << f.Log();
  EXPECT_EQ(f.CountLog({"stop done"}), 1u);
  EXPECT_TRUE(node->CopyContainer().Running) << "not known to have stopped";
  EXPECT_FALSE(node->day0done);
}

}  // namespace
}  // namespace kavrin
