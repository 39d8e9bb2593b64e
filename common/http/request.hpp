// One HTTP request as a handler sees it.
#pragma once

#include <boost/beast/http/fields.hpp>

#include <any>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/context.hpp"
#include "common/core/error.hpp"

namespace common::http {

// Header fields; names compare case-insensitively.
using Fields = boost::beast::http::fields;

struct Request {
  // Cancelled when the client goes away, when the server is forced closed,
  // and, for a hijacked connection, when the server shuts down.
  ContextPtr ctx;

  std::string method;       // "GET", as sent
  std::string target;       // the request target as sent: "/a%2Fb?x=1"
  std::string raw_path;     // the path as sent, still escaped: "/a%2Fb"
  std::string query;        // the text after "?", without it; empty when none
  std::string proto;        // "HTTP/1.1" or "HTTP/1.0"
  std::string host;         // the "Host" header (or the authority of an absolute target)
  bool tls = false;         // the connection is TLS (never, for now: the server speaks plain HTTP)
  Fields headers;
  std::string body;         // the whole body, read before the handler runs
  std::string remote_addr;  // "127.0.0.1:5555", "[::1]:5555"
  std::string request_id;   // set by the RequestID middleware

  // Routing state. route_path is what the current (sub-)router matches: the
  // raw path, less the prefixes of the routers it was mounted under.
  std::string route_path;
  // URL parameters matched so far, outermost router first; "*" is the rest of
  // the path matched by a trailing wildcard.
  std::vector<std::pair<std::string, std::string>> params;

  // Per-request values for middleware (the request log keeps its entry here).
  std::map<std::string, std::any, std::less<>> values;

  // The raw (still escaped) segment matched by `{name}`; empty when none.
  // An inner router's parameter shadows an outer one of the same name.
  std::string Param(std::string_view name) const;

  // The first value of a request header, or empty.
  std::string Header(std::string_view name) const;

  // The value stored under `key` if it holds a T, else nullptr.
  template <typename T>
  T* Value(std::string_view key) {
    auto it = values.find(key);
    return it == values.end() ? nullptr : std::any_cast<T>(&it->second);
  }
};

// Undoes %XX escapes once (a "+" stays a "+"). Fails on a malformed escape
// with `invalid URL escape "%zz"`.
Result<std::string> PathUnescape(std::string_view s);

// As PathUnescape, but "+" becomes a space (form and query encoding).
Result<std::string> QueryUnescape(std::string_view s);

// Escapes everything but unreserved characters and "/" for use in a path.
std::string PathEscape(std::string_view s);

// "a=1&b=x%20y&a=2" -> {("a","1"), ("b","x y"), ("a","2")}, in order. Pairs
// whose key or value cannot be unescaped are skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query);

// A path with "." and ".." segments resolved and repeated slashes folded,
// lexically: "/a/./b/../c//d" -> "/a/c/d", "" -> ".", "/.." -> "/".
std::string CleanPath(std::string_view p);

// The first value of `key` in `query`, or empty.
std::string QueryValue(std::string_view query, std::string_view key);

}  // namespace common::http
