// Internal to the service: small helpers its parts share.
#pragma once

#include <string>

#include <fmt/format.h>

#include "common/core/error.hpp"
#include "common/text/errno_text.hpp"

namespace kavrin {

// strerror in the lower-case form of the service's other error texts
// ("no such file or directory").
inline std::string sysText(int err) { return common::text::ErrnoText(err); }

}  // namespace kavrin
