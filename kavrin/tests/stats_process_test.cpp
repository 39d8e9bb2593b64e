// Statistics and disk usage of nodes through the REST API of a running
// kavrin, against the real engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "kavrin/testing/engine_proxy_testing.hpp"
#include "kavrin/testing/event_reader_testing.hpp"
#include "kavrin/testing/node_testing.hpp"

namespace kavrin::testing {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

uint64_t number(const boost::json::value& v, const char* key) {
  const auto* o = v.if_object();
  if (!o || !o->contains(key)) return 0;
  const auto& x = o->at(key);
  if (x.is_uint64()) return x.as_uint64();
  if (x.is_int64()) return static_cast<uint64_t>(x.as_int64());
  return 0;
}

TEST(KavrinStats, RunningNodeReportsCpuMemoryAndDiskUsage) {
  EnsureTestImage();
  KavrinProcess k({"-interval", "1"});
  Cleanup cleanup;
  TestNode n;
  cleanup.Add(n);
  ASSERT_EQ(k.Do("POST", "/api/v0/containers", n.Body()).status, 200) << k.Stderr();

  // Before its start the node has a container that does not run.
  auto idle = k.Get(n.Path("/stats"));
  ASSERT_EQ(idle.status, 200) << idle.body;
  EXPECT_THAT(idle.body, ::testing::Not(HasSubstr("\"running\"")));

  ASSERT_EQ(k.Do("PUT", n.Path("/start")).status, 200) << k.Stderr();
  ASSERT_EQ(Docker({"exec", n.id, "/bin/sh", "-c", "head -c 131072 /dev/zero > /tmp/fill"}).code, 0);

  auto one = k.Get(n.Path("/stats"));
  ASSERT_EQ(one.status, 200) << one.body;
  auto v = Json(one.body);
  ASSERT_TRUE(v.is_object()) << one.body;
  EXPECT_GT(number(v, "mem"), 0u);
  EXPECT_EQ(number(v, "mem_limit"), 64u << 20);
  EXPECT_TRUE(v.as_object().contains("cpu"));
  EXPECT_THAT(one.body, HasSubstr("\"running\":true"));

  // The updater measures the writable layer once a second.
  uint64_t kib = 0;
  EXPECT_TRUE(Eventually(
      [&] {
        kib = number(Json(k.Get(n.Path("/stats")).body), "disk_usage");
        return kib >= 128;
      },
      30s))
      << kib << "\n" << k.Stderr();

  auto all = k.Get("/api/v0/containers/stats");
  ASSERT_EQ(all.status, 200);
  auto list = Json(all.body);
  ASSERT_TRUE(list.is_array()) << all.body;
  ASSERT_EQ(list.as_array().size(), 1u);
  EXPECT_EQ(list.as_array()[0].as_object().at("id").as_string(), n.id);
  EXPECT_THAT(all.body, HasSubstr("\"disk_written\":"));

  EXPECT_EQ(k.Get("/api/v0/containers/" + NewUUID().String() + "/stats").status, 404);
  ASSERT_EQ(k.Do("PUT", n.Path("/stop")).status, 200);
}

TEST(KavrinStats, NodeWithoutContainerHasZeroStatistics) {
  EnsureTestImage();
  KavrinProcess k;
  Cleanup cleanup;
  TestNode n;
  n.dockerExtra = R"(,"misc_args":["--memory=notasize"])";  // docker create fails
  cleanup.Add(n);
  ASSERT_EQ(k.Do("POST", "/api/v0/containers", n.Body()).status, 400);
  auto st = k.Get(n.Path("/stats"));
  EXPECT_EQ(st.status, 200);
  EXPECT_EQ(st.body,
            "{\"cpu\":0,\"disk_read\":0,\"disk_usage\":0,\"disk_written\":0,\"mem\":0,\"mem_limit\":0}\n");
}

std::set<std::string> idsOf(const boost::json::value& list) {
  std::set<std::string> ids;
  if (!list.is_array()) return ids;
  for (const auto& e : list.as_array()) ids.insert(std::string(e.as_object().at("id").as_string()));
  return ids;
}

// Statistics of all nodes ask the engine without the service lock: while
// their engine requests wait, listings, stops, deletions and the engine's
// events go on; the answer then carries the nodes still registered, with
// the same statistics as ever.
TEST(KavrinStats, AllNodesWhileOtherRequestsGoOn) {
  EnsureTestImage();
  TempDir dir("kvs");
  HoldingProxy proxy(dir / "engine.sock", "/var/run/docker.sock", "/stats?");
  KavrinProcess k({}, nullptr, {}, {"DOCKER_HOST=" + proxy.Host()});

  constexpr size_t kNodes = 20;
  Cleanup cleanup;
  std::vector<TestNode> nodes(kNodes);
  std::set<std::string> all;
  for (auto& n : nodes) {
    cleanup.Add(n);
    all.insert(n.id);
    ASSERT_EQ(k.Do("POST", "/api/v0/containers", n.Body()).status, 200) << k.Stderr();
    ASSERT_EQ(k.Do("PUT", n.Path("/start")).status, 200) << k.Stderr();
  }
  EventReader events(k.socketPath());
  ASSERT_TRUE(events.ok());
  ASSERT_TRUE(ConsumerRegistered(k));

  auto check = [&](const boost::json::value& list, const std::set<std::string>& running) {
    for (const auto& e : list.as_array()) {
      const auto& o = e.as_object();
      std::string id(o.at("id").as_string());
      for (const char* key : {"cpu", "disk_read", "disk_usage", "disk_written", "mem", "mem_limit"}) {
        EXPECT_TRUE(o.contains(key)) << key;
      }
      // A stopped container has no memory figures.
      if (running.count(id)) {
        EXPECT_EQ(number(e, "mem_limit"), 64u << 20) << id;
        EXPECT_GT(number(e, "mem"), 0u) << id;
        EXPECT_TRUE(o.contains("running") && o.at("running").as_bool()) << id;
      }
    }
  };
  auto first = k.Get("/api/v0/containers/stats");
  ASSERT_EQ(first.status, 200) << first.body;
  auto firstList = Json(first.body);
  EXPECT_EQ(idsOf(firstList), all);
  check(firstList, all);

  proxy.Hold(true);
  std::atomic<bool> answered{false};
  HttpAnswer held;
  std::thread statsClient([&] {
    held = k.Get("/api/v0/containers/stats");
    answered = true;
  });
  ASSERT_TRUE(Eventually([&] { return proxy.Held() > 0; }, 30s));

  // Meanwhile: a listing, a stop with its event, a stop and a deletion.
  auto list = k.Get("/api/v0/containers");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(Json(list.body).as_array().size(), kNodes);
  EXPECT_FALSE(answered) << "the listing waited for the statistics";

  ASSERT_EQ(k.Do("PUT", nodes[0].Path("/stop")).status, 200);
  EXPECT_FALSE(answered) << "the stop waited for the statistics";
  const std::string stopLine = EventLine(nodes[0].id, "stop");
  std::optional<std::string> line;
  while ((line = events.Next(30s)) && *line != stopLine) {
  }
  EXPECT_EQ(line, stopLine);
  EXPECT_FALSE(answered) << "the engine's event waited for the statistics";

  ASSERT_EQ(k.Do("PUT", nodes[1].Path("/stop")).status, 200);
  ASSERT_EQ(k.Do("DELETE", nodes[1].Path()).status, 204);
  EXPECT_FALSE(answered) << "the deletion waited for the statistics";

  proxy.Hold(false);
  statsClient.join();
  ASSERT_EQ(held.status, 200) << held.body;
  auto heldList = Json(held.body);
  std::set<std::string> left = all, running = all;
  left.erase(nodes[1].id);
  running.erase(nodes[0].id);
  running.erase(nodes[1].id);
  EXPECT_EQ(idsOf(heldList), left) << "the deleted node is not reported";
  check(heldList, running);
}

}  // namespace
}  // namespace kavrin::testing
