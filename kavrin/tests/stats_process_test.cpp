// Statistics and disk usage of nodes through the REST API of a running
// kavrin, against the real engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kavrin/testing/node_testing.hpp"

namespace kavrin::testing {
namespace {

using ::testing::HasSubstr;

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

}  // namespace
}  // namespace kavrin::testing
