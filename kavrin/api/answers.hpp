// The typed face of the node REST API: one request record and one set of
// typed answers per operation, and the interface that the service core
// implements. The HTTP side (binding, decoding, writing the answers) is in
// handler.hpp.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/core/context.hpp"
#include "common/core/error.hpp"
#include "kavrin/api/types.hpp"
#include "kavrin/api/uuid.hpp"

namespace kavrin {

// ---- Request records ------------------------------------------------------

struct CreateContainerRequestObject {
  Container Body;  // the decoded body; always there when the core is called
};
struct DeleteContainerRequestObject {
  UUID Id;
};
struct DeleteImageRequestObject {
  std::string Id;  // an image SHA-256 or tag, path-unescaped ("library/nginx:latest")
};
struct GetContainerByIDRequestObject {
  UUID Id;
};
struct GetContainerStatsRequestObject {};
struct GetContainerStatsByIDRequestObject {
  UUID Id;
};
struct InterfaceDownForContainerIDRequestObject {
  UUID Id;
  int64_t Slot = 0;
};
struct InterfaceStateForContainerIDRequestObject {
  UUID Id;
  int64_t Slot = 0;
};
struct InterfaceStatesForContainerIDRequestObject {
  UUID Id;
};
struct InterfaceUpForContainerIDRequestObject {
  UUID Id;
  int64_t Slot = 0;
};
struct ListContainersRequestObject {};
struct ReadyStateRequestObject {};
struct StartContainerByIDRequestObject {
  UUID Id;
};
struct StopContainerByIDRequestObject {
  UUID Id;
};
struct SyncServiceRequestObject {};

// ---- Typed answers --------------------------------------------------------
//
// A ...200JSONResponse / ...202JSONResponse carries the success body in Body;
// a ...204Response has none; a ...defaultJSONResponse carries an Error body
// and the HTTP status the core chose (404 for "container not found", else 400).

using ContainerIdJSONResponse = UUID;         // written as its canonical text
using ContainerDataJSONResponse = Container;  // one Container object
using InterfaceStateJSONResponse = InterfaceState;

struct CreateContainer200JSONResponse {
  ContainerIdJSONResponse Body;
};
struct CreateContainer202JSONResponse {
  ContainerIdJSONResponse Body;
};
struct CreateContainerdefaultJSONResponse {
  Error Body;
  int64_t StatusCode = 0;
};
using CreateContainerResponseObject =
    std::variant<CreateContainer200JSONResponse, CreateContainer202JSONResponse,
                 CreateContainerdefaultJSONResponse>;

struct DeleteContainer204Response {};
struct DeleteContainerdefaultJSONResponse {
  Error Body;
  int64_t StatusCode = 0;
};
using DeleteContainerResponseObject =
    std::variant<DeleteContainer204Response, DeleteContainerdefaultJSONResponse>;

struct DeleteImage204Response {};
struct DeleteImagedefaultJSONResponse {
  Error Body;
  int64_t StatusCode = 0;
};
using DeleteImageResponseObject = std::variant<DeleteImage204Response, DeleteImagedefaultJSONResponse>;

struct GetContainerByID200JSONResponse {
  ContainerDataJSONResponse Body;
};
struct GetContainerByIDdefaultJSONResponse {
  Error Body;
  int64_t StatusCode = 0;
};
using GetContainerByIDResponseObject =
    std::variant<GetContainerByID200JSONResponse, GetContainerByIDdefaultJSONResponse>;

struct GetContainerStats200JSONResponse {
  std::vector<StatsWithId> Body;
};
struct GetContainerStatsdefaultJSONResponse {
  Error Body;
  int64_t StatusCode = 0;
};
using GetContainerStatsResponseObject =
    std::variant<GetContainerStats200JSONResponse, GetContainerStatsdefaultJSONResponse>;

struct GetContainerStatsByID200JSONResponse {
  Stats Body;
};
struct GetContainerStatsByIDdefaultJSONResponse {
  Error Body;
  int64_t StatusCode = 0;
};
using GetContainerStatsByIDResponseObject =
    std::variant<GetContainerStatsByID200JSONResponse, GetContainerStatsByIDdefaultJSONResponse>;

// The three single-interface answers are written wrapped:
// {"InterfaceStateJSONResponse":"up"}.
struct InterfaceDownForContainerID200JSONResponse {
  InterfaceStateJSONResponse Body;
};
struct InterfaceDownForContainerIDdefaultJSONResponse {
  Error Body;
  int64_t StatusCode = 0;
};
using InterfaceDownForContainerIDResponseObject =
    std::variant<InterfaceDownForContainerID200JSONResponse, InterfaceDownForContainerIDdefaultJSONResponse>;

struct InterfaceStateForContainerID200JSONResponse {
  InterfaceStateJSONResponse Body;
};
struct InterfaceStateForContainerIDdefaultJSONResponse {
  Error Body;
  int64_t StatusCode = 0;
};
using InterfaceStateForContainerIDResponseObject =
    std::variant<InterfaceStateForContainerID200JSONResponse,
                 InterfaceStateForContainerIDdefaultJSONResponse>;

// A bare array of state texts, in device order.
struct InterfaceStatesForContainerID200JSONResponse {
  std::vector<InterfaceState> Body;
};
struct InterfaceStatesForContainerIDdefaultJSONResponse {
  Error Body;
  int64_t StatusCode = 0;
};
using InterfaceStatesForContainerIDResponseObject =
    std::variant<InterfaceStatesForContainerID200JSONResponse,
                 InterfaceStatesForContainerIDdefaultJSONResponse>;

struct InterfaceUpForContainerID200JSONResponse {
  InterfaceStateJSONResponse Body;
};
struct InterfaceUpForContainerIDdefaultJSONResponse {
  Error Body;
  int64_t StatusCode = 0;
};
using InterfaceUpForContainerIDResponseObject =
    std::variant<InterfaceUpForContainerID200JSONResponse, InterfaceUpForContainerIDdefaultJSONResponse>;

struct ListContainers200JSONResponse {
  std::vector<Container> Body;
};
struct ListContainersdefaultJSONResponse {
  Error Body;
  int64_t StatusCode = 0;
};
using ListContainersResponseObject =
    std::variant<ListContainers200JSONResponse, ListContainersdefaultJSONResponse>;

// The readiness answer is always 200.
struct ReadyState200JSONResponse {
  bool Body = false;
};
using ReadyStateResponseObject = std::variant<ReadyState200JSONResponse>;

struct StartContainerByID200JSONResponse {
  ContainerIdJSONResponse Body;
};
struct StartContainerByID202JSONResponse {
  ContainerIdJSONResponse Body;
};
struct StartContainerByIDdefaultJSONResponse {
  Error Body;
  int64_t StatusCode = 0;
};
using StartContainerByIDResponseObject =
    std::variant<StartContainerByID200JSONResponse, StartContainerByID202JSONResponse,
                 StartContainerByIDdefaultJSONResponse>;

struct StopContainerByID200JSONResponse {
  ContainerIdJSONResponse Body;
};
struct StopContainerByIDdefaultJSONResponse {
  Error Body;
  int64_t StatusCode = 0;
};
using StopContainerByIDResponseObject =
    std::variant<StopContainerByID200JSONResponse, StopContainerByIDdefaultJSONResponse>;

struct SyncService200JSONResponse {
  std::vector<Container> Body;
};
struct SyncServicedefaultJSONResponse {
  Error Body;
  int64_t StatusCode = 0;
};
using SyncServiceResponseObject = std::variant<SyncService200JSONResponse, SyncServicedefaultJSONResponse>;

// What a core operation gives back: one typed answer of its operation, or an
// error, which the pipeline answers with 500 and the error's text. Either
// converts implicitly:
//   return CreateContainer200JSONResponse{id};
//   return common::Errorf("...");
template <typename Variant>
class StrictResult {
 public:
  template <typename A>
  requires(!std::same_as<std::remove_cvref_t<A>, common::Error> &&
           !std::same_as<std::remove_cvref_t<A>, StrictResult> && std::is_constructible_v<Variant, A&&>)
      StrictResult(A&& answer)  // NOLINT: implicit on purpose
      : answer_(std::in_place, std::forward<A>(answer)) {}
  StrictResult(common::Error err) : err_(std::move(err)) {}  // NOLINT

