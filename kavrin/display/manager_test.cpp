// The display manager with stand-ins for the two programs where the real
// ones cannot be made to misbehave on demand (an X server that is never
// ready, or exits at once, or is not this process's child), and a reaper
// that hands the manager its processes as a service's does: what a start,
// the reaper and killProc do with display processes, slots, pid files,
// logs, the process table and numbers.
#include "kavrin/display/manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <thread>

#include "common/log/handlers.hpp"
#include "common/proc/signals.hpp"
#include "common/proc/spawn.hpp"
#include "common/testing/file_testing.hpp"
#include "common/testing/log_testing.hpp"
#include "common/testing/temp_dir_testing.hpp"
#include "common/testing/wait_testing.hpp"
#include "kavrin/display/display_testing.hpp"
#include "kavrin/display/pidfile.hpp"
#include "kavrin/logging/logging.hpp"

namespace kavrin::display {
namespace {

using namespace std::chrono_literals;
using common::testing::WaitFor;

namespace fs = std::filesystem;

// The readiness wait hears SIGUSR1 only through the signal hub, which needs
// the signals blocked before any thread starts.
const bool kSignalsBlocked = (common::proc::BlockSignals(), true);

bool alive(pid_t pid) { return testing::Running(pid); }

// Descriptors of this process open on `path`.
int openOn(const std::string& path) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    if (fs::read_symlink(e.path(), ec) == path) ++n;
  }
  return n;
}

// A display manager of its own, as a service holds it: a task group and a
// context, a log in memory, and a reaper that collects the manager's
// processes and hands each one over. Its X server and VNC server are the
// stand-in, steered through the environment it inherits.
class ManagerFixture {
 public:
  explicit ManagerFixture(const char* xvfbMode) : tmp_("kdm") {
    if (!tmp_.ok()) throw std::runtime_error("no temporary directory");
    ::setenv("ORRERY_STANDIN_XVFB", xvfbMode, 1);
    records_ = tmp_ / "records";
    fs::create_directories(records_);
    ::setenv("ORRERY_STANDIN_DIR", records_.c_str(), 1);
    sink_ = std::make_shared<common::log::StringSink>();
    log_ = AppLogger(sink_, common::log::LevelDebug, false, true, false, false);
    ctx_ = common::Context::WithCancel(common::Context::Background());
    m_ = std::make_unique<Manager>(ctx_, tasks_, log_);
    m_->SetPrograms(Programs{DISPLAY_STANDIN_PATH, DISPLAY_STANDIN_PATH});
    reaper_ = std::thread([this] { reap(); });
  }

  ~ManagerFixture() {
    ctx_->Cancel();
    tasks_.WaitFor(10s);
    // What a test left running ends with it.
    for (const auto& n : nodes()) {
      for (int slot : {Slots::kSlotXvfb, Slots::kSlotX11vnc}) {
        pid_t pid = n.slots->getPid(slot);
        if (pid > 0 && IsOwnChild(pid)) ::kill(pid, SIGKILL);
      }
    }
    WaitFor([&] { return m_->Tracked() == 0; }, 10s);
    // And the orphans it made, while they still are what it made.
    for (const auto& [pid, number] : orphans()) {
      if (!IsDisplayProcess(pid, DISPLAY_STANDIN_PATH, number)) continue;
      ::kill(pid, SIGKILL);
      ::unlink(XPaths{}.Socket(number).c_str());
    }
    stop_ = true;
    reaper_.join();
    m_->StopSignals();
    for (const auto& n : nodes()) ::unlink(XPaths{}.Socket(n.number).c_str());
    ::unsetenv("ORRERY_STANDIN_XVFB");
    ::unsetenv("ORRERY_STANDIN_DIR");
  }

  Manager& manager() { return *m_; }
  const common::log::Logger& log() const { return log_; }

