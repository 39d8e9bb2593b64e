// Internal to the service: small helpers its parts share.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/core/error.hpp"
#include "common/text/errno_text.hpp"

namespace kavrin {

// The answer of work that this build does not do.
inline common::Error notAvailable(std::string_view what) {
  return common::Errorf("{} is not available in this build", what);
}

// strerror in the lower-case form of the service's other error texts
// ("no such file or directory").
inline std::string sysText(int err) { return common::text::ErrnoText(err); }

}  // namespace kavrin