  // The typed answer, or nullptr when the core gave an error.
  const Variant* Answer() const { return answer_ ? &*answer_ : nullptr; }
  Variant* Answer() { return answer_ ? &*answer_ : nullptr; }
  // The core's error; empty when there is an answer.
  const common::Error& Err() const { return err_; }

 private:
  std::optional<Variant> answer_;
  common::Error err_;
};

// The fifteen operations of the node REST API, implemented by the service
// core. Each gets the request's context, which is cancelled when the client
// goes away, and the request record. Several calls may run at once, also for
// the same node.
class StrictServerInterface {
 public:
  virtual ~StrictServerInterface() = default;

  // POST /containers
  virtual StrictResult<CreateContainerResponseObject> CreateContainer(
      const common::ContextPtr& ctx, CreateContainerRequestObject request) = 0;
  // DELETE /containers/{id}
  virtual StrictResult<DeleteContainerResponseObject> DeleteContainer(
      const common::ContextPtr& ctx, DeleteContainerRequestObject request) = 0;
  // DELETE /images/{id}
  virtual StrictResult<DeleteImageResponseObject> DeleteImage(const common::ContextPtr& ctx,
                                                              DeleteImageRequestObject request) = 0;
  // GET /containers/{id}
  virtual StrictResult<GetContainerByIDResponseObject> GetContainerByID(
      const common::ContextPtr& ctx, GetContainerByIDRequestObject request) = 0;
  // GET /containers/stats
  virtual StrictResult<GetContainerStatsResponseObject> GetContainerStats(
      const common::ContextPtr& ctx, GetContainerStatsRequestObject request) = 0;
  // GET /containers/{id}/stats
  virtual StrictResult<GetContainerStatsByIDResponseObject> GetContainerStatsByID(
      const common::ContextPtr& ctx, GetContainerStatsByIDRequestObject request) = 0;
  // PUT /containers/{id}/interfaces/state/{slot}/down
  virtual StrictResult<InterfaceDownForContainerIDResponseObject> InterfaceDownForContainerID(
      const common::ContextPtr& ctx, InterfaceDownForContainerIDRequestObject request) = 0;
  // GET /containers/{id}/interfaces/state/{slot}
  virtual StrictResult<InterfaceStateForContainerIDResponseObject> InterfaceStateForContainerID(
      const common::ContextPtr& ctx, InterfaceStateForContainerIDRequestObject request) = 0;
  // GET /containers/{id}/interfaces/state
  virtual StrictResult<InterfaceStatesForContainerIDResponseObject> InterfaceStatesForContainerID(
      const common::ContextPtr& ctx, InterfaceStatesForContainerIDRequestObject request) = 0;
  // PUT /containers/{id}/interfaces/state/{slot}/up
  virtual StrictResult<InterfaceUpForContainerIDResponseObject> InterfaceUpForContainerID(
      const common::ContextPtr& ctx, InterfaceUpForContainerIDRequestObject request) = 0;
  // GET /containers
  virtual StrictResult<ListContainersResponseObject> ListContainers(const common::ContextPtr& ctx,
                                                                    ListContainersRequestObject request) = 0;
  // GET /ready
  virtual StrictResult<ReadyStateResponseObject> ReadyState(const common::ContextPtr& ctx,
                                                            ReadyStateRequestObject request) = 0;
  // PUT /containers/{id}/start
  virtual StrictResult<StartContainerByIDResponseObject> StartContainerByID(
      const common::ContextPtr& ctx, StartContainerByIDRequestObject request) = 0;
  // PUT /containers/{id}/stop
  virtual StrictResult<StopContainerByIDResponseObject> StopContainerByID(
      const common::ContextPtr& ctx, StopContainerByIDRequestObject request) = 0;
  // PUT /containers/sync
  virtual StrictResult<SyncServiceResponseObject> SyncService(const common::ContextPtr& ctx,
                                                              SyncServiceRequestObject request) = 0;
};

}  // namespace kavrin
