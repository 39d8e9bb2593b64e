// A path router with sub-routers, mounting and middleware.
//
// Patterns are made of "/"-separated segments: static text, `{name}` (one
// non-empty segment, read with Request::Param("name")), and a trailing `*`
// (the rest of the path, possibly empty, as Param("*")). Routing is on the
// path as sent, still escaped: "/images/library%2Fnginx:latest" is one
// segment. At each segment a static match is tried before a parameter and a
// parameter before a wildcard, backtracking when the longer match fails. A
// trailing slash makes another path: "/a/" does not match "/a".
//
// A path that matches a route for other methods only answers 405 with an
// "Allow" header listing the route's methods; a path that matches nothing
// answers 404 "404 page not found".
//
// Middleware added with Use() wraps everything the router does, the route
// lookup and the 404 and 405 answers included (outermost first, in the order
// of the Use() calls). Build the router completely before it serves: it is
// read concurrently afterwards and must not change.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/http/handler.hpp"

namespace common::http {

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  void Use(Middleware m);

  // `method` is compared exactly ("GET"). Registering the same method and
  // pattern twice replaces the handler.
  void Handle(std::string_view method, std::string_view pattern, Handler h);
  // Any method.
  void HandleAll(std::string_view pattern, Handler h);
  void Get(std::string_view pattern, Handler h) { Handle("GET", pattern, std::move(h)); }
  void Post(std::string_view pattern, Handler h) { Handle("POST", pattern, std::move(h)); }
  void Put(std::string_view pattern, Handler h) { Handle("PUT", pattern, std::move(h)); }
  void Delete(std::string_view pattern, Handler h) { Handle("DELETE", pattern, std::move(h)); }

  // A sub-router with its own middleware, mounted at `prefix`.
  void Route(std::string_view prefix, const std::function<void(Router&)>& build);

  // `h` serves `prefix`, `prefix` + "/" and everything below, for any
  // method. It sees Request::route_path with the prefix removed ("/" for the
  // prefix itself); raw_path stays as sent.
  void Mount(std::string_view prefix, Handler h);

  void NotFound(Handler h);
  void MethodNotAllowed(Handler h);

  // The router as a handler; it shares the router's routes.
  Handler AsHandler() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace common::http
