// The engine event listener: containers started, stopped, killed and
// removed outside the service are followed; the service's own start is not
// taken for one from outside; a VNC node's display server is ended when its
// container dies; readiness follows the event stream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <future>

#include "common/testing/temp_dir_testing.hpp"
#include "kavrin/display/display_testing.hpp"
#include "kavrin/testing/engine_proxy_testing.hpp"
#include "kavrin/testing/fake_engine_testing.hpp"
#include "kavrin/testing/kavrin_process_testing.hpp"
#include "kavrin/testing/service_testing.hpp"

namespace kavrin {
namespace {

using namespace std::chrono_literals;
using testing::Docker;
using testing::EngineEvent;
using testing::EventLine;
using testing::EventReader;
using testing::Eventually;
using testing::HoldingProxy;
using testing::ServiceFixture;

// A consumer registered with the service and a listener whose stream the
// engine has taken: from then on every engine event reaches the test.
struct Listening {
  ServiceFixture& f;
  EventReader events;
  NodePtr probe;  // a node whose container is only renamed

  explicit Listening(ServiceFixture& fx) : f(fx), events(fx.socketPath()) {
    EXPECT_TRUE(events.ok());
    EXPECT_TRUE(Eventually([&] { return f.CountLog({"WARN", "connected", "from"}) > 0; }));
    probe = f.AddNode(f.CreateContainer());
    // The listener counts as ready when it asks for the stream; whether the
    // engine has taken the request shows only by an event coming through.
    EXPECT_TRUE(Eventually([&] {
      Docker({"rename", probe->Docker.Id, "orrery-probe-" + NewUUID().String()});
      return f.CountLog({"received", probe->Id.String()}) > 0;
    }));
  }
};

TEST(EventLoop, ContainerStartedStoppedAndRemovedOutsideTheService) {
  ServiceFixture f;
  Listening l(f);
  EXPECT_TRUE(f.peer().Ready());
  // Every rename received is unhandled; the probe's last renames may still
  // be on their way.
  EXPECT_TRUE(Eventually([&] {
    return f.CountLog({"WARN", "unhandled", "action: rename", l.probe->Id.String()}) ==
           f.CountLog({"received", l.probe->Id.String()});
  })) << f.Log();

  auto cid = f.CreateContainer();
  auto node = f.AddNode(cid);

  ASSERT_EQ(Docker({"start", cid}).code, 0);
  EXPECT_EQ(l.events.Next(), EventLine(node->Id, "start")) << f.Log();
  EXPECT_EQ(f.CountLog({"WARN", "START from outside!", node->Id.String()}), 1u);
  EXPECT_EQ(f.CountLog({"container is running", "group: start_infra", node->Id.String()}), 1u);
  EXPECT_TRUE(node->CopyContainer().Running);

  ASSERT_EQ(Docker({"stop", "-t", "1", cid}).code, 0);
  EXPECT_EQ(l.events.Next(), EventLine(node->Id, "stop")) << f.Log();
  EXPECT_EQ(f.CountLog({"event container died", node->Id.String()}), 1u);
  EXPECT_FALSE(node->CopyContainer().Running);

  ASSERT_EQ(Docker({"rm", cid}).code, 0);
  EXPECT_EQ(l.events.Next(), EventLine(node->Id, "delete")) << f.Log();
  EXPECT_FALSE(f.peer().Registered(node->Id));
  // "kill" and "stop" came with the die; they need nothing.
  EXPECT_GE(f.CountLog({"DEBUG", "no-op", "action: kill", node->Id.String()}), 1u) << f.Log();
}

TEST(EventLoop, TheServicesOwnStartIsNotAStartFromOutside) {
  ServiceFixture f;
  Listening l(f);
  auto cid = f.CreateContainer();
  auto node = f.AddNode(cid);
  ASSERT_FALSE(f.peer().Start(node)) << f.Log();

  // The die comes after the engine's "start" of our own start; had that been
  // taken for an outside start, its "start" event would come first.
  ASSERT_EQ(Docker({"kill", cid}).code, 0);
  EXPECT_EQ(l.events.Next(), EventLine(node->Id, "stop")) << f.Log();
  EXPECT_EQ(f.CountLog({"START from outside!"}), 0u) << f.Log();
  EXPECT_EQ(f.CountLog({"container is running", node->Id.String()}), 1u);
  EXPECT_FALSE(node->CopyContainer().Running);
}

// The "die" of the node's previous run reaches the listener only after the
// node has been started again (the listener was behind the engine): the new
// run goes on with its lines and its day-0 flag; the new run's own death
// still ends it.
TEST(EventLoop, ALateDieOfAnEarlierRunLeavesTheNewRunAlone) {
  ServiceFixture f;
  Listening l(f);
  auto cid = f.CreateContainer();
  auto node = f.AddNode(cid);
  node->Shell = "/bin/sh";
  ASSERT_FALSE(f.peer().Start(node)) << f.Log();
  ASSERT_FALSE(f.peer().Stop(node));
  EXPECT_EQ(l.events.Next(), EventLine(node->Id, "stop")) << f.Log();
  const int64_t died = UnixNanosOf(f.Inspect(cid, "{{.State.FinishedAt}}"));
  ASSERT_GT(died, 0);

  ASSERT_FALSE(f.peer().Start(node)) << f.Log();
  node->day0done = true;  // as after the first connection of this run
  f.peer().Die(node, died);
  EXPECT_EQ(f.CountLog({"DEBUG", "die of an earlier run, ignored", node->Id.String()}), 1u) << f.Log();
  EXPECT_EQ(f.CountLog({"event container died", node->Id.String()}), 1u) << "only the first run's";
  EXPECT_TRUE(node->CopyContainer().Running);
  EXPECT_TRUE(node->day0done);
  for (const char* line : {"/con.sock", "/aux.sock"}) {
    int fd = testing::ConnectUnix(node->nodeDir + line);
    EXPECT_GE(fd, 0) << line << " was closed";
    if (fd >= 0) ::close(fd);
  }
  EXPECT_FALSE(l.events.Next(1s)) << "no \"stop\" for the earlier run";

  ASSERT_EQ(Docker({"kill", cid}).code, 0);
  EXPECT_EQ(l.events.Next(), EventLine(node->Id, "stop")) << f.Log();
  EXPECT_FALSE(node->CopyContainer().Running);
  EXPECT_FALSE(node->day0done);
}

// The container dies while its start is still setting it up (here: while
// the busybox installation waits at the proxy). The listener has handled
// the "die" already; the start must not then mark the node running or
// leave its lines open.
TEST(EventLoop, AContainerThatDiesDuringItsStartFailsTheStart) {
  common::testing::TempDir proxyDir("kvpx");
  ASSERT_TRUE(proxyDir.ok());
  HoldingProxy proxy(proxyDir.path() + "/engine.sock", "/var/run/docker.sock", "/exec");
  ServiceFixture f(testing::FixtureOptions::Host(proxy.Host()));
  Listening l(f);
  auto cid = f.CreateContainer({"--mount", "type=bind,source=/usr/bin/busybox,target=/usr/bin/busybox,readonly"});
  ASSERT_FALSE(cid.empty());
  auto node = f.AddNode(cid, /*busybox=*/true);

  proxy.Hold(true);
  auto pending = std::async(std::launch::async, [&] { return f.peer().Start(node); });
  ASSERT_TRUE(Eventually([&] { return proxy.Held() > 0; })) << f.Log();
  ASSERT_EQ(Docker({"kill", cid}).code, 0);
  EXPECT_EQ(l.events.Next(), EventLine(node->Id, "stop")) << f.Log();
  proxy.Hold(false);

  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  auto err = pending.get();
  EXPECT_EQ(err.Message(), "container exited during start") << f.Log();
  EXPECT_EQ(f.CountLog({"ERROR", "failure", "container exited during start", node->Id.String()}), 1u) << f.Log();
  EXPECT_EQ(f.Inspect(cid, "{{.State.Running}}"), "false");
  EXPECT_FALSE(node->CopyContainer().Running);
  EXPECT_FALSE(node->starting);
  for (const char* line : {"/con.sock", "/aux.sock"}) {
    int fd = testing::ConnectUnix(node->nodeDir + line);
    EXPECT_EQ(fd, -1) << line << " still accepts";
    if (fd >= 0) ::close(fd);
  }
  EXPECT_FALSE(l.events.Next(1s)) << "nothing after the \"stop\"";
}

// The engine's event stream is the test's (a proxy writes it; all else is
// the real engine), and the listener reads each run's "start" only after
// that run was stopped again. The run that the service's own start set up
// is not set up a second time beside its next start, nor is a run that a
// newer one replaced; the newer run, started outside the service, is.
TEST(EventLoop, ALateStartOfAnEndedRunIsNotAStartFromOutside) {
  common::testing::TempDir proxyDir("kvpx");
  ASSERT_TRUE(proxyDir.ok());
  HoldingProxy proxy(proxyDir.path() + "/engine.sock", "/var/run/docker.sock", "");
  proxy.ScriptStreams("/events");
  ServiceFixture f(testing::FixtureOptions::Host(proxy.Host()));
  EventReader events(f.socketPath());
  ASSERT_TRUE(events.ok());
  ASSERT_TRUE(Eventually([&] { return f.CountLog({"WARN", "connected", "from"}) > 0 && proxy.Streams() == 1; }));
  auto cid = f.CreateContainer();
  ASSERT_FALSE(cid.empty());
  auto node = f.AddNode(cid);
  const std::string id = node->Id.String();
  auto startedAt = [&] { return UnixNanosOf(f.Inspect(cid, "{{.State.StartedAt}}")); };
  auto received = [&] { return f.CountLog({"received", id, "action: start"}); };

  ASSERT_FALSE(f.peer().Start(node)) << f.Log();
  const int64_t first = startedAt();
  ASSERT_GT(first, 0);
  ASSERT_FALSE(f.peer().Stop(node));

  // The first run's "start" arrives while the node is stopped, and the
  // service starts the node again as soon as the listener has it.
  ASSERT_EQ(proxy.Stream(EngineEvent("start", cid, first + 1000)), 1u);
  ASSERT_TRUE(Eventually([&] { return received() == 1; })) << f.Log();
  ASSERT_FALSE(f.peer().Start(node)) << f.Log();
  // The listener handles one event at a time: once it has the next one,
  // it is done with that "start".
  ASSERT_EQ(proxy.Stream(EngineEvent("rename", cid, startedAt() + 1000)), 1u);
  ASSERT_TRUE(Eventually([&] { return f.CountLog({"unhandled", "action: rename", id}) == 1; })) << f.Log();
  EXPECT_EQ(f.CountLog({"container is running", id}), 2u) << "one set-up per run\n" << f.Log();
  EXPECT_EQ(f.CountLog({"START from outside!"}), 0u) << f.Log();
  EXPECT_TRUE(node->CopyContainer().Running);
  EXPECT_FALSE(node->starting);
  int con = testing::ConnectUnix(node->nodeDir + "/con.sock");
  EXPECT_GE(con, 0) << "the console line was closed";
  if (con >= 0) ::close(con);
  const int64_t second = startedAt();
  ASSERT_GT(second, first);
  const size_t ignored = f.CountLog({"start of a run already seen to, ignored", id});

  // Stopped, then started outside the service; the listener reads the
  // second run's "start" only now, then the third's.
  ASSERT_FALSE(f.peer().Stop(node));
  ASSERT_EQ(Docker({"start", cid}).code, 0);
  const int64_t third = startedAt();
  ASSERT_GT(third, second);
  ASSERT_EQ(proxy.Stream(EngineEvent("start", cid, second + 1000) + EngineEvent("start", cid, third + 1000)), 1u);
  EXPECT_EQ(events.Next(), EventLine(node->Id, "start")) << f.Log();
  EXPECT_EQ(f.CountLog({"start of a run already seen to, ignored", id}), ignored + 1) << f.Log();
  EXPECT_EQ(f.CountLog({"WARN", "START from outside!", id}), 1u) << f.Log();
  EXPECT_EQ(f.CountLog({"container is running", id}), 3u) << f.Log();
  EXPECT_TRUE(node->CopyContainer().Running);
  EXPECT_FALSE(events.Next(1s)) << "one \"start\", for the third run";
}

TEST(EventLoop, ExecAndOtherActionsAndOtherContainers) {
  ServiceFixture f;
  Listening l(f);
  auto cid = f.CreateContainer();
  auto node = f.AddNode(cid);
  ASSERT_FALSE(f.peer().Start(node));
  auto stranger = f.CreateContainer();  // not a node

  ASSERT_EQ(Docker({"exec", cid, "/bin/true"}).code, 0);
  ASSERT_EQ(Docker({"start", stranger}).code, 0);
  ASSERT_EQ(Docker({"pause", cid}).code, 0);
  ASSERT_EQ(Docker({"unpause", cid}).code, 0);
  ASSERT_EQ(Docker({"kill", stranger}).code, 0);
  ASSERT_EQ(Docker({"kill", cid}).code, 0);
  EXPECT_EQ(l.events.Next(), EventLine(node->Id, "stop")) << f.Log();

  const std::string id = node->Id.String();
  EXPECT_EQ(f.CountLog({"DEBUG", "no-op", "action: \"exec_start: /bin/true", id}), 1u) << f.Log();
  EXPECT_EQ(f.CountLog({"DEBUG", "no-op", "exec_die", id}), 1u);
  EXPECT_EQ(f.CountLog({"WARN", "unhandled", "action: pause", id}), 1u);
  EXPECT_EQ(f.CountLog({"WARN", "unhandled", "action: unpause", id}), 1u);
  // Only the two nodes' containers were looked at.
  EXPECT_EQ(f.CountLog({"received"}), f.CountLog({"received", id}) + f.CountLog({"received", l.probe->Id.String()}));
}

TEST(EventLoop, DeathOfAVncNodeEndsItsDisplayServer) {
  ServiceFixture f;
  Listening l(f);
  auto cid = f.CreateContainer();
  auto node = f.AddNode(cid);
  node->Vnc = VNC{24, 800, 1280};
  ASSERT_FALSE(f.peer().Start(node)) << f.Log();
  pid_t xvfb = display::testing::SpawnSleeper();
  node->setPid(Orrerycontainer::kSlotXvfb, xvfb);
  auto ended = display::testing::ReapLater(xvfb, node);

  ASSERT_EQ(Docker({"kill", cid}).code, 0);
  EXPECT_EQ(l.events.Next(), EventLine(node->Id, "stop"));
  ASSERT_EQ(ended.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(ended.get(), SIGINT);
  EXPECT_EQ(f.CountLog({"events kill xvfb", "pid: " + std::to_string(xvfb)}), 1u) << f.Log();
  EXPECT_TRUE(Eventually([&] { return f.CountLog({"kill process doesn't exist"}) == 1; })) << f.Log();
  EXPECT_EQ(f.CountLog({"kill sigkill"}), 0u);
}

// ---- the stream itself, through a scripted engine

TEST(EventLoopScripted, StreamEndsReadinessDropsAndTheListenerReconnects) {
  common::testing::TempDir tmp("kvf");
  ASSERT_TRUE(tmp.ok());
  const std::string dir = tmp.path();
  std::atomic<bool> go{false};
  std::atomic<int> streams{0};
  using FE = kavrin::testing::FakeEngine;
  auto fake = std::make_unique<FE>(dir + "/e.sock", [&](const FE::Request& req, FE::Peer& peer) {
    if (std::string(req.target()).find("/events") == std::string::npos) {
      peer.write(FE::Json(404, R"({"message":"not here"})"));
      return;
    }
    if (++streams > 1) {
      // The second stream stays open until the client leaves.
      peer.write(FE::ChunkedHead(200));
      char b[256];
      while (peer.read(b, sizeof b) > 0) {
      }
      return;
    }
    while (!go) std::this_thread::sleep_for(10ms);
    std::string lines =
        R"({"Type":"container","Action":"health_status: healthy","Actor":{"ID":"c1"}})" "\n"
        R"({"Type":"image","Action":"delete","Actor":{"ID":"c1"}})" "\n"
        R"({"Type":"container","Action":"start","Actor":{"ID":""}})" "\n"
        R"({"Type":"container","Action":"create","Actor":{"ID":"c1"}})" "\n"
        R"({"Type":"container","Action":"die","Actor":{"ID":"c1"}})" "\n";
    peer.write(FE::ChunkedHead(200) + FE::Chunk(lines) + std::string(FE::kLastChunk));
  });
  {
    ServiceFixture f(testing::FixtureOptions::Host(fake->Host()));
    EventReader events(f.socketPath());
    ASSERT_TRUE(Eventually([&] { return f.CountLog({"WARN", "connected", "from"}) > 0; }));
    auto node = f.AddNode("c1");
    auto deferred = f.AddNode("");  // its container does not exist yet
    // The listener's thread may still be starting; it is ready once it has
    // asked for the stream, before any event has come.
    EXPECT_TRUE(Eventually([&] { return f.peer().Ready(); })) << "ready from the request of the stream";
    go = true;

    EXPECT_EQ(events.Next(), EventLine(node->Id, "stop")) << f.Log();
    EXPECT_TRUE(f.peer().Registered(node->Id)) << "an image's delete is not the container's";
    EXPECT_EQ(f.CountLog({"WARN", "unhandled", "action: \"health_status: healthy\""}), 1u) << f.Log();
    EXPECT_EQ(f.CountLog({"WARN", "CREATE"}), 1u);
    EXPECT_EQ(f.CountLog({"received", deferred->Id.String()}), 0u);

    EXPECT_TRUE(Eventually([&] { return !f.peer().Ready(); })) << f.Log();
    EXPECT_EQ(f.CountLog({"ERROR", "error", "group: eventloop"}), 1u) << f.Log();
    EXPECT_EQ(f.CountLog({"INFO", "disconnected"}), 1u);
    EXPECT_TRUE(Eventually([&] { return streams == 2 && f.peer().Ready(); })) << f.Log();
    EXPECT_EQ(f.CountLog({"open docker events"}), 2u);
  }
  fake.reset();
}

}  // namespace
}  // namespace kavrin
