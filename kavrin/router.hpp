// The top-level HTTP router of the service.
#pragma once

#include <memory>

#include "common/http/handler.hpp"
#include "common/log/log.hpp"
#include "kavrin/apidoc/swagger.hpp"
#include "kavrin/logging/logging.hpp"

namespace kavrin {

class Kavrin;

struct RouterOptions {
  Level level = 4;
  bool debug = false;   // the profiling routes under "/debug"
  bool json = false;    // request log as JSON
  bool notime = false;  // request log without times
  bool weblog = false;  // request id, request log and fault recovery
};

// "/debug" (with debug), "/api/v0/ui" and below, GET "/api/v0/swagger.json",
// and the "/api/v0" sub-router with the optional request log, the request
// validator and the fifteen operations. Anything else answers 404.
common::http::Handler router(const common::log::Logger& log, std::shared_ptr<Swagger> swagger,
                             std::shared_ptr<Kavrin> service, const RouterOptions& options);

}  // namespace kavrin
