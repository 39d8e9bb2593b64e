/*
 * Turns the embedded document into a Swagger model. The base64 parts are joined, decoded and
 * gunzipped once, while the program initialises, and that result is kept. Each GetSwagger call
 * parses those bytes into a new model. Load checks that every "$ref" in the document resolves.
 * External locations are fetched through a callback and cached in `external_`, which Resolve later
 * reads without fetching. MarshalJSON writes the model back as compact JSON with object keys
 * sorted.
 */
#include "kavrin/apidoc/swagger.hpp"

#include <zlib.h>

#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "common/http/request.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/text/base64.hpp"
#include "kavrin/apidoc/embedded.hpp"

namespace kavrin {

namespace bj = boost::json;

namespace {

// Inflates one or more gzip members.
common::Result<std::string> gunzip(std::string_view in) {
  // A gzip stream starts with the two magic bytes 0x1f 0x8b; an empty input is reported as "EOF"
  // rather than as a bad header.
  if (in.size() < 2 || static_cast<unsigned char>(in[0]) != 0x1f ||
      static_cast<unsigned char>(in[1]) != 0x8b) {
    return in.empty() ? common::Error::New("EOF") : common::Error::New("gzip: invalid header");
  }
  z_stream z{};
  // Window bits 15 + 16 make zlib expect and check the gzip wrapper, the same format the generator
  // writes.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return common::Error::New("gzip: cannot initialise zlib");
  std::string out;
  char buf[16384];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  common::Error err;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    // Output is drained through a 16 KiB buffer on every pass, so inputs of any size inflate
    // without knowing the result's length.
    int rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_STREAM_END) {
      // The member ended and all input is used up, which means success.
      if (z.avail_in == 0) break;
      // Another member may follow; anything else is a bad header.
      if (z.avail_in < 2 || z.next_in[0] != 0x1f || z.next_in[1] != 0x8b) {
        err = common::Error::New("gzip: invalid header");
        break;
      }
      // Reset keeps the input position, so the next member is inflated from where the last one
      // ended, and its output appends to `out`.
      inflateReset(&z);
      continue;
    }
    if (rc == Z_OK) continue;
    // Z_BUF_ERROR with no input left means the stream was cut short before its end.
    if (rc == Z_BUF_ERROR && z.avail_in == 0) {
      err = common::Error::New("unexpected EOF");
    } else if (rc == Z_DATA_ERROR && z.msg != nullptr && std::string_view(z.msg) == "incorrect header check") {
      err = common::Error::New("gzip: invalid header");
    } else if (rc == Z_DATA_ERROR && z.msg != nullptr && std::string_view(z.msg) == "incorrect data check") {
      err = common::Error::New("gzip: invalid checksum");
    } else {
      // Other zlib failures keep zlib's own message when it gives one.
      err = common::Errorf("flate: {}", z.msg != nullptr ? z.msg : "corrupt input");
    }
    break;
  }
  // Reached on every exit from the loop, so the zlib state is always freed, even on error.
  inflateEnd(&z);
  if (err) return err;
  return out;
}

// Splits "loc#/a/b" into the location and the fragment (without "#").
std::pair<std::string_view, std::string_view> splitRef(std::string_view ref) {
  // For example, "defs.json#/a" splits into "defs.json" and "/a", "#/components" splits into ""
  // and "/components", and "defs.json" alone has an empty fragment, which means the whole
  // document.
  size_t hash = ref.find('#');
  if (hash == std::string_view::npos) return {ref, {}};
  return {ref.substr(0, hash), ref.substr(hash + 1)};
}

// Follows a JSON pointer ("/components/schemas/Container") from `root`.
const bj::value* followPointer(const bj::value& root, std::string_view pointer) {
  // Returns nullptr when the pointer does not start with '/', or a token names a missing member, a
  // bad index or a step into a scalar.
  const bj::value* cur = &root;
  if (pointer.empty()) return cur;
  if (pointer[0] != '/') return nullptr;
  pointer.remove_prefix(1);
  for (;;) {
    size_t slash = pointer.find('/');
    std::string_view raw = pointer.substr(0, slash);
    std::string token;
    for (size_t i = 0; i < raw.size(); ++i) {
      // "~0" decodes to '~' and "~1" decodes to '/', so "/a~1b" names the key "a/b"; a lone '~' is
      // kept as it is.
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        token.push_back(raw[i + 1] == '0' ? '~' : '/');
        ++i;
      } else {
        token.push_back(raw[i]);
      }
    }
    if (cur->is_object()) {
      cur = cur->as_object().if_contains(token);
    } else if (cur->is_array()) {
      const auto& arr = cur->as_array();
      // Array tokens must be all decimal digits; "-" and signs are refused.
      if (token.empty() || token.find_first_not_of("0123456789") != std::string::npos) return nullptr;
      size_t idx = std::stoul(token);
      cur = idx < arr.size() ? &arr[idx] : nullptr;
    } else {
      return nullptr;
    }
    if (cur == nullptr) return nullptr;
    // The last token has been consumed, so `cur` is the target.
    if (slash == std::string_view::npos) return cur;
    pointer.remove_prefix(slash + 1);
  }
}

