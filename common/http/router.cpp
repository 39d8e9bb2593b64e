/*
 * Implements the router as a tree with one Node per path segment. Each node has a map of static
 * children, an ordered list of `{name}` children and at most one wildcard child, and the node
 * where a pattern ends holds its handlers by method. Dispatch splits the route path the same way
 * and runs a backtracking Find, which returns the first handler or gathers the methods of routes
 * that match the path alone. It then answers 405 or 404 from that. Mount wraps a handler so it
 * sees only the path below its prefix, and AsHandler wraps Dispatch in the middleware, sharing
 * Impl with the Router through a shared_ptr.
 */
#include "common/http/router.hpp"

#include <map>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace common::http {

namespace {

// The handlers of one route. An exact method match beats the catch-all `any` that HandleAll and
// Mount register.
struct Endpoints {
  std::vector<std::string> order;  // methods in registration order, for "Allow"
  std::map<std::string, Handler, std::less<>> by_method;
  Handler any;

  const Handler* Find(std::string_view method) const {
    auto it = by_method.find(method);
    if (it != by_method.end()) return &it->second;
    return any ? &any : nullptr;
  }
};

struct Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  // A vector, not a map, so alternative parameter names at the same position are tried in
  // registration order.
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> params;  // {name}, in registration order
  std::unique_ptr<Node> wildcard;
  std::optional<Endpoints> endpoints;
};

std::vector<std::string_view> SplitPath(std::string_view path) {
  // "/" -> {""}, "/a/b" -> {"a", "b"}, "/a/" -> {"a", ""}
  std::vector<std::string_view> segs;
  // The leading '/' is dropped without a check, so callers must ensure it is there. Every slash
  // yields a segment, so a trailing slash produces an empty last segment that only a static ""
  // child or a wildcard can match.
  path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    segs.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segs;
}

struct Match {
  const Handler* handler = nullptr;
  std::vector<std::pair<std::string, std::string>> params;
  std::vector<std::string> allowed;  // methods of routes matching the path only
};

void AddAllowed(Match& m, const Endpoints& e) {
  auto add = [&](const std::string& method) {
    for (auto& a : m.allowed) {
      if (a == method) return;
    }
    m.allowed.push_back(method);
  };
  for (auto& method : e.order) add(method);
}

std::string JoinRest(const std::vector<std::string_view>& segs, size_t from) {
  std::string rest;
  for (size_t i = from; i < segs.size(); ++i) {
    if (i > from) rest.push_back('/');
    rest.append(segs[i]);
  }
  return rest;
}

// Depth-first: static, then parameters, then the wildcard; a route that only
// lacks the method is remembered for 405 and the search goes on, so another
// route of the same path with that method (a mount, say) still wins.
bool Find(const Node& node, const std::vector<std::string_view>& segs, size_t i,
          std::string_view method, std::vector<std::pair<std::string, std::string>>& params,
          Match& m) {
  // All segments consumed: only a route ending exactly at this node can match here.
  if (i == segs.size()) {
    if (!node.endpoints) return false;
    if (const Handler* h = node.endpoints->Find(method)) {
      m.handler = h;
      m.params = params;
      return true;
    }
    // The path matches but the method does not: its methods are kept for "Allow" and the search
    // goes on in other branches.
    AddAllowed(m, *node.endpoints);
    return false;
  }
  std::string_view seg = segs[i];
  if (auto it = node.statics.find(seg); it != node.statics.end()) {
    if (Find(*it->second, segs, i + 1, method, params, m)) return true;
  }
  // A parameter never takes an empty segment, which is why "/containers/" cannot reach
  // "/containers/{id}".
  if (!seg.empty()) {
    for (auto& [name, child] : node.params) {
      // Pushed before descending and popped afterwards, so a branch that fails leaves no parameter
      // behind.
      params.emplace_back(name, std::string(seg));
      bool found = Find(*child, segs, i + 1, method, params, m);
      params.pop_back();
      if (found) return true;
    }
  }
  // The wildcard takes all remaining segments, possibly none: "/files/" splits to {"files", ""},
  // so "*" is "". "/files" has no segment left for it and falls through to 404.
  if (node.wildcard && node.wildcard->endpoints) {
    const Endpoints& e = *node.wildcard->endpoints;
    if (const Handler* h = e.Find(method)) {
      m.handler = h;
      m.params = params;
      m.params.emplace_back("*", JoinRest(segs, i));
      return true;
    }
    AddAllowed(m, e);
  }
  return false;
}

// A malformed pattern is a bug in the program that builds the routes.
[[noreturn]] void BadPattern(const char* why, std::string_view pattern) {
  // Aborts instead of returning an error because route setup runs before serving, and a bad
  // pattern there is a programming error.
  std::fprintf(stderr, "http router: %s: \"%.*s\"\n", why, static_cast<int>(pattern.size()), pattern.data());
  std::abort();
}

void DefaultMethodNotAllowed(ResponseWriter& w, Request&) { w.WriteHeader(405); }

}  // namespace

struct Router::Impl {
  Node root;
  std::vector<Middleware> middlewares;
  Handler not_found;
  Handler method_not_allowed;

