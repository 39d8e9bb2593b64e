/*
 * Exercises the interner and the registry through their public calls. It checks that ids start at
 * 1 and are never reused, and how the Removed flags come out when a node's socket was made again.
 * It also checks that a snapshot taken before a removal stays as it was, and how the sender view
 * and the path lookup behave after a removal.
 */
#include "zephrin/server/registry.hpp"

#include <gtest/gtest.h>

namespace zephrin::server {
namespace {

TEST(StringInterner, OneSharedCopyPerText) {
  stringInterner in;
  auto a = in.Intern("lab");
  // Built at run time, so the interner matches on the text and not on one literal's storage.
  auto b = in.Intern(std::string("la") + "b");
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(in.Intern("other").get(), a.get());
}
// Each identity gets its own cancellable context, and its lab id is interned in `r`, so sessions
// of one lab share a copy.
SessionIdentity identity(Registry& r, const std::string& path, const std::string& node, const std::string& lab,
                         double x = 0, double y = 0) {
  return SessionIdentity{common::Context::WithCancel(common::Context::Background()),
                         path,
                         node,
                         r.InternLab(lab),
                         "rpc-client-" + node,
                         "AA:00:00:00:00:00",
                         x,
                         y};
}

std::vector<int64_t> ids(const Registry::SessionList& list) {
  std::vector<int64_t> out;
  for (const auto& c : list) out.push_back(c->id);
  return out;
}

TEST(Registry, IdsGrowByOnePerRegistrationAndRemovalsSayWhatStaysServed) {
  Registry r;
  auto a = r.Insert(identity(r, "/d/lab/n1.sock", "n1", "lab"));
  auto b = r.Insert(identity(r, "/d/lab/n2.sock", "n2", "lab"));
  // The socket of n1 made again while its first session still runs.
  auto a2 = r.Insert(identity(r, "/d/lab/n1.sock", "n1", "lab"));
  EXPECT_EQ(a->id, 1);
  EXPECT_EQ(b->id, 2);
  EXPECT_EQ(a2->id, 3);
  EXPECT_EQ(ids(*r.Snapshot()), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(a->labidShared.get(), b->labidShared.get()) << "one copy of the lab id";

  // Held across the removal, to show that Remove publishes a new list rather than editing this
  // one.
  const auto old = r.Snapshot();
  // a2 still serves n1 on the same path, so both flags are true.
  const Registry::Removed first = r.Remove(*a);
  EXPECT_TRUE(first.nodeStillServed);
  EXPECT_TRUE(first.pathStillUsed);
  EXPECT_TRUE(r.Serves("n1"));
  EXPECT_EQ(ids(*r.Snapshot()), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(ids(*old), (std::vector<int64_t>{1, 2, 3})) << "a list taken before stays as it was";

  const Registry::Removed second = r.Remove(*a2);
  // Only b (node n2) is left, so neither n1 nor its path is still in use.
  EXPECT_FALSE(second.nodeStillServed);
  EXPECT_FALSE(second.pathStillUsed);
  EXPECT_FALSE(r.Serves("n1"));

  // Ids are never reused.
  EXPECT_EQ(r.Insert(identity(r, "/d/lab/n1.sock", "n1", "lab"))->id, 4);
}

TEST(Registry, SenderViewAndLookupByPath) {
  Registry r;
  auto a = r.Insert(identity(r, "/d/lab1/a.sock", "a", "lab1", 3, 4));
  auto b = r.Insert(identity(r, "/d/lab2/b.sock", "b", "lab2"));

  Registry::FrameView v;
  ASSERT_TRUE(r.Sender(a->id, v));
  EXPECT_EQ(v.from.x, 3);
  EXPECT_EQ(v.from.y, 4);
  EXPECT_EQ(*v.lab, "lab1");
  EXPECT_EQ(ids(*v.sessions), (std::vector<int64_t>{1, 2}));

  r.Remove(*a);
  EXPECT_FALSE(r.Sender(a->id, v)) << "a sender that left";
  EXPECT_FALSE(r.Sender(99, v));

  auto found = r.FindByPath("/d/lab2/b.sock");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->nodeID, "b");
  EXPECT_EQ(found->labid, "lab2");
  // FindByPath sees only registered sessions, so a's path is no longer found once a is removed.
  EXPECT_FALSE(r.FindByPath("/d/lab1/a.sock"));
}

}  // namespace
}  // namespace zephrin::server
