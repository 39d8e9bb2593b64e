/*
 * Builds the API router. Access logging and fault recovery wrap every route. The `Handlers`
 * queries and settings are bound through member pointers, the five feed and capture handlers are
 * moved in, and profiling is mounted at /debug. `NewRouter` then puts that router under the prefix
 * on a bare top router, so only requests under the prefix pass through the middleware.
 */
#include "zephrin/api/routes.hpp"

#include "common/http/profiler.hpp"

namespace zephrin::api {

using common::http::Request;
using common::http::ResponseWriter;

common::http::Router apiRoutes(std::shared_ptr<const Handlers> h, FeedAndCaptureHandlers fc, RouterOptions o) {
  common::http::Router api;
  // The access log comes first so that it also sees the status the fault
  // recovery writes.
  api.Use(common::http::AccessLog(o.accessLog, o.color));
  api.Use(common::http::Recoverer());

  // Each bound lambda holds its own copy of the shared pointer, so the `Handlers` object lives as
  // long as any route that can call it. Only const member functions with the handler signature can
  // be bound.
  const auto bind = [h](void (Handlers::*m)(ResponseWriter&, Request&) const) -> common::http::Handler {
    return [h, m](ResponseWriter& w, Request& r) { ((*h).*m)(w, r); };
  };
  api.Get("/", indexPageHandler);
  api.Get("/clients", bind(&Handlers::getClientsHandler));
  api.Get("/interfaces/{labid}", bind(&Handlers::getInterfacesByLabIDHandler));
  api.Get("/topology", bind(&Handlers::getTopologyHandler));
  api.Get("/frequencies", bind(&Handlers::getFrequenciesHandler));
  api.Get("/mac-addresses", bind(&Handlers::getMACAddressesHandler));
  api.Get("/mac-addresses/{nodeid}", bind(&Handlers::getMACAddressesByNodeHandler));
  api.Get("/path-loss-model", bind(&Handlers::getPathLossModelHandler));
  api.Put("/path-loss-model", bind(&Handlers::updatePathLossModelHandler));
  // The feed and capture handlers are moved out of `fc`, which is not used again after this.
  api.Get("/rpcap", std::move(fc.handleRPcapWebSocket));
  api.Mount("/debug", common::http::Profiler());
  api.Post("/pcap", std::move(fc.apiPCAPStart));
  api.Delete("/pcap/{captureKey}", std::move(fc.apiPCAPStop));
  api.Get("/pcap/{captureKey}", std::move(fc.apiPCAPState));
  api.Get("/pcap/{captureKey}/download", std::move(fc.downloadPCAP));
  return api;
}

common::http::Handler NewRouter(const common::http::Router& api) {
  common::http::Router top;
  top.Mount(kPrefix, api.AsHandler());
  return top.AsHandler();
}

}  // namespace zephrin::api
