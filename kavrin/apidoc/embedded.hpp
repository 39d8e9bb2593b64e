// The data that the build embeds into the program (generated sources, made
// by embed_tool.cpp from openapi.json and the API browser bundle).
#pragma once

#include <cstddef>

namespace kavrin::apidoc_detail {

// The API document as gzip, in standard base64, cut into texts of 80
// characters; joined without a separator they are the whole base64 text.
extern const char* const kSwaggerDocument[];
extern const std::size_t kSwaggerDocumentCount;

// One file of the API browser bundle.
struct EmbeddedFile {
  const char* name;  // path below the bundle's root: "index.html"
  const char* data;
  std::size_t size;
};
extern const EmbeddedFile kUiFiles[];
extern const std::size_t kUiFileCount;

}  // namespace kavrin::apidoc_detail
