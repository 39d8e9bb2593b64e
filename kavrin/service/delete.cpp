// Node deletion: the record, then the engine's container.
#include <mutex>
#include <shared_mutex>

#include "kavrin/docker/client.hpp"
#include "kavrin/service/kavrin.hpp"

namespace kavrin {

common::Error Kavrin::deleteNode(const NodePtr& node) {
  auto log = log_.With({{"id", node->Id.String()}});
  log.Info("delete");

  // Drops the node, unless something else (another delete, a sync, the
  // engine's destroy event) has already taken it out; with `release` its
  // display number too. `mu_` held.
  auto drop = [&](bool release) {
    auto it = containers_.find(node->Id);
    if (it == containers_.end() || it->second != node) return false;
    containers_.erase(it);
    if (release) releaseDisplayLocked(node);
    return true;
  };

  // creating is read before the id: finalCreate stores the id before it
  // clears the flag, so a cleared flag with no id means no docker create
  // runs or will run for this record. `mu_` held.
  auto dockerIdLocked = [&]() -> common::Result<std::string> {
    if (node->creating) return common::Error::New("container creation in progress");
    std::shared_lock<std::shared_mutex> ng(node->mu);
    return node->Docker.Id;
  };
  std::string dockerId;
  {
    std::shared_lock<std::shared_mutex> g(mu_);
    auto id = dockerIdLocked();
    if (!id) return id.error();
    dockerId = *id;
  }
  if (dockerId.empty()) {
    // Its creation failed, or it waits for its image: no record names a
    // container of it. One that an interrupted create left goes with it.
    log.Info("delete, no container");
    auto removed = removeStrandedContainer(node->Id, node->Labid, log);
    if (!removed) return removed.error();
    std::unique_lock<std::shared_mutex> g(mu_);
    auto id = dockerIdLocked();
    if (!id) return id.error();
    if (id->empty()) {
      bool dropped = drop(true);
      g.unlock();
      if (dropped || *removed) sendEvent(Event{node->Id, ActionDelete, {}, {}});
      return {};
    }
    // Created meanwhile: deleted as any node with a container.
    dockerId = *id;
  }

  auto info = cli_->ContainerInspect(ctx_, dockerId);
  if (!info) {
    auto err = info.error();
    if (!err.Is(common::ErrorKind::NotFound)) return err;
    log.Info("delete, does not exist, ignoring", {{"err", err}});
    bool dropped;
    {
      std::unique_lock<std::shared_mutex> g(mu_);
      dropped = drop(true);
    }
    if (dropped) {
      // Its container has gone with whatever ran in it.
      endRun(node, log);
      sendEvent(Event{node->Id, ActionDelete, {}, {}});
    }
    return {};
  }
  if (info->State.Running) return common::Error::New("container is running");

  {
    std::unique_lock<std::shared_mutex> g(mu_);
    // The number stays taken until the container is gone: a node put back
    // below must find it still its own.
    if (!drop(false)) return {};
  }
  ContainerRemoveOptions opts;
  opts.RemoveVolumes = true;
  auto err = cli_->ContainerRemove(ctx_, dockerId, opts);
  if (err && !err.Is(common::ErrorKind::NotFound)) {
    // Never leave a container behind that no node owns.
    std::unique_lock<std::shared_mutex> g(mu_);
    if (!containers_.emplace(node->Id, node).second) releaseDisplayLocked(node);
    return err;
  }
  {
    std::unique_lock<std::shared_mutex> g(mu_);
    releaseDisplayLocked(node);
  }
  // The engine's "die" of its last run may not have been handled yet (the
  // listener behind or between two streams), and once the node has left
  // the registry it never will be.
  endRun(node, log);
  sendEvent(Event{node->Id, ActionDelete, {}, {}});
  return {};
}

}  // namespace kavrin
