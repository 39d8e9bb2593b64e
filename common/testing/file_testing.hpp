// Files that tests prepare and read back.
#pragma once

#include <string>

namespace common::testing {

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// Writes `text` to `path`, making the missing directories; false on failure.
bool WriteFile(const std::string& path, const std::string& text);

// How often `needle` occurs in `hay`, without overlaps.
int CountOf(const std::string& hay, const std::string& needle);

}  // namespace common::testing
