// Building the engine's request targets. Every value that goes into a target
// (container ids, image references from REST requests, exec ids, query
// values) is percent-escaped here, so that no value can add a path segment or
// a query parameter of its own.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavrin/docker/types.hpp"

namespace kavrin {

// Query parameters in the order they are sent.
using Query = std::vector<std::pair<std::string, std::string>>;

// Escapes every byte but the unreserved ones of RFC 3986 (A-Z a-z 0-9 - . _ ~),
// so "/" and ":" become %2F and %3A: the engine decodes the path before routing.
std::string EscapeSegment(std::string_view s);

// "a=1&b=x%20y"; empty for no parameters.
std::string EncodeQuery(const Query& q);

// The engine's JSON form of filters: {"type":{"container":true}}.
std::string EncodeFilters(const Filters& f);

// What a pull asks the engine for: the repository and one tag (or digest).
struct PullTarget {
  std::string FromImage;
  std::string Tag;
};

// Splits a reference the way the engine's pull takes it. A reference without
// a tag gets "latest"; a ":" before the last "/" belongs to a registry's port,
// not to a tag; a digest ("name@sha256:...") is requested as the tag.
PullTarget SplitPullReference(std::string_view ref);

}  // namespace kavrin
