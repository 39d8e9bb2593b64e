#include "kavrin/images/completion.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/log/handlers.hpp"

namespace kavrin::images {
namespace {

struct TestNode {
  std::string name;
  UUID id = NewUUID();
  bool registered = true;
  bool hasContainer = false;
  std::string createErr;
  std::string startErr;
  bool dropped = false;  // Drop found it registered
  int creates = 0;
};
using Ptr = std::shared_ptr<TestNode>;

// Records what the completion does, as lines in order: "now ..." for events
// handed over at once, "send ..." for events put on the queue, "arm ..." for
// armed starts.
class FakeHost : public CompletionHost<Ptr> {
 public:
  std::vector<std::string> lines;
  std::vector<Ptr> armed;
  std::map<UUID, std::string> names;
  std::function<void(const Ptr&)> duringCreate;

  // A node named `name` in the lines.
  Ptr Node(const std::string& name) {
    auto n = std::make_shared<TestNode>();
    n->name = name;
    names[n->id] = name;
    return n;
  }

  bool Registered(const Ptr& n) override { return n->registered; }
  bool HasContainer(const Ptr& n) override { return n->hasContainer; }
  common::Error Create(const Ptr& n) override {
    ++n->creates;
    if (duringCreate) duringCreate(n);
    if (!n->createErr.empty()) return common::Error::New(n->createErr);
    n->hasContainer = true;
    return {};
  }
  bool Drop(const Ptr& n) override {
    if (!n->registered) return false;
    n->registered = false;
    n->dropped = true;
    return true;
  }
  common::Error Start(const Ptr& n) override {
    return n->startErr.empty() ? common::Error() : common::Error::New(n->startErr);
  }
  void PutLoadDone(const UUID&, const common::Error& err, const std::vector<std::string>& nodes) override {
    std::string l = "now image_load_done [";
    for (size_t i = 0; i < nodes.size(); ++i) l += (i ? " " : "") + names[*UUID::Parse(nodes[i])];
    lines.push_back(l + "]" + suffix(err));
  }
  void PutNow(const UUID& id, const std::string& action, const common::Error& err) override {
    lines.push_back("now " + action + " " + names[id] + suffix(err));
  }
  void Send(const UUID& id, const std::string& action, const common::Error& err) override {
    lines.push_back("send " + action + " " + names[id] + suffix(err));
  }
  void ArmStart(const Ptr& n, const UUID&) override {
    lines.push_back("arm " + n->name);
    armed.push_back(n);
  }

