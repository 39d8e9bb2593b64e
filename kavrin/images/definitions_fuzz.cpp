// Fuzz target: one image definition file of the image directory, as the
// image search reads it (the first YAML document, anchors, aliases, tags and
// nesting included), then the path of the image file it names, joined to
// the definition's directory and made relative to the image directory the
// way the image-file load names it. Checked beyond "no fault": CleanPath
// gives a path it leaves unchanged, and a path made relative to the image
// directory stays below it and leads back to the same file.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/testing/fuzz_testing.hpp"
#include "kavrin/images/definitions.hpp"

namespace {

using common::testing::FuzzCheck;

void paths(const std::string& diskImage) {
  using kavrin::images::CleanPath;
  // A definition in a subdirectory of the image directory names a file
  // beside itself.
  const std::string path = CleanPath("/images/sub/" + diskImage);
  FuzzCheck(CleanPath(path) == path);
  auto rel = kavrin::images::relativeToImageDir("/images", path);
  if (!rel) return;
  FuzzCheck(!rel->empty() && rel->front() != '/' && *rel != ".." && rel->rfind("../", 0) != 0);
  FuzzCheck(*rel == "." ? path == "/images" : CleanPath("/images/" + *rel) == path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = common::testing::FuzzText(data, size);
  auto def = kavrin::images::DecodeImageDefinition(text);
  if (def) paths(def->DiskImage);
  // Any text as a relative path too, to reach the path rules directly.
  if (size < 512) paths(std::string(text));
  return 0;
}
