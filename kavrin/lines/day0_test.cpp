// The day-0 task against a mock engine client: what reaches "day0.log", its
// ended input, the flag it leaves alone, and its failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/testing/file_testing.hpp"
#include "common/testing/temp_dir_testing.hpp"
#include "kavrin/lines/day0.hpp"
#include "kavrin/lines/lines_testing.hpp"

namespace kavrin::lines {
namespace {

using namespace std::chrono_literals;
using testing::LineRig;
using testing::PairStream;
using testing::SendAll;
using ::testing::_;
using ::testing::Return;

struct NodeDir : common::testing::TempDir {
  NodeDir() : TempDir("kvd0") {}
  std::string Read(const std::string& name) const { return common::testing::ReadFile(*this / name); }
};

std::shared_ptr<LineNode> day0Node(const std::string& dir) {
  auto n = std::make_shared<LineNode>();
  n->id = "n1";
  n->dockerId = "c1";
  n->nodeDir = dir;
  n->day0cmd = {"/bin/sh", "-c", "cat; echo done"};
  n->day0done = std::make_shared<std::atomic<bool>>(true);  // set by the connection that started it
  return n;
}

void expectDay0Exec(LineRig& rig, const std::shared_ptr<PairStream>& stream) {
  EXPECT_CALL(rig.mock(), ContainerExecCreate(_, "c1", _)).WillOnce(Return(std::string("d0")));
  EXPECT_CALL(rig.mock(), ContainerExecAttach(_, "d0", _)).WillOnce(Return(std::shared_ptr<HijackedStream>(stream)));
  ExecInspectJSON x;
  x.ExecID = "d0";
  x.Running = true;
  x.Pid = 99;
  ON_CALL(rig.mock(), ContainerExecInspect(_, "d0")).WillByDefault(Return(x));
}

TEST(DayZero, TheLogHoldsTheStreamAsItCameAndTheFlagIsLeftAlone) {
  LineRig rig;
  rig.mutableEnv().timing.execSettle = 1ms;
  NodeDir dir;
  std::ofstream(dir.path() + "/day0.log") << "output of an earlier run, longer than this one";
  auto cfg = day0Node(dir.path());
  auto stream = std::make_shared<PairStream>();
  expectDay0Exec(rig, stream);

  std::thread task([&] { runDay0Config(*rig.env(), *cfg); });
  // Its input has ended: a command that reads it does not wait for ever.
  char c;
  pollfd p{stream->peer(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  EXPECT_EQ(::recv(stream->peer(), &c, 1, 0), 0);

  const std::string frames = std::string("\x01\0\0\0\0\0\0\x05hello", 13) + std::string("\x02\0\0\0\0\0\0\x04oops", 12);
  SendAll(stream->peer(), frames);
  // A stop (or the container's death) while day-0 still runs clears the flag;
  // the late end of day-0 must not set it again.
  cfg->day0done->store(false);
  std::this_thread::sleep_for(50ms);
  stream->End();
  task.join();

  EXPECT_EQ(dir.Read("day0.log"), frames) << "frame headers included, earlier output gone";
  EXPECT_FALSE(*cfg->day0done);
  EXPECT_EQ(rig.CountLog({"DEBUG", "day0 log read", "n: 25", "err: <nil>"}), 1u) << rig.Log();
  EXPECT_EQ(rig.CountLog({"day0 log closed"}), 1u);
  auto mode = std::filesystem::status(dir.path() + "/day0.log").permissions();
  EXPECT_EQ(mode & std::filesystem::perms::others_write, std::filesystem::perms::none) << "the creation mask applies";
}

TEST(DayZero, FailuresAreLoggedAndEndTheTask) {
  {
    LineRig rig;
    NodeDir dir;
    EXPECT_CALL(rig.mock(), ContainerExecCreate(_, "c1", _)).WillOnce(Return(common::Error::New("no such container: c1")));
    runDay0Config(*rig.env(), *day0Node(dir.path()));
    EXPECT_EQ(rig.CountLog({"ERROR", "day0 exec failed", "no such container: c1"}), 1u) << rig.Log();
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/day0.log"));
  }
  {
    LineRig rig;
    rig.mutableEnv().timing.execSettle = 1ms;
    auto stream = std::make_shared<PairStream>();
    expectDay0Exec(rig, stream);
    runDay0Config(*rig.env(), *day0Node("/nonexistent-node-dir"));
    EXPECT_EQ(rig.CountLog({"ERROR", "day0 log create"}), 1u) << rig.Log();
    EXPECT_TRUE(stream->closed());
  }
}

}  // namespace
}  // namespace kavrin::lines
