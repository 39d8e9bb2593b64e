/*
 * Drives imageLoaders through its public calls with shared_ptr handles, each carrying its own id,
 * which the tests pass as the node id. The tests follow a loader from join through take, release
 * and finish. They check which keys two digests give, and what start flags and detach do both
 * while a node waits and after it was released. A last test checks that concurrent joins of one
 * key make one loader.
 */
#include "kavrin/images/loader_table.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kavrin::images {
namespace {

// What the service's node handle is to the table: something it keeps.
struct TestNode {
  UUID id = NewUUID();
};
using Ptr = std::shared_ptr<TestNode>;
using Table = imageLoaders<Ptr>;

Ptr node() { return std::make_shared<TestNode>(); }

// The joined node ids, in the order the table stored them.
std::vector<UUID> ids(const std::vector<Waiting<Ptr>>& nodes) {
  std::vector<UUID> out;
  for (const auto& w : nodes) out.push_back(w.id);
  return out;
}

TEST(LoaderTable, NodesOfOneKeyShareOneLoader) {
  Table t;
  auto a = node(), b = node();
  auto ja = t.join("reg/img:1", "", a->id, a);
  auto jb = t.join("reg/img:1", "", b->id, b);
  EXPECT_TRUE(ja.isNew);
  EXPECT_FALSE(jb.isNew);
  EXPECT_EQ(ja.loaderId, jb.loaderId);
  EXPECT_EQ(t.size(), 1u);
  auto taken = t.take(ja.loaderId);
  ASSERT_TRUE(taken);
  // Join order is kept, and the handle handed back is the same pointer that joined.
  EXPECT_EQ(ids(taken->nodes), (std::vector<UUID>{a->id, b->id}));
  EXPECT_EQ(taken->tagOrPath, "reg/img:1");
  EXPECT_EQ(taken->nodes[0].node, a);
}

TEST(LoaderTable, EmptyAndZeroDigestAreTwoKeys) {
  Table t;
  auto a = node(), b = node(), c = node();
  auto ja = t.join("reg/img:1", "", a->id, a);
  // byTag counts both digests as a tag, but the key appends the digest itself, so these two joins
  // make two loaders.
  auto jb = t.join("reg/img:1", std::string(64, '0'), b->id, b);
  auto jc = t.join("/images/n.tar", std::string(64, 'f'), c->id, c);
  EXPECT_TRUE(ja.isNew && jb.isNew && jc.isNew);
  EXPECT_NE(ja.loaderId, jb.loaderId);
  EXPECT_EQ(t.size(), 3u);
  EXPECT_TRUE(byTag(""));
  EXPECT_TRUE(byTag(std::string(64, '0')));
  EXPECT_FALSE(byTag(std::string(63, '0')));
  EXPECT_FALSE(byTag(std::string(64, 'f')));
}

TEST(LoaderTable, StartFlagsAndDetach) {
  Table t;
  auto a = node(), b = node(), other = node();
  auto j = t.join("img", "", a->id, a);
  t.join("img", "", b->id, b);
  EXPECT_EQ(t.holding(a->id), j.loaderId);
  EXPECT_FALSE(t.holding(other->id));
  EXPECT_TRUE(t.setStartFlag(a->id, true));
  EXPECT_TRUE(t.setStartFlag(b->id, true));
  EXPECT_TRUE(t.setStartFlag(b->id, false));
  EXPECT_FALSE(t.setStartFlag(other->id, true)) << "a node no loader holds";

  EXPECT_TRUE(t.detach(a->id));
  // The first detach took the node out, so nothing holds it any longer.
  EXPECT_FALSE(t.detach(a->id));
  EXPECT_FALSE(t.holding(a->id));
  EXPECT_FALSE(t.setStartFlag(a->id, true));

  auto taken = t.take(j.loaderId);
  ASSERT_TRUE(taken);
  EXPECT_EQ(ids(taken->nodes), (std::vector<UUID>{b->id}));
  // release gives back the start flag, and b's was cleared by the second setStartFlag.
  EXPECT_FALSE(t.release(j.loaderId, b->id)) << "its flag was cleared";
}

TEST(LoaderTable, ACompletionHoldsItsNodesUntilItReleasesThem) {
  Table t;
  auto a = node(), b = node();
  auto j = t.join("img", "", a->id, a);
  t.join("img", "", b->id, b);
  auto taken = t.take(j.loaderId);
  ASSERT_TRUE(taken);
  EXPECT_EQ(t.size(), 0u);
  // take moved the loader out of the table, so the same id finds nothing there.
  EXPECT_FALSE(t.take(j.loaderId)) << "a second completion";

  // Still waiting: a start or stop now is the completion's to act on.
  EXPECT_EQ(t.holding(a->id), j.loaderId);
  EXPECT_TRUE(t.setStartFlag(a->id, true));
  EXPECT_TRUE(t.holds(j.loaderId, a->id));
  // True: the flag set just before comes back with the node.
  EXPECT_TRUE(t.release(j.loaderId, a->id));
  EXPECT_FALSE(t.holding(a->id));
  EXPECT_FALSE(t.setStartFlag(a->id, true)) << "created: started as any other node";

  // Detached during the completion: no longer held, no flag.
  EXPECT_TRUE(t.detach(b->id));
  EXPECT_FALSE(t.holds(j.loaderId, b->id));
  EXPECT_FALSE(t.release(j.loaderId, b->id));

  // A node of the same key joins a new loader now.
  auto c = node();
  // The key's old loader left the table at take, so a node of that key now makes a new loader with
  // a new id.
  auto jc = t.join("img", "", c->id, c);
  EXPECT_TRUE(jc.isNew);
  EXPECT_NE(jc.loaderId, j.loaderId);

  // An empty error tests false; the second finish finds no completion and reports NotFound.
  EXPECT_FALSE(t.finish(j.loaderId));
  auto err = t.finish(j.loaderId);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "image loader not found for ID " + j.loaderId.String());
}

TEST(LoaderTable, FinishReleasesWhatIsLeft) {
  Table t;
  auto a = node();
  auto j = t.join("img", "", a->id, a);
  ASSERT_TRUE(t.take(j.loaderId));
  EXPECT_FALSE(t.finish(j.loaderId));
  // finish drops the completion together with any node it still holds.
  EXPECT_FALSE(t.holding(a->id));
}

TEST(LoaderTable, ConcurrentJoinsAllLand) {
  Table t;
  constexpr int kThreads = 8, kPer = 50;
  std::vector<std::thread> threads;
  std::vector<UUID> loaders(kThreads * kPer);
  int newOnes[kThreads] = {};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < kPer; ++k) {
        auto n = node();
        auto j = t.join("img", "", n->id, n);
        loaders[i * kPer + k] = j.loaderId;
        // Each thread counts into its own slot, so no count is shared between threads.
        newOnes[i] += j.isNew;
      }
    });
  }
  for (auto& th : threads) th.join();
  int made = 0;
  for (int n : newOnes) made += n;
  // join finds and creates under one exclusive lock, so of the 400 joins exactly one makes the
  // loader.
  EXPECT_EQ(made, 1);
  auto taken = t.take(loaders[0]);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->nodes.size(), static_cast<size_t>(kThreads * kPer));
}

}  // namespace
}  // namespace kavrin::images
