// Opening and closing the lines of a node, with a mock engine behind them:
// the stale paths, the order, a listener stored over an old one, and socket
// paths too long for a UNIX address.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/testing/temp_dir_testing.hpp"
#include "kavrin/lines/lines.hpp"
#include "kavrin/lines/lines_testing.hpp"
#include "kavrin/testing/docker_testing.hpp"
#include "kavrin/testing/kavrin_process_testing.hpp"

namespace kavrin::lines {
namespace {

using namespace std::chrono_literals;
using kavrin::testing::Eventually;
using testing::LineRig;
using testing::PairStream;
using testing::ReadUntil;
using testing::SendAll;
using ::testing::_;
using ::testing::Return;

namespace fs = std::filesystem;

// lstat, not stat, so a symlink at the path counts as a link and never as the socket it might
// point to.
bool isSocket(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Plays the node record: the slots and their mutex that Lines::Slots refers to, plus the settings
// the lines are opened with.
struct Node {
  std::string dir;
  std::shared_mutex mu;
  std::shared_ptr<LineListener> aux, console;
  LineNode cfg;

  explicit Node(const std::string& base, const std::string& sub = "n") {
    dir = base + "/" + sub;
    fs::create_directories(dir);
    cfg.id = "n1";
    cfg.nodeDir = dir;
    cfg.dockerId = "c1";
    cfg.shell = "/bin/sh";
    cfg.day0done = std::make_shared<std::atomic<bool>>(false);
  }
  // The slots refer to this object's members, so startLines and closeLineListeners write the
  // listeners straight into aux and console.
  Lines::Slots slots() { return {mu, aux, console}; }
};

// A base directory of short name: the socket paths inside must fit.
struct TempBase : common::testing::TempDir {
  TempBase() : TempDir("kvl") {}
};

TEST(LineListeners, StalePathsGoTheAuxiliaryLineOpensFirstAndClosingRemovesBoth) {
  LineRig rig;
  TempBase base;
  Node n(base.path());
  // Left where the sockets go: a directory with contents, and a link whose
  // target must survive.
  fs::create_directories(n.dir + "/aux.sock/inner");
  std::ofstream(n.dir + "/aux.sock/inner/file") << "x";
  std::ofstream(base.path() + "/target") << "keep me";
  fs::create_symlink(base.path() + "/target", n.dir + "/con.sock");

  auto stream = std::make_shared<PairStream>();
  // The console opener attaches to container c1 once, and the mock hands it the pair stream whose
  // peer the test reads.
  EXPECT_CALL(rig.mock(), ContainerAttach(_, "c1", _)).WillOnce(Return(std::shared_ptr<HijackedStream>(stream)));
  Lines lines(rig.env());
  lines.startLines(n.cfg, n.slots());
  ASSERT_TRUE(n.aux && n.console) << rig.Log();
  EXPECT_TRUE(isSocket(n.dir + "/aux.sock"));
  EXPECT_TRUE(isSocket(n.dir + "/con.sock"));
  EXPECT_TRUE(fs::exists(base.path() + "/target")) << "a link is removed, never its target";
  auto log = rig.Log();
  // The aux line's first log record comes before the console's, so its socket was made first.
  EXPECT_LT(log.find("line.type: aux"), log.find("line.type: con")) << log;

  int c = kavrin::testing::ConnectUnix(n.dir + "/con.sock");
  ASSERT_GE(c, 0);
  SendAll(c, "ping");
  std::string in;
  EXPECT_TRUE(ReadUntil(stream->peer(), in, "ping"));
  ::close(c);
  // One "next" record shows that the console connection was served to its end after the client
  // closed.
  EXPECT_TRUE(Eventually([&] { return rig.CountLog({" INFO next"}) == 1; })) << rig.Log();

  lines.closeLineListeners(n.cfg.id, n.slots());
  EXPECT_FALSE(n.aux || n.console);
  EXPECT_FALSE(fs::exists(n.dir + "/aux.sock"));
  EXPECT_FALSE(fs::exists(n.dir + "/con.sock"));
  // The path is gone, so connecting fails with -1.
  EXPECT_EQ(kavrin::testing::ConnectUnix(n.dir + "/con.sock"), -1);
  log = rig.Log();
  EXPECT_LT(log.find("closing aux"), log.find("closing console")) << log;
  // Each closed listener wakes its accepting task, which logs "break accept loop" and ends, two in
  // all.
  EXPECT_TRUE(Eventually([&] { return rig.tasks().Count() == 0; })) << "the accepting tasks end";
  EXPECT_EQ(rig.CountLog({"break accept loop"}), 2u);
  EXPECT_EQ(rig.CountLog({"ERROR"}), 0u) << rig.Log();
}

TEST(LineListeners, ANewListenerReplacesOneTheNodeStillHolds) {
  LineRig rig;
  TempBase base;
  Node n(base.path());
  Lines lines(rig.env());
  lines.startLines(n.cfg, n.slots());
  auto firstAux = n.aux;
  ASSERT_TRUE(firstAux);
  // There is one accepting task per line.
  ASSERT_EQ(rig.tasks().Count(), 2u);

  // The container died and started again while the engine's event stream
  // was down: the close never came, the next start opens the lines again.
  lines.startLines(n.cfg, n.slots());
  // The second startLines stores new listeners and closes the old ones, logging each "closing"
  // once.
  EXPECT_NE(n.aux, firstAux);
  EXPECT_TRUE(Eventually([&] { return rig.tasks().Count() == 2; })) << "the old accepting tasks ended";
  EXPECT_EQ(rig.CountLog({"closing aux"}), 1u);
  EXPECT_EQ(rig.CountLog({"closing console"}), 1u);
  // The old listener's close leaves the path alone, because the new listener took over that file
  // when it listened.
  EXPECT_TRUE(isSocket(n.dir + "/aux.sock")) << "the old listener's close leaves the new socket";
  EXPECT_TRUE(isSocket(n.dir + "/con.sock"));
  int c = kavrin::testing::ConnectUnix(n.dir + "/con.sock");
  EXPECT_GE(c, 0) << "the new listener answers";
  if (c >= 0) ::close(c);

  lines.closeLineListeners(n.cfg.id, n.slots());
  EXPECT_FALSE(fs::exists(n.dir + "/aux.sock"));
  EXPECT_FALSE(fs::exists(n.dir + "/con.sock"));
  EXPECT_TRUE(Eventually([&] { return rig.tasks().Count() == 0; }));
}

TEST(LineListeners, NoShellNoAuxiliaryLine) {
  LineRig rig;
  TempBase base;
  Node n(base.path());
  // An empty shell means startLines skips the aux line, and closing finds no aux listener to
  // close.
  n.cfg.shell.clear();
  Lines lines(rig.env());
  lines.startLines(n.cfg, n.slots());
  EXPECT_FALSE(n.aux);
  EXPECT_TRUE(n.console);
  EXPECT_FALSE(fs::exists(n.dir + "/aux.sock"));
  EXPECT_TRUE(isSocket(n.dir + "/con.sock"));
  lines.closeLineListeners(n.cfg.id, n.slots());
  EXPECT_EQ(rig.CountLog({"closing aux"}), 0u);
}

TEST(LineListeners, APathTooLongForAUnixAddressIsRefusedNeverCutShort) {
  LineRig rig;
  TempBase base;
  // "/aux.sock" and "/con.sock" make 108 bytes: one more than an address holds.
  Node n(base.path(), std::string(108 - 9 - base.path().size() - 1, 'd'));
  ASSERT_EQ((n.dir + "/con.sock").size(), 108u);
  Lines lines(rig.env());
  lines.startLines(n.cfg, n.slots());
  EXPECT_FALSE(n.aux || n.console);
  // Each line logs its own error, naming its full path.
  EXPECT_EQ(rig.CountLog({"ERROR aux", "err:", n.dir + "/aux.sock"}), 1u) << rig.Log();
  EXPECT_EQ(rig.CountLog({"ERROR console", "err:", n.dir + "/con.sock"}), 1u) << rig.Log();
  // An empty directory shows that no socket was made at a truncated path.
  EXPECT_TRUE(fs::is_empty(n.dir)) << "nothing made at a shortened path";
  // No accepting task was started.
  EXPECT_EQ(rig.tasks().Count(), 0u);

  // One byte less fits.
  Node fits(base.path(), std::string(108 - 9 - base.path().size() - 2, 'd'));
  lines.startLines(fits.cfg, fits.slots());
  EXPECT_TRUE(fits.aux && fits.console) << rig.Log();
  lines.closeLineListeners(fits.cfg.id, fits.slots());
}

}  // namespace
}  // namespace kavrin::lines
