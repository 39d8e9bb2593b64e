// The HTTP side of the node REST API: the route table, the binding of path
// parameters, the decoding of the create body, and the writing of the typed
// answers of answers.hpp.
//
//   auto strict = kavrin::NewStrictHandler(kavrin_service);
//   api_router.Mount("/", kavrin::HandlerWithOptions(strict, {}));
//
// Every error answer of this layer is plain text (common::http::PlainText):
// 400 for a path parameter that does not bind and for a create body that does
// not decode, 500 for an error of the core and for an answer that cannot be
// encoded. The core is not called when binding or decoding failed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.hpp"
#include "common/http/handler.hpp"
#include "common/http/router.hpp"
#include "kavrin/api/answers.hpp"

namespace kavrin {

// ---- Writing the typed answers --------------------------------------------
//
// JSON answers: "Content-Type" "application/json" (replacing any value), the
// status, the compact JSON and one newline. The body is encoded before
// anything is written, so a body that cannot be encoded gives an error here
// and leaves the writer untouched. 204 answers write the status only.

common::Error VisitCreateContainerResponse(const CreateContainerResponseObject& a,
                                           common::http::ResponseWriter& w);
common::Error VisitDeleteContainerResponse(const DeleteContainerResponseObject& a,
                                           common::http::ResponseWriter& w);
common::Error VisitDeleteImageResponse(const DeleteImageResponseObject& a, common::http::ResponseWriter& w);
common::Error VisitGetContainerByIDResponse(const GetContainerByIDResponseObject& a,
                                            common::http::ResponseWriter& w);
common::Error VisitGetContainerStatsResponse(const GetContainerStatsResponseObject& a,
                                             common::http::ResponseWriter& w);
common::Error VisitGetContainerStatsByIDResponse(const GetContainerStatsByIDResponseObject& a,
                                                 common::http::ResponseWriter& w);
common::Error VisitInterfaceDownForContainerIDResponse(const InterfaceDownForContainerIDResponseObject& a,
                                                       common::http::ResponseWriter& w);
common::Error VisitInterfaceStateForContainerIDResponse(const InterfaceStateForContainerIDResponseObject& a,
                                                        common::http::ResponseWriter& w);
common::Error VisitInterfaceStatesForContainerIDResponse(const InterfaceStatesForContainerIDResponseObject& a,
                                                         common::http::ResponseWriter& w);
common::Error VisitInterfaceUpForContainerIDResponse(const InterfaceUpForContainerIDResponseObject& a,
                                                     common::http::ResponseWriter& w);
common::Error VisitListContainersResponse(const ListContainersResponseObject& a,
                                          common::http::ResponseWriter& w);
common::Error VisitReadyStateResponse(const ReadyStateResponseObject& a, common::http::ResponseWriter& w);
common::Error VisitStartContainerByIDResponse(const StartContainerByIDResponseObject& a,
                                              common::http::ResponseWriter& w);
common::Error VisitStopContainerByIDResponse(const StopContainerByIDResponseObject& a,
                                             common::http::ResponseWriter& w);
common::Error VisitSyncServiceResponse(const SyncServiceResponseObject& a, common::http::ResponseWriter& w);

// ---- Binding path parameters ------------------------------------------------

// "Invalid format for parameter <name>: <err>"; its cause is err.
common::Error InvalidParamFormatError(std::string_view param_name, const common::Error& err);

// A path parameter in the "simple" style: the raw segment is path-unescaped
// once ("%2F" becomes "/"), then converted. The errors are the binding
// failure itself, before InvalidParamFormatError wraps it:
//   "error unescaping path parameter '<name>': <unescaper's failure>"
//   "error unmarshaling '<value>' text as *api.UUID: <parser's failure>"
//   "error binding string parameter: <integer parser's failure>"
common::Error BindUUIDPathParam(std::string_view name, std::string_view raw, UUID& out);
common::Error BindInt64PathParam(std::string_view name, std::string_view raw, int64_t& out);
common::Error BindStringPathParam(std::string_view name, std::string_view raw, std::string& out);

// Decimal signed 64-bit (common::text::ParseDecimalInt64): an optional sign
// and decimal digits only, no base prefix, no separators. Failures read
// `strconv.ParseInt: parsing "0x1": invalid syntax` and
// `... value out of range`.
common::Result<int64_t> ParseDecimalInt64(std::string_view s);

// ---- The HTTP-level operations ----------------------------------------------

// The fifteen operations with their parameters bound, in the same order as
// StrictServerInterface.
class ServerInterface {
 public:
  virtual ~ServerInterface() = default;
  virtual void CreateContainer(common::http::ResponseWriter& w, common::http::Request& r) = 0;
  virtual void DeleteContainer(common::http::ResponseWriter& w, common::http::Request& r, const UUID& id) = 0;
  virtual void DeleteImage(common::http::ResponseWriter& w, common::http::Request& r,
                           const std::string& id) = 0;
  virtual void GetContainerByID(common::http::ResponseWriter& w, common::http::Request& r,
                                const UUID& id) = 0;
  virtual void GetContainerStats(common::http::ResponseWriter& w, common::http::Request& r) = 0;
  virtual void GetContainerStatsByID(common::http::ResponseWriter& w, common::http::Request& r,
                                     const UUID& id) = 0;
  virtual void InterfaceDownForContainerID(common::http::ResponseWriter& w, common::http::Request& r,
                                           const UUID& id, int64_t slot) = 0;
  virtual void InterfaceStateForContainerID(common::http::ResponseWriter& w, common::http::Request& r,
                                            const UUID& id, int64_t slot) = 0;
  virtual void InterfaceStatesForContainerID(common::http::ResponseWriter& w, common::http::Request& r,
                                             const UUID& id) = 0;
  virtual void InterfaceUpForContainerID(common::http::ResponseWriter& w, common::http::Request& r,
                                         const UUID& id, int64_t slot) = 0;
  virtual void ListContainers(common::http::ResponseWriter& w, common::http::Request& r) = 0;
  virtual void ReadyState(common::http::ResponseWriter& w, common::http::Request& r) = 0;
  virtual void StartContainerByID(common::http::ResponseWriter& w, common::http::Request& r,
                                  const UUID& id) = 0;
  virtual void StopContainerByID(common::http::ResponseWriter& w, common::http::Request& r,
                                 const UUID& id) = 0;
  virtual void SyncService(common::http::ResponseWriter& w, common::http::Request& r) = 0;
};

// Answers a request whose handling failed with `err`.
using ErrorHandlerFunc =
    std::function<void(common::http::ResponseWriter&, common::http::Request&, const common::Error&)>;
using MiddlewareFunc = common::http::Middleware;

struct StrictHTTPServerOptions {
  // A request that cannot be turned into its request record (the create
  // body); default: 400 with the error's text.
  ErrorHandlerFunc RequestErrorHandlerFunc;
  // An error of the core, or an answer that cannot be written; default: 500
  // with the error's text.
  ErrorHandlerFunc ResponseErrorHandlerFunc;
};

// The adapter from the HTTP-level operations to the typed ones of `ssi`.
std::shared_ptr<ServerInterface> NewStrictHandler(std::shared_ptr<StrictServerInterface> ssi);
std::shared_ptr<ServerInterface> NewStrictHandlerWithOptions(std::shared_ptr<StrictServerInterface> ssi,
                                                             StrictHTTPServerOptions options);

// Binds the path parameters of each route and calls the operation; a
// parameter that does not bind goes to ErrorHandlerFunc with an
// InvalidParamFormatError and the operation is not called.
struct ServerInterfaceWrapper {
  std::shared_ptr<ServerInterface> Handler;
  std::vector<MiddlewareFunc> HandlerMiddlewares;  // the last one listed runs innermost
  kavrin::ErrorHandlerFunc ErrorHandlerFunc;

