// Handlers, middleware and the small answers every service shares.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/http/request.hpp"
#include "common/http/response_writer.hpp"

namespace common::http {

using Handler = std::function<void(ResponseWriter&, Request&)>;
// Wraps a handler; the result runs around it.
using Middleware = std::function<Handler(Handler)>;

// A handler that throws this ends its request without an answer: the
// connection is closed, nothing is logged, and fault recovery lets it pass.
struct AbortHandler {};

// The plain-text answer of both services: "Content-Type" "text/plain;
// charset=utf-8", "X-Content-Type-Options" "nosniff", any "Content-Length"
// removed, the status, the text and one newline. After the status was
// already written only the text and the newline go out.
void PlainText(ResponseWriter& w, int status, std::string_view text);

// Redirects to `location` with `status` (301, 302, 307, ...). A location
// without a scheme that does not begin with "/" is taken relative to the
// request's path. GET and HEAD get a short HTML body linking to it.
void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status);

// 404 "404 page not found".
void NotFound(ResponseWriter& w, Request& r);

// "Mon, 02 Jan 2006 15:04:05 GMT", the date form of HTTP headers.
std::string FormatHttpDate(std::time_t t);
// Reads that form (and the two obsolete ones RFC 9110 still asks to accept).
std::optional<std::time_t> ParseHttpDate(std::string_view s);

}  // namespace common::http
