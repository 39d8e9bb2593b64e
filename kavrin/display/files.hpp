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

}  // namespace kavrin::display
