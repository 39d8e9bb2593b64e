/*
 * Implements the request accessors and the URL helpers that handlers use. Escaping and unescaping
 * are handed to the text library's percent coder: the boolean picks whether "+" means a space, and
 * "/" is kept in paths. ParseQuery splits and decodes a query, and QueryValue scans its result.
 * CleanPath resolves dot segments by text alone and never touches a file system.
 */
#include "common/http/request.hpp"

#include <fmt/format.h>

#include "common/text/hex.hpp"

namespace common::http {

std::string Request::Param(std::string_view name) const {
  // Searches from the back because inner routers append their parameters after outer ones, so the
  // innermost `{name}` of a repeated name wins.
  for (auto it = params.rbegin(); it != params.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return {};
}

std::string Request::Header(std::string_view name) const {
  auto it = headers.find(boost::beast::string_view(name.data(), name.size()));
  if (it == headers.end()) return {};
  return std::string(it->value());
}

Result<std::string> PathUnescape(std::string_view s) { return common::text::PercentUnescape(s, false); }

Result<std::string> QueryUnescape(std::string_view s) { return common::text::PercentUnescape(s, true); }

std::string PathEscape(std::string_view s) { return common::text::PercentEscape(s, "/"); }

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    // With no '&' left, the rest of the query is emptied so this part is the last; "a&&b" yields
    // an empty middle part that the next line skips.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    // A part without '=' becomes a key with an empty value: "c" -> ("c", "").
    std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    auto key = QueryUnescape(k);
    auto value = QueryUnescape(v);
    // A malformed escape in either half drops only this pair, not the whole query.
    if (!key || !value) continue;
    out.emplace_back(std::move(key).value(), std::move(value).value());
  }
  return out;
}

std::string QueryValue(std::string_view query, std::string_view key) {
  for (auto& [k, v] : ParseQuery(query)) {
    if (k == key) return v;
  }
  return {};
}

}  // namespace common::http

namespace common::http {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound is inclusive so the text after the last slash is still examined; a trailing slash
  // yields an empty final segment, which is discarded like any empty one.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // nothing
    } else if (seg == "..") {
      // ".." removes a real segment. Under a root with nothing to remove it is dropped, so "/.."
      // -> "/". In a relative path it is kept, so "../a" stays "../a" and "a/../.." gives "..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  // Only a relative path that resolves to nothing, such as "a/..", gets here empty; a rooted path
  // always keeps its "/".
  if (out.empty()) return ".";
  return out;
}

}  // namespace common::http
