// Node start and stop: the container, and what a running node needs around
// it (writable-layer link, display, busybox, lines, links).
#include <shared_mutex>

#include "kavrin/docker/client.hpp"
#include "kavrin/links/netns.hpp"
#include "kavrin/service/kavrin.hpp"

namespace kavrin {

namespace {

using namespace std::chrono_literals;

// The running state is polled, not awaited through engine events: the
// listener may be between two streams.
constexpr auto kPollInterval = 100ms;
// The exec of a finished command can still show as running for a moment
// after its stream closed; this bounds the wait for its exit status.
constexpr auto kExecExitLimit = 10s;

}  // namespace

common::Error Kavrin::start(const NodePtr& node) {
  auto log = log_.WithGroup("start").With({{"id", node->Id.String()}});
  // Two starts of one node at once would both open the lines and build the
  // links; the second one is refused instead.
  if (node->starting.exchange(true)) return common::Error::New("container start already in progress");
  ClearStarting clearStarting{*node};

  const std::string id = node->DockerId();
  auto inspection = cli_->ContainerInspect(ctx_, id);
  if (!inspection) {
    log.Error("inspect", {{"err", inspection.error()}});
    return inspection.error();
  }
  if (inspection->State.Running) return common::Error::New("container already running");

  symlinkDiffDisk(node, *inspection);

  bool vnc;
  {
    std::shared_lock<std::shared_mutex> g(node->mu);
    vnc = node->Vnc.has_value();
  }
  // Waits for the display's readiness or end: the container must find the
  // X server's socket, not the bare node, at its bind mount.
  if (vnc) startDisplay(node, inspection->Config.Hostname, log);

  // No "die" follows a start the engine refuses, and a failed start has no
  // use for its display: it ends here.
  if (auto err = cli_->ContainerStart(ctx_, id, ContainerStartOptions{})) {
    log.Error("container start", {{"err", err}});
    if (vnc) endDisplayProcesses(node, log);
    return err;
  }
  auto err = startInfra(node);
  if (err && vnc) endDisplayProcesses(node, log);
  return err;
}

common::Error Kavrin::startInfra(const NodePtr& node) {
  auto log = log_.WithGroup("start_infra").With({{"id", node->Id.String()}});
  const std::string id = node->DockerId();
  auto failed = [&](const char* why = "container failed to start") {
    auto err = common::Error::New(why);
    log.Error("failure", {{"err", err}});
    return err;
  };
  // A container that stays created, paused or restarting would otherwise
  // hold the request (or the engine event task) for ever.
  const auto deadline = common::Clock::now() + startPollLimit_;
  for (;;) {
    if (!ctx_->Sleep(kPollInterval)) return failed();
    auto inspection = cli_->ContainerInspect(ctx_, id);
    if (!inspection) {
      if (ctx_->Done()) return failed();
      log.Error("inspect", {{"err", inspection.error()}});
      return inspection.error();
    }
    const auto& state = inspection->State;
    if (state.Running) {
      log.Info("container is running", {{"pid", state.Pid}});
      // An end of this run seen from here on counts past `deaths`.
      uint64_t deaths;
      {
        std::unique_lock<std::shared_mutex> g(node->mu);
        node->runStarted = UnixNanosOf(state.StartedAt);
        deaths = node->deaths;
      }
      if (node->Busybox && !node->BusyboxInstalled) {
        log.Info("start install busybox");
        if (auto err = execInContainer(id, {"/usr/bin/busybox", "--install", "-s"})) {
          // Not marked: the next start tries again.
          log.Error("start busybox install", {{"err", err}});
        } else {
          node->BusyboxInstalled = true;
          if (auto werr = writeConfigFile(node)) log.Error("start write config file", {{"err", werr}});
        }
      }
      // A new run: its day-0 command is still to come, also when the end of
      // the run before was never seen (the engine's events were missed while
      // its event stream was away) and so never cleared the flag.
      node->day0done = false;
      startLines(node);
      prepareNetworkDevices(node, log);
      std::vector<Device> devices;
      {
        std::shared_lock<std::shared_mutex> g(node->mu);
        devices = node->Devices;
      }
      // The namespace is opened once, from the pid this inspection gave, and
      // checked once against the service's own: every device goes into the
      // same one, even if the pid were reused meanwhile.
      std::optional<common::Result<std::shared_ptr<links::NetNamespace>>> ns;
      for (const auto& dev : devices) {
        if (!ns) ns = links::NetNamespace::OpenPid(state.Pid);
        common::Error err = *ns ? createNetworkDevice(node, **ns, log, dev, deaths) : ns->error();
        if (err) log.Error("start create network device", {{"device", dev.DeviceName}, {"err", err}});
      }
      // Set before `starting` is cleared, so that the engine's "start" event
      // of this start is never taken for one from outside. A container that
      // ended meanwhile (it crashed, or was stopped or killed) has been
      // marked stopped by whoever saw it end, before the lines opened here.
      bool ended;
      {
        std::unique_lock<std::shared_mutex> g(node->mu);
        ended = node->deaths != deaths;
        if (!ended) node->Running = true;
      }
      if (ended) {
        closeLineListeners(node);
        return failed("container exited during start");
      }
      return {};
    }
    if (state.Status == "exited" || state.Status == "dead") return failed();
    if (common::Clock::now() >= deadline) return failed();
  }
}

common::Error Kavrin::stop(const NodePtr& node) {
  auto log = log_.With({{"id", node->Id.String()}});
  const std::string id = node->DockerId();
  auto inspection = cli_->ContainerInspect(ctx_, id);
  if (!inspection) {
    log.Info("container does not exist, ignoring");
    return {};
  }
  if (!inspection->State.Running) {
    log.Info("container not running, ignoring");
    return {};
  }

  // Shutdown waits for a stop in progress; its wait ends with the service
  // context, so it never holds shutdown up for long.
  struct Done {
    Kavrin& k;
    Orrerycontainer& n;
    common::TaskGroup::Token token;
    ~Done() {
      k.log_.Info("stop done");
      n.day0done = false;
    }
  } done{*this, *node, wg_.Add("stop " + node->Id.String())};

  ContainerStopOptions opts;
  opts.Timeout = 1;  // seconds; then the engine kills it
  if (auto err = cli_->ContainerStop(ctx_, id, opts)) {
    log.Error("stop", {{"err", err}});
    return err;
  }
  auto waited = cli_->ContainerWait(ctx_, id, ContainerWaitCondition::NotRunning);
  if (ctx_->Done()) {
    log.Info("stop wait canceled");
    return {};
  }
  if (!waited) {
    log.Error("stop", {{"err", waited.error()}});
  } else {
    if (waited->Error) log.Info("stop", {{"code", waited->StatusCode}, {"msg", *waited->Error}});
    log.Info("stop", {{"code", waited->StatusCode}});
  }
  node->MarkEnded();
  return {};
}

common::Result<bool> Kavrin::isRunning(const NodePtr& node) {
  auto inspection = cli_->ContainerInspect(ctx_, node->DockerId());
  if (!inspection) {
    log_.Error("inspect", {{"id", node->Id.String()}, {"err", inspection.error()}});
    return inspection.error();
  }
  return inspection->State.Running;
}

common::Error Kavrin::execInContainer(const std::string& containerId,
                                      const std::vector<std::string>& cmd) {
  if (cmd.empty()) return common::Error::New("error creating exec instance: no command");
  auto log = log_.With({{"id", containerId}});
  ExecConfig config;
  config.User = "0";
  config.Cmd = cmd;
  auto exec = cli_->ContainerExecCreate(ctx_, containerId, config);
  if (!exec) {
    return common::Wrapf(exec.error(), "error creating exec instance: {}", exec.error().Message());
  }
  log.Debug("exec", {{"id", *exec}, {"cmd", cmd[0]}});
  if (auto err = cli_->ContainerExecStart(ctx_, *exec, ExecStartOptions{false, false})) {
    return common::Wrapf(err, "error starting exec instance: {}", err.Message());
  }
  // The start only tells that the command ran; whether it did its work is
  // its exit status (a program missing in the container gives 126 or 127).
  const auto deadline = common::Clock::now() + kExecExitLimit;
  for (;;) {
    auto state = cli_->ContainerExecInspect(ctx_, *exec);
    if (!state) {
      return common::Wrapf(state.error(), "error inspecting exec instance: {}", state.error().Message());
    }
    if (!state->Running) {
      if (state->ExitCode != 0) return common::Errorf("{}: exit status {}", cmd[0], state->ExitCode);
      return {};
    }
    if (common::Clock::now() >= deadline) {
      return common::Error::New(cmd[0] + ": still running after its output ended", common::ErrorKind::Timeout);
    }
    if (!ctx_->Sleep(kPollInterval)) return ctx_->Err();
  }
}

}  // namespace kavrin
