// Node statistics, the disk-usage updater and the "diffdisk" link.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "kavrin/testing/service_testing.hpp"
#include "kavrin/service/stats_calc.hpp"

namespace kavrin {
namespace {

using namespace std::chrono_literals;
using testing::Docker;
using testing::Eventually;
using testing::ServiceFixture;

TEST(StatsCalc, CpuPercent) {
  struct Case {
    const char* name;
    uint64_t prevTotal, prevSystem, total, system;
    uint32_t cpus;
    double want;
  } cases[] = {
      {"first sample against zero", 0, 0, 50, 1000, 2, 10.0},
      {"host time unchanged", 100, 1000, 200, 1000, 4, 0.0},
      {"quarter of one of four cpus", 100, 1000, 125, 1100, 4, 100.0},
      {"container restarted: total went back", 5000, 1000, 10, 2000, 1, 0.0},
      {"host counter went back", 10, 5000, 20, 4000, 1, 0.0},
      {"idle container", 70, 1000, 70, 2000, 8, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(cpuPercent(c.prevTotal, c.prevSystem, c.total, c.system, c.cpus), c.want) << c.name;
  }
}

TEST(StatsCalc, RoundsToCentsHalfAwayFromZero) {
  EXPECT_DOUBLE_EQ(roundCents(0.125), 0.13);
  EXPECT_DOUBLE_EQ(roundCents(12.3456), 12.35);
  EXPECT_DOUBLE_EQ(roundCents(12.3449), 12.34);
  EXPECT_DOUBLE_EQ(roundCents(0), 0);
  EXPECT_DOUBLE_EQ(roundCents(399.999), 400);
}

TEST(StatsCalc, BlockIoOperationsInAnyLetterCase) {
  std::vector<BlkioStatEntry> e = {
      {8, 0, "Read", 100}, {8, 0, "Write", 7},  {8, 16, "read", 20}, {8, 16, "write", 3},
      {8, 0, "Sync", 999}, {8, 0, "Total", 107}, {8, 0, "READ", 1},  {8, 0, "writes", 50},
  };
  EXPECT_EQ(blkioBytes(e, "read"), 121u);
  EXPECT_EQ(blkioBytes(e, "write"), 10u);
  EXPECT_EQ(blkioBytes({}, "read"), 0u);
}

TEST(Stats, RunningNodeReportsCpuMemoryAndRunning) {
  ServiceFixture f;
  // Busy, so that CPU time grows between the two samples.
  auto cid = f.CreateContainer({"--memory", "64m"}, {"/bin/sh", "-c", "while :; do :; done"});
  auto node = f.AddNode(cid);
  ASSERT_FALSE(f.peer().Start(node)) << f.Log();

  auto first = f.peer().RuntimeStats(node);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  std::this_thread::sleep_for(300ms);
  auto second = f.peer().RuntimeStats(node);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_GT(second->Cpu, 0.0);
  EXPECT_EQ(second->Cpu, roundCents(second->Cpu));
  EXPECT_GT(second->Mem, 0u);
  EXPECT_EQ(second->MemLimit, 64u << 20);
  EXPECT_TRUE(second->Running);
  EXPECT_EQ(second->DiskUsage, 0u) << "no updater without an interval";

  ASSERT_FALSE(f.peer().Stop(node));
  auto stopped = f.peer().RuntimeStats(node);
  ASSERT_TRUE(stopped.ok()) << stopped.error().Message();
  EXPECT_FALSE(stopped->Running);
}

TEST(Stats, NodeWithoutContainerHasZeroStatsAndAMissingContainerFails) {
  ServiceFixture f;
  auto deferred = f.AddNode("");
  auto st = f.peer().RuntimeStats(deferred);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(*st, Stats{});
  EXPECT_EQ(f.CountLog({"DEBUG", "create is deferred", deferred->Id.String()}), 1u) << f.Log();

  auto gone = f.AddNode("no-such-container-" + NewUUID().String());
  auto err = f.peer().RuntimeStats(gone);
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.error().Is(common::ErrorKind::NotFound)) << err.error().Message();
  EXPECT_EQ(f.CountLog({"ERROR", "stats", gone->Id.String()}), 1u) << f.Log();
}

// Statistics of all nodes are fetched together but stored in the registry's
// order: the first node (in that order) whose statistics fail gives the
// answer, with its text, and no node after it gets a sample stored.
TEST(Stats, AllNodesFailAtTheFirstFailingNodeInRegistryOrder) {
  ServiceFixture f;
  std::vector<NodePtr> nodes;
  for (int i = 0; i < 12; ++i) {
    bool gone = i % 4 == 3;
    nodes.push_back(f.AddNode(gone ? "no-such-container-" + NewUUID().String() : f.CreateContainer()));
  }
  auto listed = f.service().ListContainers(f.ctx(), {});
  auto* list = std::get_if<ListContainers200JSONResponse>(listed.Answer());
  ASSERT_NE(list, nullptr);
  std::vector<UUID> order;
  for (const auto& c : list->Body) order.push_back(c.Id);
  auto failing = std::find_if(order.begin(), order.end(), [&](const UUID& id) {
    return f.peer().Get(id)->Docker.Id.rfind("no-such-container-", 0) == 0;
  });
  ASSERT_NE(failing, order.end());

  auto got = f.service().GetContainerStats(f.ctx(), {});
  auto* refused = std::get_if<GetContainerStatsdefaultJSONResponse>(got.Answer());
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->StatusCode, 400);
  EXPECT_EQ(refused->Body.Code, 50);
  auto direct = f.peer().RuntimeStats(f.peer().Get(*failing));
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(refused->Body.Message, direct.error().Message());
  for (auto it = order.begin(); it != order.end(); ++it) {
    EXPECT_EQ(f.peer().HasStatsSample(*it), it < failing) << "node " << (it - order.begin());
  }
  EXPECT_EQ(f.CountLog({"ERROR", "stats", failing->String()}), 2u) << "the answer's failure, then the direct one";
}

TEST(Stats, DiskUsageUpdaterMeasuresTheWritableLayer) {
  ServiceFixture f(testing::FixtureOptions::Interval(1));
  auto cid = f.CreateContainer({}, {"/bin/sh", "-c", "head -c 65536 /dev/zero > /tmp/fill; exec sleep 3600"});
  auto node = f.AddNode(cid);
  ASSERT_FALSE(f.peer().Start(node)) << f.Log();
  EXPECT_EQ(f.CountLog({"INFO", "starting", "interval: 1", "group: diskstats"}), 1u) << f.Log();

  uint64_t kib = 0;
  EXPECT_TRUE(Eventually(
      [&] {
        auto st = f.peer().RuntimeStats(node);
        kib = st.ok() ? st->DiskUsage : 0;
        return kib >= 64;
      },
      30s))
      << kib << "\n" << f.Log();
  // The stored figure is bytes; the answer is whole KiB.
  std::shared_lock<std::shared_mutex> g(node->mu);
  EXPECT_EQ(kib, node->diskUsage / 1024);
}

TEST(Stats, NegativeIntervalStartsNoUpdater) {
  ServiceFixture f(testing::FixtureOptions::Interval(-5));
  EXPECT_EQ(f.CountLog({"WARN", "negative interval", "interval: -5"}), 1u) << f.Log();
  EXPECT_EQ(f.CountLog({"starting", "group: diskstats"}), 0u);
}

// ---- the "diffdisk" link

class DiffDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_ = std::make_unique<ServiceFixture>(testing::FixtureOptions::Host("unix:///nonexistent.sock"));
    node_ = fixture_->AddNode("c1");
    link_ = node_->nodeDir + "/diffdisk";
  }
  ContainerJSON withUpper(const std::string& dir) {
    ContainerJSON j;
    j.GraphDriver.Data = {{"LowerDir", "/l"}, {"UpperDir", dir}, {"WorkDir", "/w"}};
    return j;
  }
  std::string target() {
    std::error_code ec;
    auto t = std::filesystem::read_symlink(link_, ec);
    return ec ? "" : t.string();
  }
  std::unique_ptr<ServiceFixture> fixture_;
  NodePtr node_;
  std::string link_;
};

