/*
 * Builds the service's HTTP handler: with debug, a profiler under "/debug"; the API document
 * routes; and an "/api/v0" sub-router. That sub-router optionally adds request id, request log and
 * recovery, then the request validator, then the strict operation handler at its root.
 */
#include "kavrin/router.hpp"

#include "common/http/middleware.hpp"
#include "common/http/profiler.hpp"
#include "common/http/response_writer.hpp"
#include "common/http/router.hpp"
#include "kavrin/api/handler.hpp"
#include "kavrin/apidoc/routes.hpp"
#include "kavrin/logging/request_log.hpp"
#include "kavrin/service/kavrin.hpp"

namespace kavrin {

common::http::Handler router(const common::log::Logger& log, std::shared_ptr<Swagger> swagger,
                             std::shared_ptr<Kavrin> service, const RouterOptions& options) {
  common::http::Router r;
  if (options.debug) {
    log.Warn("enabling debugging middleware");
    r.Mount("/debug", common::http::Profiler());
  }
  MountApiRoutes(r, swagger);

  // The validator is built once, from the document, before any routes exist.
  auto validator = NewValidatorMiddleware(swagger);
  r.Route("/api/v0", [&](common::http::Router& api) {
    if (options.weblog) {
      api.Use(common::http::RequestID());
      // The request logger writes to standard output, with the router options' level, format and
      // time setting.
      api.Use(common::http::RequestLog(RequestLogSink(ChiLogger(options.level, options.json, options.notime))));
      api.Use(common::http::Recoverer());
    }
    if (validator) {
      api.Use(*validator);
    } else {
      // The document loaded but the validator cannot be built from it: refuse
      // rather than let unchecked requests through.
      std::string text = "error validating route: " + validator.error().Message();
      // This middleware never calls the next handler, so every "/api/v0" request is answered 500
      // with the validator's error text.
      api.Use([text](common::http::Handler) -> common::http::Handler {
        return [text](common::http::ResponseWriter& w, common::http::Request&) {
          common::http::PlainText(w, 500, text);
        };
      });
    }
    api.Mount("/", Handler(NewStrictHandler(service)));
  });
  return r.AsHandler();
}

}  // namespace kavrin
