// Starting and stopping nodes through the REST API of a running kavrin,
// against the real engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kavrin/testing/node_testing.hpp"

namespace kavrin::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class KavrinStartStop : public NodeTest {};

TEST_F(KavrinStartStop, StartStopAndStartAgainOverRest) {
  n.busybox = true;

  auto created = k.Do("POST", "/api/v0/containers", n.Body());
  ASSERT_EQ(created.status, 200) << created.body << k.Stderr();
  ASSERT_EQ(events.Next(), EventLine(n.id, "create"));

  auto started = k.Do("PUT", n.Path("/start"));
  ASSERT_EQ(started.status, 200) << started.body << k.Stderr();
  EXPECT_EQ(started.body, "\"" + n.id + "\"\n");
  EXPECT_EQ(events.Next(), EventLine(n.id, "start"));
  EXPECT_EQ(Inspect(n.id, "{{.State.Running}}"), "true");
  EXPECT_THAT(k.Get(n.Path()).body, HasSubstr("\"running\":true"));
  EXPECT_EQ(Docker({"exec", n.id, "/bin/sh", "-c", "test -L /bin/vi"}).code, 0) << "busybox installed";

  // A second start is refused, and its event says why.
  auto again = k.Do("PUT", n.Path("/start"));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, "{\"code\":30,\"message\":\"container already running\"}\n");
  EXPECT_EQ(events.Next(), EventLine(n.id, "start", "container already running"));

  // The stop sends no event itself; the engine's die brings exactly one "stop".
  auto stopped = k.Do("PUT", n.Path("/stop"));
  EXPECT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(stopped.body, "\"" + n.id + "\"\n");
  EXPECT_EQ(Inspect(n.id, "{{.State.Running}}"), "false");
  EXPECT_THAT(k.Get(n.Path()).body, Not(HasSubstr("\"running\"")));
  EXPECT_EQ(events.Next(), EventLine(n.id, "stop"));

  EXPECT_EQ(k.Do("PUT", n.Path("/stop")).status, 200) << "a stopped node stops without complaint";

  ASSERT_EQ(k.Do("PUT", n.Path("/start")).status, 200) << k.Stderr();
  EXPECT_EQ(events.Next(), EventLine(n.id, "start"));
  EXPECT_EQ(Inspect(n.id, "{{.State.Running}}"), "true");
  ASSERT_EQ(k.Do("PUT", n.Path("/stop")).status, 200);
  EXPECT_EQ(events.Next(), EventLine(n.id, "stop"));
  // Nothing else was sent: no second "stop" from the engine's stop or kill.
  EXPECT_EQ(events.Next(2500ms), std::nullopt);

  auto log = k.Stderr();
  auto count = [&](const std::string& s) {
    size_t c = 0;
    for (size_t p = log.find(s); p != std::string::npos; p = log.find(s, p + 1)) ++c;
    return c;
  };
  EXPECT_EQ(count("start install busybox"), 1u) << "busybox only at the first start";
  EXPECT_EQ(count("START from outside!"), 0u);
  EXPECT_EQ(count("stop done"), 2u);
}

TEST_F(KavrinStartStop, RefusalsOverRest) {
  // Unknown ids: 404 and no event.
  TestNode unknown;
  EXPECT_EQ(k.Do("PUT", unknown.Path("/start")).body, "{\"code\":10,\"message\":\"container not found\"}\n");
  EXPECT_EQ(k.Do("PUT", unknown.Path("/stop")).status, 404);

  // A node whose docker create failed stays registered without a
  // container: its start fails at the inspection, its stop has nothing to do.
  TestNode imageless;
  imageless.dockerExtra = R"(,"misc_args":["--memory=notasize"])";
  cleanup.Add(imageless);
  auto created = k.Do("POST", "/api/v0/containers", imageless.Body());
  ASSERT_EQ(created.status, 400) << created.body;
  auto createEvent = events.Next();
  ASSERT_TRUE(createEvent);
  EXPECT_THAT(*createEvent, HasSubstr("\"action\":\"create\""));
  ASSERT_EQ(k.Get(imageless.Path()).status, 200) << "the node stays registered";

  auto start = k.Do("PUT", imageless.Path("/start"));
  EXPECT_EQ(start.status, 400);
  EXPECT_THAT(start.body, HasSubstr("\"code\":30"));
  auto startEvent = events.Next();
  ASSERT_TRUE(startEvent);
  EXPECT_THAT(*startEvent, ::testing::StartsWith("{\"error\":\""));
  EXPECT_THAT(*startEvent, HasSubstr("\"id\":\"" + imageless.id + "\",\"action\":\"start\"}"));

  auto stop = k.Do("PUT", imageless.Path("/stop"));
  EXPECT_EQ(stop.status, 200);
  EXPECT_THAT(k.Stderr(), HasSubstr("container does not exist, ignoring"));
}

}  // namespace
}  // namespace kavrin::testing