TEST_F(DiffDisk, MadeWhenMissingAndKeptWhenCurrent) {
  fixture_->peer().SymlinkDiffDisk(node_, withUpper("/layers/a/diff"));
  EXPECT_EQ(target(), "/layers/a/diff");
  fixture_->peer().SymlinkDiffDisk(node_, withUpper("/layers/a/diff"));
  EXPECT_EQ(target(), "/layers/a/diff");
  EXPECT_EQ(fixture_->CountLog({"ERROR", "disk"}), 0u) << fixture_->Log();
}

TEST_F(DiffDisk, LinkToAnEarlierLayerIsReplaced) {
  std::filesystem::create_symlink("/layers/old/diff", link_);
  fixture_->peer().SymlinkDiffDisk(node_, withUpper("/layers/new/diff"));
  EXPECT_EQ(target(), "/layers/new/diff");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link_ + ".new")));
}

TEST_F(DiffDisk, RegularFileIsLeftAndTheFailureLogged) {
  std::ofstream(link_) << "data";
  fixture_->peer().SymlinkDiffDisk(node_, withUpper("/layers/a/diff"));
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(link_)));
  EXPECT_EQ(fixture_->CountLog({"ERROR", "unable to create disk symlink for container",
                                "symlink /layers/a/diff " + link_ + ": file exists"}),
            1u)
      << fixture_->Log();
}

TEST_F(DiffDisk, MissingUpperDirIsLogged) {
  ContainerJSON j;
  j.GraphDriver.Data = {{"DeviceName", "dm-1"}};
  fixture_->peer().SymlinkDiffDisk(node_, j);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link_)));
  EXPECT_EQ(fixture_->CountLog({"ERROR", "unable to determine disk path for container", node_->Id.String(),
                                "DeviceName:dm-1"}),
            1u)
      << fixture_->Log();
}

}  // namespace
}  // namespace kavrin
