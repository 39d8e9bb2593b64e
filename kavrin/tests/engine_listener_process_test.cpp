// A running kavrin follows what happens to its nodes' containers outside
// it, and answers ready while it follows the engine's event stream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kavrin/testing/node_testing.hpp"

namespace kavrin::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class KavrinEventLoop : public NodeTest {};

TEST_F(KavrinEventLoop, ReadyWhileTheEventStreamRuns) {
  EXPECT_TRUE(Eventually([&] { return k.Get("/api/v0/ready").body == "true\n"; })) << k.Stderr();
}

TEST_F(KavrinEventLoop, ContainersStoppedStartedAndRemovedByHand) {
  ASSERT_EQ(k.Do("POST", "/api/v0/containers", n.Body()).status, 200) << k.Stderr();
  ASSERT_EQ(events.Next(), EventLine(n.id, "create"));
  ASSERT_EQ(k.Do("PUT", n.Path("/start")).status, 200) << k.Stderr();
  ASSERT_EQ(events.Next(), EventLine(n.id, "start"));

  // Stopped with the docker program: the service notices and says so.
  ASSERT_EQ(Docker({"stop", "-t", "1", n.id}).code, 0);
  EXPECT_EQ(events.Next(), EventLine(n.id, "stop")) << k.Stderr();
  EXPECT_THAT(k.Get(n.Path()).body, Not(HasSubstr("\"running\"")));

  // Started by hand: the service brings up the rest and reports a start.
  ASSERT_EQ(Docker({"start", n.id}).code, 0);
  EXPECT_EQ(events.Next(), EventLine(n.id, "start")) << k.Stderr();
  EXPECT_THAT(k.Get(n.Path()).body, HasSubstr("\"running\":true"));
  EXPECT_THAT(k.Stderr(), HasSubstr("START from outside!"));

  // Killed by hand.
  ASSERT_EQ(Docker({"kill", n.id}).code, 0);
  EXPECT_EQ(events.Next(), EventLine(n.id, "stop")) << k.Stderr();
  EXPECT_THAT(k.Get(n.Path()).body, Not(HasSubstr("\"running\"")));

  // Removed by hand: the node is gone from the registry.
  ASSERT_EQ(Docker({"rm", n.id}).code, 0);
  EXPECT_EQ(events.Next(), EventLine(n.id, "delete")) << k.Stderr();
  EXPECT_EQ(k.Get(n.Path()).status, 404);
  EXPECT_EQ(events.Next(2500ms), std::nullopt) << "one event per change";
}

}  // namespace
}  // namespace kavrin::testing