  void CreateContainer(common::http::ResponseWriter& w, common::http::Request& r) const;
  void DeleteContainer(common::http::ResponseWriter& w, common::http::Request& r) const;
  void DeleteImage(common::http::ResponseWriter& w, common::http::Request& r) const;
  void GetContainerByID(common::http::ResponseWriter& w, common::http::Request& r) const;
  void GetContainerStats(common::http::ResponseWriter& w, common::http::Request& r) const;
  void GetContainerStatsByID(common::http::ResponseWriter& w, common::http::Request& r) const;
  void InterfaceDownForContainerID(common::http::ResponseWriter& w, common::http::Request& r) const;
  void InterfaceStateForContainerID(common::http::ResponseWriter& w, common::http::Request& r) const;
  void InterfaceStatesForContainerID(common::http::ResponseWriter& w, common::http::Request& r) const;
  void InterfaceUpForContainerID(common::http::ResponseWriter& w, common::http::Request& r) const;
  void ListContainers(common::http::ResponseWriter& w, common::http::Request& r) const;
  void ReadyState(common::http::ResponseWriter& w, common::http::Request& r) const;
  void StartContainerByID(common::http::ResponseWriter& w, common::http::Request& r) const;
  void StopContainerByID(common::http::ResponseWriter& w, common::http::Request& r) const;
  void SyncService(common::http::ResponseWriter& w, common::http::Request& r) const;

 private:
  void run(common::http::ResponseWriter& w, common::http::Request& r, common::http::Handler h) const;
};

struct ChiServerOptions {
  std::string BaseURL;                         // put in front of every route path
  common::http::Router* BaseRouter = nullptr;  // register here; a new router when null
  std::vector<MiddlewareFunc> Middlewares;     // become ServerInterfaceWrapper::HandlerMiddlewares
  kavrin::ErrorHandlerFunc ErrorHandlerFunc;   // binding failures; default: 400 with the text
};

// Registers the fifteen routes, in the order of the API, on
// options.BaseRouter (or on a new router) and gives that router as a
// handler. The routes hold `si` for as long as the router lives.
common::http::Handler HandlerWithOptions(std::shared_ptr<ServerInterface> si, ChiServerOptions options);
// The same with empty options.
common::http::Handler Handler(std::shared_ptr<ServerInterface> si);

}  // namespace kavrin