// Calls fn for every "$ref" text in v.
template <typename Fn>
common::Error forEachRef(const bj::value& v, Fn&& fn) {
  // Walks depth first and stops at the first error that `fn` returns, which is then passed back to
  // the caller.
  if (v.is_object()) {
    const auto& obj = v.as_object();
    if (const auto* ref = obj.if_contains("$ref"); ref != nullptr && ref->is_string()) {
      if (auto e = fn(std::string_view(ref->as_string()))) return e;
    }
    for (const auto& kv : obj) {
      if (auto e = forEachRef(kv.value(), fn)) return e;
    }
  } else if (v.is_array()) {
    for (const auto& item : v.as_array()) {
      if (auto e = forEachRef(item, fn)) return e;
    }
  }
  return {};
}

// Keys within each object are sorted before writing, so the output does not depend on the order in
// which the members were parsed.
void writeValue(common::json::Writer& w, const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: w.Null(); break;
    case bj::kind::bool_: w.Bool(v.get_bool()); break;
    case bj::kind::int64: w.Int(v.get_int64()); break;
    case bj::kind::uint64: w.Uint(v.get_uint64()); break;
    case bj::kind::double_: w.Double(v.get_double()); break;
    case bj::kind::string: w.String(v.get_string()); break;
    case bj::kind::array:
      w.BeginArray();
      for (const auto& item : v.get_array()) writeValue(w, item);
      w.EndArray();
      break;
    case bj::kind::object: {
      // Pointers to the members are sorted instead of copies of them, so the values are not
      // duplicated; for example, keys "b", "A", "a" are written as "A", "a", "b".
      std::vector<const bj::key_value_pair*> members;
      members.reserve(v.get_object().size());
      for (const auto& kv : v.get_object()) members.push_back(&kv);
      // string_view compares like memcmp: ascending byte order.
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });
      w.BeginObject();
      for (const auto* kv : members) {
        w.Key(kv->key());
        writeValue(w, kv->value());
      }
      w.EndObject();
      break;
    }
  }
}

}  // namespace

// Fails on the first reference that cannot be resolved, or on the first external document that
// cannot be fetched, parsed or accepted; on success every "$ref" in the main document resolves.
common::Result<std::shared_ptr<Swagger>> Swagger::Load(
    std::string_view json,
    const std::function<common::Result<std::string>(const std::string& location)>& external) {
  auto parsed = common::json::Parse(json);
  if (!parsed) return common::Wrapf(parsed.error(), "error unmarshaling document: {}", parsed.error());
  std::shared_ptr<Swagger> s(new Swagger());
  s->doc_ = std::move(parsed).value();

  // Each reference is resolved against the main document, or against the external document its
  // location names.
  auto check = [&](std::string_view ref) -> common::Error {
    auto [loc, frag] = splitRef(ref);
    const bj::value* root = &s->doc_;
    if (!loc.empty()) {
      // The cleaned location is both the cache key and the name passed to `external`, and Resolve
      // cleans the same way, so the two always agree.
      std::string clean = common::http::CleanPath(loc);
      auto it = s->external_.find(clean);
      if (it == s->external_.end()) {
        // Each external location is fetched at most once, and only when the main document refers
        // to it.
        auto bytes = external(clean);
        if (!bytes) return bytes.error();
        auto doc = common::json::Parse(*bytes);
        if (!doc) return common::Wrapf(doc.error(), "error unmarshaling {}: {}", clean, doc.error());
        // A referenced document is taken as self-contained: the validator
        // resolves references against the main document only.
        common::Error nested = forEachRef(*doc, [&](std::string_view inner) {
          return common::Errorf("reference {} inside referenced document {} is not supported",
                                inner, clean);
        });
        if (nested) return nested;
        // Only an accepted document is cached, and its "$ref"-free state keeps later lookups
        // within it.
        it = s->external_.emplace(clean, std::move(doc).value()).first;
      }
      root = &it->second;
    }
    // The pointer must lead somewhere; an empty fragment accepts the whole document.
    if (followPointer(*root, frag) == nullptr) {
      return common::Errorf("error resolving reference {}: no such location", ref);
    }
    return {};
  };
  // The walk covers only the main document, since external documents were already checked to hold
  // no references.
  if (auto e = forEachRef(s->doc_, check)) return e;
  return s;
}

