// Internal to the display library.
#pragma once

#include <string>

#include <fmt/format.h>

#include "common/core/error.hpp"
#include "common/text/errno_text.hpp"

namespace kavrin::display {

// "<op> <path>: <reason>" with the reason in the lower-case form of the
// service's other error texts ("mknod /tmp/.X11-unix/X200: file exists").
inline common::Error sysError(const char* op, const std::string& path, int err) {
  return common::Error::New(fmt::format("{} {}: {}", op, path, common::text::ErrnoText(err)));
}

}  // namespace kavrin::display