 private:
  static std::string suffix(const common::Error& err) { return err ? " error=" + err.Message() : ""; }
};

struct NodeSpec {
  std::string name;
  bool flag = false;
  bool registered = true;
  bool hasContainer = false;
  std::string createErr = {};
  std::string startErr = {};
};

struct Case {
  const char* name;
  std::string loadErr;
  std::vector<NodeSpec> nodes;
  std::vector<std::string> lines;  // the completion, then its armed starts run in order
  std::vector<int> creates;        // docker creates per node
};

class Completion : public ::testing::TestWithParam<Case> {};

TEST_P(Completion, EventsInOrder) {
  const Case& c = GetParam();
  imageLoaders<Ptr> table;
  FakeHost host;
  std::vector<Ptr> nodes;
  UUID loader;
  for (const auto& s : c.nodes) {
    auto n = host.Node(s.name);
    n->registered = s.registered;
    n->hasContainer = s.hasContainer;
    n->createErr = s.createErr;
    n->startErr = s.startErr;
    loader = table.join("reg/img:1", "", n->id, n).loaderId;
    if (s.flag) table.setStartFlag(n->id, true);
    nodes.push_back(n);
  }
  if (c.nodes.empty()) {
    // A loader whose nodes were all deleted.
    auto gone = std::make_shared<TestNode>();
    loader = table.join("reg/img:1", "", gone->id, gone).loaderId;
    table.detach(gone->id);
  }
  auto sink = std::make_shared<common::log::StringSink>();
  common::log::Logger log(common::log::NewTextHandler(sink));
  common::Error err = c.loadErr.empty() ? common::Error() : common::Error::New(c.loadErr);

  ASSERT_TRUE(handleImageLoadDone(table, loader, err, host, log));
  for (const auto& n : host.armed) deferredStart<Ptr>(host, n, n->id, log);
  EXPECT_EQ(host.lines, c.lines);
  for (size_t i = 0; i < nodes.size(); ++i) EXPECT_EQ(nodes[i]->creates, c.creates[i]) << nodes[i]->name;

  // The loader is gone: the replacing event is distributed as it is, and
  // no node waits any more.
  EXPECT_FALSE(handleImageLoadDone(table, loader, err, host, log));
  for (const auto& n : nodes) EXPECT_FALSE(table.holding(n->id)) << n->name;
  EXPECT_EQ(table.size(), 0u);
  if (err) {
    EXPECT_NE(sink->Contents().find("ERROR event action: image_load_done err: "), std::string::npos) << sink->Contents();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, Completion,
    ::testing::Values(
        Case{"three_nodes_two_flagged",
             "",
             {{"a", true}, {"b", true}, {"c"}},
             {"now image_load_done [a b c]", "now stop a", "arm a", "now stop b", "arm b", "send start a",
              "send start b"},
             {1, 1, 1}},
        Case{"load_failed",
             "manifest unknown",
             {{"a", true}, {"b"}},
             {"now image_load_done [a b] error=manifest unknown"},
             {0, 0}},
        Case{"creation_fails",
             "",
             {{"a"}, {"b", true, true, false, "exit status 125"}, {"c", true}},
             {"now image_load_done [a b c]", "now delete b error=exit status 125", "now stop c", "arm c",
              "send start c"},
             {1, 1, 1}},
        Case{"not_registered_any_more",
             "",
             {{"a", true, false}, {"b"}},
             {"now image_load_done [a b]"},
             {0, 1}},
        Case{"start_fails",
             "",
             {{"a", true, true, false, "", "container failed to start"}},
             {"now image_load_done [a]", "now stop a", "arm a", "send start a error=container failed to start",
              "send stop a error=container failed to start"},
             {1}},
        Case{"container_exists_already",
             "",
             {{"a", true, true, true}},
             {"now image_load_done [a]", "now stop a", "arm a", "send start a"},
             {0}},
        Case{"no_nodes", "", {}, {"now image_load_done []"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Starts, stops and deletions that reach a node while the completion holds
// it act on what the completion does next.
TEST(Completion, RequestsDuringTheCompletionCount) {
  imageLoaders<Ptr> table;
  FakeHost host;
  std::map<std::string, Ptr> n;
  UUID loader;
  for (const char* name : {"started", "stopped", "deleted", "later"}) {
    auto p = host.Node(name);
    loader = table.join("img", "", p->id, p).loaderId;
    n[name] = p;
  }
  table.setStartFlag(n["stopped"]->id, true);
  table.setStartFlag(n["deleted"]->id, true);
  host.duringCreate = [&](const Ptr& p) {
    if (p->name == "stopped") {
      EXPECT_TRUE(table.setStartFlag(p->id, false));
    }
    if (p->name == "started") {
      EXPECT_TRUE(table.setStartFlag(p->id, true));
      // Deleted before its turn came: detached, so never created.
      EXPECT_TRUE(table.detach(n["deleted"]->id));
    }
  };
  common::log::Logger log(common::log::NewTextHandler(std::make_shared<common::log::StringSink>()));
  ASSERT_TRUE(handleImageLoadDone(table, loader, {}, host, log));
  EXPECT_THAT(host.lines, ::testing::ElementsAre("now image_load_done [started stopped deleted later]",
                                                 "now stop started", "arm started"));
  EXPECT_EQ(n["deleted"]->creates, 0);
  EXPECT_EQ(n["later"]->creates, 1);
}

// One loader with "early", announced when it joined, and "late", which
// joined while the loader was ending: its "create" is not out yet.
struct LateJoin {
  imageLoaders<Ptr> table;
  FakeHost host;
  Ptr early = host.Node("early");
  Ptr late = host.Node("late");
  UUID loader = table.join("img", "", early->id, early).loaderId;
  LateJoin() { EXPECT_EQ(table.join("img", "", late->id, late, false).loaderId, loader); }
};

// A node that joins while the loader ends, with its "create" not out yet:
// the completion waits (no event, nothing created, the loader stays and
// still takes joins) until the node is announced, and then names it.
TEST(Completion, WaitsUntilEveryNodeIsAnnounced) {
  LateJoin j;
  auto& [table, host, early, late, loader] = j;
  EXPECT_TRUE(table.setStartFlag(late->id, true));
  common::log::Logger log(common::log::NewTextHandler(std::make_shared<common::log::StringSink>()));

  bool waiting = false;
  EXPECT_TRUE(handleImageLoadDone(table, loader, {}, host, log, &waiting));
  EXPECT_TRUE(waiting);
  EXPECT_THAT(host.lines, ::testing::IsEmpty());
  EXPECT_EQ(early->creates + late->creates, 0);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.holding(late->id), loader);
  EXPECT_FALSE(table.announce(early->id)) << "it was announced when it joined";

  EXPECT_TRUE(table.announce(late->id));
  EXPECT_FALSE(table.announce(late->id)) << "only once";
  waiting = false;
  EXPECT_TRUE(handleImageLoadDone(table, loader, {}, host, log, &waiting));
  EXPECT_FALSE(waiting);
  EXPECT_THAT(host.lines, ::testing::ElementsAre("now image_load_done [early late]", "now stop late", "arm late"));
  EXPECT_EQ(early->creates, 1);
  EXPECT_EQ(late->creates, 1);
  EXPECT_EQ(table.size(), 0u);
}

// A node that joins while the loader ends and is deleted before its
// "create" is out: once that "create" reaches the consumers, the completion
// held back for it goes on without it. Before, the completion was never
// retried and the loader stayed in the table, holding its other nodes (and
// every later node of the image) without a container.
TEST(Completion, ANodeDeletedBeforeItsAnnounceHoldsTheCompletionNoLonger) {
  LateJoin j;
  auto& [table, host, early, late, loader] = j;
  common::log::Logger log(common::log::NewTextHandler(std::make_shared<common::log::StringSink>()));

  bool waiting = false;
  EXPECT_TRUE(handleImageLoadDone(table, loader, {}, host, log, &waiting));
  EXPECT_TRUE(waiting);
  // Deleted while its "create" is still on its way to the consumers.
  EXPECT_TRUE(table.detach(late->id));
  late->registered = false;

  EXPECT_TRUE(table.announce(late->id)) << "the held completion is not told it can go on";
  EXPECT_FALSE(table.announce(late->id)) << "only once";
  waiting = false;
  EXPECT_TRUE(handleImageLoadDone(table, loader, {}, host, log, &waiting));
  EXPECT_FALSE(waiting);
  EXPECT_THAT(host.lines, ::testing::ElementsAre("now image_load_done [early]"));
  EXPECT_EQ(early->creates, 1);
  EXPECT_EQ(late->creates, 0);
  EXPECT_EQ(table.size(), 0u);
  // A node detached after its announce leaves nothing behind.
  auto other = std::make_shared<TestNode>();
  table.join("img2", "", other->id, other);
  EXPECT_TRUE(table.detach(other->id));
  EXPECT_FALSE(table.announce(other->id));
}

TEST(Completion, ANodeDeletedDuringItsCreationGetsNoSecondDelete) {
  imageLoaders<Ptr> table;
  FakeHost host;
  auto p = host.Node("a");
  p->createErr = "container was deleted before it was created";
  auto loader = table.join("img", "", p->id, p).loaderId;
  host.duringCreate = [](const Ptr& q) { q->registered = false; };
  common::log::Logger log(common::log::NewTextHandler(std::make_shared<common::log::StringSink>()));
  ASSERT_TRUE(handleImageLoadDone(table, loader, {}, host, log));
  EXPECT_THAT(host.lines, ::testing::ElementsAre("now image_load_done [a]"));
  EXPECT_FALSE(p->dropped);
}

}  // namespace
}  // namespace kavrin::images
