// Helpers for tests that drive nodes of a running kavrin through its REST
// API against the real engine: node bodies with fresh ids, files of the node
// directories, the removal of every container the test's nodes got, and the
// fixture most such tests start from (the docker program and the test image
// come from kavrin/testing/docker_testing.hpp, the event-socket reader from
// kavrin/testing/event_reader_testing.hpp).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/json/reader.hpp"
#include "common/testing/file_testing.hpp"
#include "kavrin/api/uuid.hpp"
#include "kavrin/testing/docker_testing.hpp"
#include "kavrin/testing/event_reader_testing.hpp"
#include "kavrin/testing/kavrin_process_testing.hpp"

namespace kavrin::testing {

using common::testing::ReadFile;
using common::testing::WriteFile;

// A node of the test image with fresh ids. The service names its container
// after the node id, which is how Cleanup finds it.
struct TestNode {
  std::string id = NewUUID().String();
  std::string lab = NewUUID().String();
  bool busybox = false;
  std::string image = "orrery-test/busybox:latest";
  std::string dockerExtra;  // more keys of the "docker" record, each with a leading comma

  std::string Body() const {
    return R"({"id":")" + id + R"(","labid":")" + lab + R"(","busybox":)" + (busybox ? "true" : "false") +
           R"(,"docker":{"image":")" + image + R"(","memory":64,"cpus":0.5)" + dockerExtra + "}}";
  }
  std::string Path(const std::string& rest = "") const { return "/api/v0/containers/" + id + rest; }
};

// Removes the containers of the nodes it was given, whatever the test did.
class Cleanup {
 public:
  void Add(const TestNode& n) { names_.push_back(n.id); }
  ~Cleanup() {
    if (names_.empty()) return;
    std::vector<std::string> args{"rm", "-f"};
    args.insert(args.end(), names_.begin(), names_.end());
    Docker(args);
  }

 private:
  std::vector<std::string> names_;
};

// The service has registered `count` consumers once its log says so.
inline bool ConsumersRegistered(const KavrinProcess& k, size_t count) {
  return Eventually([&] {
    auto log = k.Stderr();
    size_t n = 0;
    for (auto at = log.find("connected from:"); at != std::string::npos; at = log.find("connected from:", at + 1)) ++n;
    return n >= count;
  });
}
inline bool ConsumerRegistered(const KavrinProcess& k) { return ConsumersRegistered(k, 1); }

inline std::string Inspect(const std::string& name, const std::string& format) {
  return Docker({"inspect", "-f", format, name}).out;
}

inline boost::json::value Json(const std::string& body) {
  auto v = common::json::Parse(body);
  return v ? *v : boost::json::value();
}

// The start that most node tests share: the test image, a running kavrin,
// the removal of the test's containers, one node of the test image and an
// event consumer that the service has registered. The fields carry the
// names the tests use for them.
struct RunningNode {
  KavrinProcess k;
  Cleanup cleanup;
  TestNode n;
  EventReader events{k.socketPath()};

  RunningNode() { cleanup.Add(n); }
};

// The fixture of RunningNode: TEST_F(<suite>, ...) with
// `class <suite> : public NodeTest {};` reaches k, cleanup, n and events as
// if the test had made them.
class NodeTest : public ::testing::Test, protected RunningNode {
 protected:
  static void SetUpTestSuite() { EnsureTestImage(); }
  void SetUp() override {
    ASSERT_TRUE(events.ok());
    ASSERT_TRUE(ConsumerRegistered(k));
  }
};

}  // namespace kavrin::testing
