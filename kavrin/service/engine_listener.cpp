// The Docker event listener: readiness, and node containers that die, start
// or vanish outside the service's own operations.
#include <algorithm>
#include <array>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "kavrin/docker/client.hpp"
#include "kavrin/service/kavrin.hpp"

namespace kavrin {

namespace {

using namespace std::chrono_literals;

constexpr auto kReconnectPause = 2s;

// Container actions that need nothing from the service.
constexpr std::array<std::string_view, 7> kNoOpActions = {
    "kill", "stop", "attach", "exec_create", "exec_start", "exec_die", "extract-to-dir"};

}  // namespace

void Kavrin::startEventListener() {
  wg_.Go("eventloop", [this] { eventLoop(); });
}

void Kavrin::eventLoop() {
  auto log = log_.WithGroup("eventloop");
  auto finish = [&] {
    log.Info("ctx done");
    log.Info("done");
  };
  for (;;) {
    log.Info("open docker events");
    // Ready as soon as the stream is asked for: events from here on are seen.
    log.Info("connected");
    eventLoopConnected_ = true;
    auto err = cli_->Events(ctx_, EventsOptions{}, [&](const EventMessage& m) {
      handleEngineEvent(log, m.Type, m.Action, m.Actor.ID, m.TimeNano);
    });
    if (ctx_->Done()) return finish();
    if (!err) err = common::Error::New("EOF", common::ErrorKind::Closed);
    log.Error("error", {{"err", err}});
    log.Info("disconnected");
    eventLoopConnected_ = false;
    // The pause ends with the service context, so that shutdown is not held
    // up by an engine that is away.
    if (!ctx_->Sleep(kReconnectPause)) return finish();
  }
}

void Kavrin::handleEngineEvent(const common::log::Logger& log, const std::string& type,
                               const std::string& action, const std::string& actorId, int64_t timeNano) {
  if (type != "container") return;
  // A node whose container does not exist yet has an empty id; an event
  // without an actor must not match it.
  if (actorId.empty()) return;
  auto node = getCfgFromDockerID(actorId);
  if (!node) return;

  auto elog = log.With({{"id", node->Id.String()}, {"action", action}});
  elog.Debug("received");
  const std::string key = action.substr(0, action.find(':'));

  std::optional<Event> ev;
  if (key == "die") {
    // The listener may be seconds behind the engine (a full event queue):
    // a stop and a new start can have come and gone before the old run's
    // "die" is read. That one must not end the new run.
    const int64_t started = node->runStarted;
    if (timeNano > 0 && started > 0 && timeNano < started) {
      elog.Debug("die of an earlier run, ignored", {{"time", timeNano}, {"started", started}});
      return;
    }
    eventContainerDie(node, elog);
    ev = Event{node->Id, ActionStop, {}, {}};
  } else if (key == "start") {
    bool running;
    {
      std::shared_lock<std::shared_mutex> g(node->mu);
      running = node->Running;
    }
    // The service's own start is either still running (`starting`) or has
    // already marked the node running when its engine event arrives late.
    if (!node->starting && !running) {
      // A listener behind the engine can read a "start" after its run was
      // stopped again: the run the service's own start set up (the
      // container's StartedAt is still that start's `runStarted`), or one
      // that a newer run has replaced. Neither is a start from outside.
      if (auto inspection = cli_->ContainerInspect(ctx_, actorId)) {
        const int64_t started = UnixNanosOf(inspection->State.StartedAt);
        if (started > 0 && (started == node->runStarted || (timeNano > 0 && timeNano < started))) {
          elog.Debug("start of a run already seen to, ignored", {{"time", timeNano}, {"started", started}});
          return;
        }
      }
      // The set-up holds the node's start as the service's own start does:
      // a start of the service's that came meanwhile sets the node up itself.
      if (node->starting.exchange(true)) return;
      ClearStarting clearStarting{*node};
      {
        std::shared_lock<std::shared_mutex> g(node->mu);
        running = node->Running;
      }
      if (running) return;
      log_.Warn("START from outside!", {{"id", node->Id.String()}});
      ev = Event{node->Id, ActionStart, startInfra(node), {}};
    }
  } else if (key == "delete" || key == "destroy") {
    // Only the call that took the node out reports it: a deletion through
    // the REST API has sent its own "delete".
    if (eventContainerRemove(node, elog)) ev = Event{node->Id, ActionDelete, {}, {}};
  } else if (key == "create") {
    log_.Warn("CREATE");
  } else if (std::find(kNoOpActions.begin(), kNoOpActions.end(), key) != kNoOpActions.end()) {
    elog.Debug("no-op");
  } else {
    elog.Warn("unhandled");
  }
  if (ev) sendEvent(std::move(*ev));
}

void Kavrin::eventContainerDie(const NodePtr& node, const common::log::Logger& log) {
  log.Info("event container died");
  node->MarkEnded();
  node->day0done = false;
  endRun(node, log, log_, "events kill xvfb");
}

bool Kavrin::eventContainerRemove(const NodePtr& node, const common::log::Logger& log) {
  log.Info("event container removed");
  {
    std::unique_lock<std::shared_mutex> g(mu_);
    auto it = containers_.find(node->Id);
    if (it == containers_.end() || it->second != node) return false;
    containers_.erase(it);
    releaseDisplayLocked(node);
  }
  endRun(node, log);
  return true;
}

}  // namespace kavrin