// Entries that are not objects, or whose "url" is not a string, are skipped.
std::vector<std::string> Swagger::ServerURLs() const {
  std::vector<std::string> urls;
  if (!doc_.is_object()) return urls;
  const auto* servers = doc_.as_object().if_contains("servers");
  if (servers == nullptr || !servers->is_array()) return urls;
  for (const auto& srv : servers->as_array()) {
    if (!srv.is_object()) continue;
    const auto* url = srv.as_object().if_contains("url");
    if (url != nullptr && url->is_string()) urls.emplace_back(url->as_string());
  }
  return urls;
}

// Replaces the whole "servers" array; an empty list leaves it empty, not absent.
void Swagger::SetServers(const std::vector<std::string>& urls) {
  if (!doc_.is_object()) return;
  bj::array servers;
  for (const auto& url : urls) servers.push_back(bj::object{{"url", url}});
  doc_.as_object()["servers"] = std::move(servers);
}

const bj::value* Swagger::Resolve(std::string_view ref) const {
  auto [loc, frag] = splitRef(ref);
  const bj::value* root = &doc_;
  if (!loc.empty()) {
    auto it = external_.find(common::http::CleanPath(loc));
    // Only locations that Load fetched are known, so any other location resolves to nullptr
    // without a fetch.
    if (it == external_.end()) return nullptr;
    root = &it->second;
  }
  return followPointer(*root, frag);
}

// Returns the writer's error if one occurred; otherwise the compact text, with no trailing
// newline.
common::Result<std::string> Swagger::MarshalJSON() const {
  common::json::Writer w;
  writeValue(w, doc_);
  if (auto e = w.Err()) return e;
  return w.Take();
}

namespace apidoc_detail {

// Example: the parts "QUJD" and "REVG" join into "QUJDREVG" before decoding; any base64 or gzip
// error is wrapped with the failing stage.
common::Result<std::string> DecodeDocumentParts(std::span<const char* const> parts) {
  std::string b64;
  for (const char* p : parts) b64 += p;
  auto gz = common::text::Base64Decode(b64);
  if (!gz) return common::Wrapf(gz.error(), "error base64 decoding spec: {}", gz.error());
  auto doc = gunzip(std::string_view(reinterpret_cast<const char*>(gz->data()), gz->size()));
  if (!doc) return common::Wrapf(doc.error(), "error decompressing spec: {}", doc.error());
  return doc;
}

common::Result<std::shared_ptr<Swagger>> LoadSwagger(std::string_view bytes, const RawDocumentTable& table) {
  // External references are served only from `table`; a location absent from it fails with "path
  // not found".
  return Swagger::Load(bytes, [&](const std::string& location) -> common::Result<std::string> {
    auto it = table.find(location);
    if (it == table.end()) return common::Errorf("path not found: {}", location);
    return it->second();
  });
}

}  // namespace apidoc_detail

// Joins exactly kSwaggerDocumentCount parts from the generated array.
common::Result<std::string> decodeSpec() {
  return apidoc_detail::DecodeDocumentParts(
      std::span<const char* const>(apidoc_detail::kSwaggerDocument, apidoc_detail::kSwaggerDocumentCount));
}

// Decoded once; later calls return the same result, success or error.
const common::Result<std::string>& decodeSpecCached() {
  static const common::Result<std::string> kept = decodeSpec();
  return kept;
}

namespace {
// Decodes the document while the program initialises, as the stored form
// promises; decodeSpecCached() keeps the result.
[[maybe_unused]] const bool kDecodedAtStart = (decodeSpecCached(), true);
}  // namespace

// The table is empty, so any external reference in the embedded document makes loading fail.
const RawDocumentTable& PathToRawSpec() {
  static const RawDocumentTable table;
  return table;
}

// Each call parses a fresh model from the cached bytes, so changes such as SetServers on one model
// never reach another.
common::Result<std::shared_ptr<Swagger>> GetSwagger() {
  const auto& bytes = decodeSpecCached();
  if (!bytes) return bytes.error();
  return apidoc_detail::LoadSwagger(*bytes, PathToRawSpec());
}

}  // namespace kavrin
