// System error texts in the lower-case form of the programs' own error texts:
// "open /x: no such file or directory", never "...: No such file or directory".
#pragma once

#include <string>
#include <string_view>

#include "common/core/error.hpp"

namespace common::text {

// strerror(err) with its first letter in lower case; thread-safe.
std::string ErrnoText(int err);

// `s` with its first letter in lower case (ASCII only).
std::string LowerFirst(std::string s);

// The error of a failed system call on a file or another named object,
// "<op> <path>: <errno text>": SysError("open", "/x", ENOENT) is
// "open /x: no such file or directory".
common::Error SysError(std::string_view op, std::string_view path, int err);

// The same without an object, "<op>: <errno text>": SysError("read", EPIPE)
// is "read: broken pipe".
common::Error SysError(std::string_view op, int err);

}  // namespace common::text
