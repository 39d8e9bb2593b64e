/*
 * Checks incoming requests against the loaded OpenAPI document. New walks the document once: it
 * compiles every "pattern" into a shared map and builds one route per server base and document
 * path, each route holding its operations with merged parameters and resolved request body. Routes
 * are ordered with fewer path parameters first. Validate tries the routes in that order, and the
 * first whose segments match decides the result: 405 for a missing method, then each path
 * parameter is converted by its schema type and visited, then the body's media type is matched and
 * its JSON visited. A schema failure becomes a JSON-pointer text with 400, a document that cannot
 * be applied gives 500, and no matching route gives 404.
 */
#include "kavrin/apidoc/validator.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <regex>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "common/core/quote.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "kavrin/apidoc/text_forms.hpp"

namespace kavrin {

namespace bj = boost::json;
using apidoc_detail::FormatG;

namespace {

// A chain of "$ref"s longer than this is taken as a loop.
constexpr int kMaxRefChain = 32;
// Schemas nest this deep at most before validation gives up (a reference
// cycle through properties, which no finite value could satisfy anyway).
constexpr int kMaxSchemaDepth = 256;

// Each row pairs the document's lowercase key with the request method's uppercase form. The row
// order fixes the order of operations within a route.
const char* const kMethods[][2] = {
    {"get", "GET"},         {"put", "PUT"},         {"post", "POST"},
    {"delete", "DELETE"},   {"options", "OPTIONS"}, {"head", "HEAD"},
    {"patch", "PATCH"},     {"trace", "TRACE"},
};

// One piece of a slash-split path: either a literal that must match exactly, or a parameter that
// takes any non-empty piece.
struct Segment {
  bool param = false;
  std::string text;  // the literal, or the parameter's name
};

// A parameter collected from the document. Its schema points into the Swagger model, so the model
// must outlive the validator, which Impl keeps alive through its shared_ptr.
struct Parameter {
  std::string name;
  std::string in;
  bool required = false;
  const bj::value* schema = nullptr;  // may be a "$ref"; nullptr when none
};

struct Operation {
  std::string method;
  std::vector<Parameter> params;      // path item's first, then the operation's
  // Points into the model: either the inline object or the target of one "$ref".
  const bj::object* body = nullptr;   // the resolved "requestBody", or nullptr
};

// For example, base "/api/v0" with "/containers/{id}" gives the segments "", "api", "v0",
// "containers" and the parameter id.
struct Route {
  std::vector<Segment> segments;  // of the server's path and the document path
  std::vector<Operation> operations;
};

// A schema failure: where (keys and indexes from the failing value up to the
// root, innermost first) and why. `internal` marks a document that cannot
// be applied, which is no fault of the request.
struct Failure {
  // Each visit level appends its key while the failure returns upward, so the list ends up
  // innermost first. failureText reverses it.
  std::vector<std::string> reverse_path;
  std::string reason;
  bool internal = false;
};

// A refusal that is the request's fault: 400 with the reason.
Failure reasonOnly(std::string reason) { return Failure{{}, std::move(reason), false}; }
// The document cannot be applied; the caller turns this into a 500.
Failure internalFailure(std::string reason) { return Failure{{}, std::move(reason), true}; }

// Empty pieces are kept: "/api/v0" gives ["", "api", "v0"], a trailing slash adds an empty last
// piece, and an empty text gives one empty piece. Segment counts must therefore agree exactly when
// matching.
std::vector<std::string_view> splitPath(std::string_view p) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t slash = p.find('/', start);
    out.push_back(p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// The path part of a server URL, without a trailing slash: "/api/v0" for
// "/api/v0/" and for "http://host:8090/api/v0".
std::string serverBase(std::string_view url) {
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    size_t slash = url.find('/', scheme + 3);
    url = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
  }
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// Counts pieces wrapped in braces. "/containers/{id}/slot/{slot}" has 2.
size_t countParams(std::string_view path) {
  size_t n = 0;
  for (auto seg : splitPath(path)) {
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') ++n;
  }
  return n;
}

// Returns nullptr when the key is missing or its value is not a string.
const bj::string* stringAt(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? &v->get_string() : nullptr;
}

// Any JSON number, integer or double, is returned as a double.
std::optional<double> numberAt(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->to_number<double>();
}

// Only a non-negative integer counts. A negative or fractional limit gives nullopt, so that limit
// is ignored.
std::optional<uint64_t> countAt(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<uint64_t>(v->get_int64());
  if (v->is_uint64()) return v->get_uint64();
  return std::nullopt;
}

// Only a literal true is true. A missing key or any other value reads as false.
bool flagAt(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

// The number of code points of UTF-8 text (a stray byte counts as one).
uint64_t codePoints(std::string_view s) {
  // Counts every byte that is not a 10xxxxxx continuation byte, so "é", which is 2 bytes in UTF-8,
  // counts as 1.
  uint64_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Writes the value as JSON text through the project's writer, as used in the enum refusal.
std::string jsonText(const bj::value& v) {
  common::json::Writer w;
  common::json::WriteValue(w, v);
  return w.Take();
}

// Compares as doubles, so 1 and 1.0 are equal across the int64, uint64 and double kinds.
bool numbersEqual(const bj::value& a, const bj::value& b) {
  return a.is_number() && b.is_number() && a.to_number<double>() == b.to_number<double>();
}

bool jsonEqual(const bj::value& a, const bj::value& b) {
  // A number compared with anything that is not a number is unequal. All other kinds use Boost's
  // own equality.
  if (a.is_number() || b.is_number()) return numbersEqual(a, b);
  return a == b;
}

// Media types compare without their parameters, ignoring letter case.
std::string mediaTypeOf(std::string_view v) {
  // For example, "Application/JSON; charset=utf-8" gives "application/json".
  if (size_t semi = v.find(';'); semi != std::string_view::npos) v = v.substr(0, semi);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  std::string out(v);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The length must exceed 5, so "+json" on its own is not a JSON type, while
// "application/problem+json" is.
bool isJSONMediaType(std::string_view mt) {
  return mt == "application/json" || (mt.size() > 5 && mt.substr(mt.size() - 5) == "+json");
}

}  // namespace

// Built once by New and then only read by the const Validate. patterns is keyed by the pattern
// text, and std::less<> lets visitString look it up with a string_view.
struct RequestValidator::Impl {
  std::shared_ptr<const Swagger> swagger;
  std::vector<Route> routes;                      // in the order they are tried
  std::map<std::string, std::regex, std::less<>> patterns;

  // Follows "$ref"s to the schema object itself.
  const bj::object* resolveSchema(const bj::value& s, Failure* fail) const {
    // There are kMaxRefChain + 1 passes. A chain of 32 references still resolves, because the 32nd
    // target is returned on the last pass, while a 33rd reference ends in the loop failure.
    const bj::value* cur = &s;
    for (int i = 0; i <= kMaxRefChain; ++i) {
      if (!cur->is_object()) {
        *fail = internalFailure("schema is not an object");
        return nullptr;
      }
      const auto* ref = stringAt(cur->get_object(), "$ref");
      if (ref == nullptr) return &cur->get_object();
      const bj::value* next = swagger->Resolve(*ref);
      if (next == nullptr) {
        *fail = internalFailure(fmt::format("found unresolved ref: {}", common::Quote(*ref)));
        return nullptr;
      }
      cur = next;
    }
    *fail = internalFailure("reference chain too long (a loop?)");
    return nullptr;
  }

  // Each visit function returns nullopt when the value passes, or the first Failure found.
  std::optional<Failure> visit(const bj::value& schema_ref, const bj::value& v, int depth) const;
  std::optional<Failure> visitNumber(const bj::object& s, std::string_view type, const bj::value& v) const;
  std::optional<Failure> visitString(const bj::object& s, std::string_view type, std::string_view v) const;
  std::optional<Failure> visitArray(const bj::object& s, std::string_view type, const bj::array& v,
                                    int depth) const;
  std::optional<Failure> visitObject(const bj::object& s, std::string_view type, const bj::object& v,
                                     int depth) const;

  std::optional<Refusal> checkParameter(const Parameter& p, const std::string& raw) const;
  std::optional<Refusal> checkBody(const Operation& op, const ValidationInput& in) const;
};

namespace {

// "an" goes before array, object and integer: "value must be an integer", but "value must be a
// string".
Failure expectedType(std::string_view type) {
  const char* article = (type == "array" || type == "object" || type == "integer") ? "an" : "a";
  return reasonOnly(fmt::format("value must be {} {}", article, type));
}

// An empty type means the schema sets no type constraint.
bool knownType(std::string_view t) {
  return t.empty() || t == "string" || t == "number" || t == "integer" || t == "boolean" ||
         t == "array" || t == "object";
}

}  // namespace

std::optional<Failure> RequestValidator::Impl::visit(const bj::value& schema_ref, const bj::value& v,
                                                     int depth) const {
  // Recursion through properties, items and allOf adds 1 per level, so a reference cycle ends here
  // instead of recursing without limit.
  if (depth > kMaxSchemaDepth) return internalFailure("schema nesting too deep (a reference loop?)");
  Failure fail;
  const bj::object* s = resolveSchema(schema_ref, &fail);
  if (s == nullptr) return fail;

  // These keywords are refused with a 500, so a schema that uses them is never partly applied.
  for (const char* unsupported : {"anyOf", "oneOf", "not"}) {
    if (s->contains(unsupported)) {
      return internalFailure(fmt::format("unsupported schema keyword {}", common::Quote(unsupported)));
    }
  }
  std::string_view type;
  if (const auto* t = stringAt(*s, "type")) type = *t;
  if (!knownType(type)) return internalFailure(fmt::format("unsupported schema type {}", common::Quote(type)));

  // Null is decided before allOf and enum, so a nullable schema accepts null even when its enum
  // does not list null.
  if (v.is_null()) {
    if (flagAt(*s, "nullable")) return std::nullopt;
    return reasonOnly("Value is not nullable");
  }
  // Every allOf sub-schema must pass, in order. The first failure is returned without a sub-schema
  // index in its path. The outer schema's own checks still run after all of them pass.
  if (const auto* all = s->if_contains("allOf"); all != nullptr && all->is_array()) {
    for (const auto& sub : all->get_array()) {
      if (auto f = visit(sub, v, depth + 1)) return f;
    }
  }
  // Uses jsonEqual, so 1.0 matches an allowed 1.
  if (const auto* e = s->if_contains("enum"); e != nullptr && e->is_array()) {
    const auto& allowed = e->get_array();
    bool found = std::any_of(allowed.begin(), allowed.end(), [&](const bj::value& a) { return jsonEqual(a, v); });
    if (!found) return reasonOnly("value is not one of the allowed values " + jsonText(*e));
  }

  // The kind of the value picks the checks. A boolean passes when the type is "boolean" or unset.
  switch (v.kind()) {
    case bj::kind::bool_:
      if (!type.empty() && type != "boolean") return expectedType(type);
      return std::nullopt;
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_:
      return visitNumber(*s, type, v);
    case bj::kind::string:
      return visitString(*s, type, v.get_string());
    case bj::kind::array:
      return visitArray(*s, type, v.get_array(), depth);
    case bj::kind::object:
      return visitObject(*s, type, v.get_object(), depth);
    // Unreachable, since null returned above.
    case bj::kind::null:
      break;
  }
  return std::nullopt;
}

std::optional<Failure> RequestValidator::Impl::visitNumber(const bj::object& s, std::string_view type,
                                                           const bj::value& v) const {
  double d = v.to_number<double>();
  // A uint64 or double too large to be finite as a double is refused before the range checks.
  if (!std::isfinite(d)) return reasonOnly("number is out of range");
  // int64 and uint64 values always count as integers. A double counts only when it is whole, so
  // 3.0 passes and 3.5 fails. A type of "number" accepts both.
  if (type == "integer") {
    if (v.is_double() && std::floor(d) != d) return reasonOnly("value must be an integer");
  } else if (!type.empty() && type != "number") {
    return expectedType(type);
  }
  auto min = numberAt(s, "minimum");
  auto max = numberAt(s, "maximum");
  // The exclusive flags are the OpenAPI 3.0 booleans beside minimum and maximum. With minimum 0
  // and exclusiveMinimum true, 0 gives "number must be more than 0".
  if (min && flagAt(s, "exclusiveMinimum") && !(*min < d)) {
    return reasonOnly(fmt::format("number must be more than {}", FormatG(*min)));
  }
  if (max && flagAt(s, "exclusiveMaximum") && !(*max > d)) {
    return reasonOnly(fmt::format("number must be less than {}", FormatG(*max)));
  }
  // The inclusive checks run whatever the flags. With the slot schema from 0 to 64, 65 gives
  // "number must be at most 64".
  if (min && !(*min <= d)) return reasonOnly(fmt::format("number must be at least {}", FormatG(*min)));
  if (max && !(*max >= d)) return reasonOnly(fmt::format("number must be at most {}", FormatG(*max)));
  // A multipleOf of 0 is skipped, which avoids dividing by zero. With d = 7 and m = 2, q = 3.5, so
  // the value is refused.
  if (auto m = numberAt(s, "multipleOf"); m && *m != 0) {
    double q = d / *m;
    if (std::floor(q) != q) return reasonOnly(fmt::format("number must be a multiple of {}", FormatG(*m)));
  }
  return std::nullopt;
}

std::optional<Failure> RequestValidator::Impl::visitString(const bj::object& s, std::string_view type,
                                                           std::string_view v) const {
  if (!type.empty() && type != "string") return expectedType(type);
  auto min_len = countAt(s, "minLength");
  auto max_len = countAt(s, "maxLength");
  // A minLength of 0 holds for every text, so counting is skipped unless a real limit applies.
  // With SHA256's 64 to 64, a 63-character value gets "minimum string length is 64".
  if ((min_len && *min_len != 0) || max_len) {
    // Lengths count characters, not bytes; they are tested before the
    // pattern, so a too-short value is told so rather than "doesn't match".
    uint64_t n = codePoints(v);
    if (min_len && *min_len != 0 && n < *min_len) {
      return reasonOnly(fmt::format("minimum string length is {}", *min_len));
    }
    if (max_len && n > *max_len) return reasonOnly(fmt::format("maximum string length is {}", *max_len));
  }
  // regex_search finds a match anywhere in the text, so only the pattern's own ^ and $ anchors, as
  // in the SHA256 pattern, tie it to the whole value.
  if (const auto* pattern = stringAt(s, "pattern"); pattern != nullptr && !pattern->empty()) {
    auto it = patterns.find(std::string_view(*pattern));
    // New compiles only the patterns found in the main document. Any other pattern reaches this
    // line and is reported as an internal failure.
    if (it == patterns.end()) return internalFailure(fmt::format("pattern {} was not compiled", common::Quote(*pattern)));
    if (!std::regex_search(v.begin(), v.end(), it->second)) {
      return reasonOnly(fmt::format("string doesn't match the regular expression \"{}\"", std::string_view(*pattern)));
    }
  }
  return std::nullopt;
}

std::optional<Failure> RequestValidator::Impl::visitArray(const bj::object& s, std::string_view type,
                                                          const bj::array& v, int depth) const {
  if (!type.empty() && type != "array") return expectedType(type);
  // Item counts are checked first, then uniqueness, then each item.
  if (auto n = countAt(s, "minItems"); n && v.size() < *n) {
    return reasonOnly(fmt::format("minimum number of items is {}", *n));
  }
  if (auto n = countAt(s, "maxItems"); n && v.size() > *n) {
    return reasonOnly(fmt::format("maximum number of items is {}", *n));
  }
  if (flagAt(s, "uniqueItems")) {
    for (size_t i = 0; i < v.size(); ++i) {
      for (size_t k = i + 1; k < v.size(); ++k) {
        // Compares every pair, quadratic in the number of items, using jsonEqual so 1 and 1.0
        // count as duplicates.
        if (jsonEqual(v[i], v[k])) return reasonOnly("duplicate items found");
      }
    }
  }
  if (const auto* items = s.if_contains("items")) {
    for (size_t i = 0; i < v.size(); ++i) {
      // Stops at the first failing item and adds its index to the path: a failure at item 2 reads
      // "/2".
      if (auto f = visit(*items, v[i], depth + 1)) {
        f->reverse_path.push_back(std::to_string(i));
        return f;
      }
    }
  }
  return std::nullopt;
}

std::optional<Failure> RequestValidator::Impl::visitObject(const bj::object& s, std::string_view type,
                                                           const bj::object& v, int depth) const {
  if (!type.empty() && type != "object") return expectedType(type);
  if (auto n = countAt(s, "minProperties"); n && v.size() < *n) {
    return reasonOnly(fmt::format("there must be at least {} properties", *n));
  }
  if (auto n = countAt(s, "maxProperties"); n && v.size() > *n) {
    return reasonOnly(fmt::format("there must be at most {} properties", *n));
  }
  const bj::object* props = nullptr;
  if (const auto* p = s.if_contains("properties"); p != nullptr && p->is_object()) props = &p->get_object();
  // A false value refuses keys that properties does not name. A schema value applies to those
  // keys. True, or no entry at all, lets them through unchecked.
  const bj::value* additional = s.if_contains("additionalProperties");

  // Keys in ascending byte order, each value depth first.
  std::vector<const bj::key_value_pair*> members;
  members.reserve(v.size());
  for (const auto& kv : v) members.push_back(&kv);
  // Sorting makes the reported key independent of the order in the request body. If both "b" and
  // "a" fail, "a" is the one reported.
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
  for (const auto* kv : members) {
    const bj::value* prop = props != nullptr ? props->if_contains(kv->key()) : nullptr;
    const bj::value* schema = prop;
    // The unsupported-property refusal has an empty path, so its text is just the reason.
    if (schema == nullptr && additional != nullptr) {
      if (additional->is_bool()) {
        if (!additional->get_bool()) {
          Failure f = reasonOnly(fmt::format("property {} is unsupported", common::Quote(kv->key())));
          return f;
        }
      } else {
        schema = additional;
      }
    }
    if (schema == nullptr) continue;  // keys the schema does not name are allowed
    // The key is added as the failure returns. A failing docker.memory ends as reverse path
    // ["memory", "docker"], which reads "/docker/memory".
    if (auto f = visit(*schema, kv->value(), depth + 1)) {
      f->reverse_path.emplace_back(kv->key());
      return f;
    }
  }
  // Then the missing keys, in the order of the required list.
  if (const auto* req = s.if_contains("required"); req != nullptr && req->is_array()) {
    for (const auto& k : req->get_array()) {
      // Non-string entries in the required list are skipped.
      if (!k.is_string()) continue;
      if (v.contains(k.get_string())) continue;
      Failure f = reasonOnly(fmt::format("property {} is missing", common::Quote(k.get_string())));
      f.reverse_path.emplace_back(k.get_string());
      return f;
    }
  }
  return std::nullopt;
}

namespace {

// Reverses the innermost-first list into a JSON pointer, escaping each token. A failure with no
// path is just its reason.
std::string failureText(const Failure& f) {
  if (f.reverse_path.empty()) return f.reason;
  std::string pointer;
  for (auto it = f.reverse_path.rbegin(); it != f.reverse_path.rend(); ++it) {
    pointer += "/" + apidoc_detail::PointerToken(*it);
  }
  return fmt::format("Error at \"{}\": {}", pointer, f.reason);
}

// Clients get the first line only: longer failure texts may append details.
std::string firstLine(std::string_view text) { return std::string(text.substr(0, text.find('\n'))); }

// Both refusal kinds keep only the first line of the text.
Refusal badRequest(std::string_view text) { return Refusal{400, firstLine(text)}; }
// The 500 text is prefixed "error validating route:" before it is cut to its first line.
Refusal internalError(std::string_view text) {
  return Refusal{500, firstLine(fmt::format("error validating route: {}", text))};
}

}  // namespace

// The raw path piece is turned into a JSON value of the schema's type, and then the whole schema
// is visited on that value. Conversion errors and schema failures share the prefix `parameter
// "<name>" in <in> has an error:`.
std::optional<Refusal> RequestValidator::Impl::checkParameter(const Parameter& p, const std::string& raw) const {
  auto refuse = [&](std::string_view reason) {
    return badRequest(fmt::format("parameter {} in {} has an error: {}", common::Quote(p.name), p.in, reason));
  };
  // A parameter with no schema accepts any value.
  if (p.schema == nullptr) return std::nullopt;
  Failure fail;
  const bj::object* s = resolveSchema(*p.schema, &fail);
  if (s == nullptr) return internalError(fail.reason);
  std::string_view type;
  if (const auto* t = stringAt(*s, "type")) type = *t;

  bj::value v;
  // Uses the base-prefixed grammar, so "0x10" is 16 and "010" is 8. Slot "65" converts and then
  // fails the schema: `parameter "slot" in path has an error: number must be at most 64`.
  if (type == "integer") {
    auto n = apidoc_detail::ParseIntBase0(raw);
    // The raw value is shown unquoted, followed by the parser's own text, for example: value abc:
    // an invalid integer: parsing "abc": invalid syntax.
    if (!n) return refuse(fmt::format("value {}: an invalid integer: {}", raw, n.error().Message()));
    v = *n;
  } else if (type == "number") {
    char* end = nullptr;
    double d = std::strtod(raw.c_str(), &end);
    // The empty check matters: on "" strtod consumes nothing and leaves end at the start, which is
    // also the end of the empty text, so the end test alone would pass it. Trailing characters,
    // and results that are not finite, are refused.
    if (raw.empty() || end != raw.c_str() + raw.size() || !std::isfinite(d)) {
      return refuse(fmt::format("value {}: an invalid number: parsing {}: invalid syntax", raw, common::Quote(raw)));
    }
    v = d;
  } else if (type == "boolean") {
    // Only these twelve spellings are accepted; any other text, such as "yes", is refused.
    static const std::map<std::string_view, bool> kBools = {
        {"1", true},     {"t", true},     {"T", true},      {"TRUE", true},   {"true", true},
        {"True", true},  {"0", false},    {"f", false},     {"F", false},     {"FALSE", false},
        {"false", false}, {"False", false}};
    auto it = kBools.find(raw);
    if (it == kBools.end()) {
      return refuse(fmt::format("value {}: an invalid boolean: parsing {}: invalid syntax", raw, common::Quote(raw)));
    }
    v = it->second;
  } else if (type.empty() || type == "string") {
    v = bj::string(raw);
  } else {
    // Array and object types cannot come from a single path piece, so they are reported as a 500.
    return internalError(fmt::format("parameter {} of type {} in the path is not supported", common::Quote(p.name),
                                     common::Quote(type)));
  }
  // The original schema, which may be a "$ref", is visited, so the reference is resolved again
  // inside visit.
  if (auto f = visit(*p.schema, v, 0)) {
    if (f->internal) return internalError(f->reason);
    return refuse(failureText(*f));
  }
  return std::nullopt;
}

std::optional<Refusal> RequestValidator::Impl::checkBody(const Operation& op, const ValidationInput& in) const {
  const bj::object& rb = *op.body;
  auto refuse = [](std::string_view reason) {
    return badRequest(fmt::format("request body has an error: {}", reason));
  };
  // An empty body is refused only when the body is required. The Content-Type is not checked in
  // that case.
  if (in.body.empty()) {
    if (flagAt(rb, "required")) return refuse("value is required but missing");
    return std::nullopt;
  }
  const auto* content_v = rb.if_contains("content");
  // With no declared content, any body passes unread.
  if (content_v == nullptr || !content_v->is_object() || content_v->get_object().empty()) return std::nullopt;
  const bj::object& content = content_v->get_object();

  // The declared media type that the header names: exactly, then without
  // its parameters, then "type/*", then "*/*".
  std::string header(in.content_type.value_or(""));
  const bj::value* media = nullptr;
  std::string media_type;
  auto lookup = [&](std::string_view want) {
    for (const auto& kv : content) {
      if (mediaTypeOf(kv.key()) == want) {
        media = &kv.value();
        media_type = want;
        return true;
      }
    }
    return false;
  };
  if (!header.empty()) {
    // The first try is an exact key match with the header text as sent.
    if (const auto* exact = content.if_contains(header)) {
      media = exact;
      media_type = mediaTypeOf(header);
    } else {
      std::string mt = mediaTypeOf(header);
      if (!lookup(mt)) {
        size_t slash = mt.find('/');
        if (slash != std::string::npos) lookup(mt.substr(0, slash) + "/*");
      }
    }
  }
  if (media == nullptr) lookup("*/*");
  if (media == nullptr) {
    return refuse(fmt::format("header Content-Type has unexpected value {}", common::Quote(header)));
  }
  if (!isJSONMediaType(media_type) && !isJSONMediaType(mediaTypeOf(header))) {
    return refuse(fmt::format("failed to decode request body: unsupported content type {}", common::Quote(header)));
  }

  auto value = common::json::ParseFirst(in.body);
  // The reader's failure message is passed on after the decode prefix.
  if (!value) return refuse(fmt::format("failed to decode request body: {}", value.error().Message()));

  // When the media entry is not an object or has no schema, a body that parses as JSON passes.
  if (!media->is_object()) return std::nullopt;
  const bj::value* schema = media->get_object().if_contains("schema");
  if (schema == nullptr) return std::nullopt;
  if (auto f = visit(*schema, *value, 0)) {
    if (f->internal) return internalError(f->reason);
    // The refusal names the schema by its reference or title, for example: request body has an
    // error: doesn't match schema #/components/schemas/Container: Error at "/docker": property
    // "docker" is missing.
    std::string id;
    if (schema->is_object()) {
      if (const auto* ref = stringAt(schema->get_object(), "$ref")) {
        id = " " + std::string(*ref);
      } else if (const auto* title = stringAt(schema->get_object(), "title")) {
        id = " " + std::string(*title);
      }
    }
    return refuse(fmt::format("doesn't match schema{}: {}", id, failureText(*f)));
  }
  return std::nullopt;
}

namespace {

// Appends parameters to out, following each "$ref" chain for at most kMaxRefChain steps. A
// reference that resolves to nothing, or to something that is not an object, fails the whole
// build.
common::Error collectParameters(const Swagger& sw, const bj::value* list, std::vector<Parameter>* out) {
  if (list == nullptr) return {};
  if (!list->is_array()) return common::Error::New("parameters must be a list");
  for (const auto& item : list->get_array()) {
    const bj::value* p = &item;
    for (int i = 0; i < kMaxRefChain && p != nullptr && p->is_object(); ++i) {
      const auto* ref = stringAt(p->get_object(), "$ref");
      if (ref == nullptr) break;
      p = sw.Resolve(*ref);
    }
    if (p == nullptr || !p->is_object()) return common::Error::New("a parameter is not an object");
    const auto& po = p->get_object();
    Parameter param;
    if (const auto* n = stringAt(po, "name")) param.name = *n;
    if (const auto* in = stringAt(po, "in")) param.in = *in;
    param.required = flagAt(po, "required");
    param.schema = po.if_contains("schema");
    // An operation's parameter replaces the path item's of the same name
    // and location.
    auto same = std::find_if(out->begin(), out->end(),
                             [&](const Parameter& q) { return q.name == param.name && q.in == param.in; });
    if (same != out->end()) {
      *same = std::move(param);
    } else {
      out->push_back(std::move(param));
    }
  }
  return {};
}

}  // namespace

// The build runs in order: compile the patterns, take the server bases, sort the paths, and then
// build one route per path and base. Any malformed part of the document fails the build with an
// error; no partial validator is returned.
common::Result<std::shared_ptr<const RequestValidator>> RequestValidator::New(std::shared_ptr<const Swagger> swagger) {
  auto impl = std::make_shared<Impl>();
  impl->swagger = swagger;
  const bj::value& doc = swagger->Document();
  if (!doc.is_object()) return common::Error::New("the API document is not an object");

  // Every pattern of the document, compiled once.
  std::function<common::Error(const bj::value&)> compile = [&](const bj::value& v) -> common::Error {
    if (v.is_object()) {
      for (const auto& kv : v.get_object()) {
        if (kv.key() == "pattern" && kv.value().is_string() && !impl->patterns.contains(kv.value().get_string())) {
          std::string_view pat = kv.value().get_string();
          try {
            impl->patterns.emplace(std::string(pat), std::regex(pat.begin(), pat.end(), std::regex::ECMAScript));
          } catch (const std::regex_error& e) {
            return common::Errorf("pattern {} of the API document: {}", common::Quote(pat), e.what());
          }
        } else if (auto e = compile(kv.value())) {
          return e;
        }
      }
    } else if (v.is_array()) {
      for (const auto& item : v.get_array()) {
        if (auto e = compile(item)) return e;
      }
    }
    return {};
  };
  if (auto e = compile(doc)) return e;

  std::vector<std::string> bases;
  for (const auto& url : swagger->ServerURLs()) bases.push_back(serverBase(url));
  // With no servers, one empty base lets the paths match exactly as written.
  if (bases.empty()) bases.emplace_back();

  std::vector<std::string> paths;
  if (const auto* pv = doc.get_object().if_contains("paths")) {
    if (!pv->is_object()) return common::Error::New("paths of the API document must be an object");
    for (const auto& kv : pv->get_object()) paths.emplace_back(kv.key());
  }
  // Fewer parameters first; within a group, descending byte order.
  std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
    size_t na = countParams(a), nb = countParams(b);
    if (na != nb) return na < nb;
    return a > b;
  });

  for (const auto& path : paths) {
    // Looks the item up again by its key in the paths object.
    const bj::value& item_v = doc.get_object().at("paths").get_object().at(path);
    if (!item_v.is_object()) return common::Errorf("path {} of the API document is not an object", path);
    const bj::object& item = item_v.get_object();
    std::vector<Parameter> shared;
    // The path item's parameters are collected first. Each operation gets a copy, and its own
    // parameters then override entries with the same name and location.
    if (auto e = collectParameters(*swagger, item.if_contains("parameters"), &shared)) {
      return common::Wrapf(e, "path {}: {}", path, e);
    }
    std::vector<Operation> ops;
    // Keys that are not methods, such as "parameters" or "summary", are never read as operations.
    for (const auto& m : kMethods) {
      const auto* op_v = item.if_contains(m[0]);
      if (op_v == nullptr) continue;
      if (!op_v->is_object()) return common::Errorf("operation {} {} is not an object", m[1], path);
      Operation op;
      op.method = m[1];
      op.params = shared;
      if (auto e = collectParameters(*swagger, op_v->get_object().if_contains("parameters"), &op.params)) {
        return common::Wrapf(e, "operation {} {}: {}", m[1], path, e);
      }
      if (const auto* rb = op_v->get_object().if_contains("requestBody")) {
        const bj::value* body = rb;
        if (body->is_object()) {
          // A single reference is resolved; the target must itself be an object.
          if (const auto* ref = stringAt(body->get_object(), "$ref")) body = swagger->Resolve(*ref);
        }
        if (body == nullptr || !body->is_object()) {
          return common::Errorf("request body of {} {} is not an object", m[1], path);
        }
        op.body = &body->get_object();
      }
      ops.push_back(std::move(op));
    }
    // Each path gets one route per server base, so with two servers it appears twice, in server
    // order.
    for (const auto& base : bases) {
      Route r;
      const std::string full = base + path;
      auto parts = splitPath(full);
      for (auto seg : parts) {
        Segment s;
        // "{id}" becomes a parameter segment named "id".
        s.param = seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
        s.text = s.param ? std::string(seg.substr(1, seg.size() - 2)) : std::string(seg);
        r.segments.push_back(std::move(s));
      }
      r.operations = ops;
      impl->routes.push_back(std::move(r));
    }
  }
  // The constructor is private, so the validator is made here with new rather than make_shared.
  std::shared_ptr<RequestValidator> v(new RequestValidator());
  v->impl_ = std::move(impl);
  return std::shared_ptr<const RequestValidator>(std::move(v));
}

std::optional<Refusal> RequestValidator::Validate(const ValidationInput& in) const {
  const Impl& impl = *impl_;
  // For example, "/api/v0/containers/abc" splits into 5 pieces. A trailing slash adds an empty
  // piece, so "/api/v0/containers/" does not match "/api/v0/containers".
  auto parts = splitPath(in.escaped_path);
  for (const auto& route : impl.routes) {
    if (route.segments.size() != parts.size()) continue;
    std::vector<std::pair<std::string, std::string>> values;
    bool match = true;
    for (size_t i = 0; i < parts.size() && match; ++i) {
      const Segment& seg = route.segments[i];
      if (seg.param) {
        // An empty piece, as in "//", never fills a parameter.
        match = !parts[i].empty();
        values.emplace_back(seg.text, std::string(parts[i]));
      } else {
        match = seg.text == parts[i];
      }
    }
    if (!match) continue;

    // The first path that matches decides, whatever its methods.
    auto op = std::find_if(route.operations.begin(), route.operations.end(),
                           [&](const Operation& o) { return o.method == in.method; });
    // Once a route matches, a missing method gives 405. No later route is tried.
    if (op == route.operations.end()) return Refusal{405, "method not allowed"};

    for (const auto& p : op->params) {
      // The document declares path parameters only; others are not checked.
      if (p.in != "path") continue;
      auto val = std::find_if(values.begin(), values.end(), [&](const auto& kv) { return kv.first == p.name; });
      // An operation that declares a path parameter absent from its template gets a 500.
      if (val == values.end()) {
        return internalError(fmt::format("path parameter {} is not in the path", common::Quote(p.name)));
      }
      // The first failing parameter refuses the request, taken in the order of the path item's
      // parameters first, then the operation's.
      if (auto r = impl.checkParameter(p, val->second)) return r;
    }
    if (op->body != nullptr) {
      if (auto r = impl.checkBody(*op, in)) return r;
    }
    return std::nullopt;
  }
  // 404 is given only when no route's segments matched at all.
  return Refusal{404, "no matching operation was found"};
}

}  // namespace kavrin
