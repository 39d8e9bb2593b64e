// The request logger as the sink of the shared request-log middleware:
//
//   router.Use(common::http::RequestLog(kavrin::RequestLogSink(kavrin::ChiLogger(level, json, notime))));
#pragma once

#include <functional>

#include "common/http/middleware.hpp"
#include "kavrin/logging/logging.hpp"

namespace kavrin {

// The middleware's entry in the request logger's terms: the path carries its
// query, the headers keep their order.
RequestLogEntry FromHTTPEntry(const common::http::RequestLogEntry& e);

std::function<void(const common::http::RequestLogEntry&)> RequestLogSink(RequestLogger logger);

}  // namespace kavrin
