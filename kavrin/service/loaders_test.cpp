// The service's side of the image loaders: how the distributor completes a
// loader whose "image_load_done" arrives before the "create" of a node that
// joined it, with the events put on the service's own queue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kavrin/testing/service_testing.hpp"

using namespace std::chrono_literals;

namespace {

using kavrin::ActionCreate;
using kavrin::ActionImageLoadDone;
using kavrin::Event;
using kavrin::testing::Eventually;

// A node joins the loader just as its load ends and is deleted before its
// "create" has gone out. Once that "create" is out, the completion that
// waited for it goes on without the node: the loader leaves the table and
// its other node is named in the "image_load_done".
TEST(ServiceLoaders, ANodeDeletedBeforeItsCreateWentOutHoldsItsLoaderNoLonger) {
  kavrin::testing::ServiceFixture f;
  auto& peer = f.peer();
  // Its container made already, so that the completion has nothing to create.
  const std::string cid = f.CreateContainer();
  ASSERT_FALSE(cid.empty());
  auto early = f.AddNode(cid);
  auto late = f.AddNode("");
  const std::string tag = "orrery-test/absent-" + kavrin::NewUUID().String() + ":1";
  const kavrin::UUID loader = peer.JoinLoader(tag, early, true);
  ASSERT_EQ(peer.JoinLoader(tag, late, false), loader);

  peer.SendEvent(Event{loader, ActionImageLoadDone, {}, {}});
  ASSERT_TRUE(Eventually([&] { return f.CountLog({"image load done waits for a create"}) == 1; })) << f.Log();
  // What DeleteContainer does with a waiting node.
  ASSERT_FALSE(peer.Delete(late)) << f.Log();
  ASSERT_TRUE(peer.DetachFromLoader(late->Id));
  peer.SendEvent(Event{late->Id, ActionCreate, {}, {}});

  EXPECT_TRUE(Eventually([&] { return peer.Loaders() == 0; }, 5s)) << "the loader stayed\n" << f.Log();
  EXPECT_TRUE(Eventually([&] {
    return f.CountLog({"INFO event", "action: image_load_done", "nodes: [" + early->Id.String() + "]"}) == 1;
  }, 5s)) << f.Log();
}

}  // namespace