  void Add(std::string_view method, std::string_view pattern, Handler h) {
    if (pattern.empty() || pattern.front() != '/') {
      BadPattern("routing pattern must begin with '/'", pattern);
    }
    std::vector<std::string_view> segs = SplitPath(pattern);
    Node* n = &root;
    for (size_t i = 0; i < segs.size(); ++i) {
      std::string_view seg = segs[i];
      if (seg == "*") {
        if (i + 1 != segs.size()) {
          BadPattern("wildcard '*' must be the last segment", pattern);
        }
        if (!n->wildcard) n->wildcard = std::make_unique<Node>();
        n = n->wildcard.get();
      } else if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
        std::string name(seg.substr(1, seg.size() - 2));
        Node* next = nullptr;
        // Reusing a child with the same name lets "/c/{id}" and "/c/{id}/x" share one node; a
        // different name in the same place starts a separate branch that is tried later.
        for (auto& [pn, child] : n->params) {
          if (pn == name) next = child.get();
        }
        if (!next) {
          n->params.emplace_back(name, std::make_unique<Node>());
          next = n->params.back().second.get();
        }
        n = next;
      } else {
        auto& child = n->statics[std::string(seg)];
        if (!child) child = std::make_unique<Node>();
        n = child.get();
      }
    }
    if (!n->endpoints) n->endpoints.emplace();
    Endpoints& e = *n->endpoints;
    // An empty method means any method; registering it again replaces the previous catch-all.
    if (method.empty()) {
      e.any = std::move(h);
      return;
    }
    std::string m(method);
    // A method enters `order` only the first time, so replacing a handler keeps its place in
    // "Allow".
    if (e.by_method.find(m) == e.by_method.end()) e.order.push_back(m);
    e.by_method[m] = std::move(h);
  }

  void Dispatch(ResponseWriter& w, Request& r) const {
    // An empty route_path means no mount has narrowed the path, so the raw path is routed. A path
    // without a leading '/' matches nothing and ends in 404.
    std::string_view path = r.route_path.empty() ? std::string_view(r.raw_path) : r.route_path;
    Match m;
    if (!path.empty() && path.front() == '/') {
      std::vector<std::string_view> segs = SplitPath(path);
      std::vector<std::pair<std::string, std::string>> params;
      Find(root, segs, 0, r.method, params, m);
    }
    if (m.handler) {
      // Appended after the parameters of outer routers, matching the back-to-front search in
      // Request::Param.
      for (auto& p : m.params) r.params.push_back(std::move(p));
      (*m.handler)(w, r);
      return;
    }
    if (!m.allowed.empty()) {
      std::string allow;
      for (auto& a : m.allowed) {
        if (!allow.empty()) allow += ", ";
        allow += a;
      }
      // Set before the 405 handler runs, so a custom handler's answer carries "Allow" too.
      w.Header().set(boost::beast::http::field::allow, allow);
      if (method_not_allowed) {
        method_not_allowed(w, r);
      } else {
        DefaultMethodNotAllowed(w, r);
      }
      return;
    }
    if (not_found) {
      not_found(w, r);
    } else {
      http::NotFound(w, r);
    }
  }
};

Router::Router() : impl_(std::make_shared<Impl>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

void Router::Use(Middleware m) { impl_->middlewares.push_back(std::move(m)); }

void Router::Handle(std::string_view method, std::string_view pattern, Handler h) {
  impl_->Add(method, pattern, std::move(h));
}

void Router::HandleAll(std::string_view pattern, Handler h) { impl_->Add("", pattern, std::move(h)); }

void Router::Route(std::string_view prefix, const std::function<void(Router&)>& build) {
  Router sub;
  // Copied at this moment, so the sub-router inherits only 404 and 405 handlers that were set
  // before Route was called.
  if (impl_->not_found) sub.impl_->not_found = impl_->not_found;
  if (impl_->method_not_allowed) sub.impl_->method_not_allowed = impl_->method_not_allowed;
  build(sub);
  Mount(prefix, sub.AsHandler());
}

void Router::Mount(std::string_view prefix, Handler h) {
  std::string p(prefix);
  while (!p.empty() && p.back() == '/') p.pop_back();
  auto mounted = std::make_shared<Handler>(std::move(h));
  Handler strip = [mounted](ResponseWriter& w, Request& r) {
    std::string saved_route = r.route_path;
    auto saved_params = r.params;
    std::string rest;
    // The wildcard's "*" is the last parameter and holds the path below the prefix. It is removed
    // so the mounted handler does not see it. On the bare-prefix route this match adds no "*", and
    // rest stays empty.
    if (!r.params.empty() && r.params.back().first == "*") {
      rest = std::move(r.params.back().second);
      r.params.pop_back();
    }
    // "/api/v0/wireless/clients" mounted at "/api/v0/wireless" gives rest "clients" and route
    // "/clients"; the prefix alone gives "/".
    r.route_path = "/" + rest;
    (*mounted)(w, r);
    // Restored so middleware still running around this router sees its own route and parameters
    // once the mounted handler returns.
    r.route_path = std::move(saved_route);
    r.params = std::move(saved_params);
  };
  if (!p.empty()) impl_->Add("", p, strip);
  impl_->Add("", p + "/*", strip);
}

void Router::NotFound(Handler h) { impl_->not_found = std::move(h); }

void Router::MethodNotAllowed(Handler h) { impl_->method_not_allowed = std::move(h); }

Handler Router::AsHandler() const {
  std::shared_ptr<const Impl> impl = impl_;
  Handler h = [impl](ResponseWriter& w, Request& r) { impl->Dispatch(w, r); };
  // Wrapped from the last Use inward so the first Use ends up outermost. Middleware added after
  // this call is not in the returned handler, though routes added later are, through the shared
  // Impl.
  for (auto it = impl_->middlewares.rbegin(); it != impl_->middlewares.rend(); ++it) h = (*it)(h);
  return h;
}

}  // namespace common::http
