// Internal to the display library.
#pragma once

#include <cctype>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "common/core/error.hpp"

namespace kavrin::display {

// "<op> <path>: <reason>" with the reason in the lower-case form of the
// service's other error texts ("mknod /tmp/.X11-unix/X200: file exists").
inline common::Error sysError(const char* op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return common::Error::New(fmt::format("{} {}: {}", op, path, reason));
}

}  // namespace kavrin::display
