#include "kavrin/display/manager.hpp"

#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/proc/spawn.hpp"
#include "kavrin/display/authority.hpp"
#include "kavrin/display/pidfile.hpp"

namespace kavrin::display {

namespace {

using namespace std::chrono_literals;

// How long a start gives the previous run's display servers to end.
constexpr auto kPreviousDisplayLimit = 5s;
constexpr auto kDisplayPoll = 100ms;
constexpr int kKillAttempts = 5;  // SIGINTs before SIGKILL, one second apart
constexpr auto kKillPause = 1s;

const char* nameOf(int slot) { return slot == Slots::kSlotXvfb ? kXvfbName : kX11vncName; }

}  // namespace

void Slots::setPid(int which, pid_t pid) {
  if (which != kSlotX11vnc && which != kSlotXvfb) return;
  std::lock_guard<std::mutex> g(slotsMu_);
  slot(which).pid = pid;
  slot(which).held.reset();
}

pid_t Slots::getPid(int which) const {
  if (which != kSlotX11vnc && which != kSlotXvfb) return 0;
  std::lock_guard<std::mutex> g(slotsMu_);
  const subProc& s = which == kSlotXvfb ? xvfb : x11vnc;
  // An adopted process that has ended is gone, although no reaper of this
  // process collected it to empty the slot: its number may be anyone's.
  if (s.held && !s.held->Running()) return 0;
  return s.pid;
}

bool Slots::holds(pid_t pid, std::shared_ptr<const HeldProcess>& held) const {
  std::lock_guard<std::mutex> g(slotsMu_);
  const subProc* s = xvfb.pid == pid ? &xvfb : x11vnc.pid == pid ? &x11vnc : nullptr;
  if (!s) return false;
  held = s->held;
  return true;
}

std::string PidPath(const std::string& dir, const std::string& name) { return dir + "/" + name + ".pid"; }

Manager::Manager(common::ContextPtr ctx, common::TaskGroup& tasks, common::log::Logger log, XPaths paths)
    : ctx_(std::move(ctx)),
      tasks_(tasks),
      log_(std::move(log)),
      paths_(paths),
      startTask_([this](std::string name, std::function<void()> fn) {
        return tasks_.TryGo(std::move(name), std::move(fn));
      }),
      numbers_(paths),
      readiness_(paths) {
  sigusr1Sub_ = common::proc::SignalHub::Instance().Subscribe(
      SIGUSR1, [this](const common::proc::SignalInfo& si) { readiness_.Signal(si.pid); });
}

Manager::~Manager() { sigusr1Sub_.Reset(); }

void Manager::StopSignals() { sigusr1Sub_.Reset(); }

// ---- numbers

common::Result<int64_t> Manager::NextFreeDisplay() {
  std::lock_guard<std::mutex> g(mu_);
  return numbers_.Next();
}

common::Result<int64_t> Manager::PrepareMounts(const std::string& dir, std::vector<std::string>& mounts) {
  auto n = NextFreeDisplay();
  if (!n) return n;
  // Their failures show at the start, which makes both again.
  createDisplaySocket(*n);
  (void)WriteXAuthorityPlaceholder(dir);
  for (auto& m : DisplayMounts(paths_, *n, dir)) mounts.push_back(std::move(m));
  return n;
}

void Manager::Add(int64_t number) {
  std::lock_guard<std::mutex> g(mu_);
  numbers_.Add(number);
}

void Manager::Release(int64_t number) {
  std::lock_guard<std::mutex> g(mu_);
  numbers_.Release(number);
  RemoveBareSocket(paths_, number);
}

bool Manager::Allocated(int64_t number) const {
  std::lock_guard<std::mutex> g(mu_);
  return numbers_.Contains(number);
}

void Manager::createDisplaySocket(int64_t number) {
  // Numbers below the service's range belong to the host's own displays.
  if (number < kFirstDisplay) return;
  // An existing node fails with "file exists": the one a previous run or
  // creation made, or the X server's own socket.
  (void)CreateDisplaySocket(paths_, number);
}

// ---- the tables

bool Manager::Tracks(pid_t pid) const {
  std::lock_guard<std::mutex> g(mu_);
  return processes_.count(pid) != 0;
}

size_t Manager::Tracked() const {
  std::lock_guard<std::mutex> g(mu_);
  return processes_.size();
}

void Manager::setSlot(const Node& node, int slot, subProc next) {
  {
    std::lock_guard<std::mutex> g(node.slots->slotsMu_);
    subProc& s = node.slots->slot(slot);
    if (s.logFile && s.logFile != next.logFile) std::fclose(s.logFile);
    s = next;
  }
  const std::string path = PidPath(node.dir, nameOf(slot));
  if (next.pid > 0) {
    (void)WritePidFile(path, next.pid);  // a failure is ignored
  } else {
    ::unlink(path.c_str());
  }
}

void Manager::ProcessEnded(pid_t pid, const common::log::Logger& log) {
  std::unique_lock<std::mutex> g(mu_);
  auto it = processes_.find(pid);
  if (it == processes_.end()) return;
  log.Info("wait", {{"pid", pid}});
  const Node node = it->second;
  // The display number stays with the node: the socket and lock file the X
  // server removed no longer keep it from another node.
  std::string name;
  for (int slot : {Slots::kSlotXvfb, Slots::kSlotX11vnc}) {
    if (node.slots->getPid(slot) != pid) continue;
    // Still under the lock: a new run of the node writes its pid file under
    // it too, and must not lose it to this removal.
    setSlot(node, slot, subProc{});
    name = nameOf(slot);
    break;
  }
  readiness_.Ended(pid);
  log.Info("removing", {{"pidfile", name}});
  processes_.erase(it);
  g.unlock();
  log.Info("done removing");
}

// ---- the display processes

bool Manager::isDisplayProcessOf(const Node& node, pid_t pid) const {
  if (pid <= 0) return false;
  std::shared_ptr<const HeldProcess> held;
  if (!node.slots->holds(pid, held)) return false;
  // A process adopted from a pid file is held since it was found to be the
  // node's server; once it has ended its number may be anyone's, a child of
  // this process's too.
  if (held) return held->Running();
  // A child's number stays its own until the reaper has collected it and
  // cleared the slot.
  return IsOwnChild(pid);
}

bool Manager::signalDisplayProcess(const Node& node, pid_t pid, int signo) const {
  if (pid <= 0) return false;
  std::shared_ptr<const HeldProcess> held;
  if (!node.slots->holds(pid, held)) return false;
  // Through the pidfd it reaches the process held or nothing.
  if (held) return held->Signal(signo);
  return IsOwnChild(pid) && ::kill(pid, signo) == 0;
}

void Manager::Adopt(const Node& node, const common::log::Logger& log) {
  // A pid file outlives its process while the service is away; its process
  // is taken only while it is still the node's server, and held.
  for (int slot : {Slots::kSlotX11vnc, Slots::kSlotXvfb}) {
    const bool xvfb = slot == Slots::kSlotXvfb;
    auto held = AdoptPidFile(PidPath(node.dir, nameOf(slot)), xvfb ? programs_.xvfb : programs_.x11vnc, node.number);
    if (!held) continue;
    log.Info(xvfb ? "xvfb running" : "vnc running", {{"pid", (*held)->pid()}});
    std::lock_guard<std::mutex> g(node.slots->slotsMu_);
    subProc& s = node.slots->slot(slot);
    s.pid = (*held)->pid();
    s.held = std::move(*held);
  }
  // Its number is the node's whether or not its X server runs now.
  Add(node.number);
}

void Manager::StartDisplay(const Node& node, const std::string& hostname, const common::log::Logger& log) {
  // A stop while the service was away, or a start the engine refused, can
  // leave the last run's servers on the display.
  endPreviousDisplay(node, log);
  if (node.number <= 0) {
    // Creation found no free number: the node runs without a display.
    log.Error("create display", {{"err", common::Error::New("the node has no display number")}});
    return;
  }
  // Their failures show up in createDisplay, which needs both.
  createDisplaySocket(node.number);
  (void)WriteXAuthorityPlaceholder(node.dir);
  if (auto err = createDisplay(node, hostname, log)) {
    log.Error("create display", {{"err", err}});
  } else {
    // The container's bind mount takes the socket that is there when the
    // container starts: Xvfb's own once it is ready, not the bare node.
    WatchPtr run;
    {
      std::lock_guard<std::mutex> g(node.slots->slotsMu_);
      run = node.slots->run_;
    }
    if (run) readiness_.Wait(run, *ctx_);
  }
  // An X server that ended took its socket along; the container start
  // fails on a missing mount source.
  createDisplaySocket(node.number);
}

common::Error Manager::createDisplay(const Node& node, const std::string& hostname, const common::log::Logger& log) {
  if (!node.screen) return {};
  if (node.number <= 0) return common::Error::New("the node has no display number");
  // With its placeholder Xvfb would read no cookie and admit every local
  // client: no display rather than an open one. The record serves any
  // display number: ":0" in the node, ":<n>" here.
  if (auto err = WriteXAuthorityFile(node.dir, hostname)) return err;
  // Xvfb signals its parent only when it starts with SIGUSR1 ignored; the
  // service itself keeps reading SIGUSR1 through its subscription.
  if (!usr1Noted_.exchange(true)) log.Info("Xvfb ignore sigusr1");

  WatchPtr run;
  {
    // Held from the spawn until the pid is in the slot, its pid file and
    // the process table: a server that exits at once is then never
    // collected before its entry exists.
    std::lock_guard<std::mutex> g(mu_);
    auto f = OpenServerLog(node.dir, kXvfbLog);
    if (!f) return f.error();
    run = readiness_.Watch(node.number, readyLimit_);
    auto pid = SpawnServer(programs_.xvfb, XvfbArgs(node.number, *node.screen), node.dir, *f, true);
    if (!pid) {
      std::fclose(*f);
      readiness_.Abandon(run);
      log.Error("xvfb start", {{"err", pid.error()}});
      return pid.error();
    }
    {
      std::lock_guard<std::mutex> sg(node.slots->slotsMu_);
      node.slots->run_ = run;
    }
    setSlot(node, Slots::kSlotXvfb, subProc{*pid, *f, nullptr});
    processes_[*pid] = node;
    readiness_.Started(run, *pid);
  }
  // Without its readiness task nothing would start the VNC server or give
  // the run up: the X server just started is ended again, and the node runs
  // without a display, as after any failure here.
  if (std::string err =
          startTask_("xvfb ready " + node.id, [this, node, run, log] { displayReadyWait(node, run, log); });
      !err.empty()) {
    EndDisplayProcesses(node, log);
    return common::Error::New(err);
  }
  return {};
}

void Manager::displayReadyWait(const Node& node, const WatchPtr& run, const common::log::Logger& log) {
  log.Info("Xvfb ready gofunc", {{"display", node.number}});
  switch (readiness_.Wait(run, *ctx_)) {
    case Outcome::Ready:
      log.Info("Xvfb ready", {{"sig", common::proc::SignalText(SIGUSR1)}});
      log.Info("Xvfb ready");
      if (auto err = runX11vnc(node, run, log)) {
        log.Error("Xvfb ready", {{"err", err}});
      } else {
        log.Info("Xvfb ready wait done");
      }
      break;
    case Outcome::Cancelled:
      log.Info("Xvfb ready ctx done");
      break;
    case Outcome::TimedOut:
      log.Error("Xvfb ready", {{"err", common::Errorf("display :{} not ready after {}s", node.number,
                                                       readyLimit_.count() / 1000.0)}});
      break;
    case Outcome::Ended:
    case Outcome::Pending:
      log.Error("Xvfb ready", {{"err", common::Errorf("display :{} ended before it was ready", node.number)}});
      break;
  }
  log.Info("Xvfb ready done");
}

common::Error Manager::runX11vnc(const Node& node, const WatchPtr& run, const common::log::Logger& log) {
  pid_t pid;
  {
    std::lock_guard<std::mutex> g(mu_);
    {
      std::lock_guard<std::mutex> sg(node.slots->slotsMu_);
      // The start may have given this run up meanwhile (its container did
      // not start), or its X server ended.
      if (node.slots->run_ != run || node.slots->xvfb.pid == 0) {
        return common::Error::New("the display server is gone");
      }
    }
    auto f = OpenServerLog(node.dir, kX11vncLog);
    if (!f) {
      log.Error("x11vnc log file", {{"err", f.error()}});
      return f.error();
    }
    auto spawned = SpawnServer(programs_.x11vnc, X11vncArgs(node.number, node.dir), node.dir, *f, false);
    if (!spawned) {
      std::fclose(*f);
      log.Error("x11vnc start", {{"err", spawned.error()}});
      return spawned.error();
    }
    pid = *spawned;
    setSlot(node, Slots::kSlotX11vnc, subProc{pid, *f, nullptr});
    processes_[pid] = node;
  }
  log.Info("x11vnc server started", {{"pid", pid}});
  return {};
}

void Manager::EndDisplayProcesses(const Node& node, const common::log::Logger& log) {
  std::vector<pid_t> pids;
  WatchPtr run;
  {
    // Under the lock runX11vnc holds: either the VNC server has started and
    // is ended here, or it sees the run given up and does not start.
    std::lock_guard<std::mutex> g(mu_);
    std::lock_guard<std::mutex> sg(node.slots->slotsMu_);
    run = std::move(node.slots->run_);
    node.slots->run_ = nullptr;
    for (pid_t p : {node.slots->xvfb.pid, node.slots->x11vnc.pid}) {
      if (p > 0) pids.push_back(p);
    }
  }
  if (run) readiness_.Abandon(run);
  for (pid_t p : pids) {
    log_.Info("start kill display", {{"pid", p}});
    StartKillProc(log, p, node);
  }
}

void Manager::StartKillProc(const common::log::Logger& log, pid_t pid, const Node& node) {
  if (std::string err = startTask_("killProc", [this, log, pid, node] { KillProc(log, pid, node); });
      !err.empty()) {
    log_.Error("killProc", {{"err", err}});
    KillProc(log, pid, node);
  }
}

void Manager::KillProc(const common::log::Logger& log, pid_t pid, const Node& node) {
  log.Info("killProc called", {{"pid", pid}});
  // Checked before each signal: a child's number is the node's until the
  // reaper has collected it and cleared the slot; a process adopted from a
  // pid file must still be the node's program on its display.
  auto ours = [&] { return isDisplayProcessOf(node, pid); };
  for (int i = 0; i < kKillAttempts; ++i) {
    if (!ours() || ::kill(pid, 0) != 0) {
      log.Debug("kill process doesn't exist");
      // Nothing collects an adopted process: its slot is emptied here.
      forgetEndedAdopted(node);
      return;
    }
    log.Info("kill sigterm", {{"proc", pid}});
    signalDisplayProcess(node, pid, SIGINT);
    // At shutdown there is no time left for the remaining attempts.
    if (!ctx_->Sleep(kKillPause)) break;
  }
  log.Warn("kill sigkill");
  signalDisplayProcess(node, pid, SIGKILL);
}

void Manager::endPreviousDisplay(const Node& node, const common::log::Logger& log) {
  forgetEndedAdopted(node);  // adopted, and ended meanwhile
  std::vector<pid_t> live;
  for (int slot : {Slots::kSlotXvfb, Slots::kSlotX11vnc}) {
    pid_t pid = node.slots->getPid(slot);
    if (pid <= 0) continue;
    if (isDisplayProcessOf(node, pid)) {
      live.push_back(pid);
    } else {
      forgetDisplayProcess(node, slot, pid);  // no process of the node's
    }
  }
  if (live.empty()) return;
  {
    std::lock_guard<std::mutex> g(node.slots->slotsMu_);
    node.slots->run_ = nullptr;
  }
  for (pid_t pid : live) {
    log.Info("end previous display server", {{"pid", pid}});
    signalDisplayProcess(node, pid, SIGINT);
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
    signalDisplayProcess(node, pid, SIGKILL);
  }
  // What is gone without the reaper seeing it (adopted processes) leaves
  // its slot and pid file to be cleared here.
  forgetEndedAdopted(node);
}

void Manager::forgetDisplayProcess(const Node& node, int slot, pid_t pid) {
  std::lock_guard<std::mutex> g(mu_);
  {
    std::lock_guard<std::mutex> sg(node.slots->slotsMu_);
    if (node.slots->slot(slot).pid != pid) return;
  }
  setSlot(node, slot, subProc{});
}

void Manager::forgetEndedAdopted(const Node& node) {
  for (int slot : {Slots::kSlotXvfb, Slots::kSlotX11vnc}) {
    pid_t pid = 0;
    {
      std::lock_guard<std::mutex> g(node.slots->slotsMu_);
      const subProc& s = node.slots->slot(slot);
      if (s.held && !s.held->Running()) pid = s.pid;
    }
    if (pid > 0) forgetDisplayProcess(node, slot, pid);
  }
}

}  // namespace kavrin::display
