// The fifteen REST operations. They are thin: look the node up, call the
// work, choose status, code and message. Every outcome is a typed answer.
#include <shared_mutex>

#include "kavrin/docker/client.hpp"
#include "kavrin/service/kavrin.hpp"

namespace kavrin {

namespace {

// Error codes; each names the operation that failed.
constexpr int32_t kCodeNotFound = 10;  // also every creation failure
constexpr int32_t kCodeDelete = 20;    // and the four interface operations
constexpr int32_t kCodeStart = 30;
constexpr int32_t kCodeStop = 40;
constexpr int32_t kCodeStats = 50;     // and a create that carries a container id
constexpr int32_t kCodeStatsByID = 60;
constexpr int32_t kCodeSync = 70;
constexpr int32_t kCodeImage = 90;

const Error kNotFound{kCodeNotFound, "container not found"};
const Error kReadOnly{kCodeStats, "can't provide read only attribute"};

template <typename Default>
Default fail(int32_t code, const common::Error& err, int64_t status = 400) {
  return Default{Error{code, err.Message()}, status};
}

template <typename Default>
Default notFound() {
  return Default{kNotFound, 404};
}

}  // namespace

StrictResult<ListContainersResponseObject> Kavrin::ListContainers(const common::ContextPtr&,
                                                                  ListContainersRequestObject) {
  std::shared_lock<std::shared_mutex> g(mu_);
  std::vector<Container> list;
  list.reserve(containers_.size());
  for (const auto& [id, node] : containers_) list.push_back(node->CopyContainer());
  return ListContainers200JSONResponse{std::move(list)};
}

StrictResult<CreateContainerResponseObject> Kavrin::CreateContainer(
    const common::ContextPtr&, CreateContainerRequestObject request) {
  auto node = std::make_shared<Orrerycontainer>();
  static_cast<Container&>(*node) = std::move(request.Body);
  if (!node->Docker.Id.empty()) return CreateContainerdefaultJSONResponse{kReadOnly, 400};
  // "running" is the service's to report: a node runs once it was started.
  node->Running = false;
  if (auto err = create(node)) {
    return fail<CreateContainerdefaultJSONResponse>(kCodeNotFound, err,
                                                    err.Is(common::ErrorKind::NotFound) ? 404 : 400);
  }
  if (imageIsLoading(node->Id)) return CreateContainer202JSONResponse{node->Id};
  return CreateContainer200JSONResponse{node->Id};
}

StrictResult<GetContainerStatsResponseObject> Kavrin::GetContainerStats(
    const common::ContextPtr&, GetContainerStatsRequestObject) {
  // The engine is asked without the service lock, so that nothing else
  // waits for its answers; the lock is held only to store them.
  std::vector<NodePtr> nodes;
  {
    std::shared_lock<std::shared_mutex> g(mu_);
    nodes.reserve(containers_.size());
    for (const auto& [id, node] : containers_) nodes.push_back(node);
  }
  auto fetched = fetchAllStats(nodes);

  std::unique_lock<std::shared_mutex> g(mu_);
  std::vector<StatsWithId> list;
  list.reserve(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    const NodePtr& node = nodes[i];
    // A node deleted (or replaced by a new create) meanwhile is no longer
    // reported: its sample, or its failure, belongs to a record that is gone.
    auto it = containers_.find(node->Id);
    if (it == containers_.end() || it->second != node) continue;
    auto st = storeStats(node, fetched[i]);
    if (!st) return fail<GetContainerStatsdefaultJSONResponse>(kCodeStats, st.error());
    list.push_back(StatsWithId::From(*st, node->Id));
  }
  return GetContainerStats200JSONResponse{std::move(list)};
}

StrictResult<SyncServiceResponseObject> Kavrin::SyncService(const common::ContextPtr&,
                                                            SyncServiceRequestObject) {
  if (auto err = sync()) return fail<SyncServicedefaultJSONResponse>(kCodeSync, err);
  std::shared_lock<std::shared_mutex> g(mu_);
  std::vector<Container> list;
  list.reserve(containers_.size());
  for (const auto& [id, node] : containers_) list.push_back(node->CopyContainer());
  return SyncService200JSONResponse{std::move(list)};
}

StrictResult<DeleteContainerResponseObject> Kavrin::DeleteContainer(
    const common::ContextPtr&, DeleteContainerRequestObject request) {
  auto node = getCfg(request.Id);
  if (!node) {
    // A create interrupted before its record was written (the service
    // killed) leaves the node's container to no record: deleting the node
    // removes it. A create of the id in progress deals with it itself.
    {
      std::shared_lock<std::shared_mutex> g(mu_);
      if (reserved_.count(request.Id)) return notFound<DeleteContainerdefaultJSONResponse>();
    }
    auto removed = removeStrandedContainer(request.Id, std::nullopt, log_.With({{"id", request.Id.String()}}));
    if (!removed) return fail<DeleteContainerdefaultJSONResponse>(kCodeDelete, removed.error());
    if (!*removed) return notFound<DeleteContainerdefaultJSONResponse>();
    sendEvent(Event{request.Id, ActionDelete, {}, {}});
    return DeleteContainer204Response{};
  }
  // An armed start would race with the deletion; a deletion that fails
  // arms it again.
  const bool armed = cancelDeferredStart(request.Id);
  if (auto err = deleteNode(node)) {
    // The node stays as it was: still waiting for its image (it was never
    // taken out of its loader), or started as it was to be.
    if (armed) armDeferredStart(node, false);
    return fail<DeleteContainerdefaultJSONResponse>(kCodeDelete, err);
  }
  // A node that waited for its image is neither created nor started later.
  // Its loader's completion passes over a node no longer registered even
  // before this.
  detachNodeFromLoader(request.Id);
  return DeleteContainer204Response{};
}

StrictResult<GetContainerByIDResponseObject> Kavrin::GetContainerByID(
    const common::ContextPtr&, GetContainerByIDRequestObject request) {
  auto node = getCfg(request.Id);
  if (!node) return notFound<GetContainerByIDdefaultJSONResponse>();
  return GetContainerByID200JSONResponse{node->CopyContainer()};
}

StrictResult<InterfaceStatesForContainerIDResponseObject> Kavrin::InterfaceStatesForContainerID(
    const common::ContextPtr&, InterfaceStatesForContainerIDRequestObject request) {
  auto node = getCfg(request.Id);
  if (!node) return notFound<InterfaceStatesForContainerIDdefaultJSONResponse>();
  auto states = interfaceStates(node);
  if (!states) return fail<InterfaceStatesForContainerIDdefaultJSONResponse>(kCodeDelete, states.error());
  return InterfaceStatesForContainerID200JSONResponse{std::move(*states)};
}

StrictResult<InterfaceStateForContainerIDResponseObject> Kavrin::InterfaceStateForContainerID(
    const common::ContextPtr&, InterfaceStateForContainerIDRequestObject request) {
  auto node = getCfg(request.Id);
  if (!node) return notFound<InterfaceStateForContainerIDdefaultJSONResponse>();
  auto state = interfaceState(node, request.Slot);
  if (!state) return fail<InterfaceStateForContainerIDdefaultJSONResponse>(kCodeDelete, state.error());
  return InterfaceStateForContainerID200JSONResponse{*state};
}

StrictResult<InterfaceDownForContainerIDResponseObject> Kavrin::InterfaceDownForContainerID(
    const common::ContextPtr&, InterfaceDownForContainerIDRequestObject request) {
  auto node = getCfg(request.Id);
  if (!node) return notFound<InterfaceDownForContainerIDdefaultJSONResponse>();
  if (auto err = interfaceDown(node, request.Slot)) {
    return fail<InterfaceDownForContainerIDdefaultJSONResponse>(kCodeDelete, err);
  }
  return InterfaceDownForContainerID200JSONResponse{InterfaceStateDown};
}

StrictResult<InterfaceUpForContainerIDResponseObject> Kavrin::InterfaceUpForContainerID(
    const common::ContextPtr&, InterfaceUpForContainerIDRequestObject request) {
  auto node = getCfg(request.Id);
  if (!node) return notFound<InterfaceUpForContainerIDdefaultJSONResponse>();
  if (auto err = interfaceUp(node, request.Slot)) {
    return fail<InterfaceUpForContainerIDdefaultJSONResponse>(kCodeDelete, err);
  }
  return InterfaceUpForContainerID200JSONResponse{InterfaceStateUp};
}

StrictResult<StartContainerByIDResponseObject> Kavrin::StartContainerByID(
    const common::ContextPtr&, StartContainerByIDRequestObject request) {
  auto node = getCfg(request.Id);
  if (!node) return notFound<StartContainerByIDdefaultJSONResponse>();
  // A node waiting for its image is started by its loader's completion,
  // which sends its own event.
  if (setLoaderStartFlag(request.Id, true)) return StartContainerByID202JSONResponse{request.Id};
  // Started now: the armed deferred start would only fail on a running
  // container.
  cancelDeferredStart(request.Id);
  auto err = start(node);
  sendEvent(Event{request.Id, ActionStart, err, {}});
  if (err) return fail<StartContainerByIDdefaultJSONResponse>(kCodeStart, err);
  return StartContainerByID200JSONResponse{request.Id};
}

StrictResult<GetContainerStatsByIDResponseObject> Kavrin::GetContainerStatsByID(
    const common::ContextPtr&, GetContainerStatsByIDRequestObject request) {
  auto node = getCfg(request.Id);
  if (!node) return notFound<GetContainerStatsByIDdefaultJSONResponse>();
  auto fetched = fetchStats(node);  // without the service lock
  common::Result<Stats> st = [&] {
    std::unique_lock<std::shared_mutex> g(mu_);
    return storeStats(node, fetched);
  }();
  if (!st) return fail<GetContainerStatsByIDdefaultJSONResponse>(kCodeStatsByID, st.error());
  return GetContainerStatsByID200JSONResponse{*st};
}

StrictResult<StopContainerByIDResponseObject> Kavrin::StopContainerByID(
    const common::ContextPtr&, StopContainerByIDRequestObject request) {
  auto node = getCfg(request.Id);
  if (!node) return notFound<StopContainerByIDdefaultJSONResponse>();
  // A waiting node's pending start is forgotten; an armed deferred start is
  // cancelled, and the container, not started yet, is stopped as any other.
  if (setLoaderStartFlag(request.Id, false)) return StopContainerByID200JSONResponse{request.Id};
  cancelDeferredStart(request.Id);
  // No event here: the engine's die event brings "stop".
  if (auto err = stop(node)) return fail<StopContainerByIDdefaultJSONResponse>(kCodeStop, err);
  return StopContainerByID200JSONResponse{request.Id};
}

StrictResult<DeleteImageResponseObject> Kavrin::DeleteImage(const common::ContextPtr& ctx,
                                                            DeleteImageRequestObject request) {
  auto log = log_.With({{"id", request.Id}});
  log.Info("delete image");
  // The request's context, not the service's: a client that gives up ends it.
  auto res = cli_->ImageRemove(ctx, request.Id, ImageRemoveOptions{false, false});
  if (!res) {
    auto err = res.error();
    if (err.Is(common::ErrorKind::NotFound)) {
      log.Info("image not found", {{"id", request.Id}, {"err", err}});
      return fail<DeleteImagedefaultJSONResponse>(kCodeImage, err, 404);
    }
    log.Error("image not deleted", {{"err", err}});
    return fail<DeleteImagedefaultJSONResponse>(kCodeImage, err);
  }
  for (const auto& item : *res) {
    log.Info("image delete result", {{"deleted", item.Deleted}, {"untagged", item.Untagged}});
  }
  return DeleteImage204Response{};
}

StrictResult<ReadyStateResponseObject> Kavrin::ReadyState(const common::ContextPtr&,
                                                          ReadyStateRequestObject) {
  return ReadyState200JSONResponse{eventLoopConnected_.load()};
}

}  // namespace kavrin
