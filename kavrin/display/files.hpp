// Small file writes shared by the display library.
#pragma once

#include <string>
#include <string_view>

#include "common/core/error.hpp"

namespace kavrin::display {

// Replaces the content of `path` with `data` in place: the file keeps its
// inode (it may be bind-mounted somewhere), and is created with `mode`
// (before the umask) when missing.
common::Error ReplaceContent(const std::string& path, std::string_view data, int mode);

// Replaces the file at `path` with one holding `data`: written beside it
// under a name of its own, then renamed over it, so that a reader, or a
// crash at any point, finds the old content or the new one whole, never a
// truncated file. A file already there keeps its mode; a new one gets
// `mode` (before the umask). Nothing of the write is left when it fails.
common::Error ReplaceFile(const std::string& path, std::string_view data, int mode);

}  // namespace kavrin::display