  // A VNC node with its directory and a display number of its own.
  Node VncNode() {
    Node n;
    n.slots = std::make_shared<Slots>();
    n.id = "node-" + std::to_string(nodes().size());
    n.dir = tmp_ / n.id;
    fs::create_directories(n.dir);
    auto number = m_->NextFreeDisplay();
    EXPECT_TRUE(number) << number.error().Message();
    n.number = number ? *number : 0;
    n.screen = Geometry{800, 600, 24};
    std::lock_guard<std::mutex> g(nodesMu_);
    nodes_.push_back(n);
    return n;
  }

  // The stand-in runs that played `role` ("xvfb", "x11vnc").
  size_t Runs(const std::string& role) const {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(records_, ec)) {
      if (e.path().filename().string().rfind(role + ".", 0) == 0) ++n;
    }
    return n;
  }

  // Thread starts of the manager's tasks whose names begin with `prefix`
  // fail as TryGo's do when no thread can be had; the others start. An
  // empty prefix fails none.
  void FailTaskStarts(std::string prefix) {
    m_->SetTaskStarter([this, prefix](std::string name, std::function<void()> fn) -> std::string {
      if (!prefix.empty() && name.rfind(prefix, 0) == 0) {
        return "start task " + name + ": Resource temporarily unavailable";
      }
      return tasks_.TryGo(std::move(name), std::move(fn));
    });
  }

  std::string Log() const { return sink_->Contents(); }
  // The "pid" of the first line of the log that holds `msg`; 0 for none.
  pid_t LoggedPid(const std::string& msg) const {
    for (const auto& line : sink_->Lines()) {
      auto at = line.find(msg);
      auto pid = line.find("pid: ", at == std::string::npos ? line.size() : at);
      if (at != std::string::npos && pid != std::string::npos) return std::atoi(line.c_str() + pid + 5);
    }
    return 0;
  }
  // Lines of the log that hold every one of `parts`.
  size_t CountLog(const std::vector<std::string>& parts) const { return common::testing::CountLogLines(*sink_, parts); }

  // A process that is not this process's child (its parent has gone): a
  // display process as a pid file hands it to a service started later.
  pid_t Orphan(const std::vector<std::string>& args) {
    std::string cmd = std::string(DISPLAY_STANDIN_PATH);
    for (const auto& a : args) cmd += " '" + a + "'";
    common::proc::RunOptions o;
    o.spawn.path = "/bin/sh";
    o.spawn.args = {"sh", "-c", cmd + " >/dev/null 2>&1 </dev/null & echo $!"};
    auto bg = common::Context::Background();
    auto r = common::proc::Run(*bg, o);
    if (!r || !r->Success()) return -1;
    pid_t pid = std::stoi(r->stdout_data);
    const int64_t number = std::stoi(args[0].substr(1));
    {
      std::lock_guard<std::mutex> g(nodesMu_);
      orphans_.emplace_back(pid, number);
    }
    // Until its exec is done /proc shows the shell.
    WaitFor([&] { return IsDisplayProcess(pid, DISPLAY_STANDIN_PATH, number); }, 5s);
    return pid;
  }

 private:
  std::vector<Node> nodes() const {
    std::lock_guard<std::mutex> g(nodesMu_);
    return nodes_;
  }
  std::vector<std::pair<pid_t, int64_t>> orphans() const {
    std::lock_guard<std::mutex> g(nodesMu_);
    return orphans_;
  }

  // Collects only what the manager tracks, so that the tests' own children
  // (the shell of Orphan, a sleeper) are theirs to collect.
  void reap() {
    auto log = log_.WithGroup("reap");
    while (!stop_) {
      for (const auto& n : nodes()) {
        for (int slot : {Slots::kSlotXvfb, Slots::kSlotX11vnc}) {
          pid_t pid = n.slots->getPid(slot);
          int status = 0;
          if (pid > 0 && m_->Tracks(pid) && ::waitpid(pid, &status, WNOHANG) == pid) m_->ProcessEnded(pid, log);
        }
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  common::testing::TempDir tmp_;
  std::string records_;
  std::shared_ptr<common::log::StringSink> sink_;
  common::log::Logger log_;
  common::ContextPtr ctx_;
  common::TaskGroup tasks_;
  std::unique_ptr<Manager> m_;
  mutable std::mutex nodesMu_;
  std::vector<Node> nodes_;  // nodesMu_
  std::vector<std::pair<pid_t, int64_t>> orphans_;  // nodesMu_: pid and display of each Orphan
  std::atomic<bool> stop_{false};
  std::thread reaper_;
};

TEST(DisplayManager, AServerNeverReadyIsGivenUpAtTheBound) {
  ManagerFixture f("silent");
  f.manager().SetReadyLimit(500ms);
  auto node = f.VncNode();
  f.manager().StartDisplay(node, "h", f.log());
  // The readiness task gives up on its own thread: on a busy machine its
  // lines may come after the start has returned.
  EXPECT_TRUE(WaitFor([&] { return f.CountLog({"Xvfb ready done"}) == 1; }));
  EXPECT_EQ(f.CountLog({"ERROR", "Xvfb ready", "not ready after 0.5s"}), 1u) << f.Log();
  EXPECT_EQ(f.Runs("x11vnc"), 0u);
  EXPECT_FALSE(fs::exists(PidPath(node.dir, "x11vnc")));

  // Its X server is still the node's, and ending it clears its entries.
  pid_t xvfb = node.slots->getPid(Slots::kSlotXvfb);
  ASSERT_TRUE(alive(xvfb));
  f.manager().StartKillProc(f.log(), xvfb, node);
  EXPECT_TRUE(WaitFor([&] { return node.slots->getPid(Slots::kSlotXvfb) == 0; })) << f.Log();
  EXPECT_FALSE(fs::exists(PidPath(node.dir, "xvfb")));
  EXPECT_FALSE(f.manager().Tracks(xvfb));
  EXPECT_TRUE(f.manager().Allocated(node.number)) << "the number stays with the node";
}

TEST(DisplayManager, AServerThatExitsAtOnceLeavesNoEntries) {
  ManagerFixture f("exit");
  auto node = f.VncNode();
  f.manager().StartDisplay(node, "h", f.log());
  // The start waited for the server's end (no readiness would come).
  EXPECT_TRUE(WaitFor([&] { return f.CountLog({"ERROR", "Xvfb ready", "ended before it was ready"}) == 1; }))
      << f.Log();
  EXPECT_TRUE(WaitFor([&] { return f.manager().Tracked() == 0; }));
  EXPECT_EQ(node.slots->getPid(Slots::kSlotXvfb), 0);
  EXPECT_FALSE(fs::exists(PidPath(node.dir, "xvfb")));
  EXPECT_EQ(openOn(node.dir + "/xvfb.log"), 0) << "the reaper closed its log";
  EXPECT_EQ(f.Runs("x11vnc"), 0u);
  struct stat st {};
  EXPECT_EQ(::lstat(XPaths{}.Socket(node.number).c_str(), &st), 0) << "the mount source is there again";
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

TEST(DisplayManager, WhatKeepsTheServerFromStarting) {
  struct Case {
    const char* name;
    std::function<void(ManagerFixture&, const Node&)> spoil;
    const char* logged;
  };
  const Case cases[] = {
      {"the program is missing",
       [](ManagerFixture& f, const Node&) {
         f.manager().SetPrograms(Programs{"/nonexistent/Xvfb", "/nonexistent/x11vnc"});
       },
       "xvfb start"},
      {"the authority file cannot be written (no server admitting everyone)",
       [](ManagerFixture&, const Node& n) { fs::create_directories(n.dir + "/xauthority/x"); }, "create display"},
      {"the log cannot be opened", [](ManagerFixture&, const Node& n) { fs::create_directories(n.dir + "/xvfb.log"); },
       "create display"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerFixture f("ready");
    auto node = f.VncNode();
    c.spoil(f, node);
    f.manager().StartDisplay(node, "h", f.log());
    EXPECT_EQ(f.CountLog({"ERROR", c.logged}), 1u) << f.Log();
    EXPECT_EQ(f.CountLog({"ERROR", "create display"}), 1u);
    EXPECT_EQ(f.Runs("xvfb"), 0u);
    EXPECT_EQ(node.slots->getPid(Slots::kSlotXvfb), 0);
    EXPECT_FALSE(fs::exists(PidPath(node.dir, "xvfb")));
    EXPECT_EQ(f.manager().Tracked(), 0u);
    EXPECT_EQ(openOn(node.dir + "/xvfb.log"), 0) << "a log opened for a failed start is closed";
  }
}

TEST(DisplayManager, KillProcSignalsAnAdoptedProcessOnlyWhileItIsTheNodesServer) {
  ManagerFixture f("silent");
  auto node = f.VncNode();

  // The node's X server, adopted from its pid file: the right program on
  // the node's display.
  pid_t adopted = f.Orphan({":" + std::to_string(node.number), "-screen", "0", "800x600x24"});
  ASSERT_TRUE(alive(adopted));
  ASSERT_FALSE(IsOwnChild(adopted));
  ASSERT_FALSE(WritePidFile(PidPath(node.dir, "xvfb"), adopted));
  f.manager().Adopt(node, f.log());
  ASSERT_EQ(node.slots->getPid(Slots::kSlotXvfb), adopted) << f.Log();
  f.manager().KillProc(f.log(), adopted, node);
  EXPECT_TRUE(WaitFor([&] { return !alive(adopted); }));
  EXPECT_GE(f.CountLog({"kill sigterm", "proc: " + std::to_string(adopted)}), 1u) << f.Log();
  EXPECT_TRUE(WaitFor([&] { return f.CountLog({"kill process doesn't exist"}) == 1; })) << f.Log();
  EXPECT_EQ(f.CountLog({"kill sigkill"}), 0u) << "SIGINT ended it";
  EXPECT_EQ(node.slots->getPid(Slots::kSlotXvfb), 0);
  EXPECT_FALSE(fs::exists(PidPath(node.dir, "xvfb")));

  // A number in the slot whose process nobody checked and holds (a pid
  // file's number now held by something else): never signalled.
  pid_t stranger = f.Orphan({":" + std::to_string(node.number + 1), "-screen", "0", "800x600x24"});
  ASSERT_TRUE(alive(stranger));
  node.slots->setPid(Slots::kSlotXvfb, stranger);
  f.manager().KillProc(f.log(), stranger, node);
  EXPECT_EQ(f.CountLog({"kill sigterm", "proc: " + std::to_string(stranger)}), 0u) << f.Log();
  EXPECT_EQ(f.CountLog({"kill process doesn't exist"}), 2u);
  EXPECT_TRUE(alive(stranger));
  ::kill(stranger, SIGTERM);
  EXPECT_TRUE(WaitFor([&] { return !alive(stranger); }));
  node.slots->setPid(Slots::kSlotXvfb, 0);
}

// An adopted X server that ends while the service runs is collected by
// init, not by the service's reaper; its number is free for any process
// from then on, a child of the service's too. The slot reads empty at once,
// and the end of the node's display (a stop, a deletion, its container's
// die) signals nothing, whoever has the number now.
TEST(DisplayManager, AnAdoptedServerThatEndedIsGoneAndItsNumberIsNeverSignalled) {
  ManagerFixture f("silent");
  auto node = f.VncNode();
  const pid_t adopted = f.Orphan({":" + std::to_string(node.number), "-screen", "0", "800x600x24"});
  ASSERT_TRUE(alive(adopted));
  ASSERT_FALSE(IsOwnChild(adopted));
  ASSERT_FALSE(WritePidFile(PidPath(node.dir, "xvfb"), adopted));
  f.manager().Adopt(node, f.log());
  ASSERT_EQ(node.slots->getPid(Slots::kSlotXvfb), adopted) << f.Log();

  ::kill(adopted, SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return ::kill(adopted, 0) != 0; }, 10s)) << "init collects it";
  EXPECT_EQ(node.slots->getPid(Slots::kSlotXvfb), 0) << "an adopted server that has ended is gone";

  // Its number given again, to a child of this process, as it is once the
  // ids wrap: the end of the node's display does not reach it.
  const pid_t reused = testing::SpawnSleeperAs(adopted);
  if (reused > 0) {
    f.manager().KillProc(f.log(), adopted, node);
    EXPECT_TRUE(alive(reused)) << f.Log();
    ::kill(reused, SIGKILL);
    ::waitpid(reused, nullptr, 0);
  } else {
    // Without CAP_SYS_ADMIN no process can be given a chosen id.
    std::cerr << "no process could be given pid " << adopted << ": its reuse is not shown\n";
    f.manager().KillProc(f.log(), adopted, node);
  }
  EXPECT_EQ(f.CountLog({"kill sigterm"}), 0u) << f.Log();
  EXPECT_EQ(f.CountLog({"kill sigkill"}), 0u);
  EXPECT_EQ(f.CountLog({"kill process doesn't exist"}), 1u);
  // Emptied for good, with its pid file, by the end that found it gone.
  EXPECT_FALSE(fs::exists(PidPath(node.dir, "xvfb")));
  EXPECT_EQ(node.slots->getPid(Slots::kSlotXvfb), 0);
}

TEST(DisplayManager, DisplayServerThatIgnoresSigintGetsSigkill) {
  ManagerFixture f("silent");
  Node node;
  node.slots = std::make_shared<Slots>();
  pid_t xvfb = testing::SpawnSleeper({SIGINT});
  node.slots->setPid(Slots::kSlotXvfb, xvfb);
  auto ended = testing::ReapLater(xvfb, node.slots);
  f.manager().KillProc(f.log(), xvfb, node);
  ASSERT_EQ(ended.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(ended.get(), SIGKILL);
  EXPECT_EQ(f.CountLog({"kill sigterm", "proc: " + std::to_string(xvfb)}), 5u) << f.Log();
  EXPECT_EQ(f.CountLog({"WARN", "kill sigkill"}), 1u);

  // Once collected, the number is no longer the node's: nothing is sent.
  f.manager().KillProc(f.log(), xvfb, node);
  EXPECT_EQ(f.CountLog({"kill process doesn't exist"}), 1u);
  EXPECT_EQ(f.CountLog({"kill sigterm"}), 5u);
}

// The real Xvfb killed by SIGKILL leaves its lock file and socket behind.
// Once its node has left the registry the number serves the next node, whose
// Xvfb takes the stale lock over; a lock whose process still runs keeps its
// number from every node.
TEST(DisplayManager, TheNumberOfAnXServerKilledBySigkillServesAgain) {
  ManagerFixture f("ready");
  f.manager().SetPrograms(Programs{});  // the real Xvfb and x11vnc
  auto node = f.VncNode();
  const XPaths x;
  f.manager().StartDisplay(node, "h", f.log());
  const pid_t killed = node.slots->getPid(Slots::kSlotXvfb);
  ASSERT_TRUE(alive(killed)) << f.Log();
  ASSERT_TRUE(fs::exists(x.Lock(node.number)));
  ASSERT_TRUE(WaitFor([&] { return node.slots->getPid(Slots::kSlotX11vnc) > 0; })) << f.Log();
  ::kill(killed, SIGKILL);
  EXPECT_TRUE(WaitFor([&] { return node.slots->getPid(Slots::kSlotXvfb) == 0; }, 20s)) << f.Log();
  EXPECT_TRUE(WaitFor([&] { return node.slots->getPid(Slots::kSlotX11vnc) == 0; }, 20s)) << f.Log();
  EXPECT_TRUE(fs::exists(x.Lock(node.number))) << "Xvfb had no chance to remove its lock";

  // Held by the node until it leaves the registry.
  auto other = f.manager().NextFreeDisplay();
  ASSERT_TRUE(other);
  EXPECT_NE(*other, node.number);
  f.manager().Release(*other);
  f.manager().Release(node.number);

  auto next = f.VncNode();
  EXPECT_EQ(next.number, node.number) << "a lock naming no running process keeps nothing";
  f.manager().StartDisplay(next, "h", f.log());
  const pid_t xvfb = next.slots->getPid(Slots::kSlotXvfb);
  EXPECT_TRUE(alive(xvfb)) << f.Log();
  EXPECT_TRUE(WaitFor([&] { return next.slots->getPid(Slots::kSlotX11vnc) > 0; })) << f.Log();
  EXPECT_THAT(common::testing::ReadFile(x.Lock(next.number)), ::testing::HasSubstr(std::to_string(xvfb)))
      << "the new Xvfb took the lock over";

  // Its lock names a running process: the number is not given again.
  f.manager().Release(next.number);
  auto third = f.VncNode();
  EXPECT_NE(third.number, next.number);

  // The new server ends as servers do, taking its lock and socket along.
  f.manager().EndDisplayProcesses(next, f.log());
  EXPECT_TRUE(WaitFor([&] { return f.manager().Tracked() == 0; }, 20s)) << f.Log();
  EXPECT_FALSE(fs::exists(x.Lock(next.number)));
  // A lock the killed server left, when no new server took it over.
  const std::string left = common::testing::ReadFile(x.Lock(node.number));
  if (!left.empty() && ::kill(std::atoi(left.c_str()), 0) != 0 && errno == ESRCH) {
    ::unlink(x.Lock(node.number).c_str());
  }
}

// Without a thread for the X server's readiness task the display is ended
// again at once and the start goes on without it; nothing of the run is
// left behind. Only that thread start fails: under an address-space limit
// the X server itself could not be started either.
TEST(DisplayManager, ADisplayWithoutItsReadinessTaskIsEnded) {
  ManagerFixture f("ready");
  f.FailTaskStarts("xvfb ready");
  auto node = f.VncNode();
  f.manager().StartDisplay(node, "h", f.log());
  EXPECT_EQ(f.CountLog({"ERROR", "create display", "start task xvfb ready " + node.id}), 1u) << f.Log();
  EXPECT_EQ(f.CountLog({"Xvfb ready gofunc"}), 0u);
  // It had started, and is ended through a killProc of its own.
  const pid_t xvfb = f.LoggedPid("start kill display");
  ASSERT_GT(xvfb, 0) << f.Log();
  EXPECT_TRUE(WaitFor([&] { return f.manager().Tracked() == 0; }, 20s)) << f.Log();
  EXPECT_FALSE(alive(xvfb));
  EXPECT_GE(f.CountLog({"killProc called", "pid: " + std::to_string(xvfb)}), 1u) << f.Log();
  EXPECT_EQ(node.slots->getPid(Slots::kSlotXvfb), 0);
  EXPECT_FALSE(fs::exists(PidPath(node.dir, "xvfb")));
  EXPECT_EQ(openOn(node.dir + "/xvfb.log"), 0) << "the reaper closed its log";
  EXPECT_EQ(f.Runs("x11vnc"), 0u);
  EXPECT_TRUE(f.manager().Allocated(node.number)) << "the number stays with the node";

  // A later start of the node, with threads again, has its display.
  f.FailTaskStarts("");
  f.manager().StartDisplay(node, "h", f.log());
  EXPECT_TRUE(WaitFor([&] { return f.CountLog({"x11vnc server started"}) == 1; })) << f.Log();
  EXPECT_GT(node.slots->getPid(Slots::kSlotXvfb), 0);
}

}  // namespace
}  // namespace kavrin::display
