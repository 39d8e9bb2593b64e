// Middleware shared by the services: request ids, the request log, fault
// recovery, the access-log line, prefix stripping.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "common/http/handler.hpp"

namespace common::http {

// Sets Request::request_id from the "X-Request-Id" header, or, when that is
// absent or empty, to "%s-%06d" of a per-process prefix and an atomic
// counter that starts at 1.
Middleware RequestID();
// The per-process prefix of the generated ids ("host/XXXXXXXXXX").
const std::string& RequestIDPrefix();

// One finished request, as the request log hands it on.
struct RequestLogEntry {
  std::string method;
  std::string path;         // raw path as sent
  std::string query;
  std::string proto;
  std::string host;
  std::string remote_addr;
  std::string request_id;
  Fields request_headers;
  int status = 0;           // 200 when the handler wrote nothing
  uint64_t bytes = 0;       // body bytes written
  Fields response_headers;  // as sent
  std::chrono::nanoseconds duration{0};
  std::string body;         // the first 512 bytes of the body, for status >= 400
  // Set when the handler faulted (fault recovery below it): what was thrown.
  bool faulted = false;
  std::string fault;
  std::string stack;        // where the fault was caught; may be empty
};

// Calls `sink` once per finished request, after the handler chain below has
// returned (or thrown: the entry is still handed on, then the fault passes).
Middleware RequestLog(std::function<void(const RequestLogEntry&)> sink);

// Catches what a handler throws. The answer becomes 500 with an empty body,
// unless the request's "Connection" header is "Upgrade" (the connection may
// no longer speak HTTP), or a status was already written. The fault goes into
// the request log's entry when a RequestLog runs above; otherwise `report`
// gets the fault's text (default: written to standard error). AbortHandler
// is not caught.
Middleware Recoverer(std::function<void(const Request&, std::string_view fault)> report = nullptr);

// One line per request when the handler has finished:
//   2006/01/02 15:04:05 "GET http://host/uri HTTP/1.1" from [::1]:5555 - 200 12B in 1.5ms
// written to `out` (standard output by default) in one piece, coloured when
// `color` (by default: when `out` is a terminal).
enum class Color { Auto, Always, Never };
Middleware AccessLog(std::FILE* out = stdout, Color color = Color::Auto);

// Removes `prefix` from raw_path, target and route_path before calling `h`;
// a request whose raw path does not begin with it gets 404.
Handler StripPrefix(std::string prefix, Handler h);

// Marks answers as not cacheable ("Cache-Control", "Expires", "Pragma").
Middleware NoCache();

}  // namespace common::http
