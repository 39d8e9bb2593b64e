// The completion of an image fetch: the loader's own "image_load_done" is
// replaced by one that names the waiting nodes, their containers are made,
// and those whose start was asked for are started a moment later.
//
// The completion runs inside the event distributor, so the events it puts
// must not wait for room on the event queue that only the distributor
// empties (`PutNow`); the replacing "image_load_done" goes first, then, in
// node order, "delete" for a node whose creation failed and "stop" for each
// node about to be started. The deferred starts themselves run later on
// tasks of their own and put their events as any producer does.
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/core/error.hpp"
#include "common/log/log.hpp"
#include "kavrin/api/uuid.hpp"
#include "kavrin/images/loader_table.hpp"

namespace kavrin::images {

inline constexpr const char* kActionStart = "start";
inline constexpr const char* kActionStop = "stop";
inline constexpr const char* kActionDelete = "delete";

// What a completion needs of the service.
template <typename Node>
class CompletionHost {
 public:
  virtual ~CompletionHost() = default;
  // Whether the node is still registered.
  virtual bool Registered(const Node& node) = 0;
  // Whether the node has its container already.
  virtual bool HasContainer(const Node& node) = 0;
  // Creates the node's container.
  virtual common::Error Create(const Node& node) = 0;
  // Takes a node whose creation failed out of the registry; true when it was
  // still there (a node deleted meanwhile has had its own "delete").
  virtual bool Drop(const Node& node) = 0;
  // Starts the node (its container exists).
  virtual common::Error Start(const Node& node) = 0;
  // Hands an event to the distributor at once, without waiting.
  virtual void PutLoadDone(const UUID& loaderId, const common::Error& err, const std::vector<std::string>& nodes) = 0;
  virtual void PutNow(const UUID& nodeId, const std::string& action, const common::Error& err) = 0;
  // Puts an event on the event queue, waiting while it is full.
  virtual void Send(const UUID& nodeId, const std::string& action, const common::Error& err) = 0;
  // Runs deferredStart for the node about 500 ms from now.
  virtual void ArmStart(const Node& node, const UUID& nodeId) = 0;
};

// Reports the outcome of a node's deferred start through `send(nodeId,
// action, err)`: "start" with it and, after a failure, "stop" with the same
// failure.
template <typename Send>
void reportDeferredStart(Send&& send, const UUID& nodeId, const common::Error& err, const common::log::Logger& log) {
  send(nodeId, kActionStart, err);
  if (err) {
    log.With({{"id", nodeId.String()}}).Error("deferred start failed", {{"err", err}});
    send(nodeId, kActionStop, err);
  }
}

// The deferred start of one node: start it and report the outcome.
template <typename Node>
void deferredStart(CompletionHost<Node>& host, const Node& node, const UUID& nodeId, const common::log::Logger& log) {
  reportDeferredStart([&host](const UUID& id, const std::string& action,
                              const common::Error& err) { host.Send(id, action, err); },
                      nodeId, host.Start(node), log);
}

// Completes the loader `loaderId` after its task ended with `err`. False when
// no loader in the table has that id: the event is then distributed as it
// is (this is what becomes of the replacing event). A loader one of whose
// nodes has joined but not been announced yet (its "create" event is still
// on its way to the consumers) is not completed: `waiting` is set, the
// result is true, and the caller completes it again once that node's
// "create" is out, so that a node's "create" always comes before the
// events that name it.
template <typename Node>
bool handleImageLoadDone(imageLoaders<Node>& table, const UUID& loaderId, const common::Error& err,
                         CompletionHost<Node>& host, const common::log::Logger& log, bool* waiting = nullptr) {
  // Out of the table before any event goes out: a node that joins from now
  // on finds the image present or makes a new loader.
  bool notYet = false;
  auto taken = table.take(loaderId, &notYet);
  if (notYet) {
    if (waiting) *waiting = true;
    return true;
  }
  if (!taken) return false;
  if (err) log.Error("event", {{"action", "image_load_done"}, {"err", err}});

  std::vector<std::string> ids;
  ids.reserve(taken->nodes.size());
  for (const auto& w : taken->nodes) ids.push_back(w.id.String());
  host.PutLoadDone(loaderId, err, ids);
  log.Info("event", {{"action", "image_load_done"}, {"nodes", fmt::format("[{}]", fmt::join(ids, " "))}});

  if (!err) {
    for (const auto& w : taken->nodes) {
      auto nlog = log.With({{"id", w.id.String()}});
      // Deleted while it waited, or dropped by a synchronisation.
      if (!table.holds(loaderId, w.id) || !host.Registered(w.node)) {
        table.release(loaderId, w.id);
        continue;
      }
      if (!host.HasContainer(w.node)) {
        if (auto cerr = host.Create(w.node)) {
          table.release(loaderId, w.id);
          if (host.Drop(w.node)) {
            nlog.Error("deferred create failed", {{"err", cerr}});
            host.PutNow(w.id, kActionDelete, cerr);
          }
          continue;
        }
      }
      // The flag as it stands now that the container exists: a start or stop
      // during the creation still counts.
      if (table.release(loaderId, w.id)) {
        host.PutNow(w.id, kActionStop, {});
        host.ArmStart(w.node, w.id);
      }
    }
  }
  if (auto ferr = table.finish(loaderId)) log.Error("remove loader", {{"err", ferr}});
  return true;
}

}  // namespace kavrin::images
