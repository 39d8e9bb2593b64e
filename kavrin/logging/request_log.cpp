/*
 * Converts the shared middleware's per-request entry into a RequestLogEntry and wraps a
 * RequestLogger as that middleware's sink callback.
 */
#include "kavrin/logging/request_log.hpp"

namespace kavrin {

RequestLogEntry FromHTTPEntry(const common::http::RequestLogEntry& e) {
  RequestLogEntry out;
  out.method = e.method;
  // "?" is added only for a non-empty query: path "/ok" with query "x=1" gives "/ok?x=1".
  out.path = e.query.empty() ? e.path : e.path + "?" + e.query;
  out.proto = e.proto;
  out.remote_addr = e.remote_addr;
  out.request_id = e.request_id;
  for (const auto& f : e.request_headers) {
    out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  out.status = e.status;
  out.bytes = e.bytes;
  out.elapsed = e.duration;
  out.body = e.body;
  return out;
}

std::function<void(const common::http::RequestLogEntry&)> RequestLogSink(RequestLogger logger) {
  // The callback owns the logger, moved into it, so it stays valid for as long as the middleware
  // keeps the callback.
  return [logger = std::move(logger)](const common::http::RequestLogEntry& e) {
    logger.LogRequest(FromHTTPEntry(e));
  };
}

}  // namespace kavrin
