// A request as the HTTP server hands it to a handler, for tests and fuzz
// targets that call a handler or router without a connection. Header-only;
// its users link common_http.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/core/context.hpp"
#include "common/http/request.hpp"

namespace common::testing {

// The request of an HTTP/1.1 request line "<method> <target>" from
// 127.0.0.1, with `body`: the target split at its first "?" into the raw
// path and the query, the route path the whole raw path (no router has
// taken a prefix yet), a context of its own. Headers and host are the
// caller's to add.
inline common::http::Request MakeRequest(std::string method, std::string_view target, std::string body = "") {
  common::http::Request r;
  r.ctx = common::Context::WithCancel(common::Context::Background());
  r.method = std::move(method);
  r.target = std::string(target);
  const size_t q = target.find('?');
  r.raw_path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
  r.route_path = r.raw_path;
  r.proto = "HTTP/1.1";
  r.remote_addr = "127.0.0.1:1234";
  r.body = std::move(body);
  return r;
}

}  // namespace common::testing
