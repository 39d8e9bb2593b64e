// System error texts in the lower-case form of the programs' own error texts:
// "open /x: no such file or directory", never "...: No such file or directory".
#pragma once

#include <string>

namespace common::text {

// strerror(err) with its first letter in lower case; thread-safe.
std::string ErrnoText(int err);

// `s` with its first letter in lower case (ASCII only).
std::string LowerFirst(std::string s);

}  // namespace common::text
