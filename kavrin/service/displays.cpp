// The X displays of VNC nodes: the service's side of kavrin/display. The
// numbers, the authority file, the two display processes, their readiness
// and pid files are the display library's; here they meet the node record,
// the service lock, the process table, the reaper and the task group.
#include <signal.h>
#include <unistd.h>

#include <shared_mutex>

#include "common/proc/spawn.hpp"
#include "kavrin/display/authority.hpp"
#include "kavrin/display/numbers.hpp"
#include "kavrin/display/pidfile.hpp"
#include "kavrin/display/servers.hpp"
#include "kavrin/service/kavrin.hpp"

namespace kavrin {

namespace {

using namespace std::chrono_literals;

// How long a start gives the previous run's display servers to end.
constexpr auto kPreviousDisplayLimit = 5s;
constexpr auto kDisplayPoll = 100ms;

display::Geometry geometryOf(const VNC& v) { return display::Geometry{v.Width, v.Height, v.Depth}; }

}  // namespace

// ---- numbers and files

common::Result<int64_t> Kavrin::nextFreeDisplay() {
  std::unique_lock<std::shared_mutex> g(mu_);
  return displays_.Next();
}

void Kavrin::releaseDisplayLocked(const NodePtr& node) {
  const int64_t n = node->Display;
  if (n <= 0) return;
  // A record copied from another node's may carry the same number; it stays
  // taken while one of them is registered.
  for (const auto& [id, other] : containers_) {
    if (other != node && other->Display == n) return;
  }
  displays_.Release(n);
  // The bare socket node it leaves would keep the number from every later
  // node; a server still listening there keeps it until that server ends.
  display::RemoveBareSocket(displays_.paths(), n);
}

std::vector<std::string> Kavrin::prepareVNCmounts(const NodePtr& node, std::vector<std::string> mounts) {
  auto n = nextFreeDisplay();
  if (!n) {
    // Without a number the node runs without a display.
    log_.Error("display number", {{"id", node->Id.String()}, {"err", n.error()}});
    return mounts;
  }
  node->Display = *n;  // not registered yet: nobody else sees the record
  // Their failures show at the start, which makes both again.
  (void)createDisplaySocket(*n);
  (void)createXAuthorityFile(node);
  for (auto& m : display::DisplayMounts(displays_.paths(), *n, node->nodeDir)) mounts.push_back(std::move(m));
  return mounts;
}

common::Error Kavrin::createDisplaySocket(int64_t display) {
  // Numbers below the service's range belong to the host's own displays.
  if (display < display::kFirstDisplay) return common::Errorf("display :{} is not a node's", display);
  return display::CreateDisplaySocket(displays_.paths(), display);
}

common::Error Kavrin::createXAuthorityFile(const NodePtr& node) {
  return display::WriteXAuthorityPlaceholder(node->nodeDir);
}

common::Error Kavrin::writeXAuthorityFile(int64_t, const std::string& nodeDir, const std::string& hostname) {
  // The record serves any display number: ":0" in the node, ":<n>" here.
  return display::WriteXAuthorityFile(nodeDir, hostname);
}

common::Error Kavrin::writePidFile(const std::string& path, pid_t pid) {
  return display::WritePidFile(path, pid);
}

common::Result<pid_t> Kavrin::readPidFile(const std::string& path, const std::string& program, int64_t display) {
  return display::AdoptPidFile(path, program, display);
}

// ---- the display processes

bool Kavrin::isDisplayProcessOf(const NodePtr& node, pid_t pid) {
  if (pid <= 0) return false;
  if (!node) return display::IsOwnChild(pid);
  int slot;
  if (node->getPid(Orrerycontainer::kSlotXvfb) == pid) {
    slot = Orrerycontainer::kSlotXvfb;
  } else if (node->getPid(Orrerycontainer::kSlotX11vnc) == pid) {
    slot = Orrerycontainer::kSlotX11vnc;
  } else {
    return false;
  }
  // A child's number stays its own until the reaper has collected it and
  // cleared the slot. A process adopted from a pid file may have ended long
  // ago and its number gone to anything.
  if (display::IsOwnChild(pid)) return true;
  const std::string& program = slot == Orrerycontainer::kSlotXvfb ? displayPrograms_.xvfb : displayPrograms_.x11vnc;
  return display::IsDisplayProcess(pid, program, node->Display);
}

common::Error Kavrin::createDisplay(const NodePtr& node, const std::string& hostname,
                                    const common::log::Logger& log) {
  std::optional<VNC> vnc;
  int64_t number = 0;
  {
    std::shared_lock<std::shared_mutex> g(node->mu);
    vnc = node->Vnc;
    number = node->Display;
  }
  if (!vnc) return {};
  if (number <= 0) return common::Error::New("the node has no display number");
  // With its placeholder Xvfb would read no cookie and admit every local
  // client: no display rather than an open one.
  if (auto err = writeXAuthorityFile(number, node->nodeDir, hostname)) return err;
  // Xvfb signals its parent only when it starts with SIGUSR1 ignored; the
  // service itself keeps reading SIGUSR1 through its subscription.
  if (!usr1Noted_.exchange(true)) log.Info("Xvfb ignore sigusr1");

  display::WatchPtr run;
  {
    // Held from the spawn until the pid is in the node, its pid file and
    // the process table: a server that exits at once is then never
    // collected before its entry exists.
    std::unique_lock<std::shared_mutex> g(mu_);
    auto f = display::OpenServerLog(node->nodeDir, display::kXvfbLog);
    if (!f) return f.error();
    run = readiness_.Watch(number, displayReadyLimit_);
    auto pid = display::SpawnServer(displayPrograms_.xvfb, display::XvfbArgs(number, geometryOf(*vnc)),
                                    node->nodeDir, *f, true);
    if (!pid) {
      std::fclose(*f);
      readiness_.Abandon(run);
      log.Error("xvfb start", {{"err", pid.error()}});
      return pid.error();
    }
    {
      std::unique_lock<std::shared_mutex> ng(node->mu);
      if (node->xvfb.logFile) std::fclose(node->xvfb.logFile);
      node->xvfb.logFile = *f;
      node->displayRun = run;
    }
    node->setPid(Orrerycontainer::kSlotXvfb, *pid);
    (void)writePidFile(node->pidFilename(display::kXvfbName), *pid);
    processes_[*pid] = node;
    readiness_.Started(run, *pid);
  }
  wg_.Go("xvfb ready " + node->Id.String(), [this, node, run, number, log] { displayReadyWait(node, run, number, log); });
  return {};
}

void Kavrin::displayReadyWait(const NodePtr& node, const display::WatchPtr& run, int64_t number,
                              const common::log::Logger& log) {
  log.Info("Xvfb ready gofunc", {{"display", number}});
  switch (readiness_.Wait(run, *ctx_)) {
    case display::Outcome::Ready:
      log.Info("Xvfb ready", {{"sig", common::proc::SignalText(SIGUSR1)}});
      log.Info("Xvfb ready");
      if (auto err = runX11vnc(node, run, log)) {
        log.Error("Xvfb ready", {{"err", err}});
      } else {
        log.Info("Xvfb ready wait done");
      }
      break;
    case display::Outcome::Cancelled:
      log.Info("Xvfb ready ctx done");
      break;
    case display::Outcome::TimedOut:
      log.Error("Xvfb ready", {{"err", common::Errorf("display :{} not ready after {}s", number,
                                                       displayReadyLimit_.count() / 1000.0)}});
      break;
    case display::Outcome::Ended:
    case display::Outcome::Pending:
      log.Error("Xvfb ready", {{"err", common::Errorf("display :{} ended before it was ready", number)}});
      break;
  }
  log.Info("Xvfb ready done");
}

common::Error Kavrin::runX11vnc(const NodePtr& node, const display::WatchPtr& run, const common::log::Logger& log) {
  pid_t pid;
  {
    std::unique_lock<std::shared_mutex> g(mu_);
    int64_t number;
    {
      std::shared_lock<std::shared_mutex> ng(node->mu);
      // The start may have given this run up meanwhile (its container did
      // not start), or its X server ended.
      if (node->displayRun != run || node->xvfb.pid == 0) return common::Error::New("the display server is gone");
      number = node->Display;
    }
    auto f = display::OpenServerLog(node->nodeDir, display::kX11vncLog);
    if (!f) {
      log.Error("x11vnc log file", {{"err", f.error()}});
      return f.error();
    }
    auto spawned = display::SpawnServer(displayPrograms_.x11vnc, display::X11vncArgs(number, node->nodeDir),
                                        node->nodeDir, *f, false);
    if (!spawned) {
      std::fclose(*f);
      log.Error("x11vnc start", {{"err", spawned.error()}});
      return spawned.error();
    }
    pid = *spawned;
    {
      std::unique_lock<std::shared_mutex> ng(node->mu);
      if (node->x11vnc.logFile) std::fclose(node->x11vnc.logFile);
      node->x11vnc.logFile = *f;
    }
    node->setPid(Orrerycontainer::kSlotX11vnc, pid);
    (void)writePidFile(node->pidFilename(display::kX11vncName), pid);
    processes_[pid] = node;
  }
  log.Info("x11vnc server started", {{"pid", pid}});
  return {};
}

// ---- the start's display step

void Kavrin::startDisplay(const NodePtr& node, const std::string& hostname, const common::log::Logger& log) {
  int64_t number;
  {
    std::shared_lock<std::shared_mutex> g(node->mu);
    number = node->Display;
  }
  // A stop while the service was away, or a start the engine refused, can
  // leave the last run's servers on the display.
  endPreviousDisplay(node, log);
  if (number <= 0) {
    // Creation found no free number: the node runs without a display.
    log.Error("create display", {{"err", common::Error::New("the node has no display number")}});
    return;
  }
  // Their failures show up in createDisplay, which needs both.
  (void)createDisplaySocket(number);
  (void)createXAuthorityFile(node);
  if (auto err = createDisplay(node, hostname, log)) {
    log.Error("create display", {{"err", err}});
  } else {
    // The container's bind mount takes the socket that is there when the
    // container starts: Xvfb's own once it is ready, not the bare node.
    display::WatchPtr run;
    {
      std::shared_lock<std::shared_mutex> g(node->mu);
      run = node->displayRun;
    }
    if (run) readiness_.Wait(run, *ctx_);
  }
  // An X server that ended took its socket along; the container start
  // fails on a missing mount source.
  (void)createDisplaySocket(number);
}

void Kavrin::endDisplayProcesses(const NodePtr& node, const common::log::Logger& log) {
  std::vector<pid_t> pids;
  display::WatchPtr run;
  {
    // Under the lock runX11vnc holds: either the VNC server has started and
    // is ended here, or it sees the run given up and does not start.
    std::unique_lock<std::shared_mutex> g(mu_);
    std::unique_lock<std::shared_mutex> ng(node->mu);
    run = std::move(node->displayRun);
    node->displayRun = nullptr;
    for (pid_t p : {node->xvfb.pid, node->x11vnc.pid}) {
      if (p > 0) pids.push_back(p);
    }
  }
  if (run) readiness_.Abandon(run);
  for (pid_t p : pids) {
    log_.Info("start kill display", {{"pid", p}});
    wg_.Go("killProc", [this, log, p, node] { killProc(log, p, node); });
  }
}

void Kavrin::endPreviousDisplay(const NodePtr& node, const common::log::Logger& log) {
  std::vector<pid_t> live;
  for (int slot : {Orrerycontainer::kSlotXvfb, Orrerycontainer::kSlotX11vnc}) {
    pid_t pid = node->getPid(slot);
    if (pid <= 0) continue;
    if (isDisplayProcessOf(node, pid)) {
      live.push_back(pid);
    } else {
      forgetDisplayProcess(node, slot, pid);  // adopted, and ended meanwhile
    }
  }
  if (live.empty()) return;
  {
    std::unique_lock<std::shared_mutex> g(node->mu);
    node->displayRun = nullptr;
  }
  for (pid_t pid : live) {
    log.Info("end previous display server", {{"pid", pid}});
    if (isDisplayProcessOf(node, pid)) ::kill(pid, SIGINT);
  }
  const auto deadline = common::Clock::now() + kPreviousDisplayLimit;
  auto remaining = [&] {
    std::vector<pid_t> left;
    for (pid_t pid : live) {
      if (isDisplayProcessOf(node, pid)) left.push_back(pid);
    }
    return left;
  };
  std::vector<pid_t> left = remaining();
  while (!left.empty() && common::Clock::now() < deadline) {
    if (!ctx_->Sleep(kDisplayPoll)) return;
    left = remaining();
  }
  for (pid_t pid : left) {
    log.Warn("kill sigkill", {{"pid", pid}});
    ::kill(pid, SIGKILL);
  }
  // What is gone without the reaper seeing it (adopted processes) leaves
  // its slot and pid file to be cleared here.
  for (int slot : {Orrerycontainer::kSlotXvfb, Orrerycontainer::kSlotX11vnc}) {
    pid_t pid = node->getPid(slot);
    if (pid > 0 && !display::IsOwnChild(pid) && !isDisplayProcessOf(node, pid)) forgetDisplayProcess(node, slot, pid);
  }
}

void Kavrin::forgetDisplayProcess(const NodePtr& node, int slot, pid_t pid) {
  {
    std::unique_lock<std::shared_mutex> g(node->mu);
    subProc& p = slot == Orrerycontainer::kSlotXvfb ? node->xvfb : node->x11vnc;
    if (p.pid != pid) return;
    p.pid = 0;
  }
  ::unlink(node->pidFilename(slot == Orrerycontainer::kSlotXvfb ? display::kXvfbName : display::kX11vncName).c_str());
}

}  // namespace kavrin
