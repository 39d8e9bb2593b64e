// Replacing a file whole, through a rename.
#pragma once

#include <string>
#include <string_view>

#include "common/core/error.hpp"

namespace common::text {

struct ReplaceOptions {
  int mode = 0666;        // a new file's mode, before the umask
  bool keepMode = false;  // a file already there keeps its mode
  bool sync = false;      // the new file synced before the rename, its directory after
};

// Replaces the file at `path` with one holding `data`: written to a hidden
// file of its own beside it (".<name>.<pid>-<n>.tmp"), then renamed over
// it, so that a reader, or a crash at any point, finds the old content or
// the new one whole, never a truncated file. Nothing of the write is left
// when it fails. `created`, when given, says whether the temporary file
// could be made (a directory that cannot be written, or a failed write).
Error ReplaceFile(const std::string& path, std::string_view data, const ReplaceOptions& options = {},
                  bool* created = nullptr);

}  // namespace common::text
