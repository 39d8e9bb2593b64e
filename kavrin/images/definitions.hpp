// Image definitions: the small YAML files of the image directory that name
// an image file and the id of the image it holds.
//
// A definition file lies in the image directory or one level below it and
// its name ends in ".yml" or ".yaml" (in lower case, nothing after it). Its
// first YAML document is a mapping of text values; "disk_image" is the image
// file, relative to the directory that holds the definition, and "sha256"
// the image id without "sha256:". Only regular files (a symbolic link is
// followed to one) of at most kMaxDefinitionBytes are read as definitions;
// a pipe, device or socket named like one is passed over as an unreadable
// definition is. The search walks the tree depth first,
// each directory's entries in byte order, so when several definitions carry
// one digest the first in that order wins.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/core/context.hpp"
#include "common/core/error.hpp"
#include "common/log/log.hpp"

namespace kavrin::images {

// A definition is a few lines; a larger file is not read.
inline constexpr uint64_t kMaxDefinitionBytes = 1u << 20;

struct ImageDefinition {
  std::string Description;       // read, not used
  std::string DiskImage;         // the image file, relative to the definition's directory
  std::string ID;                // read, not used
  std::string Label;             // read, not used
  std::string NodeDefinitionID;  // read, not used
  std::string SchemaVersion;     // read, not used
  std::string Sha256;            // compared byte for byte with the node's digest
};

// The first document of `text`. Keys other than the seven are disregarded; a
// missing key leaves its field empty. An empty text, a document that is not
// a mapping, or a value that is not a scalar is an error.
common::Result<ImageDefinition> DecodeImageDefinition(std::string_view text);

// The path of the image file whose definition carries `sha256`, searched
// below `imageDir`; the error "image not found" when none does (also for a
// missing or unreadable image directory). Unreadable and malformed
// definitions are logged and passed over. `image` only names the node's
// image in the log and the errors. The walk ends when `ctx` is cancelled,
// with the context's error.
common::Result<std::string> searchImageDef(const common::ContextPtr& ctx, const std::string& imageDir,
                                           const std::string& image, const std::string& sha256,
                                           const common::log::Logger& log);

// `path` relative to `imageDir` ("." for the directory itself); "path not
// under image dir" when it leads out of it, and an error when one of the two
// is absolute and the other is not.
common::Result<std::string> relativeToImageDir(const std::string& imageDir, const std::string& path);

// The shortest path naming the same file by purely lexical processing:
// repeated slashes, "." parts and ".." parts after a name are removed, ".."
// at the start of an absolute path is dropped; "" becomes ".".
std::string CleanPath(std::string_view path);

}  // namespace kavrin::images
