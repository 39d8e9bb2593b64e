#include "kavrin/docker/url.hpp"

#include "common/json/writer.hpp"
#include "common/text/hex.hpp"

namespace kavrin {

std::string EscapeSegment(std::string_view s) { return common::text::PercentEscape(s); }

std::string EncodeQuery(const Query& q) {
  std::string out;
  for (const auto& [k, v] : q) {
    if (!out.empty()) out.push_back('&');
    out += EscapeSegment(k);
    out.push_back('=');
    out += EscapeSegment(v);
  }
  return out;
}

std::string EncodeFilters(const Filters& f) {
  common::json::Writer w;
  w.BeginObject();
  for (const auto& [name, values] : f) {
    w.Key(name);
    w.BeginObject();
    for (const auto& v : values) {
      w.Key(v);
      w.Bool(true);
    }
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

PullTarget SplitPullReference(std::string_view ref) {
  PullTarget t;
  if (auto at = ref.find('@'); at != std::string_view::npos) {
    std::string_view name = ref.substr(0, at);
    // "name:tag@digest": the digest decides; the tag is dropped as the
    // engine's own client does.
    auto slash = name.rfind('/');
    auto colon = name.rfind(':');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
      name = name.substr(0, colon);
    }
    t.FromImage = std::string(name);
    t.Tag = std::string(ref.substr(at + 1));
    return t;
  }
  auto slash = ref.rfind('/');
  auto colon = ref.rfind(':');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    t.FromImage = std::string(ref.substr(0, colon));
    t.Tag = std::string(ref.substr(colon + 1));
  } else {
    t.FromImage = std::string(ref);
    t.Tag = "latest";
  }
  return t;
}

}  // namespace kavrin
