// Kavrin's OpenAPI 3 document: stored in the program as gzip in base64
// (generated at build time from kavrin/apidoc/openapi.json), decoded once
// before the program entry runs, loaded into a model that the request
// validator and the document route share.
#pragma once

#include <boost/json/value.hpp>

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.hpp"

namespace kavrin {

// The loaded document. It is changed only by the program entry (the server
// list) before the router is built; after that it is read concurrently and
// never written.
class Swagger {
 public:
  // Parses `json` and resolves every "$ref" in it: a reference into the
  // document itself must name an existing location; a reference to another
  // document is looked up, as a cleaned path, with `external` (which gives
  // that document's bytes or an error such as "path not found: %s").
  static common::Result<std::shared_ptr<Swagger>> Load(
      std::string_view json,
      const std::function<common::Result<std::string>(const std::string& location)>& external);

  const boost::json::value& Document() const { return doc_; }

  // The "url" of each entry of "servers", in order.
  std::vector<std::string> ServerURLs() const;
  // Replaces the server list with one server per URL.
  void SetServers(const std::vector<std::string>& urls);

  // The value that a "$ref" text names ("#/components/schemas/Container",
  // or a location in a referenced document), or nullptr when it names none.
  const boost::json::value* Resolve(std::string_view ref) const;

  // The document as compact JSON with the keys of every object in ascending
  // byte order, written through the project's JSON writer.
  common::Result<std::string> MarshalJSON() const;

 private:
  Swagger() = default;
  boost::json::value doc_;
  // Referenced documents by cleaned location.
  std::map<std::string, boost::json::value, std::less<>> external_;
};

// The stored document's bytes, or "error base64 decoding spec: %w" or
// "error decompressing spec: %w".
common::Result<std::string> decodeSpec();

// The result of decodeSpec(), computed once when the program initialises
// (before main runs) and kept; every call gives that same result.
const common::Result<std::string>& decodeSpecCached();

// Referenced documents embedded beside the API document, by location; the
// API document references none, so the table is empty.
using RawDocumentTable = std::map<std::string, std::function<common::Result<std::string>()>, std::less<>>;
const RawDocumentTable& PathToRawSpec();

// The loaded model of the stored document, or the kept decoding error, or
// the loading error (a JSON failure, "path not found: %s" for a reference to
// a document that PathToRawSpec does not hold). The document itself is not
// validated. Each call loads a new model.
common::Result<std::shared_ptr<Swagger>> GetSwagger();

namespace apidoc_detail {
// decodeSpec over given texts (the stored form: base64 of gzip, cut into
// parts); decodeSpec() runs it over the embedded parts.
common::Result<std::string> DecodeDocumentParts(std::span<const char* const> parts);
// GetSwagger over given document bytes and a given reference table.
common::Result<std::shared_ptr<Swagger>> LoadSwagger(std::string_view bytes, const RawDocumentTable& table);
}  // namespace apidoc_detail

}  // namespace kavrin
